/*
 * Keeps the commit history of a sub-drive, which holds only the paths a SubdriveSpec admits, in
 * step with its master's, and filters patches by the same spec. Master commits go down through
 * subdrive_mirror_commit, sub-drive commits go up through subdrive_carry_commit_up. Both advance a
 * SubdriveHistoryStep, the last commit and tree built, so commits must come oldest first.
 * put_commit copies time, xattrs and authors, and compare_heads_across_master_and_sub later pairs
 * the two histories by exactly these. Objects are written through the delegate, but new heads are
 * only returned: storing them is left to the caller.
 */
#include "abstract/model/subdrive.h"

#include <algorithm>
#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/patch_cleanup.h"
#include "abstract/model/tree_splice.h"

namespace {

// A commit may be rewritten (amended) only this long after its own and
// its series' first creation time.
constexpr int64_t REWRITE_WINDOW_MS = 7'200'000;

// OBJECT_NONE serves as "no parent" at the start of a history and as "nothing built yet" in a
// SubdriveHistoryStep.
bool is_none(const ObjectIdV1& id) { return ObjectIdV1::equal(id, OBJECT_NONE); }

// Keeps the order of the remaining elements and only lowers array.size; the storage is not shrunk.
// The size changes in the Array passed in, so a caller working on a copy of an Array must store it
// back. Returns whether anything was removed.
template <typename T, typename Drop>
bool erase_if(Array<T>& array, Drop drop) {
  T* kept = std::remove_if(array.begin(), array.end(), drop);
  uint64_t size = static_cast<uint64_t>(kept - array.data);
  bool changed = size != array.size;
  array.size = size;
  return changed;
}

// --- admitted paths ---

// The names from the root down to the input into builder; false when the
// input hangs below something without a path (NONE or UNLINKED).
bool input_path(const Patch& patch, int input_ref, PathBuilder* builder) {
  int ref = input_ref;
  for (;;) {
    const PatchInput& input = patch.inputs[static_cast<uint64_t>(ref)];
    uint8_t type = PatchInput::type(input);
    if (type == PatchInput::ROOT) break;
    if (type == PatchInput::NONE || type == PatchInput::UNLINKED) return false;
    VEMRAFS_ASSERT_MSG(type == PatchInput::ENTRY, "input.type() == PatchInput::ENTRY");
    // The climb meets the names leaf first: for a/b it appends b, then a, and reverse() puts them
    // in path order. The root itself gives an empty path.
    builder->append(input.entry_name);
    ref = input.parent_ref;
  }
  builder->reverse();
  return true;
}

// REQUIRES: spec->entries is sorted by Path::cmp, or the binary search picks the wrong entry. Only
// one entry decides, the last that does not sort after path. It must carry FLAG_SUBTREE and its
// components must be a prefix of the path's: an entry a/b covers a/b and a/b/c, but not a.
bool path_admitted(const SubdriveSpec* spec, const Path* path) {
  ConstArray<SubdriveSpec::Entry> entries = spec->entries.get();
  const SubdriveSpec::Entry* after =
      std::upper_bound(entries.begin(), entries.end(), path, [](const Path* p, const SubdriveSpec::Entry& entry) {
        return Path::cmp(p, entry.path.get()) < 0;
      });
  // Every entry sorts after path, so there is no entry before it to read at after[-1].
  if (after == entries.begin()) return false;
  const SubdriveSpec::Entry& entry = after[-1];
  if ((entry.flags & SubdriveSpec::FLAG_SUBTREE) == 0) return false;
  const Path* covering = entry.path.get();
  // Keeps the loop below inside path->components: an entry deeper than the path cannot cover it.
  if (covering->components.size > path->components.size) return false;
  for (uint32_t i = 0; i < covering->components.size; ++i) {
    if (!(covering->components[i].get() == path->components[i].get())) return false;
  }
  return true;
}

// An entry set survives when both its inputs are admitted (0 is).
bool entry_set_admitted(const SubdriveSpec* spec, const Patch& patch, const PatchOp::SetEntry& set) {
  // Both sides count: an entry set that replaces an admitted input by one outside the spec, or the
  // reverse, is dropped whole rather than cut in half.
  return is_input_permitted(spec, patch, set.before) && is_input_permitted(spec, patch, set.after);
}

// Removes, until nothing changes, the operations on UNLINKED inputs that no
// remaining entry set links: a new object whose link was filtered away.
void drop_orphaned_unlinked(Allocator* allocator, const Patch& patch, Array<PatchOp>* operations) {
  AllocatorScope scope(allocator);
  DynamicArray<uint8_t> linked(allocator);
  linked.resize(patch.inputs.size);
  bool changed = true;
  while (changed) {
    // The marks are rebuilt in each pass, because a removed operation takes its links with it. Say
    // new directory 3 links new file 4 and the entry set linking 3 was filtered away: pass one
    // marks only 4 and drops the operation on 3, pass two drops the one on 4, pass three changes
    // nothing and ends the loop.
    std::memset(linked.data, 0, linked.size);
    for (const PatchOp& op : *operations) {
      for (const auto& change : op.entries_to_set) {
        if (change.second.before > 0) linked[static_cast<uint64_t>(change.second.before)] = 1;
        if (change.second.after > 0) linked[static_cast<uint64_t>(change.second.after)] = 1;
      }
    }
    changed = erase_if(*operations, [&](const PatchOp& op) {
      if (op.input_ref <= 0) return false;
      const PatchInput& input = patch.inputs[static_cast<uint64_t>(op.input_ref)];
      return PatchInput::type(input) == PatchInput::UNLINKED && !linked[static_cast<uint64_t>(op.input_ref)];
    });
  }
}

// --- commit histories ---

bool authors_equal(ConstArray<RelArray<char>> a, ConstArray<RelArray<char>> b) {
  if (a.size != b.size) return false;
  for (uint64_t i = 0; i < a.size; ++i) {
    if (!(a[i].get() == b[i].get())) return false;
  }
  return true;
}

// Compares by position, so the same attributes in another order count as different. put_commit
// hands the source's list on as it is.
bool xattrs_equal(ConstArray<Object::XAttr> a, ConstArray<Object::XAttr> b) {
  if (a.size != b.size) return false;
  for (uint64_t i = 0; i < a.size; ++i) {
    if (!(a[i].first.get() == b[i].first.get())) return false;
    if (!bytes_equal(a[i].second.get(), b[i].second.get())) return false;
  }
  return true;
}

// Two commits of the two histories stand for the same change.
bool commits_match(const ObjectCommit* a, const ObjectCommit* b) {
  // Root and parent are left out on purpose: a mirrored commit has another tree and another parent
  // than its source, while put_commit carries over the three fields compared here.
  return a->time_created == b->time_created && authors_equal(a->authors.get(), b->authors.get()) &&
         xattrs_equal(a->xattrs.get(), b->xattrs.get());
}

// The commit's machine id, the current attribute name before the older one;
// HASH_NONE when it has neither.
Hash machine_id_of(const Object* commit) {
  Hash id = HASH_NONE;
  if (Object::get_xattr(commit, str(Object::XATTR_DEV_VEMRAFS_MACHINE_ID), &id)) return id;
  if (Object::get_xattr(commit, str(Object::XATTR_INC_VEMRA_MACHINE_ID), &id)) return id;
  return HASH_NONE;
}

// The first creation time of the series the head belongs to.
int64_t original_time_of(const ObjectCommit* head) {
  int64_t time = 0;
  if (Object::get_xattr(head, str(Object::XATTR_DEV_VEMRAFS_ORIGINAL_TIME_CREATED), &time)) return time;
  if (Object::get_xattr(head, str(Object::XATTR_INC_VEMRA_ORIGINAL_TIME_CREATED), &time)) return time;
  return head->time_created;
}

// Whether a commit made at time by authors on the machine may replace head
// as an amend. The carried change is empty, so it finishes no upload and
// changes no entry: only the window, the authors and the machine decide.
bool may_rewrite(int64_t time, const ObjectCommit* commit, const ObjectCommit* head) {
  // Both windows must hold. With a head created at 3'600'000 in a series begun at 0, a commit at
  // 7'000'000 passes; one at 8'000'000 is within the head's own window (up to 10'800'000) but past
  // the series' limit of 7'200'000, so repeated amending cannot stretch a series without end.
  if (time > head->time_created + REWRITE_WINDOW_MS) return false;
  if (!authors_equal(commit->authors.get(), head->authors.get())) return false;
  Hash head_machine = machine_id_of(head);
  // Two commits without a machine id would compare equal, so a head without one is refused first.
  if (Hash::equal(head_machine, HASH_NONE) || !Hash::equal(head_machine, machine_id_of(commit))) return false;
  return time <= original_time_of(head) + REWRITE_WINDOW_MS;
}

// Builds and stores (when absent) a commit carrying the source commit's
// time, xattrs and authors over root and parent.
ModelResult put_commit(IModelDelegate& delegate, const ObjectCommit* source, const ObjectIdV1& root,
                       const ObjectIdV1& parent, ObjectIdV1* id_out) {
  AllocatorFixed<4096> scratch;
  ObjectBuilder builder(&scratch, Object::TYPE_COMMIT, false);
  builder.set_time_created(source->time_created);
  builder.set_xattrs(source->xattrs.get());
  builder.set_commit_authors(source->authors.get());
  builder.set_commit_root(root);
  // Callers pass the same SubdriveHistoryStep field as parent and as id_out. It works because
  // parent is read here and *id_out is written only after the commit is stored; on failure the
  // caller's parent stays as it was.
  builder.set_commit_parent(parent);
  const Object* commit = builder.finish();
  if (commit == nullptr) return ModelResult::TOO_LARGE;
  // The id is the hash of the content, so building the same commit again over the same root and
  // parent yields the same id and writes nothing new.
  ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(commit));
  if (delegate.object(id) == nullptr && !delegate.put_object(id, commit)) return ModelResult::PUT_OBJECT_FAILED;
  *id_out = id;
  return ModelResult::SUCCESS;
}

}  // namespace

