/*
 * Gives scripts a DriveDB object over one database directory: opening and closing it, its stored
 * version and its settings. open claims the data file for this process, opens the database and
 * only then marks the instance open; close, a repeated open and the destructor all go through
 * close_database, which undoes both steps. Getters build their script result inside with_read_txn,
 * while setters convert the argument and write through with_write_txn, the numeric ones by way of
 * set_number. Both helpers count running calls, and refuse_while_busy tests that count together
 * with the background work, so open and close cannot take the database away from under either.
 */
#include "vemrafs/bindings/drive_db_wrap.h"

#include <string>

#include "abstract/base/allocator.h"
#include "common/os/path.h"
#include "vemrafs/bindings/open_databases.h"
#include "vemrafs/bindings/script_values.h"

namespace {

// LMDB's own name for the data file in an environment directory. open passes its length as a
// literal 8, so the two must change together.
constexpr const char* DATA_FILE_NAME = "data.mdb";

// Marks the objects this module made as DriveDB instances, so that a
// function given any object can tell one of them from a look-alike.
constexpr napi_type_tag DRIVE_DB_TYPE_TAG = {0x7665'6d72'6166'7344ULL, 0x7269'7665'4442'0001ULL};

}  // namespace

// Builds the script constructor. A method becomes reachable from scripts only by its entry here:
// one that is declared and defined but not listed still compiles, yet reads as undefined on the
// object.
Napi::Function DriveDBWrap::Init(Napi::Env env) {
  // Node-API's default attributes: the methods are neither writable,
  // enumerable nor configurable.
  return DefineClass(env, "DriveDB",
                     {
                         InstanceMethod<&DriveDBWrap::open>("open"),
                         InstanceMethod<&DriveDBWrap::close>("close"),
                         InstanceMethod<&DriveDBWrap::getVersion>("getVersion"),
                         InstanceMethod<&DriveDBWrap::getGlobals>("getGlobals"),
                         InstanceMethod<&DriveDBWrap::getAllDrives>("getAllDrives"),
                         InstanceMethod<&DriveDBWrap::getAllTokens>("getAllTokens"),
                         InstanceMethod<&DriveDBWrap::lookupDrive>("lookupDrive"),
                         InstanceMethod<&DriveDBWrap::lookupObject>("lookupObject"),
                         InstanceMethod<&DriveDBWrap::lookupObjectRefs>("lookupObjectRefs"),
                         InstanceMethod<&DriveDBWrap::lookupBlob>("lookupBlob"),
                         InstanceMethod<&DriveDBWrap::lookupBlobRefs>("lookupBlobRefs"),
                         InstanceMethod<&DriveDBWrap::lookupInode>("lookupInode"),
                         InstanceMethod<&DriveDBWrap::getAllDraftBlobs>("getAllDraftBlobs"),
                         InstanceMethod<&DriveDBWrap::getMaxCacheSize>("getMaxCacheSize"),
                         InstanceMethod<&DriveDBWrap::setMaxCacheSize>("setMaxCacheSize"),
                         InstanceMethod<&DriveDBWrap::getCacheClearRatio>("getCacheClearRatio"),
                         InstanceMethod<&DriveDBWrap::setCacheClearRatio>("setCacheClearRatio"),
                         InstanceMethod<&DriveDBWrap::getCacheCleanInterval>("getCacheCleanInterval"),
                         InstanceMethod<&DriveDBWrap::setCacheCleanInterval>("setCacheCleanInterval"),
                         InstanceMethod<&DriveDBWrap::getCacheRootDir>("getCacheRootDir"),
                         InstanceMethod<&DriveDBWrap::setCacheRootDir>("setCacheRootDir"),
                         InstanceMethod<&DriveDBWrap::setMaxDownloadSpeed>("setMaxDownloadSpeed"),
                         InstanceMethod<&DriveDBWrap::setMaxUploadSpeed>("setMaxUploadSpeed"),
                         InstanceMethod<&DriveDBWrap::getMaxDownloadSpeed>("getMaxDownloadSpeed"),
                         InstanceMethod<&DriveDBWrap::getMaxUploadSpeed>("getMaxUploadSpeed"),
                         InstanceMethod<&DriveDBWrap::lookupObjectRaw>("lookupObjectRaw"),
                         InstanceMethod<&DriveDBWrap::lookupBlobRaw>("lookupBlobRaw"),
                         InstanceMethod<&DriveDBWrap::lookupInodeRaw>("lookupInodeRaw"),
                         InstanceMethod<&DriveDBWrap::createSnapshot>("createSnapshot"),
                     });
}

