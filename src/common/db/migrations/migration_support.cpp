/*
 * Shared helpers for schema steps: they open tables, walk the object records, read fields of
 * records in an older layout and replace the drive records. A step opens its tables first, because
 * walk_objects and rewrite_drives use the table handles that open_tables stores in the DriveDB.
 * The work happens inside the caller's transaction; a false result leaves it open, and the caller
 * has to abort it. The old_ readers take byte offsets into a record, and old_text and old_patch
 * return views into it, not copies.
 */
#include "common/db/migrations/migration_support.h"

#include <lmdb.h>

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/defer.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_db_tables.h"
#include "common/db/migrations/migration_steps.h"

namespace migration_support {

namespace {

// An object record is copied into aligned memory before it is validated;
// most fit into this much without a heap block.
constexpr uint64_t OBJECT_SCRATCH_BYTES = 4096;

// A RelArray's count and offset words, and a RelPointer's offset word.
constexpr uint64_t REL_ARRAY_BYTES = 8;
constexpr uint64_t REL_POINTER_BYTES = 4;

// [begin, begin + length) lies inside the record; begin may be negative.
bool range_inside(OldRecord record, int64_t begin, uint64_t length) {
  // The length is compared with the space left, since start + length could wrap around. With size
  // 100, start 90 and length 20, 20 exceeds the remaining 10 and the range is refused. Testing
  // start first keeps the subtraction from going below zero.
  if (begin < 0) return false;
  const auto start = static_cast<uint64_t>(begin);
  return start <= record.size && length <= record.size - start;
}

int32_t old_i32(OldRecord record, uint64_t offset) { return static_cast<int32_t>(old_u32(record, offset)); }

}  // namespace

// Looks each name up in the drive table list, which supplies the flags, the comparators and the
// DriveDB field that receives the handle. An unlisted name is a programming error. Without create,
// a table absent from the database makes the call fail, and handles opened before it stay set.
bool open_tables(DriveDB* db, DriveDB::Txn txn, std::initializer_list<const char*> names, bool create) {
  for (const char* name : names) {
    const drive_db_internal::TableSpec* table = drive_db_internal::find_drive_table(name);
    VEMRAFS_ASSERT_MSG(table != nullptr, "table != nullptr");
    const unsigned int flags = table->lmdb_flags | (create ? MDB_CREATE : 0);
    if (!GenericDB::open_table(txn.txn, table->name, &(db->*table->dbi), flags, table->cmp, table->dupcmp)) {
      return false;
    }
  }
  return true;
}

bool open_blob_tables(DriveDB* db, DriveDB::Txn txn, const Logger& logger) {
  if (!open_tables(db, txn, {"blobs", "drives", "blobrefs", "inorefs", "inodes", "objects"}, false)) {
    logger->critical("Failed to open the necessary tables");
    return false;
  }
  return true;
}

// Returns null after logging a failure. Otherwise the caller closes the cursor, and in a
// read-write transaction must do so before that transaction ends.
MDB_cursor* open_cursor(DriveDB::Txn txn, MDB_dbi dbi, const Logger& logger) {
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn.txn, dbi, &cursor);
  if (rc != 0) {
    logger->critical("Cursor failed: {}", mdb_strerror(rc));
    return nullptr;
  }
  return cursor;
}

// Hands the visitor one validated object at a time, in key order. A false from the visitor stops
// the walk and is passed on without a message here. The object lives in scratch memory that the
// next record reuses, so the visitor must not keep the pointer.
bool walk_objects(DriveDB::Txn txn, const Logger& logger, const ObjectVisitor& visit) {
  MDB_cursor* cursor = nullptr;
  if (mdb_cursor_open(txn.txn, txn.db->dbi_objects, &cursor) != 0) {
    logger->critical("failed to open objects iterator");
    return false;
  }
  DEFER { mdb_cursor_close(cursor); };

  AllocatorFixed<OBJECT_SCRATCH_BYTES> scratch;
  MDB_val key, value;
  for (int rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    // This is the normal end, reached at once when the table is empty.
    if (rc == MDB_NOTFOUND) return true;
    // The size is checked before the key is copied, since a shorter key would be read past its
    // end.
    if (rc != 0 || key.mv_size != sizeof(ObjectIdV1)) {
      logger->critical("objects iterator failed");
      return false;
    }
    scratch.reset();
    ObjectIdV1 id;
    std::memcpy(&id, key.mv_data, sizeof id);
    // The value may sit misaligned in the map, and the visitor's writes may
    // move it: read it from an aligned copy.
    void* copy = scratch.alloc(value.mv_size);
    if (value.mv_size) std::memcpy(copy, value.mv_data, value.mv_size);
    const auto* object = static_cast<const Object*>(copy);
    ConstArray<unsigned char> buffer{value.mv_size, static_cast<const unsigned char*>(copy)};
    if (!copy || !Object::is_valid(object, buffer)) {
      spdlog::critical("Encountered malformed {} in database", "object");
      logger->critical("objects iterator failed");
      return false;
    }
    if (!visit(id, object)) return false;
  }
}

std::string blob_text(const BlobId& id) {
  Allocator allocator;
  // The text is copied into a string because the allocator's memory ends with this function.
  return std::string(to_string_view(BlobId::to_string(&allocator, id)));
}

uint32_t old_u32(OldRecord record, uint64_t offset) {
  // Offsets outside the record are a programming error here, so code reading an offset found in
  // stored data has to check its range first. The word is copied out because it may sit at any
  // alignment.
  VEMRAFS_ASSERT(offset + sizeof(uint32_t) <= record.size);
  uint32_t word;
  std::memcpy(&word, record.bytes + offset, sizeof word);
  return word;
}