ModelResult subdrive_mirror_commit(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& master_id,
                                   SubdriveHistoryStep* state) {
  const ObjectCommit* master = as_commit(delegate.object(master_id));
  if (master == nullptr) return ModelResult::INVALID_DATA;
  ObjectIdV1 sub_root;
  ModelResult result = tree_splice_out(delegate, spec, master->root, &sub_root);
  if (result != ModelResult::SUCCESS) return result;
  // A master commit that leaves the admitted paths untouched gets no counterpart, and the state
  // stays on the previous one. The first step of a new history has no root yet and so always makes
  // a commit, whatever its tree.
  if (!is_none(state->root) && ObjectIdV1::equal(sub_root, state->root)) return ModelResult::SUCCESS;
  result = put_commit(delegate, master, sub_root, state->parent, &state->parent);
  if (result != ModelResult::SUCCESS) return result;
  state->root = sub_root;
  return ModelResult::SUCCESS;
}

ModelResult subdrive_carry_commit_up(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& sub_id,
                                     SubdriveHistoryStep* state) {
  const ObjectCommit* sub = as_commit(delegate.object(sub_id));
  if (sub == nullptr) return ModelResult::INVALID_DATA;
  ObjectIdV1 new_root;
  // Works on the tree built by the previous step, so the master's content beside the sub-drive's
  // paths is handed from commit to commit. Unlike the way down, a commit is made even when the
  // root does not change.
  ModelResult result = tree_splice_in(delegate, spec, state->root, sub->root, &new_root);
  if (result != ModelResult::SUCCESS) return result;
  result = put_commit(delegate, sub, new_root, state->parent, &state->parent);
  if (result != ModelResult::SUCCESS) return result;
  state->root = new_root;
  return ModelResult::SUCCESS;
}

