#include "vemrafs/mount/fuse_ops_setattr.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/model/file_tree_ops.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/inode.h"
#include "common/file_io/cache_file_meta.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/node_handle_write.h"
#include "vemrafs/network/downloader.h"
#include "vemrafs/network/read_request.h"

namespace {

// This file's profiler thread numbering.
struct FuseOpsSetattrThreads {};

// Mount reads and a file's first read are asked with this urgency.
constexpr Priority FETCH_PRIORITY = 3;

// ---- Patches of the steps ----

// How a step's patch fails: the mode, size and creation-time steps log and
// answer EIO and ask the sub-drive specification; the time steps answer
// EACCES without a log line and without the check.
enum class PatchFailure { LOGGED_EIO, QUIET_EACCES };

// A patch of one step: the inode's object and its operation.
struct InodePatch {
  explicit InodePatch(SetXAttrContext& ctx) : builder(&allocator) {
    builder.set_delegate(*ctx.delegate);
    builder.add_object(ctx.ino, &ref);
  }
  PatchBuilder::PatchOpBuilder operation() { return builder.operation(ref); }

  AllocatorFixed<2048> allocator;
  PatchBuilder builder;
  int ref = 0;
};

// Finishes the step's patch, adds it to the drive's local patch and notes
// the inodes it changed. Returns 0 or the errno.
int add_step_patch(SetXAttrContext& ctx, InodePatch& step, PatchFailure failure) {
  PatchBuilder& builder = step.builder;
  Patch patch;
  if (builder.finish_and_derive(&patch) != ModelResult::SUCCESS) {
    if (failure == PatchFailure::QUIET_EACCES) return EACCES;
    fuse_logger->error("EIO [ino:{}]: patch_builder failed", ctx.ino);
    return EIO;
  }
  if (failure == PatchFailure::LOGGED_EIO && !patch_check_allowed(ctx.txn, ctx.mount->drive_number, patch)) {
    return EACCES;
  }
  if (DriveDB::insert_patch(ctx.txn, ctx.mount->drive_number, patch) != ModelResult::SUCCESS) {
    if (failure == PatchFailure::QUIET_EACCES) return EACCES;
    fuse_logger->error("EIO [ino:{}]: insert_patch failed", ctx.ino);
    return EIO;
  }
  EventEmitterINodesChange<INODES_CHANGE>::find_changed_inodes_in_patch(patch, ctx.changed_inodes);
  return 0;
}

// ---- Times of the stored inode ----

enum class InodeTime { LAST_ACCESSED, CONTENT_MODIFIED, METADATA_MODIFIED };

// Stores a copy of the inode record with one time changed.
int store_inode_time(SetXAttrContext& ctx, InodeTime which, int64_t time_ms) {
  AllocatorFixed<2048> allocator;
  const INode* stored = DriveDB::lookup_inode(ctx.txn, ctx.ino, &allocator);
  if (stored == nullptr) return ENOENT;
  uint32_t size = INode::size_of(stored);
  auto* copy = static_cast<INode*>(allocator.alloc(size));
  std::memcpy(static_cast<void*>(copy), stored, size);
  switch (which) {
    case InodeTime::LAST_ACCESSED:
      copy->time_last_accessed = time_ms;
      break;
    case InodeTime::CONTENT_MODIFIED:
      copy->time_content_modified = time_ms;
      break;
    case InodeTime::METADATA_MODIFIED:
      copy->time_metadata_modified = time_ms;
      break;
  }
  return DriveDB::insert_inode(ctx.txn, copy) ? 0 : EACCES;
}

// The modification and change times given (null: that one stays) in the
// stored inode and, for a synchronised inode, in one change of the times
// attribute: each change of the local patch packs and stores it whole, so
// a request that sets both (utimens) stores it once.
int set_modified_times(SetXAttrContext& ctx, const int64_t* content_ms, const int64_t* metadata_ms) {
  if (content_ms != nullptr) {
    if (int result = store_inode_time(ctx, InodeTime::CONTENT_MODIFIED, *content_ms); result != 0) return result;
  }
  if (metadata_ms != nullptr) {
    if (int result = store_inode_time(ctx, InodeTime::METADATA_MODIFIED, *metadata_ms); result != 0) return result;
  }
  if (ctx.attributes.nosync) return 0;
  Object::XAttrTimes before{};
  derive_xattr_times(*ctx.delegate, ctx.ino, &before);
  Object::XAttrTimes after = before;
  if (content_ms != nullptr) after.content_modified = *content_ms;
  if (metadata_ms != nullptr) after.metadata_modified = *metadata_ms;
  InodePatch patch(ctx);
  patch.operation().set_modified_times(before, after);
  return add_step_patch(ctx, patch, PatchFailure::QUIET_EACCES);
}

// One time in the stored inode and, for a synchronised inode, the same half
// of the times attribute.
int set_modified_time(SetXAttrContext& ctx, InodeTime which, int64_t time_ms) {
  return which == InodeTime::CONTENT_MODIFIED ? set_modified_times(ctx, &time_ms, nullptr)
                                              : set_modified_times(ctx, nullptr, &time_ms);
}

// ---- The size step ----

// Asks for the old bytes of the last page when growing the file needs them
// and the cache chain lacks them: appends them to ctx.fetch_first and
// returns true.
bool last_page_missing(SetXAttrContext& ctx, CacheFileRef& ref, uint64_t size) {
  if (!ref) return false;
  CacheFileLock lock = FileIO::acquire(ref);
  uint64_t old_size = FileIO::get_file_size(lock);
  bool missing = false;
  if (size > old_size && old_size % CACHE_PAGE_SIZE != 0) {
    uint64_t before = ctx.fetch_first->size;
    FileIO::identify_missing_ranges(ctx.fetch_first, ref, lock, old_size - old_size % CACHE_PAGE_SIZE, old_size);
    missing = ctx.fetch_first->size > before;
  }
  FileIO::release(&lock);
  return missing;
}

// The file emptied by a patch alone: its blob becomes none and its
// fingerprint goes.
int empty_by_patch(SetXAttrContext& ctx) {
  ConstArray<unsigned char> fingerprint;
  if (derive_xattr(*ctx.delegate, ctx.ino, str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT), &fingerprint) !=
      ModelResult::SUCCESS) {
    fingerprint = {};
  }
  InodePatch patch(ctx);
  patch.operation()
      .set_file_blob(ctx.attributes.file_blob_id, BLOB_NONE)
      .update_xattr(str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT), fingerprint, {});
  return add_step_patch(ctx, patch, PatchFailure::LOGGED_EIO);
}

