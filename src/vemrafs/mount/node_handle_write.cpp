#include "vemrafs/mount/node_handle_write.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/model/patch_builder.h"
#include "abstract/model/patch_merger.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/inode.h"
#include "abstract/types/machine_id.h"
#include "abstract/types/unique_id.h"
#include "abstract/utils/log_text.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "common/logging.h"
#include "common/profiler.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/read_event_stream.h"
#include "vemrafs/mount/remote_invalidation.h"
#include "vemrafs/mount/spare_draft.h"

namespace {

std::shared_ptr<spdlog::logger> logger = create_logger("handle");

uint64_t cache_file_size(CacheFileRef& ref) {
  CacheFileLock lock = FileIO::acquire(ref);
  uint64_t size = FileIO::get_file_size(lock);
  FileIO::release(&lock);
  return size;
}

// The results that mean the entry is gone from the drive's view.
bool is_unlinked_result(ModelResult result) {
  return result == ModelResult::INODE_NOT_FOUND || result == ModelResult::OBJECT_NOT_FOUND ||
         result == ModelResult::ENTRY_NOT_FOUND;
}

std::string_view short_id(Allocator* allocator, const BlobId& id) {
  return to_string_view(BlobId::to_string_short(allocator, id));
}

// The draft record of an own draft id; null when the id is not a draft or
// the database has no record.
const BlobDraft* lookup_draft(DriveDB::Txn txn, const BlobId& id, Allocator* copies) {
  if (!BlobId::is_draft(id)) return nullptr;
  return DriveDB::lookup_blob_draft(txn, id, copies);
}

// An own draft that this machine still writes: local, neither frozen for
// upload nor finished.
bool draft_is_open_for_writing(const BlobDraft* draft) {
  constexpr uint8_t kState = BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED;
  return draft != nullptr && (BlobDraft::flags_of(draft) & kState) == BlobDraft::FLAG_LOCAL;
}

// Puts the new mutable reference into the handle; *ref receives the old
// one. A writable handle reports no read pattern.
void install_writable(MountContext* ctx, NodeHandle* handle, CacheFileRef* ref) {
  handle_swap_cache_file_ref(handle, ref);
  read_event_stream_close(ctx, handle);
}

// The current value of the inode's fingerprint, copied into the
// allocator; empty when absent.
ConstArray<unsigned char> current_fingerprint(const IModelDelegate& delegate, uint64_t ino, Allocator* allocator) {
  ConstArray<unsigned char> value;
  if (derive_xattr(delegate, ino, str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT), &value) != ModelResult::SUCCESS ||
      value.size == 0) {
    return {};
  }
  auto* copy = static_cast<unsigned char*>(allocator->alloc(value.size));
  std::memcpy(copy, value.data, value.size);
  return {value.size, copy};
}

// Squashes a derived patch into the drive's local patch; *added is the
// patch as added. False when the insert failed.
bool add_derived(DriveDB::Txn txn, uint32_t drive, Allocator* allocator, const Patch& derived, Patch* added) {
  *added = patch_clone_deep(allocator, derived);
  return DriveDB::insert_patch(txn, drive, *added) == ModelResult::SUCCESS;
}

// Finishes the builder's patch and squashes it into the drive's local
// patch; *added is the patch as added (linked to inodes).
ModelResult finish_and_add(DriveDB::Txn txn, uint32_t drive, Allocator* allocator, PatchBuilder& builder,
                           Patch* added, bool* insert_failed) {
  *insert_failed = false;
  Patch patch{};
  ModelResult result = builder.finish_and_derive(&patch);
  if (result != ModelResult::SUCCESS) return result;
  *insert_failed = !add_derived(txn, drive, allocator, patch, added);
  return ModelResult::SUCCESS;
}

// ---- Modification time ----