// Input 0 stands for "no input" in an entry set and is permitted, so additions and removals are
// judged by their other side alone.
bool is_input_permitted(const SubdriveSpec* spec, const Patch& patch, int input_ref) {
  if (spec == nullptr || input_ref == 0) return true;
  AllocatorFixed<1024> scratch;
  PathBuilder builder(&scratch);
  // An input without a path cannot be checked against the spec. It passes here, and
  // subdrive_filter_patch later removes operations on UNLINKED inputs that no surviving entry set
  // links.
  if (!input_path(patch, input_ref, &builder)) return true;
  return path_admitted(spec, builder.finish());
}

// All or nothing: a single operation on an input outside the spec refuses the patch, where
// subdrive_filter_patch would drop just that operation.
bool subdrive_operation_permitted(const SubdriveSpec* spec, const Patch& patch) {
  if (spec == nullptr) return true;
  for (const PatchOp& op : patch.operations) {
    if (!op.is_noop() && !is_input_permitted(spec, patch, op.input_ref)) return false;
  }
  return true;
}

// Returns whether any operation is left; *patch_out is set in either case. The work is done on a
// deep copy, so the caller's patch is not changed.
bool subdrive_filter_patch(Allocator* allocator, const Patch& patch, const SubdriveSpec* spec, Patch* patch_out) {
  VEMRAFS_ASSERT_MSG(patch_out != nullptr, "patch_out != nullptr");
  if (spec == nullptr || patch.operations.size == 0) {
    *patch_out = patch_clone_deep(allocator, patch);
    return patch_out->operations.size > 0;
  }

  Patch filtered = patch_clone_deep(allocator, patch);
  Array<PatchOp> operations = writable(filtered.operations);
  erase_if(operations, [&](PatchOp& op) {
    if (op.is_noop() || !is_input_permitted(spec, filtered, op.input_ref)) return true;
    // Trims the operation before judging it: one that consisted only of refused entry sets is a
    // no-op afterwards and goes too.
    erase_if(op.entries_to_set, [&](const auto& change) { return !entry_set_admitted(spec, filtered, change.second); });
    return op.is_noop();
  });
  // Must follow the filtering above, since only then is it known which new objects have lost their
  // link.
  drop_orphaned_unlinked(allocator, filtered, &operations);
  // The removals shrank the local Array only; without this the patch would still show its old
  // operation count.
  filtered.operations = operations;
  patch_cleanup(&filtered);
  *patch_out = filtered;
  return filtered.operations.size > 0;
}

