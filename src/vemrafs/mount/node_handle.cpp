#include "vemrafs/mount/node_handle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/thread_safe_entity_pool.h"
#include "abstract/model/derive.h"
#include "abstract/types/inode.h"
#include "common/db/drive_db_delegate.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/profiler.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/node_handle_write.h"
#include "vemrafs/network/read_request.h"

namespace {

using NodeHandlePool = ThreadSafeEntityPool<NodeHandle, NODE_HANDLE_POOL_MAGIC>;

std::shared_ptr<spdlog::logger> read_stats_logger = create_logger("readstats");
std::shared_ptr<spdlog::logger> handle_logger = create_logger("handle");

// The pool is made once and lives until exit: handle ids may be presented
// by late operations at any time, and no handle outlives the process.
VirtualAllocator node_handle_allocator;
alignas(NodeHandlePool) unsigned char node_handle_pool_storage[sizeof(NodeHandlePool)];
std::atomic<NodeHandlePool*> node_handle_pool{nullptr};
std::mutex node_handle_init_mutex;

NodeHandlePool* pool() {
  NodeHandlePool* result = node_handle_pool.load(std::memory_order_acquire);
  VEMRAFS_ASSERT_MSG(result != nullptr, "handle_init_all");
  return result;
}

void destroy_node_handle(ThreadSafeEntityId id, NodeHandle* handle) { cleanup_node_handle(id.value(), handle); }

// Takes the handle's cache file out under its mutex and gives it back.
void release_cache_file(NodeHandle* handle) {
  CacheFileRef ref;
  {
    std::lock_guard<std::mutex> lock(handle->mutex);
    ref = std::move(handle->cache_file);
  }
  give_back(&ref);
}

void cancel_read_ahead(const NodeHandle* handle) {
  if (handle->read_ahead_started) ReadAheadCancelEmitter::dispatch_event_async(handle->ino);
}

void assert_owns_open_nodes(MountContext* ctx, const OpenNodesLock& lock) {
  VEMRAFS_ASSERT_MSG(lock.owns_lock() && lock.mutex() == &ctx->open_nodes_mutex, "open_nodes_lock->owns_lock()");
}

// ---- Read statistics ----

struct ReadStats {
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> hit_bytes{0};
  std::atomic<uint64_t> miss_bytes{0};
  std::atomic<int64_t> window_start_ns{0};
};
ReadStats read_stats;

// What the last close of a handle publishes: its flush, then, for a handle
// whose entry was deleted or whose draft was replaced remotely, the
// conflict copy. False only when the flush failed: the close succeeds
// whatever becomes of the copy.
bool flush_as_last_close(MountContext* ctx, DriveDB::Txn txn, NodeHandle* handle, HandleFlushMtime mtime) {
  if (!handle_flush(ctx, txn, handle, HANDLE_FLUSH_NO_SYNC, mtime)) return false;
  // What was written after the file left the tree here is no one's but
  // its opens': it never becomes a file.
  const bool private_bytes = !BlobId::equal(handle_private_draft(handle), BLOB_NONE);
  if ((handle->unlinked_remotely || handle->draft_replaced_remotely) && !private_bytes) {
    handle_write_conflict_file(ctx, txn, handle);
  }
  return true;
}

// The cache files a handle that left the tree leaves behind: the one it
// reads or writes, that one's parent (a private draft lies over the file's
// own bytes), and the blob the file showed when it left. Taken before the
// handle gives its reference back.
std::vector<BlobId> cache_files_left_behind(NodeHandle* handle) {
  std::vector<BlobId> blobs;
  auto add = [&](const BlobId& blob) {
    if (BlobId::equal(blob, BLOB_NONE)) return;
    for (const BlobId& listed : blobs) {
      if (BlobId::equal(listed, blob)) return;
    }
    blobs.push_back(blob);
  };
  CacheFileRef ref = handle_load_cache_file_ref(handle);
  if (ref) {
    add(FileIO::get_blob_id(ref));
    BlobId parent = BLOB_NONE;
    FileIO::peek_meta_data(ref, nullptr, nullptr, nullptr, nullptr, &parent, nullptr, nullptr);
    add(parent);
  }
  give_back(&ref);
  add(handle->detached_attributes.file_blob_id);
  return blobs;
}

// Hands the cache files of a released handle that left the tree to the
// cache manager on the main loop. A file the store keeps open for the
// uploader after its last writer (FileIO::keep_after_last_writer) is let
// go first: nobody will upload it.
void free_cache_files_left_behind(const std::vector<BlobId>& blobs) {
  for (const BlobId& blob : blobs) {
    CacheFileRef kept;
    if (FileIO::take_kept(blob, &kept)) give_back(&kept);
  }
  io_context_post([blobs] { CacheManager::free_left_tree_files(blobs); });
}

}  // namespace

