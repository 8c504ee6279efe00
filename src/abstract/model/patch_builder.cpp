/*
 * Collects the parts of a patch call by call and hands them out as one checked Patch. Inputs are
 * appended to a list and named by their index, the ref, which later calls pass back as parent,
 * before or after. Changes gather in one temporary record per input ref, reached through the small
 * builder that operation returns. Problems met on the way are recorded rather than returned, so
 * calls can be chained and finish, called last, gives the result. Inputs named by inode also need
 * a delegate set beforehand.
 */
#include "abstract/model/patch_builder.h"

#include <cstring>
#include <new>

#include "abstract/base/assert.h"
#include "abstract/model/derive.h"
#include "abstract/model/patch_cleanup.h"
#include "abstract/model/patch_link.h"

namespace {

bool name_equal(ConstArray<char> a, ConstArray<char> b) { return a == b; }

// An XAttrTimes value as an attribute value: a copy in the allocator, or
// the empty value when both times are 0 (no times recorded).
ConstArray<unsigned char> times_value(Allocator* allocator, const Object::XAttrTimes& times) {
  // The value is left out only when both times are 0: {5, 0} still gives a full-sized value.
  if (times.content_modified == 0 && times.metadata_modified == 0) return {};
  auto* copy = static_cast<unsigned char*>(allocator->alloc(sizeof(Object::XAttrTimes)));
  std::memcpy(copy, &times, sizeof(Object::XAttrTimes));
  return {sizeof(Object::XAttrTimes), copy};
}

}  // namespace

// Refs 0 and 1 are taken from the start, 0 for no node and 1 for the root, so the first added
// input gets ref 2. Paths start at ref 1 and rely on this order.
PatchBuilder::PatchBuilder(Allocator* allocator) : allocator(allocator), inputs(allocator), ops(allocator) {
  inputs.push_back(PATCH_NONE.inputs[0]);
  inputs.push_back(PATCH_NONE.inputs[1]);
}

PatchBuilder& PatchBuilder::set_delegate(IModelDelegate& delegate_in) {
  delegate = &delegate_in;
  return *this;
}

// The ref is the index of the new element, so inputs may only be appended while building; removing
// or reordering one would break the refs already handed out.
int PatchBuilder::add_input(unsigned char type, int parent_ref, ConstArray<char> entry_name) {
  inputs.push_back({type, entry_name, parent_ref, nullptr, 0});
  return int(inputs.size - 1);
}

// Asking again for a name under the same parent gives back the first ref, even if the type
// differs; the first type stays.
PatchBuilder& PatchBuilder::add_input_entry(int parent_ref, ConstArray<char> entry_name, unsigned char type,
                                            int* ref_out) {
  VEMRAFS_ASSERT_MSG(entry_name.size != 0, "entry_name.size != 0");
  VEMRAFS_ASSERT_MSG(parent_ref >= 1 && parent_ref < int(this->inputs.size),
                     "parent_ref >= 1 && parent_ref < int(this->inputs.size)");
  VEMRAFS_ASSERT_MSG(type == Object::TYPE_FILE_NODE || type == Object::TYPE_TREE_NODE,
                     "type == Object::TYPE_FILE_NODE || type == Object::TYPE_TREE_NODE");
  // ENTRY and UNLINKED are the kinds with bit 2 set; the node type is not
  // compared, so one name in one folder is one input.
  constexpr uint8_t NAMED_KIND_BIT = 2;
  // Inputs added without a parent also carry the bit, but their parent_ref is 0 and the one sought
  // is at least 1, so they never match here.
  for (uint64_t ref = 0; ref < inputs.size; ++ref) {
    const PatchInput& input = inputs[ref];
    if ((PatchInput::type(input) & NAMED_KIND_BIT) && input.parent_ref == parent_ref &&
        name_equal(input.entry_name, entry_name)) {
      *ref_out = int(ref);
      return *this;
    }
  }
  *ref_out = add_input(static_cast<unsigned char>(PatchInput::ENTRY | type), parent_ref, entry_name);
  return *this;
}

// Every call makes a separate input, as there is no name to match on. The node gets its place in
// the tree when an entry update names this ref as its after side.
PatchBuilder& PatchBuilder::add_new_object(unsigned char type, int* ref_out) {
  *ref_out = add_input(static_cast<unsigned char>(PatchInput::UNLINKED | type), 0, {});
  return *this;
}