CompareHeadsResult interpret_compare_heads_result(const ObjectIdV1& a, const ObjectIdV1& b, const ObjectIdV1& base) {
  // Tested before the base, so equal heads are TYPE_EQUAL even when base is OBJECT_NONE.
  if (ObjectIdV1::equal(a, b)) return {CompareHeadsResult::TYPE_EQUAL};
  if (is_none(base)) return {CompareHeadsResult::TYPE_UNRELATED};
  if (ObjectIdV1::equal(a, base)) return {CompareHeadsResult::TYPE_FIRST_BEHIND};
  if (ObjectIdV1::equal(b, base)) return {CompareHeadsResult::TYPE_SECOND_BEHIND};
  return {CompareHeadsResult::TYPE_DIVERGED};
}

// Walks both histories back from their heads until two commits match. The outputs are written only
// on success; reaching the end of either history gives INVALID_DATA.
ModelResult compare_heads_across_master_and_sub(const IModelDelegate& delegate, const ObjectIdV1& master_head,
                                                const ObjectIdV1& sub_head, ObjectIdV1* common_base_master,
                                                ObjectIdV1* common_base_sub) {
  ObjectIdV1 master_id = master_head;
  ObjectIdV1 sub_id = sub_head;
  for (;;) {
    if (is_none(master_id) || is_none(sub_id)) return ModelResult::INVALID_DATA;
    const ObjectCommit* master = as_commit(delegate.object(master_id));
    const ObjectCommit* sub = as_commit(delegate.object(sub_id));
    if (master == nullptr || sub == nullptr) return ModelResult::INVALID_DATA;
    if (commits_match(master, sub)) {
      *common_base_master = master_id;
      *common_base_sub = sub_id;
      return ModelResult::SUCCESS;
    }
    int64_t master_time = master->time_created;
    int64_t sub_time = sub->time_created;
    // The newer side steps back, as its commit has no partner at or below the other's time. With
    // master times 50, 30 and sub times 40, 30, the master steps to 30, then the sub does, and the
    // two are compared. On a tie without a match both step. This relies on parents not being newer
    // than their children.
    if (master_time >= sub_time) master_id = master->parent;
    if (sub_time >= master_time) sub_id = sub->parent;
  }
}

