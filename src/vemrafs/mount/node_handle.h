// Open-file handles: one NodeHandle per open inode of a mounted drive,
// shared by every open of that inode, living in the process-wide "NODE"
// pool of reference-counted entities and named by its 64-bit pool id. The
// id is the FUSE file handle (fh) that reads, writes, flushes and releases
// hand back; an operation turns it into a handle with
// handle_fetch_and_ref and gives the reference back with handle_unref.
//
// A handle is in its mount's open_nodes map, which holds its creation
// reference, from handle_new until its last close (or handle_close_all).
// Operations that are still running keep it alive with their own
// references; the last reference gives the slot back under a new
// generation, so that the ids of a released handle never reach the
// slot's next occupant.
//
// Also here: the FUSE read path's hit/miss statistics, reported on the
// "readstats" logger at most once per READ_STATS_WINDOW_NS.
//
// Thread safety: every function may be called from any thread (FUSE
// workers, SMB connection threads, the main loop). Lock order: the mount's
// open_nodes_mutex, then a handle's mutex, then a cache file's lock.
// open_count, the close decision and membership in open_nodes change only
// under open_nodes_mutex; cache_file only under the handle's mutex. Pool
// ids are resolved without a lock. A handle's writable_mutex is taken
// inside a read-write transaction (and inside open_nodes_mutex where that is
// held), before the handle's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "abstract/model/derive.h"
#include "common/db/drive_db.h"
#include "common/file_io/file_io.h"

struct MountContext;
struct ReadEventStream;

// The flush options of a close (node_handle_write.h).
enum HandleFlushSync : uint8_t { HANDLE_FLUSH_NO_SYNC = 0, HANDLE_FLUSH_SYNC = 1 };
enum HandleFlushMtime : uint8_t { HANDLE_FLUSH_STAMP_MTIME = 0, HANDLE_FLUSH_KEEP_MTIME = 1 };

// The caller's hold on its mount's open_nodes_mutex.
using OpenNodesLock = std::unique_lock<std::mutex>;

struct NodeHandle {
  static constexpr size_t ORIGINAL_NAME_SIZE = 256;

  uint64_t ino;
  int32_t open_count;  // opens sharing the handle
  std::mutex mutex;    // guards cache_file
  // Held from the moment a new draft is made for the handle until its
  // reference is installed or given up, across the caller's commit, so
  // that a second writer sees the handle writable or not at all.
  std::mutex writable_mutex;
  // The bytes of the file: a committed blob's file, or the mutable file of
  // the handle's draft; empty for a file without content.
  CacheFileRef cache_file;
  // The draft the file shows while the handle has no cache file for it:
  // one whose record had not arrived here when the file was opened or a
  // remote change gave it to the file (another machine's, still being
  // written there). Reads open its cache file once the record is here
  // and read the draft from then on (fuse_ops_read.cpp). BLOB_NONE: none.
  // Guarded by writable_mutex.
  BlobId draft_to_follow;
  // Changed through the handle since the last published flush or time set
  // by setattr; set by writers and cleared by flushes and setattr on
  // different threads.
  std::atomic<bool> dirty;
  bool unlinked_remotely;  // its entry was deleted by a remote change while open
  // A remote change gave the file another blob while the handle wrote its
  // own draft; the handle kept writing the draft, and its last close keeps
  // it as a conflict copy. Its flushes no longer stamp the file's time,
  // which is the remote version's now.
  std::atomic<bool> draft_replaced_remotely;
  uint64_t origin_parent_ino;                // 0: none recorded
  char original_name[ORIGINAL_NAME_SIZE];    // NUL-terminated; empty: none recorded
  // Read-ahead hints, shared by concurrent reads of the file: each is
  // atomic on its own; updates need not be ordered against each other.
  std::atomic<bool> read_ahead_started;      // the release cancels the inode's read-ahead
  std::atomic<uint8_t> sequential_misses;    // saturating at 255
  std::atomic<int64_t> read_ahead_end;       // -1: none
  // The handle's read-pattern record; null: none. Reads report to it on
  // their threads while a write or the release clears it.
  std::atomic<ReadEventStream*> read_event_stream;
  // The file left the drive's tree while open (unlinked, or replaced by a
  // rename over it): its opens keep the bytes they had, and nobody else
  // sees them again. Its attributes are answered from detached_attributes
  // (as the file was just before it left, with the mode and times set
  // through its opens since; guarded by open_nodes_mutex)
  // and its cache file, and the last release lets its cache files go.
  std::atomic<bool> detached;
  DeriveAttributes detached_attributes;
  // The draft that takes the writes of a file that left the tree: the
  // handle's alone, named by no file and never published or uploaded.
  // BLOB_NONE: none. Guarded by mutex.
  BlobId private_draft;
};

