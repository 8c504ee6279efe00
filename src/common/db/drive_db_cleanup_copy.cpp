/*
 * Writes a compacted copy of a drive database by marking first and copying second. The run opens
 * the destination, marks the starting points of each drive, then expands them to whatever they
 * reference, and only then copies the tables, since the row filters consult the finished marks.
 * Marking and expansion share three structures: an array of ids, a set of indexes into that array,
 * and a queue of indexes still to be expanded. The rows go into a single destination transaction,
 * so a failure or cancel at any stage leaves nothing committed, and the new files are removed.
 */
#include "common/db/drive_db_cleanup_copy.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "abstract/base/defer.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/model/derive.h"
#include "abstract/model/subdrive_spec.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_db_iterators.h"
#include "common/os/file.h"

namespace {

// The open flags that the copy takes over from its source; the source's other open flags are not
// carried across.
constexpr uint8_t SOURCE_KIND_BITS = DriveDB::OPEN_KIND_BLOB_RECORDS | DriveDB::OPEN_KIND_DEFAULT;
constexpr uint8_t ALL_ATTRIBUTES = Attr::ALL;

// Records copied out of the map (misaligned, or read in a read-write
// transaction) land here one at a time; kept inside the frame so that a walk
// over many rows does not call malloc and free for each.
constexpr uint64_t COPY_SCRATCH_BYTES = 16384;

// Lists every entry: no name costs anything, so the budget is never reached.
class ListEverything : public EstimateDirentrySize {
 public:
  uint64_t estimate_direntry_size(ConstArray<char>) override { return 0; }
};
constexpr size_t LIST_EVERYTHING_BUDGET = 1;

// An entry of any other length than an id counts as unmarked, so the filters leave it out. The
// bytes are copied out first because LMDB does not promise alignment for what it returns. The cast
// is needed only because is_marked is not const; the lookup adds no mark.
bool object_id_value_marked(const DriveDBCleanupCopy& copy, const MDB_val& value) {
  if (value.mv_size != sizeof(ObjectIdV1)) return false;
  ObjectIdV1 id;
  std::memcpy(&id, value.mv_data, sizeof id);
  return const_cast<DriveDBCleanupCopy&>(copy).is_marked(id);
}

// Used only when sub-drives are stripped, because mark_drives fills kept_drives only in that case;
// without the option this filter would reject every drive.
bool filter_kept_drive(const DriveDBCleanupCopy& copy, const MDB_val& key, const MDB_val&) {
  if (key.mv_size != sizeof(uint32_t)) return false;
  uint32_t drive = 0;
  std::memcpy(&drive, key.mv_data, sizeof drive);
  return copy.kept_drives.has(drive);
}

// For the objects table, where the id is the row's key.
bool filter_marked_key(const DriveDBCleanupCopy& copy, const MDB_val& key, const MDB_val&) {
  return object_id_value_marked(copy, key);
}

// For reference tables, where the id is the row's value. In object_refs that value is the
// referring object, as process_expand_queue reads it, so a row is dropped when its referrer is not
// copied; the key is not looked at.
bool filter_marked_value(const DriveDBCleanupCopy& copy, const MDB_val&, const MDB_val& value) {
  return object_id_value_marked(copy, value);
}

// The heap copy of a path, terminated, that outlives the database handle
// which owns the original.
std::string path_text(OSPath path) { return std::string(path.data, path.size); }

}  // namespace

// Ids that agree in their first 20 bytes also agree in these 8, so ids that key_equal calls equal
// land on the same hash.
uint64_t DriveDBCleanupCopy::ObjectIdSetDelegate::key_hash(const ObjectIdV1& id) const {
  uint64_t hash = 0;
  std::memcpy(&hash, id.bytes, sizeof hash);  // little-endian hosts only, as the stored format
  return hash;
}

// The containers draw on arena, which is declared before them and so is built earlier and
// destroyed later. The marked set stays null until run() has sized it; nothing may be marked or
// looked up before then.
DriveDBCleanupCopy::DriveDBCleanupCopy(DriveDB::Txn source_in, OSPath destination_path_in,
                                       std::atomic<bool>* cancel_in, uint8_t options_in)
    : source(source_in),
      destination_path(destination_path_in),
      cancel(cancel_in),
      options(options_in),
      ids(&arena),
      kept_drives(&arena),
      expand_queue(&arena) {
  VEMRAFS_ASSERT_MSG(cancel != nullptr, "cancel");
}

// The predicate accepts any index, so equality of the ids alone decides. OBJECT_NONE has a slot in
// ids but is never inserted into the set, so it reads as unmarked.
bool DriveDBCleanupCopy::is_marked(const ObjectIdV1& id) {
  return marked->has_matching(id, [](int) { return true; });
}

