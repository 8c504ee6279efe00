// The cache manager's pins: the reload on PINS_CHANGE, the pin check and
// its walk delegate, and the results of pin reads.
#include "vemrafs/cache/cache_manager_pins.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/profiler_hooks.h"
#include "common/db/drive_db_delegate.h"
#include "common/file_io/file_io.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/cache/cache_manager_internal.h"
#include "vemrafs/cache/cache_state_update.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/global.h"
#include "vemrafs/network/downloader.h"

namespace {

bool drive_has_online_connection(uint32_t drive) {
  DriveConnection* connection = global::get_drive_connection_for_drive(drive);
  return connection != nullptr && connection->is_online();
}

uint32_t machine_hardware_threads() { return std::thread::hardware_concurrency(); }

// The inos below the removed pins, as the state still holds them: the
// blob of every file (a blob may come more than once).
std::vector<BlobId> blobs_below(const CacheState* cache_state, const std::vector<uint64_t>& removed) {
  std::vector<BlobId> blobs;
  std::vector<uint64_t> stack(removed);
  while (!stack.empty()) {
    uint64_t ino = stack.back();
    stack.pop_back();
    auto it = cache_state->inodes.find(ino);
    if (it == cache_state->inodes.end()) continue;
    const INodeInfo* info = it->second.get();
    if (info->type == Object::TYPE_TREE_NODE) {
      ConstArray<uint64_t> children = info->children.get();
      stack.insert(stack.end(), children.begin(), children.end());
    } else if (info->type == Object::TYPE_FILE_NODE) {
      blobs.push_back(info->blob_id);
    }
  }
  return blobs;
}

// Deletes the cache files of blobs that nothing keeps any more: found,
// committed, no longer pinned, not in transfers and not being read by a
// pin read. A deletion that fails leaves the file to the eviction.
void delete_unpinned_cache_files(const IModelDelegate& delegate, const std::vector<BlobId>& blobs) {
  CacheState* cache_state = CacheManager::state;
  FileIOLock lock = FileIO::acquire();
  {
    CacheStateUpdate update(cache_state, delegate);
    ++cache_manager_internal::counters.batches;
    for (const BlobId& blob : blobs) {
      auto it = cache_state->cache_files.find(blob);
      if (it == cache_state->cache_files.end() || !it->second->found) continue;
      if (BlobId::is_draft(blob) || CacheState::is_pinned(cache_state, blob) ||
          CacheState::is_in_transfers(cache_state, blob) || CacheManager::active_read_requests.count(blob) != 0) {
        continue;
      }
      if (FileIO::try_unlink(lock, blob)) update.cache_file_lost(blob);
    }
    update.done(CacheStateUpdate::Cleanup::YES);
  }
  FileIO::release(&lock);
}

}  // namespace

const PinChecks::Hooks PinChecks::DEFAULT_HOOKS = {
    &DriveDB::get_all_pins,
    &drive_has_online_connection,
    &Downloader::abort,
    &machine_hardware_threads,
};
PinChecks::Hooks PinChecks::hooks = PinChecks::DEFAULT_HOOKS;

uint32_t PinChecks::walker_threads(uint32_t hardware_threads) {
  if (hardware_threads < 6) return 2;
  if (hardware_threads > 15) return 8;
  return hardware_threads / 2;
}

uint64_t PinChecks::outstanding() {
  std::shared_lock<std::shared_mutex> lock(CacheManager::lock_active_read_requests);
  return CacheManager::active_read_requests.size() + CacheManager::cool_down_set.size();
}

// ---- The walk's delegate (worker threads) ------------------------------------

PinDelegate::Action PinDelegate::visit_tree(uint64_t /*ino*/, const INodeInfo* info) {
  return info->stats.pinned_file_count <= 0 ? Action::SKIP_TREE : Action::ENTER_TREE;
}

PinDelegate::Action PinDelegate::visit_file(uint64_t /*ino*/, const INodeInfo* info) {
  const BlobId& blob = info->blob_id;
  if (info->pin_state == PinState::NOT_PINNED) return Action::CONTINUE;
  if (info->stats.pinned_bytes_on_disk >= info->stats.pinned_file_size) return Action::CONTINUE;
  if (BlobId::equal(blob, BLOB_NONE) || BlobId::is_draft(blob)) return Action::CONTINUE;
  {
    std::shared_lock<std::shared_mutex> lock(CacheManager::lock_active_read_requests);
    if (CacheManager::active_read_requests.count(blob) != 0) return Action::CONTINUE;
  }
  // Written only on the main loop, which waits for the walk.
  if (CacheManager::cool_down_set.count(blob) != 0) return Action::CONTINUE;

  ReadRequest request{};
  request.id = Downloader::get_next_read_request_id();
  request.status = RequestStatus::INITIAL;
  request.requester = Requester::PINNING;
  request.priority = PinChecks::READ_PRIORITY;
  request.drive_number = info->drive;
  request.blob_id = blob;
  request.range_min = 0;
  request.range_max = BlobId::get_file_size(blob);
  request.time_created = cache_state_clock();
  // Queued for the main loop: the downloader sees it after the walk.
  ReadRequestStartEmitter::dispatch_event_async(request);
  {
    std::unique_lock<std::shared_mutex> lock(CacheManager::lock_active_read_requests);
    // Another worker may have started the blob meanwhile: its entry stays.
    CacheManager::active_read_requests.emplace(blob, static_cast<int32_t>(request.id));
  }
  reads_started_.fetch_add(1);
  return Action::CONTINUE;
}

