// The typed records of the drive database and the reference rows kept in
// step with the objects.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "abstract/base/assert.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_iterators.h"
#include "common/db/reference_row_batch.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> records_logger = create_logger("db");

using drive_db_internal::aligned_record;

constexpr uint32_t OBJECT_VERSION_SUPPORTED = 1;

template <typename T>
MDB_val val_of(const T& value) {
  return {sizeof(T), const_cast<T*>(&value)};
}

MDB_val val_of_bytes(const void* bytes, size_t size) { return {size, const_cast<void*>(bytes)}; }

// The row's value, or false when it is missing or LMDB fails.
bool get(DriveDB::Txn txn, MDB_dbi dbi, MDB_val key, MDB_val* value) {
  int rc = mdb_get(txn.txn, dbi, &key, value);
  if (rc != 0 && rc != MDB_NOTFOUND) spdlog::critical("mdb_get() failed with: {}", mdb_strerror(rc));
  return rc == 0;
}

bool put(DriveDB::Txn txn, MDB_dbi dbi, MDB_val key, MDB_val value) {
  DriveDB::note_write();
  int rc = mdb_put(txn.txn, dbi, &key, &value, 0);
  if (rc != 0) spdlog::critical("mdb_put() failed with: {}", mdb_strerror(rc));
  return rc == 0;
}

// Deletes the row (or, with a value, the one duplicate pair). A missing
// row is false unless missing_ok.
bool del(DriveDB::Txn txn, MDB_dbi dbi, MDB_val key, MDB_val* value, bool missing_ok) {
  DriveDB::note_write();
  int rc = mdb_del(txn.txn, dbi, &key, value);
  if (rc == MDB_NOTFOUND) return missing_ok;
  if (rc != 0) spdlog::critical("mdb_del() failed with: {}", mdb_strerror(rc));
  return rc == 0;
}

// Adds the duplicate pair; an existing pair is kept and counts as added.
bool add_pair(DriveDB::Txn txn, MDB_dbi dbi, MDB_val key, MDB_val value) {
  DriveDB::note_write();
  int rc = mdb_put(txn.txn, dbi, &key, &value, MDB_NODUPDATA);
  if (rc == MDB_KEYEXIST) return true;
  if (rc != 0) spdlog::critical("mdb_put() failed with: {}", mdb_strerror(rc));
  return rc == 0;
}

bool remove_pair(DriveDB::Txn txn, MDB_dbi dbi, MDB_val key, MDB_val value) {
  return del(txn, dbi, key, &value, true);
}

struct IndexedXAttr {
  const char* name;
  uint8_t attribute_id;
};
// The attributes whose values are indexed in "attrrefs", in row order.
constexpr IndexedXAttr INDEXED_XATTRS[] = {
    {Object::XATTR_DEV_VEMRAFS_FINGERPRINT, Object::XATTR_ID_DEV_VEMRAFS_FINGERPRINT},
    {Object::XATTR_DEV_VEMRAFS_UUID, Object::XATTR_ID_DEV_VEMRAFS_UUID},
};

// Calls row(table, key, value) for each reference row the object implies,
// attributes first when attributes_first, else last; stops at the first
// false.
template <typename RowFn>
bool for_each_reference_row(DriveDB::Txn txn, const ObjectIdV1& id, const Object* object, bool attributes_first,
                            RowFn row) {
  auto attribute_rows = [&]() {
    for (const IndexedXAttr& indexed : INDEXED_XATTRS) {
      const Object::XAttr* xattr = Object::get_xattr(object, str(indexed.name));
      if (!xattr) continue;
      AttrRef ref = AttrRef::create(indexed.attribute_id, xattr->second.get());
      if (!row(txn.db->dbi_attrrefs, val_of(ref), val_of(id))) return false;
    }
    return true;
  };
  if (attributes_first && !attribute_rows()) return false;

  switch (Object::type_of(object)) {
    case Object::TYPE_TREE_NODE:
      for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries) {
        if (ObjectIdV1::equal(entry.second, OBJECT_NONE)) continue;
        if (!row(txn.db->dbi_objrefs, val_of(entry.second), val_of(id))) return false;
      }
      break;
    case Object::TYPE_FILE_NODE: {
      BlobId blob = ObjectFile::blob_of(object);
      if (!BlobId::equal(blob, BLOB_NONE) && !row(txn.db->dbi_blobrefs, val_of(blob), val_of(id))) return false;
      break;
    }
    case Object::TYPE_COMMIT: {
      const auto* commit = static_cast<const ObjectCommit*>(object);
      for (const ObjectIdV1* referenced : {&commit->root, &commit->parent}) {
        if (ObjectIdV1::equal(*referenced, OBJECT_NONE)) continue;
        if (!row(txn.db->dbi_objrefs, val_of(*referenced), val_of(id))) return false;
      }
      break;
    }
  }
  return attributes_first || attribute_rows();
}

void assert_committed(const BlobId& blob_id) {
  VEMRAFS_ASSERT_MSG(BlobId::is_committed(blob_id) && !BlobId::equal(blob_id, BLOB_NONE),
                     "BlobId::is_committed(blob_id) && !BlobId::equal(blob_id, BLOB_NONE)");
}