ModelResult subdrive_init(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& master_commit,
                          ObjectIdV1* subdrive_commit_out) {
  if (is_none(master_commit) || spec == nullptr || spec->entries.size == 0) return ModelResult::INVALID_DATA;
  ObjectIdV1 collected[2] = {master_commit, OBJECT_NONE};
  int count = 1;
  const Object* object = delegate.object(master_commit);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  const ObjectCommit* commit = as_commit(object);
  if (commit == nullptr) return ModelResult::INVALID_DATA;
  // The new history starts at the parent when there is one, and nothing older is mirrored. Both
  // commits are checked before the first write, so these errors leave nothing behind.
  if (!is_none(commit->parent)) {
    const Object* parent = delegate.object(commit->parent);
    if (parent == nullptr) return ModelResult::OBJECT_NOT_FOUND;
    if (as_commit(parent) == nullptr) return ModelResult::INVALID_DATA;
    // Oldest first.
    collected[1] = collected[0];
    collected[0] = commit->parent;
    count = 2;
  }

  SubdriveHistoryStep state{OBJECT_NONE, OBJECT_NONE};
  for (int i = 0; i < count; ++i) {
    // When both commits give the same sub-drive tree, the second is skipped and the result is the
    // mirror of the parent.
    ModelResult result = subdrive_mirror_commit(delegate, spec, collected[i], &state);
    if (result != ModelResult::SUCCESS) return result;
  }
  *subdrive_commit_out = state.parent;
  return ModelResult::SUCCESS;
}

ModelResult subdrive_propagate_down(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1&,
                                    const ObjectIdV1& sub_head, const ObjectIdV1& master_head,
                                    ObjectIdV1* sub_head_out) {
  ObjectIdV1 base_master;
  ObjectIdV1 base_sub;
  ModelResult result = compare_heads_across_master_and_sub(delegate, master_head, sub_head, &base_master, &base_sub);
  if (result != ModelResult::SUCCESS) return result;
  VEMRAFS_ASSERT_MSG(!ObjectId::equal(base_master, OBJECT_NONE), "!ObjectId::equal(common_base_master, OBJECT_NONE)");
  VEMRAFS_ASSERT_MSG(!ObjectId::equal(base_sub, OBJECT_NONE), "!ObjectId::equal(common_base_sub, OBJECT_NONE)");

  AllocatorFixed<4096> scratch;
  Array<ObjectIdV1> chain;
  result = compute_fast_forward_chain(&scratch, delegate, base_master, master_head, &chain);
  if (result != ModelResult::SUCCESS) return result;

  const ObjectCommit* base = as_commit(delegate.object(base_sub));
  if (base == nullptr) return ModelResult::INVALID_DATA;
  // Mirroring starts from the common base, not from sub_head; how the result relates to sub_head
  // is worked out afterwards.
  SubdriveHistoryStep state{base_sub, base->root};
  for (const ObjectIdV1& master_id : chain) {
    result = subdrive_mirror_commit(delegate, spec, master_id, &state);
    if (result != ModelResult::SUCCESS) return result;
  }

  ObjectIdV1 common;
  result = compare_heads(delegate, sub_head, state.parent, &common);
  if (result != ModelResult::SUCCESS) return result;
  CompareHeadsResult placed = interpret_compare_heads_result(sub_head, state.parent, common);
  if (placed.type == CompareHeadsResult::TYPE_UNRELATED) return ModelResult::INVALID_DATA;
  if (placed.type == CompareHeadsResult::TYPE_SECOND_BEHIND) {
    // The sub-drive head already descends from every mirrored commit: what
    // came down is part of its history, and merging the mirrored tree into
    // its own (their common base) gives its own tree. Like the head sync
    // with a local head ahead, it keeps its head; a new commit on the last
    // mirrored tree would drop the sub-drive's newer changes.
    *sub_head_out = sub_head;
    return ModelResult::SUCCESS;
  }
  *sub_head_out = state.parent;
  return ModelResult::SUCCESS;
}