bool handle_init_all() {
  std::lock_guard<std::mutex> lock(node_handle_init_mutex);
  if (node_handle_pool.load(std::memory_order_relaxed) != nullptr) return true;
  if (!VirtualAllocator::init(&node_handle_allocator, NODE_HANDLE_POOL_RESERVATION)) return false;
  node_handle_pool.store(new (node_handle_pool_storage) NodeHandlePool(&node_handle_allocator),
                         std::memory_order_release);
  return true;
}

NodeHandle* handle_alloc(int32_t initial_ref_count) {
  VEMRAFS_ASSERT_MSG(initial_ref_count > 0, "initial_ref_count > 0");
  NodeHandle* handle = pool()->alloc(static_cast<uint32_t>(initial_ref_count));
  if (handle == nullptr) {
    spdlog::critical("ran out of node handles");
    return nullptr;
  }
  // The slot's bytes are whatever its last occupant left: zero them, then
  // make the members that are more than bytes.
  std::memset(static_cast<void*>(handle), 0, sizeof(NodeHandle));
  new (&handle->mutex) std::mutex;
  new (&handle->writable_mutex) std::mutex;
  new (&handle->cache_file) CacheFileRef;
  new (&handle->read_ahead_started) std::atomic<bool>(false);
  new (&handle->draft_replaced_remotely) std::atomic<bool>(false);
  new (&handle->sequential_misses) std::atomic<uint8_t>(0);
  new (&handle->read_ahead_end) std::atomic<int64_t>(-1);
  new (&handle->detached) std::atomic<bool>(false);
  handle->private_draft = BLOB_NONE;
  handle->draft_to_follow = BLOB_NONE;
  return handle;
}

uint64_t handle_get_id(const NodeHandle* handle) {
  VEMRAFS_ASSERT_MSG(handle != nullptr, "handle");
  return pool()->get_entity_id(handle).value();
}

int32_t handle_get_ref_count(const NodeHandle* handle) {
  VEMRAFS_ASSERT_MSG(handle != nullptr, "handle");
  uint64_t state = NodeHandlePool::slot_for_entity(handle)->state.load(std::memory_order_relaxed);
  return static_cast<int32_t>(NodeHandlePool::decode_ref_count(state));
}

NodeHandle* handle_fetch_and_ref(uint64_t id) { return pool()->fetch_and_ref(ThreadSafeEntityId(id)); }

void handle_unref(NodeHandle** handle) { pool()->unref(handle, destroy_node_handle); }

void cleanup_node_handle(uint64_t, NodeHandle* handle) {
  VEMRAFS_ASSERT_MSG(!handle->cache_file, "!handle->cache_file");
  handle->cache_file.~CacheFileRef();
  handle->mutex.~mutex();
  handle->writable_mutex.~mutex();
}

