#include "common/db/drive_db_delegate.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/local_head.h"
#include "common/db/drive_db_iterators.h"
#include "common/db/drive_state_builder.h"

namespace {

// Scratch for the drive list that all_heads and all_drives walk.
constexpr uint64_t DRIVE_SCRATCH_BYTES = 4096;

// The duplicates under key, in duplicate order, as pointers to the ids.
// The pointers must outlive the caller's allocator (model code keeps them
// while it walks on): into the map where the values stay as read
// (reads_stay), else into copies owned by the delegate. Empty on any
// cursor problem.
template <typename D, typename K>
ConstArray<const ObjectIdV1*> id_refs(DriveDB::Txn txn, Allocator* allocator, Allocator* copies, const K& key) {
  DriveDBRefsIterator<D, K, ObjectIdV1> iterator;
  if (!iterator.open(txn, key)) return {};
  const uint64_t n = iterator.count();
  if (n == 0) return {};
  const bool copy = !drive_db_internal::reads_stay(txn);
  Array<const ObjectIdV1*> ids = allocator->alloc_array<const ObjectIdV1*>(n);
  Array<ObjectIdV1> copied = copy ? copies->alloc_array<ObjectIdV1>(n) : Array<ObjectIdV1>{};
  for (uint64_t i = 0; i < n; ++i) {
    const void* value = iterator.next();
    if (!value) return {};
    if (copy) {
      std::memcpy(&copied[i], value, sizeof(ObjectIdV1));
      ids[i] = &copied[i];
    } else {
      ids[i] = static_cast<const ObjectIdV1*>(value);
    }
  }
  return ids;
}

// The drive record last copied or written in a read-write transaction,
// with the database, drive and drive write count it stands for. One for the
// process: the FUSE operations change one drive at a time, and a look at
// another drive merely replaces it.
struct SharedDriveSlot {
  std::mutex mutex;
  const DriveDB* db = nullptr;
  uint32_t drive = 0;
  uint64_t drive_writes = 0;
  std::shared_ptr<const SharedDriveRecord> shared;
};

SharedDriveSlot& shared_drive_slot() {
  static SharedDriveSlot slot;
  return slot;
}

std::shared_ptr<const SharedDriveRecord> shared_drive_find(const DriveDB* db, uint32_t drive, uint64_t drive_writes) {
  SharedDriveSlot& slot = shared_drive_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (slot.shared && slot.db == db && slot.drive == drive && slot.drive_writes == drive_writes) return slot.shared;
  return nullptr;
}

void shared_drive_publish(const DriveDB* db, uint32_t drive, uint64_t drive_writes,
                          std::shared_ptr<const SharedDriveRecord> shared) {
  SharedDriveSlot& slot = shared_drive_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.db = db;
  slot.drive = drive;
  slot.drive_writes = drive_writes;
  slot.shared = std::move(shared);
}

}  // namespace

DriveDBDelegate::~DriveDBDelegate() {
  VEMRAFS_ASSERT_MSG(!batching && pending_rows.empty(), "put batch ended before the delegate");
  if (objects_cursor.cursor) mdb_cursor_close(objects_cursor.cursor);
  while (held != nullptr) {
    Held* next = held->next;
    held->~Held();
    held = next;
  }
}

void DriveDBDelegate::hold(std::shared_ptr<const SharedDriveRecord> shared) const {
  held = new (copies.alloc(sizeof(Held))) Held{std::move(shared), held};
}

void DriveDBDelegate::begin_put_batch() { batching = true; }

bool DriveDBDelegate::end_put_batch() {
  batching = false;
  return write_pending_rows();
}

bool DriveDBDelegate::write_pending_rows() const {
  if (pending_rows.empty()) return true;
  return insert_reference_rows(txn, &pending_rows);
}

const INode* DriveDBDelegate::inode(uint64_t ino) const { return DriveDB::lookup_inode(txn, ino, &copies); }

bool DriveDBDelegate::close_to_last_read(const ObjectIdV1& id) const {
  uint64_t prefix;
  std::memcpy(&prefix, id.bytes, sizeof prefix);
  prefix = __builtin_bswap64(prefix);
  uint64_t distance = prefix - last_id_prefix;
  last_distance = std::min(distance, -distance);
  last_id_prefix = prefix;
  bool first = !read_before;
  read_before = true;
  return !first && last_distance < close_span;
}

bool DriveDBDelegate::objects_cursor_ready() const {
  if (objects_cursor.cursor) return true;
  if (!span_known) {
    span_known = true;
    MDB_stat stat;
    if (mdb_stat(txn.txn, txn.db->dbi_objects, &stat) != 0) {
      no_cursor = true;
      return false;
    }
    uint64_t page = UINT64_MAX / std::max<uint64_t>(stat.ms_leaf_pages, 1);
    close_span = std::min(page > UINT64_MAX / 2 ? UINT64_MAX : 2 * page, CLOSE_SPAN_LIMIT);
    if (last_distance >= close_span) return false;
  }
  if (mdb_cursor_open(txn.txn, txn.db->dbi_objects, &objects_cursor.cursor) != 0) {
    no_cursor = true;
    return false;
  }
  return true;
}

