// Cursor iterators over the drive database's tables: whole-table walks
// that validate every record (drives, inodes, objects), walks over the
// duplicates of one key in the reference tables (objrefs, blobrefs,
// attrrefs, inorefs), and the walk over the blob drafts.
//
// Records handed out are views into the LMDB map, or copies in the
// allocator given to open (see drive_db.h for when). Both stay valid until the transaction ends
// (and the allocator's memory lives).
//
// Thread safety: an iterator belongs to the thread that uses its
// transaction.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <cstring>

#include "abstract/base/dynamic_array.h"
#include "abstract/types/object.h"
#include "common/db/drive_db.h"
#include "common/logging.h"

namespace drive_db_internal {

// Whether a value the transaction reads now stays as read until it ends:
// in a read-only transaction, and in a read-write one that has written
// nothing yet, whose pages are all the committed state's (its writes copy
// those, never change them). A value on a page the transaction itself
// wrote may move or be freed by its next write.
inline bool reads_stay(DriveDB::Txn txn) {
  return txn.type == DriveDB::Txn::READONLY || DriveDB::txn_unwritten(txn);
}

// value's bytes viewed as T: in place when suitably aligned and the value
// stays (reads_stay), else a copy in copies (8-byte aligned).
template <typename T>
const T* aligned_record(DriveDB::Txn txn, const MDB_val& value, Allocator* copies) {
  const bool aligned = reinterpret_cast<uintptr_t>(value.mv_data) % alignof(T) == 0;
  if (aligned && reads_stay(txn)) return static_cast<const T*>(value.mv_data);
  void* copy = copies->alloc(value.mv_size);
  std::memcpy(copy, value.mv_data, value.mv_size);
  return static_cast<const T*>(copy);
}

}  // namespace drive_db_internal

template <typename K, typename V>
struct GenericDBIterator {
  MDB_cursor* cursor = nullptr;
  K none_key{};
  const char* name = "";
  Allocator* copies = nullptr;
  DriveDB::Txn txn;
  // Set when the last next failed on a malformed record; the cursor stands
  // on that row, so the walk may go on past it.
  bool malformed = false;

  GenericDBIterator() = default;
  GenericDBIterator(const K& none, const char* name_in) : none_key(none), name(name_in) {}
  ~GenericDBIterator() { done(); }
  GenericDBIterator(const GenericDBIterator&) = delete;
  GenericDBIterator& operator=(const GenericDBIterator&) = delete;

  // False when no cursor can be opened.
  bool open(DriveDB::Txn txn_in, MDB_dbi dbi, Allocator* copies_in) {
    done();
    copies = copies_in;
    txn = txn_in;
    return mdb_cursor_open(txn_in.txn, dbi, &cursor) == 0;
  }

  // At the end: key = none key, value = null, true. On a row: its key and
  // record, true. False on a cursor failure, a key of another size, or a
  // record that fails its validator (logged critical "Encountered
  // malformed {name} in database").
  bool next(K* key, const V** value) {
    malformed = false;
    MDB_val k, v;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    if (rc == MDB_NOTFOUND) {
      *key = none_key;
      *value = nullptr;
      return true;
    }
    if (rc != 0 || k.mv_size != sizeof(K)) return false;
    std::memcpy(static_cast<void*>(key), k.mv_data, sizeof(K));
    const V* record = drive_db_internal::aligned_record<V>(txn, v, copies);
    if (v.mv_size < sizeof(uint32_t) ||
        !V::is_valid(record, {v.mv_size, reinterpret_cast<const unsigned char*>(record)})) {
      spdlog::critical("Encountered malformed {} in database", name);
      malformed = true;
      return false;
    }
    *value = record;
    return true;
  }

  void done() {
    if (cursor) mdb_cursor_close(cursor);
    cursor = nullptr;
  }
};

// Table descriptors of the whole-table walks.
struct DriveDBDrivesIterator {
  static constexpr MDB_dbi DriveDB::*DBI = &DriveDB::dbi_drives;
  static constexpr const char* NAME = "drive";
  static uint32_t none() { return 0; }
};
struct DriveDBINodesIterator {
  static constexpr MDB_dbi DriveDB::*DBI = &DriveDB::dbi_inodes;
  static constexpr const char* NAME = "inode";
  static uint64_t none() { return 0; }
};
struct DriveDBObjectsIterator {
  static constexpr MDB_dbi DriveDB::*DBI = &DriveDB::dbi_objects;
  static constexpr const char* NAME = "object";
  static ObjectIdV1 none() { return OBJECT_NONE; }
};

template <typename D, typename K, typename V>
struct DriveDBIterator : GenericDBIterator<K, V> {
  DriveDBIterator() : GenericDBIterator<K, V>(D::none(), D::NAME) {}

  bool open(DriveDB::Txn txn, Allocator* copies) {
    return GenericDBIterator<K, V>::open(txn, txn.db->*D::DBI, copies);
  }

  // Every record to the end, in table order, into allocator (records that
  // need copies go there too). False (out untouched) when the open or a
  // step fails.
  bool all(DriveDB::Txn txn, Allocator* allocator, ConstArray<const V*>* out) {
    if (!open(txn, allocator)) return false;
    DynamicArray<const V*> records(allocator);
    K key;
    const V* value = nullptr;
    for (;;) {
      if (!this->next(&key, &value)) {
        this->done();
        return false;
      }
      if (!value) break;
      records.push_back(value);
    }
    this->done();
    *out = records;
    return true;
  }
};

