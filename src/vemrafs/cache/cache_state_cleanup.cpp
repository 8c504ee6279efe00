// The statistics and the sweep that done runs.

#include <cstdio>
#include <iterator>
#include <set>

#include "abstract/base/assert.h"
#include "vemrafs/cache/cache_state_update.h"

namespace {

const INodeStats ZERO_STATS{};

// A file's contribution, from its cache file.
void fill_file_stats(const CacheFileInfo* file, bool pinned, INodeStats* stats) {
  const auto size = static_cast<int64_t>(file->size);
  const auto on_disk = static_cast<int64_t>(file->bytes_on_disk_estimate);
  if (pinned) {
    stats->pinned_file_count = 1;
    if (!file->external) {
      stats->pinned_file_size = size;
      stats->pinned_bytes_on_disk = on_disk;
    }
  } else {
    if (file->found) {
      stats->cached_file_count = 1;
      stats->cached_file_size = size;
    }
    stats->cached_bytes_on_disk = on_disk;
    if (!file->external) stats->cached_bytes_allocated = static_cast<int64_t>(file->bytes_allocated);
  }
  if (file->external) {
    stats->external_file_count = 1;
    stats->external_file_size = size;
  }
  if (file->in_transfers) {
    stats->transfer_file_count = 1;
    stats->transfer_file_size = size;
    stats->transfer_bytes_uploaded = static_cast<int64_t>(file->bytes_uploaded);
  }
}

// sum += sign x part, field by field.
void add_stats(INodeStats* sum, const INodeStats& part, int64_t sign = 1) {
  sum->pinned_file_count += sign * part.pinned_file_count;
  sum->pinned_file_size += sign * part.pinned_file_size;
  sum->pinned_bytes_on_disk += sign * part.pinned_bytes_on_disk;
  sum->cached_file_count += sign * part.cached_file_count;
  sum->cached_file_size += sign * part.cached_file_size;
  sum->cached_bytes_on_disk += sign * part.cached_bytes_on_disk;
  sum->cached_bytes_allocated += sign * part.cached_bytes_allocated;
  sum->external_file_count += sign * part.external_file_count;
  sum->external_file_size += sign * part.external_file_size;
  sum->transfer_file_count += sign * part.transfer_file_count;
  sum->transfer_file_size += sign * part.transfer_file_size;
  sum->transfer_bytes_uploaded += sign * part.transfer_bytes_uploaded;
}

}  // namespace

const INodeStats* CacheStateUpdate::recompute_stats(uint64_t ino) {
  INodeInfo* info = find_inode(ino);
  if (!info) return &ZERO_STATS;
  info->stats = INodeStats{};
  if (info->type == Object::TYPE_FILE_NODE) {
    if (!BlobId::equal(info->blob_id, BLOB_NONE)) {
      const CacheFileInfo* file = find_cache_file(info->blob_id);
      VEMRAFS_ASSERT_MSG(file != nullptr, "file != nullptr");
      fill_file_stats(file, info->pin_state != PinState::NOT_PINNED, &info->stats);
    }
    return &info->stats;
  }
  VEMRAFS_ASSERT_MSG(info->type == Object::TYPE_TREE_NODE, "info->type == Object::TYPE_TREE_NODE");
  for (uint64_t child : info->children) {
    ++children_summed;
    bool* pending = stats_dirty.get(child);
    if (pending && *pending) {
      *pending = false;
      add_stats(&info->stats, *recompute_marked_stats(child));
      continue;
    }
    const INodeInfo* child_info = find_inode(child);
    VEMRAFS_ASSERT_MSG(child_info != nullptr, "child_info != nullptr");
    add_stats(&info->stats, child_info->stats);
  }
  return &info->stats;
}

const INodeStats* CacheStateUpdate::recompute_marked_stats(uint64_t ino) {
  INodeInfo* info = find_inode(ino);
  if (!info) return &ZERO_STATS;
  auto marked = marked_children.find(ino);
  if (info->type != Object::TYPE_TREE_NODE || marked == marked_children.end() || children_changed.count(ino) != 0) {
    return recompute_stats(ino);
  }
  INodeStats sum = info->stats;
  for (const MarkedChild& child : marked->second) {
    const INodeInfo* child_info = find_inode(child.ino);
    // A child that moved without its directory being told: summed whole.
    if (!child_info || child_info->parent_ino != ino || !INodeInfo::has_child(info, child.ino)) {
      return recompute_stats(ino);
    }
    bool* pending = stats_dirty.get(child.ino);
    const INodeStats* now = &child_info->stats;
    if (pending && *pending) {
      *pending = false;
      now = recompute_marked_stats(child.ino);
    }
    add_stats(&sum, child.before, -1);
    add_stats(&sum, *now);
  }
  info->stats = sum;
  return &info->stats;
}