// Truncates the mutable cache file of a writable handle. Growing needs the
// old bytes of the last page, which the check before the handle became
// writable may not have seen (a handle without a cache file): when they
// are missing the step asks for them (SETATTR_FETCH_FIRST) and the request
// starts again, finding the handle writable.
int truncate_writable_file(SetXAttrContext& ctx, NodeHandle* handle, uint64_t size) {
  CacheFileRef ref = handle_load_cache_file_ref(handle);
  if (!ref || !FileIO::is_mutable_ref(ref)) {
    give_back(&ref);
    fuse_logger->error("EIO [ino:{}]: truncate failed: {}", ctx.ino,
                       FileIO::result_to_string(FileIOResult::CACHE_FILE_NOT_OPEN_ERROR));
    return EIO;
  }
  const uint64_t asked_before = ctx.fetch_first->size;
  CacheFileLock lock = FileIO::acquire(ref);
  FileIOResult truncated = FileIO::truncate(lock, size, ctx.fetch_first);
  FileIO::release(&lock);
  give_back(&ref);
  if (truncated == FileIOResult::CACHE_MISS && ctx.fetch_first->size > asked_before) return SETATTR_FETCH_FIRST;
  if (truncated != FileIOResult::SUCCESS) {
    fuse_logger->error("EIO [ino:{}]: truncate failed: {}", ctx.ino, FileIO::result_to_string(truncated));
    return EIO;
  }
  handle->dirty = true;
  return 0;
}

