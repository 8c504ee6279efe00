// The typed accessors of the "global" table. Keys are the setting names'
// bytes without a terminator; values are the types' in-memory bytes.
#include <cstring>

#include "common/db/drive_db.h"

namespace {

// These strings are the row keys already stored in databases. Changing one makes the old row
// unreachable: its getter then reports a missing value or falls back to a default, without any
// error.
constexpr const char* KEY_NEXT_INO = "next_ino";
constexpr const char* KEY_DB_VERSION = "db_version";
constexpr const char* KEY_MACHINE_ID = "machine_id";
constexpr const char* KEY_MACHINE_SEED = "machine_seed";
constexpr const char* KEY_MAX_CACHE_SIZE = "max_cache_size";
constexpr const char* KEY_CACHE_CLEAR_RATIO = "cache_clear_ratio";
constexpr const char* KEY_CACHE_CLEAN_INTERVAL = "cache_clean_interval";
constexpr const char* KEY_MAX_RECV_SPEED_LARGE = "max_recv_speed_large";
constexpr const char* KEY_MAX_SEND_SPEED_LARGE = "max_send_speed_large";
constexpr const char* KEY_CACHE_ROOT_DIR = "cache_root_dir";
constexpr const char* KEY_IPC_PORT = "ipc_port";
// Spelled so in every existing database; do not correct it.
constexpr const char* KEY_IPC_SUBPROTOCOL = "ipc_subprotol";
constexpr const char* KEY_CLIENT_PID = "client_pid";
constexpr const char* KEY_HOST_EXECUTABLE = "host_executable";
constexpr const char* KEY_MOUNT_CONFIGURED = "mount_configured";

constexpr uint8_t MOUNT_CONFIGURED_VALUE = 1;

// MDB_val has no const form, hence the cast; LMDB only reads the key bytes. The length leaves out
// the terminating zero, so "next_ino" becomes an 8-byte key.
MDB_val key_of(const char* name) { return {std::strlen(name), const_cast<char*>(name)}; }

// The stored bytes of a setting, or false when the row is missing.
bool read_setting(DriveDB::Txn txn, const char* name, MDB_val* value) {
  MDB_val key = key_of(name);
  // Every nonzero code counts as missing, so callers cannot tell a read error from an absent row.
  // On success value points into LMDB's own memory and holds only until the next write in this
  // transaction or its end.
  return mdb_get(txn.txn, txn.db->dbi_global, &key, value) == 0;
}

// Flags of 0 let mdb_put replace an existing row. The write is noted before the attempt, so it is
// noted even when mdb_put fails.
bool write_setting(DriveDB::Txn txn, const char* name, const void* bytes, size_t size) {
  MDB_val key = key_of(name);
  MDB_val value{size, const_cast<void*>(bytes)};
  DriveDB::note_write();
  return mdb_put(txn.txn, txn.db->dbi_global, &key, &value, 0) == 0;
}

bool delete_setting(DriveDB::Txn txn, const char* name) {
  MDB_val key = key_of(name);
  DriveDB::note_write();
  // False also covers a row that was not there, because mdb_del answers MDB_NOTFOUND for it.
  return mdb_del(txn.txn, txn.db->dbi_global, &key, nullptr) == 0;
}

// A fixed-size value: false (out untouched) when missing or of another size.
template <typename T>
bool read_fixed(DriveDB::Txn txn, const char* name, T* out) {
  MDB_val value;
  if (!read_setting(txn, name, &value) || value.mv_size != sizeof(T)) return false;
  // Copied instead of read through a T pointer, because LMDB does not promise that value bytes are
  // aligned for T.
  std::memcpy(out, value.mv_data, sizeof(T));
  return true;
}

// The result is true in every case, so the getters built on this cannot fail: a missing row, a row
// of another size and a read error all yield the fallback. T is deduced from both fallback and
// out, so their types must agree exactly.
template <typename T>
bool read_fixed_or(DriveDB::Txn txn, const char* name, T fallback, T* out) {
  if (!read_fixed(txn, name, out)) *out = fallback;
  return true;
}

// T decides the stored width, and read_fixed rejects any other width. A setter and its getter must
// therefore use the same type: a value written as int32_t would be missing to a getter of int64_t.
template <typename T>
bool write_fixed(DriveDB::Txn txn, const char* name, T value) {
  return write_setting(txn, name, &value, sizeof(T));
}

// Nothing is copied: out is a view of LMDB's memory with the short lifetime described in
// read_setting, so a caller that needs the bytes longer must copy them. A row of zero length still
// gives true, with an empty array.
template <typename T>
bool read_bytes(DriveDB::Txn txn, const char* name, ConstArray<T>* out) {
  MDB_val value;
  if (!read_setting(txn, name, &value)) return false;
  *out = {value.mv_size / sizeof(T), static_cast<const T*>(value.mv_data)};
  return true;
}

template <typename T>
bool write_bytes(DriveDB::Txn txn, const char* name, ConstArray<T> bytes) {
  // The array's size counts elements while LMDB wants bytes, hence the multiplication; read_bytes
  // divides by the same sizeof.
  return write_setting(txn, name, bytes.data, bytes.size * sizeof(T));
}

}  // namespace