// An id enters the queue at most once, when it is first marked. Objects shared by several trees or
// commits are therefore expanded once, and references that lead back to a marked object cannot
// make the expansion run forever.
void DriveDBCleanupCopy::mark_object_id(const ObjectIdV1& id) {
  if (ObjectIdV1::equal(id, OBJECT_NONE) || is_marked(id)) return;
  const int index = static_cast<int>(ids.size);
  ids.push_back(id);
  // Must follow the push_back: the set holds only the index and reads the id through ids when it
  // hashes or compares.
  marked->insert(index);
  expand_queue.push_back(index);
}

// Marking appends to the queue being drained, so the loop ends only when no marked object has an
// unfollowed reference.
bool DriveDBCleanupCopy::process_expand_queue() {
  ProfileScope profile("DriveDBCleanupCopy::process_expand_queue");
  AllocatorFixed<COPY_SCRATCH_BYTES> copies;
  while (!expand_queue.empty()) {
    if (cancelled()) return false;
    AllocatorScope record_scope(&copies);
    // A copy: marking below may move the id array.
    const ObjectIdV1 id = ids.data[expand_queue.pop_front()];
    const Object* object = DriveDB::lookup_object(source, id, &copies);
    // A marked id without a record in the source is tolerated: it has no references to follow and
    // no objects row to copy. Its mark stays.
    if (object == nullptr) continue;
    if (!Object::is_valid(object, {Object::size_of(object), reinterpret_cast<const unsigned char*>(object)})) {
      // Its references cannot be followed; a copy without them would lose
      // whatever only it reaches.
      AllocatorFixed<128> text;
      ConstArray<char> id_text = ObjectIdV1::to_string(&text, id);
      std::printf("drive_db_cleanup_copy(): malformed object %.*s\n", static_cast<int>(id_text.size), id_text.data);
      return false;
    }
    switch (Object::type_of(object)) {
      case Object::TYPE_FILE_NODE: break;
      case Object::TYPE_TREE_NODE:
        for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries) {
          mark_object_id(entry.second);
        }
        break;
      default: {
        VEMRAFS_ASSERT_MSG(Object::type_of(object) == Object::TYPE_COMMIT,
                           "Object::type_of(object) == Object::TYPE_COMMIT");
        const auto* commit = static_cast<const ObjectCommit*>(object);
        // Followed whatever the commit's age, so the ancestors of a marked commit are kept right
        // back to the first. The cutoff below limits only the opposite direction, from a commit to
        // what refers to it.
        mark_object_id(commit->parent);
        mark_object_id(commit->root);
        // Leaves the switch, not the queue loop. With the clock at 700000000 the cutoff is
        // 95200000: a commit created at 95200000 goes on to its referrers, one created at 95199999
        // stops here.
        if (commit->time_created < expand_cutoff) break;
        DriveDBRefsIterator<DriveDBObjectRefsIterator, ObjectIdV1, ObjectIdV1> referrers;
        if (!referrers.open(source, id)) {
          std::printf("drive_db_cleanup_copy(): DriveDBObjectRefsIterator::open() failed\n");
          return false;
        }
        // A child commit found here is queued like any other object, so its own parent, root and,
        // if it is recent, referrers are followed in turn. This is how branches beside a drive's
        // history are kept though no head leads to them.
        while (const void* value = referrers.next()) {
          ObjectIdV1 referrer;
          std::memcpy(&referrer, value, sizeof referrer);
          mark_object_id(referrer);
        }
        break;
      }
    }
  }
  return true;
}

// Supplies the starting points for process_expand_queue and, when stripping, the drive numbers for
// filter_kept_drive. It only marks and queues; nothing is expanded here.
bool DriveDBCleanupCopy::mark_drives() {
  Allocator drives_memory;
  ConstArray<const DriveState*> drives;
  uint32_t malformed = 0;
  if (!DriveDB::lookup_all_drives_strict(source, &drives_memory, &drives, &malformed)) {
    // Copying without it would drop every object only that drive reaches.
    if (malformed != 0) {
      std::printf("drive_db_cleanup_copy(): drive %u has a malformed record, nothing copied\n", malformed);
    } else {
      std::printf("drive_db_cleanup_copy(): failed to get drives\n");
    }
    return false;
  }
  DriveDBDelegate delegate(source);
  for (const DriveState* drive : drives) {
    if (options & OPTION_STRIP_SUBDRIVES) {
      // Skipped before anything is marked, and absent from kept_drives, so the drive's row is left
      // out too. Objects it shares with a kept drive survive through that drive's marks.
      if (DriveState::get_attribute<SubdriveSpec>(drive, DriveState::ATTRIBUTE_SUBDRIVE_SPEC) != nullptr) continue;
      kept_drives.set(drive->drive_number);
    }
    mark_object_id(drive->local_head);
    mark_object_id(drive->remote_head);

    // What the root directory shows now, the local patch merged in: an
    // entry added locally and not committed yet is reached by no head.
    Allocator listing;
    ListEverything estimate;
    DeriveEntryList entries;
    if (derive_entries(delegate, drive->root_ino, 0, LIST_EVERYTHING_BUDGET, &listing, &estimate, &entries, false) !=
        ModelResult::SUCCESS) {
      continue;
    }
    for (const auto& entry : entries) {
      DeriveAttributes attributes;
      if (derive_attributes(delegate, entry.second.ino, &attributes, ALL_ATTRIBUTES) == ModelResult::SUCCESS) {
        // A directory's tree is only queued here; its contents are marked when the queue is
        // expanded.
        mark_object_id(attributes.object_id);
      }
    }
  }
  return true;
}