NodeHandle* handle_new(MountContext* ctx, uint64_t ino, CacheFileRef ref, const OpenNodesLock& lock) {
  assert_owns_open_nodes(ctx, lock);
  VEMRAFS_ASSERT_MSG(ctx->open_nodes.find(ino) == ctx->open_nodes.end(),
                     "ctx->open_nodes.find(ino) == ctx->open_nodes.end()");
  NodeHandle* handle = handle_alloc(1);
  if (handle == nullptr) {
    give_back(&ref);
    return nullptr;
  }
  handle->ino = ino;
  handle->open_count = 1;
  handle->cache_file = std::move(ref);
  handle->dirty = false;
  handle->unlinked_remotely = false;
  handle->draft_replaced_remotely = false;
  handle->origin_parent_ino = 0;
  handle->original_name[0] = '\0';
  handle->read_ahead_started = false;
  handle->sequential_misses = 0;
  handle->read_ahead_end = -1;
  handle->read_event_stream = nullptr;
  handle->detached = false;
  handle->detached_attributes = DeriveAttributes{};
  handle->private_draft = BLOB_NONE;
  ctx->open_nodes.emplace(ino, handle);
  return handle;
}

void handle_record_origin(DriveDB::Txn txn, NodeHandle* handle) {
  AllocatorFixed<512> copies;
  const INode* inode = DriveDB::lookup_inode(txn, handle->ino, &copies);
  if (inode == nullptr) return;
  if (inode->parent_ino != 0) handle->origin_parent_ino = inode->parent_ino;
  ConstArray<char> name = inode->entry_name.get();
  if (handle->original_name[0] == '\0' && name.size != 0) {
    size_t length = std::min<size_t>(name.size, NodeHandle::ORIGINAL_NAME_SIZE - 1);
    std::memcpy(handle->original_name, name.data, length);
    handle->original_name[length] = '\0';
  }
}

void handle_store_original_name(DriveDB::Txn txn, uint64_t ino, const char* fallback, CacheFileRef& ref) {
  char name[NodeHandle::ORIGINAL_NAME_SIZE] = {};
  {
    // The record's entry name is the checked-out one: a node created,
    // renamed or moved here has its name in the local patch only.
    DriveDBDelegate delegate(txn);
    uint64_t parent = 0;
    ConstArray<char> entry;
    if (derive_parent_ino(delegate, ino, &parent, &entry) == ModelResult::SUCCESS && entry.size != 0) {
      std::memcpy(name, entry.data, std::min<size_t>(entry.size, sizeof(name) - 1));
    } else if (fallback != nullptr) {
      std::strncpy(name, fallback, sizeof(name) - 1);
    }
  }
  if (name[0] == '\0') return;
  CacheFileLock lock = FileIO::acquire(ref);
  FileIO::set_original_filename(lock, name);
  FileIO::release(&lock);
}

void handle_swap_cache_file_ref(NodeHandle* handle, CacheFileRef* ref) {
  std::lock_guard<std::mutex> lock(handle->mutex);
  std::swap(handle->cache_file, *ref);
}

void handle_follow_draft(NodeHandle* handle, const BlobId& draft) {
  std::lock_guard<std::mutex> writable(handle->writable_mutex);
  handle->draft_to_follow = draft;
}

CacheFileRef handle_load_cache_file_ref(NodeHandle* handle) {
  std::lock_guard<std::mutex> lock(handle->mutex);
  if (!handle->cache_file) return {};
  return FileIO::create_ref(handle->cache_file, handle->cache_file.is_mutable_ref);
}

