/*
 * Checks the arguments of a script call, runs a content-model algorithm on them and turns the
 * outcome into script values. A database function checks its arguments, unwraps the DriveDB and
 * passes a lambda to with_read_txn; the lambda builds a DriveDBDelegate over the transaction,
 * calls the model through it and converts the result before the transaction is given up.
 * Inverting, squashing and merging read patches from script objects and need no database. Bad
 * arguments throw a usage text, but later failures differ: the derive functions mostly give null,
 * the patch and tree functions throw. Arenas are declared outside the lambdas, so model results
 * stay valid until they are converted.
 */
#include "vemrafs/bindings/model_functions.h"

#include <cstdio>

#include "abstract/base/allocator.h"
#include "abstract/model/derive.h"
#include "abstract/model/estimate_direntry_size.h"
#include "abstract/model/patch_from_commit.h"
#include "abstract/model/patch_invert.h"
#include "abstract/model/patch_link.h"
#include "abstract/model/patch_merger.h"
#include "abstract/model/tree_diff.h"
#include "abstract/model/tree_merger.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_db_iterators.h"
#include "vemrafs/bindings/drive_db_wrap.h"
#include "vemrafs/bindings/model_workers.h"
#include "vemrafs/bindings/script_readers.h"
#include "vemrafs/bindings/script_values.h"

