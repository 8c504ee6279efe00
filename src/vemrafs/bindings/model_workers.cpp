/*
 * Runs two database computations on the worker pool and settles a promise with the outcome. The
 * entry functions check arguments, create a worker, take its promise and queue it, all on the
 * script thread. Execute then works on a pool thread and stores its outcome in plain members;
 * OnOK, back on the script thread, turns them into script values. No lock is needed for those
 * members, because OnOK runs only after Execute has ended.
 */
#include "vemrafs/bindings/model_workers.h"

#include <exception>

#include "abstract/base/allocator.h"
#include "abstract/base/defer.h"
#include "abstract/model/compare_heads.h"
#include "abstract/model/tree_diff.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_stats.h"
#include "vemrafs/bindings/drive_db_wrap.h"
#include "vemrafs/bindings/script_values.h"

namespace {

constexpr const char* COMPARE_HEADS_USAGE =
    "model.compareHeads() expects 3 arguments: drive_db (DriveDB), head_a (string), head_b (string)";
constexpr const char* COMPUTE_STORAGE_STATS_USAGE =
    "model.computeStorageStats() expects 2 arguments: drive_db (DriveDB), drive_num (number)";

// The DriveDB of a worker function's first argument, open: or the
// function's errors.
DriveDBWrap* open_drive_db(const Napi::CallbackInfo& info, const char* method) {
  // Runs before a worker exists, so a foreign object or a closed database throws at the call and
  // does not reject a promise.
  DriveDBWrap* wrap = DriveDBWrap::from_value(info[0]);
  if (!wrap) throw Napi::Error::New(info.Env(), std::string(method) + "() invalid drive_db provided");
  if (!wrap->database_is_open()) throw not_open_error(info.Env(), method);
  return wrap;
}

// What the workers share: the promise, the instance (counted while the
// worker lives) and the READONLY transaction of Execute.
class ModelWorker : public Napi::AsyncWorker {
 public:
  // The base class keeps a persistent reference to the receiver, info[0], so the DriveDB object
  // can't be collected while the worker lives and the raw pointer in database stays valid.
  ModelWorker(const Napi::CallbackInfo& info, DriveDBWrap* wrap)
      : Napi::AsyncWorker(info[0].As<Napi::Object>(), Napi::Function::New(info.Env(), EmptyCallback)),
        promise(Napi::Promise::Deferred::New(info.Env())),
        database(wrap) {
    database->background_task_started();
  }
  // Pairs with the count taken in the constructor. The base class deletes the worker after
  // completion, on the script thread, so both calls happen there.
  ~ModelWorker() override { database->background_task_finished(); }

  // The base class's callback, which the workers never call: each settles
  // its own promise.
  static Napi::Value EmptyCallback(const Napi::CallbackInfo& info) { return info.Env().Undefined(); }

  Napi::Promise promise_of() const { return promise.Promise(); }

 protected:
  // Runs read(txn) in a READONLY transaction of the worker's own, aborted
  // when it returns. False when the transaction could not begin or read
  // threw: nothing may escape to the pool thread unsettled.
  template <typename Read>
  bool in_own_txn(Read&& read) {
    try {
      DriveDB::Txn txn = DriveDB::txn_begin(database->database(), DriveDB::Txn::READONLY);
      // Registered after a successful begin, so it never aborts a transaction that did not start;
      // it also runs when read throws. Nothing read may still point into the database afterwards.
      DEFER { DriveDB::txn_abort(&txn); };
      return read(txn);
    } catch (const std::exception&) {
      return false;
    }
  }

  // May be used on the script thread only and must be settled exactly once.
  Napi::Promise::Deferred promise;
  DriveDBWrap* database;
};

class CompareHeadsAsyncWorker : public ModelWorker {
 public:
  CompareHeadsAsyncWorker(const Napi::CallbackInfo& info, DriveDBWrap* wrap, const ObjectIdV1& a,
                          const ObjectIdV1& b)
      : ModelWorker(info, wrap), head_a(a), head_b(b) {}

  void Execute() override {
    const bool ran = in_own_txn([&](DriveDB::Txn txn) {
      DriveDBDelegate delegate(txn);
      result = compare(txn, delegate);
      return true;
    });
    // result starts as SUCCESS, so without this line a transaction that failed to begin would
    // resolve the promise with an empty patch.
    if (!ran) result = ModelResult::INVALID_DATA;
  }

  void OnOK() override {
    Napi::Env env = Env();
    if (result != ModelResult::SUCCESS) {
      promise.Reject(Napi::String::New(env, "compareHeads() failed"));
      return;
    }
    promise.Resolve(to_napi_value(env, patch));
  }

