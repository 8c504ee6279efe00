// DriveDBWrap: the script class DriveDB, through which the desktop
// application opens the daemon's drive database directly, beside the
// running daemon, and reads it without the IPC channel.
//
// Every call works in a short transaction of its own (or in the one the
// instance holds while a call that began it runs), so the daemon in its own
// process keeps working on the same database; LMDB's lock file arbitrates.
// Transactions never outlive a call: between calls the instance holds no
// reader slot and no write lock.
//
// Thread safety: every method runs on the script thread of the environment
// that made the instance; the class takes no lock of its own.
#pragma once

#include <napi.h>

#include <exception>

#include "abstract/base/defer.h"
#include "common/db/drive_db.h"
#include "common/os/file.h"
#include "vemrafs/bindings/script_errors.h"

class DriveDBWrap : public Napi::ObjectWrap<DriveDBWrap> {
 public:
  // The class "DriveDB" with its instance methods, for the environment.
  static Napi::Function Init(Napi::Env env);

  // Called as new DriveDB(...): the arguments are ignored; the instance
  // starts closed.
  explicit DriveDBWrap(const Napi::CallbackInfo& info);
  // Run when the script object is collected: closes an open database.
  ~DriveDBWrap() override;

  DriveDBWrap(const DriveDBWrap&) = delete;
  DriveDBWrap& operator=(const DriveDBWrap&) = delete;

  // The instance behind value when it is a DriveDB object of this module
  // (recognised by its type tag), else null.
  static DriveDBWrap* from_value(Napi::Value value);

  bool database_is_open() const { return is_open; }
  DriveDB* database() { return &db; }

  // Work of the instance that uses the database from the host's worker
  // pool (snapshots, model workers): counted in when it is queued and out
  // when its result has been delivered. open and close refuse while the
  // count is not 0, so the environment is never closed under such work.
  void background_task_started() { background_tasks++; }
  void background_task_finished() { background_tasks--; }

 private:
  Napi::Value open(const Napi::CallbackInfo& info);
  Napi::Value close(const Napi::CallbackInfo& info);
  Napi::Value getVersion(const Napi::CallbackInfo& info);
  // drive_db_lookups.cpp
  Napi::Value getGlobals(const Napi::CallbackInfo& info);
  Napi::Value getAllDrives(const Napi::CallbackInfo& info);
  Napi::Value getAllTokens(const Napi::CallbackInfo& info);
  Napi::Value lookupDrive(const Napi::CallbackInfo& info);
  Napi::Value lookupObject(const Napi::CallbackInfo& info);
  Napi::Value lookupObjectRefs(const Napi::CallbackInfo& info);
  Napi::Value lookupBlob(const Napi::CallbackInfo& info);
  Napi::Value lookupBlobRefs(const Napi::CallbackInfo& info);
  Napi::Value lookupInode(const Napi::CallbackInfo& info);
  Napi::Value lookupObjectRaw(const Napi::CallbackInfo& info);
  Napi::Value lookupBlobRaw(const Napi::CallbackInfo& info);
  Napi::Value lookupInodeRaw(const Napi::CallbackInfo& info);
  // drive_db_snapshot.cpp
  Napi::Value getAllDraftBlobs(const Napi::CallbackInfo& info);
  Napi::Value createSnapshot(const Napi::CallbackInfo& info);
  // Settings
  Napi::Value getMaxCacheSize(const Napi::CallbackInfo& info);
  Napi::Value setMaxCacheSize(const Napi::CallbackInfo& info);
  Napi::Value getCacheClearRatio(const Napi::CallbackInfo& info);
  Napi::Value setCacheClearRatio(const Napi::CallbackInfo& info);
  Napi::Value getCacheCleanInterval(const Napi::CallbackInfo& info);
  Napi::Value setCacheCleanInterval(const Napi::CallbackInfo& info);
  Napi::Value getCacheRootDir(const Napi::CallbackInfo& info);
  Napi::Value setCacheRootDir(const Napi::CallbackInfo& info);
  Napi::Value setMaxDownloadSpeed(const Napi::CallbackInfo& info);
  Napi::Value setMaxUploadSpeed(const Napi::CallbackInfo& info);
  Napi::Value getMaxDownloadSpeed(const Napi::CallbackInfo& info);
  Napi::Value getMaxUploadSpeed(const Napi::CallbackInfo& info);

