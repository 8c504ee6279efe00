#include "abstract/model/patch_apply.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/put_batch_delegate.h"
#include "abstract/model/tree_hash_cache.h"
#include "abstract/types/name_order.h"
#include "abstract/types/object.h"
#include "abstract/types/path.h"
#include "abstract/utils/log_text.h"

namespace {

// Directory entry names in the order tree objects store them: bucket
// first, then the name bytes.
int entry_name_cmp(ConstArray<char> a, ConstArray<char> b) {
  uint16_t bucket_a = ObjectTree::entry_bucket_index(a);
  uint16_t bucket_b = ObjectTree::entry_bucket_index(b);
  if (bucket_a != bucket_b) return bucket_a < bucket_b ? -1 : 1;
  return name_cmp(a, b);
}

struct EntryToSetCompare {
  bool operator()(ConstArray<char> a, ConstArray<char> b) const { return entry_name_cmp(a, b) < 0; }
};

using EntryToSet = Pair<ConstArray<char>, PatchOp::SetEntry>;
using XAttrChange = Pair<ConstArray<char>, PatchOp::SetXAttr>;
using EntryToSetMap = DynamicArrayMap<ConstArray<char>, PatchOp::SetEntry, EntryToSetCompare>;

struct InputMeta {
  // The input's operation; &EMPTY_OP while it has none.
  const PatchOp* op;
  // Every entry of this node that the patch mentions, in tree order.
  EntryToSetMap entries_to_set;
};

enum class RecomputeStrategy : uint8_t { UNCHANGED = 0, IN_PLACE = 1, FULL = 2, FRESH = 3 };

struct StackFrame {
  int ref;
  uint32_t next_entry;
};

struct PatchApplyContext {
  IModelDelegate& delegate;
  Allocator* allocator;
  const Patch& patch;
  ConstArray<ObjectIdV1> input_objects;
  Array<ObjectIdV1> output_objects;
  Array<InputMeta> input_meta;
  // Where folders' bucket trees are kept between hashings; null hashes
  // every folder whole.
  TreeHashCache* tree_hashes;
  // Set while nodes are built ahead of their turn: a failure is not logged
  // then, because the run is built again one node at a time, which logs it.
  bool quiet = false;
};

using ChangedNames = DynamicArray<ConstArray<char>>;

// From this many inputs on, a patch works in a buffer of its own of
// LARGE_PATCH_BUFFER_BYTES (enough for a run of folders built ahead);
// what does not fit goes to heap blocks as before.
constexpr uint64_t LARGE_PATCH_INPUTS = 256;
constexpr uint64_t LARGE_PATCH_BUFFER_BYTES = 8ull << 20;

// What a builder made for one node: the new object, and for a folder built
// from its old object, the names whose entries differ from the old one's.
// Both live in the context's allocator.
struct BuiltNode {
  const Object* object = nullptr;
  ConstArray<ConstArray<char>> changed_names;
};

// Every byte of an id enters its folder's hash, not only those that make
// its identity.
bool same_bytes(const ObjectIdV1& a, const ObjectIdV1& b) { return std::memcmp(a.bytes, b.bytes, ObjectIdV1::SIZE) == 0; }

// The id of an object built for ref. A folder is hashed through the cache
// from the nodes of its old object, along the buckets of changed_names (the
// names whose entries differ from the old object's).
// Safe on any thread: it reads the built node and the old ids only.
ObjectIdV1 new_object_id(const PatchApplyContext& ctx, int ref, const BuiltNode& built) {
  if (ctx.tree_hashes == nullptr || Object::type_of(built.object) != Object::TYPE_TREE_NODE) {
    return ObjectIdV1::from_hash(Object::compute_hash(built.object));
  }
  return ctx.tree_hashes->tree_id(static_cast<const ObjectTree*>(built.object), ctx.input_objects[ref],
                                  built.changed_names);
}

// Walks two arrays sorted by one order side by side. visit gets both
// elements when their names are equal, else the one that sorts first and
// null for the other side.
template <typename L, typename R, typename Cmp, typename Visit>
void matched_walk(ConstArray<L> left, ConstArray<R> right, Cmp cmp, Visit visit) {
  uint64_t i = 0, j = 0;
  while (i < left.size || j < right.size) {
    int state;
    if (j >= right.size) {
      state = -1;
    } else if (i >= left.size) {
      state = 1;
    } else {
      int c = cmp(left[i], right[j]);
      state = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    visit(state <= 0 ? &left[i] : nullptr, state >= 0 ? &right[j] : nullptr);
    if (state <= 0) ++i;
    if (state >= 0) ++j;
  }
}

uint8_t input_node_type(const PatchInput& input) {
  if (PatchInput::type(input) == PatchInput::ROOT) return Object::TYPE_TREE_NODE;
  return PatchInput::node_type(input);
}

bool xattrs_size_changed(const PatchOp& op) {
  for (const XAttrChange& change : op.xattrs_to_set) {
    if (change.second.before.size != change.second.after.size) return true;
  }
  return false;
}

bool entries_size_changed(const PatchOp& op) {
  for (const EntryToSet& change : op.entries_to_set) {
    if (change.second.is_creation() || change.second.is_removal()) return true;
  }
  return false;
}

std::string_view view(ConstArray<char> text) { return to_string_view(text); }

// The node's path from the root for log lines, zero-terminated in the
// allocator; a node outside the tree starts with "<UNLINKED>".
ConstArray<char> input_path_string(const PatchApplyContext& ctx, int ref) {
  ConstArray<PatchInput> inputs = ctx.patch.inputs;
  PathBuilder builder(ctx.allocator);
  // Bounded by the input count so that a cycle of parents cannot hang a
  // log line.
  for (uint64_t steps = 0; ref > 0 && uint64_t(ref) < inputs.size && steps < inputs.size; ++steps) {
    const PatchInput& input = inputs[ref];
    uint8_t type = PatchInput::type(input);
    if (type == PatchInput::ENTRY) {
      builder.append(input.entry_name);
      ref = input.parent_ref;
    } else if (type == PatchInput::UNLINKED) {
      builder.append(str("<UNLINKED>"));
      break;
    } else {
      break;
    }
  }
  builder.reverse();
  return Path::to_string(builder.finish(), ctx.allocator, '/', NameSafety::ALL);
}

std::string_view short_id(const PatchApplyContext& ctx, const ObjectIdV1& id) {
  return view(ObjectIdV1::to_string_short(ctx.allocator, id));
}

// Step 3 of the application: every ENTRY input stays in its parent's entry
// list unless an operation says otherwise.
void record_existing_entries(PatchApplyContext& ctx) {
  ConstArray<PatchInput> inputs = ctx.patch.inputs;
  for (uint64_t i = 0; i < inputs.size; ++i) {
    const PatchInput& input = inputs[i];
    if (PatchInput::type(input) != PatchInput::ENTRY) continue;
    int ref = int(i);
    ctx.input_meta[input.parent_ref].entries_to_set.set(input.entry_name, {ref, ref});
  }
}

// Makes op the operation of its input and merges its entry changes over
// the entries recorded so far; an operation's change replaces the record
// of an existing entry of the same name.
ModelResult attach_operation(PatchApplyContext& ctx, const PatchOp& op) {
  int ref = op.input_ref;
  InputMeta& meta = ctx.input_meta[ref];
  if (meta.op != &EMPTY_OP) {
    spdlog::critical("patch_apply() -- input {} has multiple operations", ref);
    return ModelResult::INVALID_DATA;
  }
  // Checked up front so that nothing is built for a patch that asks for
  // a change the node cannot hold.
  uint8_t node_type = input_node_type(ctx.patch.inputs[ref]);
  if (op.entries_to_set.size != 0 && node_type != Object::TYPE_TREE_NODE) {
    spdlog::critical("patch_apply() -- input {} has entry changes but is not a tree", ref);
    return ModelResult::INVALID_DATA;
  }
  if (!op.blob.is_noop() && node_type != Object::TYPE_FILE_NODE) {
    spdlog::critical("patch_apply() -- input {} has a blob change but is not a file", ref);
    return ModelResult::INVALID_DATA;
  }
  meta.op = &op;
  if (op.entries_to_set.size == 0) return ModelResult::SUCCESS;

  EntryToSetMap& map = meta.entries_to_set;
  map.array.reserve(map.size() + op.entries_to_set.size);
  AllocatorScope scratch(ctx.allocator);
  DynamicArray<EntryToSet> left(ctx.allocator);
  left.append(map.array);
  DynamicArray<EntryToSet> right(ctx.allocator);
  for (const EntryToSet& change : op.entries_to_set) {
    // A change from no entry to no entry names nothing; taken literally it
    // would drop an existing entry of that name.
    if (change.second.before == 0 && change.second.after == 0) continue;
    right.push_back(change);
  }
  std::sort(right.begin(), right.end(),
            [](const EntryToSet& a, const EntryToSet& b) { return entry_name_cmp(a.first, b.first) < 0; });
  map.clear();
  matched_walk(ConstArray<EntryToSet>(left), ConstArray<EntryToSet>(right),
               [](const EntryToSet& a, const EntryToSet& b) { return entry_name_cmp(a.first, b.first); },
               [&](const EntryToSet* existing, const EntryToSet* changed) {
                 map.array.push_back(changed ? *changed : *existing);
               });
  return ModelResult::SUCCESS;
}

// Every input reachable from the root through "after" references, children
// before their parent, entries in tree order; the root comes last. An input
// reached twice (possible only in a patch whose removals name the wrong
// entry) is refused rather than built twice or walked forever.
ModelResult order_inputs(PatchApplyContext& ctx, DynamicArray<int>* ordering) {
  uint64_t input_count = ctx.patch.inputs.size;
  ordering->reserve(input_count);
  AllocatorScope scratch(ctx.allocator);
  Array<uint8_t> visited{input_count, static_cast<uint8_t*>(ctx.allocator->alloc_zeroed(input_count))};
  DynamicArray<StackFrame> stack(ctx.allocator);
  stack.push_back({1, 0});
  visited[1] = 1;
  while (!stack.empty()) {
    StackFrame& top = stack.back();
    const EntryToSetMap& entries = ctx.input_meta[top.ref].entries_to_set;
    if (top.next_entry < entries.size()) {
      int after = entries.array[top.next_entry].second.after;
      ++top.next_entry;
      if (after == 0) continue;
      if (visited[after]) {
        spdlog::critical("patch_apply() -- input {} appears more than once in the new tree", after);
        return ModelResult::INVALID_DATA;
      }
      visited[after] = 1;
      stack.push_back({after, 0});
    } else {
      ordering->push_back(top.ref);
      stack.pop_back();
    }
  }
  return ModelResult::SUCCESS;
}

RecomputeStrategy determine_recompute_strategy(const PatchApplyContext& ctx, int ref) {
  if (ObjectIdV1::equal(ctx.input_objects[ref], OBJECT_NONE)) return RecomputeStrategy::FRESH;
  const InputMeta& meta = ctx.input_meta[ref];
  const PatchOp& op = *meta.op;
  if (xattrs_size_changed(op) || entries_size_changed(op)) return RecomputeStrategy::FULL;
  if (!op.executable.is_noop() || !op.time_created.is_noop() || !op.blob.is_noop() || op.xattrs_to_set.size != 0) {
    return RecomputeStrategy::IN_PLACE;
  }
  for (const EntryToSet& entry : meta.entries_to_set) {
    if (!ObjectIdV1::equal(ctx.input_objects[entry.second.before], ctx.output_objects[entry.second.after])) {
      return RecomputeStrategy::IN_PLACE;
    }
  }
  return RecomputeStrategy::UNCHANGED;
}

// The old object of the input, checked against the input's node type.
ModelResult load_object_before(const PatchApplyContext& ctx, int ref, const char* builder_name,
                               const Object** out) {
  const PatchInput& input = ctx.patch.inputs[ref];
  const ObjectIdV1& old_id = ctx.input_objects[ref];
  const Object* before = ctx.delegate.object(old_id);
  if (before == nullptr) {
    if (!ctx.quiet) {
      spdlog::critical("patch_apply() OBJECT_NOT_FOUND in {} -- ref: {}, path: {}, obj_id: {}, ino: {}", builder_name,
                       ref, private_text(text_for_log(view(input_path_string(ctx, ref)))), short_id(ctx, old_id), input.ino);
    }
    return ModelResult::OBJECT_NOT_FOUND;
  }
  if (Object::type_of(before) != input_node_type(input)) {
    if (!ctx.quiet) spdlog::critical("patch_apply() -- ref: {}, input.node_type() != Object::type_of(obj_before)", ref);
    return ModelResult::INVALID_DATA;
  }
  *out = before;
  return ModelResult::SUCCESS;
}

// No size changes: the old object's bytes are copied and patched.
ModelResult recompute_object_in_place(PatchApplyContext& ctx, int ref, BuiltNode* out) {
  const Object* before = nullptr;
  ModelResult result = load_object_before(ctx, ref, "recompute_in_place", &before);
  if (result != ModelResult::SUCCESS) return result;
  const InputMeta& meta = ctx.input_meta[ref];
  const PatchOp& op = *meta.op;

  uint32_t size = Object::size_of(before);
  Object* copy = static_cast<Object*>(ctx.allocator->alloc(size));
  std::memcpy(copy, before, size);

  if (!op.executable.is_noop()) {
    Object::set_header(copy, Object::type_of(copy), op.executable.after ? Object::FLAG_EXECUTABLE : 0, size);
  }
  if (!op.time_created.is_noop()) copy->time_created = op.time_created.after;
  for (const XAttrChange& change : op.xattrs_to_set) {
    auto* xattr = const_cast<Object::XAttr*>(Object::get_xattr(copy, change.first));
    if (xattr == nullptr) {
      if (!ctx.quiet) {
        spdlog::critical(
            "patch_apply() -- ref: {}, xattr '{}' doesn't exist in obj_before, not allowed for in-place recompute",
            ref, text_for_log(change.first));
      }
      return ModelResult::INVALID_DATA;
    }
    if (xattr->second.size != change.second.after.size) {
      if (!ctx.quiet) {
        spdlog::critical(
            "patch_apply() -- ref: {}, xattr '{}' changed size ({} -> {}), not allowed for in-place recompute", ref,
            text_for_log(change.first), xattr->second.size, change.second.after.size);
      }
      return ModelResult::INVALID_DATA;
    }
    if (change.second.after.size != 0) {
      std::memcpy(xattr->second.get().data, change.second.after.data, change.second.after.size);
    }
  }
  if (!op.blob.is_noop()) {
    VEMRAFS_ASSERT(Object::type_of(copy) == Object::TYPE_FILE_NODE);
    static_cast<ObjectFile*>(copy)->blob_id = *op.blob.after;
  }
  ChangedNames changed_names(ctx.allocator);
  if (!meta.entries_to_set.empty()) {
    VEMRAFS_ASSERT(Object::type_of(copy) == Object::TYPE_TREE_NODE);
    auto* tree = static_cast<ObjectTree*>(copy);
    Array<ObjectTree::Entry> entries = tree->entries.get();
    for (const EntryToSet& change : meta.entries_to_set) {
      int index = ObjectTree::get_entry_index(tree, change.first);
      if (index < 0) {
        if (!ctx.quiet) {
          spdlog::critical(
              "patch_apply() -- ref: {}, entry '{}' doesn't exist in obj_before, not allowed for in-place recompute",
              ref, text_for_log(change.first));
        }
        return ModelResult::INVALID_DATA;
      }
      ObjectIdV1& id = entries[uint64_t(index)].second;
      const ObjectIdV1& after = ctx.output_objects[change.second.after];
      if (!same_bytes(id, after)) changed_names.push_back(change.first);
      id = after;
    }
  }
  *out = {copy, changed_names};
  return ModelResult::SUCCESS;
}

// The new id of a child that the node lists after the patch.
const ObjectIdV1& child_id(const PatchApplyContext& ctx, int after) {
  const ObjectIdV1& id = ctx.output_objects[after];
  // Children are recomputed before their parent.
  VEMRAFS_ASSERT(!ObjectIdV1::equal(id, OBJECT_NONE));
  return id;
}

// A node whose new object would outgrow a record's size word: the patch
// cannot be applied.
ModelResult refused_for_size(const PatchApplyContext& ctx, int ref) {
  if (!ctx.quiet) {
    spdlog::critical("patch_apply() TOO_LARGE -- ref: {}, path: {}: the new object would exceed the largest record", ref,
                     private_text(text_for_log(view(input_path_string(ctx, ref)))));
  }
  return ModelResult::TOO_LARGE;
}

// The node's new object, or null when it would be too large.
Object* build_object(PatchApplyContext& ctx, int ref, bool executable, int64_t time_created,
                     Array<ObjectBuilder::XAttrInput> xattrs, const ConstArray<Object::XAttr>* old_xattrs,
                     Array<ObjectBuilder::EntryInput> entries, const ConstArray<ObjectTree::Entry>* old_entries,
                     const BlobId& blob) {
  uint8_t node_type = input_node_type(ctx.patch.inputs[ref]);
  ObjectBuilder builder(ctx.allocator, node_type, executable);
  builder.set_time_created(time_created);
  if (old_xattrs) {
    builder.set_xattrs(*old_xattrs);
  } else {
    builder.set_xattrs(xattrs);
  }
  if (node_type == Object::TYPE_FILE_NODE) {
    builder.set_file_blob(blob);
  } else if (old_entries) {
    builder.set_directory_entries(*old_entries);
  } else {
    builder.set_directory_entries(entries);
  }
  return builder.finish();
}

// An entry is created or removed, or an attribute value changes length:
// the node is rebuilt from its old object and the operation.
ModelResult recompute_object_full(PatchApplyContext& ctx, int ref, BuiltNode* out) {
  const Object* before = nullptr;
  ModelResult result = load_object_before(ctx, ref, "recompute_full", &before);
  if (result != ModelResult::SUCCESS) return result;
  const InputMeta& meta = ctx.input_meta[ref];
  const PatchOp& op = *meta.op;

  bool executable = op.executable.is_noop() ? Object::is_executable(before) : op.executable.after;
  int64_t time_created = op.time_created.is_noop() ? before->time_created : op.time_created.after;

  ConstArray<Object::XAttr> old_xattrs = before->xattrs.get();
  DynamicArray<ObjectBuilder::XAttrInput> xattrs(ctx.allocator);
  bool keep_old_xattrs = op.xattrs_to_set.size == 0;
  if (!keep_old_xattrs) {
    xattrs.reserve(old_xattrs.size + op.xattrs_to_set.size);
    matched_walk(old_xattrs, ConstArray<XAttrChange>(op.xattrs_to_set),
                 [](const Object::XAttr& a, const XAttrChange& b) { return name_cmp(a.first.get(), b.first); },
                 [&](const Object::XAttr* existing, const XAttrChange* changed) {
                   if (changed == nullptr) {
                     xattrs.push_back({existing->first.get(), existing->second.get()});
                   } else if (changed->second.after.size != 0) {
                     xattrs.push_back({changed->first, changed->second.after});
                   }
                 });
  }

  DynamicArray<ObjectBuilder::EntryInput> entries(ctx.allocator);
  ChangedNames changed_names(ctx.allocator);
  ConstArray<ObjectTree::Entry> old_entries;
  bool keep_old_entries = true;
  BlobId blob = BLOB_NONE;
  if (Object::type_of(before) == Object::TYPE_TREE_NODE) {
    old_entries = static_cast<const ObjectTree*>(before)->entries.get();
    keep_old_entries = meta.entries_to_set.empty();
    if (!keep_old_entries) {
      entries.reserve(old_entries.size + meta.entries_to_set.size());
      matched_walk(old_entries, ConstArray<EntryToSet>(meta.entries_to_set.array),
                   [](const ObjectTree::Entry& a, const EntryToSet& b) { return entry_name_cmp(a.first.get(), b.first); },
                   [&](const ObjectTree::Entry* existing, const EntryToSet* changed) {
                     if (changed == nullptr) {
                       entries.push_back({existing->first.get(), existing->second});
                       return;
                     }
                     if (changed->second.after != 0) {
                       const ObjectIdV1& id = child_id(ctx, changed->second.after);
                       entries.push_back({changed->first, id});
                       if (existing != nullptr && same_bytes(existing->second, id)) return;
                     } else if (existing == nullptr) {
                       return;
                     }
                     changed_names.push_back(changed->first);
                   });
    }
  } else {
    blob = op.blob.is_noop() ? ObjectFile::blob_of(before) : *op.blob.after;
  }

  Object* built = build_object(ctx, ref, executable, time_created, xattrs.get(), keep_old_xattrs ? &old_xattrs : nullptr,
                               entries.get(), keep_old_entries ? &old_entries : nullptr, blob);
  if (built == nullptr) return refused_for_size(ctx, ref);
  *out = {built, changed_names};
  return ModelResult::SUCCESS;
}

// The input had no object: built from the operation alone, with defaults
// of no attributes, time 0, not executable and the empty blob.
ModelResult compute_fresh_object(PatchApplyContext& ctx, int ref, BuiltNode* out) {
  const InputMeta& meta = ctx.input_meta[ref];
  const PatchOp& op = *meta.op;
  bool executable = op.executable.is_noop() ? false : op.executable.after;
  int64_t time_created = op.time_created.is_noop() ? 0 : op.time_created.after;

  DynamicArray<ObjectBuilder::XAttrInput> xattrs(ctx.allocator);
  xattrs.reserve(op.xattrs_to_set.size);
  for (const XAttrChange& change : op.xattrs_to_set) {
    if (change.second.after.size != 0) xattrs.push_back({change.first, change.second.after});
  }
  DynamicArray<ObjectBuilder::EntryInput> entries(ctx.allocator);
  entries.reserve(meta.entries_to_set.size());
  for (const EntryToSet& change : meta.entries_to_set) {
    if (change.second.after != 0) entries.push_back({change.first, child_id(ctx, change.second.after)});
  }
  VEMRAFS_ASSERT(entries.empty() || input_node_type(ctx.patch.inputs[ref]) == Object::TYPE_TREE_NODE);
  const BlobId& blob = op.blob.is_noop() ? BLOB_NONE : *op.blob.after;

  Object* built = build_object(ctx, ref, executable, time_created, xattrs.get(), nullptr, entries.get(), nullptr, blob);
  if (built == nullptr) return refused_for_size(ctx, ref);
  // No old object: a folder is hashed whole (and kept for its next change).
  *out = {built, {}};
  return ModelResult::SUCCESS;
}

// Builds ref's new object the cheapest way that works. An unchanged node
// keeps its old id and gets no object.
ModelResult build_node(PatchApplyContext& ctx, int ref, BuiltNode* built) {
  *built = {};
  switch (determine_recompute_strategy(ctx, ref)) {
    case RecomputeStrategy::UNCHANGED:
      ctx.output_objects[ref] = ctx.input_objects[ref];
      return ModelResult::SUCCESS;
    case RecomputeStrategy::IN_PLACE:
      return recompute_object_in_place(ctx, ref, built);
    case RecomputeStrategy::FULL:
      return recompute_object_full(ctx, ref, built);
    case RecomputeStrategy::FRESH:
      return compute_fresh_object(ctx, ref, built);
  }
  return ModelResult::SUCCESS;
}

// Stores the object built for ref under its new id, unless the id is the
// old one or the object is stored already.
ModelResult store_node(PatchApplyContext& ctx, int ref, const Object* built) {
  const ObjectIdV1& old_id = ctx.input_objects[ref];
  const ObjectIdV1& new_id = ctx.output_objects[ref];
  if (ObjectIdV1::equal(new_id, old_id)) return ModelResult::SUCCESS;
  if (ctx.delegate.object(new_id) != nullptr) return ModelResult::SUCCESS;
  if (!ctx.delegate.put_object(new_id, built)) {
    AllocatorScope scratch(ctx.allocator);
    spdlog::critical("patch_apply() PUT_OBJECT_FAILED -- ref: {}, path: {}, obj_id_before: {}, obj_id_after: {}", ref,
                     private_text(text_for_log(view(input_path_string(ctx, ref)))), short_id(ctx, old_id),
                     short_id(ctx, new_id));
    return ModelResult::PUT_OBJECT_FAILED;
  }
  return ModelResult::SUCCESS;
}

// One node at a time: built, hashed and stored, its scratch released.
ModelResult recompute_object(PatchApplyContext& ctx, int ref) {
  AllocatorScope scratch(ctx.allocator);
  BuiltNode built;
  ModelResult result = build_node(ctx, ref, &built);
  if (result != ModelResult::SUCCESS || built.object == nullptr) return result;
  ctx.output_objects[ref] = new_object_id(ctx, ref, built);
  return store_node(ctx, ref, built.object);
}

struct HashJob {
  int ref;
  BuiltNode built;
};

// Threads kept for the process that take part in hashing a level. They
// start on first use and then wait for work, so a level pays neither for
// starting threads nor for ending them. A caller always works through its
// own jobs too, and waits only for helpers in the middle of one of its
// jobs, never for a helper that has not yet come to it: on a busy machine
// it is not held up by threads waiting for a core, and it finishes even
// when no helper can be had.
class HashHelpers {
 public:
  static HashHelpers& get() {
    // Never destroyed: helpers may still wait for work at exit.
    static HashHelpers* helpers = new HashHelpers;
    return *helpers;
  }

  // Calls job(i) for every i below count, on the calling thread and on up
  // to `helpers` helper threads; returns when every call has returned.
  template <typename Job>
  void run(uint64_t count, uint32_t helpers, const Job& job) {
    Batch batch;
    batch.count = count;
    batch.call = [](const void* job_ptr, uint64_t i) { (*static_cast<const Job*>(job_ptr))(i); };
    batch.job = &job;
    helpers = std::min<uint32_t>(helpers, MAX_HELPERS);
    if (helpers > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      start_threads(helpers);
      batch.seats = helpers;
      queue_.push_back(&batch);
    }
    if (helpers > 0) work_ready_.notify_all();
    work_through(&batch);
    if (helpers > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      auto queued = std::find(queue_.begin(), queue_.end(), &batch);
      if (queued != queue_.end()) queue_.erase(queued);
      batch_left_.wait(lock, [&batch] { return batch.active == 0; });
    }
  }

 private:
  static constexpr uint32_t MAX_HELPERS = 15;

  struct Batch {
    uint64_t count = 0;
    std::atomic<uint64_t> next{0};
    void (*call)(const void*, uint64_t) = nullptr;
    const void* job = nullptr;
    // Guarded by mutex_: helpers that may still join, helpers inside.
    uint32_t seats = 0;
    uint32_t active = 0;
  };

  static void work_through(Batch* batch) {
    for (uint64_t i = batch->next.fetch_add(1, std::memory_order_relaxed); i < batch->count;
         i = batch->next.fetch_add(1, std::memory_order_relaxed)) {
      batch->call(batch->job, i);
    }
  }

  // REQUIRES: mutex_ held.
  void start_threads(uint32_t wanted) {
    while (threads_ < wanted) {
      try {
        std::thread(&HashHelpers::serve, this).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the callers do the work themselves.
        return;
      }
      ++threads_;
    }
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return !queue_.empty(); });
      Batch* batch = queue_.front();
      if (--batch->seats == 0) queue_.pop_front();
      ++batch->active;
      lock.unlock();
      work_through(batch);
      lock.lock();
      if (--batch->active == 0) batch_left_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_left_;
  // Batches with seats left, oldest first.
  std::deque<Batch*> queue_;
  uint32_t threads_ = 0;
};

// Computes the new id of every job's node on up to `threads` threads, the
// caller's included. Each job writes its own element of output_objects.
void hash_nodes(const PatchApplyContext& ctx, ConstArray<HashJob> jobs, uint32_t threads) {
  Array<ObjectIdV1> outputs = ctx.output_objects;
  auto job = [&ctx, jobs, outputs](uint64_t i) {
    outputs[jobs[i].ref] = new_object_id(ctx, jobs[i].ref, jobs[i].built);
  };
  uint64_t helpers = std::min<uint64_t>(threads, jobs.size);
  HashHelpers::get().run(jobs.size, helpers > 1 ? uint32_t(helpers - 1) : 0, job);
}

// Applies one run of the ordering a level at a time: the nodes whose
// children are all outside the run first, then their parents, and so on.
// The nodes of a level are built on this thread and hashed together; when
// every level is done the run is stored in its order. levels holds -1 for
// every input outside the run and is left so.
//
// A build that fails leaves *build_failed set and stores nothing: the
// caller builds the run again one node at a time, which stores the nodes
// before the failing one and logs the failure as usual. A failed store
// (logged) leaves its ref in *failed_ref and no id for the nodes after it.
ModelResult apply_run(PatchApplyContext& ctx, ConstArray<int> run, Array<int32_t> levels,
                      const PatchApplyOptions& options, bool* build_failed, int* failed_ref) {
  *build_failed = false;
  int32_t top_level = 0;
  for (int ref : run) {
    int32_t level = 0;
    for (const EntryToSet& entry : ctx.input_meta[ref].entries_to_set) {
      int after = entry.second.after;
      if (after != 0 && levels[after] >= 0) level = std::max(level, levels[after] + 1);
    }
    levels[ref] = level;
    top_level = std::max(top_level, level);
  }

  Array<BuiltNode> built = ctx.allocator->alloc_array<BuiltNode>(run.size);
  DynamicArray<HashJob> jobs(ctx.allocator);
  jobs.reserve(run.size);
  ModelResult result = ModelResult::SUCCESS;
  ctx.quiet = true;
  for (int32_t level = 0; level <= top_level && result == ModelResult::SUCCESS; ++level) {
    jobs.clear();
    for (uint64_t i = 0; i < run.size; ++i) {
      int ref = run[i];
      if (levels[ref] != level) continue;
      result = build_node(ctx, ref, &built[i]);
      if (result != ModelResult::SUCCESS) break;
      if (built[i].object != nullptr) jobs.push_back({ref, built[i]});
    }
    if (result != ModelResult::SUCCESS) break;
    hash_nodes(ctx, ConstArray<HashJob>(jobs), jobs.size >= options.min_parallel_nodes ? options.hash_threads : 1);
  }
  ctx.quiet = false;
  for (int ref : run) levels[ref] = -1;
  if (result != ModelResult::SUCCESS) {
    *build_failed = true;
    return result;
  }

  for (uint64_t i = 0; i < run.size; ++i) {
    if (built[i].object == nullptr) continue;
    result = store_node(ctx, run[i], built[i].object);
    if (result != ModelResult::SUCCESS) {
      *failed_ref = run[i];
      for (uint64_t k = i + 1; k < run.size; ++k) ctx.output_objects[run[k]] = OBJECT_NONE;
      return result;
    }
  }
  return ModelResult::SUCCESS;
}

void log_recompute_failure(PatchApplyContext& ctx, int ref, ModelResult result) {
  AllocatorScope scratch(ctx.allocator);
  spdlog::critical("patch_apply() recompute loop failed -- ref: {}/{}, result: {}, path: {}", ref,
                   ctx.patch.inputs.size, model_result_to_string(result),
                   private_text(text_for_log(view(input_path_string(ctx, ref)))));
}

// Every node of the ordering one at a time. On failure *failed_ref is the
// node that failed.
ModelResult recompute_in_order(PatchApplyContext& ctx, ConstArray<int> ordering, int* failed_ref) {
  for (int ref : ordering) {
    ModelResult result = recompute_object(ctx, ref);
    if (result != ModelResult::SUCCESS) {
      *failed_ref = ref;
      return result;
    }
  }
  return ModelResult::SUCCESS;
}

// The ordering in runs of options.run_nodes, each applied a level at a time.
ModelResult recompute_in_runs(PatchApplyContext& ctx, ConstArray<int> ordering, const PatchApplyOptions& options,
                              int* failed_ref) {
  uint64_t input_count = ctx.patch.inputs.size;
  Array<int32_t> levels = ctx.allocator->alloc_array<int32_t>(input_count);
  std::fill(levels.begin(), levels.end(), -1);
  uint64_t run_nodes = std::max<uint64_t>(options.run_nodes, 1);
  for (uint64_t begin = 0; begin < ordering.size; begin += run_nodes) {
    ConstArray<int> run{std::min(run_nodes, ordering.size - begin), ordering.data + begin};
    bool build_failed = false;
    ModelResult result;
    {
      AllocatorScope scratch(ctx.allocator);
      result = apply_run(ctx, run, levels, options, &build_failed, failed_ref);
    }
    if (result == ModelResult::SUCCESS) continue;
    if (!build_failed) return result;
    for (int ref : run) ctx.output_objects[ref] = OBJECT_NONE;
    result = recompute_in_order(ctx, run, failed_ref);
    if (result != ModelResult::SUCCESS) return result;
  }
  return ModelResult::SUCCESS;
}

ModelResult patch_apply_in(PatchApplyContext& ctx, const PatchApplyOptions& options) {
  uint64_t input_count = ctx.patch.inputs.size;
  ctx.input_meta = ctx.allocator->alloc_array<InputMeta>(input_count);
  for (InputMeta& meta : ctx.input_meta) new (&meta) InputMeta{&EMPTY_OP, EntryToSetMap(ctx.allocator)};

  record_existing_entries(ctx);
  for (const PatchOp& op : ctx.patch.operations) {
    ModelResult result = attach_operation(ctx, op);
    if (result != ModelResult::SUCCESS) return result;
  }

  DynamicArray<int> ordering(ctx.allocator);
  ModelResult result = order_inputs(ctx, &ordering);
  if (result != ModelResult::SUCCESS) return result;

  // Nothing below reads reference lists: a store that can may write the
  // rows of all rebuilt nodes in one pass at the end.
  auto* batch = dynamic_cast<PutBatchDelegate*>(&ctx.delegate);
  if (batch != nullptr) batch->begin_put_batch();
  int failed_ref = 0;
  bool in_runs = options.hash_threads > 1 && ordering.size >= options.min_parallel_nodes;
  result = in_runs ? recompute_in_runs(ctx, ConstArray<int>(ordering), options, &failed_ref)
                   : recompute_in_order(ctx, ConstArray<int>(ordering), &failed_ref);
  if (result != ModelResult::SUCCESS) {
    log_recompute_failure(ctx, failed_ref, result);
    // Objects stored so far stay, with their reference rows.
    if (batch != nullptr) batch->end_put_batch();
    return result;
  }
  if (batch != nullptr && !batch->end_put_batch()) {
    spdlog::critical("patch_apply() PUT_OBJECT_FAILED -- reference rows of the stored objects");
    return ModelResult::PUT_OBJECT_FAILED;
  }
  return ModelResult::SUCCESS;
}

}  // namespace