// The stored committed record copied out, or false when it is missing, of
// another size, or unreadable.
bool read_committed(DriveDB::Txn txn, const BlobId& blob_id, BlobCommitted* out, bool* missing) {
  MDB_val key = val_of(blob_id);
  MDB_val value;
  int rc = mdb_get(txn.txn, txn.db->dbi_blobs, &key, &value);
  *missing = rc == MDB_NOTFOUND;
  if (rc != 0) {
    if (!*missing) spdlog::critical("mdb_get() failed with: {}", mdb_strerror(rc));
    return false;
  }
  if (value.mv_size != sizeof(BlobCommitted)) return false;
  std::memcpy(out, value.mv_data, sizeof(BlobCommitted));
  return true;
}

bool write_committed(DriveDB::Txn txn, const BlobId& blob_id, const BlobCommitted& record) {
  return put(txn, txn.db->dbi_blobs, val_of(blob_id), val_of(record));
}

}  // namespace

int64_t DriveDB::system_time_ms_default() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Objects ----

namespace {

[[gnu::cold]] const Object* refuse_object_version(const ObjectIdV1& id, const Object* object) {
  AllocatorFixed<128> text;
  records_logger->error("object {} has unsupported version V{}", to_string_view(ObjectIdV1::to_string_short(&text, id)),
                Object::version(object));
  return nullptr;
}

// The stored object under id, validated as lookup_object promises.
inline const Object* checked_object(DriveDB::Txn txn, const ObjectIdV1& id, const MDB_val& value,
                                    Allocator* copies) {
  if (value.mv_size < Object::FIXED_SIZE) return nullptr;
  const Object* object = aligned_record<Object>(txn, value, copies);
  if (Object::size_of(object) != value.mv_size) return nullptr;
  if (Object::version(object) != OBJECT_VERSION_SUPPORTED) return refuse_object_version(id, object);
  return object;
}

}  // namespace

const Object* DriveDB::lookup_object(Txn txn, const ObjectIdV1& id, Allocator* copies) {
  MDB_val value;
  if (!get(txn, txn.db->dbi_objects, val_of(id), &value)) return nullptr;
  return checked_object(txn, id, value, copies);
}

namespace {

// Rows a cursor lookup steps over before it searches instead: reads in id
// order mostly want the next row or the one after (or, where their order is
// loose, the one before), and a step costs about a third of a search on
// the page.
constexpr int OBJECT_CURSOR_STEPS = 3;

// Steps from the row the cursor stands on towards id: 1 with the row in
// value when found, 0 when id lies between two neighbouring rows (absent),
// -1 when it is further than OBJECT_CURSOR_STEPS rows or a step failed.
// The cursor's row is kept up to date.
int step_to_object(DriveDB::ObjectCursor* objects, const MDB_val& key, MDB_val* value) {
  MDB_val at = val_of(objects->at);
  int direction = DriveDB::dbi_object_id_sort(&key, &at);
  if (direction == 0) {
    MDB_val row;
    if (mdb_cursor_get(objects->cursor, &row, value, MDB_GET_CURRENT) != 0) return -1;
    return DriveDB::dbi_object_id_sort(&key, &row) == 0 ? 1 : -1;
  }
  MDB_cursor_op op = direction > 0 ? MDB_NEXT : MDB_PREV;
  for (int step = 0; step < OBJECT_CURSOR_STEPS; ++step) {
    MDB_val row;
    if (mdb_cursor_get(objects->cursor, &row, value, op) != 0 || row.mv_size != sizeof(ObjectIdV1)) {
      objects->on_row = false;
      return -1;
    }
    std::memcpy(&objects->at, row.mv_data, sizeof(ObjectIdV1));
    int order = DriveDB::dbi_object_id_sort(&key, &row);
    if (order == 0) return 1;
    // Passed it: no row lies between the last two.
    if ((order > 0) != (direction > 0)) return 0;
  }
  return -1;
}

}  // namespace

const Object* DriveDB::lookup_object(Txn txn, ObjectCursor* objects, const ObjectIdV1& id, Allocator* copies) {
  MDB_val key = val_of(id);
  MDB_val value;
  if (txn.type == Txn::READONLY && objects->on_row) {
    int stepped = step_to_object(objects, key, &value);
    if (stepped == 1) return checked_object(txn, id, value, copies);
    if (stepped == 0) return nullptr;
  }
  int rc = mdb_cursor_get(objects->cursor, &key, &value, MDB_SET);
  objects->on_row = rc == 0;
  if (rc != 0) {
    if (rc != MDB_NOTFOUND) spdlog::critical("mdb_cursor_get() failed with: {}", mdb_strerror(rc));
    return nullptr;
  }
  objects->at = id;
  return checked_object(txn, id, value, copies);
}

bool DriveDB::lookup_object_remapping(Txn txn, const ObjectIdV1& id, ObjectIdV1* out) {
  // The remapping table is never opened, so no id is ever remapped; its
  // handle would read LMDB's free-page table.
  (void)txn;
  (void)id;
  (void)out;
  return false;
}