 private:
  ModelResult compare(DriveDB::Txn txn, DriveDBDelegate& delegate) {
    // Both flags are taken before the heads are remapped or replaced below, so they describe what
    // the script passed. Two empty heads differ in nothing and give an empty patch.
    const bool a_none = ObjectIdV1::equal(head_a, OBJECT_NONE);
    const bool b_none = ObjectIdV1::equal(head_b, OBJECT_NONE);
    if (a_none && b_none) {
      patch = Patch{};
      return ModelResult::SUCCESS;
    }
    ObjectIdV1 remapped;
    if (DriveDB::lookup_object_remapping(txn, head_a, &remapped)) head_a = remapped;
    if (DriveDB::lookup_object_remapping(txn, head_b, &remapped)) head_b = remapped;
    // An empty head stands for the root commit of the other one's history. With head_a empty and
    // head_b a commit C, head_a becomes the root commit found from C, and the patch leads from
    // that root's tree to C's tree.
    if (a_none) {
      const ModelResult found = find_root_commit(delegate, head_b, &head_a);
      if (found != ModelResult::SUCCESS) return found;
    } else if (b_none) {
      const ModelResult found = find_root_commit(delegate, head_a, &head_b);
      if (found != ModelResult::SUCCESS) return found;
    }
    const ObjectCommit* commit_a = nullptr;
    const ObjectCommit* commit_b = nullptr;
    for (auto [head, commit] : {Pair<const ObjectIdV1*, const ObjectCommit**>{&head_a, &commit_a},
                                Pair<const ObjectIdV1*, const ObjectCommit**>{&head_b, &commit_b}}) {
      const Object* object = delegate.object(*head);
      if (!object) return ModelResult::OBJECT_NOT_FOUND;
      *commit = as_commit(object);
      if (!*commit) return ModelResult::INVALID_DATA;
    }
    Patch diff;
    const int diffed = tree_diff(&arena, delegate, commit_a->root, commit_b->root, &diff, nullptr, TreeDiffStyle::NORMAL);
    // The nonzero int carries a ModelResult value; OnOK only tests it against SUCCESS.
    if (diffed != 0) return static_cast<ModelResult>(diffed);
    // The diff's names point into the database map, which the daemon may
    // reuse once the transaction ends, before OnOK runs.
    patch = patch_clone_deep(&arena, diff);
    return ModelResult::SUCCESS;
  }

  ObjectIdV1 head_a;
  ObjectIdV1 head_b;
  // A member, not a local of compare, because the cloned patch lives in it until OnOK has
  // converted it.
  AllocatorFixed<0> arena;
  Patch patch{};
  ModelResult result = ModelResult::SUCCESS;
};

class ComputeStorageStatsAsyncWorker : public ModelWorker {
 public:
  ComputeStorageStatsAsyncWorker(const Napi::CallbackInfo& info, DriveDBWrap* wrap, uint32_t drive)
      : ModelWorker(info, wrap), drive_number(drive) {}

  void Execute() override {
    // ok is false both when the computation reports failure and when the transaction fails or
    // throws.
    ok = in_own_txn([&](DriveDB::Txn txn) { return compute_drive_stats(txn, drive_number, &total_number, &total_size); });
  }

  void OnOK() override {
    Napi::Env env = Env();
    if (!ok) {
      promise.Reject(Napi::String::New(env, "compute_drive_stats() failed"));
      return;
    }
    Napi::Object totals = Napi::Object::New(env);
    totals.Set("total_num_blobs", Napi::Number::New(env, static_cast<double>(total_number)));
    totals.Set("total_size", Napi::Number::New(env, static_cast<double>(total_size)));
    promise.Resolve(totals);
  }

 private:
  uint32_t drive_number;
  bool ok = false;
  uint64_t total_number = 0;
  uint64_t total_size = 0;
};

}  // namespace

Napi::Value CompareHeads(const Napi::CallbackInfo& info) {
  ObjectIdV1 head_a, head_b;
  if (info.Length() != 3 || !info[0].IsObject() || !from_napi_value(info[1], &head_a) ||
      !from_napi_value(info[2], &head_b)) {
    throw Napi::Error::New(info.Env(), COMPARE_HEADS_USAGE);
  }
  DriveDBWrap* wrap = open_drive_db(info, "model.compareHeads");
  // No delete belongs here: the worker frees itself after completion, so the pointer must not be
  // kept beyond this call.
  auto* worker = new CompareHeadsAsyncWorker(info, wrap, head_a, head_b);
  Napi::Promise promise = worker->promise_of();
  worker->Queue();
  return promise;
}

Napi::Value ComputeStorageStats(const Napi::CallbackInfo& info) {
  unsigned int drive;
  if (info.Length() != 2 || !info[0].IsObject() || !info[1].IsNumber() || !from_napi_value(info[1], &drive)) {
    throw Napi::Error::New(info.Env(), COMPUTE_STORAGE_STATS_USAGE);
  }
  DriveDBWrap* wrap = open_drive_db(info, "model.computeStorageStats");
  auto* worker = new ComputeStorageStatsAsyncWorker(info, wrap, drive);
  Napi::Promise promise = worker->promise_of();
  worker->Queue();
  return promise;
}