// Makes the handle writable. A handle made for this request alone is
// private to it (open_nodes_mutex is held throughout) and is truncated at
// once, before its close flushes it in this transaction; an open handle
// is truncated only after the commit (finish_size_change).
int truncate_through_handle(SetXAttrContext& ctx, NodeHandle* handle, uint64_t size, bool opened_here) {
  if (!handle_make_writable(ctx.mount, ctx.txn, handle, ctx.writable)) {
    handle_writable_finish(ctx.mount, handle, ctx.writable, false);
    fuse_logger->error("EIO [ino:{}]: handle_make_writable failed", ctx.ino);
    return EIO;
  }
  if (opened_here) {
    handle_writable_finish(ctx.mount, handle, ctx.writable, true);
    return truncate_writable_file(ctx, handle, size);
  }
  ctx.truncate_handle = handle;
  ctx.truncate_size = size;
  return 0;
}

// Growing rewrites the old last page with zeros after its bytes: those
// bytes must be here before the handle becomes writable, or the cache
// store refuses the truncation (SETATTR_FETCH_FIRST asks for them first).
int truncate_open_handle(SetXAttrContext& ctx, NodeHandle* handle, uint64_t size, bool opened_here) {
  CacheFileRef current = handle_load_cache_file_ref(handle);
  bool fetch_first = last_page_missing(ctx, current, size);
  give_back(&current);
  return fetch_first ? SETATTR_FETCH_FIRST : truncate_through_handle(ctx, handle, size, opened_here);
}

// After the request's commit (committed true) or its failure: the open
// handle of a size change takes its new draft and is truncated, or keeps
// what it had. Returns 0 or the errno of a failed truncation.
int finish_size_change(SetXAttrContext& ctx, bool committed) {
  if (ctx.truncate_handle == nullptr) {
    handle_writable_finish(ctx.mount, nullptr, ctx.writable, false);
    return 0;
  }
  handle_writable_finish(ctx.mount, ctx.truncate_handle, ctx.writable, committed);
  return committed ? truncate_writable_file(ctx, ctx.truncate_handle, ctx.truncate_size) : 0;
}

// ---- Fetching the last page ----

// The downloads one size change waits for. The main loop owns the listener
// and started; the waiting thread and the listener share the rest under
// mutex. The object keeps itself alive while it listens, so that a waiter
// that gave up may go.
struct PageFetch {
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<uint32_t> pending;  // ids without a final answer
  bool failed = false;

  // Main loop only.
  std::vector<ReadRequest> requests;
  std::shared_ptr<PageFetch> self;
  int listener = 0;

  // Registers for the answers, then asks for the bytes.
  static void start(const std::shared_ptr<PageFetch>& fetch) {
    fetch->self = fetch;
    fetch->listener = ReadRequestChangeEmitter::add_listener<&PageFetch::on_change>(fetch.get());
    for (const ReadRequest& request : fetch->requests) ReadRequestStartEmitter::dispatch_event(request);
  }

  // Stops listening; nothing when it has stopped already.
  void stop() {
    if (listener == 0) return;
    ReadRequestChangeEmitter::remove_listener(listener);
    listener = 0;
    std::shared_ptr<PageFetch> keep = std::move(self);  // this stays alive until the end of the call
  }

  void on_change(const ReadRequest& request) {
    if (request.status != RequestStatus::SUCCESS && !request_status_is_error(request.status)) return;
    bool done;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = std::find(pending.begin(), pending.end(), request.id);
      if (it == pending.end()) return;
      pending.erase(it);
      if (request_status_is_error(request.status)) {
        failed = true;
        fuse_logger->warn("fetch for a size change: request {} ended {}", request.id,
                     RequestStatusToString(request.status));
      }
      done = pending.empty() || failed;
    }
    if (!done) return;
    answered.notify_all();
    stop();
  }
};