namespace {

// The usage and failure texts of the functions.
constexpr const char* DERIVE_PATH_USAGE = "model.derivePath() expects 2 arguments: drive_db (DriveDB), ino (number)";
constexpr const char* DERIVE_INO_USAGE =
    "model.deriveIno() expects 3 arguments: drive_db (DriveDB), drive_num (number), path (string[])";
// Thrown both when no state is stored for the drive and when its state has a root_ino of 0.
constexpr const char* DERIVE_INO_NO_ROOT = "model.deriveIno() can't find root ino for drive";
constexpr const char* DERIVE_ATTRIBUTES_USAGE =
    "model.deriveAttributes() expects 2 arguments: drive_db (DriveDB), ino (number)";
constexpr const char* DERIVE_ENTRIES_USAGE = "model.deriveEntries() expects 2 arguments: drive_db (DriveDB), ino (number)";
constexpr const char* DERIVE_INODES_TO_BLOB_USAGE =
    "model.deriveInodesToBlob() expects 2 arguments: drive_db (DriveDB), blob_id (string)";
constexpr const char* PATCH_INVERT_USAGE = "model.patchInvert() expects 1 argument: patch (Patch)";
constexpr const char* PATCH_SQUASH_USAGE = "model.patchSquash() expects at 1 argument: patches (Patch[])";
constexpr const char* PATCH_MERGE_USAGE = "model.patchMerge() expects at 1 argument: patches (['LEFT'|'RIGHT',Patch][])";
constexpr const char* PATCH_MERGE_NOT_PAIR = "model.patchMerge() expects all array entries to be 2-sized arrays";
constexpr const char* PATCH_MERGE_SIDE_NOT_STRING =
    "model.patchMerge() expects array entries to have their first element be a string";
constexpr const char* PATCH_MERGE_BAD_SIDE =
    "model.patchMerge() expects array entries to have their first element be 'LEFT' or 'RIGHT'";
constexpr const char* PATCH_FROM_COMMIT_USAGE =
    "model.patchFromCommit() expects 2 arguments: drive_db (DriveDB), commit_id (string)";
constexpr const char* PATCH_LINK_USAGE =
    "model.patchLinkInputsToObjects() expects 3 arguments: drive_db (DriveDB), patch (Patch), root_object_id (string)";
constexpr const char* TREE_DIFF_USAGE =
    "model.treeDiff() expects 3 arguments: drive_db (DriveDB), root_a (string), root_b (string)";
constexpr const char* TREE_AT_COMMIT_USAGE =
    "model.treeAtCommit() expects 2 arguments: drive_db (DriveDB), object_id (string)";

// Every attribute derive_attributes can give.
constexpr uint8_t ALL_ATTRIBUTES = Attr::ALL;
// deriveEntries lists with this budget and an estimator that answers 0,
// so the budget is never reached and one call gives the whole directory.
constexpr size_t ENTRIES_BUDGET = 1024;

// Builds the error and leaves the throw to the caller. node-addon-api turns a thrown Napi::Error
// into a script exception when the native function is left.
Napi::Error model_error(Napi::Env env, const char* text) { return Napi::Error::New(env, text); }

// "model.<name>() invalid drive_db provided".
Napi::Error invalid_drive_db(Napi::Env env, const char* method) {
  return Napi::Error::New(env, std::string(method) + "() invalid drive_db provided");
}

// Script numbers are doubles, which hold integers exactly up to 2^53 (9007199254740992); the cast
// rounds larger inode numbers to a neighbouring double.
Napi::Value ino_number(Napi::Env env, uint64_t value) { return Napi::Number::New(env, static_cast<double>(value)); }

// The attributes object: object_id, type, executable, the four times and,
// for a file, file_blob_id.
Napi::Object attributes_object(Napi::Env env, const DeriveAttributes& attributes) {
  // The inode number and the entry name are not part of DeriveAttributes, so the callers add ino
  // and name to the returned object themselves.
  Napi::Object object = Napi::Object::New(env);
  object.Set("object_id", to_napi_value(env, attributes.object_id));
  object.Set("type", Napi::Number::New(env, attributes.type));
  object.Set("executable", Napi::Boolean::New(env, attributes.executable));
  object.Set("time_last_accessed", to_napi_value(env, static_cast<long long>(attributes.time_last_accessed)));
  object.Set("time_created", to_napi_value(env, static_cast<long long>(attributes.time_created)));
  object.Set("time_metadata_modified", to_napi_value(env, static_cast<long long>(attributes.time_metadata_modified)));
  object.Set("time_content_modified", to_napi_value(env, static_cast<long long>(attributes.time_content_modified)));
  // On other types the key is absent, not null, so a script can test for its presence.
  if (attributes.type == Object::TYPE_FILE_NODE) {
    object.Set("file_blob_id", to_napi_value(env, attributes.file_blob_id));
  }
  return object;
}

// Unwraps info[0] for a derive function, whose usage text also answers a
// value that is not a DriveDB.
DriveDBWrap* derive_drive_db(const Napi::CallbackInfo& info, const char* usage) {
  // Expects info[0] to have passed the caller's IsObject check. The functions that don't come
  // through here report a foreign object with invalid_drive_db instead.
  DriveDBWrap* wrap = DriveDBWrap::from_value(info[0]);
  if (!wrap) throw model_error(info.Env(), usage);
  return wrap;
}

// (drive_db, ino): the check of derivePath, deriveAttributes and
// deriveEntries.
void check_drive_db_and_ino(const Napi::CallbackInfo& info, const char* usage, unsigned long long* ino) {
  // The count must match exactly, so derivePath(db, 5, 1) throws just as derivePath(db) does. The
  // conversion comes last in the chain, so *ino may be read only after a normal return.
  if (info.Length() != 2 || !info[0].IsObject() || !info[1].IsNumber() || !from_napi_value(info[1], ino)) {
    throw model_error(info.Env(), usage);
  }
}

// (drive_db, object id): the check of patchFromCommit and treeAtCommit.
void check_drive_db_and_id(const Napi::CallbackInfo& info, const char* usage, ObjectIdV1* id) {
  if (info.Length() != 2 || !info[0].IsObject() || !from_napi_value(info[1], id)) throw model_error(info.Env(), usage);
}

// A patch argument that the model will use: unreadable or invalid, the
// caller's usage text.
void read_patch_argument(Allocator* arena, Napi::Value value, const char* usage, Patch* patch) {
  // UNREADABLE and INVALID end in the same error here, whereas patchSquash and patchMerge answer
  // them differently. What the read allocates belongs to the caller's arena, so the patch must not
  // be used after that arena is gone.
  if (patch_from_script(arena, value, patch) != ScriptPatch::USABLE) throw model_error(value.Env(), usage);
}

Napi::Value DerivePath(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  unsigned long long ino;
  check_drive_db_and_ino(info, DERIVE_PATH_USAGE, &ino);
  DriveDBWrap* wrap = derive_drive_db(info, DERIVE_PATH_USAGE);
  AllocatorFixed<1024> arena;
  return wrap->with_read_txn(env, "model.derivePath", [&](DriveDB::Txn txn) -> Napi::Value {
    DriveDBDelegate delegate(txn);
    Path* path = nullptr;
    // Every result other than SUCCESS becomes null, so the script learns that there is no path but
    // not why.
    if (derive_path(delegate, ino, &arena, &path) != ModelResult::SUCCESS) return env.Null();
    return to_napi_value(env, static_cast<const Path*>(path));
  });
}

Napi::Value DeriveIno(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  unsigned int drive;
  if (info.Length() != 3 || !info[0].IsObject() || !info[1].IsNumber() || !from_napi_value(info[1], &drive) ||
      !info[2].IsArray()) {
    throw model_error(env, DERIVE_INO_USAGE);
  }
  DriveDBWrap* wrap = derive_drive_db(info, DERIVE_INO_USAGE);
  AllocatorFixed<1024> arena;
  Path* path = nullptr;
  // Reached when the argument is an array but its content can't be read as a path. This returns
  // undefined without throwing a usage text, and no transaction has been started yet.
  if (!from_napi_value(&arena, info[2], &path)) return env.Undefined();
  return wrap->with_read_txn(env, "model.deriveIno", [&](DriveDB::Txn txn) -> Napi::Value {
    const DriveState* state = DriveDB::lookup_drive(txn, drive, &arena);
    // A drive without a root is an error, while a path that derive_ino can't resolve below an
    // existing root gives null. The throw leaves through with_read_txn, which ends the transaction
    // on that path too.
    if (!state || state->root_ino == 0) throw model_error(env, DERIVE_INO_NO_ROOT);
    DriveDBDelegate delegate(txn);
    uint64_t ino = 0;
    // The walk starts at the drive's own root inode, so the same path can give different inodes
    // for different drives.
    if (derive_ino(delegate, state->root_ino, path, &ino, true) != ModelResult::SUCCESS) return env.Null();
    return ino_number(env, ino);
  });
}

Napi::Value DeriveAttributesFunction(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  unsigned long long ino;
  check_drive_db_and_ino(info, DERIVE_ATTRIBUTES_USAGE, &ino);
  DriveDBWrap* wrap = derive_drive_db(info, DERIVE_ATTRIBUTES_USAGE);
  return wrap->with_read_txn(env, "model.deriveAttributes", [&](DriveDB::Txn txn) -> Napi::Value {
    DriveDBDelegate delegate(txn);
    DeriveAttributes attributes{};
    if (derive_attributes(delegate, ino, &attributes, ALL_ATTRIBUTES) != ModelResult::SUCCESS) return env.Null();
    Napi::Object object = attributes_object(env, attributes);
    // Repeats the number the script passed in, which gives the object the same ino key as the
    // elements of deriveEntries.
    object.Set("ino", ino_number(env, ino));
    return object;
  });
}

Napi::Value DeriveEntries(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  unsigned long long ino;
  check_drive_db_and_ino(info, DERIVE_ENTRIES_USAGE, &ino);
  DriveDBWrap* wrap = derive_drive_db(info, DERIVE_ENTRIES_USAGE);
  AllocatorFixed<0> arena;
  return wrap->with_read_txn(env, "model.deriveEntries", [&](DriveDB::Txn txn) -> Napi::Value {
    DriveDBDelegate delegate(txn);
    EveryEntryCostsNothing estimator;
    DeriveEntryList entries;
    // Failure gives null, which a script can tell from the empty array of a successful listing
    // without entries.
    if (derive_entries(delegate, ino, 0, ENTRIES_BUDGET, &arena, &estimator, &entries, false) !=
        ModelResult::SUCCESS) {
      return env.Null();
    }
    Napi::Array result = Napi::Array::New(env, entries.size);
    for (uint64_t i = 0; i < entries.size; ++i) {
      // An entry is a pair: first carries the name, second the child's inode. Type, times and blob
      // are not taken from the entry but derived again from the child's inode.
      const uint64_t child = entries.data[i].second.ino;
      DeriveAttributes attributes{};
      // One child whose attributes can't be derived turns the whole answer into null; the part of
      // the array filled so far is dropped, so a script never gets a shortened listing.
      if (derive_attributes(delegate, child, &attributes, ALL_ATTRIBUTES) != ModelResult::SUCCESS) return env.Null();
      Napi::Object object = attributes_object(env, attributes);
      object.Set("name", to_napi_value(env, entries.data[i].first.name));
      object.Set("ino", ino_number(env, child));
      result.Set(static_cast<uint32_t>(i), object);
    }
    return result;
  });
}

Napi::Value DeriveInodesToBlob(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  BlobId blob;
  // The blob id is parsed before the DriveDB is unwrapped, so a call with both arguments wrong
  // gets the usage text. Here a foreign object gets that same text.
  if (info.Length() != 2 || !info[0].IsObject() || !from_napi_value(info[1], &blob)) {
    throw model_error(env, DERIVE_INODES_TO_BLOB_USAGE);
  }
  DriveDBWrap* wrap = derive_drive_db(info, DERIVE_INODES_TO_BLOB_USAGE);
  return wrap->with_read_txn(env, "model.deriveInodesToBlob", [&](DriveDB::Txn txn) -> Napi::Value {
    DriveDBDelegate delegate(txn);
    // Only for inode records stored misaligned, which the iterator copies.
    AllocatorFixed<0> copies;
    DriveDBIterator<DriveDBINodesIterator, uint64_t, INode> inodes;
    Napi::Array result = Napi::Array::New(env);
    uint32_t count = 0;
    // When the inode iterator can't be opened the answer is the empty array, the same as for a
    // blob no file refers to.
    if (!inodes.open(txn, &copies)) return result;
    uint64_t ino = 0;
    const INode* inode = nullptr;
    // Walks the inode records one by one and derives the attributes of each, so the cost grows
    // with the number of inodes, not with the number of matches. An inode number of 0 or a null
    // record ends the scan like the end of the table.
    while (inodes.next(&ino, &inode) && inode && ino != 0) {
      DeriveAttributes attributes{};
      // An inode that can't be derived is passed over and the scan goes on, unlike in
      // deriveEntries, where it voids the answer.
      if (derive_attributes(delegate, ino, &attributes, ALL_ATTRIBUTES) != ModelResult::SUCCESS) continue;
      // The type is tested before the blob id is compared, because file_blob_id has a meaning for
      // file nodes alone.
      if (attributes.type != Object::TYPE_FILE_NODE) continue;
      // count advances on matches only, so the result has no holes: if the scan meets inodes 3, 7
      // and 9 and the blob belongs to 3 and 9, the array is [3, 9] at indexes 0 and 1.
      if (BlobId::equal(attributes.file_blob_id, blob)) result.Set(count++, ino_number(env, ino));
    }
    return result;
  });
}

Napi::Value PatchInvert(const Napi::CallbackInfo& info) {
  AllocatorFixed<0> arena;
  Patch patch;
  // The number of arguments is not tested: with none, info[0] is undefined and is judged by the
  // patch reader like other values, and surplus arguments are ignored.
  read_patch_argument(&arena, info[0], PATCH_INVERT_USAGE, &patch);
  // The inverted patch is built in the arena and converted to script values before the arena is
  // destroyed at the return.
  return to_napi_value(info.Env(), patch_invert(&arena, patch));
}

// The patches added to one merger, each on its side, and the result; a
// failed finish throws failure.
Napi::Value merge_patches(Napi::Env env, Allocator* arena, const DynamicArray<Pair<Patch, MergeSide>>& patches,
                          const char* failure) {
  // The patches reach the merger in array order. The caller's arena holds both the patches read
  // from the script and the merger's output, so it has to outlive this call; the returned value is
  // a script object and no longer depends on it.
  PatchMerger merger(arena);
  for (const auto& [patch, side] : patches) merger.add_patch(patch, side);
  Patch merged;
  if (merger.finish(&merged) != ModelResult::SUCCESS) throw model_error(env, failure);
  return to_napi_value(env, merged);
}

// Squashing is a merge in which every patch lies on the same side. All patches are read before
// merging starts, so a bad last element fails the call before the merger has seen the first.
Napi::Value PatchSquash(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsArray()) throw model_error(env, PATCH_SQUASH_USAGE);
  Napi::Array elements = info[0].As<Napi::Array>();
  AllocatorFixed<0> arena;
  DynamicArray<Pair<Patch, MergeSide>> patches(&arena);
  const uint32_t count = elements.Length();
  for (uint32_t i = 0; i < count; ++i) {
    Patch patch;
    switch (patch_from_script(&arena, elements.Get(i), &patch)) {
      case ScriptPatch::USABLE:
        break;
      // An element that can't be read ends the call with undefined and no usage text. One that
      // reads but does not form a valid patch throws.
      case ScriptPatch::UNREADABLE:
        return env.Undefined();
      case ScriptPatch::INVALID:
        throw model_error(env, PATCH_SQUASH_USAGE);
    }
    patches.push_back({patch, MERGE_LEFT});
  }
  return merge_patches(env, &arena, patches, "patch squash failed");
}