uint32_t patch_apply_default_hash_threads() {
  static const uint32_t threads = [] {
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<uint32_t>(cores, 1, PatchApplyOptions::DEFAULT_HASH_THREADS);
  }();
  return threads;
}

ModelResult patch_apply(IModelDelegate& delegate, const Patch& patch, ConstArray<ObjectIdV1> input_objects,
                        Array<ObjectIdV1> output_objects, Allocator* allocator) {
  return patch_apply(delegate, patch, input_objects, output_objects, allocator, default_tree_hash_cache());
}

ModelResult patch_apply(IModelDelegate& delegate, const Patch& patch, ConstArray<ObjectIdV1> input_objects,
                        Array<ObjectIdV1> output_objects, Allocator* allocator, TreeHashCache* tree_hashes) {
  PatchApplyOptions options;
  options.tree_hashes = tree_hashes;
  options.hash_threads = patch_apply_default_hash_threads();
  return patch_apply(delegate, patch, input_objects, output_objects, allocator, options);
}

ModelResult patch_apply(IModelDelegate& delegate, const Patch& patch, ConstArray<ObjectIdV1> input_objects,
                        Array<ObjectIdV1> output_objects, Allocator* allocator, const PatchApplyOptions& options) {
  VEMRAFS_ASSERT_MSG(patch.inputs.size >= 2, "patch.inputs.size >= 2");
  VEMRAFS_ASSERT_MSG(input_objects.size == patch.inputs.size, "input_objects.size == patch.inputs.size");
  VEMRAFS_ASSERT_MSG(output_objects.size == patch.inputs.size, "output_objects.size == patch.inputs.size");
  VEMRAFS_ASSERT_MSG(ObjectIdV1::equal(input_objects[0], OBJECT_NONE), "input_objects[0] == OBJECT_NONE");
  std::memset(static_cast<void*>(output_objects.data), 0, output_objects.size * sizeof(ObjectIdV1));

  // Small patches need no heap at all.
  AllocatorFixed<4096> fallback;
  if (allocator == nullptr) allocator = &fallback;
  // A large patch works in a buffer of its own. The object builders grow a
  // record entry by entry, which in a buffer is a move of the end, but in
  // heap blocks (an allocator without a buffer, or one that is full) a
  // heap realloc per entry. Only the ids leave the call, so where the
  // scratch lives makes no difference to the caller.
  std::unique_ptr<uint8_t[]> work_buffer;
  // Final, so that destroying it through its own type is plainly whole.
  struct WorkAllocator final : Allocator {
    using Allocator::Allocator;
  };
  std::optional<WorkAllocator> work;
  if (patch.inputs.size >= LARGE_PATCH_INPUTS) {
    work_buffer.reset(new (std::nothrow) uint8_t[LARGE_PATCH_BUFFER_BYTES]);
    if (work_buffer) allocator = &work.emplace(work_buffer.get(), LARGE_PATCH_BUFFER_BYTES);
  }
  PatchApplyContext ctx{delegate, allocator, patch, input_objects, output_objects, {}, options.tree_hashes};
  AllocatorScope release(ctx.allocator);
  return patch_apply_in(ctx, options);
}
