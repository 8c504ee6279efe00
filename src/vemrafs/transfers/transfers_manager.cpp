/*
 * Turns events and elapsed time into pipeline passes and announces what those passes change.
 * Listeners and timers set up by init lead to run_pipeline_pass, to the stages in
 * transfers_stages, or to the handling of queued cache file changes. Work is merged on the way: a
 * flag per timer or posted callback makes later requests join the one that waits. Each callback
 * clears its flag before it works, so that requests made meanwhile arm a new one. The state sits
 * in one file-level struct and a few variables without locks, so everything here must run on the
 * main loop.
 */
#include "vemrafs/transfers/transfers_manager.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/event_emitter.h"
#include "common/event_emitter_inodes_change.h"
#include "common/io_context.h"
#include "common/file_io/cache_file_events.h"
#include "common/file_io/file_io.h"
#include "common/http2/stats.h"
#include "common/logging.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/transfers/chunk_results.h"
#include "vemrafs/transfers/draft_restart.h"
#include "vemrafs/transfers/hasher_thread.h"
#include "vemrafs/transfers/transfer_rebuild.h"
#include "vemrafs/transfers/transfers_stages.h"
#include "vemrafs/transfers/upload_requests.h"

namespace {

// Chunks peers asked for; never shortened while the program runs.
std::vector<BlobIdAndChunkIdx> peer_chunk_requests_list;

// The module's timers and listeners, alive between init and destroy.
struct TransfersModule {
  bool running = false;
  // Stays true after destroy has finished, until the next successful init clears it.
  bool stopping = false;
  std::unique_ptr<DriveTimer> transfers_manager_timer;  // the pipeline pass
  std::unique_ptr<DriveTimer> cleanup_timer;
  std::unique_ptr<DriveTimer> local_patch_timer;   // armed by the inode-change stage
  std::unique_ptr<DriveTimer> freeze_delay_timer;  // armed by the freezing stage
  std::unique_ptr<DriveTimer> results_timer;       // armed by passes whose results wait
  bool transfers_manager_timer_armed = false;
  bool cleanup_timer_armed = false;
  bool freeze_delay_timer_armed = false;
  bool local_patch_timer_armed = false;
  bool results_timer_armed = false;
  std::unique_ptr<DriveTimer> changes_timer;
  bool pass_requested = false;  // a requested pass is posted and has not run
  uint64_t generation = 0;      // counts the stops; a pass posted before one is dropped
  int listeners[4] = {0, 0, 0, 0};
};
TransfersModule module;

void forward_inodes_change(const INodesChangeEvent* event) { transfers_stages::on_inodes_did_change(event); }

// The cache file changes that arrive in one turn of the loop (a burst of
// closes is drained in one turn), or within the gap after the last ones
// were handled, are handled together: one transaction, one pipeline pass
// and one announcement for all of them.
std::vector<std::vector<uint8_t>> pending_changes;
bool changes_posted = false;
// Taken from the uploader clock after the changes were handled, so the gap counts from the end of
// one handling, not from its start.
int64_t changes_handled_ms = 0;

void handle_pending_changes() {
  changes_posted = false;
  std::vector<std::vector<uint8_t>> taken;
  // The swap leaves an empty list for changes that arrive during the handling; appending to the
  // list being read could move the copies it holds.
  taken.swap(pending_changes);
  std::vector<const CacheFileChangeEvent*> events;
  events.reserve(taken.size());
  for (const std::vector<uint8_t>& copy : taken) {
    // The events point into the buffers owned by taken, which therefore has to outlive the call
    // below.
    events.push_back(reinterpret_cast<const CacheFileChangeEvent*>(copy.data()));
  }
  on_cache_file_changes({events.size(), events.data()});
  changes_handled_ms = upload_pipeline::uploader_clock();
}

// Copies the event, since it is handled after the dispatch has returned, and schedules one
// handling unless one waits already. The copy takes size_of(event) bytes because an event varies
// in length with its chunks.
void queue_cache_file_change(const CacheFileChangeEvent* event) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(event);
  pending_changes.emplace_back(bytes, bytes + CacheFileChangeEvent::size_of(event));
  if (changes_posted) return;
  changes_posted = true;
  const int64_t gap_left =
      upload_pipeline::wait_remaining_ms(changes_handled_ms, TransfersManager::cache_changes_gap_ms);
  // With the 20 ms gap, a change that comes 5 ms after the last handling waits the remaining 15 ms
  // on the timer. With no gap left, or no timer, it is posted to the loop instead.
  if (module.changes_timer != nullptr && gap_left > 0) {
    module.changes_timer->start(gap_left, handle_pending_changes);
    return;
  }
  const uint64_t generation = module.generation;
  io_context_post([generation] {
    // A posted callback cannot be cancelled as a timer can. A stale one must leave changes_posted
    // alone too, since the flag may already belong to a handling queued after a new init.
    if (generation != module.generation) return;
    handle_pending_changes();
  });
}

