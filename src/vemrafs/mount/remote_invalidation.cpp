#include "vemrafs/mount/remote_invalidation.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/model/patch_invert.h"
#include "abstract/model/patch_paths.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/drive_messages.h"
#include "abstract/utils/log_text.h"
#include "abstract/utils/name_safety.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/types/mount_invalidate_event.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/async_request.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_read.h"
#include "vemrafs/mount/inode_watcher.h"
#include "vemrafs/mount/fuse_ops_write.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/node_handle_write.h"
#include "vemrafs/mount/write_coherency.h"

namespace {

using MountInvalidate = EventEmitter<MOUNT_INVALIDATE, MountInvalidateEvent>;

void assert_read_write(DriveDB::Txn txn) {
  VEMRAFS_ASSERT_MSG(txn && txn.type == DriveDB::Txn::READWRITE, "txn && txn.type == DriveDB::Txn::READWRITE");
}

std::string blob_text(const BlobId& blob) {
  AllocatorFixed<256> text;
  return std::string(to_string_view(BlobId::to_string(&text, blob)));
}

// Runs work on the main loop after the current handler, unless the mount
// has been freed by then.
void post_for_mount(MountContext* ctx, std::function<void(MountContext*)> work) {
  std::weak_ptr<char> alive = ctx->lifetime;
  io_context_post([alive, ctx, work = std::move(work)] {
    if (!alive.expired()) work(ctx);
  });
}

void queue_inval_entry(const MountContext* ctx, uint64_t dir_ino, ConstArray<char> name) {
  AllocatorFixed<512> allocator;
  MountInvalidate::dispatch_event_async(
      MountInvalidateEvent::build_inval_entry(&allocator, ctx->drive_number, dir_ino, name));
}

void queue_delete(const MountContext* ctx, uint64_t dir_ino, uint64_t child, ConstArray<char> name) {
  AllocatorFixed<512> allocator;
  MountInvalidate::dispatch_event_async(
      MountInvalidateEvent::build_delete(&allocator, ctx->drive_number, dir_ino, child, name));
}

// SMB clients that cache writes of a file flush them before a change of
// its blob by another machine lands; an own draft's change needs nothing.
void request_write_flushes(const Patch& patch) {
  for (const PatchOp& op : patch.operations) {
    if (op.blob.is_noop()) continue;
    const BlobId* draft = BlobId::is_draft(*op.blob.after)    ? op.blob.after
                          : BlobId::is_draft(*op.blob.before) ? op.blob.before
                                                              : nullptr;
    if (draft != nullptr && Hash::equal(draft->hash, global::machine_id)) continue;
    uint64_t ino = patch.inputs[op.input_ref].ino;
    if (ino != 0) WriteCoherency::request_write_flush(ino);
  }
}

// Takes every waiting request of the handle out of the list, in order;
// the caller owns them.
std::vector<AsyncRequest> take_waiting_requests(MountContext* ctx, uint64_t handle_id) {
  std::vector<AsyncRequest> taken;
  AsyncRequestsLock lock(ctx->async_requests_mutex);
  for (auto it = ctx->async_requests.begin(); it != ctx->async_requests.end();) {
    if (it->handle_id == handle_id) {
      taken.push_back(std::move(*it));
      it = ctx->async_requests.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// Issues the waiting requests of a handle whose blob changed again, as the
// FUSE library would for the new version: a read at once, a write (with
// its saved bytes) from a main-loop handler of its own, since it may need
// a read-write transaction of its own and the caller is inside one.
void reissue_waiting_requests(MountContext* ctx, uint64_t ino, uint64_t handle_id,
                              std::vector<AsyncRequest> requests) {
  const fuse_ino_t fuse_ino = fuse_reply_ino(ctx, ino);
  for (AsyncRequest& request : requests) {
    struct fuse_file_info info {};
    info.fh = handle_id;
    if (request.type == ASYNC_WRITE) {
      write_again_later(ctx, ino, std::move(request));
    } else {
      fuse_op_read(request.req, fuse_ino, request.size, static_cast<off_t>(request.offset), &info);
    }
  }
}

// Whether an operation of the patch gives some file the blob.
bool patch_names_blob(const Patch& patch, const BlobId& blob) {
  for (const PatchOp& op : patch.operations) {
    if (!op.blob.is_noop() && BlobId::equal(*op.blob.after, blob)) return true;
  }
  return false;
}

// Whether old_blob is an own draft that the server has just committed as
// new_blob.
bool is_own_upload_committed(DriveDB::Txn txn, const BlobId& old_blob, const BlobId& new_blob) {
  if (!BlobId::is_draft(old_blob) || BlobId::is_draft(new_blob)) return false;
  AllocatorFixed<1024> copies;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, old_blob, &copies);
  return draft != nullptr && BlobDraft::is_finished(draft) && draft->finished_blob_id.get() != nullptr &&
         BlobId::equal(*draft->finished_blob_id.get(), new_blob);
}

// A handle that writes its own draft keeps it when a remote change gives
// the file another blob: what the application wrote before and after the
// change stays in one file. When no file of the patch takes the draft, the
// handle's last close keeps it as a conflict copy. True when the handle
// keeps its reference. REQUIRES: the caller holds open_nodes_mutex.
bool writer_keeps_its_draft(NodeHandle* handle, const Patch& patch, const BlobId& new_blob) {
  CacheFileRef ref = handle_load_cache_file_ref(handle);
  const bool writing = ref && FileIO::is_mutable_ref(ref);
  const BlobId draft = writing ? FileIO::get_blob_id(ref) : BLOB_NONE;
  give_back(&ref);
  if (!writing) return false;
  if (!BlobId::equal(draft, new_blob) && !patch_names_blob(patch, draft)) {
    fuse_logger->warn("blob change of ino {} while it is written: the handle keeps its draft {} as a conflict copy",
                      handle->ino, blob_text(draft));
    handle->draft_replaced_remotely = true;
  }
  return true;
}

// Records that the own upload draft is being switched to committed until
// the current main-loop handler (and the transaction it runs in) is over.
// REQUIRES: lock owns ctx->open_nodes_mutex.
void note_committed_upload(MountContext* ctx, const BlobId& draft, const BlobId& committed,
                           const OpenNodesLock& lock) {
  VEMRAFS_ASSERT_MSG(lock.owns_lock(), "lock.owns_lock()");
  ctx->committed_uploads.emplace_back(draft, committed);
  post_for_mount(ctx, [draft, committed](MountContext* mount) {
    OpenNodesLock nodes_lock(mount->open_nodes_mutex);
    auto& uploads = mount->committed_uploads;
    auto entry = std::find_if(uploads.begin(), uploads.end(), [&](const std::pair<BlobId, BlobId>& upload) {
      return BlobId::equal(upload.first, draft) && BlobId::equal(upload.second, committed);
    });
    if (entry != uploads.end()) uploads.erase(entry);
  });
}

// Records an own upload's switch whose cache files move after the current
// transaction, and posts the move when none is posted yet.
// REQUIRES: lock owns ctx->open_nodes_mutex.
void queue_upload_move(MountContext* ctx, const BlobId& draft, const BlobId& committed, const OpenNodesLock& lock) {
  VEMRAFS_ASSERT_MSG(lock.owns_lock(), "lock.owns_lock()");
  if (ctx->uploads_to_move.empty()) post_for_mount(ctx, move_committed_uploads);
  ctx->uploads_to_move.emplace_back(draft, committed);
}

// The blob of inode ino changed from old_blob to new_blob. An open handle
// of the inode that only reads gets the new blob's cache file (none for no
// content; for a draft none yet, which its reads open: draft_to_follow)
// and its waiting requests are issued again; when the new cache file
// cannot be opened the handle stays without one and its waiting requests
// are answered with EIO. A handle that writes its own
// draft keeps it (writer_keeps_its_draft), unless that draft is the own
// upload the server has just committed: such an upload's cache file moves
// to the committed blob first, and the handle follows it. An own upload
// without an open handle moves later, after the transaction
// (queue_upload_move).
//
// The handle is without a cache file from the moment the old one is taken
// away until the new one is installed (for an imported file the move is a
// copy of the whole file); its writable_mutex is held all that time, and a
// read that finds no cache file waits for it (fuse_ops_read.cpp). It is let
// go before the waiting requests are issued again, which read the handle.
void handle_blob_changed_in_patch(MountContext* ctx, DriveDB::Txn txn, const Patch& patch, uint64_t ino,
                                  const BlobId& old_blob, const BlobId& new_blob) {
  assert_read_write(txn);
  fuse_logger->debug("blob change {} -> {}", blob_text(old_blob), blob_text(new_blob));
  const bool upload_committed = is_own_upload_committed(txn, old_blob, new_blob);

  OpenNodesLock nodes_lock(ctx->open_nodes_mutex);
  auto open = ctx->open_nodes.find(ino);
  NodeHandle* handle = open == ctx->open_nodes.end() ? nullptr : open->second;
  if (upload_committed && handle == nullptr) {
    // Nobody reads the file through a handle: its files move once the
    // transaction has ended.
    queue_upload_move(ctx, old_blob, new_blob, nodes_lock);
    return;
  }
  if (upload_committed) note_committed_upload(ctx, old_blob, new_blob, nodes_lock);
  // A write making the handle writable installs its draft only after its
  // commit: wait for that, so that the handle's state is settled.
  std::unique_lock<std::mutex> writable_lock;
  if (handle != nullptr) {
    writable_lock = std::unique_lock<std::mutex>(handle->writable_mutex);
    if (!upload_committed && writer_keeps_its_draft(handle, patch, new_blob)) handle = nullptr;
  }
  if (handle != nullptr) {
    CacheFileRef old_ref;
    handle_swap_cache_file_ref(handle, &old_ref);
    if (old_ref) FileIO::unref(&old_ref, FileIO::NO_LOCK);
    // A draft's record may not be here yet: the handle's reads open its
    // cache file once it is.
    handle->draft_to_follow = BlobId::is_draft(new_blob) ? new_blob : BLOB_NONE;
  }

  FileIOLock io_lock = FileIO::acquire();
  if (upload_committed) FileIO::rename_cache_file(io_lock, old_blob, new_blob, {});
  bool open_failed = false;
  if (handle != nullptr && !BlobId::is_draft(new_blob) && !BlobId::equal(new_blob, BLOB_NONE)) {
    CacheFileRef new_ref;
    FileIOResult result = blob_change_open_cache_file(io_lock, new_blob, &new_ref);
    if (result != FileIOResult::SUCCESS) {
      fuse_logger->critical("can't open or create cache file during blob change event!! Error: {}",
                       FileIO::result_to_string(result));
      if (new_ref) FileIO::unref(&new_ref, io_lock);
      open_failed = true;
    } else {
      handle_swap_cache_file_ref(handle, &new_ref);  // the handle had none: new_ref comes back empty
    }
  }
  FileIO::release(&io_lock);
  if (writable_lock.owns_lock()) writable_lock.unlock();

  if (handle != nullptr) {
    const uint64_t handle_id = handle_get_id(handle);
    std::vector<AsyncRequest> waiting = take_waiting_requests(ctx, handle_id);
    if (open_failed) {
      for (AsyncRequest& request : waiting) {
        reply_eio_fmt(request.req, "no cache file for the new blob of ino {} after a remote change", ino);
      }
    } else {
      reissue_waiting_requests(ctx, ino, handle_id, std::move(waiting));
    }
  }
}

// The notices of one entry that the operation on directory ino set.
void invalidate_entry(MountContext* ctx, Allocator* allocator, const Patch& patch, const Patch& inverse, uint64_t ino,
                      ConstArray<char> name, const PatchOp::SetEntry& entry) {
  const uint64_t child = patch.inputs[entry.before].ino;
  if (entry.after != 0) {
    fuse_logger->debug("invalidate ino {} (entry swap)", child);
    queue_inval_entry(ctx, ino, name);
  } else if (PatchInput::type(inverse.inputs[entry.before]) == PatchInput::UNLINKED) {
    fuse_logger->debug("invalidate ino {} (entry delete)", child);
    handle_mark_unlinked_remotely(ctx, child);
    queue_delete(ctx, ino, child, name);
  } else {
    fuse_logger->debug("invalidate ino {} (entry rename)", child);
    const Path* path_new = path_for_input(allocator, patch, entry.before);
    const Path* path_old = path_for_input(allocator, inverse, entry.before);
    VEMRAFS_ASSERT_MSG(path_new != nullptr && path_old != nullptr, "path_new != nullptr && path_old != nullptr");
    queue_inval_entry(ctx, ino, name);
    queue_delete(ctx, ino, child, name);
    queue_inval_inode(ctx, child, 0, 0);
  }
}

}  // namespace

const Path* path_for_input(Allocator* allocator, const Patch& patch, int input) {
  if (input <= 0 || static_cast<uint64_t>(input) >= patch.inputs.size) return nullptr;
  Array<const Path*> memo = allocator->alloc_array<const Path*>(patch.inputs.size);
  std::fill(memo.begin(), memo.end(), nullptr);
  return compute_path_for_input(allocator, memo, patch, input);
}

std::set<uint64_t> inodes_with_async_requests(MountContext* ctx) {
  std::set<uint64_t> inodes;
  AsyncRequestsLock lock(ctx->async_requests_mutex);
  for (const AsyncRequest& request : ctx->async_requests) {
    NodeHandle* handle = handle_fetch_and_ref(request.handle_id);
    if (handle == nullptr) continue;
    inodes.insert(handle->ino);
    handle_unref(&handle);
  }
  return inodes;
}

void queue_inval_other_spellings(const MountContext* ctx, const Patch& patch, std::initializer_list<KernelName> asked) {
  for (const PatchOp& op : patch.operations) {
    const uint64_t dir = patch.inputs[op.input_ref].ino;
    for (const auto& [name, entry] : op.entries_to_set) {
      if (entry.is_noop() || entry.before == 0) continue;
      AllocatorFixed<512> names;
      const ConstArray<char> shown = name_unsafe_to_safe(&names, name, NameSafety::MACOS);
      bool named = false;
      for (const KernelName& kernel : asked) named = named || (kernel.dir == dir && kernel.name == shown);
      if (!named) queue_inval_entry(ctx, dir, name);
    }
  }
}

void queue_inval_inode(const MountContext* ctx, uint64_t ino, int64_t offset, int64_t length) {
  if (ino == 0) return;
  AllocatorFixed<256> allocator;
  MountInvalidate::dispatch_event_async(
      MountInvalidateEvent::build_inval_inode(&allocator, ctx->drive_number, ino, offset, length));
}

void write_again_later(MountContext* ctx, uint64_t ino, AsyncRequest request) {
  const fuse_ino_t fuse_ino = fuse_reply_ino(ctx, ino);
  struct fuse_file_info info {};
  info.fh = request.handle_id;
  auto write = std::make_shared<AsyncRequest>(std::move(request));
  post_for_mount(ctx, [write, fuse_ino, info](MountContext* mount) mutable {
    // A volume that went away meanwhile has no one to answer.
    if (mount->status.load() != MountStatus::MOUNTED) return;
    fuse_op_write_unstamped(write->req, fuse_ino, reinterpret_cast<const char*>(write->data.get()), write->size,
                            static_cast<off_t>(write->offset), &info);
  });
}

BlobId committed_upload_or_blob(const MountContext* ctx, const BlobId& blob, const OpenNodesLock& lock) {
  VEMRAFS_ASSERT_MSG(lock.owns_lock(), "lock.owns_lock()");
  for (const auto& [draft, committed] : ctx->uploads_to_move) {
    if (BlobId::equal(draft, blob) || BlobId::equal(committed, blob)) return draft;
  }
  for (const auto& [draft, committed] : ctx->committed_uploads) {
    if (BlobId::equal(draft, blob)) return committed;
  }
  return blob;
}

void move_committed_uploads(MountContext* ctx) {
  for (;;) {
    BlobId draft{};
    {
      OpenNodesLock nodes_lock(ctx->open_nodes_mutex);
      if (ctx->uploads_to_move.empty()) return;
      draft = ctx->uploads_to_move.back().first;
    }
    // The syncs before the move hold neither lock: opens and creates of
    // other files go on meanwhile.
    FileIO::sync_for_rename(FileIO::NO_LOCK, draft);
    OpenNodesLock nodes_lock(ctx->open_nodes_mutex);
    const BlobId committed = ctx->uploads_to_move.back().second;
    ctx->uploads_to_move.pop_back();
    note_committed_upload(ctx, draft, committed, nodes_lock);
    // From here opens are sent to the committed blob, whose file they open
    // under the cache-file lock: taken before open_nodes_mutex is let go,
    // it makes them wait for the move, while creates and opens that need
    // only open_nodes_mutex go on. An open that read the draft before
    // holds it open; the files then move when they close.
    FileIOLock io_lock = FileIO::acquire();
    nodes_lock.unlock();
    FileIO::rename_cache_file(io_lock, draft, committed, {});
    FileIO::release(&io_lock);
  }
}

FileIOResult blob_change_open_cache_file_default(const FileIOLocked_t& locked, const BlobId& blob, CacheFileRef* out) {
  // A committed blob: the database is asked only about drafts.
  return FileIO::open_or_create(locked, nullptr, blob, out);
}

void refresh_changed_blob_inodes(MountContext* ctx, const std::set<uint64_t>& inos) {
  ctx->changed_blob_inodes.insert(inos.begin(), inos.end());
  if (ctx->changed_blob_refresh_posted) return;
  ctx->changed_blob_refresh_posted = true;
  post_for_mount(ctx, [](MountContext* mount) {
    mount->changed_blob_refresh_posted = false;
    std::set<uint64_t> changed;
    changed.swap(mount->changed_blob_inodes);
    if (mount->status.load() == MountStatus::MOUNTED) refresh_inode_readable_states_of(mount, changed);
  });
}

void MountContext::handle_remote_patch(DriveDB::Txn txn, const Patch& patch) {
  if (status.load() != MountStatus::MOUNTED) return;
  assert_read_write(txn);
  ProfileScope scope("Mount::handle_remote_patch");
  request_write_flushes(patch);

  Allocator allocator;
  // Tells for each input whether its object is still in the tree after
  // the change (UNLINKED: gone).
  const Patch inverse = patch_invert(&allocator, patch);
  std::set<uint64_t> blob_changed;
  for (const PatchOp& op : patch.operations) {
    const uint64_t ino = patch.inputs[op.input_ref].ino;
    const bool changes_blob = !op.blob.is_noop();
    // A deleted file is emptied by the same patch; its open handle keeps
    // the bytes it reads or wrote (a writer's become the conflict copy).
    const bool deleted = PatchInput::type(inverse.inputs[op.input_ref]) == PatchInput::UNLINKED;
    if (changes_blob && !deleted) {
      handle_blob_changed_in_patch(this, txn, patch, ino, *op.blob.before, *op.blob.after);
      blob_changed.insert(ino);
    }
    bool changes_entries = false;
    for (const auto& [name, entry] : op.entries_to_set) {
      if (entry.is_noop()) continue;
      changes_entries = true;
      // A new name needs nothing of its own: the kernel cannot have cached
      // it. The folder's kept listing goes below.
      if (entry.before == 0) continue;
      invalidate_entry(this, &allocator, patch, inverse, ino, name, entry);
    }
    // A folder's pages hold the listing the kernel keeps (reply_open_dir):
    // dropping them makes its next listing ask again.
    if (changes_blob || changes_entries) {
      fuse_logger->debug("invalidate ino {}", ino);
      queue_inval_inode(this, ino, 0, 0);
    } else {
      fuse_logger->debug("invalidate ino {} (attributes)", ino);
      queue_inval_inode(this, ino, -1, 0);
    }
  }
  // Only the files whose blob changed can have changed their readability.
  if (!blob_changed.empty()) refresh_changed_blob_inodes(this, blob_changed);
}

void MountContext::handle_remote_blob_update(DriveDB::Txn, uint64_t ino, const BlobDraft* old_draft,
                                             const MessageBlobUpdate* message) {
  if (status.load() != MountStatus::MOUNTED || old_draft == nullptr) return;
  const BlobUpdate& update = message->update;
  const uint64_t old_chunks = std::min<uint64_t>(BlobDraft::num_chunks(old_draft), old_draft->chunk_ids.size);
  for (const Pair<int32_t, Hash16>& chunk : update.changed_chunks.get()) {
    if (chunk.first < 0 || static_cast<uint64_t>(chunk.first) >= old_chunks) continue;
    const Hash16 old_hash = BlobDraft::get_chunk_id(old_draft, chunk.first);
    // A chunk without a hash was never readable here: nothing cached.
    if (Hash16::equal(old_hash, CHUNK_NONE) || Hash16::equal(old_hash, chunk.second)) continue;
    const uint64_t start = static_cast<uint64_t>(chunk.first) * BlobDraft::CHUNK_SIZE;
    const uint64_t end = std::min(start + BlobDraft::CHUNK_SIZE, update.file_size);
    if (start >= end) continue;
    fuse_logger->debug("invalidate ino {} (bytes {} - {})", ino, start, end);
    queue_inval_inode(this, ino, static_cast<int64_t>(start), static_cast<int64_t>(end - start));
  }
  if (old_draft->file_size != update.file_size) {
    fuse_logger->debug("invalidate ino {} (attributes)", ino);
    queue_inval_inode(this, ino, -1, 0);
  }
}

void MountContext::on_mount_invalidate(const MountInvalidateEvent* event) {
  if (status.load() != MountStatus::MOUNTED || event->drive_number != drive_number) return;
  if (!MountInvalidateEvent::is_valid(event, {event->record_size, reinterpret_cast<const unsigned char*>(event)})) {
    fuse_logger->error("invalid mount invalidate event ({} bytes), ignored", event->record_size);
    return;
  }
  if (event->kind != MOUNT_INVALIDATE_INVAL_INODE && event->kind != MOUNT_INVALIDATE_INVAL_ENTRY &&
      event->kind != MOUNT_INVALIDATE_DELETE) {
    return;
  }
  KernelNotice notice;
  notice.kind = event->kind;
  notice.ino = fuse_reply_ino(this, event->ino);
  if (event->kind == MOUNT_INVALIDATE_INVAL_INODE) {
    notice.offset = event->offset;
    notice.length = event->length;
  } else {
    AllocatorFixed<512> names;
    const ConstArray<char> shown = name_unsafe_to_safe(&names, event->name.get(), NameSafety::MACOS);
    notice.name.assign(shown.data, shown.size);
    if (event->kind == MOUNT_INVALIDATE_DELETE) notice.child = fuse_reply_ino(this, event->child);
  }
  // The kernel may make the call wait for a request that waits for this
  // loop: it is made on the notifier's threads.
  notifier.post(std::move(notice));
}

void deliver_kernel_notice(MountContext* ctx, const KernelNotice& notice) {
  ProfileScope scope("deliver_kernel_notice");
  if (notice.kind == MOUNT_INVALIDATE_INVAL_INODE) {
    fuse_logger->debug("fuse_lowlevel_notify_inval_inode({}, offset: {}, len: {})", notice.ino, notice.offset,
                       notice.length);
    fuse_lowlevel_notify_inval_inode(ctx->channel, notice.ino, notice.offset, notice.length);
  } else if (notice.kind == MOUNT_INVALIDATE_DELETE) {
    fuse_logger->debug("fuse_lowlevel_notify_delete({}, child_ino: {}, entry: \"{}\")", notice.ino, notice.child,
                       private_text(notice.name));
    // The library sends the name with the byte after it: the string's
    // terminator.
    fuse_lowlevel_notify_delete(ctx->channel, notice.ino, notice.child, notice.name.c_str(), notice.name.size());
  } else {
    fuse_logger->debug("fuse_lowlevel_notify_inval_entry({}, entry: \"{}\")", notice.ino, private_text(notice.name));
    fuse_lowlevel_notify_inval_entry(ctx->channel, notice.ino, notice.name.c_str(), notice.name.size());
  }
}
