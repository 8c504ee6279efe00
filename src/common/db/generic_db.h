// GenericDB: one LMDB environment on disk, its named tables and the
// transaction value every other subsystem reads and writes it through.
//
// The daemon, the command-line program and the desktop addon all open the
// same database with the same settings; LMDB's lock file coordinates them
// across processes.
//
// Two on-disk forms:
//   directory form     <dir>/data.mdb and <dir>/lock.mdb
//   single-file form   <path> and <path>-lock (OPEN_SINGLE_FILE)
//
// Thread safety: a GenericDB is opened and closed by its owner while no
// transaction exists on it; in between any thread may begin transactions.
// The environment is opened with MDB_NOTLS, so reader slots belong to
// transactions, not threads: a read-only transaction may be begun on one
// thread and used or ended on another, and a thread may hold several.
//
// Read-write transactions are serialised by LMDB's writer lock, which spans
// threads and processes and is NOT re-entrant: a thread that holds a
// read-write transaction must never begin another top-level one (a second
// read-write begin on the same thread waits for itself forever). Use the
// nested form to get a child of the transaction it holds.
#pragma once

#include <lmdb.h>

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/base/assert.h"
#include "common/os/path.h"

struct GenericDB {
  // Open flags shared by every database kind (DriveDB adds its own bits).
  static constexpr uint8_t OPEN_CREATE = 0x04;       // create directory, data file and tables
  static constexpr uint8_t OPEN_SINGLE_FILE = 0x10;  // the path names the data file itself

  enum OpenResult : int {
    SUCCESS = 0,
    ERR_DOESNT_EXIST = 1,
    ERR_ALREADY_EXISTS = 2,
    ERR_CREATE_DIRECTORY = 3,
    ERR_NOT_A_DIRECTORY = 4,
    ERR_NOT_A_FILE = 5,
    ERR_INTERNAL = 6,
    ERR_DB_OPEN = 7,
    ERR_DB_CREATE = 8,
    ERR_INVALID_DATA = 9,
    ERR_VERSION_TOO_OLD = 10,  // has a text; nothing returns it
    ERR_VERSION_TOO_NEW = 11,
    ERR_MIGRATE_NECESSARY = 12,
    ERR_MIGRATE_FAILED = 13,
  };

  // Called with an environment about to close, so that state a database
  // kind keeps beside it in memory goes with it (DriveDB's kept inode
  // stamps). Set once, during static initialisation.
  static inline void (*environment_closing)(MDB_env* env) = nullptr;

  // Environment limits, identical in every process that opens the database.
  static constexpr unsigned int MAX_TABLES = 16;
  static constexpr unsigned int MAX_READERS = 1024;
  static constexpr size_t MAP_SIZE = 0x800000000;  // 32 GiB of address space, not disk
  // The files and the directory are the owner's only (OSFile's creation
  // permissions): they hold the user's drive contents and tokens.

  // How a transaction begin waits while every reader slot is taken. The
  // process-wide value starts at READER_WAIT_DEFAULT; tests shorten it
  // before they begin transactions.
  struct ReaderWait {
    int min_sleep_ms;
    int max_sleep_ms;  // inclusive
    int64_t give_up_after_ms;
  };
  static constexpr ReaderWait READER_WAIT_DEFAULT{10, 70, 30000};
  static inline ReaderWait reader_wait = READER_WAIT_DEFAULT;

  // A transaction of database DB_t, passed by value. Copies share the LMDB
  // handle; committing or aborting through one copy clears only that copy,
  // so exactly one holder (the one that began it, or a command that was
  // handed it) commits or aborts it.
  template <typename DB_t>
  struct Txn {
    enum Type : int32_t { READONLY = 0, READWRITE = 1 };

    Type type = READONLY;
    DB_t* db = nullptr;
    MDB_txn* txn = nullptr;
    // The database's write count (DriveDB::writes) when the transaction
    // began; a child inherits its parent's. NEVER_UNWRITTEN where nobody
    // took it: the transaction then never counts as unwritten.
    static constexpr uint64_t NEVER_UNWRITTEN = UINT64_MAX;
    uint64_t writes_at_begin = NEVER_UNWRITTEN;

    explicit operator bool() const { return txn != nullptr; }
  };