bool DriveDB::insert_object(Txn txn, const ObjectIdV1& id, const Object* object) {
  if (!put(txn, txn.db->dbi_objects, val_of(id), val_of_bytes(object, Object::size_of(object)))) return false;
  return for_each_reference_row(txn, id, object, false, [&](MDB_dbi dbi, MDB_val key, MDB_val value) {
    return add_pair(txn, dbi, key, value);
  });
}

bool insert_object_deferring_rows(DriveDB::Txn txn, const ObjectIdV1& id, const Object* object,
                                           ReferenceRowBatch* batch) {
  if (!put(txn, txn.db->dbi_objects, val_of(id), val_of_bytes(object, Object::size_of(object)))) return false;
  return for_each_reference_row(txn, id, object, false, [&](MDB_dbi dbi, MDB_val key, MDB_val value) {
    ReferenceRowBatch::Table table = dbi == txn.db->dbi_objrefs    ? ReferenceRowBatch::OBJREFS
                                     : dbi == txn.db->dbi_blobrefs ? ReferenceRowBatch::BLOBREFS
                                                                   : ReferenceRowBatch::ATTRREFS;
    VEMRAFS_ASSERT(key.mv_size <= ReferenceRowBatch::MAX_KEY_SIZE && value.mv_size == sizeof(ObjectIdV1));
    batch->add(table, key.mv_data, key.mv_size, *static_cast<const ObjectIdV1*>(value.mv_data));
    return true;
  });
}

namespace {

using Row = ReferenceRowBatch::Row;

// The order rows are written in: by table, then the key's bytes, then the
// value's. Keys of one table have one size; shorter ones are zero-padded.
bool row_less(const Row& a, const Row& b) {
  if (a.table != b.table) return a.table < b.table;
  int order_of_keys = std::memcmp(a.key, b.key, ReferenceRowBatch::MAX_KEY_SIZE);
  if (order_of_keys != 0) return order_of_keys < 0;
  return std::memcmp(&a.value, &b.value, sizeof(ObjectIdV1)) < 0;
}

// A row's place in the sort: its table and key prefix copied beside its
// index, so that most comparisons never read the row itself.
struct Position {
  uint64_t key_prefix;
  uint32_t table;
  uint32_t index;
};

// Sorts the positions of one bucket (one table) into the row order.
void sort_positions(const std::vector<Row>& rows, Position* begin, Position* end) {
  auto less = [&rows](const Position& a, const Position& b) {
    if (a.table != b.table) return a.table < b.table;
    if (a.key_prefix != b.key_prefix) return a.key_prefix < b.key_prefix;
    return row_less(rows[a.index], rows[b.index]);
  };
  // Bucket runs are short (a row or two each for random ids): insertion
  // sort beats std::sort's set-up there. Long runs (keys that share their
  // first bytes) take std::sort, so the total stays O(n log n).
  constexpr ptrdiff_t INSERTION_SORT_MAX = 24;
  if (end - begin > INSERTION_SORT_MAX) {
    std::sort(begin, end, less);
    return;
  }
  for (Position* i = begin + 1; i < end; ++i) {
    Position moving = *i;
    Position* j = i;
    for (; j > begin && less(moving, j[-1]); --j) *j = j[-1];
    *j = moving;
  }
}

}  // namespace

void reference_row_order(const ReferenceRowBatch& batch, std::vector<uint32_t>* order) {
  const std::vector<Row>& rows = batch.rows;
  const size_t n = rows.size();
  std::vector<Position> positions(n);
  // A comparison sort of a hundred thousand rows mispredicts a branch at
  // nearly every comparison. Instead the rows are spread into buckets by
  // table and the top bits of the key (ids are hashes, so a bucket holds a
  // row or two), one counting pass and one scatter, and each bucket is
  // then sorted on its own. The order is the comparison sort's.
  const unsigned bits = n < 256 ? 0 : std::min(16u, unsigned(std::bit_width(n)));
  const size_t buckets_per_table = size_t(1) << bits;
  auto bucket_of = [&](const Row& row) {
    return size_t(row.table) * buckets_per_table + (bits == 0 ? 0 : size_t(row.key_prefix >> (64 - bits)));
  };
  constexpr size_t TABLES = 3;
  std::vector<uint32_t> bucket_start(TABLES * buckets_per_table + 1, 0);
  for (const Row& row : rows) {
    VEMRAFS_ASSERT(row.table < TABLES);
    ++bucket_start[bucket_of(row) + 1];
  }
  for (size_t b = 1; b < bucket_start.size(); ++b) bucket_start[b] += bucket_start[b - 1];
  {
    std::vector<uint32_t> next(bucket_start.begin(), bucket_start.end() - 1);
    for (size_t i = 0; i < n; ++i) {
      positions[next[bucket_of(rows[i])]++] = {rows[i].key_prefix, rows[i].table, uint32_t(i)};
    }
  }
  for (size_t b = 0; b + 1 < bucket_start.size(); ++b) {
    if (bucket_start[b + 1] - bucket_start[b] > 1) {
      sort_positions(rows, positions.data() + bucket_start[b], positions.data() + bucket_start[b + 1]);
    }
  }
  order->resize(n);
  for (size_t i = 0; i < n; ++i) (*order)[i] = positions[i].index;
}