const Object* DriveDBDelegate::object(const ObjectIdV1& id) const {
  if (txn.type == DriveDB::Txn::READONLY && !no_cursor && close_to_last_read(id) && objects_cursor_ready()) {
    return DriveDB::lookup_object(txn, &objects_cursor, id, &copies);
  }
  return DriveDB::lookup_object(txn, id, &copies);
}

ConstArray<const ObjectIdV1*> DriveDBDelegate::object_refs(Allocator* allocator, const ObjectIdV1& id) const {
  if (!write_pending_rows()) return {};
  return id_refs<DriveDBObjectRefsIterator>(txn, allocator, &copies, id);
}

ConstArray<const ObjectIdV1*> DriveDBDelegate::blob_refs(Allocator* allocator, const BlobId& blob) const {
  if (!write_pending_rows()) return {};
  return id_refs<DriveDBBlobRefsIterator>(txn, allocator, &copies, blob);
}

ConstArray<const ObjectIdV1*> DriveDBDelegate::attr_refs(Allocator* allocator, const AttrRef& ref) const {
  if (!write_pending_rows()) return {};
  return id_refs<DriveDBAttributeRefsIterator>(txn, allocator, &copies, ref);
}

ConstArray<uint64_t> DriveDBDelegate::ino_refs(Allocator* allocator, const ObjectIdV1& id) const {
  DriveDBRefsIterator<DriveDBInoRefsIterator, ObjectIdV1, uint64_t> iterator;
  if (!iterator.open(txn, id)) return {};
  const uint64_t n = iterator.count();
  if (n == 0) return {};
  Array<uint64_t> inos = allocator->alloc_array<uint64_t>(n);
  for (uint64_t i = 0; i < n; ++i) {
    const void* value = iterator.next();
    if (!value) return {};
    std::memcpy(&inos[i], value, sizeof(uint64_t));
  }
  return inos;
}

bool DriveDBDelegate::kept_drive_current(uint32_t drive, uint64_t writes) const {
  return kept_drive_valid && kept_drive_number == drive && kept_drive_writes == writes;
}

const DriveState* DriveDBDelegate::drive_record(uint32_t drive) const {
  // Read before the record: a write from now on makes the next look read
  // again.
  const uint64_t writes = DriveDB::drive_writes();
  if (kept_drive_current(drive, writes)) return kept_drive;
  const DriveState* record = nullptr;
  if (writable() && !drive_db_internal::reads_stay(txn)) {
    std::shared_ptr<const SharedDriveRecord> shared = shared_drive_find(txn.db, drive, writes);
    if (!shared) {
      auto copy = std::make_shared<SharedDriveRecord>();
      copy->record = DriveDB::lookup_drive(txn, drive, &copy->memory);
      if (copy->record != nullptr) shared_drive_publish(txn.db, drive, writes, copy);
      shared = std::move(copy);
    }
    record = shared->record;
    hold(std::move(shared));
  } else {
    // In place where the record is aligned (large ones lie on their own
    // pages, which are).
    record = DriveDB::lookup_drive(txn, drive, &copies);
  }
  kept_drive = record;
  kept_drive_number = drive;
  kept_drive_writes = writes;
  kept_drive_valid = true;
  return kept_drive;
}

const PatchPacked* DriveDBDelegate::local_patch(uint32_t drive) const {
  const DriveState* state = drive_record(drive);
  return state ? state->local_patch.get() : nullptr;
}

// Read in place: a read-write transaction would otherwise copy the whole
// record, local patch and all, into copies on every call.
ObjectIdV1 DriveDBDelegate::local_head(uint32_t drive) const { return DriveDB::lookup_drive_head(txn, drive); }

uint64_t DriveDBDelegate::root_ino(uint32_t drive) const {
  DriveDB::DriveNumbers numbers;
  return DriveDB::lookup_drive_numbers(txn, drive, &numbers) ? numbers.root_ino : 0;
}

ConstArray<ObjectIdV1> DriveDBDelegate::all_heads(Allocator* allocator) const {
  AllocatorFixed<DRIVE_SCRATCH_BYTES> scratch;
  ConstArray<const DriveState*> drives;
  if (!DriveDB::lookup_all_drives(txn, &scratch, &drives)) return {};
  DynamicArraySet<ObjectIdV1, ObjectIdV1::Compare> heads(allocator);
  for (const DriveState* state : drives) {
    heads.set(state->local_head);
    heads.set(state->remote_head);
  }
  heads.remove(OBJECT_NONE);
  return heads.array;
}