// Walks down from the root, reusing inputs that earlier paths added. For a/b/c with a file type, a
// and b become trees, c a file, each the parent of the next. An empty path gives ref 1 whatever
// the type.
PatchBuilder& PatchBuilder::add_object(const Path* path, unsigned char type, int* ref_out) {
  int ref = 1;
  ConstArray<RelArray<char>> components = path->components.get();
  for (uint64_t i = 0; i < components.size; ++i) {
    bool last = i + 1 == components.size;
    add_input_entry(ref, components[i].get(), last ? type : Object::TYPE_TREE_NODE, &ref);
  }
  *ref_out = ref;
  return *this;
}

// Turns the inode into its path and type, then adds it like any other path. Inode 0 means no node
// and gives ref 0 without needing a delegate.
PatchBuilder& PatchBuilder::add_object(unsigned long long ino, int* ref_out) {
  if (ino == 0) {
    *ref_out = 0;
    return *this;
  }
  VEMRAFS_ASSERT_MSG(this->delegate != nullptr, "this->delegate != nullptr");
  Path* path = nullptr;
  ModelResult result = derive_path(*delegate, ino, allocator, &path);
  if (result != ModelResult::SUCCESS) {
    // A placeholder keeps the caller's refs distinct; finish reports the
    // failure.
    record_failure(result);
    *ref_out = add_input(static_cast<unsigned char>(PatchInput::UNLINKED | Object::TYPE_TREE_NODE), 0, {});
    return *this;
  }
  DeriveAttributes attributes{};
  result = derive_attributes(*delegate, ino, &attributes, Attr::ALL);
  if (result != ModelResult::SUCCESS) {
    // The inode's path was derived, so its record exists; a node whose
    // attributes still cannot be derived is reported by finish rather
    // than ending the process.
    record_failure(result);
    *ref_out = add_input(static_cast<unsigned char>(PatchInput::UNLINKED | Object::TYPE_TREE_NODE), 0, {});
    return *this;
  }
  // A drive_num of 0 means no inode has set the drive yet. If the first inode is on drive 3, a
  // later one on drive 5 records INVALID_DATA, since finish_and_derive links the whole patch
  // against a single drive.
  if (drive_num == 0) {
    drive_num = attributes.drive_number;
  } else if (drive_num != attributes.drive_number) {
    record_failure(ModelResult::INVALID_DATA);
  }
  return add_object(path, attributes.type, ref_out);
}

// Repeated calls for one ref return the same record, because applying a patch rejects two
// operations on one input. The list holds pointers, so a builder handed out earlier stays valid
// when the list grows.
PatchBuilder::PatchOpBuilder PatchBuilder::operation(int ref) {
  for (PatchOpTemp* temp : ops) {
    if (temp->op.input_ref == ref) return {this, temp};
  }
  auto* temp = static_cast<PatchOpTemp*>(allocator->alloc(sizeof(PatchOpTemp)));
  using XAttrMap = decltype(PatchOpTemp::xattrs_to_set_map);
  using EntryMap = decltype(PatchOpTemp::entries_to_set_map);
  // The allocator returns raw memory, so the record is constructed in place to give both maps
  // their allocator.
  new (temp) PatchOpTemp{EMPTY_OP, XAttrMap(allocator), EntryMap(allocator)};
  temp->op.input_ref = ref;
  ops.push_back(temp);
  return {this, temp};
}

// A recorded failure returns before out is touched, while a patch that fails validation leaves
// PATCH_NONE in it.
ModelResult PatchBuilder::finish(Patch* out) {
  if (res != ModelResult::SUCCESS) return res;
  out->inputs = inputs;
  Array<PatchOp> operations = allocator->alloc_array<PatchOp>(ops.size);
  for (uint64_t i = 0; i < ops.size; ++i) {
    PatchOpTemp* temp = ops[i];
    // The map contents are attached to the operation only now, as any earlier update could still
    // have changed them.
    temp->op.xattrs_to_set = temp->xattrs_to_set_map.array.get();
    temp->op.entries_to_set = temp->entries_to_set_map.array.get();
    operations[i] = temp->op;
  }
  out->operations = operations;
  // Cleanup edits the patch in place and so runs before the check: what is validated is exactly
  // what the caller receives.
  patch_cleanup(out);
  if (Patch::is_valid(*out)) return ModelResult::SUCCESS;
  *out = PATCH_NONE;
  return ModelResult::INVALID_PATCH;
}

