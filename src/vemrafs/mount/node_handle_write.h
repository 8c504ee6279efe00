// Writable open-file handles. An open file is read through the cache file
// of its committed blob; the first change of its content or size makes its
// NodeHandle writable: the handle gets a new blob draft of this machine
// whose mutable cache file lies over the old one (pages the draft does not
// hold show through from its parent), and the drive's local patch records
// that the file's blob is now that draft. A flush publishes what the
// writes changed: the modification time (inode record and local patch)
// and the size (the draft record). When the file's entry was deleted by a
// remote change while the handle was writing, the last close keeps the
// written bytes as a conflict copy where the file was.
//
// The functions run inside a read-write transaction that the calling
// operation began and commits only when they succeed; they log on the
// "handle" logger and report failure as false.
//
// Thread safety: any thread. Lock order as for handles: the mount's
// open_nodes_mutex, then a handle's mutex (held only to copy or swap
// cache_file), then a cache file's lock (held only to read its size or
// sync it). Two callers racing to make one handle writable are serialised
// by the database's single writer and the handle's writable_mutex, held
// across the first caller's commit: the second finds the handle writable.
#pragma once

#include <cstdint>
#include <mutex>

#include "abstract/types/blob_draft.h"
#include "common/db/drive_db.h"
#include "common/file_io/file_io.h"
#include "vemrafs/mount/node_handle.h"

struct MountContext;

// A new draft made for a handle whose record waits for the caller's
// commit: the handle gets the draft's mutable reference only once the
// record is committed (handle_writable_finish), so that a failed commit
// leaves it reading what the database still says rather than writing a
// draft no record names. Holds the handle's writable_mutex until finished.
// With stamp_mtime set by the caller, a new published draft also carries
// the file's modification time (now) in the same patch and inode record,
// and stamped tells that it did: the write that made the handle writable
// then leaves the flush only the size to publish.
//
// With first_bytes given, a new published draft of a file that had no
// content (no parent blob) takes the bytes of the write that made it
// (first_size bytes at first_offset) before the caller commits, and its
// record the size they give; written tells that it did, and the write is
// then done. The first write of a new file thus publishes its size too, and
// the close after it has nothing left to store. Only small writes go this
// way, and only with the write throttle's units at hand: the throttle may
// wait when the cache disk is short of room, and the caller's write
// transaction must not.
struct HandleWritable {
  CacheFileRef fresh;  // the new draft's mutable reference; empty: nothing waits
  std::unique_lock<std::mutex> lock;
  bool stamp_mtime = false;  // in: stamp the modification time with a new draft
  bool stamped = false;      // out: the time was stamped in the caller's transaction
  const char* first_bytes = nullptr;  // in: the making write's bytes, or null
  uint64_t first_size = 0;
  uint64_t first_offset = 0;
  bool written = false;  // out: those bytes are in the new draft, its record has their size
  // A new draft's files made by handle_prepare_writable before the
  // caller's transaction began, over prepared_parent from prepared_size
  // bytes; nothing is written into them before the transaction.
  CacheFileRef prepared;
  BlobId prepared_parent = BLOB_NONE;
  uint64_t prepared_size = 0;
  // The prepared files were (or would have been) the mount's spare: the
  // caller makes the next spare once it has answered.
  bool spare_wanted = false;
};

// The largest write that handle_make_writable writes into a new draft
// inside the caller's transaction.
constexpr uint64_t HANDLE_FIRST_WRITE_MAX = 128 * 1024;