// Stamps the inode's modification times with now in the nested
// transaction child: the inode record, and for a synchronised entry the
// times attribute in the local patch. True when that is published (an
// entry that is gone counts as published: there is nothing to publish).
// Sets the inode record's content and metadata modification times to now;
// *nosync tells whether the inode is kept out of synchronisation. False
// (logged) when the record is missing or cannot be stored.
bool stamp_inode_times(DriveDB::Txn txn, uint64_t ino, int64_t now, bool* nosync = nullptr) {
  Allocator allocator;
  const INode* inode = DriveDB::lookup_inode(txn, ino, &allocator);
  if (inode == nullptr) {
    logger->error("stamp mtime (ino={}): inode not in db", ino);
    return false;
  }
  const uint32_t size = INode::size_of(inode);
  auto* copy = static_cast<INode*>(allocator.alloc(size));
  std::memcpy(copy, inode, size);
  copy->time_content_modified = now;
  copy->time_metadata_modified = now;
  if (!DriveDB::insert_inode(txn, copy)) {
    logger->error("stamp mtime (ino={}): insert_inode failed", ino);
    return false;
  }
  if (nosync != nullptr) *nosync = INode::is_nosync(copy);
  return true;
}

bool stamp_mtime(MountContext* ctx, DriveDB::Txn child, uint64_t ino, int64_t now) {
  Allocator allocator;
  bool nosync = false;
  if (!stamp_inode_times(child, ino, now, &nosync)) return false;
  if (nosync) return true;

  DriveDBDelegate delegate(child);
  Path* path = nullptr;
  ModelResult result = derive_path(delegate, ino, &allocator, &path);
  if (is_unlinked_result(result)) {
    logger->info("stamp mtime (ino={}): entry is unlinked, nothing to publish", ino);
    return true;
  }
  if (result != ModelResult::SUCCESS) {
    logger->error("stamp mtime (ino={}): derive_path failed: {}", ino, model_result_to_string(result));
    return false;
  }
  Object::XAttrTimes before{};
  derive_xattr_times(delegate, ino, &before);
  PatchBuilder builder(&allocator);
  builder.set_delegate(delegate);
  int ref = 0;
  builder.add_object(ino, &ref);
  builder.operation(ref).set_modified_times(before, Object::XAttrTimes{now, now});
  Patch added{};
  bool insert_failed = false;
  result = finish_and_add(child, ctx->drive_number, &allocator, builder, &added, &insert_failed);
  if (is_unlinked_result(result)) {
    logger->info("stamp mtime (ino={}): entry went away while the patch was built", ino);
    return true;
  }
  if (result != ModelResult::SUCCESS) {
    logger->error("stamp mtime (ino={}): patch derive failed: {}", ino, model_result_to_string(result));
    return false;
  }
  if (insert_failed) {
    logger->error("stamp mtime (ino={}): insert_patch failed", ino);
    return false;
  }
  EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(added);
  return true;
}

// stamp_mtime in a nested transaction of txn, committed only when it was
// published: a failure leaves txn as it was and the flush carries on.
bool publish_mtime(MountContext* ctx, DriveDB::Txn txn, uint64_t ino) {
  DriveDB::Txn child;
  {
    ProfileScope scope("DriveDB::txn_begin(RDWR)");
    child = GenericDB::txn_begin<DriveDB>(txn);
  }
  bool published = stamp_mtime(ctx, child, ino, timestamp_now()) && DriveDB::txn_commit(&child);
  DriveDB::txn_abort(&child);
  if (!published) logger->warn("flush (ino={}): modified time not published, carrying on", ino);
  return published;
}

// ---- Conflict copy ----

// The name the bytes were written under: the handle's, else the one in the
// draft's meta header; empty when neither recorded one.
void conflict_source_name(NodeHandle* handle, const CacheFileRef& ref, char (&name)[NodeHandle::ORIGINAL_NAME_SIZE]) {
  std::memcpy(name, handle->original_name, sizeof(name));
  name[sizeof(name) - 1] = '\0';
  if (name[0] != '\0') return;
  char stored[256] = {};
  FileIO::peek_meta_data(ref, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, stored);
  std::memcpy(name, stored, sizeof(name) - 1);
  name[sizeof(name) - 1] = '\0';
}

// The directory for the copy: where the file was, while that still
// exists, else the drive's root; 0 when there is neither.
uint64_t conflict_directory(const MountContext* ctx, DriveDB::Txn txn, const IModelDelegate& delegate,
                            uint64_t origin_parent_ino) {
  if (origin_parent_ino != 0) {
    Allocator allocator;
    Path* path = nullptr;
    if (derive_path(delegate, origin_parent_ino, &allocator, &path) == ModelResult::SUCCESS) return origin_parent_ino;
  }
  DriveDB::DriveNumbers numbers;
  return DriveDB::lookup_drive_numbers(txn, ctx->drive_number, &numbers) ? numbers.root_ino : 0;
}