bool DriveDB::next_ino(Txn txn, uint64_t* out) {
  // The starting value when no row exists, since read_fixed then leaves next alone. The first call
  // hands out 1 and stores 2; with 41 stored, a call hands out 41 and stores 42.
  uint64_t next = 1;
  read_fixed(txn, KEY_NEXT_INO, &next);
  *out = next;
  // The row holds the next free number, not the last one used. The increment belongs to the
  // caller's transaction, so an abort takes it back and the same number is handed out again. On
  // false, out has been written but the number is not reserved.
  return write_fixed<uint64_t>(txn, KEY_NEXT_INO, next + 1);
}

// Leaves the same state as a missing row does for next_ino: the following call hands out 1.
bool DriveDB::next_ino_reset(Txn txn) { return write_fixed<uint64_t>(txn, KEY_NEXT_INO, 1); }

// Looks at the counter without advancing it. Unlike next_ino, it reports a missing row as false
// instead of assuming 1.
bool DriveDB::get_next_ino(Txn txn, uint64_t* out) { return read_fixed(txn, KEY_NEXT_INO, out); }

bool DriveDB::get_db_version(Txn txn, int32_t* major, int32_t* minor, int32_t* patch) {
  // The three numbers are stored as one Semver, so they are read together or not at all, and on
  // failure none of the outputs is touched.
  Semver version;
  if (!read_fixed(txn, KEY_DB_VERSION, &version)) return false;
  *major = version.major;
  *minor = version.minor;
  *patch = version.patch;
  return true;
}

bool DriveDB::set_db_version(Txn txn, int32_t major, int32_t minor, int32_t patch) {
  return write_fixed(txn, KEY_DB_VERSION, Semver{major, minor, patch});
}

bool DriveDB::get_machine_id(Txn txn, Hash* out) { return read_fixed(txn, KEY_MACHINE_ID, out); }

bool DriveDB::set_machine_id(Txn txn, const Hash& id) { return write_fixed(txn, KEY_MACHINE_ID, id); }

bool DriveDB::get_machine_seed(Txn txn, ConstArray<unsigned char>* out) {
  return read_bytes(txn, KEY_MACHINE_SEED, out);
}

bool DriveDB::set_machine_seed(Txn txn, ConstArray<unsigned char> seed) {
  return write_bytes(txn, KEY_MACHINE_SEED, seed);
}

bool DriveDB::get_max_cache_size(Txn txn, uint64_t* mib) {
  return read_fixed_or(txn, KEY_MAX_CACHE_SIZE, DEFAULT_MAX_CACHE_SIZE_MIB, mib);
}

bool DriveDB::set_max_cache_size(Txn txn, uint64_t mib) { return write_fixed(txn, KEY_MAX_CACHE_SIZE, mib); }

bool DriveDB::get_cache_clear_ratio(Txn txn, double* ratio) {
  return read_fixed_or(txn, KEY_CACHE_CLEAR_RATIO, DEFAULT_CACHE_CLEAR_RATIO, ratio);
}

bool DriveDB::set_cache_clear_ratio(Txn txn, double ratio) {
  return write_fixed(txn, KEY_CACHE_CLEAR_RATIO, ratio);
}

bool DriveDB::get_cache_clean_interval(Txn txn, int64_t* ms) {
  return read_fixed_or(txn, KEY_CACHE_CLEAN_INTERVAL, DEFAULT_CACHE_CLEAN_INTERVAL_MS, ms);
}