// Makes the handle's cache file the mutable file of a draft of this
// machine: its own unfrozen draft again when it can (at once), else a new
// draft over the current content, recorded in the local patch (not for an
// entry that is gone, which stays writable without being published) and
// left in *pending. A handle without a cache file starts from the file's
// blob as the database derives it; when that blob's cache file cannot be
// opened the call fails rather than start from nothing. True when the
// handle is writable once pending is finished. On false nothing changed
// and the caller must not commit. Either way the caller ends with
// handle_writable_finish. A detached handle (its file left the tree while
// open, handle_detach) writes a draft of its own over what it shows,
// recorded but named by no file and never published; it keeps that one.
bool handle_make_writable(MountContext* ctx, DriveDB::Txn txn, NodeHandle* handle, HandleWritable* pending);
// Makes the files of the new draft that handle_make_writable would make,
// before the caller begins its write transaction, where that needs no
// database: for a handle without a cache file (a new, empty file; the
// mount's spare is taken when there is one) or over a committed blob.
// Making files waits for the cache store's global lock (which the moves of
// finished drafts hold) and for the file system: done here, the
// database's one writer does not wait with it. handle_make_writable uses
// the files when the database agrees on the parent; handle_writable_finish
// deletes them when they were not used.
void handle_prepare_writable(MountContext* ctx, NodeHandle* handle, HandleWritable* pending);
// Installs the pending reference when the caller's transaction committed,
// else gives it up; deletes prepared files nobody used; releases the
// handle's writable_mutex.
void handle_writable_finish(MountContext* ctx, NodeHandle* handle, HandleWritable* pending, bool committed);

// Publishes a writable handle's modification time (only with
// HANDLE_FLUSH_STAMP_MTIME while dirty; a failure here is logged and
// carried on) and its size (the draft record). With HANDLE_FLUSH_SYNC the
// cache file (and the parents it shows through) reaches the device first;
// without, it is handed to the deferred syncs first (FileIO::
// sync_before_records), so that no database sync brings the size to the
// disk before the bytes it names. True when there was nothing to do
// or everything needed was stored; dirty is cleared only when both the
// time and the size were published.
bool handle_flush(MountContext* ctx, DriveDB::Txn txn, NodeHandle* handle, HandleFlushSync sync,
                  HandleFlushMtime mtime);
// Stores size as the recorded size of draft blob_id (its record as read in
// txn), when it differs. False (logged) when it cannot be stored.
bool store_draft_size(DriveDB::Txn txn, uint64_t ino, const BlobId& blob_id, const BlobDraft* draft, uint64_t size);
// The same in a read-write transaction of its own, for the draft a handle
// gave up (handle_detach); nothing when the draft has no record. False
// (logged) when it cannot be stored. The caller holds no transaction.
bool store_given_up_draft_size(uint64_t ino, const BlobId& blob_id, uint64_t size);
// Whether handle_flush with these options would store anything or sync a
// cache file: false for a handle that is not writable, or whose time needs
// no stamp and whose draft record has its size already. Runs in any
// transaction (a read-only one is enough); a missing draft record counts
// as a write, so that the flush reports it.
bool handle_flush_would_write(DriveDB::Txn txn, NodeHandle* handle, HandleFlushSync sync, HandleFlushMtime mtime);

// Keeps the bytes of a handle whose entry was deleted remotely, or whose
// draft a remote change replaced while it wrote: a new file
// "<name>-conflict-<n><.ext>" in the old directory (or the drive's root
// when that is gone) whose blob is the handle's draft. Nothing for a handle
// without an own non-empty draft; logged and skipped when no name or no
// directory can be found.
void handle_write_conflict_file(const MountContext* ctx, DriveDB::Txn txn, NodeHandle* handle);

// Marks the open handle of ino, if any, as deleted remotely, so that its
// last close writes the conflict copy. Takes ctx->open_nodes_mutex.
void handle_mark_unlinked_remotely(MountContext* ctx, uint64_t ino);

// Flushes a cache file's data and meta files to the device (the fsync of
// a writable handle); the file's lock is held. Tests install a failing one.
bool handle_sync_cache_file_default(const CacheFileLock& lock);
inline bool (*handle_sync_cache_file)(const CacheFileLock& lock) = handle_sync_cache_file_default;