void forward_upload_read_request_change(ConstArray<unsigned char> payload, void*) {
  transfers_stages::on_upload_read_request_change(payload);
}

void transfers_manager_timer_set() {
  if (module.transfers_manager_timer == nullptr || module.transfers_manager_timer_armed) return;
  module.transfers_manager_timer_armed = true;
  module.transfers_manager_timer->start(TransfersManager::PIPELINE_PERIOD_MS, [] {
    // Cleared before re-arming below; otherwise transfers_manager_timer_set would return at once
    // and the periodic pass would stop for good. As the timer starts again only after the pass,
    // the period runs from the end of one pass to the start of the next.
    module.transfers_manager_timer_armed = false;
    TransfersManager::run_pipeline_pass(nullptr);
    transfers_manager_timer_set();
  });
}

// Every change of the set postpones the cleanup.
void cleanup_timer_rearm() {
  // The timer is null before init and after destroy; a change announced then schedules no cleanup.
  if (module.cleanup_timer == nullptr) return;
  module.cleanup_timer->cancel();
  module.cleanup_timer_armed = true;
  module.cleanup_timer->start(TransfersManager::CLEANUP_DELAY_MS, [] {
    module.cleanup_timer_armed = false;
    transfers_stages::cleanup();
  });
}

}  // namespace

bool BlobIdAndChunkIdx::Compare::operator()(const BlobIdAndChunkIdx& a, const BlobIdAndChunkIdx& b) const {
  const int order = std::memcmp(&a.blob_id, &b.blob_id, sizeof(BlobId));
  if (order != 0) return order < 0;
  return a.chunk_idx < b.chunk_idx;
}

bool TransfersManager::init(DriveTimerFactory* timers) {
  // Comes before the listeners are registered, so they only ever work on a rebuilt set. On failure
  // running stays false and destroy has nothing to undo.
  if (!rebuild_transfers_set()) return false;
  if (timers == nullptr) timers = main_loop_timer_factory();
  module.transfers_manager_timer = timers->create_timer();
  module.cleanup_timer = timers->create_timer();
  module.local_patch_timer = timers->create_timer();
  module.freeze_delay_timer = timers->create_timer();
  module.results_timer = timers->create_timer();
  module.changes_timer = timers->create_timer();
  module.stopping = false;
  module.running = true;
  HasherThread::start_thread();
  module.listeners[0] = EventEmitter<TRANSFERS_CHANGE, Origin>::add_listener(&TransfersManager::on_transfers_changed);
  module.listeners[1] = EventEmitter<INODES_CHANGE, INodesChangeEvent>::add_listener(&forward_inodes_change);
  module.listeners[2] = EventEmitter<CACHE_FILE_CHANGE, CacheFileChangeEvent>::add_listener(&queue_cache_file_change);
  module.listeners[3] =
      EventEmitterBase::get(READ_REQUEST_CHANGE)->add_listener({}, &forward_upload_read_request_change, nullptr);
  FileIO::keep_after_last_writer(upload_pipeline::kept_files_max(get_open_file_limit()),
                                 upload_pipeline::KEPT_FILE_MAX_MS);
  transfers_manager_timer_set();
  return true;
}

void TransfersManager::destroy() {
  if (!module.running) return;
  module.stopping = true;
  // Resetting the pointers also disarms the setters: each checks its timer for null, so a later
  // step of the shutdown cannot arm one again.
  module.transfers_manager_timer.reset();
  module.cleanup_timer.reset();
  module.local_patch_timer.reset();
  module.freeze_delay_timer.reset();
  module.results_timer.reset();
  module.changes_timer.reset();
  module.transfers_manager_timer_armed = false;
  module.cleanup_timer_armed = false;
  module.freeze_delay_timer_armed = false;
  module.local_patch_timer_armed = false;
  module.results_timer_armed = false;
  module.pass_requested = false;
  // Invalidates the callbacks already posted to the loop, which compare the generation they
  // captured with this one.
  module.generation++;
  pending_changes.clear();
  changes_posted = false;
  // The slots must match those filled in init, as each id belongs to its own emitter.
  EventEmitter<TRANSFERS_CHANGE, Origin>::remove_listener(module.listeners[0]);
  EventEmitter<INODES_CHANGE, INodesChangeEvent>::remove_listener(module.listeners[1]);
  EventEmitter<CACHE_FILE_CHANGE, CacheFileChangeEvent>::remove_listener(module.listeners[2]);
  EventEmitterBase::get(READ_REQUEST_CHANGE)->remove_listener(module.listeners[3]);
  HasherThread::stop_thread();
  transfers_stages::drop_in_flight();
  FileIO::keep_after_last_writer(0, 0);
  forget_outside_change_notes();
  module.running = false;
}

