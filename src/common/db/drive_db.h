// DriveDB: the drive database, one LMDB environment holding eleven tables,
// opened here with their flags and comparators, its schema version checked
// against the migration chain, and its "global" settings with their typed
// accessors and defaults.
//
// Tables (keys and integers in the machine's little-endian byte order):
//   global    setting name (no terminator)  -> typed setting value
//   drives    u32 drive number              -> DriveState        REVERSEKEY
//   objects   ObjectIdV1 (32)               -> Object            first 20 bytes
//   objrefs   ObjectIdV1 (32)   dup ObjectIdV1 of each referrer  first 20 / first 20
//   blobs     BlobId (40)                   -> BlobDraft (class 255) or BlobCommitted
//   blobrefs  BlobId (40)       dup ObjectIdV1 of each file object    bytewise / first 20
//   inodes    u64 inode number              -> INode             REVERSEKEY
//   inorefs   ObjectIdV1 (32)   dup u64 inode number             first 20 / numeric
//   tokens    TokenKey                      -> Token
//   pins      u64 inode number              -> Pin (u32 1)       REVERSEKEY
//   attrrefs  AttrRef (34)      dup ObjectIdV1                   bytewise / first 20
// MDB_REVERSEKEY compares from the last byte to the first, which is
// numeric order for little-endian integers of one width. Every order is part
// of the stored format: existing databases are sorted by it.
//
// Every reader and writer goes through a DriveDB::Txn. Views returned by the
// accessors point into the LMDB map and stay valid until their transaction
// ends.
//
// LMDB places a value at any even address, so a record whose fields need
// wider alignment may sit misaligned in the map; and inside a read-write
// transaction a later write may move or overwrite values on the pages it
// touches. Typed lookups therefore take an allocator: a value aligned for
// its record type is returned in place in a read-only transaction, and in a
// read-write one that has written nothing yet (txn_unwritten): every page
// it reads then belongs to the committed state, which its own writes copy
// rather than change, so the value stays as read until the transaction
// ends. Any other value is copied into the allocator (8-byte aligned) and
// the copy is returned. Either way the pointer stays valid while both the
// transaction and the allocator's memory live.
//
// Thread safety: as GenericDB. Any thread may begin transactions on an open
// DriveDB; a transaction is used by one thread at a time.
#pragma once

#include <cstdint>

#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_result.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/hash.h"
#include "abstract/types/inode.h"
#include "abstract/types/object.h"
#include "abstract/types/patch.h"
#include "common/db/generic_db.h"

struct MigrationRegistry;

// The stored "db_version": i32 major, minor, patch.
struct Semver {
  int32_t major;
  int32_t minor;
  int32_t patch;
};
static_assert(sizeof(Semver) == 12);

// The value of a "pins" row; only the row's presence matters.
struct Pin {
  static constexpr uint32_t PINNED = 1;
  uint32_t value;
};
static_assert(sizeof(Pin) == 4);

struct DriveDB : GenericDB {
  using Txn = GenericDB::Txn<DriveDB>;

  // Exactly one kind bit must be set.
  static constexpr uint8_t OPEN_KIND_BLOB_RECORDS = 0x01;  // keeps committed-blob records
  static constexpr uint8_t OPEN_KIND_DEFAULT = 0x02;
  static constexpr uint8_t OPEN_MIGRATE = 0x20;  // migrate an older schema instead of refusing it

  // The flags given to open, unchanged; migration steps and the cleanup
  // copy read the kind bits back.
  uint8_t open_flags = 0;
  // Table handles. objects_remapped and chunks are never opened and stay 0,
  // LMDB's internal free-page table, through which every read fails.
  MDB_dbi dbi_global = 0;
  MDB_dbi dbi_drives = 0;
  MDB_dbi dbi_objects = 0;
  MDB_dbi dbi_objects_remapped = 0;
  MDB_dbi dbi_objrefs = 0;
  MDB_dbi dbi_blobs = 0;
  MDB_dbi dbi_blobrefs = 0;
  MDB_dbi dbi_inodes = 0;
  MDB_dbi dbi_inorefs = 0;
  MDB_dbi dbi_chunks = 0;
  MDB_dbi dbi_tokens = 0;
  MDB_dbi dbi_pins = 0;
  MDB_dbi dbi_attrrefs = 0;