// Asks the downloader for the ranges and waits for them, holding neither a
// transaction nor a mount lock. True when every range arrived.
bool fetch_ranges(MountContext* mount, const std::vector<MissingRange>& ranges) {
  auto fetch = std::make_shared<PageFetch>();
  int64_t now = timestamp_now();
  for (const MissingRange& range : ranges) {
    ReadRequest request{};
    request.id = Downloader::get_next_read_request_id();
    request.status = RequestStatus::INITIAL;
    request.requester = Requester::MOUNT;
    request.priority = FETCH_PRIORITY;
    request.drive_number = mount->drive_number;
    request.blob_id = range.blob_id;
    request.range_min = range.offset_min;
    request.range_max = range.offset_max;
    request.time_created = now;
    request.deadline = now + setattr_fetch_wait_ms;
    fetch->requests.push_back(request);
    fetch->pending.push_back(request.id);
  }
  io_context_post([fetch] { PageFetch::start(fetch); });

  bool arrived;
  {
    std::unique_lock<std::mutex> lock(fetch->mutex);
    fetch->answered.wait_for(lock, std::chrono::milliseconds(setattr_fetch_wait_ms),
                             [&] { return fetch->pending.empty() || fetch->failed; });
    arrived = fetch->pending.empty() && !fetch->failed;
  }
  if (!arrived) io_context_post([fetch] { fetch->stop(); });
  return arrived;
}

// ---- The operation ----

// What one request asks, in the steps' order of application.
struct SetattrRequest {
  uint64_t ino;
  const setattr_x* attr;
  int32_t to_set;
  struct fuse_file_info* fi;
};

bool has(int32_t to_set, int32_t bit) { return (to_set & bit) != 0; }

// Steps 3 to 11 inside the transaction and under open_nodes_mutex.
int run_steps(SetXAttrContext& ctx, const SetattrRequest& request) {
  const setattr_x& attr = *request.attr;
  int32_t to_set = request.to_set;
  // Before any step: a size no draft record can describe changes nothing.
  if (has(to_set, SETATTR_SIZE) && static_cast<uint64_t>(attr.size) > BlobDraft::MAX_FILE_SIZE) return EFBIG;
  if (has(to_set, SETATTR_UID)) fuse_logger->trace("  set uid {}", attr.uid);
  if (has(to_set, SETATTR_GID)) fuse_logger->trace("  set gid {}", attr.gid);

  if (has(to_set, SETATTR_MODE)) {
    bool executable = (attr.mode & SETATTR_OWNER_EXECUTE) != 0;
    if (executable != ctx.attributes.executable) {
      InodePatch patch(ctx);
      patch.operation().set_executable(ctx.attributes.executable, executable);
      if (int result = add_step_patch(ctx, patch, PatchFailure::LOGGED_EIO); result != 0) return result;
    }
  }

  if (has(to_set, SETATTR_SIZE)) {
    if (int result = fuse_op_truncate(ctx, static_cast<uint64_t>(attr.size)); result != 0) return result;
  }

  if (has(to_set, SETATTR_ATIME)) {
    if (int result = fuse_op_set_atime(ctx, setattr_timespec_to_ms(attr.access_time)); result != 0) return result;
  }
  if (has(to_set, SETATTR_ATIME_NOW)) {
    if (int result = fuse_op_set_atime(ctx, ctx.now); result != 0) return result;
  }
  // A modification time moves the change time to now, after the creation
  // time step: with neither a creation nor a change time given, the two go
  // together (below).
  const bool sets_mtime = has(to_set, SETATTR_MTIME | SETATTR_MTIME_NOW);
  const int64_t mtime = has(to_set, SETATTR_MTIME_NOW) ? ctx.now : setattr_timespec_to_ms(attr.modification_time);
  const bool mtime_with_chgtime = sets_mtime && !has(to_set, SETATTR_CRTIME | SETATTR_CHGTIME);
  if (sets_mtime && !mtime_with_chgtime) {
    if (int result = fuse_op_set_mtime(ctx, mtime); result != 0) return result;
  }
  if (has(to_set, SETATTR_BKUPTIME)) {
    fuse_op_apple_backup_time(ctx, setattr_timespec_to_ms(attr.backup_time));
    return ENOTSUP;
  }
  if (has(to_set, SETATTR_FLAGS)) fuse_op_chflags(ctx, attr.flags);
  if (has(to_set, SETATTR_CRTIME)) {
    if (int result = fuse_op_set_crtime(ctx, setattr_timespec_to_ms(attr.creation_time)); result != 0) {
      return result;
    }
  }
  if (has(to_set, SETATTR_CHGTIME)) {
    return fuse_op_set_chgtime(ctx, setattr_timespec_to_ms(attr.change_time));
  }
  if (mtime_with_chgtime) {
    fuse_logger->trace("  set mtime {}, chgtime {}", mtime, ctx.now);
    return set_modified_times(ctx, &mtime, &ctx.now);
  }
  if (has(to_set, SETATTR_CHANGES_METADATA)) return fuse_op_set_chgtime(ctx, ctx.now);
  return 0;
}