void TransfersManager::queue_peer_chunk_request(const BlobId& blob_id, int chunk_index) {
  peer_chunk_requests_list.push_back({blob_id, chunk_index});
  run_pipeline_pass(nullptr);
}

ConstArray<BlobIdAndChunkIdx> TransfersManager::peer_chunk_requests() {
  // A view into the vector's storage: the next queue_peer_chunk_request may reallocate it, so
  // callers must not keep the view.
  return {peer_chunk_requests_list.size(), peer_chunk_requests_list.data()};
}

bool TransfersManager::is_peer_requested(const BlobId& blob_id, int chunk_index) {
  // A linear search over a list that only grows; the cheap index comparison comes first to spare
  // most id comparisons.
  for (const BlobIdAndChunkIdx& request : peer_chunk_requests_list) {
    if (request.chunk_idx == chunk_index && BlobId::equal(request.blob_id, blob_id)) return true;
  }
  return false;
}

void TransfersManager::on_transfers_changed(const Origin& origin) {
  cleanup_timer_rearm();
  // The manager's own changes come from a pass that has just run; asking for another here could
  // keep passes triggering each other.
  if (origin.value == Origin::TRANSFERS_MANAGER) return;
  request_pipeline_pass();
}

bool TransfersManager::is_stopping() { return module.stopping; }

bool TransfersManager::cleanup_timer_armed() { return module.cleanup_timer_armed; }

void TransfersManager::freeze_delay_timer_set() {
  const FreezingQueue& queue = upload_pipeline::state().freezing_queue;
  if (module.freeze_delay_timer == nullptr || module.freeze_delay_timer_armed || queue.empty()) return;
  int64_t earliest = queue.front().freeze_at_ms;
  // The queue is not assumed to be in order of time, so the whole of it is searched for the
  // earliest freeze.
  for (const PendingFreeze& pending : queue) earliest = std::min(earliest, pending.freeze_at_ms);
  const int64_t now = upload_pipeline::uploader_clock();
  module.freeze_delay_timer_armed = true;
  // With the earliest freeze at 5000 and the clock at 4700, the wait is 300 + 100 = 400 ms; at
  // 5000 or later it is 100 ms. A freeze queued while the timer is armed does not shorten the
  // wait.
  module.freeze_delay_timer->start(now >= earliest ? FREEZE_DUE_RETRY_MS : earliest - now + FREEZE_BATCH_MS, [] {
    module.freeze_delay_timer_armed = false;
    transfers_stages::run_due_freezes();
  });
}

bool TransfersManager::freeze_timer_armed() { return module.freeze_delay_timer_armed; }

void TransfersManager::local_patch_timer_set() {
  // Returning while armed keeps the wait counted from the first change, so a steady stream of
  // changes cannot put the run off, unlike the cleanup.
  if (module.local_patch_timer == nullptr || module.local_patch_timer_armed) return;
  module.local_patch_timer_armed = true;
  module.local_patch_timer->start(INODE_CHANGES_DELAY_MS, [] {
    module.local_patch_timer_armed = false;
    transfers_stages::run_inode_changes();
  });
}

bool TransfersManager::local_patch_timer_armed() { return module.local_patch_timer_armed; }

void TransfersManager::on_server_reachable_again() {
  if (!module.running || module.stopping) return;
  // The failed chunks and the upload window are reset before the pass, so that this very pass
  // already works with both.
  retry_failed_chunks_now();
  Stats::restart_upload_window(Stats::UPLOADS_KEY);
  run_pipeline_pass(nullptr);
}

void TransfersManager::run_pipeline_pass(CacheFileRef* cf_ref) {
  if (transfers_stages::pipeline_pass(cf_ref)) {
    // The dispatch comes back to on_transfers_changed, which postpones the cleanup and stops there
    // because of the origin.
    EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  }
}

void TransfersManager::request_pipeline_pass() {
  if (module.pass_requested) return;
  module.pass_requested = true;
  const uint64_t generation = module.generation;
  io_context_post([generation] {
    if (generation != module.generation) return;
    // Cleared before the pass, so that a request made while it runs posts another pass rather than
    // being lost.
    module.pass_requested = false;
    run_pipeline_pass(nullptr);
  });
}

bool TransfersManager::pipeline_pass_requested() { return module.pass_requested; }

void TransfersManager::results_timer_set(int64_t delay_ms) {
  // The first delay stands: a shorter one asked for while the timer is armed is ignored.
  if (module.results_timer == nullptr || module.results_timer_armed) return;
  module.results_timer_armed = true;
  module.results_timer->start(delay_ms, [] {
    module.results_timer_armed = false;
    // The results were stored meanwhile by the pass of the hasher's next
    // result: nothing waits for this pass.
    if (queued_chunk_results() == 0) return;
    run_pipeline_pass(nullptr);
  });
}

bool TransfersManager::results_timer_armed() { return module.results_timer_armed; }