  // Opens the database at path (directory or, with OPEN_SINGLE_FILE, the
  // data file). With OPEN_CREATE a new database is stamped with the latest
  // schema version; otherwise the stored version must be the latest, or
  // older together with OPEN_MIGRATE, in which case it is migrated first.
  // On failure db is left zeroed. The process-wide migration registry
  // decides the versions; the second form takes another one (tests, tools).
  // REQUIRES: exactly one of the kind bits is set (else an assertion).
  static OpenResult open(OSPath path, uint8_t flags, DriveDB* db);
  static OpenResult open(OSPath path, uint8_t flags, DriveDB* db,
                         const MigrationRegistry& migrations);

  // Key and duplicate orders, installed on every open.
  // Object ids order and compare by their first 20 bytes only.
  static int dbi_object_id_sort(const MDB_val* a, const MDB_val* b);
  // Inode numbers (u64) in ascending numeric order.
  static int dbi_inode_id_sort(const MDB_val* a, const MDB_val* b);
  // The order MDB_REVERSEKEY gives (bytes compared from the last to the
  // first, a shorter key first when it is the other's tail), the keys of
  // one width read as a whole little-endian word: inode numbers are the
  // most searched keys, and a byte loop costs most of such a lookup.
  static int dbi_reverse_key_sort(const MDB_val* a, const MDB_val* b);

  // GenericDB::txn_begin inside a profiling scope; most callers use this.
  // Never returns an empty transaction (see GenericDB::txn_begin).
  // A thread that holds a read-write transaction must never begin another
  // top-level one: LMDB's writer lock is not re-entrant.
  static Txn txn_begin(DriveDB* db, Txn::Type type, Txn parent = {});
  // Whether txn is a read-write transaction begun by txn_begin (or a child
  // of one) in which nothing has been written yet: no write to any drive
  // database of this process since it began (writes). Any thread.
  static bool txn_unwritten(Txn txn) {
    return txn.type == Txn::READWRITE && txn.writes_at_begin == writes();
  }
  // How many writes this process has made to drive databases, any table,
  // any transaction (counted before each write, whether it holds or not).
  // Every writer counts: the record and settings helpers, and each other
  // place that changes a table through LMDB directly calls note_write
  // first. Any thread.
  static uint64_t writes();
  static void note_write();
  // The newest transaction whose commits txn reads: its snapshot's for a
  // read-only one; for a read-write one the last committed before it began
  // (what it wrote itself is not committed yet). What is read in txn is on
  // disk once a database sync covers this id (DbFlusher).
  static uint64_t records_commit(Txn txn) {
    const uint64_t id = mdb_txn_id(txn.txn);
    return txn.type == Txn::READWRITE && id != 0 ? id - 1 : id;
  }
  // Commits and clears the handle whatever the outcome. False (logged) when
  // LMDB refused; the changes are then lost.
  static bool txn_commit(Txn* txn);
  // Aborts and clears the handle; does nothing when it is already clear.
  static void txn_abort(Txn* txn);

  // Global settings. Setters need a READWRITE transaction and return
  // whether LMDB took the write. Getters with a default always return true
  // and give the default when the row is missing or of another size;
  // getters without one return false then and leave the outputs untouched.

  // Hands out the stored next inode number (1 when missing) and stores it
  // plus one. A fresh database hands out 1, 2, 3, ...
  static bool next_ino(Txn txn, uint64_t* out);
  static bool next_ino_reset(Txn txn);
  static bool get_next_ino(Txn txn, uint64_t* out);

  static bool get_db_version(Txn txn, int32_t* major, int32_t* minor, int32_t* patch);
  static bool set_db_version(Txn txn, int32_t major, int32_t minor, int32_t patch);

  // This machine's id: exactly 32 bytes, copied out.
  static bool get_machine_id(Txn txn, Hash* out);
  static bool set_machine_id(Txn txn, const Hash& id);
  // Any length; absent until the config command stores one.
  static bool get_machine_seed(Txn txn, ConstArray<unsigned char>* out);
  static bool set_machine_seed(Txn txn, ConstArray<unsigned char> seed);

  static constexpr uint64_t DEFAULT_MAX_CACHE_SIZE_MIB = 25600;
  static constexpr double DEFAULT_CACHE_CLEAR_RATIO = 0.9;
  static constexpr int64_t DEFAULT_CACHE_CLEAN_INTERVAL_MS = 300000;