// An explicit modification time holds until the next write, as on a local
// file system: the open handle forgets its writes so far, and its close
// stamps no time over the one set (tar x sets each file's time on its
// descriptor before it closes it). A write after it marks the handle again.
void keep_set_mtime(MountContext* mount, uint64_t ino, const OpenNodesLock&) {
  auto open = mount->open_nodes.find(ino);
  if (open != mount->open_nodes.end()) open->second->dirty.store(false);
}

// ---- Requests that store nothing ----

// Whether a stored time would stay as it is: the inode record's and, for a
// synchronised inode, the same half of the times attribute.
bool modified_time_unchanged(const IModelDelegate& delegate, const DeriveAttributes& attributes, const INode* inode,
                             InodeTime which, int64_t time_ms) {
  const int64_t stored =
      which == InodeTime::CONTENT_MODIFIED ? inode->time_content_modified : inode->time_metadata_modified;
  if (stored != time_ms) return false;
  if (attributes.nosync) return true;
  Object::XAttrTimes times{};
  derive_xattr_times(delegate, inode->ino, &times);
  return (which == InodeTime::CONTENT_MODIFIED ? times.content_modified : times.metadata_modified) == time_ms;
}

// Whether run_steps would store nothing for the request: no size,
// creation or backup time (those always take the usual path), the same
// executable bit, and every time it sets already the stored one. Owner and
// flags are never stored. A chmod or chown still moves the change time, so
// it stores nothing only within the millisecond of the last change.
bool stores_nothing(DriveDB::Txn txn, const IModelDelegate& delegate, const DeriveAttributes& attributes,
                    const SetattrRequest& request, int64_t now) {
  const setattr_x& attr = *request.attr;
  const int32_t to_set = request.to_set;
  if (has(to_set, SETATTR_SIZE | SETATTR_CRTIME | SETATTR_BKUPTIME)) return false;
  if (has(to_set, SETATTR_MODE) && ((attr.mode & SETATTR_OWNER_EXECUTE) != 0) != attributes.executable) return false;
  AllocatorFixed<2048> copies;
  const INode* inode = DriveDB::lookup_inode(txn, request.ino, &copies);
  if (inode == nullptr) return false;
  if (has(to_set, SETATTR_ATIME) && inode->time_last_accessed != setattr_timespec_to_ms(attr.access_time)) {
    return false;
  }
  if (has(to_set, SETATTR_ATIME_NOW) && inode->time_last_accessed != now) return false;
  auto unchanged = [&](InodeTime which, int64_t time_ms) {
    return modified_time_unchanged(delegate, attributes, inode, which, time_ms);
  };
  if (has(to_set, SETATTR_MTIME) &&
      !unchanged(InodeTime::CONTENT_MODIFIED, setattr_timespec_to_ms(attr.modification_time))) {
    return false;
  }
  if (has(to_set, SETATTR_MTIME_NOW) && !unchanged(InodeTime::CONTENT_MODIFIED, now)) return false;
  if (has(to_set, SETATTR_CHGTIME)) {
    return unchanged(InodeTime::METADATA_MODIFIED, setattr_timespec_to_ms(attr.change_time));
  }
  if (has(to_set, SETATTR_CHANGES_METADATA)) return unchanged(InodeTime::METADATA_MODIFIED, now);
  return true;
}

