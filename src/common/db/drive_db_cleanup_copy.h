// The compacting cleanup copy: writes a new single-file drive database that
// holds everything of the source except the objects no drive can reach any
// more. It marks every object reachable from the drives' heads and root
// directories (plus the recent history around them), then copies the tables
// one by one in key order, filtering the object tables by the marks.
//
// The source is only read, through the caller's transaction, so the copy
// sees one consistent snapshot while other processes go on writing. The
// command "cleanup:copy" is the caller; progress goes to standard output.
//
// Thread safety: runs on the caller's thread. Another thread may set the
// cancel flag at any time; it is read before each expansion step, between
// the phases and before each entry copied.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/base/int_bucket_set.h"
#include "abstract/base/queue.h"
#include "common/db/drive_db.h"

// Writes the copy to destination_path, which must not exist (its lock file
// "<path>-lock" is made beside it). options: DriveDBCleanupCopy::
// OPTION_STRIP_SUBDRIVES also leaves out drives with a sub-drive
// path set and what only they reach. True when the new file is
// complete and committed; on failure or cancel both new files are deleted
// (an existing destination is left alone). A malformed drive record fails
// the copy (printed with its drive number): the objects only that drive
// reaches would otherwise be dropped.
// REQUIRES: source is an open transaction of the source database (read
// only suffices); cancel is not null.
bool drive_db_cleanup_copy(DriveDB::Txn source, OSPath destination_path, std::atomic<bool>* cancel,
                           uint8_t options);

struct DriveDBCleanupCopy {
  static constexpr uint8_t OPTION_STRIP_SUBDRIVES = 0x01;
  // Commits younger than this (at the start of the copy) keep the objects
  // that refer to them: work made on top of recent history survives.
  static constexpr int64_t EXPAND_WINDOW_MS = 604800000;  // 7 days
  static constexpr int MIN_BUCKETS = 16384;

  // The key view of `marked`: index i stands for ids[i]. Ids hash by their
  // first 8 bytes (they are SHA-256 output already) and compare by their
  // first 20.
  struct ObjectIdSetDelegate {
    const DynamicArray<ObjectIdV1>* ids;
    const ObjectIdV1& key_of(int ref) const { return ids->data[ref]; }
    uint64_t key_hash(const ObjectIdV1& id) const;
    bool key_equal(const ObjectIdV1& a, const ObjectIdV1& b) const { return ObjectIdV1::equal(a, b); }
  };
  using MarkedSet = IntBucketSet<ObjectIdV1, ObjectIdSetDelegate>;

  // One row of the copy plan. The filter sees the source entry; null
  // copies every entry.
  enum DupSort : int { APPEND_DUPLICATES = 0, APPEND = 1 };
  using Filter = bool (*)(const DriveDBCleanupCopy& copy, const MDB_val& key, const MDB_val& value);
  struct Table {
    Table(const char* name, MDB_dbi source, MDB_dbi destination, Filter filter)
        : Table(name, source, destination, APPEND, filter) {}
    Table(const char* name, MDB_dbi source, MDB_dbi destination, DupSort mode, Filter filter)
        : name(name), source(source), destination(destination), append_duplicates(mode == APPEND_DUPLICATES),
          filter(filter) {}

    const char* name;  // 14 characters, space-padded, for printing
    MDB_dbi source;
    MDB_dbi destination;
    bool append_duplicates;
    Filter filter;
  };

  // REQUIRES: as drive_db_cleanup_copy.
  DriveDBCleanupCopy(DriveDB::Txn source, OSPath destination_path, std::atomic<bool>* cancel, uint8_t options);
  ~DriveDBCleanupCopy() = default;
  DriveDBCleanupCopy(const DriveDBCleanupCopy&) = delete;
  DriveDBCleanupCopy& operator=(const DriveDBCleanupCopy&) = delete;

  // Marks id (OBJECT_NONE and ids marked already are ignored) and queues it
  // for expansion.
  void mark_object_id(const ObjectIdV1& id);
  bool is_marked(const ObjectIdV1& id);
  // Follows the references of the queued objects until the queue is empty:
  // tree entries, a commit's parent and root, and for commits at or after
  // expand_cutoff the objects that refer to them. False on cancel, on a
  // reference cursor that cannot be opened, or on a malformed object.
  bool process_expand_queue();
  // The whole copy. Call once.
  bool run();

  // Called before each entry of a table is read; tests use it to cancel in
  // the middle of a table. Null in the program.
  static inline void (*before_copy_entry)(const char* table_name) = nullptr;

  Allocator arena;  // ids, marked, kept_drives, expand_queue
  DriveDB::Txn source;
  OSPath destination_path;
  std::atomic<bool>* cancel;
  uint8_t options;
  DynamicArray<ObjectIdV1> ids;  // entry 0 is OBJECT_NONE: real indexes start at 1
  MarkedSet* marked = nullptr;
  DynamicArraySet<uint32_t, std::less<uint32_t>> kept_drives;
  Queue<int> expand_queue;
  int64_t expand_cutoff = 0;
  DriveDB destination{};
  DriveDB::Txn destination_txn{};

 private:
  bool cancelled() const { return cancel->load(std::memory_order_relaxed); }
  bool mark_drives();
  bool copy_tables();
  bool copy_table(const Table& table);
};
