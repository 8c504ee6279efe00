/*
 * Builds the list of changes to one file or folder by starting from the commit asked about and
 * working outward. Bisection finds the run of commits showing one state, so most commits need not
 * be looked at one by one. HistoryWalk then locates the object in the commit just before or after
 * that run, and interpret_change with path_change turns the pair of states into flags. This
 * repeats backward until the object has no predecessor or the run of commits ends, then forward in
 * the same way. The second entry point only computes the commit list and calls the first.
 */
#include "abstract/model/object_history.h"

#include <cstring>
#include <deque>
#include <map>

#include "abstract/base/dynamic_array.h"
#include "abstract/model/compare_heads.h"
#include "abstract/model/patch_invert.h"
#include "abstract/model/tree_diff.h"

namespace {

// Sizes the commit chain of the second compute_object_history as well as each diff with its
// inverse in find_through_diff, so a change here affects both.
constexpr size_t CHAIN_SCRATCH_SIZE = 65536;

bool is_tree(const Object* object) { return object && Object::type_of(object) == Object::TYPE_TREE_NODE; }

// The object at path in the commit's tree, or null (with OBJECT_NONE).
const Object* resolve(const IModelDelegate& delegate, const ObjectIdV1& commit_id, const Path* path, ObjectIdV1* id) {
  *id = OBJECT_NONE;
  const ObjectCommit* commit = as_commit(delegate.object(commit_id));
  if (commit == nullptr) return nullptr;
  ObjectIdV1 current = commit->root;
  const Object* object = delegate.object(current);
  // An empty path gives the root tree itself. Each component needs a tree to look in, so a file or
  // an object that is not stored part way along ends the search with null.
  for (const RelArray<char>& component : path->components.get()) {
    if (!is_tree(object)) return nullptr;
    current = ObjectTree::get_entry(static_cast<const ObjectTree*>(object), component.get());
    if (ObjectIdV1::equal(current, OBJECT_NONE)) return nullptr;
    object = delegate.object(current);
  }
  // An entry can name an object that is not stored; the id then stays OBJECT_NONE, in step with
  // the null result.
  if (object != nullptr) *id = current;
  return object;
}

bool resolves_to(const IModelDelegate& delegate, const ObjectIdV1& commit_id, const Path* path, const ObjectIdV1& id) {
  ObjectIdV1 found;
  return resolve(delegate, commit_id, path, &found) != nullptr && ObjectIdV1::equal(found, id);
}

// The first index in [low, high] where path resolves to id; commits after
// it are taken to show it too. REQUIRES: it does at high.
int first_commit_of_state(const IModelDelegate& delegate, ConstArray<ObjectIdV1> commits, int low, int high,
                          const Path* path, const ObjectIdV1& id) {
  // high is kept at an index known to match, so the answer always shows the state. With range 0 to
  // 5 and a state starting at 3, the probes are 2 (no), 4 (yes) and 3 (yes), giving 3.
  while (low < high) {
    int mid = low + (high - low) / 2;
    if (resolves_to(delegate, commits[mid], path, id)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return high;
}

// The last index in [low, high] where path still resolves to id.
// REQUIRES: it does at low.
int last_commit_of_state(const IModelDelegate& delegate, ConstArray<ObjectIdV1> commits, int low, int high,
                         const Path* path, const ObjectIdV1& id) {
  while (low < high) {
    // Rounds up, unlike the search above. With low 3 and high 4, rounding down would probe 3,
    // match, set low to 3 again and never end.
    int mid = low + (high - low + 1) / 2;
    if (resolves_to(delegate, commits[mid], path, id)) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

// Compares position by position, so the same names in another order count as different. name_of
// picks the name out of an entry, which lets folder entries and xattrs share this code.
template <typename T, typename NameOf>
bool same_names(ConstArray<T> a, ConstArray<T> b, NameOf name_of) {
  if (a.size != b.size) return false;
  for (uint64_t i = 0; i < a.size; ++i) {
    ConstArray<char> x = name_of(a[i]), y = name_of(b[i]);
    if (x.size != y.size || (x.size && std::memcmp(x.data, y.data, x.size) != 0)) return false;
  }
  return true;
}

// How the newer state differs from the older one.
ModelResult interpret_change(const IModelDelegate& delegate, const ObjectIdV1& older, const ObjectIdV1& newer,
                             uint8_t* flags) {
  *flags = 0;
  if (ObjectIdV1::equal(older, newer)) return ModelResult::SUCCESS;
  if (ObjectIdV1::equal(older, OBJECT_NONE)) {
    *flags = ObjectHistory::CREATE;
    return ModelResult::SUCCESS;
  }
  if (ObjectIdV1::equal(newer, OBJECT_NONE)) {
    *flags = ObjectHistory::DELETE;
    return ModelResult::SUCCESS;
  }
  const Object* a = delegate.object(older);
  const Object* b = delegate.object(newer);
  if (a == nullptr || b == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  uint8_t type = Object::type_of(a);
  if (type != Object::type_of(b) || (type != Object::TYPE_TREE_NODE && type != Object::TYPE_FILE_NODE)) {
    return ModelResult::INVALID_DATA;
  }
  if (type == Object::TYPE_FILE_NODE) {
    // The two ids already differ, so when the blob is the same the difference lies elsewhere in
    // the file's record.
    bool same_blob = BlobId::equal(ObjectFile::blob_of(a), ObjectFile::blob_of(b));
    *flags = same_blob ? ObjectHistory::UPDATE_METADATA : ObjectHistory::UPDATE_CONTENT;
    return ModelResult::SUCCESS;
  }
  // Folders: a changed child does not count, a changed set of names does.
  auto entry_name = [](const ObjectTree::Entry& e) { return e.first.get(); };
  // Names are checked before metadata, so a folder with both kinds of change reports
  // UPDATE_CONTENT alone.
  if (!same_names(static_cast<const ObjectTree*>(a)->entries.get(), static_cast<const ObjectTree*>(b)->entries.get(),
                  entry_name)) {
    *flags = ObjectHistory::UPDATE_CONTENT;
    return ModelResult::SUCCESS;
  }
  auto xattr_name = [](const Object::XAttr& x) { return x.first.get(); };
  // Only xattr names are compared: a folder whose xattr merely got a new value yields no flag, and
  // the caller then treats both states as one.
  if (Object::is_executable(a) != Object::is_executable(b) || a->time_created != b->time_created ||
      !same_names(a->xattrs.get(), b->xattrs.get(), xattr_name)) {
    *flags = ObjectHistory::UPDATE_METADATA;
  }
  return ModelResult::SUCCESS;
}

// A changed last component wins over a changed folder: a/x to b/x is MOVE, while a/x to a/y and
// a/x to b/y are both RENAME. When either path is empty there is no last name to compare, and the
// result is MOVE.
uint8_t path_change(const Path* older, const Path* newer) {
  if (Path::equal(older, newer)) return 0;
  ConstArray<RelArray<char>> a = older->components.get(), b = newer->components.get();
  if (a.size && b.size) {
    ConstArray<char> x = a[a.size - 1].get(), y = b[b.size - 1].get();
    if (x.size != y.size || (x.size && std::memcmp(x.data, y.data, x.size) != 0)) return ObjectHistory::RENAME;
  }
  return ObjectHistory::MOVE;
}

// Locates the object in a neighbouring commit and fills in the records of the result. The commit
// list is held as a view and must stay alive during the walk; paths and author names go to the
// caller's allocator because they are part of the result.
class HistoryWalk {
 public:
  HistoryWalk(Allocator* allocator, const IModelDelegate& delegate, ConstArray<ObjectIdV1> commits)
      : allocator_(allocator), delegate_(delegate), commits_(commits) {}

  ObjectHistory::Change change(uint8_t flags, int index, const ObjectIdV1& object_id, const Path* path) const {
    // Zeroed first, so a commit that is not stored leaves time 0 and an empty user.
    ObjectHistory::Change c{};
    c.flags = flags;
    c.commit_id = commits_[index];
    c.object_id = object_id;
    c.blob_id = BLOB_NONE;
    c.path = path;
    const Object* file = delegate_.object(object_id);
    if (file && Object::type_of(file) == Object::TYPE_FILE_NODE) c.blob_id = ObjectFile::blob_of(file);
    if (const ObjectCommit* commit = as_commit(delegate_.object(commits_[index]))) {
      c.time = commit->time_created;
      ConstArray<RelArray<char>> authors = commit->authors.get();
      if (authors.size) {
        ConstArray<char> author = authors[0].get();
        // The extra byte is for the closing zero, which the size leaves out: a 5-byte name takes 6
        // bytes.
        char* copy = static_cast<char*>(allocator_->alloc(author.size + 1));
        if (author.size) std::memcpy(copy, author.data, author.size);
        copy[author.size] = 0;
        c.user = ConstArray<char>(author.size, copy);
      }
    }
    return c;
  }

  // Where the object (id at path in commit known) is in commit other.
  bool find_object(int known, const Path* path, const ObjectIdV1& id, int other, const Path** path_out,
                   ObjectIdV1* id_out) {
    const Object* object = delegate_.object(id);
    if (object == nullptr) return false;
    ObjectIdV1 there;
    const Object* at_path = resolve(delegate_, commits_[other], path, &there);
    // An object of the same type at the same path is taken as the same object, edited or not. The
    // type must match because interpret_change rejects a file paired with a folder.
    if (at_path && Object::type_of(at_path) == Object::type_of(object)) {
      *path_out = path;
      *id_out = there;
      return true;
    }
    const ObjectCommit* other_commit = as_commit(delegate_.object(commits_[other]));
    if (other_commit == nullptr) return false;
    // Next the very same object is looked for elsewhere in the tree, which covers a move or rename
    // without edits.
    if (const Path* found = find_unchanged(id, other_commit->root)) {
      *path_out = found;
      *id_out = id;
      return true;
    }
    // Last and costliest, for an object that was both moved and changed: its id is new, so only a
    // diff can link the two places.
    return find_through_diff(known, path, other, path_out, id_out);
  }

 private:
  // The path of id inside the tree root, found by walking up through the
  // trees that refer to it; null when it is not there.
  const Path* find_unchanged(const ObjectIdV1& id, const ObjectIdV1& root) {
    std::map<ObjectIdV1, ObjectIdV1, ObjectIdV1::Compare> child_of;  // tree -> the object it was reached from
    std::deque<ObjectIdV1> queue{id};
    // The map also serves as the visited set. OBJECT_NONE marks the starting object, which is
    // where path_down stops.
    child_of[id] = OBJECT_NONE;
    AllocatorFixed<4096> scratch;
    while (!queue.empty()) {
      ObjectIdV1 current = queue.front();
      queue.pop_front();
      // Trees of other commits are climbed as well, but only arrival at this root proves that the
      // object is in the wanted tree.
      if (ObjectIdV1::equal(current, root)) return path_down(root, child_of);
      AllocatorScope scope(&scratch);
      for (const ObjectIdV1* referrer : delegate_.object_refs(&scratch, current)) {
        // Commits refer to trees too and are filtered out here. The visited test keeps a tree
        // reached by several routes from being queued again and from losing its first link.
        if (child_of.count(*referrer) || !is_tree(delegate_.object(*referrer))) continue;
        child_of[*referrer] = current;
        queue.push_back(*referrer);
      }
    }
    return nullptr;
  }

  // Follows the links of child_of from the root back to the object and collects entry names on the
  // way. They come out root first, so nothing has to be reversed.
  const Path* path_down(const ObjectIdV1& root, const std::map<ObjectIdV1, ObjectIdV1, ObjectIdV1::Compare>& child_of) {
    PathBuilder builder(allocator_);
    for (ObjectIdV1 tree_id = root;;) {
      ObjectIdV1 next = child_of.at(tree_id);
      if (ObjectIdV1::equal(next, OBJECT_NONE)) break;
      // The cast holds because find_unchanged links only ids it has checked to be trees; the
      // starting object, which may be a file, has ended the loop before this.
      const ObjectTree* tree = static_cast<const ObjectTree*>(delegate_.object(tree_id));
      for (const ObjectTree::Entry& entry : tree->entries.get()) {
        // When a tree lists the same object under two names, the first entry is used.
        if (ObjectIdV1::equal(entry.second, next)) {
          builder.append(entry.first.get());
          break;
        }
      }
      tree_id = next;
    }
    return builder.finish();
  }

  // Diffs the known commit against the other one, finds the input that stands for the path, and
  // reads that input's place from the inverse. The diff runs from known to other even when other
  // is the older commit.
  bool find_through_diff(int known, const Path* path, int other, const Path** path_out, ObjectIdV1* id_out) {
    const ObjectCommit* a = as_commit(delegate_.object(commits_[known]));
    const ObjectCommit* b = as_commit(delegate_.object(commits_[other]));
    if (a == nullptr || b == nullptr) return false;
    // A commit whose tree was never fetched ends the walk here: that is
    // the usual state of a fresh client's history, not a fault for the
    // diff to report.
    if (delegate_.object(a->root) == nullptr || delegate_.object(b->root) == nullptr) return false;
    AllocatorFixed<CHAIN_SCRATCH_SIZE> scratch;
    Patch diff;
    if (tree_diff(&scratch, delegate_, a->root, b->root, &diff, diff_scratch_, TreeDiffStyle::QUIET) != 0) {
      return false;
    }

    // The input standing for path: ENTRY inputs from the root down, every
    // one passed on the way a folder.
    int ref = 1;
    for (const RelArray<char>& component : path->components.get()) {
      if (ref != 1 && PatchInput::node_type(diff.inputs[ref]) != Object::TYPE_TREE_NODE) return false;
      // Zero can mean not found because the search begins at input 2; 1 is the root, where the
      // descent starts.
      int found = 0;
      ConstArray<char> name = component.get();
      for (uint64_t i = 2; i < diff.inputs.size && !found; ++i) {
        const PatchInput& input = diff.inputs[i];
        if (PatchInput::type(input) == PatchInput::ENTRY && input.parent_ref == ref && input.entry_name.size == name.size &&
            (name.size == 0 || std::memcmp(input.entry_name.data, name.data, name.size) == 0)) {
          found = int(i);
        }
      }
      // A path with a component that the diff does not list cannot be followed, and the object
      // counts as absent.
      if (!found) return false;
      ref = found;
    }

    // The inverted diff places each input where it stands in the other tree.
    Patch inverse = patch_invert(&scratch, diff);
    PathBuilder builder(allocator_);
    // The same index is used in both patches, so this depends on patch_invert keeping the
    // numbering of inputs. The climb follows parent_ref until it reaches the root, input 1.
    for (int at = ref; at != 1;) {
      const PatchInput& input = inverse.inputs[at];
      // An input that is no entry in the inverse has no place in the other tree.
      if (PatchInput::type(input) != PatchInput::ENTRY) return false;
      builder.append(input.entry_name);
      at = input.parent_ref;
    }
    // The climb collected names from the object upward; a path needs them root first.
    builder.reverse();
    const Path* there = builder.finish();
    ObjectIdV1 id;
    // Looks the path up in the real tree, which both confirms it and supplies the object's id
    // there.
    if (resolve(delegate_, commits_[other], there, &id) == nullptr) return false;
    *path_out = there;
    *id_out = id;
    return true;
  }

  Allocator* allocator_;
  const IModelDelegate& delegate_;
  ConstArray<ObjectIdV1> commits_;
  // The working memory of the walk's diffs, kept from one to the next.
  DiffScratch diff_scratch_;
};

}  // namespace

// Say a file is created at commit 1, edited at 3 and gone at 5, and is asked about at 4. Its state
// spans 3 to 4; the backward loop finds the state starting at 1 and then nothing at 0, and the
// forward loop finds nothing at 5. The result is CREATE at 1, UPDATE_CONTENT at 3, DELETE at 5.
ModelResult compute_object_history(Allocator* allocator, const IModelDelegate& delegate,
                                   ConstArray<ObjectIdV1> commits, int index, const Path* path, ObjectHistory* out) {
  const int end = int(commits.size) - 1;
  // An empty list makes end -1, so every index is refused.
  if (index < 0 || index > end) return ModelResult::INVALID_DATA;
  ObjectIdV1 x;
  const Object* object = resolve(delegate, commits[index], path, &x);
  if (object == nullptr) return ModelResult::OBJECT_NOT_FOUND;

  HistoryWalk walk(allocator, delegate, commits);
  DynamicArray<ObjectHistory::Change> changes(allocator);
  // Both searches include index, where the path is known to give x, and so their preconditions
  // hold.
  int first = first_commit_of_state(delegate, commits, 0, index, path, x);
  int last = last_commit_of_state(delegate, commits, index, end, path, x);
  // The flags start at 0 because they depend on the state before this one, which the backward loop
  // has yet to find.
  changes.push_back(walk.change(0, first, x, path));

  // Backward: where each state came from.
  const Path* state_path = path;
  ObjectIdV1 state_id = x;
  // Each turn moves state_first to a lower index. A state reaching back to commit 0 gets no
  // CREATE, since nothing earlier is there to compare with.
  for (int state_first = first; state_first > 0;) {
    const Path* older_path;
    ObjectIdV1 older_id;
    if (!walk.find_object(state_first, state_path, state_id, state_first - 1, &older_path, &older_id)) {
      changes[0].flags |= ObjectHistory::CREATE;
      break;
    }
    int older_first = first_commit_of_state(delegate, commits, 0, state_first - 1, older_path, older_id);
    uint8_t flags;
    ModelResult result = interpret_change(delegate, older_id, state_id, &flags);
    if (result != ModelResult::SUCCESS) return result;
    flags |= path_change(older_path, state_path);
    if (flags != 0) {
      // The flags describe the step into the newer state, so they go on the entry at the front
      // before the older one is put ahead of it.
      changes[0].flags |= flags;
      changes.insert(0, walk.change(0, older_first, older_id, older_path));
    } else {
      uint8_t kept = changes[0].flags;
      // The step is not worth reporting, as when only a folder's child changed. The entry is moved
      // back to the older commit, so both states show as one that began there.
      changes[0] = walk.change(kept, older_first, older_id, older_path);
    }
    state_path = older_path;
    state_id = older_id;
    state_first = older_first;
  }

  // Forward: what became of it.
  state_path = path;
  state_id = x;
  for (int state_last = last; state_last < end;) {
    int next = state_last + 1;
    const Path* newer_path;
    ObjectIdV1 newer_id;
    if (!walk.find_object(state_last, state_path, state_id, next, &newer_path, &newer_id)) {
      // The deletion is dated to the first commit without the object, the one right after the last
      // that shows it.
      ObjectHistory::Change deleted = walk.change(ObjectHistory::DELETE, next, OBJECT_NONE, nullptr);
      changes.push_back(deleted);
      break;
    }
    uint8_t flags;
    ModelResult result = interpret_change(delegate, state_id, newer_id, &flags);
    if (result != ModelResult::SUCCESS) return result;
    flags |= path_change(state_path, newer_path);
    // Here the flags belong to the entry being added. A step without flags adds none, yet the
    // state below still advances so that the next comparison is with the nearest state.
    if (flags != 0) changes.push_back(walk.change(flags, next, newer_id, newer_path));
    state_path = newer_path;
    state_id = newer_id;
    // The result is at least next, so every turn makes progress.
    state_last = last_commit_of_state(delegate, commits, next, end, newer_path, newer_id);
  }

  // The output is written only now, so an earlier failure leaves it untouched. One type serves all
  // entries because a step between types has already failed with INVALID_DATA.
  out->type = Object::type_of(object);
  out->changes = ConstArray<ObjectHistory::Change>(changes.size, changes.data);
  return ModelResult::SUCCESS;
}

// The chain may live in local scratch because each change copies its commit id, so the result
// keeps no pointer into it.
ModelResult compute_object_history(Allocator* allocator, const IModelDelegate& delegate, const ObjectIdV1& from,
                                   const ObjectIdV1& to, const ObjectIdV1& at, const Path* path, ObjectHistory* out) {
  AllocatorFixed<CHAIN_SCRATCH_SIZE> scratch;
  Array<ObjectIdV1> chain;
  // Whatever the reason for the failure, the caller sees only INVALID_DATA.
  if (compute_fast_forward_chain(&scratch, delegate, from, to, &chain) != ModelResult::SUCCESS) {
    return ModelResult::INVALID_DATA;
  }
  for (uint64_t i = 0; i < chain.size; ++i) {
    if (ObjectIdV1::equal(chain[i], at)) {
      return compute_object_history(allocator, delegate, ConstArray<ObjectIdV1>(chain.size, chain.data), int(i), path,
                                    out);
    }
  }
  // Asking at from itself ends here as well, since the chain begins after it.
  return ModelResult::INVALID_DATA;
}
