#include "vemrafs/mount/fuse_ops_open.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/model/patch_builder.h"
#include "abstract/model/subdrive.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/unique_id.h"
#include "abstract/utils/dot_names.h"
#include "abstract/utils/log_text.h"
#include "abstract/utils/name_safety.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/txn_draft_lookup.h"
#include "common/event_emitter.h"
#include "common/event_emitter_inodes_change.h"
#include "common/logging.h"
#include "common/types/unsafe_name_warning_event.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/inode_watcher.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/read_event_stream.h"
#include "vemrafs/mount/remote_invalidation.h"

namespace {

// This file's profiler thread numbering.
struct FuseOpsOpenThreads {};

// Derives the attributes of a file to open. False after answering: ENOENT
// when they cannot be derived, EISDIR for a folder, EIO for anything else
// that is not a file.
bool derive_file_to_open(fuse_req_t req, const IModelDelegate& delegate, uint64_t ino, DeriveAttributes* out) {
  if (derive_attributes(delegate, ino, out, Attr::ALL) != ModelResult::SUCCESS) {
    reply_error(req, ENOENT);
    return false;
  }
  if (out->type == Object::TYPE_TREE_NODE) {
    reply_error(req, EISDIR);
    return false;
  }
  if (out->type != Object::TYPE_FILE_NODE) {
    reply_eio_fmt(req, "unexpected node type (ino={}, type={})", ino, out->type);
    return false;
  }
  return true;
}

// The handle of ino made over ref (taken over), or null after answering
// EIO when the pool is exhausted.
NodeHandle* new_handle_or_reply(fuse_req_t req, MountContext* ctx, uint64_t ino, CacheFileRef ref,
                                const OpenNodesLock& lock) {
  NodeHandle* handle = handle_new(ctx, ino, std::move(ref), lock);
  if (handle == nullptr) {
    fuse_logger->error("Failed to create handle.");
    reply_error(req, EIO);
  }
  return handle;
}

void reply_open_handle(fuse_req_t req, struct fuse_file_info* fi, const NodeHandle* handle) {
  fi->fh = handle_get_id(handle);
  reply_open(req, fi);
}

// Opens the cache file of blob into *ref. False after answering EIO; an
// unreadable draft of another machine opens without a cache file.
bool open_blob_cache_file(fuse_req_t req, DriveDB::Txn txn, const BlobId& blob, CacheFileRef* ref) {
  FileIOResult result;
  {
    ProfileScope scope("FileIO::open_or_create");
    result = open_cache_file_in_txn(txn, blob, ref);
  }
  if (result == FileIOResult::SUCCESS) return true;
  AllocatorFixed<256> text;
  if (BlobId::is_draft(blob) && !Hash::equal(blob.hash, global::machine_id)) {
    fuse_logger->warn("Opening remote draft blob:{}", to_string_view(BlobId::to_string_short(&text, blob)));
    return true;
  }
  reply_eio_fmt(req, "Opening blob:{} failed ({})", to_string_view(BlobId::to_string(&text, blob)),
                FileIO::result_to_string(result));
  return false;
}

// The committed blob that replaced draft when this machine knows one (the
// draft's record says it finished as that blob), else blob itself. A
// read-only drive, a checkout of an older commit, may name a draft of this
// machine that was finished and replaced since: its files went to the
// committed blob with the replacement.
BlobId finished_blob_or(DriveDB::Txn txn, const BlobId& blob) {
  if (!BlobId::is_draft(blob)) return blob;
  AllocatorFixed<1024> copies;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, &copies);
  if (draft == nullptr || !BlobDraft::is_finished(draft) || draft->finished_blob_id.get() == nullptr) return blob;
  return *draft->finished_blob_id.get();
}

// The times value {now, now}; absent when the clock reads 0.
Object::XAttrTimes times_now(int64_t now) { return Object::XAttrTimes{now, now}; }

}  // namespace

// ---- Shared helpers ---------------------------------------------------------

bool fuse_op_commit_default(DriveDB::Txn* txn) { return DriveDB::txn_commit(txn); }

