#include "vemrafs/bindings/drive_db_wrap.h"

#include <string>

#include "abstract/base/allocator.h"
#include "common/os/path.h"
#include "vemrafs/bindings/open_databases.h"

namespace {

constexpr const char* DATA_FILE_NAME = "data.mdb";

// Marks the script objects of DriveDB instances, so that a value a script
// passes as a DriveDB is unwrapped only when it is one.
constexpr napi_type_tag DRIVE_DB_TAG = {0x8c1b5d7e3f2a4960, 0xb7d41e0c92a65f38};

Napi::Error busy_error(Napi::Env env, const char* method) {
  return Napi::Error::New(env, std::string(method) + "() failed: a background task is still running");
}

}  // namespace

Napi::Function DriveDBWrap::Init(Napi::Env env) {
  // Node-API's default attributes: the methods are neither writable,
  // enumerable nor configurable.
  return DefineClass(env, "DriveDB",
                     {
                         InstanceMethod<&DriveDBWrap::open>("open"),
                         InstanceMethod<&DriveDBWrap::close>("close"),
                         InstanceMethod<&DriveDBWrap::getVersion>("getVersion"),
                     });
}

DriveDBWrap::DriveDBWrap(const Napi::CallbackInfo& info) : Napi::ObjectWrap<DriveDBWrap>(info) {
  info.This().As<Napi::Object>().TypeTag(&DRIVE_DB_TAG);
}

DriveDBWrap* DriveDBWrap::FromValue(Napi::Value value) {
  if (!value.IsObject()) return nullptr;
  Napi::Object object = value.As<Napi::Object>();
  if (!object.CheckTypeTag(&DRIVE_DB_TAG)) return nullptr;
  return Unwrap(object);
}

DriveDBWrap::~DriveDBWrap() { close_database(); }

void DriveDBWrap::close_database() {
  if (!is_open) return;
  GenericDB::close(&db);
  is_open = false;
  release_database(data_file);
}

Napi::Value DriveDBWrap::open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) {
    throw argument_error(env, "DriveDB.open", "rootDir", "string");
  }
  const std::string root_dir = info[0].As<Napi::String>().Utf8Value();
  if (background_tasks > 0) throw busy_error(env, "DriveDB.open");
  close_database();

  // Only a regular file counts: a symbolic link in its place is refused,
  // whatever it points to.
  Allocator allocator;
  const OSPath root{root_dir.size(), root_dir.data()};
  const OSPath data_path = OSPath::join(&allocator, {root, ConstArray<char>{8, DATA_FILE_NAME}});
  OSFile::FileId id;
  if (!OSFile::regular_file_id(data_path, &id)) throw Napi::Error::New(env, "DB doesn't exist");
  if (!claim_database(id)) throw Napi::Error::New(env, "DB is already open in this process");

  // An existing database at the current schema only: no creation, no
  // migration.
  const GenericDB::OpenResult result = DriveDB::open(root, DriveDB::OPEN_KIND_DEFAULT, &db);
  if (result != GenericDB::SUCCESS) {
    release_database(id);
    throw Napi::Error::New(env, GenericDB::open_result_to_string(result));
  }
  is_open = true;
  data_file = id;
  return env.Undefined();
}

Napi::Value DriveDBWrap::close(const Napi::CallbackInfo& info) {
  if (background_tasks > 0) throw busy_error(info.Env(), "DriveDB.close");
  close_database();
  return info.Env().Undefined();
}

Napi::Value DriveDBWrap::getVersion(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return with_read_txn(env, "DriveDB.getVersion", [&](DriveDB::Txn read) -> Napi::Value {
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

void export_drive_db(Napi::Env env, Napi::Object exports) { exports.Set("DriveDB", DriveDBWrap::Init(env)); }
