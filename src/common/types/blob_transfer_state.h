// BlobTransferState: the transfer record kept for each blob draft that is
// being written and uploaded (or, for another machine's draft, followed).
// The daemon keeps one per draft in global::transfers; the same bytes are
// listed by the network status and read by the desktop addon.
//
// Layout (little-endian; references count from their own offset field):
//   0    u32                     size: 128 plus the appended parts
//   4    u32                     reserved, 0
//   8    BlobId (40)             blob_id, the draft
//   48   u32                     drive_number
//   52   u8                      status (Status)
//   53   u8                      is_unlinked: no inode of the drive uses the draft
//   54   u8                      is_local: the draft is this machine's
//   55   u8                      failure_reason (FailureReason) of ERR_FINISH_REFUSED, else 0
//   56   RelArray<ChunkState>    chunk_states, one byte per 8 MiB chunk
//   64   i64                     time_finished (ms since the epoch, else 0)
//   72   i64                     time_open_sent
//   80   i64                     time_update_sent; while ERR_FINISH_REFUSED, the time of the refusal
//   88   RelArray<char>          path in the drive ('/'-separated, no terminator)
//   96   RelPointer<BlobFingerprint>  copy of the content fingerprint, 0 = none
//   100  u32                     reserved, 0
//   104  u64                     file_size
//   112  u64                     hash_failures
//   120  u64                     finish_refusals: finished ids refused since the draft was last sent
// Appended by build, in this order: the chunk states at 128, the path bytes
// right behind them, then the fingerprint at the next multiple of 4.
//
// Thread safety: a record is a plain byte block; whoever owns the buffer
// decides. global::transfers is touched on the main loop only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/blob_fingerprint.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/rel_pointer.h"
#include "common/types/chunk_state.h"

struct BlobTransferState {
  enum Status : uint8_t {
    NOT_OPEN = 1,        // the server has not been told about the draft on this connection
    OPENING = 2,         // BLOB_OPEN sent, no answer yet
    SENDING_UPDATE = 3,  // BLOB_UPDATE sent, no answer yet
    SYNCED = 4,          // the server's copy was confirmed by an update from the server
    FINISHED = 5,        // finished on the server; the inodes point at the finished blob
    REPLACING = 6,       // the inodes are being switched; treated like FINISHED
    ERR_CACHE_FILE = 9,  // parked by the transfers manager
    // The server named a finished blob that the draft's own chunks do not
    // make (failure_reason says why); the draft is sent again from its
    // chunks after a wait, and stays here once the refusals reach the limit.
    ERR_FINISH_REFUSED = 10,
  };
  // Why a finish was refused.
  enum FailureReason : uint8_t {
    NO_FAILURE = 0,
    FINISH_WITHOUT_LOCAL_CHUNKS = 1,  // the draft has no local chunk list
    FINISH_OF_UNHASHED_CHUNKS = 2,    // not every chunk of the draft is hashed
    FINISHED_ID_MISMATCH = 3,         // the id is not the one of the draft's chunks
  };
  static constexpr uint32_t FIXED_SIZE = 128;

  uint32_t size;
  uint32_t reserved_4;
  BlobId blob_id;
  uint32_t drive_number;
  Status status;
  uint8_t is_unlinked;
  uint8_t is_local;
  FailureReason failure_reason;
  RelArray<ChunkState> chunk_states;
  int64_t time_finished;
  int64_t time_open_sent;
  int64_t time_update_sent;
  RelArray<char> path;
  RelPointer<BlobFingerprint> fingerprint;
  uint32_t reserved_100;
  uint64_t file_size;
  uint64_t hash_failures;
  uint64_t finish_refusals;

  static uint32_t size_of(const BlobTransferState* state) { return state->size; }
  static void set_size_of(BlobTransferState* state, uint32_t size) { state->size = size; }

  // A record in the allocator laid out as above, with every time,
  // hash_failures, failure_reason, finish_refusals and reserved word 0. fingerprint may be null (none).
  // REQUIRES: a non-null fingerprint passed BlobFingerprint::is_valid.
  static BlobTransferState* build(Allocator* allocator, const BlobId& blob_id, uint32_t drive_number, Status status,
                                  bool is_local, bool is_unlinked, ConstArray<ChunkState> chunk_states,
                                  ConstArray<char> path, const BlobFingerprint* fingerprint, uint64_t file_size);

  // The fixed part, the declared size and the chunk states lie in the
  // buffer. The path and fingerprint are not checked here.
  static bool is_valid(const BlobTransferState* state, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(BlobTransferState) == 128);
static_assert(offsetof(BlobTransferState, drive_number) == 48);
static_assert(offsetof(BlobTransferState, chunk_states) == 56);
static_assert(offsetof(BlobTransferState, path) == 88);
static_assert(offsetof(BlobTransferState, file_size) == 104);

// The one-byte origin carried by TRANSFERS_CHANGE: who changed the transfer
// set. Each side ignores the changes it made itself.
struct Origin {
  static constexpr uint8_t DRIVE_CONNECTION = 2;
  static constexpr uint8_t TRANSFERS_MANAGER = 3;
  uint8_t value;
};
static_assert(sizeof(Origin) == 1);