// Needs destination_txn open and, for filtered tables, marking finished. Both cursors are closed
// on return, before run() commits or aborts the transaction they belong to.
bool DriveDBCleanupCopy::copy_table(const Table& table) {
  std::printf("copying %s -> ", table.name);
  MDB_cursor* from = nullptr;
  if (mdb_cursor_open(source.txn, table.source, &from) != 0) {
    std::printf("drive_db_cleanup_copy(): mdb_cursor_open() failed on src\n");
    return false;
  }
  DEFER { mdb_cursor_close(from); };
  // DriveDB::open stamped the new "global" table with a version; the
  // source's rows replace it.
  DriveDB::note_drive_write();
  // The 0 empties the table but keeps its handle usable. Appending also depends on it: LMDB
  // refuses an append whose key does not sort after the last one present.
  if (mdb_drop(destination_txn.txn, table.destination, 0) != 0) {
    std::printf("drive_db_cleanup_copy(): mdb_drop() failed on dst\n");
    return false;
  }
  MDB_cursor* to = nullptr;
  if (mdb_cursor_open(destination_txn.txn, table.destination, &to) != 0) {
    std::printf("drive_db_cleanup_copy(): mdb_cursor_open() failed on dst\n");
    return false;
  }
  DEFER { mdb_cursor_close(to); };

  // The source hands out entries in the destination's own order (same
  // comparators), so every put is an append.
  const unsigned int put_flags = table.append_duplicates ? MDB_APPENDDUP : MDB_APPEND;
  uint64_t read = 0;
  uint64_t written = 0;
  // MDB_NEXT steps through the duplicates of a key as well, so each duplicate is counted and
  // filtered as an entry of its own. An empty table gives MDB_NOTFOUND on MDB_FIRST and ends as 0
  // of 0.
  for (MDB_cursor_op op = MDB_FIRST;; op = MDB_NEXT) {
    if (before_copy_entry) before_copy_entry(table.name);
    if (cancelled()) return false;
    MDB_val key, value;
    int rc = mdb_cursor_get(from, &key, &value, op);
    if (rc == MDB_NOTFOUND) break;
    if (rc != 0) {
      std::printf("drive_db_cleanup_copy(): mdb_cursor_get() failed with %s (%d)\n", mdb_strerror(rc), rc);
      return false;
    }
    ++read;
    // Leaving entries out keeps the rest in order, so appending still works. Of five entries with
    // two rejected, the summary says 3 of 5.
    if (table.filter && !table.filter(*this, key, value)) continue;
    rc = mdb_cursor_put(to, &key, &value, put_flags);
    if (rc != 0) {
      std::printf("drive_db_cleanup_copy(): mdb_cursor_put() failed with %s (%d)\n", mdb_strerror(rc), rc);
      return false;
    }
    ++written;
  }
  std::printf("copied %" PRIu64 " of %" PRIu64 "\n", written, read);
  return true;
}

