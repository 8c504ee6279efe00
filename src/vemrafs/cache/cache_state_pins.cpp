// The pin operations of a batch and the propagation done runs for them.

#include "abstract/base/assert.h"
#include "abstract/model/derive.h"
#include "abstract/model/estimate_direntry_size.h"
#include "vemrafs/cache/cache_state_update.h"

namespace {

// A listing that reaches every entry: nothing counts against it.
constexpr size_t PINS_LISTING_BUDGET = 1;

}  // namespace

void CacheStateUpdate::pin_added(uint64_t ino) {
  if (!create_inode_and_parents(ino)) return;
  auto it = cache_state->inodes.find(ino);
  VEMRAFS_ASSERT_MSG(it != this->cache_state->inodes.end(), "it != this->cache_state->inodes.end()");
  INodeInfo* info = it->second.get();
  if (info->pin_state == PinState::PINNED) return;
  info->pin_state = PinState::PINNED;
  cache_state->pins.set(ino);
  mark_pin_state_dirty(ino);
  mark_stats_dirty(ino);
}

void CacheStateUpdate::pin_removed(uint64_t ino) {
  INodeInfo* info = find_inode(ino);
  if (!info) {
    // An inode the state no longer knows still leaves the pins, which
    // follow the database's.
    cache_state->pins.remove(ino);
    return;
  }
  if (info->pin_state != PinState::PINNED) return;
  cache_state->pins.remove(ino);
  if (info->parent_ino != 0) {
    auto it2 = cache_state->inodes.find(info->parent_ino);
    VEMRAFS_ASSERT_MSG(it2 != this->cache_state->inodes.end(), "it2 != this->cache_state->inodes.end()");
    if (it2->second->pin_state != PinState::NOT_PINNED) {
      // Still pinned through the parent: nothing below changes.
      info->pin_state = PinState::INHERITED;
      return;
    }
  }
  info->pin_state = PinState::NOT_PINNED;
  mark_pin_state_dirty(ino);
  mark_stats_dirty(ino);
}

void CacheStateUpdate::inode_pinned(uint64_t ino) {
  if (find_inode(ino)) return;
  // Damaged parents could form a cycle; the guard ends such a climb.
  ParentWalkGuard guard(ino);
  uint64_t at = ino;
  for (;;) {
    uint64_t parent = 0;
    ConstArray<char> name;
    if (derive_parent_ino(delegate, at, &parent, &name) != ModelResult::SUCCESS || parent == 0) return;
    if (const INodeInfo* ancestor = find_inode(parent)) {
      if (ancestor->pin_state != PinState::NOT_PINNED) mark_pin_state_dirty(parent);
      return;
    }
    if (guard.revisited(parent)) return;
    at = parent;
  }
}

void CacheStateUpdate::add_pin_recursive(uint64_t ino, PinState pin_state) {
  VEMRAFS_ASSERT_MSG(pin_state != PinState::NOT_PINNED, "pin_state != PinState::NOT_PINNED");
  auto it = cache_state->inodes.find(ino);
  if (it == cache_state->inodes.end()) {
    // Linked into its parent by the parent's own step below.
    if (!create_inode(ino, nullptr)) return;
    it = cache_state->inodes.find(ino);
    VEMRAFS_ASSERT_MSG(it != this->cache_state->inodes.end(), "it != this->cache_state->inodes.end()");
  }
  INodeInfo* info = it->second.get();
  if (info->pin_state != PinState::PINNED) info->pin_state = pin_state;
  if (info->type == Object::TYPE_FILE_NODE) {
    mark_stats_dirty(ino);
    return;
  }
  VEMRAFS_ASSERT_MSG(info->type == Object::TYPE_TREE_NODE, "info->type == Object::TYPE_TREE_NODE");

  // Heap scratch: this frame repeats once per directory level, so it
  // keeps no buffers of its own.
  Allocator listing;
  EveryEntryCostsNothing every_entry;
  DeriveEntryList entries;
  if (derive_entries(delegate, ino, 0, PINS_LISTING_BUDGET, &listing, &every_entry, &entries, false) !=
      ModelResult::SUCCESS) {
    return;
  }
  for (const auto& entry : entries) add_pin_recursive(entry.second.ino, PinState::INHERITED);

  // The record may have moved while children were entered; only the
  // children that could be entered are listed.
  INodeInfoBuilder builder(&listing, it->second.get());
  for (const auto& entry : entries) {
    if (find_inode(entry.second.ino)) builder.children().set(entry.second.ino);
  }
  it->second.store(builder.finish());
  children_changed.insert(ino);
  mark_stats_dirty(ino);
}

void CacheStateUpdate::remove_pin_recursive(uint64_t ino, const INodeInfo* info) {
  VEMRAFS_ASSERT_MSG(info->pin_state == PinState::NOT_PINNED, "info->pin_state == PinState::NOT_PINNED");
  mark_stats_dirty(ino);
  for (uint64_t child : info->children) {
    auto it = cache_state->inodes.find(child);
    VEMRAFS_ASSERT_MSG(it != this->cache_state->inodes.end(), "it != this->cache_state->inodes.end()");
    INodeInfo* child_info = it->second.get();
    // An explicit pin below keeps its state, and its subtree stays INHERITED.
    if (child_info->pin_state == PinState::PINNED) continue;
    child_info->pin_state = PinState::NOT_PINNED;
    remove_pin_recursive(child, child_info);
  }
}