// Takes pairs such as ['LEFT', patch]. An entry is checked for its shape, then its side, then its
// patch, and the first entry that fails decides the error, whatever follows it.
Napi::Value PatchMerge(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsArray()) throw model_error(env, PATCH_MERGE_USAGE);
  Napi::Array entries = info[0].As<Napi::Array>();
  AllocatorFixed<0> arena;
  DynamicArray<Pair<Patch, MergeSide>> patches(&arena);
  const uint32_t count = entries.Length();
  for (uint32_t i = 0; i < count; ++i) {
    Napi::Value entry = entries.Get(i);
    // IsArray has to come first, since As<Napi::Array>() converts without a check of its own by
    // default. An array of one or three elements is refused here as well.
    if (!entry.IsArray() || entry.As<Napi::Array>().Length() != 2) throw model_error(env, PATCH_MERGE_NOT_PAIR);
    Napi::Array pair = entry.As<Napi::Array>();
    ConstArray<char> side_text;
    // The index is written uint32_t{0} because a plain 0 also converts to a null pointer, which
    // would make the overloads of Get ambiguous.
    if (!NapiReadString(&arena, pair.Get(uint32_t{0}), &side_text)) throw model_error(env, PATCH_MERGE_SIDE_NOT_STRING);
    MergeSide side;
    if (strequal(side_text, from_c_string("LEFT"))) {
      side = MERGE_LEFT;
    } else if (strequal(side_text, from_c_string("RIGHT"))) {
      side = MERGE_RIGHT;
    } else {
      // Throwing here also guarantees that side, declared without a value, is set by the time the
      // pair is stored.
      throw model_error(env, PATCH_MERGE_BAD_SIDE);
    }
    Patch patch;
    switch (patch_from_script(&arena, pair.Get(uint32_t{1}), &patch)) {
      case ScriptPatch::USABLE:
        break;
      case ScriptPatch::UNREADABLE:
        return env.Undefined();
      case ScriptPatch::INVALID:
        throw model_error(env, PATCH_MERGE_USAGE);
    }
    patches.push_back({patch, side});
  }
  return merge_patches(env, &arena, patches, "patch merge failed");
}