DriveDBWrap::DriveDBWrap(const Napi::CallbackInfo& info) : Napi::ObjectWrap<DriveDBWrap>(info) {
  Napi::Env env = info.Env();
  // Tagging happens during construction, so each successfully made instance can be recognised by
  // from_value. A failure here surfaces as a script exception from new DriveDB().
  NAPI_THROW_IF_FAILED_VOID(env, napi_type_tag_object(env, info.This(), &DRIVE_DB_TYPE_TAG));
}

// Null means "not one of ours" and is no error; the caller decides what to throw. An open database
// is not required, so callers still have to ask database_is_open.
DriveDBWrap* DriveDBWrap::from_value(Napi::Value value) {
  if (!value.IsObject()) return nullptr;
  bool tagged = false;
  // The tag must be checked before Unwrap, which casts the object's native pointer without knowing
  // its type. A plain object given DriveDB.prototype as its prototype carries no tag and ends
  // here; a failed check counts as no tag.
  if (napi_check_object_type_tag(value.Env(), value, &DRIVE_DB_TYPE_TAG, &tagged) != napi_ok || !tagged) {
    return nullptr;
  }
  return Unwrap(value.As<Napi::Object>());
}

// open and close do not count themselves in calls_in_progress, so a nonzero value means an outer
// call further up the same script thread's stack. Background work is tested first and names the
// error when both apply.
void DriveDBWrap::refuse_while_busy(Napi::Env env, const char* method) const {
  if (background_tasks > 0) {
    throw Napi::Error::New(env, std::string(method) + "() failed: a background task is still running");
  }
  if (calls_in_progress > 0) {
    throw Napi::Error::New(env, std::string(method) + "() failed: a call of the instance is still running");
  }
}

DriveDBWrap::~DriveDBWrap() { close_database(); }

// Does nothing on a closed instance, so open, close and the destructor can call it without asking.
// The claim is given up last: released earlier, another instance could claim the file while this
// one still has it open, and LMDB must not have one environment open twice in a process.
void DriveDBWrap::close_database() {
  if (!is_open) return;
  GenericDB::close(&db);
  is_open = false;
  release_database(data_file);
}

// The argument and busy checks come before the old database is closed, so failing them leaves it
// open. After that point each failure leaves the instance closed, not on its former database.
// Opening the same directory again works because its claim has been released by then.
Napi::Value DriveDBWrap::open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) {
    throw argument_error(env, "DriveDB.open", "rootDir", "string");
  }
  const std::string root_dir = info[0].As<Napi::String>().Utf8Value();
  refuse_while_busy(env, "DriveDB.open");
  close_database();

  // Only a regular file counts: a symbolic link in its place is refused,
  // whatever it points to.
  Allocator allocator;
  // A view into root_dir, not a copy: the string has to live until DriveDB::open has returned.
  const OSPath root{root_dir.size(), root_dir.data()};
  const OSPath data_path = OSPath::join(&allocator, {root, ConstArray<char>{8, DATA_FILE_NAME}});
  OSFile::FileId id;
  if (!OSFile::regular_file_id(data_path, &id)) throw Napi::Error::New(env, "DB doesn't exist");
  // The claim goes by the file's id and not by the path text. It is taken before the database is
  // opened, so a refusal here leaves nothing to undo.
  if (!claim_database(id)) throw Napi::Error::New(env, "DB is already open in this process");

  // An existing database at the current schema only: no creation, no
  // migration.
  const GenericDB::OpenResult result = DriveDB::open(root, DriveDB::OPEN_KIND_DEFAULT, &db);
  if (result != GenericDB::SUCCESS) {
    // Released by the local id: data_file still holds the value of an earlier open, and
    // close_database would return at once because is_open is false.
    release_database(id);
    throw Napi::Error::New(env, GenericDB::open_result_to_string(result));
  }
  // Set last and together with data_file, since close_database relies on both: it closes db and
  // releases data_file whenever is_open is true.
  is_open = true;
  data_file = id;
  return env.Undefined();
}