// The pool's tag, "NODE" read as a big-endian u32.
inline constexpr uint32_t NODE_HANDLE_POOL_MAGIC = 0x4E4F4445;
// The address range the pool's slots may occupy.
inline constexpr uint64_t NODE_HANDLE_POOL_RESERVATION = 0x40000000;

// Reserves the pool's address range; false when the reservation fails.
// Later calls do nothing and return true. Main thread, at start-up.
bool handle_init_all();

// A free slot with initial_ref_count references (must be > 0), the record
// zeroed and its mutex made; null when the pool is exhausted (logged
// "ran out of node handles", critical, on the default logger).
// REQUIRES: handle_init_all succeeded.
NodeHandle* handle_alloc(int32_t initial_ref_count);
// The handle's pool id. REQUIRES: handle not null.
uint64_t handle_get_id(const NodeHandle* handle);
// The current reference count. REQUIRES: handle not null.
int32_t handle_get_ref_count(const NodeHandle* handle);
// The handle of id with one more reference; null when the tag is not
// "NODE", the generation is 0, the slot is free, dead or of another
// generation, or its count is at the limit.
NodeHandle* handle_fetch_and_ref(uint64_t id);
// Drops one reference and nulls *handle; the last one runs
// cleanup_node_handle and frees the slot. Nothing for a null *handle.
void handle_unref(NodeHandle** handle);
// The pool's clean-up of a handle. REQUIRES: cache_file given back.
void cleanup_node_handle(uint64_t id, NodeHandle* handle);

// Creates the handle of an inode that has none, taking over ref, and
// enters it in ctx->open_nodes (the entry owns the one reference). Null
// when the pool is exhausted; ref is then given back.
// REQUIRES: lock owns ctx->open_nodes_mutex; ino has no handle.
NodeHandle* handle_new(MountContext* ctx, uint64_t ino, CacheFileRef ref, const OpenNodesLock& lock);
// Drops the reference to a cache file, when it holds one.
inline void give_back(CacheFileRef* ref) {
  if (*ref) FileIO::unref(ref, FileIO::NO_LOCK);
}
// Records the inode's parent (every call) and entry name (first call with
// a name) in the handle; nothing when the inode is not in the database.
void handle_record_origin(DriveDB::Txn txn, NodeHandle* handle);
// Stores in the cache file's meta header the name the inode has in its
// folder now, local changes included; fallback (may be null) when it has
// none there, as a node deleted meanwhile.
void handle_store_original_name(DriveDB::Txn txn, uint64_t ino, const char* fallback, CacheFileRef& ref);
// Exchanges handle->cache_file with *ref under the handle's mutex.
void handle_swap_cache_file_ref(NodeHandle* handle, CacheFileRef* ref);
// The handle, which has no cache file, shows draft, whose record has not
// arrived here yet: its reads open the draft's cache file once it has
// (draft_to_follow). Takes the handle's writable_mutex.
void handle_follow_draft(NodeHandle* handle, const BlobId& draft);
// Under the handle's mutex, a further reference to its cache file of the
// same kind (mutable or plain); empty when the handle has none. The caller
// gives it back with FileIO::unref.
CacheFileRef handle_load_cache_file_ref(NodeHandle* handle);