void CacheStateUpdate::resum_up_from(uint64_t ino) {
  while (ino != 0) {
    INodeInfo* info = find_inode(ino);
    if (!info) return;
    recompute_stats(ino);
    ino = info->parent_ino;
  }
}

void CacheStateUpdate::cleanup_mark_inode_and_parents(uint64_t ino) {
  while (ino != 0) {
    auto it = cache_state->inodes.find(ino);
    VEMRAFS_ASSERT_MSG(it != this->cache_state->inodes.end(), "it != this->cache_state->inodes.end()");
    INodeInfo* info = it->second.get();
    if (info->mark) return;
    info->mark = 1;
    ino = info->parent_ino;
  }
}

void CacheStateUpdate::cleanup_mark_cache_file_and_parents(BlobId blob) {
  while (!BlobId::equal(blob, BLOB_NONE)) {
    auto it = cache_state->cache_files.find(blob);
    VEMRAFS_ASSERT_MSG(it != this->cache_state->cache_files.end(), "it != this->cache_state->cache_files.end()");
    CacheFileInfo* info = it->second.get();
    if (info->mark) return;
    info->mark = 1;
    blob = info->parent;
  }
}

void CacheStateUpdate::cleanup_tree() {
  // The sweep relies on every link being mutual; a broken state would make
  // it drop what is still referenced.
  if (!assert_state_is_valid(cache_state)) {
    std::printf("failed at cleanup_tree() entry\n");
    std::fflush(stdout);
    VEMRAFS_ASSERT_MSG(0, "0");
  }

  // Keep what is pinned, with its ancestors and its cache file's parents.
  for (const auto& [ino, box] : cache_state->inodes) {
    if (box->pin_state == PinState::NOT_PINNED) continue;
    cleanup_mark_inode_and_parents(ino);
    if (box->type == Object::TYPE_FILE_NODE) cleanup_mark_cache_file_and_parents(box->blob_id);
  }
  // Keep what is on disk or in transfer, with its parent cache files.
  for (const auto& [blob, info] : cache_state->cache_files) {
    if (!info->found && !info->in_transfers && !info->mark) continue;
    info->mark = 1;
    cleanup_mark_cache_file_and_parents(info->parent);
  }
  // Keep the users of every kept cache file, with their ancestors.
  for (const auto& [blob, info] : cache_state->cache_files) {
    if (!info->mark) continue;
    for (uint64_t ino : info->ino_refs) cleanup_mark_inode_and_parents(ino);
  }

  for (auto it = cache_state->cache_files.begin(); it != cache_state->cache_files.end();) {
    if (it->second->mark) {
      it->second->mark = 0;
      ++it;
      continue;
    }
    remove_cache_file_child_from_parent(it->second->parent, it->first);
    it = cache_state->cache_files.erase(it);
  }
  // The kept directories that lose children; only those can be parents
  // here, since a kept inode's ancestors are kept.
  std::set<uint64_t> lost_children;
  for (auto it = cache_state->inodes.begin(); it != cache_state->inodes.end();) {
    if (it->second->mark) {
      it->second->mark = 0;
      ++it;
      continue;
    }
    const uint64_t parent = it->second->parent_ino;
    remove_inode_child_from_parent(parent, it->first);
    if (parent != 0) lost_children.insert(parent);
    it = cache_state->inodes.erase(it);
  }
  // What the dropped inodes counted leaves the sums of the kept ancestors.
  for (uint64_t ino : lost_children) resum_up_from(ino);
  for (auto it = cache_state->roots.begin(); it != cache_state->roots.end();) {
    it = cache_state->inodes.count(it->second) ? std::next(it) : cache_state->roots.erase(it);
  }
  for (auto it = cache_state->own_drafts.begin(); it != cache_state->own_drafts.end();) {
    it = cache_state->cache_files.count(*it) ? std::next(it) : cache_state->own_drafts.erase(it);
  }

#ifndef NDEBUG
  // The sweep's own bookkeeping: it only drops unmarked entries and their
  // links to their parents, and a kept entry's ancestors, users and parent
  // cache files are all marked, so a valid state stays valid. Checked in
  // the builds that run the tests only: in a release build this second
  // walk of the whole state cost about as much as the sweep, on every
  // sweep of a busy daemon, and the next sweep checks the state on entry.
  if (!assert_state_is_valid(cache_state)) {
    std::printf("failed at cleanup_tree() exit\n");
    std::fflush(stdout);
    VEMRAFS_ASSERT_MSG(0, "0");
  }
#endif
}
