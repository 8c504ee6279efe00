// TransfersManager: the transfer engine's face towards the drive
// connections. Until the engine itself (hashing, presigning, uploads) is
// built, this is its stand-in: it creates and rebuilds the entries of
// global::transfers the way the engine will, and it keeps the chunk uploads
// asked for by peers in a queue instead of uploading them.
//
// Every change it makes to the transfer set is announced with
// TRANSFERS_CHANGE and Origin::TRANSFERS_MANAGER.
//
// Thread safety: main event loop only, like global::transfers.
#pragma once

#include <cstdint>
#include <vector>

#include "abstract/base/array.h"
#include "abstract/types/blob_fingerprint.h"
#include "abstract/types/blob_id.h"
#include "common/types/blob_transfer_state.h"

class TransfersManager {
 public:
  // One chunk upload queued for a peer that asked for it.
  struct QueuedChunkUpload {
    BlobId blob_id;
    int chunk_index;
  };

  // Queues the upload of that chunk of a local draft and announces the
  // change. Every call queues one upload, also for a chunk already queued.
  static void queue_peer_chunk_request(const BlobId& blob_id, int chunk_index);

  // Creates (or replaces) the transfer of a local draft of the drive:
  // NOT_OPEN, is_local 1, is_unlinked 0, one DIRTY chunk state per 8 MiB
  // chunk of file_size. fingerprint may be null. Announces the change.
  static void create_local_transfer(const BlobId& blob_id, uint32_t drive_number, ConstArray<char> path,
                                     const BlobFingerprint* fingerprint, uint64_t file_size);
  // Rebuilds the transfer with new chunk states and file size, keeping its
  // status, flags, path and fingerprint, and announces the change. False
  // when the blob has no transfer.
  static bool set_chunk_states(const BlobId& blob_id, ConstArray<ChunkState> chunk_states, uint64_t file_size);
  // Removes every FINISHED transfer; announces the change when there was one.
  static void remove_finished_transfers();

  // The uploads queued for peers, oldest first.
  static const std::vector<QueuedChunkUpload>& queued_chunk_uploads();
  // Forgets the queued uploads (the uploader took them).
  static void clear_queued_chunk_uploads();

 private:
  static void announce_change();
};
