// The drive database's table list: each table's name, the DriveDB slot its
// handle goes into, its LMDB flags and its comparators. DriveDB::open opens
// them all; schema migrations open the ones they need by name inside their
// own transaction, with the same flags and orders, because the orders are
// part of the stored format.
//
// Thread safety: constant data.
#pragma once

#include <lmdb.h>

#include <cstddef>

#include "common/db/drive_db.h"

namespace drive_db_internal {

struct TableSpec {
  const char* name;
  MDB_dbi DriveDB::*dbi;
  unsigned int lmdb_flags;  // without MDB_CREATE
  MDB_cmp_func* cmp;
  MDB_cmp_func* dupcmp;
};

// Every table but "global", in the order DriveDB::open opens them.
ConstArray<TableSpec> drive_tables();

// The entry named name, or null.
const TableSpec* find_drive_table(const char* name);

}  // namespace drive_db_internal