uint64_t old_u64(OldRecord record, uint64_t offset) {
  VEMRAFS_ASSERT(offset + sizeof(uint64_t) <= record.size);
  uint64_t word;
  std::memcpy(&word, record.bytes + offset, sizeof word);
  return word;
}

bool old_text(OldRecord record, uint64_t field, ConstArray<char>* out) {
  if (!range_inside(record, static_cast<int64_t>(field), REL_ARRAY_BYTES)) return false;
  const uint32_t count = old_u32(record, field);
  if (count == 0) {
    *out = {};
    return true;
  }
  const uint64_t offset_word = field + sizeof(uint32_t);
  // The offset counts from its own word, not from the start of the record. With field 8, a count
  // of 5 and 20 stored at byte 12, the text occupies bytes 32 to 36, so the record needs at least
  // 37 bytes.
  const int64_t begin = static_cast<int64_t>(offset_word) + old_i32(record, offset_word);
  if (!range_inside(record, begin, count)) return false;
  *out = {count, reinterpret_cast<const char*>(record.bytes + begin)};
  return true;
}

// Finds a patch through one offset word, where 0 means there is none; out is then empty and the
// result still true. The patch starts with its own size, which includes that size word. With field
// 16 holding 24, the patch begins at byte 40, and a size of 100 covers bytes 40 to 139.
bool old_patch(OldRecord record, uint64_t field, ConstArray<unsigned char>* out) {
  if (!range_inside(record, static_cast<int64_t>(field), REL_POINTER_BYTES)) return false;
  const int32_t offset = old_i32(record, field);
  *out = {};
  if (offset == 0) return true;
  const int64_t begin = static_cast<int64_t>(field) + offset;
  if (!range_inside(record, begin, sizeof(uint32_t))) return false;
  // The format bit shares the word with the size and must be masked off, or the range check would
  // see a far larger length.
  const uint32_t size = old_u32(record, static_cast<uint64_t>(begin)) & ~PatchPacked::OTHER_FORMAT_BIT;
  if (size == 0) return true;
  if (!range_inside(record, begin, size)) return false;
  *out = {size, record.bytes + begin};
  return true;
}

// Passes each drive record to rewrite and stores the result under the four key bytes found at
// key_offset in the new record. The put replaces the old entry only if those bytes equal the old
// key.
bool rewrite_drives(DriveDB::Txn txn, const Logger& logger, uint64_t key_offset, const DriveRewrite& rewrite) {
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn.txn, txn.db->dbi_drives, &cursor);
  if (rc != 0) {
    logger->critical("mdb_cursor_open() failed ({})", mdb_strerror(rc));
    return false;
  }
  DEFER { mdb_cursor_close(cursor); };

  AllocatorFixed<DRIVE_SCRATCH_BYTES> scratch;
  uint64_t count = 0;
  MDB_val key, value;
  for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    // The previous record can be dropped now: the put has copied its bytes into the database.
    scratch.reset();
    // The put below may move the old value: work from a copy.
    auto* old_bytes = static_cast<uint8_t*>(scratch.alloc(value.mv_size));
    if (value.mv_size) std::memcpy(old_bytes, value.mv_data, value.mv_size);
    const OldRecord old{old_bytes, value.mv_size};

    ConstArray<unsigned char> record{};
    // The key is read from the new record, so the record must reach past it: a key_offset of 8
    // needs at least 12 bytes.
    if (!rewrite(old, &scratch, &record) || record.size < key_offset + sizeof(uint32_t)) {
      uint32_t drive = 0;
      std::memcpy(&drive, key.mv_data, std::min(sizeof drive, key.mv_size));
      logger->critical("drive {} has a malformed record of {} bytes", drive, value.mv_size);
      return false;
    }

    MDB_val new_key{sizeof(uint32_t), const_cast<unsigned char*>(record.data + key_offset)};
    MDB_val new_value{record.size, const_cast<unsigned char*>(record.data)};
    DriveDB::note_drive_write();
    rc = mdb_cursor_put(cursor, &new_key, &new_value, 0);
    if (rc != 0) {
      logger->critical("mdb_cursor_put() failed ({})", mdb_strerror(rc));
      return false;
    }
    // Stand on the entry just written so that the walk goes on after it.
    rc = mdb_cursor_get(cursor, &key, &value, MDB_GET_CURRENT);
    if (rc != 0) {
      logger->critical("mdb_cursor_put() failed ({})", mdb_strerror(rc));
      return false;
    }
    ++count;
  }
  // The loop stops on any nonzero code, and only MDB_NOTFOUND means that the last drive was
  // reached.
  if (rc != MDB_NOTFOUND) {
    logger->critical("mdb_cursor_get() failed ({})", mdb_strerror(rc));
    return false;
  }
  if (count > 0) logger->info("updated {} drives", count);
  return true;
}

}  // namespace migration_support

namespace migration_steps {

// Naming a flag is enough to link its file, even where && stops early. A flag reads false until
// its file's static initialiser has run, so this must not be called during static initialisation.
bool require_all() {
  return v0_4_0_to_v0_4_1_registered && v0_4_1_to_v0_4_2_registered && v0_4_2_to_v0_4_3_registered &&
         v0_4_3_to_v0_4_4_registered && v0_4_4_to_v0_4_5_registered && v0_4_5_to_v0_4_6_registered &&
         v0_4_6_to_v0_4_7_registered && v0_4_7_to_v0_4_8_registered;
}

}  // namespace migration_steps