// A conflict name of name that the directory does not show yet.
ConstArray<char> free_conflict_name(const IModelDelegate& delegate, Allocator* allocator, uint64_t dir_ino,
                                    ConstArray<char> name) {
  for (;;) {
    ConstArray<char> candidate = PatchMerger::create_conflict_name(allocator, name);
    uint64_t existing = 0;
    if (derive_entry_ino(delegate, dir_ino, candidate, &existing, true) != ModelResult::SUCCESS) return candidate;
  }
}

// Writes the making write's bytes into the new draft of a file that had no
// content and hands them to the sync before records; *size is the draft's
// size after them. False (*size untouched) when the write does not
// qualify, finds no throttle unit at hand or went wrong: the caller's write
// then goes the usual way once the draft is installed, after the commit.
// It runs inside the database's one write transaction, which every
// create, close and upload commit waits for: it never waits for the
// throttle.
bool write_first_bytes(CacheFileRef& fresh, const HandleWritable& pending, uint64_t* size) {
  if (pending.first_bytes == nullptr || pending.first_size == 0 || pending.first_size > HANDLE_FIRST_WRITE_MAX ||
      FileIO::cache_disk_full()) {
    return false;
  }
  CacheFileLock lock = FileIO::acquire(fresh);
  DynamicArrayFixed<MissingRange, 2> missing;
  FileIOResult result = FileIO::write(lock, pending.first_offset, pending.first_offset + pending.first_size,
                                      reinterpret_cast<const uint8_t*>(pending.first_bytes), &missing,
                                      FileIO::ThrottleWait::NO_WAIT);
  // The record that names these bytes is committed with them: the bytes
  // go to the disk first.
  const bool written = result == FileIOResult::SUCCESS && FileIO::sync_before_records(lock);
  if (written) *size = FileIO::get_file_size(lock);
  FileIO::release(&lock);
  return written;
}

// The files of a new draft of the handle over *current (given back here):
// the ones the caller made before its transaction when they lie over the
// same parent, else made now; *size is the size they start from. False
// (logged) when they cannot be made.
bool new_draft_files(uint64_t ino, HandleWritable* pending, CacheFileRef* current, CacheFileRef* fresh,
                     uint64_t* size) {
  BlobId parent_id = BLOB_NONE;
  *size = 0;
  if (*current) {
    parent_id = FileIO::get_blob_id(*current);
    *size = BlobId::is_draft(parent_id) ? cache_file_size(*current) : BlobId::get_file_size(parent_id);
  }
  if (pending->prepared && BlobId::equal(pending->prepared_parent, parent_id) && pending->prepared_size == *size) {
    *fresh = std::move(pending->prepared);
  } else {
    FileIOResult created = FileIO::create_mutable(FileIO::NO_LOCK, BlobId::create_random(global::machine_id),
                                                  parent_id, *current, *size, fresh);
    if (created != FileIOResult::SUCCESS) {
      logger->error("make writable (ino={}): create_mutable failed: {}", ino, FileIO::result_to_string(created));
      give_back(current);
      return false;
    }
    VEMRAFS_ASSERT_MSG(FileIO::is_mutable_ref(*fresh), "FileIO::is_mutable_ref(cf_ref)");
  }
  give_back(current);
  return true;
}

// Stores the record of a new draft of this machine with its size; false
// (logged, the draft's files discarded) when it cannot be stored.
bool insert_local_draft(DriveDB::Txn txn, uint64_t ino, CacheFileRef* fresh, uint64_t size) {
  Allocator allocator;
  BlobDraftBuilder draft(&allocator, false, {});
  draft.set_flags(BlobDraft::FLAG_LOCAL);
  draft.set_file_size(size);
  if (DriveDB::insert_blob_draft(txn, FileIO::get_blob_id(*fresh), draft.finish())) return true;
  logger->error("make writable (ino={}): insert_blob_draft failed", ino);
  discard_new_draft(fresh);
  return false;
}

