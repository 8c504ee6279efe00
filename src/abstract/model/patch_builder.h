// PatchBuilder: assembles one Patch from changes stated node by node. The
// caller names the nodes that take part (inputs, addressed by inode number,
// by path below the root or as new unattached objects) and what changes on
// each (one operation per input, filled by chained setters); finish lays
// the result out, normalises it (patch_cleanup) and validates it, and
// finish_and_derive also binds the inputs to inode numbers of the drive.
//
//   PatchBuilder builder(&allocator);
//   builder.set_delegate(delegate);
//   int dir, file;
//   builder.add_object(dir_ino, &dir).add_new_object(Object::TYPE_FILE_NODE, &file);
//   builder.operation(dir).create_entry(name, file);
//   builder.operation(file).set_time_created(0, now);
//   ModelResult result = builder.finish_and_derive(&patch);
//
// Input 0 is NONE (an absent node in an entry change) and input 1 the
// drive's root tree. Failures while building (a name too long to create,
// inodes of two drives, an inode whose path cannot be derived) are not
// reported at the call: the first one is kept and returned by finish.
//
// Memory: everything lives in the caller's allocator, and the finished
// patch shares the builder's arrays. Entry names, attribute names and
// attribute values are not copied: the caller keeps them alive as long as
// the builder and the patch are used. Blob ids and modification times are
// copied.
//
// Thread safety: a plain value used by one thread within one store
// transaction.
#pragma once

#include <cstdint>

#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/object.h"
#include "abstract/types/patch.h"
#include "abstract/types/path.h"

class PatchBuilder {
 public:
  // The longest entry name that can be created, in bytes.
  static constexpr uint64_t MAX_NAME_LENGTH = 255;

  // One operation under construction, with its name maps kept sorted.
  struct PatchOpTemp {
    PatchOp op;
    DynamicArrayMap<ConstArray<char>, PatchOp::SetXAttr, StringCompare> xattrs_to_set_map;
    DynamicArrayMap<ConstArray<char>, PatchOp::SetEntry, StringCompare> entries_to_set_map;
  };

  // The setters of one operation; every setter returns the same builder so
  // that calls chain. A small value; copy it freely.
  class PatchOpBuilder {
   public:
    PatchOpBuilder(PatchBuilder* builder, PatchOpTemp* op) : builder(builder), op(op) {}

    // The entry name -> {before, after} input refs; 0 on a side means the
    // entry is absent there. REQUIRES: the name is not yet set in this
    // operation (assertion). Creating a name longer than MAX_NAME_LENGTH
    // makes finish fail with NAME_TOO_LONG (the change is still recorded).
    PatchOpBuilder& update_entry(ConstArray<char> name, int ref_before, int ref_after);
    PatchOpBuilder& create_entry(ConstArray<char> name, int ref) { return update_entry(name, 0, ref); }
    PatchOpBuilder& delete_entry(ConstArray<char> name, int ref) { return update_entry(name, ref, 0); }

    PatchOpBuilder& set_executable(bool before, bool after);
    // Milliseconds since the Unix epoch.
    PatchOpBuilder& set_time_created(long long before, long long after);

    // The attribute name -> {before, after}, replacing an earlier change of
    // the name; an empty value means the attribute is absent on that side.
    PatchOpBuilder& update_xattr(ConstArray<char> name, ConstArray<unsigned char> before,
                                 ConstArray<unsigned char> after);
    PatchOpBuilder& create_xattr(ConstArray<char> name, ConstArray<unsigned char> value) {
      return update_xattr(name, {}, value);
    }
    PatchOpBuilder& delete_xattr(ConstArray<char> name, ConstArray<unsigned char> value) {
      return update_xattr(name, value, {});
    }
    // Removes every listed attribute (name, current value).
    PatchOpBuilder& delete_xattrs(ConstArray<Pair<ConstArray<char>, ConstArray<unsigned char>>> xattrs);

    // BLOB_NONE on a side is the shared constant; other ids are copied.
    PatchOpBuilder& set_file_blob(const BlobId& before, const BlobId& after);
    // A change of the times attribute "dev.vemrafs.times": all-zero times
    // are the absent value, and a folder never gets times as its new state.
    PatchOpBuilder& set_modified_times(const Object::XAttrTimes& before, const Object::XAttrTimes& after);

    // Continues on another input's operation.
    PatchOpBuilder operation(int ref) { return builder->operation(ref); }
    ModelResult finish_and_derive(Patch* out) { return builder->finish_and_derive(out); }

    PatchBuilder* builder;
    PatchOpTemp* op;
  };

  // Inputs 0 (NONE) and 1 (ROOT) are in place.
  explicit PatchBuilder(Allocator* allocator);
  PatchBuilder(const PatchBuilder&) = delete;
  PatchBuilder& operator=(const PatchBuilder&) = delete;

  PatchBuilder& set_delegate(IModelDelegate& delegate);

  // Appends the input as given and returns its ref; no check, no
  // de-duplication.
  int add_input(unsigned char type, int parent_ref, ConstArray<char> entry_name);
  // The ENTRY input for one name in one folder, shared by every caller: an
  // existing input with that parent and name (whatever its node type) or a
  // new one. REQUIRES (assertions): a non-empty name; parent_ref names an
  // existing input other than NONE; type is the tree or file node type.
  PatchBuilder& add_input_entry(int parent_ref, ConstArray<char> entry_name, unsigned char type, int* ref_out);
  // A new unattached node; never shared.
  PatchBuilder& add_new_object(unsigned char type, int* ref_out);
  // The chain of ENTRY inputs for a path below the root (folders, then a
  // node of the given type); ref 1 for the empty path. The path's names are
  // used in place.
  PatchBuilder& add_object(const Path* path, unsigned char type, int* ref_out);
  // The inputs for an existing inode, from its derived path; ref 0 for
  // inode 0. The first inode fixes the builder's drive. On a failure the
  // ref is a placeholder input and finish reports the failure.
  // REQUIRES: set_delegate was called (assertion).
  PatchBuilder& add_object(unsigned long long ino, int* ref_out);

  // The operation of the input, created on first use. The ref is not
  // checked here; one outside the inputs makes finish fail validation.
  PatchOpBuilder operation(int ref);

  // The first failure recorded while building, else the laid-out,
  // normalised patch: SUCCESS, or INVALID_PATCH with PATCH_NONE in *out
  // when it fails validation. *out is untouched on an earlier failure.
  ModelResult finish(Patch* out);
  // finish, then binds the inputs to inodes of the builder's drive
  // (patch_link_inputs_to_inodes). INVALID_DATA (or the recorded failure)
  // when no inode was ever added, since the drive is then unknown.
  // REQUIRES: set_delegate was called (assertion).
  ModelResult finish_and_derive(Patch* out);

  Allocator* allocator;
  uint32_t drive_num = 0;
  IModelDelegate* delegate = nullptr;
  ModelResult res = ModelResult::SUCCESS;
  DynamicArray<PatchInput> inputs;
  DynamicArray<PatchOpTemp*> ops;

 private:
  // Keeps the first failure: a later success must not hide it.
  void record_failure(ModelResult result) {
    if (res == ModelResult::SUCCESS) res = result;
  }
};
