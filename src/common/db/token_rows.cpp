/*
 * Stores and reads token rows through LMDB, keyed by a packed type and URI. Lookup, insert and
 * remove each build their key in a stack arena that lives until the LMDB call returns. Both read
 * paths go through as_token, which copies a row and checks the copy, so results never point into
 * the database's pages.
 */
#include "common/db/token_rows.h"

#include <lmdb.h>

#include <cstring>

#include "common/db/token_key.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> token_rows_logger = create_logger("db");

// MDB_val has no const pointer, so the cast is needed; LMDB only reads a key passed to get, put or
// delete.
MDB_val key_value(const TokenKey* key) {
  return MDB_val{TokenKey::size_of(key), const_cast<TokenKey*>(key)};
}

// An aligned copy of the row's value as a token, or null when it is not a
// valid record of exactly the row's length.
const Token* as_token(Allocator* allocator, const MDB_val& value) {
  // size_of reads the record's own fields, so a value shorter than the fixed part must be turned
  // away first.
  if (value.mv_size < Token::FIXED_SIZE) return nullptr;
  auto* copy = static_cast<unsigned char*>(allocator->alloc(value.mv_size));
  std::memcpy(copy, value.mv_data, value.mv_size);
  const auto* token = reinterpret_cast<const Token*>(copy);
  if (Token::size_of(token) != value.mv_size) return nullptr;
  if (!Token::is_valid(token, {value.mv_size, copy})) return nullptr;
  return token;
}

}  // namespace

namespace TokenRows {

const Token* lookup(DriveDB::Txn txn, Allocator* allocator, ConstArray<char> type, ConstArray<char> uri) {
  AllocatorFixed<512> scratch;
  MDB_val key = key_value(TokenKey::build(&scratch, type, uri));
  MDB_val value;
  if (mdb_get(txn.txn, txn.db->dbi_tokens, &key, &value) != 0) return nullptr;
  return as_token(allocator, value);
}

bool lookup_all(DriveDB::Txn txn, Allocator* allocator, Array<const Token*>* out) {
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn.txn, txn.db->dbi_tokens, &cursor);
  if (rc != 0) {
    token_rows_logger->critical("mdb_cursor_open() failed: {}", mdb_strerror(rc));
    return false;
  }
  DynamicArray<const Token*> tokens(allocator);
  MDB_val key, value;
  for (rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    if (const Token* token = as_token(allocator, value)) tokens.push_back(token);
  }
  mdb_cursor_close(cursor);
  // MDB_NOTFOUND is the normal end, also for an empty table, which yields an empty array; on other
  // codes out stays untouched.
  if (rc != MDB_NOTFOUND) {
    token_rows_logger->critical("mdb_cursor_get() failed: {}", mdb_strerror(rc));
    return false;
  }
  *out = Array<const Token*>{tokens.size, tokens.data};
  return true;
}

bool insert(DriveDB::Txn txn, const Token* token) {
  AllocatorFixed<512> scratch;
  MDB_val key = key_value(TokenKey::build(&scratch, token->type.get(), token->uri.get()));
  MDB_val value{Token::size_of(token), const_cast<Token*>(token)};
  DriveDB::note_write();
  // Flags 0 let LMDB overwrite an existing row.
  int rc = mdb_put(txn.txn, txn.db->dbi_tokens, &key, &value, 0);
  if (rc != 0) {
    token_rows_logger->critical("mdb_put() failed: {}", mdb_strerror(rc));
    return false;
  }
  return true;
}

bool remove(DriveDB::Txn txn, ConstArray<char> type, ConstArray<char> uri) {
  AllocatorFixed<512> scratch;
  MDB_val key = key_value(TokenKey::build(&scratch, type, uri));
  DriveDB::note_write();
  // A missing row gives MDB_NOTFOUND, hence false, without a log line.
  return mdb_del(txn.txn, txn.db->dbi_tokens, &key, nullptr) == 0;
}

}  // namespace TokenRows