// Makes the handle of a file that left the tree writable: its writes go to
// a draft of its own over what it shows now, recorded (its size is kept
// like any draft's) but named by no file, so that it is never published,
// committed or uploaded; the handle's last release lets it go.
bool make_private_writable(NodeHandle* handle, DriveDB::Txn txn, CacheFileRef current, HandleWritable* pending) {
  const uint64_t ino = handle->ino;
  if (current && FileIO::is_mutable_ref(current) &&
      BlobId::equal(FileIO::get_blob_id(current), handle_private_draft(handle))) {
    give_back(&current);
    return true;
  }
  CacheFileRef fresh;
  uint64_t size = 0;
  if (!new_draft_files(ino, pending, &current, &fresh, &size)) return false;
  const BlobId draft_id = FileIO::get_blob_id(fresh);
  if (!insert_local_draft(txn, ino, &fresh, size)) return false;
  logger->info("make writable (ino={}): the file left the tree while open, its writes stay with its opens", ino);
  {
    std::lock_guard<std::mutex> guard(handle->mutex);
    handle->private_draft = draft_id;
  }
  handle_store_original_name(txn, ino, handle->original_name, fresh);
  pending->fresh = std::move(fresh);
  return true;
}

}  // namespace

bool handle_sync_cache_file_default(const CacheFileLock& lock) {
  return FileIO::sync_metadata(lock, FileIO::FLUSH_FULL);
}

bool handle_make_writable(MountContext* ctx, DriveDB::Txn txn, NodeHandle* handle, HandleWritable* pending) {
  const uint64_t ino = handle->ino;
  Allocator allocator;
  pending->lock = std::unique_lock<std::mutex>(handle->writable_mutex);
  CacheFileRef current = handle_load_cache_file_ref(handle);
  if (handle->detached) return make_private_writable(handle, txn, std::move(current), pending);

  // Already writable, or the handle's own draft can simply continue.
  if (current && FileIO::is_mutable_ref(current)) {
    give_back(&current);
    return true;
  }
  if (current && BlobId::is_draft(FileIO::get_blob_id(current)) &&
      draft_is_open_for_writing(lookup_draft(txn, FileIO::get_blob_id(current), &allocator)) &&
      FileIO::try_reacquire_mutable(&current)) {
    // The same draft continues; current now holds the handle's old
    // reference.
    handle_swap_cache_file_ref(handle, &current);
    give_back(&current);
    return true;
  }

  DriveDBDelegate delegate(txn);
  DeriveAttributes attributes{};
  ModelResult derived = derive_attributes(delegate, ino, &attributes, Attr::ALL);
  bool publish = true;
  if (derived == ModelResult::SUCCESS && attributes.nosync) {
    logger->error("make writable (ino={}): entry is nosync", ino);
    give_back(&current);
    return false;
  }
  if (is_unlinked_result(derived)) {
    logger->info("make writable (ino={}): entry is unlinked, keeping the handle writable without publishing it", ino);
    publish = false;
  } else if (derived != ModelResult::SUCCESS) {
    logger->error("make writable (ino={}): derive_attributes failed: {}", ino, model_result_to_string(derived));
    give_back(&current);
    return false;
  }
  // A handle without a cache file (a remote change to another machine's
  // draft, or a draft whose record had not arrived at open) starts from
  // the file's content as the database has it, never from nothing.
  if (!current && publish && !BlobId::equal(attributes.file_blob_id, BLOB_NONE)) {
    FileIOResult opened = open_cache_file_in_txn(txn, attributes.file_blob_id, &current);
    if (opened != FileIOResult::SUCCESS || !current) {
      logger->error("make writable (ino={}): no cache file for blob {}: {}", ino,
                    short_id(&allocator, attributes.file_blob_id), FileIO::result_to_string(opened));
      give_back(&current);
      return false;
    }
  }
  const BlobId parent_id = current ? FileIO::get_blob_id(current) : BLOB_NONE;
  // The draft's files, made before the transaction when the caller could
  // (the same parent), else now; the record names them with their size.
  CacheFileRef fresh;
  uint64_t size = 0;
  if (!new_draft_files(ino, pending, &current, &fresh, &size)) return false;
  const BlobId draft_id = FileIO::get_blob_id(fresh);

  // The patch is derived before this transaction's first write: until then
  // the folder's inode record is read where it lies, after it each read
  // copies the record, which lists every entry (~600 KB in a folder of
  // 20,000).
  ConstArray<unsigned char> fingerprint{};
  const int64_t now = publish && pending->stamp_mtime ? timestamp_now() : 0;
  // The derived patch's arrays live in the builder until it is added.
  PatchBuilder builder(&allocator);
  Patch to_add{};
  ModelResult built = ModelResult::SUCCESS;
  if (publish) {
    fingerprint = current_fingerprint(delegate, ino, &allocator);
    Object::XAttrTimes times_before{};
    if (pending->stamp_mtime) derive_xattr_times(delegate, ino, &times_before);
    builder.set_delegate(delegate);
    int ref = 0;
    builder.add_object(ino, &ref);
    auto op = builder.operation(ref).set_file_blob(attributes.file_blob_id, draft_id);
    if (fingerprint.size != 0) op.delete_xattr(str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT), fingerprint);
    if (pending->stamp_mtime) op.set_modified_times(times_before, Object::XAttrTimes{now, now});
    built = builder.finish_and_derive(&to_add);
  }

  // The bytes go in while this transaction holds the writer: the upload
  // side learns of them through a change event whose handler needs the
  // writer too, and so always finds the draft's record.
  uint64_t record_size = size;
  const bool written = publish && BlobId::equal(parent_id, BLOB_NONE) && write_first_bytes(fresh, *pending, &record_size);
  if (!insert_local_draft(txn, ino, &fresh, record_size)) return false;
  pending->written = written;
  handle_store_original_name(txn, ino, handle->original_name, fresh);
  handle_record_origin(txn, handle);
  if (!publish) {
    pending->fresh = std::move(fresh);
    return true;
  }

  Patch added{};
  const bool insert_failed =
      built == ModelResult::SUCCESS && !add_derived(txn, ctx->drive_number, &allocator, to_add, &added);
  if (is_unlinked_result(built)) {
    logger->info("make writable (ino={}): entry is unlinked, keeping the handle writable without publishing it", ino);
  } else if (built != ModelResult::SUCCESS) {
    logger->error("make writable (ino={}): patch derive failed: {}", ino, model_result_to_string(built));
    give_back(&fresh);
    return false;
  } else if (insert_failed) {
    logger->error("make writable (ino={}): insert_patch failed", ino);
    give_back(&fresh);
    return false;
  } else {
    if (pending->stamp_mtime) {
      if (!stamp_inode_times(txn, ino, now)) {
        give_back(&fresh);
        return false;
      }
      pending->stamped = true;
    }
    EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(added);
  }
  pending->fresh = std::move(fresh);
  return true;
}