bool insert_reference_rows(DriveDB::Txn txn, ReferenceRowBatch* batch) {
  std::vector<Row>& rows = batch->rows;
  std::vector<uint32_t> order;
  reference_row_order(*batch, &order);

  const MDB_dbi tables[] = {txn.db->dbi_objrefs, txn.db->dbi_blobrefs, txn.db->dbi_attrrefs};
  MDB_cursor* cursor = nullptr;
  uint32_t cursor_table = 0;
  bool written = true;
  // The rows lie in insertion order: a row read in key order is a cache
  // miss unless asked for a few rows ahead, every line of it (a row spans
  // two or three lines, and LMDB reads the key and the value).
  constexpr size_t PREFETCH_DISTANCE = 8;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + PREFETCH_DISTANCE < order.size()) {
      const auto* ahead = reinterpret_cast<const char*>(&rows[order[i + PREFETCH_DISTANCE]]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
      __builtin_prefetch(ahead + sizeof(Row) - 1);
    }
    const Row& row = rows[order[i]];
    if (cursor == nullptr || row.table != cursor_table) {
      if (cursor != nullptr) mdb_cursor_close(cursor);
      cursor = nullptr;
      int rc = mdb_cursor_open(txn.txn, tables[row.table], &cursor);
      if (rc != 0) {
        spdlog::critical("mdb_cursor_open() failed with: {}", mdb_strerror(rc));
        written = false;
        break;
      }
      cursor_table = row.table;
    }
    MDB_val key = val_of_bytes(row.key, row.key_size);
    MDB_val value = val_of(row.value);
    // The cursor stays on the row just written, so the next row, usually
    // on the same leaf, is found without a descent from the root.
    DriveDB::note_write();
    int rc = mdb_cursor_put(cursor, &key, &value, MDB_NODUPDATA);
    if (rc != 0 && rc != MDB_KEYEXIST) {
      spdlog::critical("mdb_cursor_put() failed with: {}", mdb_strerror(rc));
      written = false;
      break;
    }
  }
  if (cursor != nullptr) mdb_cursor_close(cursor);
  rows.clear();
  return written;
}

bool DriveDB::remove_object(Txn txn, const ObjectIdV1& id, const Object* object) {
  bool rows_removed = for_each_reference_row(txn, id, object, true, [&](MDB_dbi dbi, MDB_val key, MDB_val value) {
    return remove_pair(txn, dbi, key, value);
  });
  if (!rows_removed) return false;
  return del(txn, txn.db->dbi_objects, val_of(id), nullptr, false);
}

// ---- Inodes ----

