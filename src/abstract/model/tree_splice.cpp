#include "abstract/model/tree_splice.h"

#include <string>

#include "abstract/base/assert.h"
#include "abstract/utils/print_table.h"

namespace {

// The nodes of one splice and the folders it builds live here; a deep or
// wide path set spills to the heap.
using SpliceAllocator = AllocatorFixed<16384>;

constexpr int DUMP_INDENT = 4;

const ObjectTree* tree_or_null(const Object* object) {
  if (object == nullptr || Object::type_of(object) != Object::TYPE_TREE_NODE) return nullptr;
  return static_cast<const ObjectTree*>(object);
}

bool is_no_object(const ObjectIdV1& id) { return ObjectIdV1::equal(id, OBJECT_NONE); }

SpliceNode* new_node(Allocator* allocator, SpliceNode* parent, ConstArray<char> entry) {
  auto* node = static_cast<SpliceNode*>(allocator->alloc_zeroed(sizeof(SpliceNode)));
  node->entry = entry;
  node->parent = parent;
  node->children.allocator = allocator;
  return node;
}

// Whether the whole object at the node belongs to the sub-drive: the end of
// a path. The root is one only for the root path: without any path it is
// a folder on the way to nothing, and the sub-drive holds none of it.
bool is_path_end(const SpliceNode* node, const SubdriveSpec* spec) {
  return node->children.empty() && (node->parent != nullptr || spec->entries.size != 0);
}

SpliceNode* find_child(const SpliceNode* node, ConstArray<char> entry) {
  for (SpliceNode* child : node->children) {
    if (child->entry == entry) return child;
  }
  return nullptr;
}

ModelResult lookup_nodes(const IModelDelegate& delegate, Array<SpliceNode*> nodes, const ObjectIdV1& root,
                         ObjectIdV1 SpliceNode::*member) {
  if (is_no_object(root)) return ModelResult::INVALID_DATA;
  nodes[0]->*member = root;
  const Object* root_object = delegate.object(root);
  if (root_object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  if (tree_or_null(root_object) == nullptr) return ModelResult::OBJECT_NOT_A_TREE;

  for (uint64_t i = 1; i < nodes.size; ++i) {
    SpliceNode* node = nodes[i];
    node->*member = OBJECT_NONE;
    const ObjectIdV1& parent_id = node->parent->*member;
    if (is_no_object(parent_id)) continue;
    const Object* parent_tree = delegate.object(parent_id);
    VEMRAFS_ASSERT_MSG(parent_tree != nullptr && Object::type_of(parent_tree) == Object::TYPE_TREE_NODE,
                       "parent_tree != nullptr && Object::type_of(parent_tree) == Object::TYPE_TREE_NODE");
    const ObjectIdV1& id = ObjectTree::get_entry(static_cast<const ObjectTree*>(parent_tree), node->entry);
    if (is_no_object(id)) continue;
    const Object* object = delegate.object(id);
    if (object == nullptr) continue;
    // Only folders can lead further down.
    if (!node->children.empty() && tree_or_null(object) == nullptr) continue;
    node->*member = id;
  }
  return ModelResult::SUCCESS;
}

// Stores a folder the delegate does not have yet and gives its id.
// A folder the builder refused (null) is one that cannot be a record.
ModelResult store_folder(IModelDelegate& delegate, const Object* folder, ObjectIdV1* id_out) {
  if (folder == nullptr) return ModelResult::TOO_LARGE;
  ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(folder));
  if (delegate.object(id) == nullptr && !delegate.put_object(id, folder)) return ModelResult::PUT_OBJECT_FAILED;
  *id_out = id;
  return ModelResult::SUCCESS;
}

// The folder at node keeping only the entries of the children that exist
// in the result; the old folder's attributes.
ModelResult build_out_folder(Allocator* scratch, IModelDelegate& delegate, SpliceNode* node) {
  const Object* object = delegate.object(node->id_old);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  if (tree_or_null(object) == nullptr) {
    node->id_new = node->id_old;
    return ModelResult::SUCCESS;
  }
  AllocatorScope scope(scratch);
  DynamicArray<ObjectBuilder::EntryInput> entries(scratch);
  for (const SpliceNode* child : node->children) {
    if (!is_no_object(child->id_new)) entries.push_back({child->entry, child->id_new});
  }
  ObjectBuilder builder(scratch, Object::TYPE_TREE_NODE, Object::is_executable(object));
  builder.set_time_created(object->time_created);
  builder.set_xattrs(object->xattrs.get());
  builder.set_directory_entries(entries.get());
  return store_folder(delegate, builder.finish(), &node->id_new);
}

// The master folder at node with the children's entries pointing at their
// results; the sub-drive folder's attributes.
ModelResult build_in_folder(Allocator* scratch, IModelDelegate& delegate, SpliceNode* node) {
  const Object* master = delegate.object(node->id_old);
  const Object* sub = delegate.object(node->id_tmp);
  if (master == nullptr || sub == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  AllocatorScope scope(scratch);
  ObjectBuilder builder(scratch, Object::TYPE_TREE_NODE, Object::is_executable(sub));
  builder.set_time_created(sub->time_created);
  builder.set_xattrs(sub->xattrs.get());
  builder.set_directory_entries(static_cast<const ObjectTree*>(master)->entries.get());
  auto* folder = static_cast<ObjectTree*>(builder.finish());
  if (folder == nullptr) return ModelResult::TOO_LARGE;
  for (const SpliceNode* child : node->children) {
    if (is_no_object(child->id_tmp)) continue;
    VEMRAFS_ASSERT_MSG(!ObjectId::equal(child->id_new, OBJECT_NONE), "!ObjectId::equal(child->id_new, OBJECT_NONE)");
    int index = ObjectTree::get_entry_index(folder, child->entry);
    if (index < 0) return ModelResult::INVALID_DATA;
    // Names are unchanged, so the entry order stays valid.
    folder->entries[static_cast<uint64_t>(index)].second = child->id_new;
  }
  return store_folder(delegate, folder, &node->id_new);
}

// Both trees have the same shape at every node: a path exists in both or
// in neither, and a sub-drive folder on the way holds only the ways to the
// path set's paths.
bool same_shape(const IModelDelegate& delegate, const SubdriveSpec* spec, Array<SpliceNode*> nodes) {
  for (const SpliceNode* node : nodes) {
    if (is_no_object(node->id_old) != is_no_object(node->id_tmp)) return false;
    if (is_no_object(node->id_tmp) || is_path_end(node, spec)) continue;
    const ObjectTree* sub = tree_or_null(delegate.object(node->id_tmp));
    if (sub == nullptr) return false;
    uint64_t present = 0;
    for (const SpliceNode* child : node->children) present += is_no_object(child->id_tmp) ? 0 : 1;
    if (sub->entries.size != present) return false;
  }
  return true;
}

std::string splice_short_id(const ObjectIdV1& id) {
  AllocatorFixed<64> scratch;
  return std::string(to_string_view(ObjectIdV1::to_string_short(&scratch, id)));
}

void dump_rows(PrintTable& table, const SpliceNode* node) {
  std::string entry = "/" + std::string(to_string_view(node->entry));
  table.col(entry.c_str())
      .col(splice_short_id(node->id_old).c_str())
      .col(splice_short_id(node->id_tmp).c_str())
      .col(splice_short_id(node->id_new).c_str())
      .end_row();
  table.indent(DUMP_INDENT);
  for (const SpliceNode* child : node->children) dump_rows(table, child);
  table.dedent();
}

}  // namespace

Array<SpliceNode*> create_splice_nodes_tree(Allocator* allocator, const SubdriveSpec* spec) {
  VEMRAFS_ASSERT_MSG(spec != nullptr, "spec != nullptr");
  SpliceNode* root = new_node(allocator, nullptr, {});
  uint64_t count = 1;
  for (const SubdriveSpec::Entry& spec_entry : spec->entries) {
    SpliceNode* node = root;
    for (const RelArray<char>& component : spec_entry.path.get()->components) {
      ConstArray<char> entry = component.get();
      SpliceNode* child = find_child(node, entry);
      if (child == nullptr) {
        child = new_node(allocator, node, entry);
        node->children.push_back(child);
        ++count;
      }
      node = child;
    }
  }

  Array<SpliceNode*> nodes = allocator->alloc_array<SpliceNode*>(count);
  DynamicArray<SpliceNode*> stack(allocator);
  stack.push_back(root);
  uint64_t next = 0;
  while (!stack.empty()) {
    SpliceNode* node = *stack.pop_back();
    nodes[next++] = node;
    // Reversed, so that the first child comes off the stack first.
    for (uint64_t i = node->children.size; i > 0; --i) stack.push_back(node->children[i - 1]);
  }
  return nodes;
}

ModelResult lookup_old_nodes(const IModelDelegate& delegate, Array<SpliceNode*> nodes, const ObjectIdV1& root) {
  return lookup_nodes(delegate, nodes, root, &SpliceNode::id_old);
}

ModelResult lookup_tmp_nodes(const IModelDelegate& delegate, Array<SpliceNode*> nodes, const ObjectIdV1& root) {
  return lookup_nodes(delegate, nodes, root, &SpliceNode::id_tmp);
}

ModelResult tree_splice_out(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& master_root,
                            ObjectIdV1* sub_root_out) {
  SpliceAllocator allocator;
  Array<SpliceNode*> nodes = create_splice_nodes_tree(&allocator, spec);
  ModelResult result = lookup_old_nodes(delegate, nodes, master_root);
  if (result != ModelResult::SUCCESS) return result;

  // Last to first: every node after all of its descendants.
  for (uint64_t i = nodes.size; i > 0; --i) {
    SpliceNode* node = nodes[i - 1];
    if (is_no_object(node->id_old)) continue;
    if (is_path_end(node, spec)) {
      node->id_new = node->id_old;
      continue;
    }
    result = build_out_folder(&allocator, delegate, node);
    if (result != ModelResult::SUCCESS) return result;
  }
  *sub_root_out = nodes[0]->id_new;
  return ModelResult::SUCCESS;
}

ModelResult tree_splice_in(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& master_root,
                           const ObjectIdV1& sub_root, ObjectIdV1* master_root_out) {
  SpliceAllocator allocator;
  Array<SpliceNode*> nodes = create_splice_nodes_tree(&allocator, spec);
  ModelResult result = lookup_old_nodes(delegate, nodes, master_root);
  if (result != ModelResult::SUCCESS) return result;
  result = lookup_tmp_nodes(delegate, nodes, sub_root);
  if (result != ModelResult::SUCCESS) return result;
  if (!same_shape(delegate, spec, nodes)) return ModelResult::INVALID_DATA;

  for (uint64_t i = nodes.size; i > 0; --i) {
    SpliceNode* node = nodes[i - 1];
    if (is_no_object(node->id_old)) continue;
    if (ObjectIdV1::equal(node->id_old, node->id_tmp)) {
      node->id_new = node->id_old;
      continue;
    }
    if (is_path_end(node, spec)) {
      node->id_new = node->id_tmp;
      continue;
    }
    result = build_in_folder(&allocator, delegate, node);
    if (result != ModelResult::SUCCESS) return result;
  }
  *master_root_out = nodes[0]->id_new;
  return ModelResult::SUCCESS;
}

void dump_splice_nodes_tree(const SpliceNode* node, int) {
  PrintTable table;
  table.col("entry").col("id_old").col("id_tmp").col("id_new").end_row();
  dump_rows(table, node);
  table.print();
}