FlagsText flags_to_string(int32_t flags) {
  FlagsText out{};
  size_t length = 0;
  auto append = [&](const char* name) {
    if (length != 0 && length < FLAGS_TEXT_SIZE - 1) out.text[length++] = '|';
    for (const char* c = name; *c != '\0' && length < FLAGS_TEXT_SIZE - 1; ++c) out.text[length++] = *c;
  };
  if (flags & O_CREAT) append("O_CREAT");
  int access = flags & O_ACCMODE;
  append(access == O_RDWR ? "O_RDWR" : access == O_WRONLY ? "O_WRONLY" : "O_RDONLY");
  if (flags & O_EXCL) append("O_EXCL");
  if (flags & O_TRUNC) append("O_TRUNC");
  if (flags & O_CLOEXEC) append("O_CLOEXEC");
  if (flags & O_DIRECTORY) append("O_DIRECTORY");
  if (flags & O_NOCTTY) append("O_NOCTTY");
  if (flags & O_NOFOLLOW) append("O_NOFOLLOW");
  if (flags & O_APPEND) append("O_APPEND");
  out.text[length] = '\0';
  return out;
}

bool patch_check_allowed(DriveDB::Txn txn, uint32_t drive, const Patch& patch) {
  if (patch.operations.size == 0) return true;
  AllocatorFixed<1024> copies;
  const DriveState* state = DriveDB::lookup_drive_until_next_write(txn, drive, &copies);
  if (state == nullptr) return true;
  const SubdriveSpec* spec = DriveState::get_attribute<SubdriveSpec>(state, DriveState::ATTRIBUTE_SUBDRIVE_SPEC);
  if (spec == nullptr) return true;
  return subdrive_operation_permitted(spec, patch);
}

void check_unsafe_name(MountContext* ctx, const IModelDelegate& delegate, uint64_t parent, ConstArray<char> name,
                       const char* operation) {
  if (!name_has_cross_platform_unsafe_chars(name)) return;
  AllocatorFixed<1024> allocator;
  fuse_logger->warn("unsafe name warning ({}): \"{}\"", operation, private_text(to_string_view(name)));
  ConstArray<char> parent_path;
  uint64_t root = delegate.root_ino(ctx->drive_number);
  Path* path = nullptr;
  if (root != 0 && derive_path(delegate, parent, root, &allocator, &path) == ModelResult::SUCCESS) {
    parent_path = Path::to_string(path, &allocator, '/', NameSafety::ALL);
  }
  const UnsafeNameWarningEvent* event =
      UnsafeNameWarningEvent::build(&allocator, ctx->drive_number, str(operation), name, parent_path);
  EventEmitter<UNSAFE_NAME_WARNING, UnsafeNameWarningEvent>::dispatch_event_async(event);
}

// ---- Open -----------------------------------------------------------------------

FileIOResult open_cache_file_in_txn(DriveDB::Txn txn, const BlobId& blob, CacheFileRef* ref) {
  TxnDraftLookup drafts(txn);
  return FileIO::open_or_create(FileIO::NO_LOCK, &drafts, blob, ref);
}

