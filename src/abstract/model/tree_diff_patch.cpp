// Translation of the pairing into a patch. A node that exists in the source
// is addressed by its place there (an ENTRY input under its source parent);
// a node that exists only in the destination by a new-object input. Pairs
// that differ, deleted nodes and created nodes get one operation each;
// entry changes that point one input from an old place to a new one are the
// moves.

#include <algorithm>
#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/model/patch_builder_fast.h"
#include "abstract/model/patch_cleanup.h"
#include "abstract/model/tree_diff.h"
#include "abstract/model/tree_diff_entries.h"
#include "abstract/types/name_order.h"

namespace {

using EntrySet = Pair<ConstArray<char>, PatchOp::SetEntry>;
using XAttrToSet = Pair<ConstArray<char>, PatchOp::SetXAttr>;

const ObjectTree* tree_of(const Object* object) { return static_cast<const ObjectTree*>(object); }
// Copied out: a record read in place sits at a multiple of 4 only, where a
// BlobId may not be read.
BlobId blob_of(const Object* object) { return ObjectFile::blob_of(object); }

// Entry sets of one operation in plain byte order of their names.
void sort_entries(Array<EntrySet> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const EntrySet& a, const EntrySet& b) { return name_cmp(a.first, b.first) < 0; });
}

}  // namespace

int TreeDiff::compute_input_for_ref(PatchBuilderFast& builder, Array<int> input_map, int ref) {
  VEMRAFS_ASSERT_MSG(ref != 0, "var_ref != 0");
  if (input_map[ref] != 0) return input_map[ref];
  const Variable& var = variables[ref];
  int partner = solution[ref];
  int input;
  if (partner > 0 && input_map[partner] != 0) {
    input = input_map[partner];
  } else if (var.parent_ref == 0) {
    input = 1;
  } else if (var.side == DST) {
    // A paired node keeps the input of its place in the source tree.
    input = partner > 0 ? compute_input_for_ref(builder, input_map, partner)
                        : builder.add_new_object(var.type);
  } else {
    int parent_input = compute_input_for_ref(builder, input_map, var.parent_ref);
    builder.add_input_entry_unchecked(parent_input, var.name, var.type, &input);
  }
  input_map[ref] = input;
  return input;
}

uint64_t TreeDiff::count_operations() const {
  uint64_t count = 0;
  for (int i = 1; i < static_cast<int>(variables.size); ++i) {
    int partner = solution[i];
    if (partner != UNMATCHED && partner < i) continue;
    // Files with equal ids never change; folders with equal ids may (when
    // their children are not paired in order), so they are counted.
    if (partner > i && variables[i].twin && !is_folder(i)) continue;
    ++count;
  }
  return count;
}