// Closing an instance that is already closed succeeds and returns undefined, but the busy check
// comes first and can still throw.
Napi::Value DriveDBWrap::close(const Napi::CallbackInfo& info) {
  refuse_while_busy(info.Env(), "DriveDB.close");
  close_database();
  return info.Env().Undefined();
}

Napi::Value DriveDBWrap::getVersion(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return with_read_txn(env, "DriveDB.getVersion", [&](DriveDB::Txn read) -> Napi::Value {
    // Left unset on purpose of the call below: they are read only after it has returned true.
    int32_t major, minor, patch;
    if (!DriveDB::get_db_version(read, &major, &minor, &patch)) {
      throw Napi::Error::New(env, "No DB version stored");
    }
    Napi::Object version = Napi::Object::New(env);
    version.Set("major", Napi::Number::New(env, major));
    version.Set("minor", Napi::Number::New(env, minor));
    version.Set("patch", Napi::Number::New(env, patch));
    return version;
  });
}

// ---- Settings ----

Napi::Value DriveDBWrap::getMaxCacheSize(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.getMaxCacheSize";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    uint64_t mib = 0;
    if (!DriveDB::get_max_cache_size(read, &mib)) throw operation_error(env, method);
    // Script numbers are doubles, exact for whole numbers up to 2^53 (9007199254740992); a larger
    // stored value may come back rounded.
    return Napi::Number::New(env, static_cast<double>(mib));
  });
}

Napi::Value DriveDBWrap::setMaxCacheSize(const Napi::CallbackInfo& info) {
  // Modulo 2^32, zero-extended: -1 stores 4294967295.
  return set_number(info, "DriveDB.setMaxCacheSize", "max_cache_size", [](DriveDB::Txn write, Napi::Number value) {
    // Uint32Value wraps before the widening, so 4294967297 is passed on as 1, and a fraction is
    // dropped: 1.5 becomes 1.
    return DriveDB::set_max_cache_size(write, uint64_t{value.Uint32Value()});
  });
}

Napi::Value DriveDBWrap::getCacheClearRatio(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.getCacheClearRatio";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    double ratio = 0;
    if (!DriveDB::get_cache_clear_ratio(read, &ratio)) throw operation_error(env, method);
    return Napi::Number::New(env, ratio);
  });
}

Napi::Value DriveDBWrap::setCacheClearRatio(const Napi::CallbackInfo& info) {
  // Stored as given: no range check.
  return set_number(info, "DriveDB.setCacheClearRatio", "cache_clear_ratio",
                    [](DriveDB::Txn write, Napi::Number value) {
                      // NaN and the infinities are numbers to IsNumber, so set_number lets them
                      // through to this call as well.
                      return DriveDB::set_cache_clear_ratio(write, value.DoubleValue());
                    });
}

Napi::Value DriveDBWrap::getCacheCleanInterval(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.getCacheCleanInterval";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    int64_t ms = 0;
    if (!DriveDB::get_cache_clean_interval(read, &ms)) throw operation_error(env, method);
    return Napi::Number::New(env, static_cast<double>(ms));
  });
}

