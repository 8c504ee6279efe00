// ReferenceRowBatch: the reference rows ("objrefs", "blobrefs",
// "attrrefs") of many stored objects, held back so that they can be written
// in one pass per table in key order.
//
// Written row by row, every reference row is a descent from the table's
// root to a random leaf, and a run of tree objects (a patch rebuilding a
// thousand folders of a hundred entries) spends most of its time on those
// cache-missing descents. Sorted, consecutive rows fall on the same leaf and
// LMDB's positioned cursor finds them without descending again. The rows
// stored are the same either way.
//
// insert_object_deferring_rows fills a batch; insert_reference_rows writes
// and empties it.
//
// Thread safety: a batch belongs to the thread of its transaction.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "abstract/types/object.h"
#include "abstract/types/object_id.h"
#include "common/db/drive_db.h"

struct ReferenceRowBatch {
  // The reference tables, in the order the batch writes them.
  enum Table : uint8_t { OBJREFS = 0, BLOBREFS = 1, ATTRREFS = 2 };
  // The widest key: a BlobId.
  static constexpr size_t MAX_KEY_SIZE = 40;

  struct Row {
    // The key's first 8 bytes read big-endian: orders rows like the keys'
    // bytes, so most comparisons of the sort never touch the key itself.
    uint64_t key_prefix;
    Table table;
    uint8_t key_size;
    uint8_t key[MAX_KEY_SIZE];
    ObjectIdV1 value;
  };

  std::vector<Row> rows;

  bool empty() const { return rows.empty(); }

  // REQUIRES: key_size <= MAX_KEY_SIZE.
  void add(Table table, const void* key, size_t key_size, const ObjectIdV1& value) {
    Row& row = rows.emplace_back();
    row.table = table;
    row.key_size = static_cast<uint8_t>(key_size);
    std::memset(row.key, 0, sizeof row.key);
    std::memcpy(row.key, key, key_size);
    uint64_t prefix = 0;
    std::memcpy(&prefix, row.key, sizeof prefix);
    row.key_prefix = __builtin_bswap64(prefix);
    row.value = value;
  }
};

// DriveDB::insert_object with the reference rows added to batch instead of
// the tables: nothing reads them until insert_reference_rows has written
// them. False only when the object row was not stored.
bool insert_object_deferring_rows(DriveDB::Txn txn, const ObjectIdV1& id, const Object* object,
                                  ReferenceRowBatch* batch);

// The indexes of the batch's rows in the order insert_reference_rows
// writes them: by table, then by the key's bytes, then by the value's.
// Rows equal in all three are adjacent, in no particular order (writing the
// second is a no-op).
void reference_row_order(const ReferenceRowBatch& batch, std::vector<uint32_t>* order);

// Writes the batch's rows table by table in key order (rows that exist
// already are kept) and empties the batch. False (logged) on the first
// LMDB failure; the rows before it stay written.
bool insert_reference_rows(DriveDB::Txn txn, ReferenceRowBatch* batch);