bool PinDelegate::should_continue() {
  if (PinChecks::outstanding() >= PinChecks::OUTSTANDING_LIMIT) return false;
  return reads_started_.load() < PinChecks::READS_PER_CHECK;
}

// ---- CacheManager's pin functions (main loop) --------------------------------

void CacheManager::on_pins_change() {
  ProfileScope scope("CacheManager::on_pins_change");
  Allocator allocator;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  ++cache_manager_internal::counters.transactions;
  DynamicArray<uint64_t> table(&allocator);
  const DriveDB::PinsRead read = PinChecks::hooks.read_pins(txn, &table);
  if (read != DriveDB::PinsRead::COMPLETE) {
    if (read == DriveDB::PinsRead::NO_CURSOR) {
      logger->error("failed to open pins iterator");
    } else {
      logger->error("failed to read the pins table to its end; the pins stay as they were");
    }
    DriveDB::txn_abort(&txn);
    pin_check_timer_set_immediate();
    return;
  }

  {
    DriveDBDelegate delegate(txn);
    const std::vector<uint64_t> known(state->pins.begin(), state->pins.end());
    std::vector<uint64_t> removed;
    std::vector<BlobId> blobs;
    {
      CacheStateUpdate update(state, delegate);
      ++cache_manager_internal::counters.batches;
      // Both lists ascend: one merge, in ascending ino order.
      size_t in_table = 0, in_state = 0;
      while (in_table < table.size || in_state < known.size()) {
        if (in_state == known.size() || (in_table < table.size && table.data[in_table] < known[in_state])) {
          update.pin_added(table.data[in_table++]);
        } else if (in_table == table.size || known[in_state] < table.data[in_table]) {
          update.pin_removed(known[in_state]);
          removed.push_back(known[in_state++]);
        } else {
          ++in_table;
          ++in_state;
        }
      }
      blobs = blobs_below(state, removed);
      update.done(CacheStateUpdate::Cleanup::YES);
    }
    if (!blobs.empty()) delete_unpinned_cache_files(delegate, blobs);
  }
  DriveDB::txn_abort(&txn);
  pin_check_timer_set_immediate();
}

void CacheManager::pin_check() {
  const int64_t now = cache_state_clock();
  std::erase_if(cool_down_set, [now](const auto& entry) { return entry.second < now; });

  // Reads of files that lost their pin. The entries go first: an abort
  // runs a downloader pass whose answers may reach on_read_request_change.
  std::vector<int32_t> aborted;
  for (auto it = active_read_requests.begin(); it != active_read_requests.end();) {
    if (CacheState::is_pinned(state, it->first)) {
      ++it;
      continue;
    }
    aborted.push_back(it->second);
    std::unique_lock<std::shared_mutex> lock(lock_active_read_requests);
    it = active_read_requests.erase(it);
  }
  for (int32_t id : aborted) PinChecks::hooks.abort_read(id);

  if (PinChecks::outstanding() >= PinChecks::OUTSTANDING_LIMIT) return;
  PinDelegate delegate;
  const uint32_t threads = PinChecks::walker_threads(PinChecks::hooks.hardware_threads());
  for (const auto& [drive, root_ino] : state->roots) {
    if (!PinChecks::hooks.drive_is_online(drive)) continue;
    ParallelTreeWalker::walk_parallel(state, root_ino, &delegate, threads);
    if (PinChecks::outstanding() >= PinChecks::OUTSTANDING_LIMIT) break;
  }
}

void CacheManager::on_read_request_change(const ReadRequest& request) {
  if (request.requester != Requester::PINNING || request.status < RequestStatus::SUCCESS) return;
  ProfileScope scope("CacheManager::on_read_request_change");
  {
    std::unique_lock<std::shared_mutex> lock(lock_active_read_requests);
    active_read_requests.erase(request.blob_id);
  }
  if (request_status_is_error(request.status)) {
    // An existing entry keeps its expiry.
    cool_down_set.emplace(request.blob_id, cache_state_clock() + PinChecks::COOL_DOWN_MS);
  }
  pin_check_timer_set_immediate();
}

bool CacheManager::has_active_read(const BlobId& blob) { return active_read_requests.count(blob) != 0; }