namespace {

// Stamps of large inode records kept instead of written (see
// DriveDB::stamp_inode), per open database: keyed by its environment,
// forgotten when that closes.
struct DeferredStamp {
  int64_t metadata = 0;
  int64_t content = 0;
  std::chrono::steady_clock::time_point since;  // when the first was kept
};
using DeferredStampKey = std::pair<const MDB_env*, uint64_t>;
std::mutex deferred_stamps_mutex;
std::map<DeferredStampKey, DeferredStamp>& deferred_stamps() {
  static auto* stamps = new std::map<DeferredStampKey, DeferredStamp>;
  return *stamps;
}
// The map's size, read without the lock: most looks find none.
std::atomic<uint64_t> deferred_stamp_count{0};

void forget_deferred_stamps(MDB_env* env) {
  std::lock_guard<std::mutex> lock(deferred_stamps_mutex);
  auto& stamps = deferred_stamps();
  auto it = stamps.lower_bound({env, 0});
  while (it != stamps.end() && it->first.first == env) it = stamps.erase(it);
  deferred_stamp_count.store(stamps.size(), std::memory_order_release);
}

[[maybe_unused]] const bool forgets_on_close = [] {
  GenericDB::environment_closing = forget_deferred_stamps;
  return true;
}();

// Takes the stamp kept for the inode out of the map; false when none.
bool take_deferred_stamp(DriveDB::Txn txn, uint64_t ino, DeferredStamp* out) {
  if (deferred_stamp_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(deferred_stamps_mutex);
  auto& stamps = deferred_stamps();
  auto it = stamps.find({txn.db->env, ino});
  if (it == stamps.end()) return false;
  *out = it->second;
  stamps.erase(it);
  deferred_stamp_count.store(stamps.size(), std::memory_order_release);
  return true;
}

int64_t later(int64_t a, int64_t b) { return a > b ? a : b; }

// Sets the given times inside the stored value old of key.
DriveDB::StampResult write_stamp(DriveDB::Txn txn, MDB_val key, MDB_val old, const int64_t* metadata,
                                 const int64_t* content) {
  // The old value stays readable through the put: a page this transaction
  // has not written lies in the map, which changes only at the commit (no
  // MDB_WRITEMAP), and the pages it frees are not reused before then; a
  // page it has written is the one the reserved room is in.
  MDB_val room{old.mv_size, nullptr};
  DriveDB::note_write();
  int rc = mdb_put(txn.txn, txn.db->dbi_inodes, &key, &room, MDB_RESERVE);
  if (rc != 0) {
    spdlog::critical("mdb_put() failed with: {}", mdb_strerror(rc));
    return DriveDB::StampResult::FAILED;
  }
  auto* bytes = static_cast<unsigned char*>(room.mv_data);
  if (room.mv_data != old.mv_data) std::memcpy(bytes, old.mv_data, old.mv_size);
  // Small records lie in leaf pages at any even address: no INode access.
  if (metadata) std::memcpy(bytes + offsetof(INode, time_metadata_modified), metadata, sizeof(*metadata));
  if (content) std::memcpy(bytes + offsetof(INode, time_content_modified), content, sizeof(*content));
  return DriveDB::StampResult::STAMPED;
}

}  // namespace

const INode* DriveDB::lookup_inode(Txn txn, uint64_t ino, Allocator* copies) {
  MDB_val value;
  if (!get(txn, txn.db->dbi_inodes, val_of(ino), &value)) return nullptr;
  if (value.mv_size < INode::FIXED_SIZE) return nullptr;
  const INode* inode = aligned_record<INode>(txn, value, copies);
  return INode::size_of(inode) == value.mv_size ? inode : nullptr;
}

bool DriveDB::insert_inode(Txn txn, const INode* inode) {
  uint64_t ino = inode->ino;
  const uint32_t size = INode::size_of(inode);
  DeferredStamp kept;
  if (!take_deferred_stamp(txn, ino, &kept)) return put(txn, txn.db->dbi_inodes, val_of(ino), val_of_bytes(inode, size));
  // A time the caller copied from the stored record gets the kept stamp; one
  // it set itself (a setattr) came after the stamp and stays.
  Allocator scratch;
  const INode* stored = lookup_inode(txn, ino, &scratch);
  auto* copy = static_cast<INode*>(scratch.alloc(size));
  std::memcpy(static_cast<void*>(copy), inode, size);
  if (stored != nullptr && copy->time_metadata_modified == stored->time_metadata_modified) {
    copy->time_metadata_modified = later(copy->time_metadata_modified, kept.metadata);
  }
  if (stored != nullptr && copy->time_content_modified == stored->time_content_modified) {
    copy->time_content_modified = later(copy->time_content_modified, kept.content);
  }
  return put(txn, txn.db->dbi_inodes, val_of(ino), val_of_bytes(copy, size));
}

bool DriveDB::write_deferred_stamps(DriveDB* db) {
  if (deferred_stamp_count.load(std::memory_order_acquire) == 0) return true;
  Txn txn = txn_begin(db, Txn::READWRITE);
  if (!has_deferred_stamps(txn)) {
    txn_abort(&txn);
    return true;
  }
  if (write_deferred_stamps(txn) && txn_commit(&txn)) return true;
  txn_abort(&txn);
  records_logger->error("the kept inode times could not be written");
  return false;
}

DriveDB::StampResult DriveDB::stamp_inode(Txn txn, uint64_t ino, bool metadata, bool content, int64_t time) {
  MDB_val key = val_of(ino);
  MDB_val old;
  if (!get(txn, txn.db->dbi_inodes, key, &old)) return StampResult::NOT_FOUND;
  // What lookup_inode would not hand out is not stamped either.
  if (old.mv_size < INode::FIXED_SIZE || record_header::size_of(old.mv_data) != old.mv_size) {
    return StampResult::NOT_FOUND;
  }
  if (old.mv_size < DEFERRED_STAMP_MIN_BYTES) {
    return write_stamp(txn, key, old, metadata ? &time : nullptr, content ? &time : nullptr);
  }
  int64_t metadata_time = 0, content_time = 0;
  {
    std::lock_guard<std::mutex> lock(deferred_stamps_mutex);
    auto& stamps = deferred_stamps();
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = stamps.try_emplace({txn.db->env, ino});
    DeferredStamp& kept = it->second;
    if (fresh) kept.since = now;
    if (metadata) kept.metadata = later(kept.metadata, time);
    if (content) kept.content = later(kept.content, time);
    if (now - kept.since < std::chrono::milliseconds(deferred_stamp_max_age_ms)) {
      deferred_stamp_count.store(stamps.size(), std::memory_order_release);
      return StampResult::STAMPED;
    }
    // Kept long enough: written now, with every time kept so far.
    metadata_time = kept.metadata;
    content_time = kept.content;
    stamps.erase(it);
    deferred_stamp_count.store(stamps.size(), std::memory_order_release);
  }
  return write_stamp(txn, key, old, metadata_time != 0 ? &metadata_time : nullptr,
                     content_time != 0 ? &content_time : nullptr);
}

bool DriveDB::deferred_stamp(Txn txn, uint64_t ino, int64_t* metadata, int64_t* content) {
  if (deferred_stamp_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(deferred_stamps_mutex);
  auto& stamps = deferred_stamps();
  auto it = stamps.find({txn.db->env, ino});
  if (it == stamps.end()) return false;
  *metadata = it->second.metadata;
  *content = it->second.content;
  return true;
}

bool DriveDB::has_deferred_stamps(Txn txn) {
  if (deferred_stamp_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(deferred_stamps_mutex);
  auto& stamps = deferred_stamps();
  auto it = stamps.lower_bound({txn.db->env, 0});
  return it != stamps.end() && it->first.first == txn.db->env;
}

bool DriveDB::write_deferred_stamps(Txn txn) {
  std::vector<uint64_t> inos;
  {
    std::lock_guard<std::mutex> lock(deferred_stamps_mutex);
    auto& stamps = deferred_stamps();
    for (auto it = stamps.lower_bound({txn.db->env, 0}); it != stamps.end() && it->first.first == txn.db->env; ++it) {
      inos.push_back(it->first.second);
    }
  }
  for (uint64_t ino : inos) {
    Allocator scratch;
    const INode* stored = lookup_inode(txn, ino, &scratch);
    if (stored == nullptr) {
      DeferredStamp gone;
      take_deferred_stamp(txn, ino, &gone);
      continue;
    }
    // The stored times, as a copy of the record: insert_inode gives them the
    // kept stamp.
    const uint32_t size = INode::size_of(stored);
    auto* copy = static_cast<INode*>(scratch.alloc(size));
    std::memcpy(static_cast<void*>(copy), stored, size);
    if (!insert_inode(txn, copy)) return false;
  }
  return true;
}

// ---- Blobs ----

const BlobDraft* DriveDB::lookup_blob_draft(Txn txn, const BlobId& blob_id, Allocator* copies) {
  VEMRAFS_ASSERT_MSG(BlobId::is_draft(blob_id), "BlobId::is_draft(blob_id)");
  MDB_val value;
  if (!get(txn, txn.db->dbi_blobs, val_of(blob_id), &value)) return nullptr;
  if (value.mv_size < sizeof(uint32_t)) return nullptr;
  const BlobDraft* draft = aligned_record<BlobDraft>(txn, value, copies);
  return BlobDraft::size_of(draft) == value.mv_size ? draft : nullptr;
}

bool DriveDB::insert_blob_draft(Txn txn, const BlobId& blob_id, const BlobDraft* draft) {
  VEMRAFS_ASSERT_MSG(BlobId::is_draft(blob_id), "BlobId::is_draft(blob_id)");
  // A builder's refusal (a record beyond its size word) is a failed write.
  if (draft == nullptr) return false;
  return put(txn, txn.db->dbi_blobs, val_of(blob_id), val_of_bytes(draft, BlobDraft::size_of(draft)));
}

const BlobCommitted* DriveDB::lookup_blob_committed(Txn txn, const BlobId& blob_id, Allocator* copies) {
  assert_committed(blob_id);
  MDB_val value;
  if (!get(txn, txn.db->dbi_blobs, val_of(blob_id), &value)) return nullptr;
  uint32_t header_size = value.mv_size >= sizeof(uint32_t) ? record_header::size_of(value.mv_data) : 0;
  if (header_size != value.mv_size) {
    std::printf("    !! invalid BlobCommitted in size: (size from header: %d, actual: %lu)\n",
                static_cast<int>(header_size), static_cast<unsigned long>(value.mv_size));
    return nullptr;
  }
  return aligned_record<BlobCommitted>(txn, value, copies);
}

bool DriveDB::insert_blob_committed(Txn txn, const BlobId& blob_id, const BlobCommitted* record) {
  assert_committed(blob_id);
  MDB_val key = val_of(blob_id);
  MDB_val value = val_of_bytes(record, sizeof(BlobCommitted));
  note_write();
  int rc = mdb_put(txn.txn, txn.db->dbi_blobs, &key, &value, MDB_NOOVERWRITE);
  if (rc == MDB_KEYEXIST) return true;
  if (rc != 0) spdlog::critical("mdb_put() failed with: {}", mdb_strerror(rc));
  return rc == 0;
}

bool DriveDB::inc_blob_committed_ref_count(Txn txn, const BlobId& blob_id, uint32_t n) {
  assert_committed(blob_id);
  BlobCommitted record;
  bool missing = false;
  if (!read_committed(txn, blob_id, &record, &missing)) return false;
  record.reference_count += n;
  return write_committed(txn, blob_id, record);
}

bool DriveDB::dec_blob_committed_ref_count(Txn txn, const BlobId& blob_id, uint32_t n) {
  assert_committed(blob_id);
  BlobCommitted record;
  bool missing = false;
  if (!read_committed(txn, blob_id, &record, &missing)) return missing;
  const uint32_t count = record.reference_count;
  record.reference_count = count < n ? 0 : count - n;
  if (count != 0 && n >= count) record.time_unreferenced = system_time_ms();
  return write_committed(txn, blob_id, record);
}

bool DriveDB::remove_blob(Txn txn, const BlobId& blob_id) {
  return del(txn, txn.db->dbi_blobs, val_of(blob_id), nullptr, false);
}

DriveDB::BlobIterator DriveDB::iterate_blobs(Txn txn, Allocator* copies) {
  BlobIterator iterator;
  iterator.copies = copies;
  iterator.txn = txn;
  if (mdb_cursor_open(txn.txn, txn.db->dbi_blobs, &iterator.cursor) != 0) iterator.cursor = nullptr;
  return iterator;
}

int DriveDB::BlobIterator::next() {
  if (!cursor) return FAILED;
  int rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT);
  if (rc == MDB_NOTFOUND) {
    close();
    return END;
  }
  if (rc != 0 || key.mv_size != sizeof(BlobId)) {
    close();
    return FAILED;
  }
  return POSITIONED;
}

bool DriveDB::BlobIterator::is_draft() const {
  BlobId id;
  std::memcpy(&id, key.mv_data, sizeof id);
  return BlobId::is_draft(id);
}

const BlobCommitted* DriveDB::BlobIterator::as_blob_committed() const {
  if (!is_committed()) return nullptr;
  return aligned_record<BlobCommitted>(txn, value, copies);
}

const BlobDraft* DriveDB::BlobIterator::as_blob_draft() const {
  if (!is_draft()) return nullptr;
  return aligned_record<BlobDraft>(txn, value, copies);
}

void DriveDB::BlobIterator::close() {
  if (cursor) mdb_cursor_close(cursor);
  cursor = nullptr;
}

// ---- Drives ----

bool DriveDB::drive_patch_supported(const DriveState* state) {
  return state->local_patch.is_null() || PatchPacked::is_v1(state->local_patch.get());
}

namespace {

// The checks of lookup_drive on a record already made aligned.
const DriveState* checked_drive(uint32_t drive, const DriveState* state, size_t stored_size) {
  if (DriveState::size_of(state) != stored_size) return nullptr;
  if (!DriveDB::drive_patch_supported(state)) {
    records_logger->error("drive {} has unsupported patch", drive);
    return nullptr;
  }
  return state;
}

}  // namespace

const DriveState* DriveDB::lookup_drive(Txn txn, uint32_t drive, Allocator* copies) {
  MDB_val value;
  if (!get(txn, txn.db->dbi_drives, val_of(drive), &value)) return nullptr;
  if (value.mv_size < DriveState::FIXED_SIZE) return nullptr;
  return checked_drive(drive, aligned_record<DriveState>(txn, value, copies), value.mv_size);
}

const DriveState* DriveDB::lookup_drive_until_next_write(Txn txn, uint32_t drive, Allocator* copies) {
  MDB_val value;
  if (!get(txn, txn.db->dbi_drives, val_of(drive), &value)) return nullptr;
  if (value.mv_size < DriveState::FIXED_SIZE) return nullptr;
  const bool aligned = reinterpret_cast<uintptr_t>(value.mv_data) % alignof(DriveState) == 0;
  if (!aligned) return checked_drive(drive, aligned_record<DriveState>(txn, value, copies), value.mv_size);
  return checked_drive(drive, static_cast<const DriveState*>(value.mv_data), value.mv_size);
}

namespace {

// Reads a field of the type at offset from unaligned bytes.
template <typename T>
T field_at(const MDB_val& value, size_t offset) {
  T field;
  std::memcpy(&field, static_cast<const char*>(value.mv_data) + offset, sizeof field);
  return field;
}

// The checks of lookup_drive on the stored bytes, without copying them.
bool drive_value_sound(uint32_t drive, const MDB_val& value) {
  if (value.mv_size < DriveState::FIXED_SIZE) return false;
  if (field_at<uint32_t>(value, offsetof(DriveState, record_size)) != value.mv_size) return false;
  const int32_t patch_offset = field_at<int32_t>(value, offsetof(DriveState, local_patch));
  if (patch_offset == 0) return true;
  const int64_t patch_at = int64_t{offsetof(DriveState, local_patch)} + patch_offset;
  bool supported = false;
  if (patch_at >= 0 && uint64_t(patch_at) + sizeof(uint32_t) <= value.mv_size) {
    supported = (field_at<uint32_t>(value, size_t(patch_at)) & PatchPacked::OTHER_FORMAT_BIT) == 0;
  }
  if (!supported) records_logger->error("drive {} has unsupported patch", drive);
  return supported;
}

}  // namespace

bool DriveDB::lookup_drive_numbers(Txn txn, uint32_t drive, DriveNumbers* out) {
  MDB_val value;
  if (!get(txn, txn.db->dbi_drives, val_of(drive), &value) || !drive_value_sound(drive, value)) return false;
  out->flags = field_at<uint32_t>(value, offsetof(DriveState, flags));
  out->local_head = field_at<ObjectIdV1>(value, offsetof(DriveState, local_head));
  out->remote_head = field_at<ObjectIdV1>(value, offsetof(DriveState, remote_head));
  out->root_ino = field_at<uint64_t>(value, offsetof(DriveState, root_ino));
  return true;
}

ObjectIdV1 DriveDB::lookup_drive_head(Txn txn, uint32_t drive) {
  MDB_val value;
  if (!get(txn, txn.db->dbi_drives, val_of(drive), &value) || !drive_value_sound(drive, value)) return OBJECT_NONE;
  return field_at<ObjectIdV1>(value, offsetof(DriveState, local_head));
}

namespace {

// Every drive record in table order. A malformed record is skipped, or,
// when malformed_drive is given, ends the walk with its number there.
bool collect_drives(DriveDB::Txn txn, Allocator* allocator, ConstArray<const DriveState*>* out,
                    uint32_t* malformed_drive) {
  if (malformed_drive) *malformed_drive = 0;
  DriveDBIterator<DriveDBDrivesIterator, uint32_t, DriveState> iterator;
  if (!iterator.open(txn, allocator)) return false;
  DynamicArray<const DriveState*> drives(allocator);
  for (;;) {
    uint32_t number = 0;
    const DriveState* state = nullptr;
    if (!iterator.next(&number, &state)) {
      // A malformed record (logged by the iterator); the cursor stands on
      // it, so the walk may go on past it.
      if (iterator.malformed && malformed_drive == nullptr) continue;
      if (iterator.malformed) *malformed_drive = number;
      return false;
    }
    if (!state) break;
    if (!DriveDB::drive_patch_supported(state)) records_logger->error("drive {} has unsupported patch", state->drive_number);
    drives.push_back(state);
  }
  *out = drives;
  return true;
}

}  // namespace

bool DriveDB::lookup_all_drives(Txn txn, Allocator* allocator, ConstArray<const DriveState*>* out) {
  return collect_drives(txn, allocator, out, nullptr);
}

bool DriveDB::lookup_all_drives_strict(Txn txn, Allocator* allocator, ConstArray<const DriveState*>* out,
                                       uint32_t* malformed_drive) {
  return collect_drives(txn, allocator, out, malformed_drive);
}

namespace {
std::atomic<uint64_t> drive_write_count{0};
std::atomic<uint64_t> write_count{0};
}  // namespace

uint64_t DriveDB::writes() { return write_count.load(std::memory_order_acquire); }

void DriveDB::note_write() { write_count.fetch_add(1, std::memory_order_acq_rel); }

uint64_t DriveDB::drive_writes() { return drive_write_count.load(std::memory_order_acquire); }

void DriveDB::note_drive_write() {
  // Its callers write the record themselves or undo writes: either way the
  // transactions' pages changed.
  note_write();
  drive_write_count.fetch_add(1, std::memory_order_acq_rel);
}

bool DriveDB::insert_drive(Txn txn, const DriveState* state) {
  note_drive_write();
  return put(txn, txn.db->dbi_drives, val_of(state->drive_number),
             val_of_bytes(state, DriveState::size_of(state)));
}

bool DriveDB::remove_drive(Txn txn, uint32_t drive) {
  note_drive_write();
  return del(txn, txn.db->dbi_drives, val_of(drive), nullptr, false);
}

// ---- Inode references and pins ----

bool DriveDB::insert_ino_ref(Txn txn, const ObjectIdV1& id, uint64_t ino) {
  return add_pair(txn, txn.db->dbi_inorefs, val_of(id), val_of(ino));
}

bool DriveDB::remove_ino_ref(Txn txn, const ObjectIdV1& id, uint64_t ino) {
  return remove_pair(txn, txn.db->dbi_inorefs, val_of(id), val_of(ino));
}

bool DriveDB::add_pin(Txn txn, uint64_t ino) {
  Pin pin{Pin::PINNED};
  return put(txn, txn.db->dbi_pins, val_of(ino), val_of(pin));
}

bool DriveDB::remove_pin(Txn txn, uint64_t ino) { return del(txn, txn.db->dbi_pins, val_of(ino), nullptr, false); }

const Pin* DriveDB::lookup_pin(Txn txn, uint64_t ino, Allocator* copies) {
  MDB_val value;
  if (!get(txn, txn.db->dbi_pins, val_of(ino), &value) || value.mv_size != sizeof(Pin)) return nullptr;
  return aligned_record<Pin>(txn, value, copies);
}

DriveDB::PinsRead DriveDB::get_all_pins(Txn txn, DynamicArray<uint64_t>* out) {
  MDB_cursor* cursor = nullptr;
  if (mdb_cursor_open(txn.txn, txn.db->dbi_pins, &cursor) != 0) return PinsRead::NO_CURSOR;
  PinsRead result = PinsRead::COMPLETE;
  MDB_val key{0, nullptr};
  MDB_val value{0, nullptr};
  for (MDB_cursor_op op = MDB_FIRST;; op = MDB_NEXT) {
    int rc = mdb_cursor_get(cursor, &key, &value, op);
    if (rc == MDB_NOTFOUND) break;
    if (rc != 0) {
      result = PinsRead::FAILED_PART_WAY;
      break;
    }
    // A row that is no pin is passed over: ending the list there would
    // drop every pin after it (and ino 0 sorts first).
    uint64_t ino = 0;
    if (key.mv_size != sizeof ino) continue;
    std::memcpy(&ino, key.mv_data, sizeof ino);
    if (ino != 0) out->push_back(ino);
  }
  mdb_cursor_close(cursor);
  return result;
}
