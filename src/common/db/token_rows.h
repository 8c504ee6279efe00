// Rows of the drive database's "tokens" table: a Token record stored under
// the TokenKey of its type and URI.
//
// Used by the token store, the refresh pass, the commands that list or
// change tokens and the Node.js module. These functions follow the
// database's record conventions (a stored value whose length differs from
// the record's own size reads as missing).
// LMDB places values at any byte offset, so rows are copied into the
// caller's allocator (8-byte aligned) before their fields are read.
//
// Thread safety: as the transaction passed in.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/token.h"
#include "common/db/drive_db.h"

namespace TokenRows {

// A copy in allocator of the stored token of (type, uri); null when
// missing, of the wrong length or not a valid Token record.
const Token* lookup(DriveDB::Txn txn, Allocator* allocator, ConstArray<char> type, ConstArray<char> uri);

// Copies in allocator of every stored token in key order.
// Values that are not valid Token records are left out. False (logged) when
// the table cannot be read.
bool lookup_all(DriveDB::Txn txn, Allocator* allocator, Array<const Token*>* out);

// Writes the token under the key of its type and URI, replacing any token
// with that key. REQUIRES: a read-write transaction.
bool insert(DriveDB::Txn txn, const Token* token);

// Deletes the row of (type, uri); false when there is none or LMDB refused.
bool remove(DriveDB::Txn txn, ConstArray<char> type, ConstArray<char> uri);

}  // namespace TokenRows