Napi::Value PatchFromCommit(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ObjectIdV1 commit;
  check_drive_db_and_id(info, PATCH_FROM_COMMIT_USAGE, &commit);
  DriveDBWrap* wrap = DriveDBWrap::from_value(info[0]);
  if (!wrap) throw invalid_drive_db(env, "model.patchFromCommit");
  AllocatorFixed<1024> arena;
  return wrap->with_read_txn(env, "model.patchFromCommit", [&](DriveDB::Txn txn) -> Napi::Value {
    DriveDBDelegate delegate(txn);
    DynamicArray<ObjectIdV1> missing_roots(&arena);
    Patch patch;
    // Failure throws, where the derive functions would give null; the text does not tell which
    // ModelResult was returned.
    if (patch_from_commit(delegate, &arena, commit, &patch, &missing_roots, nullptr) != ModelResult::SUCCESS) {
      throw model_error(env, "model.patchFromCommit() failed");
    }
    return to_napi_value(env, patch);
  });
}

Napi::Value PatchLinkInputsToObjects(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  AllocatorFixed<0> arena;
  // The patch first; surplus arguments are not looked at.
  Patch patch;
  // Reading and judging the patch are separate steps here, with the DriveDB check between them. An
  // unreadable patch gets the usage text first, then a foreign object gets the drive_db error, and
  // only then is a readable but unusable patch refused.
  if (!from_napi_value(&arena, info[1], &patch)) throw model_error(env, PATCH_LINK_USAGE);
  ObjectIdV1 root;
  if (info.Length() < 3 || !info[0].IsObject() || !from_napi_value(info[2], &root)) throw model_error(env, PATCH_LINK_USAGE);
  DriveDBWrap* wrap = DriveDBWrap::from_value(info[0]);
  if (!wrap) throw invalid_drive_db(env, "model.patchLinkInputsToObjects");
  // The model needs a root and a patch whose references hold.
  if (ObjectIdV1::equal(root, OBJECT_NONE) || !patch_is_usable(&patch)) throw model_error(env, PATCH_LINK_USAGE);
  return wrap->with_read_txn(env, "model.patchLinkInputsToObjects", [&](DriveDB::Txn txn) -> Napi::Value {
    DriveDBDelegate delegate(txn);
    Array<ObjectIdV1> objects = arena.alloc_array<ObjectIdV1>(patch.inputs.size);
    // One slot per patch input, preset so that an input the linker leaves alone reads as
    // OBJECT_NONE, not as uninitialised memory. The script gets the ids in input order: three
    // inputs give an array of three.
    for (ObjectIdV1& id : objects) id = OBJECT_NONE;
    const ModelResult result = patch_link_inputs_to_objects(delegate, patch, root, objects);
    // Here the script sees the text of the ModelResult itself, not a fixed message.
    if (result != ModelResult::SUCCESS) throw model_error(env, model_result_to_string(result));
    return to_napi_value(env, ConstArray<ObjectIdV1>(objects));
  });
}