// The mode and times the request sets, in the attributes a handle whose
// file left the tree answers with: nothing of the file is stored any more,
// but fstat on its opens shows the change, as on a local file system. As
// for a file in the tree, the owner-execute bit is the one mode bit kept,
// and every change of metadata moves the change time to now unless the
// request gives one.
void set_detached_attributes(DeriveAttributes* attributes, const SetattrRequest& request, int64_t now) {
  const setattr_x& attr = *request.attr;
  const int32_t to_set = request.to_set;
  if (has(to_set, SETATTR_MODE)) attributes->executable = (attr.mode & SETATTR_OWNER_EXECUTE) != 0;
  if (has(to_set, SETATTR_ATIME)) attributes->time_last_accessed = setattr_timespec_to_ms(attr.access_time);
  if (has(to_set, SETATTR_ATIME_NOW)) attributes->time_last_accessed = now;
  if (has(to_set, SETATTR_MTIME)) attributes->time_content_modified = setattr_timespec_to_ms(attr.modification_time);
  if (has(to_set, SETATTR_MTIME_NOW)) attributes->time_content_modified = now;
  if (has(to_set, SETATTR_CRTIME)) attributes->time_created = setattr_timespec_to_ms(attr.creation_time);
  if (has(to_set, SETATTR_CHGTIME)) {
    attributes->time_metadata_modified = setattr_timespec_to_ms(attr.change_time);
  } else if (has(to_set, SETATTR_CHANGES_METADATA)) {
    attributes->time_metadata_modified = now;
  }
}

// Answers the request from a read-only transaction when it would store
// nothing, so that it never waits for the database's writer. False when
// the usual path must run (and answer).
bool answer_if_nothing_changes(fuse_req_t req, MountContext* mount, const SetattrRequest& request) {
  if (is_detached(mount, request.ino)) return false;
  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READONLY);
  bool answered = false;
  {
    DriveDBDelegate delegate(txn);
    DeriveAttributes attributes;
    if (derive_attributes(delegate, request.ino, &attributes, Attr::ALL) == ModelResult::SUCCESS &&
        stores_nothing(txn, delegate, attributes, request, timestamp_now())) {
      struct stat answer;
      stat_under_open_nodes(req, mount, txn, attributes, request.ino, &answer);
      reply_attr(req, &answer, fuse_attr_timeout(attributes));
      answered = true;
    }
  }
  DriveDB::txn_abort(&txn);
  if (answered && has(request.to_set, SETATTR_MTIME | SETATTR_MTIME_NOW)) {
    OpenNodesLock lock(mount->open_nodes_mutex);
    keep_set_mtime(mount, request.ino, lock);
  }
  return answered;
}