  void close_database();
  // Throws "<method>() failed: a background task is still running" while
  // background work of the instance is queued or running, and "<method>()
  // failed: a call of the instance is still running" when called from
  // script code that a call of the instance runs (a getter or setter it
  // reaches while it reads its arguments or builds its result).
  void refuse_while_busy(Napi::Env env, const char* method) const;

  // A setter taking one number: fails with the not-open text, then with
  // the argument text unless there is exactly one number; then writes
  // set(txn, value) under the write transaction protocol.
  template <typename Set>
  Napi::Value set_number(const Napi::CallbackInfo& info, const char* method, const char* name, Set&& set) {
    Napi::Env env = info.Env();
    if (!is_open) throw not_open_error(env, method);
    if (info.Length() != 1 || !info[0].IsNumber()) throw argument_error(env, method, name, "number");
    Napi::Number value = info[0].As<Napi::Number>();
    with_write_txn(env, method, [&](DriveDB::Txn write) { return set(write, value); });
    return env.Undefined();
  }

 public:
  // Also for the module's model functions, which work in the same held
  // transaction.
  // Reading calls: fails with method's not-open text when closed; uses the
  // held transaction, or begins a READONLY one that ends (aborted) when the
  // call ends, by whatever path. work(txn) checks the call's argument,
  // reads, and builds its whole result before the transaction ends: the
  // records it reads point into the database map.
  template <typename Work>
  auto with_read_txn(Napi::Env env, const char* method, Work&& work) {
    if (!is_open) throw not_open_error(env, method);
    // Script code the work runs must not close the database under it.
    calls_in_progress++;
    DEFER { calls_in_progress--; };
    bool began = false;
    if (!txn) {
      try {
        txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
      } catch (const std::exception& thrown) {
        throw begin_readonly_error(env, thrown);
      }
      began = true;
    }
    DEFER {
      if (began) DriveDB::txn_abort(&txn);
    };
    return work(txn);
  }

  // Writing calls, once the caller has checked the open state and its
  // argument: set(child) writes in a READWRITE transaction of the call's
  // own, nested in the held transaction when that is a READWRITE one, and
  // returns whether the write was taken. Committed on success; aborted on
  // any failure, which leaves the database unchanged.
  template <typename Set>
  void with_write_txn(Napi::Env env, const char* method, Set&& set) {
    calls_in_progress++;
    DEFER { calls_in_progress--; };
    DriveDB::Txn parent;
    if (txn && txn.type == DriveDB::Txn::READWRITE) parent = txn;
    DriveDB::Txn own;
    try {
      own = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE, parent);
    } catch (const std::exception& thrown) {
      throw begin_readwrite_error(env, thrown);
    }
    DEFER { DriveDB::txn_abort(&own); };
    if (!set(own)) throw operation_error(env, method);
    if (!DriveDB::txn_commit(&own)) throw commit_error(env);
  }

 private:
  DriveDB db{};  // valid while is_open
  bool is_open = false;
  // The data file this instance claimed (open_databases.h); valid while
  // is_open.
  OSFile::FileId data_file{};
  // Empty between calls; during a reading call that began it, its READONLY
  // transaction.
  DriveDB::Txn txn;
  // Background work of the instance queued or running.
  int background_tasks = 0;
  // Calls of the instance (or of the model functions on it) that are
  // running: more than one when script code one of them runs calls
  // another.
  int calls_in_progress = 0;
};

// Sets the export "DriveDB".
void export_drive_db(Napi::Env env, Napi::Object exports);