  static bool get_max_cache_size(Txn txn, uint64_t* mib);
  static bool set_max_cache_size(Txn txn, uint64_t mib);
  static bool get_cache_clear_ratio(Txn txn, double* ratio);
  static bool set_cache_clear_ratio(Txn txn, double ratio);
  static bool get_cache_clean_interval(Txn txn, int64_t* ms);
  static bool set_cache_clean_interval(Txn txn, int64_t ms);
  // Bytes per second, 0 = no limit (the default).
  static bool get_max_recv_speed_large(Txn txn, int64_t* bytes_per_second);
  static bool set_max_recv_speed_large(Txn txn, int64_t bytes_per_second);
  static bool get_max_send_speed_large(Txn txn, int64_t* bytes_per_second);
  static bool set_max_send_speed_large(Txn txn, int64_t bytes_per_second);

  // Data root of the cache files; callers use the database directory when
  // it is absent.
  static bool get_cache_root_dir(Txn txn, ConstArray<char>* out);
  static bool set_cache_root_dir(Txn txn, ConstArray<char> path);

  // The daemon's IPC server: port and websocket subprotocol. get returns
  // false when either is missing, having filled the port when only the
  // subprotocol is. set writes the port first and leaves the subprotocol
  // alone when that fails; del deletes the port first and fails (leaving
  // the subprotocol) when there was none.
  static bool get_ipc_address(Txn txn, uint16_t* port, ConstArray<char>* subprotocol);
  static bool set_ipc_address(Txn txn, uint16_t port, ConstArray<char> subprotocol);
  static bool del_ipc_address(Txn txn);

  // Process id of the daemon that owns the database. del returns false
  // when there was no row.
  static bool get_client_pid(Txn txn, uint64_t* pid);
  static bool set_client_pid(Txn txn, uint64_t pid);
  static bool del_client_pid(Txn txn);

  // Executable of the desktop application.
  static bool get_host_executable(Txn txn, ConstArray<char>* out);
  static bool set_host_executable(Txn txn, ConstArray<char> path);

  // True only when a one-byte non-zero value is stored. Setting false
  // deletes the row and returns false when there was none.
  static bool get_mount_is_configured(Txn txn);
  static bool set_mount_is_configured(Txn txn, bool configured);

  // ---- Typed records (drive_db_records.cpp) ----
  // All of them run inside the caller's transaction and never begin,
  // commit or abort one. Writes need a READWRITE transaction; a failed
  // write leaves earlier writes of the transaction in place and the caller
  // decides whether to abort. Lookups check only that the stored length
  // equals the record's own size field and return null otherwise.

  // The clock that stamps when a committed blob lost its last reference,
  // in milliseconds since the epoch. Tests replace it.
  static int64_t system_time_ms_default();
  static inline int64_t (*system_time_ms)() = system_time_ms_default;

  // Null when missing, of the wrong size, or of an object version other
  // than 1 (logged).
  static const Object* lookup_object(Txn txn, const ObjectIdV1& id, Allocator* copies);
  // A cursor on "objects" that one reader keeps between lookups, and the
  // id of the row it stands on when on_row. The reader opens the cursor in
  // its transaction and closes it.
  struct ObjectCursor {
    MDB_cursor* cursor = nullptr;
    bool on_row = false;
    ObjectIdV1 at{};
  };
  // The same lookup through such a cursor, for runs of lookups in id order.
  // In a read-only transaction an id a few rows away from the cursor's
  // is reached by stepping; any other is searched, and LMDB then first
  // tries the leaf page the cursor stands on before descending from the
  // root. (In a read-write transaction a later write may move the rows
  // around the cursor, so every lookup searches.)
  static const Object* lookup_object(Txn txn, ObjectCursor* objects, const ObjectIdV1& id, Allocator* copies);
  // There is no remapping table: always false, out untouched.
  static bool lookup_object_remapping(Txn txn, const ObjectIdV1& id, ObjectIdV1* out);
  // Stores the object and the reference rows it implies: tree entries and a
  // commit's root and parent in "objrefs", a file's blob in "blobrefs", the
  // fingerprint and uuid attributes in "attrrefs". Rows that exist already
  // are kept, so inserting the same object twice is harmless.
  static bool insert_object(Txn txn, const ObjectIdV1& id, const Object* object);
  // Deletes the reference rows object implies (absent rows count as
  // deleted), then the object itself. False when the object was not
  // stored, after its rows were cleaned, or on any LMDB failure.
  // REQUIRES: object is the record stored under id (or was).
  static bool remove_object(Txn txn, const ObjectIdV1& id, const Object* object);

