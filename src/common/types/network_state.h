// NetworkState: the network status answer, listing the state of every drive
// connection, every blob transfer and every download of the daemon, and
// its builder.
//
// Layout (44-byte fixed part, little-endian):
//   0   u32                                        record size
//   4   RelArray<RelPointer<DriveConnectionState>> drive connections
//   12  RelArray<RelPointer<BlobTransferState>>    transfers
//   20  RelArray<ReadRequest>                      112-byte records inline;
//                                                  the daemon writes none
//   28  RelArray<RangeRequest>                     104-byte records inline;
//                                                  the daemon writes none
//   36  RelArray<RelPointer<ResourceRequest>>      the downloads
// Each listed record is copied whole behind the fixed part (see
// status_record_builder.h). A ResourceRequest carries its size in the upper
// 24 bits of its first u32, its kind in the low byte.
//
// Thread safety: a received record is immutable; validators only read. A
// builder and its allocator belong to one thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"
#include "common/types/blob_transfer_state.h"
#include "common/types/drive_connection_state.h"

// The downloader's records (vemrafs/network); this layer copies them by
// size only.
struct ReadRequest;
struct RangeRequest;
struct ResourceRequest;

struct NetworkState {
  // The sizes this layer knows of the downloader's records; the
  // downloader's headers tie them to its structs.
  static constexpr uint64_t READ_REQUEST_SIZE = 112;
  static constexpr uint64_t RANGE_REQUEST_SIZE = 104;
  static constexpr uint64_t RESOURCE_REQUEST_FIXED_SIZE = 192;
  // The RelArray<char> of a ResourceRequest's URL.
  static constexpr uint64_t RESOURCE_REQUEST_URL_OFFSET = 104;

  uint32_t record_size;
  RelArray<RelPointer<DriveConnectionState>> drive_connections;
  RelArray<RelPointer<BlobTransferState>> transfers;
  RelArray<ReadRequest> read_requests;
  RelArray<RangeRequest> range_requests;
  RelArray<RelPointer<ResourceRequest>> resource_requests;

  static uint32_t size_of(const NetworkState* state) { return state->record_size; }
  static void set_size_of(NetworkState* state, uint32_t size) { state->record_size = size; }

  // The fixed part and declared size lie in the buffer; every drive
  // connection state passes DriveConnectionState::is_valid, then every
  // transfer passes BlobTransferState::is_valid; the read-request and
  // range-request arrays lie in the buffer; every resource request has a
  // declared size of at least its fixed part, lies in the buffer, and has
  // its URL inside that size. Null elements fail.
  static bool is_valid(const NetworkState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(NetworkState) == 44);

// Builds a NetworkState in the caller's allocator: it starts as 44 zero
// bytes of size 44 (nothing listed); each setter appends one list. The
// record may move while it grows: only the pointer that record() returned
// last is valid.
class NetworkStateBuilder {
 public:
  explicit NetworkStateBuilder(Allocator* allocator);
  NetworkStateBuilder(const NetworkStateBuilder&) = delete;
  NetworkStateBuilder& operator=(const NetworkStateBuilder&) = delete;

  // Each copies its records in the given order. REQUIRES: each called at
  // most once.
  void set_drive_connections(ConstArray<const DriveConnectionState*> connections);
  void set_transfers(ConstArray<const BlobTransferState*> transfers);
  void set_resource_requests(ConstArray<const ResourceRequest*> requests);
  const NetworkState* record() const { return record_; }

 private:
  Allocator* allocator_;
  NetworkState* record_;
};
