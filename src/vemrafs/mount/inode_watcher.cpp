#include "vemrafs/mount/inode_watcher.h"

#include <mutex>

void inode_watcher_watch(MountContext* ctx, uint64_t ino, bool readable) {
  std::lock_guard<std::mutex> lock(ctx->watcher_mutex);
  auto [it, inserted] = ctx->watched_inodes.try_emplace(ino, MountContext::WatchedInode{1, readable});
  if (!inserted) ++it->second.watch_count;
}

void inode_watcher_forget(MountContext* ctx, uint64_t ino, int32_t n) {
  std::lock_guard<std::mutex> lock(ctx->watcher_mutex);
  auto it = ctx->watched_inodes.find(ino);
  if (it == ctx->watched_inodes.end()) return;
  if (n >= it->second.watch_count) {
    ctx->watched_inodes.erase(it);
  } else {
    it->second.watch_count -= n;
  }
}

bool inode_is_readable(MountContext* ctx, uint64_t ino) {
  if (ino == ctx->root_ino) return true;
  std::lock_guard<std::mutex> lock(ctx->watcher_mutex);
  auto it = ctx->watched_inodes.find(ino);
  return it != ctx->watched_inodes.end() && it->second.readable;
}