ModelResult subdrive_propagate_up(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& master_head,
                                  const ObjectIdV1&, const ObjectIdV1& sub_head, ObjectIdV1* master_head_out) {
  ObjectIdV1 base_master;
  ObjectIdV1 base_sub;
  ModelResult result = compare_heads_across_master_and_sub(delegate, master_head, sub_head, &base_master, &base_sub);
  if (result != ModelResult::SUCCESS) return result;
  VEMRAFS_ASSERT_MSG(!ObjectId::equal(base_master, OBJECT_NONE), "!ObjectId::equal(common_base_master, OBJECT_NONE)");
  VEMRAFS_ASSERT_MSG(!ObjectId::equal(base_sub, OBJECT_NONE), "!ObjectId::equal(common_base_sub, OBJECT_NONE)");

  AllocatorFixed<4096> scratch;
  Array<ObjectIdV1> chain;
  result = compute_fast_forward_chain(&scratch, delegate, base_sub, sub_head, &chain);
  if (result != ModelResult::SUCCESS) return result;

  const Object* head_object = delegate.object(master_head);
  if (head_object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  const ObjectCommit* head = as_commit(head_object);
  if (head == nullptr) return ModelResult::INVALID_DATA;
  int64_t head_time = head->time_created;
  uint64_t first = 0;
  // Passes over sub-drive commits not newer than the master head: with a head at 50 and a chain at
  // 40, 50, 60, only the last is carried. Its tree is a full state, so it also brings what the
  // earlier ones left in place. If none is newer, there is nothing to carry and the call fails.
  while (first < chain.size) {
    const ObjectCommit* sub = as_commit(delegate.object(chain[first]));
    if (sub == nullptr) return ModelResult::INVALID_DATA;
    if (sub->time_created > head_time) break;
    ++first;
  }
  if (first == chain.size) return ModelResult::INVALID_DATA;

  // The master head's tree is the base even when its commit is rewritten:
  // its changes beside the sub-drive's paths must not be lost.
  SubdriveHistoryStep state{master_head, head->root};
  const ObjectCommit* first_sub = as_commit(delegate.object(chain[first]));
  const ObjectCommit* head_parent = is_none(head->parent) ? nullptr : as_commit(delegate.object(head->parent));
  // Using the head's parent makes the first carried commit take the head's place instead of
  // following it. Only that first commit can amend; the rest stack on top.
  if (head_parent != nullptr && may_rewrite(first_sub->time_created, first_sub, head)) state.parent = head->parent;

  for (uint64_t i = first; i < chain.size; ++i) {
    result = subdrive_carry_commit_up(delegate, spec, chain[i], &state);
    if (result != ModelResult::SUCCESS) return result;
  }
  *master_head_out = state.parent;
  return ModelResult::SUCCESS;
}