// One attempt of the request: answers it, unless the size step needs the
// last page first (SETATTR_FETCH_FIRST, *fetch_first filled, nothing
// answered; what the steps stored before the open handle's truncation
// found the page missing stays committed, and the next attempt finds the
// handle writable).
int attempt_setattr(fuse_req_t req, MountContext* mount, const SetattrRequest& request,
                    std::vector<MissingRange>* fetch_first) {
  DriveDB::Txn txn = fuse_op_begin_write();
  DriveDBDelegate delegate(txn);
  AllocatorFixed<1024> scratch;
  DynamicArraySet<unsigned long long, INodeIdCompare> changed_inodes(&scratch);
  DynamicArray<MissingRange> missing(&scratch);
  struct stat answer;
  double answer_timeout = FUSE_ATTR_TIMEOUT_S;
  int outcome = 0;
  bool committed = false;
  bool detached = false;
  {
    OpenNodesLock lock(mount->open_nodes_mutex);
    SetXAttrContext ctx{};
    ctx.mount = mount;
    ctx.txn = txn;
    ctx.delegate = &delegate;
    ctx.now = timestamp_now();
    ctx.open_nodes_lock = &lock;
    ctx.req = req;
    ctx.ino = request.ino;
    ctx.fi = request.fi;
    ctx.changed_inodes = &changed_inodes;
    ctx.fetch_first = &missing;
    HandleWritable writable;
    ctx.writable = &writable;
    auto open = mount->open_nodes.find(request.ino);
    detached = open != mount->open_nodes.end() && open->second->detached;
    if (detached) {
      // Open after it left the tree: its size is that of the bytes its
      // opens share, its mode and times live in its handle.
      if (has(request.to_set, SETATTR_BKUPTIME)) outcome = ENOTSUP;
      if (outcome == 0 && has(request.to_set, SETATTR_SIZE)) {
        outcome = truncate_open_handle(ctx, open->second, static_cast<uint64_t>(request.attr->size), false);
      }
      if (outcome == 0) {
        committed = fuse_op_commit(&txn);
        if (!committed) outcome = EBUSY;
      }
      if (committed) set_detached_attributes(&open->second->detached_attributes, request, ctx.now);
    } else if (derive_attributes(delegate, request.ino, &ctx.attributes, Attr::ALL) != ModelResult::SUCCESS) {
      outcome = ENOENT;
    } else {
      outcome = run_steps(ctx, request);
    }
    if (outcome == 0 && !detached) {
      DeriveAttributes attributes;
      if (derive_attributes(delegate, request.ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) {
        outcome = ENOENT;
      } else {
        stat_entry(req, txn, attributes, request.ino, &answer);
        answer_timeout = fuse_attr_timeout(attributes);
        committed = fuse_op_commit(&txn);
        if (!committed) outcome = EBUSY;
      }
    }
    if (int truncated = finish_size_change(ctx, committed); truncated != 0) {
      outcome = truncated;
    } else if (committed && ctx.truncate_handle != nullptr) {
      answer.st_size = static_cast<off_t>(ctx.truncate_size);
      answer_timeout = 0.0;  // a file being written
      answer.st_blocks = stat_blocks_of_size(ctx.truncate_size);
    }
    // After the size step's truncation, which marks the handle written.
    if (committed && !detached && has(request.to_set, SETATTR_MTIME | SETATTR_MTIME_NOW)) {
      keep_set_mtime(mount, request.ino, lock);
    }
  }
  DriveDB::txn_abort(&txn);
  if (outcome == 0 && detached) {
    DriveDB::Txn read = fuse_op_txn_begin(DriveDB::Txn::READONLY);
    if (stat_if_detached(req, mount, read, request.ino, &answer)) {
      answer_timeout = 0.0;
    } else {
      outcome = ENOENT;  // closed meanwhile
    }
    DriveDB::txn_abort(&read);
  }

  if (outcome == SETATTR_FETCH_FIRST) {
    fetch_first->assign(missing.begin(), missing.end());
  } else if (outcome != 0) {
    reply_error(req, outcome);
  } else {
    reply_attr(req, &answer, answer_timeout);
  }
  // Queued for the main loop once answered: queueing may wait for the
  // loop, and its listeners read the committed state later anyway.
  if (committed && !changed_inodes.array.empty()) {
    EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(changed_inodes.array.get());
  }
  return outcome;
}

}  // namespace

int64_t setattr_timespec_to_ms(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000 + static_cast<int64_t>(time.tv_nsec) / 1000000;
}

int fuse_op_set_atime(SetXAttrContext& ctx, int64_t time_ms) {
  fuse_logger->trace("  set atime {}", time_ms);
  return store_inode_time(ctx, InodeTime::LAST_ACCESSED, time_ms);
}

int fuse_op_set_mtime(SetXAttrContext& ctx, int64_t time_ms) {
  fuse_logger->trace("  set mtime {}", time_ms);
  return set_modified_time(ctx, InodeTime::CONTENT_MODIFIED, time_ms);
}

int fuse_op_set_chgtime(SetXAttrContext& ctx, int64_t time_ms) {
  fuse_logger->trace("  set chgtime {}", time_ms);
  return set_modified_time(ctx, InodeTime::METADATA_MODIFIED, time_ms);
}