void handle_prepare_writable(MountContext* ctx, NodeHandle* handle, HandleWritable* pending) {
  CacheFileRef current = handle_load_cache_file_ref(handle);
  // A writable handle needs nothing; whether a draft continues or which
  // size it has now is the database's to say.
  if (current && (FileIO::is_mutable_ref(current) || BlobId::is_draft(FileIO::get_blob_id(current)))) {
    give_back(&current);
    return;
  }
  const BlobId parent_id = current ? FileIO::get_blob_id(current) : BLOB_NONE;
  const uint64_t size = current ? BlobId::get_file_size(parent_id) : 0;
  CacheFileRef fresh;
  FileIOResult created = FileIOResult::SUCCESS;
  if (!current) {
    fresh = ctx->spare_draft.take();
    pending->spare_wanted = true;
  }
  if (!fresh) {
    created = FileIO::create_mutable(FileIO::NO_LOCK, BlobId::create_random(global::machine_id), parent_id, current,
                                     size, &fresh);
  }
  give_back(&current);
  if (created != FileIOResult::SUCCESS) return;  // handle_make_writable tries again and reports
  VEMRAFS_ASSERT_MSG(FileIO::is_mutable_ref(fresh), "FileIO::is_mutable_ref(cf_ref)");
  pending->prepared = std::move(fresh);
  pending->prepared_parent = parent_id;
  pending->prepared_size = size;
}

void handle_writable_finish(MountContext* ctx, NodeHandle* handle, HandleWritable* pending, bool committed) {
  discard_new_draft(&pending->prepared);
  if (pending->fresh && committed) {
    install_writable(ctx, handle, &pending->fresh);  // fresh now holds the old reference
  } else if (pending->fresh && handle != nullptr) {
    logger->warn("make writable (ino={}): the new draft was not committed, the handle keeps its reference",
                 handle->ino);
  }
  give_back(&pending->fresh);
  if (pending->lock.owns_lock()) pending->lock.unlock();
}

