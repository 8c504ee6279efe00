// Eviction: the periodic clean and the clears the cache command asks for.
// Every operation reports its deletions back to the state in one batch.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/profiler_hooks.h"
#include "abstract/model/derive.h"
#include "abstract/model/estimate_direntry_size.h"
#include "abstract/types/blob_draft.h"
#include "abstract/utils/byte_string.h"
#include "abstract/model/object_relations.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_delegate.h"
#include "common/file_io/file_io.h"
#include "common/file_io/reserved_files.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/cache/cache_manager_internal.h"
#include "vemrafs/cache/cache_state_update.h"
#include "vemrafs/drive/discarded_patches.h"
#include "vemrafs/global.h"

namespace {

constexpr uint64_t MIB = 1048576;
// The listing of one directory in clear_cache_inos is never cut.
constexpr size_t WHOLE_LISTING_BUDGET = 1048576;

std::string blob_text(const BlobId& blob) {
  Allocator allocator;
  return std::string(to_string_view(BlobId::to_string(&allocator, blob)));
}

// The cache files free_unlinked_blobs and clear_cache_unlinked look at
// under one read view.
constexpr size_t FREE_UNLINKED_SLICE = 256;

// A read-only transaction of global::db with its delegate, aborted when it
// goes.
struct ReadView {
  ReadView() : txn(DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY)), delegate(txn) {}
  ~ReadView() { DriveDB::txn_abort(&txn); }
  ReadView(const ReadView&) = delete;
  ReadView& operator=(const ReadView&) = delete;

  DriveDB::Txn txn;
  DriveDBDelegate delegate;
};

// What one operation deleted, in deletion order.
struct Deletions {
  std::vector<BlobId> blobs;
  std::set<BlobId, BlobId::Compare> set;
  uint64_t bytes = 0;

  void add(const BlobId& blob, uint64_t bytes_allocated) {
    blobs.push_back(blob);
    set.insert(blob);
    bytes += bytes_allocated;
  }
  bool has(const BlobId& blob) const { return set.count(blob) != 0; }
};

// Tells the state that the deleted files are gone.
void report_deletions(const IModelDelegate& delegate, const Deletions& deletions) {
  CacheStateUpdate update(CacheManager::state, delegate);
  ++cache_manager_internal::counters.batches;
  for (const BlobId& blob : deletions.blobs) update.cache_file_lost(blob);
  update.done(CacheStateUpdate::Cleanup::YES);
}

// The end of every deletion pass: the state learns what went, the global
// cache-file lock is given back; the bytes freed.
uint64_t finish_deletions(const IModelDelegate& delegate, const Deletions& deletions, FileIOLock* lock) {
  report_deletions(delegate, deletions);
  FileIO::release(lock);
  return deletions.bytes;
}

bool has_pin_read(const BlobId& blob) {
  return CacheManager::active_read_requests.find(blob) != CacheManager::active_read_requests.end();
}

// What may keep a draft besides the trees, read the first time a pass asks
// about a draft (a pass reads each once): the drafts that the saved
// discarded patches name, and the objects that the drives' heads reach.
class DraftKeepers {
 public:
  bool saved_patch_names(const BlobId& draft) {
    if (!saved_read_) {
      discarded_patch_drafts(global::db, &saved_);
      saved_read_ = true;
    }
    return std::any_of(saved_.begin(), saved_.end(), [&](const BlobId& saved) { return BlobId::equal(saved, draft); });
  }

  // Whether an object that a drive's head reaches (a file of its tree or
  // of its history) names the blob. Objects that no head reaches (left by
  // a rebase, a commit reset away before its push) name it for no one:
  // nothing can show them again. True when the drives cannot be read.
  bool reachable_object_names(const ReadView& view, const BlobId& blob) {
    if (relations_ == nullptr) {
      Allocator allocator;
      ConstArray<const DriveState*> drives;
      heads_read_ = DriveDB::lookup_all_drives(view.txn, &allocator, &drives);
      std::vector<ObjectIdV1> heads;
      for (const DriveState* drive : drives) {
        for (const ObjectIdV1& head : {drive->local_head, drive->remote_head}) {
          if (!ObjectIdV1::equal(head, OBJECT_NONE)) heads.push_back(head);
        }
      }
      relations_ = std::make_unique<ObjectRelations>(ConstArray<ObjectIdV1>{heads.size(), heads.data()});
    }
    return !heads_read_ || relations_->is_descendant(view.delegate, blob);
  }

 private:
  std::vector<BlobId> saved_;
  bool saved_read_ = false;
  std::unique_ptr<ObjectRelations> relations_;
  bool heads_read_ = false;
};