int fuse_op_set_crtime(SetXAttrContext& ctx, int64_t time_ms) {
  fuse_logger->trace("  set crtime {}", time_ms);
  {
    AllocatorFixed<512> copies;
    const INode* stored = DriveDB::lookup_inode(ctx.txn, ctx.ino, &copies);
    if (stored != nullptr && INode::is_nosync(stored)) return 0;
  }
  Object::XAttrTimes before{};
  derive_xattr_times(*ctx.delegate, ctx.ino, &before);
  int64_t clock_now = timestamp_now();
  InodePatch patch(ctx);
  patch.operation()
      .set_time_created(ctx.attributes.time_created, time_ms)
      .set_modified_times(before, Object::XAttrTimes{before.content_modified, clock_now});
  return add_step_patch(ctx, patch, PatchFailure::LOGGED_EIO);
}

int fuse_op_truncate(SetXAttrContext& ctx, uint64_t size) {
  fuse_logger->trace("  set size {}", size);
  if (ctx.attributes.type != Object::TYPE_FILE_NODE) return EINVAL;
  const OpenNodesLock& lock = *ctx.open_nodes_lock;
  auto open = ctx.mount->open_nodes.find(ctx.ino);
  NodeHandle* handle = open == ctx.mount->open_nodes.end() ? nullptr : open->second;
  if (handle == nullptr && size == 0) return empty_by_patch(ctx);

  bool opened_here = false;
  if (handle == nullptr) {
    CacheFileRef ref;
    if (!BlobId::equal(ctx.attributes.file_blob_id, BLOB_NONE)) {
      if (open_cache_file_in_txn(ctx.txn, ctx.attributes.file_blob_id, &ref) != FileIOResult::SUCCESS) {
        fuse_logger->error("EIO [ino:{}]: open_or_create failed", ctx.ino);
        return EIO;
      }
    }
    handle = handle_new(ctx.mount, ctx.ino, std::move(ref), lock);
    if (handle == nullptr) {
      fuse_logger->error("EIO [ino:{}]: handle_new failed", ctx.ino);
      return EIO;
    }
    opened_here = true;
  }

  int result = truncate_open_handle(ctx, handle, size, opened_here);

  if (opened_here) handle_close(ctx.mount, ctx.txn, &handle, lock, HANDLE_FLUSH_STAMP_MTIME);
  return result;
}

int fuse_op_apple_backup_time(SetXAttrContext&, int64_t time_ms) {
  fuse_logger->trace("  set bkuptime {}", time_ms);
  return 0;
}

int fuse_op_chflags(SetXAttrContext&, uint32_t flags) {
  fuse_logger->trace("  set flags {:X}", flags);
  return 0;
}

void fuse_op_setattr_x(fuse_req_t req, fuse_ino_t ino_in, const setattr_x* attr, int32_t to_set,
                       struct fuse_file_info* fi) {
  fuse_profiler_register_thread<FuseOpsSetattrThreads>();
  ProfileScope scope("fuse_op_setattr_x");
  MountContext* mount = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(mount, ino_in);
  fuse_logger->trace("setattr_x({})", ino);
  fuse_op_record_ino(req, mount, MountEventRecord::SETATTR, ino);

  SetattrRequest request{ino, attr, to_set, fi};
  if (answer_if_nothing_changes(req, mount, request)) return;
  std::vector<MissingRange> fetch_first;
  for (int attempt = 1;; ++attempt) {
    fetch_first.clear();
    if (attempt_setattr(req, mount, request, &fetch_first) != SETATTR_FETCH_FIRST) return;
    if (attempt == SETATTR_FETCH_ATTEMPTS) {
      fuse_logger->error("EIO [ino:{}]: the last page is still missing after {} fetches", ino, attempt);
      reply_error(req, EIO);
      return;
    }
    if (!fetch_ranges(mount, fetch_first)) {
      fuse_logger->error("EIO [ino:{}]: fetching the last page failed", ino);
      reply_error(req, EIO);
      return;
    }
  }
}

void fuse_op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* st, int to_set, struct fuse_file_info* fi) {
  setattr_x attr{};
  attr.mode = static_cast<uint16_t>(st->st_mode);
  attr.uid = st->st_uid;
  attr.gid = st->st_gid;
  attr.access_time = st->st_atim;
  attr.modification_time = st->st_mtim;
  attr.change_time = st->st_ctim;
  attr.size = st->st_size;
  fuse_op_setattr_x(req, ino, &attr, to_set, fi);
}