// Table descriptors of the reference walks.
struct DriveDBObjectRefsIterator {
  static constexpr MDB_dbi DriveDB::*DBI = &DriveDB::dbi_objrefs;
};
struct DriveDBBlobRefsIterator {
  static constexpr MDB_dbi DriveDB::*DBI = &DriveDB::dbi_blobrefs;
};
struct DriveDBAttributeRefsIterator {
  static constexpr MDB_dbi DriveDB::*DBI = &DriveDB::dbi_attrrefs;
};
struct DriveDBInoRefsIterator {
  static constexpr MDB_dbi DriveDB::*DBI = &DriveDB::dbi_inorefs;
};

// The duplicates under one key, in the table's duplicate order. V is a
// type of alignment 1 (object ids) or read by copy (inode numbers): see
// next.
template <typename D, typename K, typename V>
struct DriveDBRefsIterator {
  const K* key = nullptr;
  MDB_cursor* cursor = nullptr;
  bool started = false;

  DriveDBRefsIterator() = default;
  ~DriveDBRefsIterator() { close(); }
  DriveDBRefsIterator(const DriveDBRefsIterator&) = delete;
  DriveDBRefsIterator& operator=(const DriveDBRefsIterator&) = delete;

  // key must stay readable while the iterator is used.
  bool open(DriveDB::Txn txn, const K& key_in) {
    close();
    key = &key_in;
    return mdb_cursor_open(txn.txn, txn.db->*D::DBI, &cursor) == 0;
  }

  // The number of values under the key; 0 when it is absent or on failure.
  uint64_t count() {
    MDB_val k = key_val(), v;
    if (mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY) != 0) return 0;
    size_t n = 0;
    if (mdb_cursor_count(cursor, &n) != 0) return 0;
    return n;
  }

  // The next value's bytes in the map, or null at the end, on failure or
  // for a value that is not sizeof(V) bytes. The bytes may be misaligned
  // for V: read wider values with memcpy.
  const void* next() {
    MDB_val k = key_val(), v;
    int rc = mdb_cursor_get(cursor, &k, &v, started ? MDB_NEXT_DUP : MDB_SET_KEY);
    if (rc != 0 || v.mv_size != sizeof(V)) return nullptr;
    started = true;
    return v.mv_data;
  }

  void close() {
    if (cursor) mdb_cursor_close(cursor);
    cursor = nullptr;
    started = false;
  }

 private:
  MDB_val key_val() const { return {sizeof(K), const_cast<K*>(key)}; }
};

// The blob drafts of the "blobs" table, in key order. Draft ids begin with
// storage class 255, the largest first byte, and the table orders its keys
// bytewise, so the drafts lie together at the end of the table: the walk
// starts at the smallest draft id and never reads a committed record.
struct DriveDBBlobsIterator {
  MDB_cursor* cursor = nullptr;
  bool started = false;
  DriveDB::Txn txn;
  Allocator* copies = nullptr;

  DriveDBBlobsIterator() = default;
  ~DriveDBBlobsIterator() { done(); }
  DriveDBBlobsIterator(const DriveDBBlobsIterator&) = delete;
  DriveDBBlobsIterator& operator=(const DriveDBBlobsIterator&) = delete;

  // The key below or at every draft id: class 255, counter 0, zero hash.
  static BlobId first_draft_key() { return BlobId::create(BlobId::STORAGE_CLASS_DRAFT, 0, HASH_NONE); }

  // Opens the cursor in txn; values that need copying (see next) go into
  // copies, which may be null for walks that read ids only. False when no
  // cursor can be opened.
  bool open(DriveDB::Txn txn_in, Allocator* copies_in = nullptr) {
    done();
    txn = txn_in;
    copies = copies_in;
    return mdb_cursor_open(txn_in.txn, txn_in.db->dbi_blobs, &cursor) == 0;
  }

  // The next draft's id. False at the end, on any cursor error and for a
  // key that is not a BlobId.
  bool next_id(BlobId* id) {
    MDB_val key, value;
    return step(&key, &value) && read_id(key, id);
  }

  // The next draft's id and record. The record is in place or a copy in the
  // allocator given to open, by the rule of aligned_record (a read-write
  // transaction always copies). False as next_id, and for a value whose
  // length is not the record's own size.
  // REQUIRES: open was given an allocator.
  template <typename T>
  bool next(BlobId* id, const T** record) {
    MDB_val key, value;
    if (!step(&key, &value) || !read_id(key, id)) return false;
    if (value.mv_size < T::FIXED_SIZE) return false;
    const T* out = drive_db_internal::aligned_record<T>(txn, value, copies);
    if (T::size_of(out) != value.mv_size) return false;
    *record = out;
    return true;
  }

  // Closes the cursor; the iterator may be opened again.
  void done() {
    if (cursor) mdb_cursor_close(cursor);
    cursor = nullptr;
    started = false;
  }

 private:
  bool step(MDB_val* key, MDB_val* value) {
    if (!cursor) return false;
    int rc;
    if (!started) {
      started = true;
      BlobId first = first_draft_key();
      *key = {sizeof first, &first};
      rc = mdb_cursor_get(cursor, key, value, MDB_SET_RANGE);
    } else {
      rc = mdb_cursor_get(cursor, key, value, MDB_NEXT);
    }
    return rc == 0;
  }

  static bool read_id(const MDB_val& key, BlobId* id) {
    if (key.mv_size != sizeof(BlobId)) return false;
    std::memcpy(static_cast<void*>(id), key.mv_data, sizeof(BlobId));
    return true;
  }
};
