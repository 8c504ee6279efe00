// What several schema steps share: opening tables by name inside the
// migration's transaction, the walk over every stored object, the rewrite
// of every drive record, and bounded reads of record layouts that exist
// only in old databases.
//
// Old records are read byte by byte at their old offsets, after checking
// that every field and every range a relative reference points at lies
// inside the stored value: a record shorter than its layout or with a
// reference leading outside it fails the step, so that the migration rolls
// back and the database keeps its old version and content.
//
// Thread safety: the thread that runs the migration.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/object.h"
#include "common/db/drive_db.h"

namespace migration_support {

using Logger = std::shared_ptr<spdlog::logger>;

// Opens each named table inside txn into its DriveDB slot, with the flags
// and orders DriveDB::open uses, adding MDB_CREATE when create is set.
// False when any table fails (logged by GenericDB::open_table).
// REQUIRES: every name is one of the drive tables (assertion).
bool open_tables(DriveDB* db, DriveDB::Txn txn, std::initializer_list<const char*> names, bool create);

// The six tables the blob steps work on: blobs, drives, blobrefs, inorefs,
// inodes and objects, none created. Logs "Failed to open the necessary
// tables" on failure.
bool open_blob_tables(DriveDB* db, DriveDB::Txn txn, const Logger& logger);

// A cursor on table dbi inside txn, or null after logging "Cursor failed:
// {}" at critical level. The caller closes it.
MDB_cursor* open_cursor(DriveDB::Txn txn, MDB_dbi dbi, const Logger& logger);

// Called for each stored object with its id and its validated record (an
// aligned copy valid during the call). Returns false, after logging why,
// to stop the walk with a failure.
using ObjectVisitor = std::function<bool(const ObjectIdV1& id, const Object* object)>;

// Visits every object in key order. A cursor that cannot be opened logs
// "failed to open objects iterator"; a cursor error, a key that is not 32
// bytes or a record failing Object::is_valid ("Encountered malformed object
// in database" on the default logger) logs "objects iterator failed". All
// of these, and a visitor's false, return false.
// REQUIRES: db->dbi_objects was opened in txn.
bool walk_objects(DriveDB::Txn txn, const Logger& logger, const ObjectVisitor& visit);

// BlobId::to_string of id, for log lines.
std::string blob_text(const BlobId& id);

// A stored value of an old layout, read only through the functions below.
struct OldRecord {
  const uint8_t* bytes;
  uint64_t size;
};

// The little-endian word at offset. REQUIRES: offset + 4 (or 8) <= size.
uint32_t old_u32(OldRecord record, uint64_t offset);
uint64_t old_u64(OldRecord record, uint64_t offset);

// The bytes of the RelArray<char> whose 8 bytes start at field (count, then
// an offset counted from the offset word). False when the field or the
// bytes it names do not lie inside the record.
bool old_text(OldRecord record, uint64_t field, ConstArray<char>* out);

// The whole packed patch the RelPointer at field points at, sized by the
// patch's own size word (bits 0-30): empty for a null pointer or a size of
// 0. False when the field, the size word or the patch leave the record.
bool old_patch(OldRecord record, uint64_t field, ConstArray<unsigned char>* out);

// Drive record layouts of v0.4.2 and v0.4.3 (little-endian). v0.4.3 keeps
// every field of v0.4.2 at its offset and adds mount_path; its fixed part
// is V3_FIXED_SIZE bytes, of which the first V3_MIN_SIZE are read.
namespace old_drive {
constexpr uint64_t VERSION = 0;  // u32
constexpr uint64_t SIZE = 4;     // u32
constexpr uint64_t DRIVE_NUMBER = 8;
constexpr uint64_t REMOTE_URI = 12;   // RelArray<char>
constexpr uint64_t USER = 20;         // RelArray<char>
constexpr uint64_t LOCAL_HEAD = 28;   // ObjectIdV1
constexpr uint64_t REMOTE_HEAD = 60;  // ObjectIdV1
constexpr uint64_t LOCAL_PATCH = 92;  // RelPointer<PatchPacked>, 0 = none
constexpr uint64_t ROOT_INO = 96;     // u64
constexpr uint64_t MOUNT_NAME = 104;  // RelArray<char>
constexpr uint64_t MOUNTED = 112;     // u8, 0 or 1
constexpr uint64_t MOUNT_PATH = 116;  // RelArray<char>, v0.4.3 only

constexpr uint64_t V2_MIN_SIZE = 113;
constexpr uint64_t V3_MIN_SIZE = 124;
constexpr uint64_t V3_FIXED_SIZE = 128;
constexpr uint32_t V3_VERSION = 3;
constexpr uint64_t V3_PATCH_ALIGNMENT = 4;
}  // namespace old_drive

// Builds, in scratch, the new record for one old drive record. False when
// the old record is malformed.
using DriveRewrite = std::function<bool(OldRecord old, Allocator* scratch, ConstArray<unsigned char>* out)>;

// Replaces every drive record by rewrite's result, stored under the drive
// number read at key_offset of the new record. Logs "updated {} drives"
// when any was rewritten. Failures log "mdb_cursor_open() failed ({})",
// "mdb_cursor_put() failed ({})", "mdb_cursor_get() failed ({})" or, for a
// malformed old record, "drive {} has a malformed record of {} bytes", and
// return false.
// REQUIRES: the drives table is opened into db->dbi_drives in txn.
bool rewrite_drives(DriveDB::Txn txn, const Logger& logger, uint64_t key_offset, const DriveRewrite& rewrite);

// The allocator size the drive rewrite resets after each record; larger
// records take heap blocks.
constexpr uint64_t DRIVE_SCRATCH_BYTES = 4096;

}  // namespace migration_support