int TreeDiff::compute_patch(Allocator* allocator, Patch* patch_out) {
  Array<int> input_map = scratch->alloc_array<int>(variables.size);
  std::memset(input_map.data, 0, input_map.size * sizeof(int));
  PatchBuilderFast builder(allocator);
  // Room for every operation the loop below can make, so that operations
  // never move; inputs grow as needed (identical pairs make none).
  uint64_t operation_count = count_operations();
  builder.reserve(2 * operation_count + 2, operation_count);

  // The attribute changes between two objects (either may be null: absent).
  auto set_xattrs = [&](PatchOp* op, const Object* before, const Object* after) {
    ConstArray<Object::XAttr> xa = before ? before->xattrs.get() : ConstArray<Object::XAttr>{};
    ConstArray<Object::XAttr> xb = after ? after->xattrs.get() : ConstArray<Object::XAttr>{};
    if (xa.size + xb.size == 0) return;
    Array<XAttrToSet> sets = allocator->alloc_array<XAttrToSet>(xa.size + xb.size);
    uint64_t n = 0, i = 0, j = 0;
    while (i < xa.size || j < xb.size) {
      int order = i == xa.size ? 1 : j == xb.size ? -1 : name_cmp(xa[i].first.get(), xb[j].first.get());
      ConstArray<char> name = order <= 0 ? xa[i].first.get() : xb[j].first.get();
      ConstArray<unsigned char> value_before = order <= 0 ? xa[i++].second.get() : ConstArray<unsigned char>{};
      ConstArray<unsigned char> value_after = order >= 0 ? xb[j++].second.get() : ConstArray<unsigned char>{};
      sets[n++] = {builder.copy_name(name), {builder.copy_value(value_before), builder.copy_value(value_after)}};
    }
    op->xattrs_to_set = sets.slice(0, n);
  };

  // One entry set per entry of a created or deleted folder.
  auto set_all_entries = [&](PatchOp* op, int ref, bool created) {
    const Variable& var = variables[ref];
    VEMRAFS_ASSERT_MSG(Object::type_of(var.object) == Object::TYPE_TREE_NODE,
                       "Object::type_of(var.object) == Object::TYPE_TREE_NODE");
    VEMRAFS_ASSERT_MSG(var.expanded, "var.expanded");
    ConstArray<ObjectTree::Entry> entries = tree_of(var.object)->entries.get();
    if (entries.size == 0) return;
    Array<EntrySet> sets = allocator->alloc_array<EntrySet>(entries.size);
    for (uint64_t k = 0; k < entries.size; ++k) {
      int child_input = compute_input_for_ref(builder, input_map, var.child_ref_min + int(k));
      ConstArray<char> name = builder.copy_name(entries[k].first.get());
      sets[k] = created ? EntrySet{name, {0, child_input}} : EntrySet{name, {child_input, 0}};
    }
    sort_entries(sets);
    op->entries_to_set = sets;
  };

  // The entry changes between two paired folders.
  auto set_changed_entries = [&](PatchOp* op, int src, int dst) {
    const Variable& var_src = variables[src];
    const Variable& var_dst = variables[dst];
    VEMRAFS_ASSERT_MSG(var_src.expanded && var_dst.expanded, "var_src->expanded && var_dst->expanded");
    ConstArray<ObjectTree::Entry> ea = tree_of(var_src.object)->entries.get();
    ConstArray<ObjectTree::Entry> eb = tree_of(var_dst.object)->entries.get();
    if (ea.size + eb.size == 0) return;
    Array<EntrySet> sets = allocator->alloc_array<EntrySet>(ea.size + eb.size);
    uint64_t n = 0;
    merge_folder_entries(ea, eb, [&](int64_t a, int64_t b) {
      int child_src = var_src.child_ref_min + int(a);
      int child_dst = var_dst.child_ref_min + int(b);
      if (b < 0) {
        sets[n++] = {builder.copy_name(ea[a].first.get()), {compute_input_for_ref(builder, input_map, child_src), 0}};
      } else if (a < 0) {
        sets[n++] = {builder.copy_name(eb[b].first.get()), {0, compute_input_for_ref(builder, input_map, child_dst)}};
      } else if (solution[child_src] != child_dst) {
        int before = compute_input_for_ref(builder, input_map, child_src);
        int after = compute_input_for_ref(builder, input_map, child_dst);
        sets[n++] = {builder.copy_name(ea[a].first.get()), {before, after}};
      }
    });
    Array<EntrySet> used = sets.slice(0, n);
    sort_entries(used);
    op->entries_to_set = used;
  };

  for (int i = 1; i < static_cast<int>(variables.size); ++i) {
    int partner = solution[i];
    if (partner != UNMATCHED && partner < i) continue;  // removed, or a pair seen at its smaller index

    if (partner > i) {
      int src = variables[i].side == SRC ? i : partner;
      int dst = src == i ? partner : i;
      const Variable& var_src = variables[src];
      const Variable& var_dst = variables[dst];
      bool folder = var_src.type == Object::TYPE_TREE_NODE;
      // An identical pair makes no input of its own: when an entry change
      // of a parent names it, that parent's operation, which comes earlier
      // (parents precede their children), has made it already; otherwise
      // the input would be unreferenced and dropped by the clean-up.
      if (var_src.twin) {
        if (!folder) continue;
        int num_children_src = var_src.child_ref_max - var_src.child_ref_min;
        int num_children_dst = var_dst.child_ref_max - var_dst.child_ref_min;
        VEMRAFS_ASSERT_MSG(num_children_src == num_children_dst, "num_children_src == num_children_dst");
        bool children_paired = true;
        for (int k = 0; k < num_children_src && children_paired; ++k) {
          children_paired = solution[var_src.child_ref_min + k] == var_dst.child_ref_min + k;
        }
        if (children_paired) continue;
      }
      int input = compute_input_for_ref(builder, input_map, i);
      PatchOp* op = builder.operation_unchecked(input);
      op->executable = {Object::is_executable(var_src.object), Object::is_executable(var_dst.object)};
      op->time_created = {var_src.object->time_created, var_dst.object->time_created};
      set_xattrs(op, var_src.object, var_dst.object);
      if (folder) {
        VEMRAFS_ASSERT_MSG(Object::type_of(var_src.object) == Object::TYPE_TREE_NODE,
                           "Object::type_of(obj_src) == Object::TYPE_TREE_NODE");
        set_changed_entries(op, src, dst);
      } else {
        op->blob = {builder.copy_blob(blob_of(var_src.object)), builder.copy_blob(blob_of(var_dst.object))};
      }
      continue;
    }

    // Unmatched: created on the destination side, deleted on the source side.
    const Variable& var = variables[i];
    bool created = var.side == DST;
    bool folder = var.type == Object::TYPE_TREE_NODE;
    int input = compute_input_for_ref(builder, input_map, i);
    PatchOp* op = builder.operation_unchecked(input);
    bool executable = Object::is_executable(var.object);
    int64_t time = var.object->time_created;
    op->executable = created ? PatchOp::SetExecutable{false, executable} : PatchOp::SetExecutable{executable, false};
    op->time_created = created ? PatchOp::SetTime{0, time} : PatchOp::SetTime{time, 0};
    set_xattrs(op, created ? nullptr : var.object, created ? var.object : nullptr);
    if (folder) {
      set_all_entries(op, i, created);
    } else {
      const BlobId* blob = builder.copy_blob(blob_of(var.object));
      op->blob = created ? PatchOp::SetBlob{&BLOB_NONE, blob} : PatchOp::SetBlob{blob, &BLOB_NONE};
    }
  }

  ModelResult result = builder.finish(patch_out);
  if (result == ModelResult::SUCCESS) patch_cleanup(patch_out);
  return static_cast<int>(result);
}
