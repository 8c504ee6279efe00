// DriveDB's snapshot and draft listing: createSnapshot writes a compacting
// copy of the whole database on the host's worker pool and answers with a
// Promise; getAllDraftBlobs lists the blob drafts with a cursor that starts
// at the first draft key.
#include <string>
#include <utility>

#include "common/db/drive_db_iterators.h"
#include "common/os/path.h"
#include "vemrafs/bindings/drive_db_wrap.h"
#include "vemrafs/bindings/script_values.h"

namespace {

// One snapshot copy. The base keeps a reference to its receiver, the
// DriveDB object, so the instance lives while the worker is queued or
// running; the instance counts the worker as background work from its
// creation until the Promise is settled, and refuses close meanwhile.
class CreateSnapshotAsyncWorker : public Napi::AsyncWorker {
 public:
  CreateSnapshotAsyncWorker(Napi::Object receiver, Napi::Function callback, DriveDBWrap* wrap, std::string filename)
      : Napi::AsyncWorker(receiver, callback, "generic"),
        deferred(Napi::Promise::Deferred::New(receiver.Env())),
        wrap_(wrap),
        drive_db(wrap->database()),
        snapshot_filename(std::move(filename)) {
    wrap_->background_task_started();
  }
  ~CreateSnapshotAsyncWorker() override = default;

  Napi::Promise promise() const { return deferred.Promise(); }

 protected:
  // On a pool thread: the copy takes its own read snapshot inside LMDB. It
  // creates the file exclusively (mode 0600: it holds the tokens and the
  // machine seed), and deletes it again when the copy fails; the cause
  // goes to the log only.
  void Execute() override {
    succeeded = GenericDB::create_snapshot(drive_db, OSPath{snapshot_filename.size(), snapshot_filename.data()});
  }

  void OnOK() override {
    wrap_->background_task_finished();
    Napi::Env env = Env();
    if (succeeded) {
      deferred.Resolve(env.Null());
    } else {
      deferred.Reject(Napi::String::New(env, "Create snapshot failed"));
    }
  }

  // Execute sets no error; this runs only if the host fails the work.
  void OnError(const Napi::Error&) override {
    wrap_->background_task_finished();
    deferred.Reject(Napi::String::New(Env(), "Create snapshot failed"));
  }

 private:
  Napi::Promise::Deferred deferred;
  DriveDBWrap* wrap_;
  DriveDB* drive_db;
  bool succeeded = false;
  std::string snapshot_filename;
};

}  // namespace

Napi::Value DriveDBWrap::createSnapshot(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.createSnapshot";
  // The argument before the open state.
  if (info.Length() != 1 || !info[0].IsString()) throw argument_error(env, method, "snapshotFilename", "string");
  if (!is_open) throw not_open_error(env, method);
  std::string filename = info[0].As<Napi::String>().Utf8Value();
  // The system takes the path up to its first zero byte: the snapshot
  // would go to another file than the one named.
  if (filename.find('\0') != std::string::npos) {
    throw Napi::Error::New(env, std::string(method) + "() failed: snapshotFilename holds a zero byte");
  }
  Napi::Function callback = Napi::Function::New(env, [](const Napi::CallbackInfo&) {});
  auto* worker = new CreateSnapshotAsyncWorker(info.This().As<Napi::Object>(), callback, this, std::move(filename));
  Napi::Promise promise = worker->promise();
  worker->Queue();
  return promise;
}

Napi::Value DriveDBWrap::getAllDraftBlobs(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return with_read_txn(env, "DriveDB.getAllDraftBlobs", [&](DriveDB::Txn read) -> Napi::Value {
    DriveDBBlobsIterator drafts;
    if (!drafts.open(read)) throw Napi::Error::New(env, "DriveDBBlobsIterator::open() failed");
    Napi::Array result = Napi::Array::New(env);
    uint32_t count = 0;
    BlobId id;
    // The draft values are not read.
    while (drafts.next_id(&id)) result.Set(count++, to_napi_value(env, id));
    drafts.done();
    return result;
  });
}
