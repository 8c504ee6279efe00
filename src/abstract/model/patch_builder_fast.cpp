/*
 * Appends inputs and operations to two growing arrays, then wraps those arrays as a patch,
 * normalises it and checks it. A ref is an index into the inputs, so a parent has to be added
 * before its children. Operations are handed out as pointers into their array, which is why room
 * for them must be reserved first. Normalising rearranges the same arrays, so refs and operation
 * pointers obtained before finish no longer hold after it.
 */
#include "abstract/model/patch_builder_fast.h"

#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/model/patch_cleanup.h"
#include "abstract/types/object.h"

namespace {

const PatchInput NONE_INPUT{PatchInput::NONE, {}, 0, nullptr, 0};
const PatchInput ROOT_INPUT{PatchInput::ROOT | Object::TYPE_TREE_NODE, {}, 0, nullptr, 0};

}  // namespace

PatchBuilderFast::PatchBuilderFast(Allocator* allocator_in)
    : allocator(allocator_in), inputs(allocator_in), ops(allocator_in) {
  inputs.push_back(NONE_INPUT);
  inputs.push_back(ROOT_INPUT);
}

void PatchBuilderFast::reserve(unsigned long count) { reserve(count, count); }

void PatchBuilderFast::reserve(unsigned long input_count, unsigned long operation_count) {
  inputs.reserve(input_count);
  ops.reserve(operation_count);
}

PatchOp* PatchBuilderFast::operation_unchecked(int input_ref) {
  // Callers keep pointers to earlier operations while they add more.
  VEMRAFS_ASSERT_MSG(ops.size < ops.capacity, "ops.size < ops.capacity");
  PatchOp op{};
  op.input_ref = input_ref;
  // Both sides get the same address, so the operation carries no blob change until a caller sets
  // one.
  op.blob = {&BLOB_NONE, &BLOB_NONE};
  return ops.push_back(op);
}

PatchBuilderFast& PatchBuilderFast::add_input_entry_unchecked(int parent_ref, ConstArray<char> entry_name,
                                                              unsigned char type, int* ref_out) {
  VEMRAFS_ASSERT_MSG(entry_name.size != 0, "entry_name.size != 0");
  // Ref 0 is the absent node and cannot hold entries. The upper bound rules out naming this input
  // or a later one as parent, so parent chains cannot loop.
  VEMRAFS_ASSERT_MSG(parent_ref >= 1 && parent_ref < int(this->inputs.size),
                     "parent_ref >= 1 && parent_ref < int(this->inputs.size)");
  VEMRAFS_ASSERT_MSG(type == Object::TYPE_FILE_NODE || type == Object::TYPE_TREE_NODE,
                     "type == Object::TYPE_FILE_NODE || type == Object::TYPE_TREE_NODE");
  inputs.push_back(PatchInput{static_cast<uint8_t>(PatchInput::ENTRY | type), copy_name(entry_name), parent_ref,
                              nullptr, 0});
  *ref_out = static_cast<int>(inputs.size - 1);
  return *this;
}

int PatchBuilderFast::add_new_object(unsigned char type) {
  inputs.push_back(PatchInput{static_cast<uint8_t>(PatchInput::UNLINKED | type), {}, 0, nullptr, 0});
  return static_cast<int>(inputs.size - 1);
}

ConstArray<char> PatchBuilderFast::copy_name(ConstArray<char> name) {
  if (name.size == 0) return {};
  return allocator->copy_string(name);
}

ConstArray<unsigned char> PatchBuilderFast::copy_value(ConstArray<unsigned char> value) {
  if (value.size == 0) return {};
  auto* bytes = static_cast<unsigned char*>(allocator->alloc(value.size));
  std::memcpy(bytes, value.data, value.size);
  return {value.size, bytes};
}

const BlobId* PatchBuilderFast::copy_blob(const BlobId& blob) {
  // Compared by content, so an absent blob passed from another address still ends up as the one
  // shared pointer.
  if (BlobId::equal(blob, BLOB_NONE)) return &BLOB_NONE;
  auto* copy = static_cast<BlobId*>(allocator->alloc(sizeof(BlobId)));
  std::memcpy(static_cast<void*>(copy), &blob, sizeof(BlobId));
  return copy;
}

ModelResult PatchBuilderFast::finish(Patch* patch_out) {
  Patch patch{inputs, ops};
  patch_cleanup(&patch);
  // Checked after the cleanup, so a change or input that the cleanup drops cannot make the patch
  // invalid.
  if (!Patch::is_valid(patch)) {
    *patch_out = PATCH_NONE;
    return ModelResult::INVALID_PATCH;
  }
  *patch_out = patch;
  return ModelResult::SUCCESS;
}