ConstArray<uint32_t> DriveDBDelegate::all_drives(Allocator* allocator) const {
  AllocatorFixed<DRIVE_SCRATCH_BYTES> scratch;
  ConstArray<const DriveState*> drives;
  if (!DriveDB::lookup_all_drives(txn, &scratch, &drives) || drives.size == 0) return {};
  Array<uint32_t> numbers = allocator->alloc_array<uint32_t>(drives.size);
  for (uint64_t i = 0; i < drives.size; ++i) numbers[i] = drives[i]->drive_number;
  return numbers;
}

bool DriveDBDelegate::inode_is_readable(uint64_t) const { return true; }

bool DriveDBDelegate::next_ino(uint64_t* ino) { return writable() && DriveDB::next_ino(txn, ino); }

bool DriveDBDelegate::put_inode(const INode* record) { return writable() && DriveDB::insert_inode(txn, record); }

InodeStampDelegate::StampResult DriveDBDelegate::stamp_inode(uint64_t ino, bool metadata, bool content,
                                                             int64_t time) {
  if (!writable()) return inode(ino) == nullptr ? StampResult::NOT_FOUND : StampResult::FAILED;
  switch (DriveDB::stamp_inode(txn, ino, metadata, content, time)) {
    case DriveDB::StampResult::STAMPED: return StampResult::STAMPED;
    case DriveDB::StampResult::NOT_FOUND: return StampResult::NOT_FOUND;
    case DriveDB::StampResult::FAILED: break;
  }
  return StampResult::FAILED;
}

bool DriveDBDelegate::kept_inode_times(uint64_t ino, int64_t* metadata, int64_t* content) const {
  return DriveDB::deferred_stamp(txn, ino, metadata, content);
}

bool DriveDBDelegate::put_object(const ObjectIdV1& id, const Object* record) {
  if (!writable()) return false;
  if (batching) return insert_object_deferring_rows(txn, id, record, &pending_rows);
  return DriveDB::insert_object(txn, id, record);
}

bool DriveDBDelegate::put_ino_ref(const ObjectIdV1& id, uint64_t ino) {
  return writable() && DriveDB::insert_ino_ref(txn, id, ino);
}

bool DriveDBDelegate::put_local_head(uint32_t drive, const ObjectIdV1& head, const PatchPacked* patch,
                                     uint64_t root) {
  if (!writable()) return false;
  // Only read until the write below: in place rather than copied, unless
  // this transaction holds a copy already (the local patch makes the
  // record large).
  const DriveState* old = kept_drive_current(drive, DriveDB::drive_writes())
                              ? kept_drive
                              : DriveDB::lookup_drive_until_next_write(txn, drive, &copies);
  if (!old) return false;
  // Built in memory of its own: the record written is the one the next
  // look, by this delegate or another of a later read-write transaction,
  // would copy (the local patch makes it large), so it is shared instead.
  auto shared = std::make_shared<SharedDriveRecord>();
  DriveStateBuilder builder(&shared->memory);
  builder.set_local_head(head).set_local_patch(patch).set_root_ino(root).copy_rest_from(old);
  shared->record = builder.finish();
  const uint64_t writes_before = DriveDB::drive_writes();
  if (!DriveDB::insert_drive(txn, shared->record)) return false;
  // The count the write made; a larger one (a drive written or a
  // transaction undone elsewhere in between) keeps nothing.
  const uint64_t writes = DriveDB::drive_writes();
  if (writes != writes_before + 1) return true;
  kept_drive = shared->record;
  kept_drive_number = drive;
  kept_drive_writes = writes;
  kept_drive_valid = true;
  shared_drive_publish(txn.db, drive, writes, shared);
  hold(std::move(shared));
  return true;
}

bool DriveDBDelegate::local_patch_stamp(uint32_t, LocalPatchStamp* out) const {
  if (!writable()) return false;
  *out = {txn.db, DriveDB::drive_writes()};
  return true;
}

bool DriveDBDelegate::increment_blob_ref(const BlobId& blob, uint32_t count) {
  return writable() && DriveDB::inc_blob_committed_ref_count(txn, blob, count);
}

bool DriveDBDelegate::decrement_blob_ref(const BlobId& blob, uint32_t count) {
  return writable() && DriveDB::dec_blob_committed_ref_count(txn, blob, count);
}

bool DriveDBDelegate::del_object(const ObjectIdV1& id, const Object* record) {
  return writable() && write_pending_rows() && DriveDB::remove_object(txn, id, record);
}

bool DriveDBDelegate::del_ino_ref(const ObjectIdV1& id, uint64_t ino) {
  return writable() && DriveDB::remove_ino_ref(txn, id, ino);
}

const PatchPacked* NoPatchDelegate::local_patch(uint32_t) const { return nullptr; }

ModelResult DriveDB::insert_patch(Txn txn, uint32_t drive, const Patch& patch) {
  DriveDBDelegate delegate(txn);
  return local_head_add_patch(delegate, drive, patch);
}
