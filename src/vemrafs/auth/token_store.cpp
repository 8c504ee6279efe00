/*
 * Stores tokens encrypted under a key bound to this machine and hands out plain copies. Writes go
 * to the database first and reach the in-memory cache after the commit, so the cache does not run
 * ahead of the table. Reads try the cache, then the row, decrypting it if needed and caching the
 * result. Rows stored plain take a separate holding list and are read anew each time. Both lists
 * own what callers receive as pointers, so a pointer lasts no longer than its entry.
 */
#include <cstring>

#include "abstract/base/box.h"
#include "abstract/crypto/machine_key.h"
#include "abstract/types/jwt.h"
#include "common/db/token_rows.h"
#include "common/os/machine.h"
#include "vemrafs/auth/auth_internal.h"
#include "vemrafs/global.h"

#include <chrono>
#include <vector>

namespace Auth {

namespace {

// Plain copies in insertion order, at most one per (type, URI). Boxes are
// heap blocks, so pointers into them survive the vector growing.
std::vector<Box<Token>>& token_cache() {
  static std::vector<Box<Token>> cache;
  return cache;
}

bool same_key(const Token* token, ConstArray<char> type, ConstArray<char> uri) {
  return token->type.get() == type && token->uri.get() == uri;
}

// Linear search over type and URI together. The returned box pointer is into the vector itself, so
// use it before anything is added or erased.
Box<Token>* cache_find(ConstArray<char> type, ConstArray<char> uri) {
  for (Box<Token>& box : token_cache()) {
    if (same_key(box.get(), type, uri)) return &box;
  }
  return nullptr;
}

// Copies of plain stored tokens handed out by get_token, one per key,
// replaced by the next read of that key. They are not the cache: every
// get_token of a plain row reads the database again.
std::vector<Box<Token>>& plain_rows() {
  static std::vector<Box<Token>> rows;
  return rows;
}

// The row came from the transaction or a scratch buffer, neither of which outlives the caller. The
// copy made here does.
const Token* hold_plain_row(const Token* token) {
  for (Box<Token>& box : plain_rows()) {
    if (same_key(box.get(), token->type.get(), token->uri.get())) {
      box.store(token);
      return box.get();
    }
  }
  plain_rows().push_back(Box<Token>::create(token));
  return plain_rows().back().get();
}

// An expiry of 0 never runs out. Otherwise the token is already invalid at its expiry: at 5000, an
// expiry of 5000 fails and 5001 passes.
bool is_valid_at(const Token* token, int64_t now) { return token->time_expiry == 0 || token->time_expiry > now; }

int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A function-local static is built on first use, so other static initialisers can call this in
// whatever order they run.
Module& module() {
  static Module state;
  return state;
}

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> auth_logger = create_logger("auth");
  return auth_logger;
}

void set_clock(Clock clock) { module().clock = clock; }

// An installed clock replaces the system time, and a null one brings it back. The functions here
// that issue or check tokens take their time from this call.
int64_t now_ms() { return module().clock ? module().clock() : system_now_ms(); }

void set_machine_fingerprint(const Hash& fingerprint) {
  module().fingerprint = fingerprint;
  module().has_fingerprint = true;
}

// Combines the seed in the database with the machine's fingerprint, so changing either one yields
// another key and existing encrypted rows no longer decrypt. The fingerprint is computed on first
// need and then kept.
bool machine_key(DriveDB::Txn txn, Hash* out) {
  ConstArray<unsigned char> seed;
  if (!DriveDB::get_machine_seed(txn, &seed)) return false;
  if (!module().has_fingerprint) set_machine_fingerprint(get_machine_fingerprint());
  *out = compute_machine_key(seed, module().fingerprint);
  return true;
}

// Replaces an entry with the same key or appends one, which is what keeps the cache to one entry
// per key. The returned pointer is to the cache's copy, not to the argument.
const Token* token_cache_store(const Token* token) {
  if (Box<Token>* box = cache_find(token->type.get(), token->uri.get())) {
    box->store(token);
    return box->get();
  }
  token_cache().push_back(Box<Token>::create(token));
  return token_cache().back().get();
}

void token_cache_remove(ConstArray<char> type, ConstArray<char> uri) {
  auto& cache = token_cache();
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (same_key(it->get(), type, uri)) {
      cache.erase(it);
      // Stopping here is enough because keys are unique, and needed because the erase invalidated
      // the iterator. A missing key is no error.
      return;
    }
  }
}

uint64_t token_cache_size() { return token_cache().size(); }

void clear_token_cache() {
  token_cache().clear();
  plain_rows().clear();
}