Napi::Value TreeDiffFunction(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ObjectIdV1 root_a, root_b;
  // Both ids are handed to tree_diff as roots of trees. Commits are not resolved to their trees
  // here, as compareHeads does for its heads.
  if (info.Length() != 3 || !info[0].IsObject() || !from_napi_value(info[1], &root_a) ||
      !from_napi_value(info[2], &root_b)) {
    throw model_error(env, TREE_DIFF_USAGE);
  }
  DriveDBWrap* wrap = DriveDBWrap::from_value(info[0]);
  if (!wrap) throw invalid_drive_db(env, "model.treeDiff");
  AllocatorFixed<1024> arena;
  return wrap->with_read_txn(env, "model.treeDiff", [&](DriveDB::Txn txn) -> Napi::Value {
    DriveDBDelegate delegate(txn);
    Patch patch;
    // tree_diff answers with an int in which 0 means success, not with a ModelResult.
    if (tree_diff(&arena, delegate, root_a, root_b, &patch, nullptr, TreeDiffStyle::NORMAL) != 0) {
      throw model_error(env, "model.treeDiff() failed");
    }
    // Must happen inside the lambda: names in the diff point into the database map and are valid
    // only while the transaction lasts.
    return to_napi_value(env, patch);
  });
}

// Prints to standard output and returns undefined. The id may name a commit, which gets a heading
// and the dump of its root, or a tree node, which is dumped directly without a heading.
Napi::Value TreeAtCommit(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  ObjectIdV1 id;
  check_drive_db_and_id(info, TREE_AT_COMMIT_USAGE, &id);
  DriveDBWrap* wrap = DriveDBWrap::from_value(info[0]);
  if (!wrap) throw invalid_drive_db(env, "model.treeAtCommit");
  AllocatorFixed<1024> arena;
  return wrap->with_read_txn(env, "model.treeAtCommit", [&](DriveDB::Txn txn) -> Napi::Value {
    DriveDBDelegate delegate(txn);
    const Object* object = delegate.object(id);
    if (!object) throw model_error(env, "model.treeAtCommit() object not found");
    if (const ObjectCommit* commit = as_commit(object)) {
      const ConstArray<char> text = ObjectIdV1::to_string(&arena, id);
      // The text is printed by length, so it needs no terminating zero; printf takes the precision
      // of %.*s as an int, hence the cast.
      std::printf("Tree at commit %.*s:\n", static_cast<int>(text.size), text.data);
      dump_tree(delegate, commit->root, 1);
    } else if (Object::type_of(object) == Object::TYPE_TREE_NODE) {
      dump_tree(delegate, id, 1);
    } else {
      throw model_error(env, "model.treeAtCommit() object is not a commit or tree");
    }
    // Node writes its own output unbuffered; the C library's buffer would
    // otherwise hold this text back behind it.
    std::fflush(stdout);
    return env.Undefined();
  });
}

}  // namespace

