// BasicNetworkState and BasicTransferState: the short network status, one
// small fixed-size record per drive that has transfers, for callers that
// poll often and do not need the full NetworkState; and its builder.
//
// BasicTransferState (24 bytes, little-endian):
//   0   u32   record size, always 24
//   4   u32   drive number
//   8   u32   blobs_left: the drive's transfers whose status is not FINISHED
//   12  u32   chunks_left: chunk states of those transfers not UPLOAD_DONE
//   16  u64   bytes_left: bytes not yet uploaded, summed over the transfers
// BasicNetworkState (12-byte fixed part):
//   0   u32                                      record size
//   4   RelArray<RelPointer<BasicTransferState>> one element per drive, in
//                                                ascending drive order
//
// Thread safety: a received record is immutable; validators only read. A
// builder and its allocator belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/rel_pointer.h"
#include "common/types/blob_transfer_state.h"

struct BasicTransferState {
  uint32_t record_size;
  uint32_t drive_number;
  uint32_t blobs_left;
  uint32_t chunks_left;
  // Read with memcpy or through an aligned copy: inside a BasicNetworkState
  // the record is only 4-byte aligned.
  uint64_t bytes_left;

  static uint32_t size_of(const BasicTransferState* state) { return state->record_size; }

  // The fixed part and the declared size lie in the buffer.
  static bool is_valid(const BasicTransferState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(BasicTransferState) == 24);
static_assert(offsetof(BasicTransferState, bytes_left) == 16);

struct BasicNetworkState {
  uint32_t record_size;
  RelArray<RelPointer<BasicTransferState>> transfers;

  static uint32_t size_of(const BasicNetworkState* state) { return state->record_size; }
  static void set_size_of(BasicNetworkState* state, uint32_t size) { state->record_size = size; }

  // The fixed part and declared size lie in the buffer, and every element
  // names a BasicTransferState that passes its check. Null elements fail.
  static bool is_valid(const BasicNetworkState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(BasicNetworkState) == 12);

// Builds a BasicNetworkState in the caller's allocator: it starts as
// {12, 0, 0} (no transfers). The record may move while it grows: only the
// pointer that record() returned last is valid.
class BasicNetworkStateBuilder {
 public:
  explicit BasicNetworkStateBuilder(Allocator* allocator);
  BasicNetworkStateBuilder(const BasicNetworkStateBuilder&) = delete;
  BasicNetworkStateBuilder& operator=(const BasicNetworkStateBuilder&) = delete;

  // Sums the transfers per drive into one BasicTransferState each, listed
  // in ascending drive order. REQUIRES: called at most once; every transfer
  // passed BlobTransferState::is_valid.
  void set_transfers(ConstArray<const BlobTransferState*> transfers);
  const BasicNetworkState* record() const { return record_; }

  // The bytes of the transfer's blob not yet uploaded: its size less the
  // bytes of its UPLOAD_DONE chunks (8 MiB each, the last one only the
  // remainder of the size); 0 if the chunks cover more than the size, and
  // 0 for a transfer finished on the server (FINISHED, REPLACING), whose
  // chunks no longer count.
  static uint64_t bytes_left(const BlobTransferState* transfer);
  // Whether the transfer's blob is finished on the server.
  static bool is_finished(const BlobTransferState* transfer) {
    return transfer->status == BlobTransferState::FINISHED || transfer->status == BlobTransferState::REPLACING;
  }

 private:
  Allocator* allocator_;
  BasicNetworkState* record_;
};
