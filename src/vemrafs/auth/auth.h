// Auth: the token store and the refresh of drive tokens.
//
// Token store: tokens authorise this machine towards drive servers. They
// live in the database's "tokens" table with their values encrypted under
// the machine key (SHA-256 of the machine fingerprint and the database's
// machine seed), so a database copied to another computer cannot reveal
// them. A plain copy of every encrypted token read or stored is kept in a
// process-wide cache, at most one per (type, URI), so each value is
// decrypted once per process. Pointers handed out stay valid until that
// entry is replaced or removed or the cache is cleared (cached copies), or
// until the transaction ends (plain stored tokens, which are never cached).
//
// Refresh: every REFRESH_INTERVAL_MS (and at init and on CONFIG_CHANGE) a
// pass deletes expired tokens and starts one authentication request for
// each drive whose drive token is missing or expires within
// REFRESH_MARGIN_MS. A request fetches the server's "/auth-options", runs
// the first registered scheme (auth_options.h), stores the token, may
// update the drive's user and dispatches AUTH_TOKEN_CHANGE. Network and
// answer failures put the drive's URI into an exponential backoff.
//
// Thread safety: main event loop only; no locks. None of these functions
// may be called while the calling thread holds a read-write transaction,
// except get_token, get_drive_token and get_token_by_type, which use the
// transaction they are given: put_token, del_token and the refresh begin
// read-write transactions of their own, and LMDB's writer lock is not
// re-entrant.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "abstract/types/hash.h"
#include "abstract/types/token.h"
#include "common/db/drive_db.h"
#include "vemrafs/auth/auth_drives.h"
#include "vemrafs/auth/auth_http.h"
#include "vemrafs/auth/auth_result.h"

namespace Auth {

// Wall clock in milliseconds since the epoch; tests install their own.
using Clock = int64_t (*)();
// Installs clock (null: the system clock).
void set_clock(Clock clock);
int64_t now_ms();

// --- Token store (global::db) ---

// The machine fingerprint the machine key is derived from. init reads it
// from the machine; tests set it directly.
void set_machine_fingerprint(const Hash& fingerprint);

// Finds the token of (type, uri) and sets *out. True when it exists and is
// valid now (expiry 0 or later than now); false with *out set when it has
// expired; false with *out untouched when there is none, the machine seed
// is missing or the value does not decrypt.
bool get_token(DriveDB::Txn txn, ConstArray<char> type, ConstArray<char> uri, const Token** out);
// The drive token of the drive (its remote URI as the token's URI); false
// when the drive is missing or has no remote URI.
bool get_drive_token(DriveDB::Txn txn, uint32_t drive_number, const Token** out);
// The first token of that type whatever its URI: a cached copy (true at
// once), else the first stored one in table order resolved by get_token.
bool get_token_by_type(DriveDB::Txn txn, ConstArray<char> type, const Token** out);
// Stores a token encrypted in a read-write transaction of its own; its times
// are the value's "iat" and "exp" when it is a JWT, else now and 0 (never
// expires). *out (when given) is the cached plain copy. False (nothing
// changed) when the seed is missing or the write fails.
bool put_token(ConstArray<char> type, ConstArray<char> uri, ConstArray<char> value, const Token** out);
// Deletes a token in a read-write transaction of its own; the cached copy
// goes only when the row was deleted and committed.
bool del_token(ConstArray<char> type, ConstArray<char> uri);
// Frees every cached copy.
void clear_token_cache();

// The cache's two operations: store copies the record over the entry of its
// key (or appends one) and returns the copy; remove erases the entry of the
// key, keeping the order of the others.
const Token* token_cache_store(const Token* token);
void token_cache_remove(ConstArray<char> type, ConstArray<char> uri);
// Number of cached copies (for diagnostics and tests).
uint64_t token_cache_size();

// --- Refresh ---

inline constexpr int64_t REFRESH_INTERVAL_MS = 10000;
// A drive token expiring sooner than this is renewed.
inline constexpr int64_t REFRESH_MARGIN_MS = 30000;
inline constexpr int64_t BACKOFF_BASE_MS = 10000;
inline constexpr int BACKOFF_MAX_EXPONENT = 12;
inline constexpr int64_t BACKOFF_MAX_MS = 3600000;

// The backoff delay after n counted failures: min(2^min(n, 12) x 10 s, 1 h).
int64_t backoff_delay_ms(int attempts);

// Starts the refresh: remembers the backends (owned by the caller, alive
// until destroy), reads the machine fingerprint, listens for CONFIG_CHANGE,
// creates the refresh timer on the main loop and runs one pass at once.
// REQUIRES: global::db is open.
void init(AuthHttp* http, AuthDrives* drives);
// Stops the timer and the listener. Requests still pending are dropped:
// their HTTP requests are aborted and their completions, when they arrive,
// only free their own state; no event is dispatched for them.
void destroy();

// The refresh pass; also the timer's handler. A set error code (the timer
// was cancelled) does nothing.
void refresh_all_tokens(const std::error_code& error);

// Pending requests and backoff, for diagnostics and tests.
uint64_t pending_request_count();
bool request_pending(uint32_t drive_number);
struct BackoffState {
  int attempts = 0;
  int64_t last_failure_ms = 0;
};
// False when the URI has no backoff entry.
bool backoff_state(const std::string& uri, BackoffState* out);
// Forgets every backoff entry and cached option (tests, config reset).
void reset_state();

}  // namespace Auth
