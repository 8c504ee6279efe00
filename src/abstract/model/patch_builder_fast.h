// PatchBuilderFast: assembles a Patch from inputs and operations that the
// caller guarantees to be new, without the lookups a general builder makes
// to share inputs and operations. The tree diff asks for each input and each
// operation exactly once, so the lookups would only cost time.
//
// Like every patch builder it starts with input 0 (NONE) and input 1 (ROOT,
// a folder). Names, attribute values and blob ids handed to it are copied
// into the allocator, so the patch outlives the records they came from.
//
// Thread safety: a builder belongs to one thread; the finished patch lives
// in the caller's allocator.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_result.h"
#include "abstract/types/patch.h"

class PatchBuilderFast {
 public:
  explicit PatchBuilderFast(Allocator* allocator);
  PatchBuilderFast(const PatchBuilderFast&) = delete;
  PatchBuilderFast& operator=(const PatchBuilderFast&) = delete;

  // Room for count inputs and as many operations; operations returned by
  // operation_unchecked stay in place while their count stays within it.
  void reserve(unsigned long count);
  // The same with separate counts; inputs may still grow beyond theirs.
  void reserve(unsigned long input_count, unsigned long operation_count);

  // Appends an operation for the input (no check for an existing one). It
  // starts as a no-op: executable false, times 0, no attribute or entry
  // changes, both blob sides BLOB_NONE.
  // REQUIRES: fewer operations than reserved.
  PatchOp* operation_unchecked(int input_ref);

  // Appends an ENTRY input of the given node type under parent_ref (no
  // search for an equal one); the name is copied. Stores its ref.
  // REQUIRES: a non-empty name, an existing parent other than NONE, and a
  // file or folder type.
  PatchBuilderFast& add_input_entry_unchecked(int parent_ref, ConstArray<char> entry_name, unsigned char type,
                                              int* ref_out);
  // Appends an UNLINKED input for a new object of that type (no object id).
  int add_new_object(unsigned char type);

  // Copies into the builder's allocator (BLOB_NONE stays the shared one).
  ConstArray<char> copy_name(ConstArray<char> name);
  ConstArray<unsigned char> copy_value(ConstArray<unsigned char> value);
  const BlobId* copy_blob(const BlobId& blob);

  // Lays out the patch, normalises it (patch_cleanup) and validates it.
  // SUCCESS, or INVALID_PATCH with PATCH_NONE in *patch_out.
  ModelResult finish(Patch* patch_out);

  Allocator* allocator;
  DynamicArray<PatchInput> inputs;
  DynamicArray<PatchOp> ops;
};