  // Heap copies of the two paths, each followed by a zero byte that size
  // excludes, owned by the structure; empty when closed.
  OSPath data_path;
  OSPath lock_path;
  MDB_env* env = nullptr;

  // Opens (or with OPEN_CREATE creates) the environment at path. On failure
  // db is left zeroed and needs no close.
  static OpenResult open(OSPath path, uint8_t flags, GenericDB* db);

  // Opens or creates one named table inside the caller's read-write
  // transaction and installs the comparators (either may be null for
  // LMDB's default). LMDB does not store comparators, so every process
  // must install them on every open. Logs and returns false on failure.
  static bool open_table(MDB_txn* txn, const char* name, MDB_dbi* dbi, unsigned int lmdb_flags,
                         MDB_cmp_func* cmp, MDB_cmp_func* dupcmp);
  // The same in a short read-write transaction of its own.
  // REQUIRES: the calling thread holds no read-write transaction on db.
  static bool open_table(GenericDB* db, const char* name, MDB_dbi* dbi, unsigned int lmdb_flags,
                         MDB_cmp_func* cmp, MDB_cmp_func* dupcmp);

  // Closes the environment, frees both paths and zeroes db. Null is ignored.
  // REQUIRES: no transaction on db remains.
  static void close(GenericDB* db);

  // Writes a compacting copy of the whole environment into the new file
  // (it must not exist). False on failure, leaving no file behind.
  static bool create_snapshot(GenericDB* db, OSPath file);

  // The enumerator's name, "ERR_UNKNOWN" for any other value.
  static const char* open_result_to_string(OpenResult result);

  // Begins a top-level transaction, or with a parent a child of it. Never
  // returns a transaction without a handle: when LMDB refuses (after the
  // reader-slot wait) the failure is logged and the process ends with exit
  // status 1 or, when the addon's target flag is set, std::runtime_error
  // "mdb_txn_begin() failed" is thrown.
  // REQUIRES: parent is empty, or an open read-write transaction of db and
  //           type is READWRITE.
  // A thread that holds a read-write transaction must not call this without
  // passing that transaction as parent: LMDB's writer lock is not
  // re-entrant and the call would wait for itself.
  template <typename DB_t>
  static Txn<DB_t> txn_begin(DB_t* db, typename Txn<DB_t>::Type type, Txn<DB_t> parent) {
    VEMRAFS_ASSERT_MSG(!parent || (parent.db == db && parent.type == Txn<DB_t>::READWRITE &&
                                   parent.type == type),
                       "!parent || (parent.db == db && parent.type == GenericDB::Txn<DB_t>::READWRITE "
                       "&& parent.type == type)");
    Txn<DB_t> result{type, db, nullptr};
    result.txn = begin_top_level(db->env, parent.txn, type == Txn<DB_t>::READONLY);
    return result;
  }

  // Whether the calling thread holds a top-level read-write transaction
  // begun through txn_begin that has not ended (through a database kind's
  // txn_commit or txn_abort, which call txn_ending).
  static bool thread_holds_writer();
  // Called with a transaction's handle just before it is committed or
  // aborted.
  static void txn_ending(MDB_txn* txn);

  // Begins a read-write child inside parent. Committing the child makes its
  // changes part of the parent; aborting discards them and leaves the parent
  // usable. A child that cannot begin ends the process whatever the target
  // flags say.
  // REQUIRES: parent holds an open read-write transaction.
  template <typename DB_t>
  static Txn<DB_t> txn_begin(Txn<DB_t> txn_parent) {
    VEMRAFS_ASSERT_MSG(txn_parent.txn && txn_parent.type == Txn<DB_t>::READWRITE,
                       "txn_parent.txn && txn_parent.type == GenericDB::Txn<DB_t>::READWRITE");
    Txn<DB_t> result{Txn<DB_t>::READWRITE, txn_parent.db, nullptr, txn_parent.writes_at_begin};
    result.txn = begin_nested(txn_parent.db->env, txn_parent.txn);
    return result;
  }

 private:
  static MDB_txn* begin_top_level(MDB_env* env, MDB_txn* parent, bool read_only);
  static MDB_txn* begin_nested(MDB_env* env, MDB_txn* parent);
};
