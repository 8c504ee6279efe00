// TransfersManager: uploads this machine's blob drafts chunk by chunk.
//
// It keeps global::transfers in step with the user's files: the set is
// rebuilt from the database and the cache files at start (init), and every
// CACHE_FILE_CHANGE of a local draft recomputes the chunk states of its
// transfer (transfer_rebuild.h). Chunks are hashed on the hasher thread
// (hasher_thread.h); presigning, uploading and freezing are the later
// stages of the pipeline (transfers_stages.h).
//
// Every change it makes to the transfer set is announced with
// TRANSFERS_CHANGE and Origin::TRANSFERS_MANAGER; changes announced by the
// drive connection (Origin::DRIVE_CONNECTION) and cache file changes ask
// for a pipeline pass, one for all the events of a turn of the main loop.
//
// Thread safety: main event loop only, like global::transfers.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/blob_id.h"
#include "common/types/blob_transfer_state.h"

class DriveTimerFactory;
struct CacheFileRef;

// A chunk of a blob: the key of the module's chunk lists. Ordered by the
// 40 id bytes, then by the chunk index.
struct BlobIdAndChunkIdx {
  BlobId blob_id;
  int32_t chunk_idx;

  struct Compare {
    bool operator()(const BlobIdAndChunkIdx& a, const BlobIdAndChunkIdx& b) const;
  };
};

class TransfersManager {
 public:
  // The pipeline pass runs this often; the cleanup this long after the
  // last change of the transfer set.
  static constexpr int64_t PIPELINE_PERIOD_MS = 5000;
  static constexpr int64_t CLEANUP_DELAY_MS = 20500;
  // The freeze timer's wait when the earliest freeze is due already.
  static constexpr int64_t FREEZE_DUE_RETRY_MS = 100;
  // How much longer than the earliest pending freeze the freeze timer
  // waits: the drafts of a stream of small files come due a few
  // milliseconds apart, and those due meanwhile freeze with it in one
  // commit rather than one each.
  static constexpr int64_t FREEZE_BATCH_MS = 100;
  // Inode changes are looked at this long after the first one of a quiet
  // period, all in one run.
  static constexpr int64_t INODE_CHANGES_DELAY_MS = 100;
  // Cache file changes that come less than this after the last ones were
  // written wait for the rest of it: files closed one after another (an
  // archive unpacked) would otherwise cost a commit each. Tests on a clock
  // of their own set cache_changes_gap_ms to 0.
  static constexpr int64_t CACHE_CHANGES_GAP_MS = 20;
  static inline int64_t cache_changes_gap_ms = CACHE_CHANGES_GAP_MS;

  // Rebuilds the transfer set in one read-write transaction of global::db;
  // when that fails (no inode cursor, a failed commit) returns false and
  // creates nothing. Otherwise creates the module's timers (on the factory,
  // the main loop's when null), starts the hasher thread, registers the
  // listeners of TRANSFERS_CHANGE, INODES_CHANGE, CACHE_FILE_CHANGE and
  // READ_REQUEST_CHANGE, arms the pipeline timer and returns true.
  // REQUIRES: global::db open, the cache store initialised.
  static bool init(DriveTimerFactory* timers = nullptr);
  // Stops new uploads, cancels the timers, removes the listeners and stops
  // the hasher thread. Nothing when init has not succeeded.
  static void destroy();

  // A peer asked for this chunk of one of our drafts: lists it (again, when
  // it is listed already; entries stay while the program runs), runs a
  // pipeline pass and announces a change when the pass made one.
  static void queue_peer_chunk_request(const BlobId& blob_id, int chunk_index);
  // The chunks peers asked for, oldest first.
  static ConstArray<BlobIdAndChunkIdx> peer_chunk_requests();
  // Whether a peer asked for the chunk.
  static bool is_peer_requested(const BlobId& blob_id, int chunk_index);

  // Listener of TRANSFERS_CHANGE: postpones the cleanup; a change of
  // another origin also runs a pipeline pass.
  static void on_transfers_changed(const Origin& origin);

  // Set while destroy runs and after: no new upload may start.
  static bool is_stopping();
  // Whether the cleanup timer waits (for tests and the status commands).
  static bool cleanup_timer_armed();

  // Arms the freeze timer for FREEZE_BATCH_MS past the earliest pending
  // freeze (FREEZE_DUE_RETRY_MS when it is due already); nothing when it is
  // armed or nothing is queued. When it fires, the due freezes run
  // (transfers_stages.h).
  static void freeze_delay_timer_set();
  static bool freeze_timer_armed();

  // Arms the inode-change timer unless it is armed; when it fires, the
  // recorded inode changes are looked at (transfers_stages.h). Stopping
  // the manager drops the wait; the recorded inodes stay.
  static void local_patch_timer_set();
  static bool local_patch_timer_armed();

  // Runs one pipeline pass (transfers_stages.h) and announces a change
  // when it made one. cf_ref may be null.
  static void run_pipeline_pass(CacheFileRef* cf_ref);

  // Asks for a pipeline pass after the handlers queued on the main loop
  // now: the first request posts the pass, the requests made before it
  // runs join it, so that the events of one turn of the loop share one
  // pass. The pass announces a change like run_pipeline_pass. A pass
  // posted before destroy does not run.
  static void request_pipeline_pass();
  // Whether a requested pass waits to run (for tests).
  static bool pipeline_pass_requested();
  // Runs a pass after delay_ms, for results that wait to share a commit
  // (chunk_results.h), unless they were stored by then. Nothing when that
  // timer is armed already or the module is not running.
  static void results_timer_set(int64_t delay_ms);
  static bool results_timer_armed();

  // A drive connection is back in touch with its server after a time cut
  // off: the chunks that failed meanwhile are tried again now rather than
  // after their backoff, the upload window starts afresh, and a pass runs,
  // so that as many uploads start as the window allows. Nothing before
  // init or while stopping.
  static void on_server_reachable_again();
};