// Whether the file is a draft that a commit a drive's head reaches names,
// and the server has not taken: its bytes are that commit's only copy. A
// reset that moves the head away from the commit takes the file out of
// every tree, and one back to it shows the file again; on a drive without
// a server this is the only copy for good.
bool holds_committed_bytes(const ReadView& view, DraftKeepers* keepers, const BlobId& blob) {
  if (!BlobId::is_draft(blob)) return false;
  Allocator scratch;
  if (view.delegate.blob_refs(&scratch, blob).empty()) return false;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(view.txn, blob, &scratch);
  if (draft != nullptr && BlobDraft::is_finished(draft)) return false;
  return keepers->reachable_object_names(view, blob);
}

// Whether a draft's cache file must stay, whatever the state says: a tree
// shows it, a saved discarded patch names it (its bytes are the only copy
// of the changes a reset took away, and a draft's upload may end before
// or after that reset), or it is a commit's only copy. Every pass that may
// delete a draft asks this; the others never delete drafts.
bool keeps_draft(const ReadView& view, DraftKeepers* keepers, const BlobId& blob) {
  if (!BlobId::is_draft(blob)) return false;
  return BlobRelations::exists_in_tree(view.delegate, blob) || keepers->saved_patch_names(blob) ||
         holds_committed_bytes(view, keepers, blob);
}

// Unreferenced by the state and by every drive's tree, not pinned, and no
// draft that must stay (the database's questions last: they are the
// dearest).
bool is_unused(const ReadView& view, DraftKeepers* keepers, const BlobId& blob) {
  const CacheState* state = CacheManager::state;
  if (CacheState::is_referenced(state, blob) || CacheState::is_pinned(state, blob)) return false;
  if (BlobId::is_draft(blob)) return !keeps_draft(view, keepers, blob);
  return !BlobRelations::exists_in_tree(view.delegate, blob);
}

// Old, unused and not in transfers: nothing will ask for it again.
bool is_old_and_unused(const ReadView& view, DraftKeepers* keepers, const BlobId& blob, const CacheFileInfo& info,
                       int64_t now) {
  const int64_t old = now - CacheManager::UNREFERENCED_GRACE_MS;
  if (info.last_access > old || info.found_at > old) return false;
  if (CacheState::is_in_transfers(CacheManager::state, blob)) return false;
  return is_unused(view, keepers, blob);
}

// Deletes each candidate under the held lock, counting what went.
void delete_candidates(const FileIOLock& lock, ConstArray<CacheManager::Candidate> candidates,
                       Deletions* deletions) {
  for (const CacheManager::Candidate& candidate : candidates) {
    if (FileIO::try_unlink(lock, *candidate.blob)) {
      deletions->add(*candidate.blob, candidate.info->bytes_allocated);
    } else {
      CacheManager::logger->warn("failed to delete cache file for blob:{}", blob_text(*candidate.blob));
    }
  }
}

}  // namespace

void CacheManager::clean() {
  ProfileScope scope("CacheManager::clean");
  uint64_t max_mib = DEFAULT_MAX_CACHE_SIZE_MIB;
  double ratio = DEFAULT_CACHE_CLEAR_RATIO;
  int64_t interval_ms = DEFAULT_CACHE_CLEAN_INTERVAL_MS;
  {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    DriveDB::get_max_cache_size(txn, &max_mib);
    DriveDB::get_cache_clear_ratio(txn, &ratio);
    DriveDB::get_cache_clean_interval(txn, &interval_ms);
    DriveDB::txn_abort(&txn);
  }
  const uint64_t maximum = max_mib * MIB;
  logger->info("current cache size: {}MiB/{}MiB", get_cache_size() / MIB, max_mib);
  const auto target = static_cast<uint64_t>(static_cast<double>(maximum) * ratio);
  clear_cache_to_target(maximum, target);
  time_last_clean = cache_state_clock();
  clean_timer_set(interval_ms);
}