bool DriveDB::set_cache_clean_interval(Txn txn, int64_t ms) {
  return write_fixed(txn, KEY_CACHE_CLEAN_INTERVAL, ms);
}

bool DriveDB::get_max_recv_speed_large(Txn txn, int64_t* bytes_per_second) {
  // The type is spelled out because the literal 0 is an int and would clash with the int64_t
  // output when T is deduced.
  return read_fixed_or<int64_t>(txn, KEY_MAX_RECV_SPEED_LARGE, 0, bytes_per_second);
}

bool DriveDB::set_max_recv_speed_large(Txn txn, int64_t bytes_per_second) {
  return write_fixed(txn, KEY_MAX_RECV_SPEED_LARGE, bytes_per_second);
}

bool DriveDB::get_max_send_speed_large(Txn txn, int64_t* bytes_per_second) {
  return read_fixed_or<int64_t>(txn, KEY_MAX_SEND_SPEED_LARGE, 0, bytes_per_second);
}

bool DriveDB::set_max_send_speed_large(Txn txn, int64_t bytes_per_second) {
  return write_fixed(txn, KEY_MAX_SEND_SPEED_LARGE, bytes_per_second);
}

bool DriveDB::get_cache_root_dir(Txn txn, ConstArray<char>* out) { return read_bytes(txn, KEY_CACHE_ROOT_DIR, out); }

bool DriveDB::set_cache_root_dir(Txn txn, ConstArray<char> path) {
  return write_bytes(txn, KEY_CACHE_ROOT_DIR, path);
}

bool DriveDB::get_ipc_address(Txn txn, uint16_t* port, ConstArray<char>* subprotocol) {
  // Both rows must exist for an address. When only the subprotocol is missing the result is false
  // although port has already been written, so the outputs count only on true.
  if (!read_fixed(txn, KEY_IPC_PORT, port)) return false;
  return read_bytes(txn, KEY_IPC_SUBPROTOCOL, subprotocol);
}

bool DriveDB::set_ipc_address(Txn txn, uint16_t port, ConstArray<char> subprotocol) {
  // The address spans two rows. If the second write fails, the new port stays in the transaction
  // until the caller aborts it.
  if (!write_fixed(txn, KEY_IPC_PORT, port)) return false;
  return write_bytes(txn, KEY_IPC_SUBPROTOCOL, subprotocol);
}

bool DriveDB::del_ipc_address(Txn txn) {
  // The port row goes first, and get_ipc_address needs it, so a subprotocol row left by itself
  // does not count as an address.
  if (!delete_setting(txn, KEY_IPC_PORT)) return false;
  return delete_setting(txn, KEY_IPC_SUBPROTOCOL);
}

bool DriveDB::get_client_pid(Txn txn, uint64_t* pid) { return read_fixed(txn, KEY_CLIENT_PID, pid); }

bool DriveDB::set_client_pid(Txn txn, uint64_t pid) { return write_fixed(txn, KEY_CLIENT_PID, pid); }

bool DriveDB::del_client_pid(Txn txn) { return delete_setting(txn, KEY_CLIENT_PID); }

bool DriveDB::get_host_executable(Txn txn, ConstArray<char>* out) {
  return read_bytes(txn, KEY_HOST_EXECUTABLE, out);
}

bool DriveDB::set_host_executable(Txn txn, ConstArray<char> path) {
  return write_bytes(txn, KEY_HOST_EXECUTABLE, path);
}

bool DriveDB::get_mount_is_configured(Txn txn) {
  uint8_t value = 0;
  // A missing row, a row of another size and a stored 0 all read as not configured.
  return read_fixed(txn, KEY_MOUNT_CONFIGURED, &value) && value != 0;
}

bool DriveDB::set_mount_is_configured(Txn txn, bool configured) {
  // "Configured" is a row holding 1, and "not configured" is the absence of the row. Clearing a
  // flag that was never set therefore returns false, from the delete that found nothing.
  if (configured) return write_fixed(txn, KEY_MOUNT_CONFIGURED, MOUNT_CONFIGURED_VALUE);
  return delete_setting(txn, KEY_MOUNT_CONFIGURED);
}