void fuse_op_open(fuse_req_t req, fuse_ino_t ino_in, struct fuse_file_info* fi) {
  fuse_profiler_register_thread<FuseOpsOpenThreads>();
  ProfileScope scope("fuse_op_open");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("open({}, flags: {})", ino, flags_to_string(fi->flags));
  fuse_op_record_ino(req, ctx, MountEventRecord::OPEN, ino);

  if ((fi->flags & O_TRUNC) != 0) {
    fuse_op_open_truncate(req, ino_in, fi);
    return;
  }

  OpenNodesLock lock(ctx->open_nodes_mutex);
  auto open = ctx->open_nodes.find(ino);
  if (open != ctx->open_nodes.end()) {
    open->second->open_count += 1;
    reply_open_handle(req, fi, open->second);
    return;
  }

  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READONLY);
  DriveDBDelegate delegate(txn);
  DeriveAttributes attributes;
  if (!derive_file_to_open(req, delegate, ino, &attributes)) {
    DriveDB::txn_abort(&txn);
    return;
  }
  // A snapshot taken just before an own upload's switch was recorded still
  // names the draft, whose files have moved to the committed blob.
  BlobId blob = committed_upload_or_blob(ctx, attributes.file_blob_id, lock);
  // The tree of a drive that takes no writes stays as it was, while the
  // files of its drafts may have gone to their committed blobs; a writable
  // drive's tree changes to the committed blob itself.
  if (ctx->read_only) blob = finished_blob_or(txn, blob);
  NodeHandle* handle = nullptr;
  if (BlobId::equal(blob, BLOB_NONE)) {
    handle = new_handle_or_reply(req, ctx, ino, CacheFileRef(), lock);
  } else if (global::unreadable_blob_recent(blob)) {
    AllocatorFixed<256> text;
    fuse_logger->error("Don't open, blob returned 404 recently (blob_id: {})",
                  to_string_view(BlobId::to_string(&text, blob)));
    reply_error(req, EIO);
  } else {
    CacheFileRef ref;
    if (open_blob_cache_file(req, txn, blob, &ref)) {
      const bool follows = !ref;
      if (ref) handle_store_original_name(txn, ino, nullptr, ref);
      handle = new_handle_or_reply(req, ctx, ino, std::move(ref), lock);
      if (handle != nullptr) {
        handle_record_origin(txn, handle);
        if (handle->cache_file) read_event_stream_create(ctx, handle);
        // A draft whose record has not arrived: its bytes come later.
        if (follows) handle_follow_draft(handle, blob);
      }
    }
  }
  if (handle != nullptr) {
    // Pages kept between opens spare a warm file's reads; they are dropped
    // whenever they may not be its bytes any more.
    fi->keep_cache = inode_watcher_open_keeps_pages(ctx, ino, blob) ? 1 : 0;
    reply_open_handle(req, fi, handle);
  }
  DriveDB::txn_abort(&txn);
}

namespace {

// The truncation of a file that has no writable handle: a patch of the
// local patch that sets the file's blob to BLOB_NONE, drops its
// fingerprint and stamps both times. Answers and returns false when the
// patch cannot be built (EIO), is refused by the sub-drive (EACCES) or
// cannot be stored (EIO).
bool store_truncation(fuse_req_t req, MountContext* ctx, DriveDB::Txn txn, IModelDelegate& delegate, uint64_t ino,
                      const BlobId& blob, Allocator* allocator, Patch* patch) {
  int64_t now = timestamp_now();
  ConstArray<unsigned char> fingerprint;
  if (derive_xattr(delegate, ino, str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT), &fingerprint) != ModelResult::SUCCESS) {
    fingerprint = {};
  }
  Object::XAttrTimes before{};
  derive_xattr_times(delegate, ino, &before);
  PatchBuilder builder(allocator);
  builder.set_delegate(delegate);
  int file = 0;
  builder.add_object(ino, &file);
  builder.operation(file)
      .set_file_blob(blob, BLOB_NONE)
      .update_xattr(str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT), fingerprint, {})
      .set_modified_times(before, times_now(now));
  if (builder.finish_and_derive(patch) != ModelResult::SUCCESS) {
    reply_eio_fmt(req, "patch_builder failed (ino={})", ino);
    return false;
  }
  if (!patch_check_allowed(txn, ctx->drive_number, *patch)) {
    reply_error(req, EACCES);
    return false;
  }
  if (DriveDB::insert_patch(txn, ctx->drive_number, *patch) != ModelResult::SUCCESS) {
    reply_eio_fmt(req, "insert_patch failed (ino={})", ino);
    return false;
  }
  return true;
}

}  // namespace