uint64_t CacheManager::clear_cache_to_target(uint64_t maximum, uint64_t target) {
  ProfileScope scope("CacheManager::clear_cache_to_target");
  // A file the last rescan found may not have been peeked yet (its close
  // came before the rescan, whose report was dropped): without its header
  // it would look the oldest of all and go first.
  cache_manager_internal::peek_unread();
  const int64_t now = cache_state_clock();
  ReadView view;
  FileIOLock lock = FileIO::acquire();
  const uint64_t size = get_cache_size();
  Deletions deletions;
  DraftKeepers keepers;

  // Old files nothing uses go at every clean; they are not part of the
  // cache size, so they do not lower it.
  for (const auto& [blob, info] : state->cache_files) {
    if (!info->found || reserved_file_is(blob) || !is_old_and_unused(view, &keepers, blob, *info, now)) continue;
    if (FileIO::try_unlink(lock, blob)) deletions.add(blob, info->bytes_allocated);
  }

  // A maximum and target of 0 clear every file that may go, also those
  // the size leaves out (files nothing shows yet): the size reaching 0
  // does not end it.
  const bool clear_all = maximum == 0 && target == 0;
  uint64_t current = size;
  if (size <= maximum && !clear_all) {
    logger->debug("size is within limits, not cleaning");
  } else {
    logger->info("target size: {}MiB, cleaning...", target / MIB);
    Allocator allocator;
    std::vector<BlobId> candidates;
    for (const auto& [blob, info] : state->cache_files) {
      // A mount's spare drafts are open and about to be used.
      if (!info->found || deletions.has(blob) || reserved_file_is(blob)) continue;
      if (CacheState::is_referenced(state, blob) || info->last_access >= now - UNREFERENCED_GRACE_MS) {
        candidates.push_back(blob);
      } else if (CacheState::is_in_transfers(state, blob)) {
        logger->info("skipping deletion of unreferenced cache file blob:{} - still in active transfers",
                     blob_text(blob));
      } else if (keeps_draft(view, &keepers, blob)) {
        logger->debug("skipping deletion of draft blob:{} - a tree, a saved discarded patch or a commit needs it",
                      blob_text(blob));
      } else if (FileIO::try_unlink(lock, blob)) {
        deletions.add(blob, info->bytes_allocated);
      } else {
        logger->warn("failed to delete cache file for blob:{}", blob_text(blob));
      }
    }
    ConstArray<Candidate> clearable =
        filter_clearable_blob_candidates(&allocator, {candidates.size(), candidates.data()});
    std::vector<Candidate> ordered(clearable.begin(), clearable.end());
    std::sort(ordered.begin(), ordered.end(), CandidateCompare{});
    for (const Candidate& candidate : ordered) {
      if (current <= target && !clear_all) break;
      if (!FileIO::try_unlink(lock, *candidate.blob)) {
        logger->warn("failed to delete cache file for blob:{}", blob_text(*candidate.blob));
        continue;
      }
      const uint64_t bytes = candidate.info->bytes_allocated;
      deletions.add(*candidate.blob, bytes);
      current -= std::min(current, bytes);
    }
  }
  if (!deletions.blobs.empty()) {
    logger->info("size after cleaning: {}MiB/{}MiB ({} files deleted)", current / MIB, size / MIB,
                 deletions.blobs.size());
  }
  return finish_deletions(view.delegate, deletions, &lock);
}

uint64_t CacheManager::clear_cache_unlinked() {
  ProfileScope scope("CacheManager::clear_cache_unlinked");
  Allocator allocator;
  struct Listed {
    BlobId blob;
    uint64_t bytes;
  };
  std::vector<Listed> listed;
  // As in free_unlinked_blobs: the files are chosen a slice at a time
  // under short read views, unlinked with none open and reported under
  // another. The state does not change until the report.
  auto entry = state->cache_files.begin();
  while (entry != state->cache_files.end()) {
    ReadView view;
    for (size_t looked = 0; looked < FREE_UNLINKED_SLICE && entry != state->cache_files.end(); ++entry) {
      const auto& [blob, info] = *entry;
      if (!info->found || BlobId::is_draft(blob) || has_pin_read(blob)) continue;
      ++looked;
      if (CacheState::is_in_transfers(state, blob) || BlobRelations::exists_in_tree(view.delegate, blob)) continue;
      // An inode that still has a path keeps the file.
      bool still_used = false;
      for (uint64_t ino : info->ino_refs) {
        Path* path = nullptr;
        if (derive_path(view.delegate, ino, &allocator, &path) == ModelResult::SUCCESS) {
          still_used = true;
          break;
        }
      }
      if (!still_used) listed.push_back({blob, info->bytes_allocated});
    }
  }

  Deletions deletions;
  FileIOLock lock = FileIO::acquire();
  for (const Listed& file : listed) {
    if (FileIO::try_unlink(lock, file.blob)) {
      deletions.add(file.blob, file.bytes);
    } else {
      logger->warn("failed to delete cache file for blob:{}", blob_text(file.blob));
    }
  }
  if (!deletions.blobs.empty()) {
    logger->info("cleared {} unlinked cache files ({} freed)", deletions.blobs.size(),
                 byte_string(&allocator, deletions.bytes));
  }
  ReadView view;
  return finish_deletions(view.delegate, deletions, &lock);
}