// The property names reappear in the usage and error texts, so renaming one means changing its
// texts too. CompareHeads and ComputeStorageStats come from model_workers.h.
void export_model(Napi::Env env, Napi::Object exports) {
  Napi::Object model = Napi::Object::New(env);
  model.Set("derivePath", Napi::Function::New(env, DerivePath));
  model.Set("deriveIno", Napi::Function::New(env, DeriveIno));
  model.Set("deriveAttributes", Napi::Function::New(env, DeriveAttributesFunction));
  model.Set("deriveEntries", Napi::Function::New(env, DeriveEntries));
  model.Set("deriveInodesToBlob", Napi::Function::New(env, DeriveInodesToBlob));
  model.Set("patchInvert", Napi::Function::New(env, PatchInvert));
  model.Set("patchSquash", Napi::Function::New(env, PatchSquash));
  model.Set("patchMerge", Napi::Function::New(env, PatchMerge));
  model.Set("patchFromCommit", Napi::Function::New(env, PatchFromCommit));
  model.Set("patchLinkInputsToObjects", Napi::Function::New(env, PatchLinkInputsToObjects));
  model.Set("treeDiff", Napi::Function::New(env, TreeDiffFunction));
  model.Set("treeAtCommit", Napi::Function::New(env, TreeAtCommit));
  model.Set("compareHeads", Napi::Function::New(env, CompareHeads));
  model.Set("computeStorageStats", Napi::Function::New(env, ComputeStorageStats));
  exports.Set("model", model);
}