Napi::Value DriveDBWrap::setCacheCleanInterval(const Napi::CallbackInfo& info) {
  // Signed 64-bit, the fraction cut toward zero.
  return set_number(info, "DriveDB.setCacheCleanInterval", "cache_clean_interval",
                    [](DriveDB::Txn write, Napi::Number value) {
                      // 1500.9 becomes 1500 and -1.5 becomes -1; NaN and the infinities become 0
                      // by Node-API's conversion.
                      return DriveDB::set_cache_clean_interval(write, value.Int64Value());
                    });
}

Napi::Value DriveDBWrap::getCacheRootDir(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return with_read_txn(env, "DriveDB.getCacheRootDir", [&](DriveDB::Txn read) -> Napi::Value {
    // Nothing stored reads as "".
    ConstArray<char> dir;
    // A failed read is no error here, unlike in the numeric getters, which throw. The text is
    // turned into a script value inside the transaction, as its bytes may lie in the database map.
    if (!DriveDB::get_cache_root_dir(read, &dir)) dir = {};
    return to_napi_value(env, dir);
  });
}

Napi::Value DriveDBWrap::setCacheRootDir(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.setCacheRootDir";
  // Same order of checks as set_number, which takes numbers only: the open state first, then the
  // argument.
  if (!is_open) throw not_open_error(env, method);
  // Owns the bytes dir points to, so it is declared outside the lambda and outlives the write.
  // Reading the argument before the transaction begins also keeps LMDB's single write lock from
  // being held meanwhile.
  Allocator allocator;
  ConstArray<char> dir;
  if (info.Length() != 1 || !NapiReadString(&allocator, info[0], &dir)) {
    throw argument_error(env, method, "cache_root_dir", "string");
  }
  with_write_txn(env, method, [&](DriveDB::Txn write) { return DriveDB::set_cache_root_dir(write, dir); });
  return env.Undefined();
}

Napi::Value DriveDBWrap::setMaxDownloadSpeed(const Napi::CallbackInfo& info) {
  return set_number(info, "DriveDB.setMaxDownloadSpeed", "max_download_speed",
                    [](DriveDB::Txn write, Napi::Number value) {
                      // Widened from unsigned 32 bits, so the stored value lies between 0 and
                      // 4294967295: a script's -1 arrives as 4294967295, not as a negative number.
                      return DriveDB::set_max_recv_speed_large(write, int64_t{value.Uint32Value()});
                    });
}

Napi::Value DriveDBWrap::setMaxUploadSpeed(const Napi::CallbackInfo& info) {
  return set_number(info, "DriveDB.setMaxUploadSpeed", "max_upload_speed",
                    [](DriveDB::Txn write, Napi::Number value) {
                      // Converted like the download speed: 4294967296 wraps to 0.
                      return DriveDB::set_max_send_speed_large(write, int64_t{value.Uint32Value()});
                    });
}

Napi::Value DriveDBWrap::getMaxDownloadSpeed(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.getMaxDownloadSpeed";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    int64_t speed = 0;
    // A failed read throws instead of returning the initial 0, so a script that receives 0 knows
    // it was stored.
    if (!DriveDB::get_max_recv_speed_large(read, &speed)) throw operation_error(env, method);
    return Napi::Number::New(env, static_cast<double>(speed));
  });
}

Napi::Value DriveDBWrap::getMaxUploadSpeed(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.getMaxUploadSpeed";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    int64_t speed = 0;
    if (!DriveDB::get_max_send_speed_large(read, &speed)) throw operation_error(env, method);
    return Napi::Number::New(env, static_cast<double>(speed));
  });
}

// Defines the class anew for the given environment, so each environment that loads the module gets
// its own constructor.
void export_drive_db(Napi::Env env, Napi::Object exports) { exports.Set("DriveDB", DriveDBWrap::Init(env)); }