// The file ino left the tree through this mount while open; attributes
// are its own as they were just before. Its handle, if it has one, is
// detached: a writer of the file's draft gives its writable reference up
// (the draft may still be what a commit names; the next write starts the
// handle's private draft over it), waits for a write into that draft
// under way to end, and stores the draft's size in its record. Nothing
// when ino has no open handle. Takes open_nodes_mutex and a read-write
// transaction of its own; the caller holds no transaction.
void handle_detach(MountContext* ctx, uint64_t ino, const DeriveAttributes& attributes);
// True, with the attributes the file had when it left and the current size
// of its handle's cache file (0 without one), when ino has an open handle
// that is detached. REQUIRES: the caller holds ctx->open_nodes_mutex.
bool get_detached_in_open_handle(MountContext* ctx, uint64_t ino, DeriveAttributes* attributes, uint64_t* size);
// The handle's private draft (BLOB_NONE: none), under its mutex.
BlobId handle_private_draft(NodeHandle* handle);

// True with the current size of the cache file of ino's open handle when
// that file is the one of blob; false when ino has no open handle, or its
// handle has no cache file or one of another blob (a writer that kept its
// own draft after a remote change): its size says nothing about blob.
// REQUIRES: the caller holds ctx->open_nodes_mutex.
bool get_size_in_open_handle(MountContext* ctx, uint64_t ino, const BlobId& blob, uint64_t* size);

// One close of an open: the open count drops; at the last close the
// handle leaves open_nodes, is flushed without sync (handle_flush with the
// caller's mtime option), keeps its bytes as a conflict copy when its
// entry was deleted remotely or its draft replaced remotely, and is
// released. Returns false only when
// that flush failed; the handle is released all the same. *handle is
// nulled. REQUIRES: lock owns ctx->open_nodes_mutex; txn is read-write
// when the handle may be writable.
bool handle_close(MountContext* ctx, DriveDB::Txn txn, NodeHandle** handle, const OpenNodesLock& lock,
                  HandleFlushMtime mtime);
// The close of one open (above) without the release: at the last close the
// handle is put in *to_release (else null) for the caller to release once
// it no longer holds open_nodes_mutex. REQUIRES: lock owns
// ctx->open_nodes_mutex.
bool handle_close_flush(MountContext* ctx, DriveDB::Txn txn, NodeHandle** handle, const OpenNodesLock& lock,
                        NodeHandle** to_release, HandleFlushMtime mtime);
// One close in its own read-write transaction, committed when the close
// succeeded; false when the close or the commit failed.
bool handle_close_and_commit(MountContext* ctx, NodeHandle** handle, HandleFlushMtime mtime);
// Releases a handle that has left open_nodes: cancels its read-ahead when
// it started one, gives its cache file back, closes its read event stream
// and drops the map's reference. A handle that left the tree hands its
// cache files (its private draft, the file's own) to the cache manager,
// which deletes those nothing else needs. Nothing for null.
void handle_close_release(MountContext* ctx, NodeHandle* handle);
// Releases every handle of the mount, in inode order, without flushing,
// and empties open_nodes. REQUIRES: lock owns ctx->open_nodes_mutex.
void handle_close_all(MountContext* ctx, const OpenNodesLock& lock);
// The end of a mount's session, while its handles still mean something:
// every open handle is flushed as at its last close (one deleted or
// replaced remotely keeps its bytes as a conflict copy), in one read-write
// transaction, and then all are released. False when a flush or the commit
// failed (logged); the handles are released all the same. Takes
// open_nodes_mutex; the caller holds no transaction.
bool handle_close_all_flushed(MountContext* ctx);

// ---- Read statistics ---------------------------------------------------------

// The length of one reporting window.
inline constexpr int64_t READ_STATS_WINDOW_NS = 10'000'000'000;

// Counts one read that reached the cache file (hit: the range was present)
// of bytes bytes, and reports the window on "readstats" once it is
// READ_STATS_WINDOW_NS old: exactly one thread reports and resets it.
void read_stats_record(bool hit, uint64_t bytes);

// The steady clock of the statistics in nanoseconds; tests install their
// own (before other threads read) and reset the window.
int64_t read_stats_clock_default();
inline int64_t (*read_stats_clock)() = read_stats_clock_default;
void read_stats_reset_for_tests();