uint64_t CacheManager::free_unlinked_blobs() {
  if (unlinked_blobs.empty()) return 0;
  ProfileScope scope("CacheManager::free_unlinked_blobs");
  std::vector<BlobId> work(unlinked_blobs.begin(), unlinked_blobs.end());
  uint64_t files = 0, bytes = 0;
  DraftKeepers keepers;
  // While a read view lasts, LMDB cannot reuse the pages that writers
  // free: an rm -rf of thousands of files, looked at and unlinked under
  // one view, grew the database by gigabytes. So the files of a slice are
  // chosen under a short view, unlinked with none open (a view only ever
  // showed a state the writers may have left already), and reported
  // under another.
  while (!work.empty()) {
    FileIOLock lock = FileIO::acquire();
    std::vector<BlobId> chosen;
    {
      ReadView view;
      for (size_t looked = 0; looked < FREE_UNLINKED_SLICE && !work.empty(); ++looked) {
        const BlobId blob = work.back();
        work.pop_back();
        auto entry = state->cache_files.find(blob);
        if (entry == state->cache_files.end() || !entry->second->found) {
          unlinked_blobs.erase(blob);
          continue;
        }
        // Its upload may still run; a finished one goes soon after.
        if (CacheState::is_in_transfers(state, blob)) continue;
        if (has_pin_read(blob) || !is_unused(view, &keepers, blob)) {
          unlinked_blobs.erase(blob);
          continue;
        }
        chosen.push_back(blob);
      }
    }
    Deletions deletions;
    for (const BlobId& blob : chosen) {
      // An open file stays listed: its close tries again.
      if (!FileIO::try_unlink(lock, blob)) continue;
      const CacheFileInfo& info = *state->cache_files.at(blob);
      unlinked_blobs.erase(blob);
      deletions.add(blob, info.bytes_allocated);
      // A draft's committed parent may have been kept for this draft alone.
      if (!BlobId::equal(info.parent, BLOB_NONE) && unlinked_blobs.insert(info.parent).second) {
        work.push_back(info.parent);
      }
    }
    files += deletions.blobs.size();
    ReadView view;
    bytes += finish_deletions(view.delegate, deletions, &lock);
  }
  if (files != 0) {
    Allocator allocator;
    logger->info("freed {} unlinked cache files ({})", files, byte_string(&allocator, bytes));
  }
  return bytes;
}

void cache_manager_internal::for_each_file_below(const IModelDelegate& delegate, ConstArray<uint64_t> inos,
                                                 const std::function<void(const BlobId&)>& visit) {
  Allocator allocator;
  std::vector<uint64_t> stack(inos.begin(), inos.end());
  EveryEntryCostsNothing every_entry;
  while (!stack.empty()) {
    const uint64_t ino = stack.back();
    stack.pop_back();
    DeriveAttributes attributes{};
    if (derive_attributes(delegate, ino, &attributes, Attr::TYPE) != ModelResult::SUCCESS) continue;
    if (attributes.type == Object::TYPE_TREE_NODE) {
      DeriveEntryList entries;
      if (derive_entries(delegate, ino, 0, WHOLE_LISTING_BUDGET, &allocator, &every_entry, &entries, false) !=
          ModelResult::SUCCESS) {
        continue;
      }
      for (const auto& entry : entries) stack.push_back(entry.second.ino);
    } else if (attributes.type == Object::TYPE_FILE_NODE) {
      visit(attributes.file_blob_id);
    }
  }
}

uint64_t CacheManager::clear_cache_inos(ConstArray<uint64_t> inos) {
  ProfileScope scope("CacheManager::clear_cache_inos");
  ReadView view;
  Allocator allocator;
  // Each blob once, however many files below the inos show it.
  std::set<BlobId, BlobId::Compare> blobs;
  cache_manager_internal::for_each_file_below(view.delegate, inos, [&](const BlobId& blob) { blobs.insert(blob); });
  std::vector<BlobId> listed(blobs.begin(), blobs.end());
  ConstArray<Candidate> clearable = filter_clearable_blob_candidates(&allocator, {listed.size(), listed.data()});

  Deletions deletions;
  FileIOLock lock = FileIO::acquire();
  delete_candidates(lock, clearable, &deletions);
  if (!deletions.blobs.empty()) {
    logger->info("{} cache files deleted, {} MBs freed.", deletions.blobs.size(),
                 static_cast<float>(deletions.bytes) / static_cast<float>(MIB));
  }
  return finish_deletions(view.delegate, deletions, &lock);
}

ConstArray<CacheManager::Candidate> CacheManager::filter_clearable_blob_candidates(Allocator* allocator,
                                                                                   ConstArray<BlobId> blobs) {
  DynamicArray<Candidate> out(allocator);
  for (const BlobId& blob : blobs) {
    auto entry = state->cache_files.find(blob);
    if (entry == state->cache_files.end()) continue;
    CacheFileInfo* info = entry->second.get();
    if (!info->found || BlobId::is_draft(blob) || has_pin_read(blob)) continue;
    if (CacheState::is_pinned(state, blob) || CacheState::is_in_transfers(state, blob)) continue;
    out.push_back({&entry->first, info});
  }
  return out;
}