  static const INode* lookup_inode(Txn txn, uint64_t ino, Allocator* copies);
  // A stamp kept for the inode (stamp_inode) is written with it, into the
  // times the caller kept as stored, and is then no longer kept.
  static bool insert_inode(Txn txn, const INode* inode);
  // Sets the stored inode's time_metadata_modified (metadata) and
  // time_content_modified (content) to time inside the record: LMDB hands out
  // the new value's room (MDB_RESERVE) and the old value is copied into it
  // once, or, when this transaction already wrote the record, the times are
  // set where it lies. Readers' copies and in-place values stay as read.
  //
  // A record of at least DEFERRED_STAMP_MIN_BYTES (a folder of many entries)
  // is not rewritten for every stamp: LMDB writes a large value's pages
  // anew on each change, so a create in a folder of 10,000 entries would
  // write 300 KB for two numbers. Its stamp is kept beside the open
  // database (deferred_stamp shows it to readers) and written with the
  // record's next write (insert_inode), by write_deferred_stamps, or by the
  // first stamp of the record once the kept one is
  // deferred_stamp_max_age_ms old. A crash loses at most the kept times; a
  // transaction aborted after its stamp leaves its time kept.
  enum class StampResult { STAMPED, NOT_FOUND, FAILED };
  static StampResult stamp_inode(Txn txn, uint64_t ino, bool metadata, bool content, int64_t time);
  static constexpr uint32_t DEFERRED_STAMP_MIN_BYTES = 4096;
  static constexpr int64_t DEFERRED_STAMP_MAX_AGE_MS = 1000;
  // Tests shorten or lengthen it; set before use.
  static inline int64_t deferred_stamp_max_age_ms = DEFERRED_STAMP_MAX_AGE_MS;
  // The times stamped into the inode and not yet written (0: none of that
  // kind); false when none are kept. Any thread.
  static bool deferred_stamp(Txn txn, uint64_t ino, int64_t* metadata, int64_t* content);
  // Writes every stamp kept for txn's database into its record. False (with
  // the stamps still kept) on a failed write. REQUIRES: READWRITE.
  static bool write_deferred_stamps(Txn txn);
  // The same in a read-write transaction of its own, begun only when stamps
  // are kept. False (logged) when they could not be written.
  static bool write_deferred_stamps(DriveDB* db);
  // Whether stamps are kept for txn's database. Any thread.
  static bool has_deferred_stamps(Txn txn);

  // REQUIRES: blob_id is a draft id (assertion).
  static const BlobDraft* lookup_blob_draft(Txn txn, const BlobId& blob_id, Allocator* copies);
  // Stores or replaces the draft; false, storing nothing, for a null draft
  // (a builder that refused a record beyond its size word). REQUIRES:
  // blob_id is a draft id.
  static bool insert_blob_draft(Txn txn, const BlobId& blob_id, const BlobDraft* draft);
  // REQUIRES for the committed operations: blob_id is committed and not
  // BLOB_NONE (assertion). A record of another size is reported on
  // standard output and read as missing.
  static const BlobCommitted* lookup_blob_committed(Txn txn, const BlobId& blob_id, Allocator* copies);
  // Writes the record unless one exists; an existing record is kept and
  // counts as success.
  static bool insert_blob_committed(Txn txn, const BlobId& blob_id, const BlobCommitted* record);
  // Adds n (wrapping). False when there is no record.
  static bool inc_blob_committed_ref_count(Txn txn, const BlobId& blob_id, uint32_t n);
  // Subtracts n, clamping at 0. The count reaching 0 from above stamps the
  // unreferenced time with system_time_ms; a count already 0 keeps its
  // time. A missing record counts as success. Records are never removed.
  static bool dec_blob_committed_ref_count(Txn txn, const BlobId& blob_id, uint32_t n);
  // Deletes the draft or committed record; false when missing.
  static bool remove_blob(Txn txn, const BlobId& blob_id);

  // A cursor over "blobs" in key order.
  struct BlobIterator {
    static constexpr int POSITIONED = 0;
    static constexpr int FAILED = 1;
    static constexpr int END = 2;

    MDB_cursor* cursor = nullptr;
    MDB_val key{0, nullptr};
    MDB_val value{0, nullptr};
    Allocator* copies = nullptr;
    Txn txn;

    // POSITIONED on the next blob, END at the end, FAILED on an error or a
    // key that is not a BlobId; the cursor is closed at END and FAILED.
    int next();
    const BlobId* key_id() const { return static_cast<const BlobId*>(key.mv_data); }
    bool is_draft() const;
    bool is_committed() const { return !is_draft(); }
    // The value for a key of that kind, else null.
    const BlobCommitted* as_blob_committed() const;
    const BlobDraft* as_blob_draft() const;
    void close();
  };
  // The iterator starts closed when no cursor can be opened. Copies of
  // misaligned values go into copies.
  static BlobIterator iterate_blobs(Txn txn, Allocator* copies);