void fuse_op_open_truncate(fuse_req_t req, fuse_ino_t ino_in, struct fuse_file_info* fi) {
  fuse_profiler_register_thread<FuseOpsOpenThreads>();
  ProfileScope scope("fuse_op_open_truncate");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);

  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READWRITE);
  OpenNodesLock lock(ctx->open_nodes_mutex);
  // An open handle counts this open only once the open succeeds: a failed
  // open gets no release, so a count taken early would never drop.
  NodeHandle* handle = nullptr;
  auto open = ctx->open_nodes.find(ino);
  if (open != ctx->open_nodes.end()) {
    handle = open->second;
    CacheFileRef ref = handle_load_cache_file_ref(handle);
    if (ref && ref.is_mutable_ref) {
      // Being written: empty the draft; the next flush publishes the size.
      CacheFileLock file_lock = FileIO::acquire(ref);
      FileIOResult result = FileIO::truncate(file_lock, 0);
      FileIO::release(&file_lock);
      give_back(&ref);
      if (result != FileIOResult::SUCCESS) {
        reply_eio_fmt(req, "FileIO::truncate failed (ino={}): {}", ino, FileIO::result_to_string(result));
      } else {
        {
          std::lock_guard<std::mutex> handle_lock(handle->mutex);
          handle->dirty = true;
        }
        handle->open_count += 1;
        reply_open_handle(req, fi, handle);
      }
      DriveDB::txn_abort(&txn);
      return;
    }
    give_back(&ref);
  }

  DriveDBDelegate delegate(txn);
  DeriveAttributes attributes;
  if (!derive_file_to_open(req, delegate, ino, &attributes)) {
    DriveDB::txn_abort(&txn);
    return;
  }
  if (BlobId::equal(attributes.file_blob_id, BLOB_NONE)) {
    if (handle == nullptr) handle = new_handle_or_reply(req, ctx, ino, CacheFileRef(), lock);
    else handle->open_count += 1;
    if (handle != nullptr) reply_open_handle(req, fi, handle);
    DriveDB::txn_abort(&txn);
    return;
  }

  AllocatorFixed<1024> allocator;
  Patch patch{};
  if (!store_truncation(req, ctx, txn, delegate, ino, attributes.file_blob_id, &allocator, &patch)) {
    DriveDB::txn_abort(&txn);
    return;
  }
  bool made_handle = false;
  if (handle == nullptr) {
    handle = new_handle_or_reply(req, ctx, ino, CacheFileRef(), lock);
    if (handle == nullptr) {
      DriveDB::txn_abort(&txn);
      return;
    }
    made_handle = true;
  }
  EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(patch);
  if (!fuse_op_commit(&txn)) {
    DriveDB::txn_abort(&txn);
    reply_eio_fmt(req, "txn_commit failed (ino={})", ino);
    if (made_handle) {
      // The open failed, so no release will come for this handle.
      ctx->open_nodes.erase(ino);
      lock.unlock();
      handle_close_release(ctx, handle);
    }
    return;
  }
  if (made_handle) {
    reply_open_handle(req, fi, handle);
    return;
  }
  // The shared handle reads the emptied file from now on: no cache file,
  // no draft to follow. Swapped only once the commit holds, so that a
  // failed commit leaves the handle reading what the database still says.
  CacheFileRef empty;
  {
    std::lock_guard<std::mutex> switching(handle->writable_mutex);
    handle_swap_cache_file_ref(handle, &empty);
    handle->draft_to_follow = BLOB_NONE;
  }
  give_back(&empty);
  handle->open_count += 1;
  reply_open_handle(req, fi, handle);
}

// ---- Create -----------------------------------------------------------------

bool new_entry_allowed(fuse_req_t req, MountContext* ctx, const IModelDelegate& delegate, uint64_t parent,
                       ConstArray<char> name, const char* operation) {
  // The kernel never passes these, but an escaped spelling decodes to them.
  if (name_is_dot_or_dot_dot(name)) {
    reply_error(req, EINVAL);
    return false;
  }
  check_unsafe_name(ctx, delegate, parent, name, operation);
  DeriveAttributes parent_attributes;
  if (derive_attributes(delegate, parent, &parent_attributes, Attr::ALL) != ModelResult::SUCCESS) {
    reply_error(req, ENOENT);
    return false;
  }
  uint64_t existing = 0;
  ModelResult result = derive_entry_ino(delegate, parent, name, &existing, true);
  if (result == ModelResult::ENTRY_NOT_FOUND) {
    // A name too long is the builder's to refuse, with ENAMETOOLONG.
    if (name.size > PatchBuilder::MAX_NAME_LENGTH) return true;
    result = derive_entry_fits(delegate, parent, name);
    if (result == ModelResult::SUCCESS) return true;
  }
  reply_error(req, result == ModelResult::SUCCESS             ? EEXIST
                   : result == ModelResult::OBJECT_NOT_A_TREE ? ENOTDIR
                   : result == ModelResult::TOO_LARGE         ? ENOSPC
                                                              : ENOENT);
  return false;
}

void add_new_entry(PatchBuilder& builder, const IModelDelegate& delegate, uint64_t parent, ConstArray<char> name,
                   uint8_t type, int64_t now, int* created) {
  Object::XAttrTimes parent_times{};
  derive_xattr_times(delegate, parent, &parent_times);
  int dir = 0;
  builder.add_object(parent, &dir).add_new_object(type, created);
  builder.operation(dir).create_entry(name, *created).set_modified_times(parent_times, times_now(now));
}