bool handle_flush(MountContext* ctx, DriveDB::Txn txn, NodeHandle* handle, HandleFlushSync sync,
                  HandleFlushMtime mtime) {
  const uint64_t ino = handle->ino;
  CacheFileRef ref = handle_load_cache_file_ref(handle);
  if (!ref || !FileIO::is_mutable_ref(ref)) {
    give_back(&ref);
    return true;
  }
  uint64_t size = 0;
  BlobId blob_id;
  bool synced = true;
  {
    CacheFileLock lock = FileIO::acquire(ref);
    size = FileIO::get_file_size(lock);
    blob_id = FileIO::get_blob_id(ref);
    // The size stored below names these bytes: they reach the disk before
    // the record does, with fsync before it is even stored.
    synced = sync == HANDLE_FLUSH_SYNC ? handle_sync_cache_file(lock) : FileIO::sync_before_records(lock);
    FileIO::release(&lock);
  }
  give_back(&ref);
  if (!synced) {
    logger->error("flush (ino={}): sync to disk failed", ino);
    return false;
  }
  VEMRAFS_ASSERT_MSG(BlobId::is_draft(blob_id) && MachineId::equal(global::machine_id, blob_id.hash),
                     "BlobId::is_draft(blob_id) && MachineId::equal(global::machine_id, blob_id.hash)");

  Allocator allocator;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob_id, &allocator);
  if (draft == nullptr) {
    logger->error("flush (ino={}): blob draft {} not in db", ino, short_id(&allocator, blob_id));
    return false;
  }
  // Copied: the lookup may point into pages that the stamp's writes move.
  BlobDraft* draft_copy = static_cast<BlobDraft*>(allocator.alloc(BlobDraft::size_of(draft)));
  std::memcpy(draft_copy, draft, BlobDraft::size_of(draft));

  bool mtime_published = false;
  // A handle whose draft was replaced remotely writes a future conflict
  // copy: the file's time is the remote version's.
  // A private draft's file is no longer in the tree: no time to publish.
  if (mtime == HANDLE_FLUSH_STAMP_MTIME && handle->dirty.load() && !handle->draft_replaced_remotely.load() &&
      !BlobId::equal(blob_id, handle_private_draft(handle))) {
    mtime_published = publish_mtime(ctx, txn, ino);
  }

  if (!store_draft_size(txn, ino, blob_id, draft_copy, size)) return false;
  if (mtime_published) handle->dirty.store(false);
  return true;
}

bool store_draft_size(DriveDB::Txn txn, uint64_t ino, const BlobId& blob_id, const BlobDraft* draft, uint64_t size) {
  if (draft->file_size == size) return true;
  Allocator allocator;
  BlobUpdate* update = BlobUpdate::build_size_update(&allocator, draft, size);
  BlobDraft* resized = BlobUpdate::apply_update(&allocator, draft, update);
  if (DriveDB::insert_blob_draft(txn, blob_id, resized)) return true;
  logger->error("flush (ino={}): insert_blob_draft failed (size {} to {})", ino, draft->file_size, size);
  return false;
}

bool store_given_up_draft_size(uint64_t ino, const BlobId& blob_id, uint64_t size) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  AllocatorFixed<1024> copies;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob_id, &copies);
  const bool stored = draft != nullptr && draft->file_size != size
                          ? store_draft_size(txn, ino, blob_id, draft, size) && DriveDB::txn_commit(&txn)
                          : true;
  DriveDB::txn_abort(&txn);
  if (!stored) logger->error("flush (ino={}): the size of the draft it gave up was not stored", ino);
  return stored;
}

bool handle_flush_would_write(DriveDB::Txn txn, NodeHandle* handle, HandleFlushSync sync, HandleFlushMtime mtime) {
  CacheFileRef ref = handle_load_cache_file_ref(handle);
  if (!ref || !FileIO::is_mutable_ref(ref)) {
    give_back(&ref);
    return false;
  }
  if (sync == HANDLE_FLUSH_SYNC ||
      (mtime == HANDLE_FLUSH_STAMP_MTIME && handle->dirty.load() && !handle->draft_replaced_remotely.load())) {
    give_back(&ref);
    return true;
  }
  const BlobId blob_id = FileIO::get_blob_id(ref);
  const uint64_t size = cache_file_size(ref);
  give_back(&ref);
  AllocatorFixed<256> copies;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob_id, &copies);
  return draft == nullptr || draft->file_size != size;
}