void handle_detach(MountContext* ctx, uint64_t ino, const DeriveAttributes& attributes) {
  CacheFileRef writer;
  {
    OpenNodesLock lock(ctx->open_nodes_mutex);
    auto it = ctx->open_nodes.find(ino);
    if (it == ctx->open_nodes.end()) return;
    NodeHandle* handle = it->second;
    handle->detached_attributes = attributes;
    handle->detached = true;
    // A write making the handle writable installs its draft only after its
    // commit: the handle is settled once that is over.
    std::lock_guard<std::mutex> writable(handle->writable_mutex);
    std::lock_guard<std::mutex> guard(handle->mutex);
    if (handle->cache_file && handle->cache_file.is_mutable_ref &&
        !BlobId::equal(FileIO::get_blob_id(handle->cache_file), handle->private_draft)) {
      writer = FileIO::create_ref(handle->cache_file, false);
      std::swap(handle->cache_file, writer);
    }
  }
  if (!writer) return;
  // A write that took the draft before the swap writes under the draft's
  // lock and looks at detached there (fuse_ops_write.cpp): once the lock
  // is had here, the draft takes no more bytes, and its record learns the
  // size of all it took, which no flush of the handle publishes any more.
  CacheFileLock file_lock = FileIO::acquire(writer);
  const uint64_t size = FileIO::get_file_size(file_lock);
  const BlobId draft = FileIO::get_blob_id(writer);
  const bool synced = FileIO::sync_before_records(file_lock);
  FileIO::release(&file_lock);
  give_back(&writer);
  if (synced) store_given_up_draft_size(ino, draft, size);
}

bool get_detached_in_open_handle(MountContext* ctx, uint64_t ino, DeriveAttributes* attributes, uint64_t* size) {
  auto it = ctx->open_nodes.find(ino);
  if (it == ctx->open_nodes.end() || !it->second->detached) return false;
  *attributes = it->second->detached_attributes;
  *size = 0;
  CacheFileRef ref = handle_load_cache_file_ref(it->second);
  if (ref) {
    CacheFileLock file_lock = FileIO::acquire(ref);
    *size = FileIO::get_file_size(file_lock);
    FileIO::release(&file_lock);
  }
  give_back(&ref);
  return true;
}

BlobId handle_private_draft(NodeHandle* handle) {
  std::lock_guard<std::mutex> lock(handle->mutex);
  return handle->private_draft;
}

bool get_size_in_open_handle(MountContext* ctx, uint64_t ino, const BlobId& blob, uint64_t* size) {
  auto it = ctx->open_nodes.find(ino);
  if (it == ctx->open_nodes.end()) return false;
  CacheFileRef ref = handle_load_cache_file_ref(it->second);
  const bool same_blob = ref && BlobId::equal(FileIO::get_blob_id(ref), blob);
  if (same_blob) {
    CacheFileLock file_lock = FileIO::acquire(ref);
    *size = FileIO::get_file_size(file_lock);
    FileIO::release(&file_lock);
  }
  give_back(&ref);
  return same_blob;
}

bool handle_close_flush(MountContext* ctx, DriveDB::Txn txn, NodeHandle** handle, const OpenNodesLock& lock,
                        NodeHandle** to_release, HandleFlushMtime mtime) {
  assert_owns_open_nodes(ctx, lock);
  NodeHandle* closing = *handle;
  *handle = nullptr;
  *to_release = nullptr;
  if (--closing->open_count > 0) return true;
  ctx->open_nodes.erase(closing->ino);
  *to_release = closing;
  return flush_as_last_close(ctx, txn, closing, mtime);
}

bool handle_close(MountContext* ctx, DriveDB::Txn txn, NodeHandle** handle, const OpenNodesLock& lock,
                  HandleFlushMtime mtime) {
  NodeHandle* to_release = nullptr;
  bool closed = handle_close_flush(ctx, txn, handle, lock, &to_release, mtime);
  handle_close_release(ctx, to_release);
  return closed;
}

bool handle_close_and_commit(MountContext* ctx, NodeHandle** handle, HandleFlushMtime mtime) {
  DriveDB::Txn txn;
  {
    ProfileScope scope("DriveDB::txn_begin(RDWR)");
    txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  }
  NodeHandle* to_release = nullptr;
  bool result;
  {
    OpenNodesLock lock(ctx->open_nodes_mutex);
    result = handle_close_flush(ctx, txn, handle, lock, &to_release, mtime) && DriveDB::txn_commit(&txn);
  }
  DriveDB::txn_abort(&txn);
  handle_close_release(ctx, to_release);
  return result;
}