// Tables with a null filter go over whole, even when sub-drives are stripped. The first table that
// fails ends the copy.
bool DriveDBCleanupCopy::copy_tables() {
  const DriveDB& s = *source.db;
  const DriveDB& d = destination;
  const Filter drives_filter = (options & OPTION_STRIP_SUBDRIVES) ? filter_kept_drive : nullptr;
  const Table plan[] = {
      {"global        ", s.dbi_global, d.dbi_global, nullptr},
      {"drives        ", s.dbi_drives, d.dbi_drives, drives_filter},
      {"objects       ", s.dbi_objects, d.dbi_objects, filter_marked_key},
      {"blobs         ", s.dbi_blobs, d.dbi_blobs, nullptr},
      {"blob_refs     ", s.dbi_blobrefs, d.dbi_blobrefs, APPEND_DUPLICATES, filter_marked_value},
      {"inodes        ", s.dbi_inodes, d.dbi_inodes, nullptr},
      {"ino_refs      ", s.dbi_inorefs, d.dbi_inorefs, APPEND_DUPLICATES, nullptr},
      {"tokens        ", s.dbi_tokens, d.dbi_tokens, nullptr},
      {"pins          ", s.dbi_pins, d.dbi_pins, nullptr},
      {"object_refs   ", s.dbi_objrefs, d.dbi_objrefs, APPEND_DUPLICATES, filter_marked_value},
      {"attribute_refs", s.dbi_attrrefs, d.dbi_attrrefs, APPEND_DUPLICATES, filter_marked_value},
  };
  for (const Table& table : plan) {
    if (!copy_table(table)) return false;
  }
  return true;
}

bool DriveDBCleanupCopy::run() {
  ProfileScope profile("DriveDBCleanupCopy::run");
  const auto started = std::chrono::steady_clock::now();
  expand_cutoff = DriveDB::system_time_ms() - EXPAND_WINDOW_MS;

  const uint8_t flags = (source.db->open_flags & SOURCE_KIND_BITS) | GenericDB::OPEN_SINGLE_FILE | GenericDB::OPEN_CREATE;
  // A failed open returns before the cleanup block below exists, so a file already at the
  // destination is not deleted.
  if (DriveDB::open(destination_path, flags, &destination) != GenericDB::SUCCESS) {
    std::printf("drive_db_cleanup_copy(): Failed to create copy drive\n");
    return false;
  }
  const std::string data_file = path_text(destination.data_path);
  const std::string lock_file = path_text(destination.lock_path);
  // Set only after the commit has succeeded. Any earlier return from here on goes through the
  // block below, which ends the transaction before closing the database and then deletes both
  // files.
  bool succeeded = false;
  DEFER {
    DriveDB::txn_abort(&destination_txn);
    GenericDB::close(&destination);
    if (!succeeded) {
      // No partial copy may remain for a later open to mistake for a
      // database.
      OSFile::unlink({data_file.size(), data_file.c_str()});
      OSFile::unlink({lock_file.size(), lock_file.c_str()});
    }
  };

  MDB_stat stat;
  if (mdb_stat(source.txn, source.db->dbi_objects, &stat) != 0) {
    std::printf("drive_db_cleanup_copy(): mdb_stat() failed\n");
    return false;
  }
  const uint64_t object_count = stat.ms_entries;
  std::printf("num. objects = %" PRIu64 "\n", object_count);

  // Only a starting capacity; the array grows if more than half of the objects are marked.
  ids.reserve(object_count / 2);
  ids.push_back(OBJECT_NONE);
  // About 16 source objects per bucket, with a floor: 1000000 objects give 62500 buckets, while
  // 100000 would give 6250 and get 16384 instead.
  const int buckets = static_cast<int>(std::max<uint64_t>(MIN_BUCKETS, object_count / 16));
  // Built inside the arena, so its memory goes when the arena does. The delegate points at the ids
  // member rather than its data, so the set keeps working when the array moves.
  marked = new (arena.alloc(sizeof(MarkedSet))) MarkedSet(&arena, ObjectIdSetDelegate{&ids}, buckets);
  std::printf("created bucket set with size %d\n", buckets);

  if (cancelled()) return false;
  if (!mark_drives()) return false;
  // The expansion looks at the flag only at the start of a step, so the second check catches a
  // cancel that arrives during the last one.
  if (!process_expand_queue() || cancelled()) return false;
  // Less one for the OBJECT_NONE entry in slot 0.
  std::printf("marked %d objects\n", static_cast<int>(ids.size - 1));

  destination_txn = DriveDB::txn_begin(&destination, DriveDB::Txn::READWRITE);
  if (!copy_tables()) return false;
  // The last look at the flag: a cancel set after this no longer stops the commit.
  if (cancelled()) return false;
  if (!DriveDB::txn_commit(&destination_txn)) {
    std::printf("drive_db_cleanup_copy(): DriveDB::txn_commit() failed\n");
    return false;
  }
  succeeded = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("cleanup copy took %dms\n", static_cast<int>(elapsed.count()));
  return true;
}

// Output is flushed on success and failure alike, so the progress lines are out before the caller
// acts on the result.
bool drive_db_cleanup_copy(DriveDB::Txn source, OSPath destination_path, std::atomic<bool>* cancel,
                           uint8_t options) {
  DriveDBCleanupCopy copy(source, destination_path, cancel, options);
  bool result = copy.run();
  std::fflush(stdout);
  return result;
}