void handle_write_conflict_file(const MountContext* ctx, DriveDB::Txn txn, NodeHandle* handle) {
  const uint64_t ino = handle->ino;
  CacheFileRef ref = handle_load_cache_file_ref(handle);
  Allocator allocator;
  const BlobDraft* draft = ref ? lookup_draft(txn, FileIO::get_blob_id(ref), &allocator) : nullptr;
  if (draft == nullptr || !BlobDraft::is_local(draft) || draft->file_size == 0) {
    give_back(&ref);
    return;
  }
  const BlobId draft_id = FileIO::get_blob_id(ref);
  const uint64_t size = draft->file_size;
  char name[NodeHandle::ORIGINAL_NAME_SIZE];
  conflict_source_name(handle, ref, name);
  give_back(&ref);
  if (name[0] == '\0') {
    logger->warn("conflict file (ino={}): no original name recorded, {} bytes dropped", ino, size);
    return;
  }

  DriveDBDelegate delegate(txn);
  const uint64_t dir_ino = conflict_directory(ctx, txn, delegate, handle->origin_parent_ino);
  if (dir_ino == 0) {
    logger->warn("conflict file (ino={}): no root to put it in", ino);
    return;
  }
  ConstArray<char> copy_name = free_conflict_name(delegate, &allocator, dir_ino, {std::strlen(name), name});
  // A folder that cannot be stored with one more entry would hold up every
  // later commit of the drive.
  if (ModelResult fits = derive_entry_fits(delegate, dir_ino, copy_name); fits != ModelResult::SUCCESS) {
    logger->error("conflict file (ino={}): its folder cannot take it ({}), {} bytes dropped", ino,
                  model_result_to_string(fits), size);
    return;
  }
  const int64_t now = timestamp_now();
  const Object::XAttrTimes now_times{now, now};
  auto* uuid = static_cast<UniqueId*>(allocator.alloc(sizeof(UniqueId)));
  *uuid = UniqueId::create_random_v8(global::machine_id);
  Object::XAttrTimes dir_before{};
  derive_xattr_times(delegate, dir_ino, &dir_before);

  PatchBuilder builder(&allocator);
  builder.set_delegate(delegate);
  int dir_ref = 0, file_ref = 0;
  builder.add_object(dir_ino, &dir_ref);
  builder.add_new_object(Object::TYPE_FILE_NODE, &file_ref);
  builder.operation(dir_ref).create_entry(copy_name, file_ref).set_modified_times(dir_before, now_times);
  builder.operation(file_ref)
      .set_executable(false, false)
      .set_time_created(0, now)
      .create_xattr(str(Object::XATTR_DEV_VEMRAFS_UUID), {UniqueId::SIZE, uuid->bytes})
      .set_file_blob(BLOB_NONE, draft_id)
      .set_modified_times(Object::XAttrTimes{0, 0}, now_times);
  Patch added{};
  bool insert_failed = false;
  ModelResult built = finish_and_add(txn, ctx->drive_number, &allocator, builder, &added, &insert_failed);
  if (built != ModelResult::SUCCESS) {
    logger->error("conflict file (ino={}): patch derive failed: {}", ino, model_result_to_string(built));
    return;
  }
  if (insert_failed) {
    logger->error("conflict file (ino={}): insert_patch failed", ino);
    return;
  }
  EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(added);
  // The kernel learns of the new name only from the folder's listing,
  // which it may keep (reply_open_dir), and of its mtime from its
  // attributes.
  queue_inval_inode(ctx, dir_ino, 0, 0);
  logger->warn("conflict file (ino={}): the entry was deleted while this handle was writing, {} bytes kept as \"{}\"",
               ino, size, private_text(to_string_view(copy_name)));
}

void handle_mark_unlinked_remotely(MountContext* ctx, uint64_t ino) {
  std::lock_guard<std::mutex> lock(ctx->open_nodes_mutex);
  auto it = ctx->open_nodes.find(ino);
  if (it != ctx->open_nodes.end()) it->second->unlinked_remotely = true;
}