ModelResult PatchBuilder::finish_and_derive(Patch* out) {
  VEMRAFS_ASSERT_MSG(this->delegate, "this->delegate");
  // Without a drive there is nothing to link against. If an inode lookup failed, that recorded
  // failure is returned instead of the general INVALID_DATA.
  if (drive_num == 0) return res != ModelResult::SUCCESS ? res : ModelResult::INVALID_DATA;
  ModelResult result = finish(out);
  if (result != ModelResult::SUCCESS) return result;
  return patch_link_inputs_to_inodes(*delegate, drive_num, out);
}

// --- PatchOpBuilder ---

PatchBuilder::PatchOpBuilder& PatchBuilder::PatchOpBuilder::update_entry(ConstArray<char> name, int ref_before,
                                                                        int ref_after) {
  // Each name may be updated once per operation; a change in two steps must be merged by the
  // caller into one before and after pair.
  VEMRAFS_ASSERT_MSG(this->op->entries_to_set_map.find(name) == this->op->entries_to_set_map.end(),
                     "this->op->entries_to_set_map.find(name) == this->op->entries_to_set_map.end()");
  // Only a new entry is length-checked: an existing over-long name must
  // stay removable.
  if (ref_before == 0 && name.size > MAX_NAME_LENGTH) builder->record_failure(ModelResult::NAME_TOO_LONG);
  // Ref 0 stands for no entry: {0, 4} adds the name, {4, 0} removes it and {4, 5} replaces what it
  // points to.
  op->entries_to_set_map.set(name, {ref_before, ref_after});
  return *this;
}

PatchBuilder::PatchOpBuilder& PatchBuilder::PatchOpBuilder::set_executable(bool before, bool after) {
  // A second call replaces the whole pair, the before side included; the two calls are not merged.
  op->op.executable = {before, after};
  return *this;
}

PatchBuilder::PatchOpBuilder& PatchBuilder::PatchOpBuilder::set_time_created(long long before, long long after) {
  op->op.time_created = {before, after};
  return *this;
}

PatchBuilder::PatchOpBuilder& PatchBuilder::PatchOpBuilder::update_xattr(ConstArray<char> name,
                                                                        ConstArray<unsigned char> before,
                                                                        ConstArray<unsigned char> after) {
  op->xattrs_to_set_map.set(name, {before, after});
  return *this;
}

PatchBuilder::PatchOpBuilder& PatchBuilder::PatchOpBuilder::delete_xattrs(
    ConstArray<Pair<ConstArray<char>, ConstArray<unsigned char>>> xattrs) {
  // Room for the worst case, in which none of the names is in the map yet. The empty after value
  // set below is what marks a deletion.
  op->xattrs_to_set_map.array.reserve(op->xattrs_to_set_map.size() + xattrs.size);
  for (const auto& [name, value] : xattrs) op->xattrs_to_set_map.set(name, {value, {}});
  return *this;
}

PatchBuilder::PatchOpBuilder& PatchBuilder::PatchOpBuilder::set_file_blob(const BlobId& before, const BlobId& after) {
  // The operation stores pointers to ids, so each id is copied into the allocator and the caller's
  // may go away after the call. The empty id needs no copy, as the shared constant serves.
  auto keep = [this](const BlobId& id) -> const BlobId* {
    if (BlobId::equal(id, BLOB_NONE)) return &BLOB_NONE;
    auto* copy = static_cast<BlobId*>(builder->allocator->alloc(sizeof(BlobId)));
    std::memcpy(static_cast<void*>(copy), &id, sizeof(BlobId));
    return copy;
  };
  op->op.blob = {keep(before), keep(after)};
  return *this;
}

PatchBuilder::PatchOpBuilder& PatchBuilder::PatchOpBuilder::set_modified_times(const Object::XAttrTimes& before,
                                                                              const Object::XAttrTimes& after) {
  ConstArray<unsigned char> value_before = times_value(builder->allocator, before);
  ConstArray<unsigned char> value_after = times_value(builder->allocator, after);
  // A folder's times follow its content; they are never recorded as its
  // new state.
  int ref = op->op.input_ref;
  // The ref is range-checked because operation accepts any number. For a tree only the after value
  // is dropped: times recorded before stay as the before value, so the change removes them.
  if (ref >= 0 && uint64_t(ref) < builder->inputs.size) {
    const PatchInput& input = builder->inputs[uint64_t(ref)];
    if (PatchInput::node_type(input) == Object::TYPE_TREE_NODE) value_after = {};
  }
  op->xattrs_to_set_map.set(str(Object::XATTR_DEV_VEMRAFS_TIMES), {value_before, value_after});
  return *this;
}