void new_entry_param(fuse_req_t req, MountContext* ctx, DriveDB::Txn txn, const DeriveAttributes& attributes,
                     uint64_t ino, ConstArray<char> asked, ConstArray<char> stored, struct fuse_entry_param* out) {
  std::memset(out, 0, sizeof(*out));
  stat_entry(req, txn, attributes, ino, &out->attr);
  out->ino = fuse_reply_ino(ctx, ino);
  out->generation = 0;
  out->attr_timeout = fuse_attr_timeout(attributes);
  out->entry_timeout = fuse_entry_timeout(asked, stored);
}

void fuse_op_create(fuse_req_t req, fuse_ino_t parent_in, const char* name, mode_t mode, struct fuse_file_info* fi) {
  fuse_profiler_register_thread<FuseOpsOpenThreads>();
  ProfileScope scope("fuse_op_create");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t parent = fuse_op_ino(ctx, parent_in);
  fuse_logger->trace("create(parent: {}, name: \"{}\", mode: {:03o}, flags: {})", parent, name, mode & 07777,
                flags_to_string(fi->flags));
  MountEventFields fields;
  fields.ino = parent;
  fields.name = name;
  fuse_op_record(req, ctx, MountEventRecord::CREATE, fields);

  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READWRITE);
  OpenNodesLock lock(ctx->open_nodes_mutex);
  int64_t now = timestamp_now();
  AllocatorFixed<1024> allocator;
  DriveDBDelegate delegate(txn);
  ConstArray<char> decoded = name_safe_to_unsafe(&allocator, str(name));
  if (!new_entry_allowed(req, ctx, delegate, parent, decoded, "create")) {
    DriveDB::txn_abort(&txn);
    return;
  }

  UniqueId uuid = UniqueId::create_random_v8(global::machine_id);
  const Object::XAttrTimes now_times = times_now(now);
  PatchBuilder builder(&allocator);
  builder.set_delegate(delegate);
  int file = 0;
  add_new_entry(builder, delegate, parent, decoded, Object::TYPE_FILE_NODE, now, &file);
  builder.operation(file)
      .set_time_created(0, now)
      .set_executable(false, (mode & S_IXUSR) != 0)
      .create_xattr(str(Object::XATTR_DEV_VEMRAFS_UUID), {UniqueId::SIZE, uuid.bytes})
      .set_modified_times(Object::XAttrTimes{0, 0}, now_times);
  Patch patch{};
  ModelResult built = builder.finish_and_derive(&patch);
  int code = 0;
  if (built == ModelResult::NAME_TOO_LONG) {
    code = ENAMETOOLONG;
  } else if (built != ModelResult::SUCCESS) {
    reply_eio_fmt(req, "patch_builder failed (ino={})", parent);
  } else if (!patch_check_allowed(txn, ctx->drive_number, patch)) {
    code = EACCES;
  } else if (DriveDB::insert_patch(txn, ctx->drive_number, patch) != ModelResult::SUCCESS) {
    reply_eio_fmt(req, "insert_patch failed (ino={})", parent);
  } else {
    uint64_t ino = patch.inputs[file].ino;
    DeriveAttributes attributes;
    struct fuse_entry_param entry;
    if (derive_attributes(delegate, ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) {
      reply_eio_fmt(req, "derive_attributes failed (ino={})", ino);
    } else {
      new_entry_param(req, ctx, txn, attributes, ino, str(name), decoded, &entry);
      // The new file is about to be written through its handle.
      entry.attr_timeout = 0.0;
      if (!fuse_op_commit(&txn)) {
        code = EBUSY;
      } else {
        if (NodeHandle* handle = new_handle_or_reply(req, ctx, ino, CacheFileRef(), lock)) {
          fi->fh = handle_get_id(handle);
          inode_watcher_watch(ctx, ino, true);
          reply_create(req, &entry, fi);
        }
        // Queued for the main loop once answered: queueing may wait for
        // the loop, and its listeners read the committed state later anyway.
        EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(patch);
      }
    }
  }
  if (code != 0) reply_error(req, code);
  DriveDB::txn_abort(&txn);
}