// False covers a missing row, a failed decryption and an expired token. In the expired case out
// has been set all the same, so callers must go by the return value.
bool get_token(DriveDB::Txn txn, ConstArray<char> type, ConstArray<char> uri, const Token** out) {
  int64_t now = now_ms();
  if (Box<Token>* box = cache_find(type, uri)) {
    *out = box->get();
    return is_valid_at(*out, now);
  }
  AllocatorFixed<2048> scratch;
  const Token* stored = TokenRows::lookup(txn, &scratch, type, uri);
  if (!stored) return false;
  if (!Token::is_encrypted(stored)) {
    // Only decrypted values are worth caching; a plain row is read again
    // every time.
    *out = hold_plain_row(stored);
    return is_valid_at(*out, now);
  }
  Hash key;
  if (!machine_key(txn, &key)) return false;
  ConstArray<char> value;
  if (!Token::get_value(stored, &scratch, &value, &key)) return false;
  TokenBuilder builder(&scratch);
  builder.set_type(type);
  builder.set_uri(uri);
  builder.set_time_issued(stored->time_issued);
  builder.set_time_expiry(stored->time_expiry);
  builder.set_value_plain(value);
  *out = token_cache_store(builder.finish());
  return is_valid_at(*out, now);
}

bool get_drive_token(DriveDB::Txn txn, uint32_t drive_number, const Token** out) {
  AuthDrive drive;
  if (!module().drives || !module().drives->lookup(txn, drive_number, &drive)) return false;
  if (drive.remote_uri.empty()) return false;
  return get_token(txn, str(DRIVE_TOKEN_TYPE), drive.remote_uri, out);
}

bool get_token_by_type(DriveDB::Txn txn, ConstArray<char> type, const Token** out) {
  for (Box<Token>& box : token_cache()) {
    if (box->type.get() == type) {
      *out = box.get();
      return true;
    }
  }
  AllocatorFixed<1024> scratch;
  Array<const Token*> tokens;
  if (!TokenRows::lookup_all(txn, &scratch, &tokens)) return false;
  for (const Token* token : tokens) {
    // The first row of this type decides the outcome. If get_token rejects it, later rows of the
    // same type are not tried.
    if (token->type.get() == type) return get_token(txn, type, token->uri.get(), out);
  }
  return false;
}

bool put_token(ConstArray<char> type, ConstArray<char> uri, ConstArray<char> value, const Token** out) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  AllocatorFixed<4096> scratch;
  int64_t time_issued = now_ms();
  // Values that do not decode as a JWT keep these defaults: issued now, no expiry.
  int64_t time_expiry = 0;
  JWT jwt;
  if (JWT::decode(&scratch, value, &jwt)) {
    time_issued = jwt.payload.iat;
    time_expiry = jwt.payload.exp;
  }
  // Two records are built from the same fields: the plain one is for the cache, the encrypted one
  // for the table.
  TokenBuilder plain_builder(&scratch);
  plain_builder.set_type(type);
  plain_builder.set_uri(uri);
  plain_builder.set_time_issued(time_issued);
  plain_builder.set_time_expiry(time_expiry);
  plain_builder.set_value_plain(value);
  const Token* plain = plain_builder.finish();

  Hash key;
  if (!machine_key(txn, &key)) {
    DriveDB::txn_abort(&txn);
    return false;
  }
  TokenBuilder stored_builder(&scratch);
  stored_builder.set_type(type);
  stored_builder.set_uri(uri);
  stored_builder.set_time_issued(time_issued);
  stored_builder.set_time_expiry(time_expiry);
  stored_builder.set_value_encrypted(key, value);
  if (!TokenRows::insert(txn, stored_builder.finish())) {
    DriveDB::txn_abort(&txn);
    logger()->critical("failed to insert token");
    return false;
  }
  if (!DriveDB::txn_commit(&txn)) {
    logger()->critical("failed to insert token");
    return false;
  }
  // Storing after the commit means a failed write leaves the earlier cached token in place. The
  // cache makes its own copy, as plain lives in scratch.
  const Token* cached = token_cache_store(plain);
  if (out) *out = cached;
  return true;
}

bool del_token(ConstArray<char> type, ConstArray<char> uri) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  if (!TokenRows::remove(txn, type, uri)) {
    DriveDB::txn_abort(&txn);
    return false;
  }
  if (!DriveDB::txn_commit(&txn)) return false;
  // Dropped after the commit, so a failed delete leaves cache and row in agreement.
  token_cache_remove(type, uri);
  return true;
}

}  // namespace Auth