  // Null when missing, of the wrong size, or when its local patch is of a
  // format this system does not read (logged "drive {} has unsupported
  // patch").
  static const DriveState* lookup_drive(Txn txn, uint32_t drive, Allocator* copies);
  // The same, read in place whenever the stored bytes are aligned, in a
  // read-write transaction too: no copy of the local patch. The record is
  // valid only until the next write in txn.
  static const DriveState* lookup_drive_until_next_write(Txn txn, uint32_t drive, Allocator* copies);
  // The fixed numbers of a drive record, read in place: no copy of the
  // record (whose local patch may be large) even in a read-write
  // transaction. False where lookup_drive gives null (same log).
  struct DriveNumbers {
    uint32_t flags = 0;
    ObjectIdV1 local_head = OBJECT_NONE;
    ObjectIdV1 remote_head = OBJECT_NONE;
    uint64_t root_ino = 0;
  };
  static bool lookup_drive_numbers(Txn txn, uint32_t drive, DriveNumbers* out);
  // The drive's local head the same way; OBJECT_NONE where lookup_drive
  // gives null.
  static ObjectIdV1 lookup_drive_head(Txn txn, uint32_t drive);
  // Every drive record in ascending drive order, in allocator. A record
  // that fails its validator is logged and left out, so that one bad row
  // cannot hide every other drive (and with them every head and pending
  // change). Drives whose local patch is unsupported are logged but
  // listed, since their heads still exist: read such a patch only after
  // checking PatchPacked::is_v1. False only when the table cannot be read.
  static bool lookup_all_drives(Txn txn, Allocator* allocator, ConstArray<const DriveState*>* out);
  // As lookup_all_drives, for the readers that delete what no drive reaches
  // (cleanup, compacting copy): a drive left out would lose its history, so
  // a malformed record makes the call fail, with its drive number in
  // *malformed_drive. False with *malformed_drive 0 when the table cannot
  // be read.
  static bool lookup_all_drives_strict(Txn txn, Allocator* allocator, ConstArray<const DriveState*>* out,
                                       uint32_t* malformed_drive);
  static bool insert_drive(Txn txn, const DriveState* state);
  // False when missing.
  static bool remove_drive(Txn txn, uint32_t drive);
  // How many times this process has written a drive record, in any
  // transaction of any database (counted before the write, whether it
  // holds or not). While the count stays the same, a copy of a drive
  // record taken earlier in a transaction still holds what the transaction
  // would read: readers keep such a copy instead of copying the record,
  // local patch and all, on every look. Writers that bypass insert_drive
  // and remove_drive call note_drive_write; so do opening a database and
  // ending a read-write transaction without its writes (abort, failed
  // commit). Any thread.
  static uint64_t drive_writes();
  static void note_drive_write();
  // True when the drive's local patch is absent or readable.
  static bool drive_patch_supported(const DriveState* state);
  // Squashes patch into the drive's local patch (local_head_add_patch over
  // a DriveDBDelegate of txn), stamping the inodes it touches. REQUIRES: a
  // READWRITE transaction for anything to be written; the patch's inputs
  // carry inode numbers (see local_head_add_patch).
  static ModelResult insert_patch(Txn txn, uint32_t drive, const Patch& patch);

  static bool insert_ino_ref(Txn txn, const ObjectIdV1& id, uint64_t ino);
  // Deletes exactly that pair; true also when it was not there.
  static bool remove_ino_ref(Txn txn, const ObjectIdV1& id, uint64_t ino);

  static bool add_pin(Txn txn, uint64_t ino);
  // False when the inode was not pinned.
  static bool remove_pin(Txn txn, uint64_t ino);
  // The stored Pin, or null when the inode is not pinned.
  static const Pin* lookup_pin(Txn txn, uint64_t ino, Allocator* copies);
  // How far get_all_pins read the table.
  enum class PinsRead : uint8_t {
    COMPLETE = 0,         // to its end
    NO_CURSOR = 1,        // not at all: no cursor could be opened
    FAILED_PART_WAY = 2,  // a cursor step failed; out holds the pins before it
  };
  // Appends every pinned ino to out in ascending order. Rows whose key is
  // not a u64, or is ino 0, are passed over.
  static PinsRead get_all_pins(Txn txn, DynamicArray<uint64_t>* out);
};