void handle_close_release(MountContext* ctx, NodeHandle* handle) {
  if (handle == nullptr) return;
  cancel_read_ahead(handle);
  const bool left_tree = handle->detached || !BlobId::equal(handle_private_draft(handle), BLOB_NONE);
  std::vector<BlobId> left_behind;
  if (left_tree) left_behind = cache_files_left_behind(handle);
  release_cache_file(handle);
  if (left_tree) free_cache_files_left_behind(left_behind);
  read_event_stream_close(ctx, handle);
  handle_unref(&handle);
}

void handle_close_all(MountContext* ctx, const OpenNodesLock& lock) {
  assert_owns_open_nodes(ctx, lock);
  for (auto& [ino, handle] : ctx->open_nodes) {
    release_cache_file(handle);
    cancel_read_ahead(handle);
    NodeHandle* reference = handle;
    handle_unref(&reference);
  }
  ctx->open_nodes.clear();
}

bool handle_close_all_flushed(MountContext* ctx) {
  {
    OpenNodesLock lock(ctx->open_nodes_mutex);
    if (ctx->open_nodes.empty()) return true;
  }
  DriveDB::Txn txn;
  {
    ProfileScope scope("DriveDB::txn_begin(RDWR)");
    txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  }
  bool flushed = true;
  {
    OpenNodesLock lock(ctx->open_nodes_mutex);
    for (const auto& [ino, handle] : ctx->open_nodes) {
      if (!flush_as_last_close(ctx, txn, handle, HANDLE_FLUSH_STAMP_MTIME)) {
        handle_logger->error("session end (ino={}): flush of the open handle failed, its writes are not published",
                             ino);
        flushed = false;
      }
    }
    if (!DriveDB::txn_commit(&txn)) {
      handle_logger->error("session end: txn_commit failed, the writes of {} open handle(s) are not published",
                    ctx->open_nodes.size());
      flushed = false;
    }
    handle_close_all(ctx, lock);
  }
  DriveDB::txn_abort(&txn);
  return flushed;
}

// ---- Read statistics ----

int64_t read_stats_clock_default() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void read_stats_reset_for_tests() {
  read_stats.hits = 0;
  read_stats.misses = 0;
  read_stats.hit_bytes = 0;
  read_stats.miss_bytes = 0;
  read_stats.window_start_ns = 0;
}

void read_stats_record(bool hit, uint64_t bytes) {
  if (hit) {
    read_stats.hits.fetch_add(1, std::memory_order_relaxed);
    read_stats.hit_bytes.fetch_add(bytes, std::memory_order_relaxed);
  } else {
    read_stats.misses.fetch_add(1, std::memory_order_relaxed);
    read_stats.miss_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  int64_t now = read_stats_clock();
  int64_t start = read_stats.window_start_ns.load(std::memory_order_relaxed);
  if (start == 0) {
    read_stats.window_start_ns.compare_exchange_strong(start, now, std::memory_order_relaxed);
    return;
  }
  if (now - start < READ_STATS_WINDOW_NS) return;
  // Only the thread whose swap succeeds reports this window.
  if (!read_stats.window_start_ns.compare_exchange_strong(start, now, std::memory_order_relaxed)) return;
  uint64_t hits = read_stats.hits.exchange(0, std::memory_order_relaxed);
  uint64_t misses = read_stats.misses.exchange(0, std::memory_order_relaxed);
  uint64_t hit_bytes = read_stats.hit_bytes.exchange(0, std::memory_order_relaxed);
  uint64_t miss_bytes = read_stats.miss_bytes.exchange(0, std::memory_order_relaxed);
  double hit_rate = hits + misses == 0 ? 0.0 : static_cast<double>(hits) * 100.0 / static_cast<double>(hits + misses);
  double window_s = static_cast<double>(now - start) / 1e9;
  read_stats_logger->info("read stats: hits={} misses={} hit_rate={:.1f}% hit_bytes={} miss_bytes={} window_s={:.0f}",
                          hits, misses, hit_rate, hit_bytes, miss_bytes, window_s);
}
