#include "abstract/model/patch_merger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "abstract/model/local_patch_squash.h"
#include "abstract/model/patch_apply.h"
#include "abstract/types/patch_packed.h"
#include "support/log_capture.h"
#include "support/memory_model_delegate.h"
#include "support/patch_fixtures.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint8_t PATCH_MERGER_TREE = Object::TYPE_TREE_NODE;
constexpr uint8_t PATCH_MERGER_FILE_NODE = Object::TYPE_FILE_NODE;

// Committed ids told apart by their size; described as "b<size>".
BlobId blob(uint64_t size) { return BlobId::create(BlobId::STORAGE_CLASS_MAIN, size, HASH_NONE); }

std::string describe_blob(const BlobId& id) {
  if (BlobId::equal(id, BLOB_NONE)) return "none";
  return "b" + std::to_string(BlobId::get_file_size(id));
}

// A node as the state before the patch names it: "/" for the root, the
// path for an ENTRY, "new" for an UNLINKED node, "-" for no node.
std::string describe_node(const Patch& patch, int ref) {
  const PatchInput& input = patch.inputs[ref];
  switch (PatchInput::type(input)) {
    case PatchInput::NONE:
      return "-";
    case PatchInput::ROOT:
      return "/";
    case PatchInput::UNLINKED:
      return "new";
    default: {
      std::string parent = input.parent_ref == 1 ? "" : describe_node(patch, input.parent_ref);
      return parent + "/" + std::string(to_string_view(input.entry_name));
    }
  }
}

std::string bytes_text(ConstArray<unsigned char> bytes) {
  return "'" + std::string(reinterpret_cast<const char*>(bytes.data), bytes.size) + "'";
}

// One line per operation, in a form independent of input numbering, so an
// expected result can be written down without running the merger:
//   "/f: exec 0>1 time 1>2 blob b1>b2 x:user.a ''>'v' e:name /old>new"
std::vector<std::string> describe(const Patch& patch) {
  std::vector<std::string> lines;
  for (const PatchOp& op : patch.operations) {
    std::string line = describe_node(patch, op.input_ref) + ":";
    if (!op.executable.is_noop()) {
      line += " exec " + std::to_string(op.executable.before) + ">" + std::to_string(op.executable.after);
    }
    if (!op.time_created.is_noop()) {
      line += " time " + std::to_string(op.time_created.before) + ">" + std::to_string(op.time_created.after);
    }
    if (!op.blob.is_noop()) line += " blob " + describe_blob(*op.blob.before) + ">" + describe_blob(*op.blob.after);
    for (const auto& [name, xattr] : op.xattrs_to_set) {
      line += " x:" + std::string(to_string_view(name)) + " " + bytes_text(xattr.before) + ">" +
              bytes_text(xattr.after);
    }
    for (const auto& [name, entry] : op.entries_to_set) {
      line += " e:" + std::string(to_string_view(name)) + " " + describe_node(patch, entry.before) + ">" +
              describe_node(patch, entry.after);
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The path of an ENTRY input in the tree before the patch ("d/f").
std::string tree_path(const Patch& patch, int ref) {
  const PatchInput& input = patch.inputs[ref];
  std::string name(to_string_view(input.entry_name));
  return input.parent_ref == 1 ? name : tree_path(patch, input.parent_ref) + "/" + name;
}

// Applies the patch to the stored before tree and checks that it gives the
// expected tree, which the test described independently of the merger.
void expect_applies(const Patch& patch, const TreeFixture& before, const TreeFixture& expected) {
  MemoryModelDelegate delegate;
  ObjectIdV1 root = before.store(delegate);
  std::vector<ObjectIdV1> input_objects(patch.inputs.size, OBJECT_NONE);
  std::vector<ObjectIdV1> output_objects(patch.inputs.size, OBJECT_NONE);
  for (uint64_t i = 1; i < patch.inputs.size; ++i) {
    uint8_t type = PatchInput::type(patch.inputs[i]);
    if (type == PatchInput::ROOT) input_objects[i] = root;
    if (type == PatchInput::ENTRY) input_objects[i] = before.id_of(delegate, tree_path(patch, static_cast<int>(i)));
  }
  AllocatorFixed<4096> allocator;
  ASSERT_EQ(patch_apply(delegate, patch, {input_objects.size(), input_objects.data()},
                        {output_objects.size(), output_objects.data()}, &allocator),
            ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(output_objects[1], expected.store(delegate)))
      << "the merged patch does not give the expected tree";
}

struct Added {
  PatchFixture* fixture;
  MergeSide side;
};

// Adds the fixtures' patches in order and finishes into out.
ModelResult merge(Allocator* allocator, std::vector<Added> added, Patch* out) {
  PatchMerger merger(allocator);
  for (const Added& a : added) merger.add_patch(a.fixture->patch(), a.side);
  return merger.finish(out);
}

// Removal of a file as the file system records it: the parent drops the
// entry and the node's own values are cleared.
void remove_file(PatchFixture& f, int file, const std::string& name, const BlobId& blob_before, int64_t time_before,
                 int parent = 1) {
  f.op(parent).set_entry(name, file, 0);
  f.op(file).set_time(time_before, 0).set_blob(blob_before, BLOB_NONE).set_xattr("user.tag", "v", "");
}

// ---------------------------------------------------------------------------
// Squash: patches added one after the other on one side.

struct SquashCase {
  const char* name;
  std::function<TreeFixture()> before;
  std::function<void(PatchFixture&, PatchFixture&)> build;
  std::vector<std::string> expected;
  // Turns a copy of the before tree into the tree after both patches.
  std::function<void(TreeFixture&)> after;
};

void PrintTo(const SquashCase& c, std::ostream* os) { *os << c.name; }

class SquashTest : public testing::TestWithParam<SquashCase> {};

TEST_P(SquashTest, GivesOnePatchWithTheEffectOfBoth) {
  const SquashCase& c = GetParam();
  PatchFixture first, second;
  c.build(first, second);
  AllocatorFixed<8192> allocator;
  Patch out;
  ASSERT_EQ(merge(&allocator, {{&first, MERGE_LEFT}, {&second, MERGE_LEFT}}, &out), ModelResult::SUCCESS);
  EXPECT_TRUE(Patch::is_valid(out));
  EXPECT_EQ(describe(out), c.expected);
  TreeFixture expected = c.before();
  c.after(expected);
  expect_applies(out, c.before(), expected);
}

// A root with one file "f" of blob b1, created at the given time, with the
// attribute user.tag = "v".
TreeFixture tagged_file(int64_t time) {
  TreeFixture tree;
  tree.file("f", blob(1)).time("f", time).xattr("f", "user.tag", "v");
  return tree;
}

const SquashCase SQUASH_CASES[] = {
    {"CreateThenWriteIsOneCreation", [] { return TreeFixture(); },
     [](PatchFixture& p1, PatchFixture& p2) {
       int n = p1.unlinked();
       p1.op(1).set_entry("f", 0, n);
       p1.op(n).set_time(0, 100).set_blob(BLOB_NONE, blob(1));
       int f = p2.entry(1, "f");
       p2.op(f).set_blob(blob(1), blob(2)).set_xattr("user.a", "", "v");
     },
     {"/: e:f ->new", "new: time 0>100 blob none>b2 x:user.a ''>'v'"},
     [](TreeFixture& t) { t.file("f", blob(2)).time("f", 100).xattr("f", "user.a", "v"); }},
    {"RenameTwiceIsOneRename",
     [] {
       TreeFixture tree;
       tree.file("A", blob(1));
       return tree;
     },
     [](PatchFixture& p1, PatchFixture& p2) {
       int a = p1.entry(1, "A");
       p1.op(1).set_entry("A", a, 0).set_entry("B", 0, a);
       int b = p2.entry(1, "B");
       p2.op(1).set_entry("B", b, 0).set_entry("C", 0, b);
     },
     {"/: e:A /A>- e:C ->/A"}, [](TreeFixture& t) { t.move("A", "C"); }},
    // The second patch reaches the moved node through the directory it was
    // moved into.
    {"MoveIntoDirectoryThenRenameThere",
     [] {
       TreeFixture tree;
       tree.dir("d").file("A", blob(1)).time("A", 5);
       return tree;
     },
     [](PatchFixture& p1, PatchFixture& p2) {
       int d = p1.entry(1, "d", PATCH_MERGER_TREE);
       int a = p1.entry(1, "A");
       p1.op(1).set_entry("A", a, 0);
       p1.op(d).set_entry("x", 0, a);
       int d2 = p2.entry(1, "d", PATCH_MERGER_TREE);
       int x = p2.entry(d2, "x");
       p2.op(d2).set_entry("x", x, 0).set_entry("y", 0, x);
       p2.op(x).set_time(5, 6);
     },
     {"/: e:A /A>-", "/A: time 5>6", "/d: e:y ->/A"}, [](TreeFixture& t) { t.move("A", "d/y").time("d/y", 6); }},
    {"ExecutableToggledBackVanishes", [] { return tagged_file(10); },
     [](PatchFixture& p1, PatchFixture& p2) {
       p1.op(p1.entry(1, "f")).set_executable(false, true);
       p2.op(p2.entry(1, "f")).set_executable(true, false);
     },
     {}, [](TreeFixture&) {}},
    // Two changes of one node in sequence chain before and after values.
    {"ChangesOfOneNodeChain",
     [] {
       TreeFixture tree;
       tree.file("f", blob(1)).time("f", 1).xattr("f", "user.a", "x");
       return tree;
     },
     [](PatchFixture& p1, PatchFixture& p2) {
       p1.op(p1.entry(1, "f")).set_time(1, 2).set_blob(blob(1), blob(2)).set_xattr("user.a", "x", "y");
       p2.op(p2.entry(1, "f")).set_time(2, 3).set_xattr("user.a", "y", "z").set_xattr("user.b", "", "q");
     },
     {"/f: time 1>3 blob b1>b2 x:user.a 'x'>'z' x:user.b ''>'q'"},
     [](TreeFixture& t) { t.file("f", blob(2)).time("f", 3).xattr("f", "user.a", "z").xattr("f", "user.b", "q"); }},
    // A delete followed by a create under the same name is the old node
    // changed.
    {"DeleteThenCreateIsAModification", [] { return tagged_file(50); },
     [](PatchFixture& p1, PatchFixture& p2) {
       int f = p1.entry(1, "f");
       remove_file(p1, f, "f", blob(1), 50);
       int n = p2.unlinked();
       p2.op(1).set_entry("f", 0, n);
       p2.op(n).set_time(0, 60).set_blob(BLOB_NONE, blob(2)).set_xattr("user.tag", "", "v");
     },
     {"/f: time 50>60 blob b1>b2"},
     [](TreeFixture& t) { t.file("f", blob(2)).time("f", 60).xattr("f", "user.tag", "v"); }},
    // Different inodes forbid that: the old node goes, a new one comes.
    {"DeleteThenCreateOfAnotherInode", [] { return tagged_file(50); },
     [](PatchFixture& p1, PatchFixture& p2) {
       int f = p1.entry(1, "f", PATCH_MERGER_FILE_NODE, 5);
       remove_file(p1, f, "f", blob(1), 50);
       int n = p2.unlinked();
       p2.inputs[n].ino = 6;
       p2.op(1).set_entry("f", 0, n);
       p2.op(n).set_time(0, 60).set_blob(BLOB_NONE, blob(2));
     },
     {"/: e:f /f>new", "/f: time 50>0 blob b1>none x:user.tag 'v'>''", "new: time 0>60 blob none>b2"},
     [](TreeFixture& t) { t.file("f", blob(2)).time("f", 60); }},
};

INSTANTIATE_TEST_SUITE_P(PatchMerger, SquashTest, testing::ValuesIn(SQUASH_CASES),
                         [](const testing::TestParamInfo<SquashCase>& info) { return info.param.name; });

// A second patch whose before values contradict the first patch's after
// values fails the whole merge, with the reason in the log.
struct MismatchCase {
  const char* name;
  std::function<void(PatchFixture&, int)> first;
  std::function<void(PatchFixture&, int)> second;
  const char* trace;
};

const MismatchCase MISMATCH_CASES[] = {
    {"Time", [](PatchFixture& f, int n) { f.op(n).set_time(1, 2); },
     [](PatchFixture& f, int n) { f.op(n).set_time(3, 4); },
     "unify_op_time() failed with: time after (2) doesn't match time (3) before"},
    {"Executable", [](PatchFixture& f, int n) { f.op(n).set_executable(false, true); },
     [](PatchFixture& f, int n) { f.op(n).set_executable(false, true); },
     "unify_op_exec() failed with: executable after (true) doesn't match executable before (false)"},
    {"Blob", [](PatchFixture& f, int n) { f.op(n).set_blob(blob(1), blob(2)); },
     [](PatchFixture& f, int n) { f.op(n).set_blob(blob(3), blob(4)); }, "doesn't match blob ("},
    {"XAttr", [](PatchFixture& f, int n) { f.op(n).set_xattr("user.a", "", "xy"); },
     [](PatchFixture& f, int n) { f.op(n).set_xattr("user.a", "x", "z"); },
     "unify_op_xattr('user.a') failed with: after (2 bytes) doesn't match xattr before (1 bytes)"},
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class SquashMismatchTest : public testing::TestWithParam<MismatchCase> {};

TEST_P(SquashMismatchTest, FailsTheWholeMerge) {
  const MismatchCase& c = GetParam();
  PatchFixture p1, p2;
  c.first(p1, p1.entry(1, "f"));
  p2.op(1).set_time(7, 8);  // an unrelated change that must not survive
  c.second(p2, p2.entry(1, "f"));

  LogCapture capture(spdlog::get("patch_merger"));
  AllocatorFixed<8192> allocator;
  PatchMerger merger(&allocator);
  merger.add_patch(p1.patch(), MERGE_LEFT).add_patch(p2.patch(), MERGE_LEFT);
  EXPECT_TRUE(merger.failed);
  Patch out{};
  EXPECT_EQ(merger.finish(&out), ModelResult::INVALID_DATA);
  EXPECT_EQ(out.inputs.size, 0u);

  std::vector<std::string> messages = capture.messages();
  auto has = [&](const std::string& text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(c.trace)) << testing::PrintToString(messages);
  EXPECT_TRUE(has("failed to apply operation during patch merge -- input_ref: "));
  EXPECT_TRUE(has("in call to apply_operation(input_ref: "));
  EXPECT_EQ(messages.back(), "patch merge aborted due to earlier error");
}

INSTANTIATE_TEST_SUITE_P(PatchMerger, SquashMismatchTest, testing::ValuesIn(MISMATCH_CASES),
                         [](const testing::TestParamInfo<MismatchCase>& info) { return info.param.name; });

TEST(PatchMerger, MismatchingInodesFailTheMerge) {
  PatchFixture p1, p2;
  p1.op(p1.entry(1, "f", PATCH_MERGER_FILE_NODE, 5)).set_time(1, 2);
  p2.op(p2.entry(1, "f", PATCH_MERGER_FILE_NODE, 6)).set_time(2, 3);
  LogCapture capture(spdlog::get("patch_merger"));
  AllocatorFixed<8192> allocator;
  PatchMerger merger(&allocator);
  merger.add_patch(p1.patch(), MERGE_LEFT);
  // Later calls after a failure change nothing.
  merger.add_patch(p2.patch(), MERGE_LEFT).add_patch(p1.patch(), MERGE_LEFT);
  EXPECT_EQ(merger.patch_count, 2u);
  Patch out{};
  EXPECT_EQ(merger.finish(&out), ModelResult::INVALID_DATA);
  std::vector<std::string> messages = capture.messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "unify(ref_a: 2, ref_b: 5) failed with: Inputs have mismatching inos (5 and 6)");
  EXPECT_EQ(messages[1], "in call to resolve_input(5)");
  EXPECT_EQ(messages[2], "failed to resolve input during patch merge -- ref: 5");
}

TEST(PatchMerger, EmptyMergerGivesTheMinimalPatch) {
  PatchFixture nothing;  // a patch without operations is ignored
  AllocatorFixed<4096> allocator;
  PatchMerger merger(&allocator);
  merger.add_patch(nothing.patch(), MERGE_LEFT).add_patch(nothing.patch(), MERGE_RIGHT);
  EXPECT_EQ(merger.patch_count, 0u);
  Patch out{};
  ASSERT_EQ(merger.finish(&out), ModelResult::SUCCESS);
  ASSERT_EQ(out.inputs.size, 2u);
  EXPECT_EQ(PatchInput::type(out.inputs[0]), PatchInput::NONE);
  EXPECT_EQ(PatchInput::type(out.inputs[1]), PatchInput::ROOT);
  EXPECT_EQ(PatchInput::node_type(out.inputs[1]), PATCH_MERGER_TREE);
  EXPECT_EQ(out.operations.size, 0u);
}

// ---------------------------------------------------------------------------
// Squash sequences: one change per patch, as the file system adds them to a
// drive's local patch. Squashing them one by one into a stored patch (what
// the local head does per change) must give what one merge of all of them
// gives, and both must turn the before tree into the tree the changes make.

// Makes one-change patches against the tree the changes so far have made,
// and makes each change to a copy of that tree, which is then the expected
// tree. Every node carries an inode number, as on a mount: a node created
// again under an old name is a new node.
class Changes {
 public:
  explicit Changes(TreeFixture before) : tree_(std::move(before)) {
    for (const std::string& path : tree_.paths()) inos_[path] = next_ino_++;
  }

  const TreeFixture& tree() const { return tree_; }
  std::deque<PatchFixture>& patches() { return patches_; }
  bool has(const std::string& path) const { return tree_.has(path); }
  bool is_dir(const std::string& path) const { return tree_.node(path).type == PATCH_MERGER_TREE; }

  void create_file(const std::string& path, uint64_t blob_size) {
    Draft d(this);
    int n = d.unlinked(PATCH_MERGER_FILE_NODE, path);
    const int64_t time = 2000000 + static_cast<int64_t>(patches_.size());
    d.entries[d.reach(parent_of(path))][name_of(path)] = {0, n};
    d.values[n] = [=](PatchFixture& f) { f.set_time(0, time).set_blob(BLOB_NONE, blob(blob_size)); };
    d.emit();
    tree_.file(path, blob(blob_size)).time(path, time);
  }

  void make_dir(const std::string& path) {
    Draft d(this);
    int n = d.unlinked(PATCH_MERGER_TREE, path);
    d.entries[d.reach(parent_of(path))][name_of(path)] = {0, n};
    d.values[n] = [](PatchFixture& f) { f.set_time(0, TreeFixture::kDefaultTime); };
    d.emit();
    tree_.dir(path);
  }

  void write(const std::string& path, uint64_t blob_size) {
    const TreeFixture::Node node = tree_.node(path);
    Draft d(this);
    const BlobId before = node.blob;
    d.values[d.reach(path)] = [=](PatchFixture& f) { f.set_blob(before, blob(blob_size)); };
    d.emit();
    tree_.file(path, blob(blob_size), node.executable).time(path, node.time_created);
    for (const auto& [name, value] : node.xattrs) tree_.xattr(path, name, value);
  }

  // An empty value removes the attribute.
  void set_xattr(const std::string& path, const std::string& name, const std::string& value) {
    const auto& xattrs = tree_.node(path).xattrs;
    const std::string before = xattrs.count(name) ? xattrs.at(name) : "";
    Draft d(this);
    d.values[d.reach(path)] = [=](PatchFixture& f) { f.set_xattr(name, before, value); };
    d.emit();
    if (value.empty()) {
      tree_.remove_xattr(path, name);
    } else {
      tree_.xattr(path, name, value);
    }
  }

  void set_executable(const std::string& path, bool executable) {
    const bool before = tree_.node(path).executable;
    Draft d(this);
    d.values[d.reach(path)] = [=](PatchFixture& f) { f.set_executable(before, executable); };
    d.emit();
    tree_.executable(path, executable);
  }

  // REQUIRES: nothing at `to`, whose folder exists.
  void rename(const std::string& from, const std::string& to) {
    Draft d(this);
    int node = d.reach(from);
    d.entries[d.reach(parent_of(from))][name_of(from)] = {node, 0};
    d.entries[d.reach(parent_of(to))][name_of(to)] = {0, node};
    d.emit();
    tree_.move(from, to);
    std::map<std::string, uint64_t> moved;
    for (auto it = inos_.begin(); it != inos_.end();) {
      if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = inos_.erase(it);
      } else {
        ++it;
      }
    }
    inos_.insert(moved.begin(), moved.end());
  }

  // A file, or an empty folder; its values are cleared, as the file system
  // records a removal, but for the attribute named kept (the file system
  // leaves the node its own attributes).
  void remove(const std::string& path, const std::string& kept = "") {
    const TreeFixture::Node node = tree_.node(path);
    Draft d(this);
    int n = d.reach(path);
    d.entries[d.reach(parent_of(path))][name_of(path)] = {n, 0};
    d.values[n] = [=](PatchFixture& f) {
      f.set_time(node.time_created, 0);
      if (node.executable) f.set_executable(true, false);
      if (node.type == PATCH_MERGER_FILE_NODE) f.set_blob(node.blob, BLOB_NONE);
      for (const auto& [name, value] : node.xattrs) {
        if (name != kept) f.set_xattr(name, value, "");
      }
    };
    d.emit();
    tree_.remove(path);
    inos_.erase(path);
  }

  static std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  static std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

 private:
  // One patch being made: its inputs by path, then its operations in input
  // order, each with its entry changes in name order.
  struct Draft {
    explicit Draft(Changes* changes_in) : changes(changes_in), f(&changes_in->patches_.emplace_back()) {}

    int reach(const std::string& path) {
      if (path.empty()) return 1;
      auto found = refs.find(path);
      if (found != refs.end()) return found->second;
      const int parent = reach(parent_of(path));
      const uint8_t type = changes->tree_.node(path).type;
      const int ref = f->entry(parent, name_of(path), type, changes->inos_.at(path));
      refs[path] = ref;
      return ref;
    }
    int unlinked(uint8_t type, const std::string& path) {
      int ref = f->unlinked(type);
      f->inputs[ref].ino = changes->inos_[path] = changes->next_ino_++;
      return ref;
    }
    void emit() {
      std::set<int> refs_with_ops;
      for (const auto& [ref, names] : entries) refs_with_ops.insert(ref);
      for (const auto& [ref, fill] : values) refs_with_ops.insert(ref);
      for (int ref : refs_with_ops) {
        f->op(ref);
        if (values.count(ref)) values[ref](*f);
        for (const auto& [name, entry] : entries[ref]) f->set_entry(name, entry.first, entry.second);
      }
    }

    Changes* changes;
    PatchFixture* f;
    std::map<std::string, int> refs;
    std::map<int, std::map<std::string, std::pair<int, int>>> entries;
    std::map<int, std::function<void(PatchFixture&)>> values;
  };

  TreeFixture tree_;
  std::deque<PatchFixture> patches_;
  std::map<std::string, uint64_t> inos_;
  uint64_t next_ino_ = 1;
};

// Random changes of every kind over the tree, each one valid where it is
// made: names are drawn from a small set so that names come back.
// With varied_names, names of 1 to 9 letters, so that new entries land
// between earlier ones and their lengths shift what follows by any amount.
void random_changes(Changes& c, uint32_t seed, int count, bool varied_names = false) {
  std::mt19937 random(seed);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto new_name = [&] {
    if (!varied_names) return "n" + std::to_string(random() % 12);
    std::string name(1 + random() % 9, 'a');
    for (char& letter : name) letter = static_cast<char>('a' + random() % 4);
    return name;
  };
  int blob_size = 100;
  while (static_cast<int>(c.patches().size()) < count) {
    std::vector<std::string> dirs, files;
    for (const std::string& path : c.tree().paths()) (c.is_dir(path) ? dirs : files).push_back(path);
    const std::string dir = pick(dirs);
    const std::string in_dir = dir.empty() ? new_name() : dir + "/" + new_name();
    switch (random() % 8) {
      case 0:
      case 1:
        if (!c.has(in_dir)) c.create_file(in_dir, ++blob_size);
        break;
      case 2:
        if (!c.has(in_dir) && dirs.size() < 8) c.make_dir(in_dir);
        break;
      case 3:
        if (!files.empty()) c.write(pick(files), ++blob_size);
        break;
      case 4: {
        std::vector<std::string> nodes = files;
        nodes.insert(nodes.end(), dirs.begin() + 1, dirs.end());
        if (nodes.empty()) break;
        const std::string from = pick(nodes);
        if (c.has(in_dir) || in_dir == from || in_dir.rfind(from + "/", 0) == 0) break;
        c.rename(from, in_dir);
        break;
      }
      case 5: {
        if (!files.empty() && random() % 3 != 0) {
          c.remove(pick(files));
          break;
        }
        const std::string victim = pick(dirs);
        bool empty = true;
        for (const std::string& path : c.tree().paths()) empty &= path.rfind(victim + "/", 0) != 0;
        if (!victim.empty() && empty) c.remove(victim);
        break;
      }
      case 6: {
        const std::string node = random() % 2 ? pick(dirs) : files.empty() ? dir : pick(files);
        if (node.empty()) break;
        const char* values[] = {"", "a", "b"};
        c.set_xattr(node, random() % 2 ? "user.x" : "user.y", values[random() % 3]);
        break;
      }
      default:
        if (!files.empty()) {
          const std::string file = pick(files);
          c.set_executable(file, !c.tree().node(file).executable);
        }
        break;
    }
  }
}

struct SequenceCase {
  const char* name;
  std::function<TreeFixture()> before;
  std::function<void(Changes&)> changes;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class SquashSequenceTest : public testing::TestWithParam<SequenceCase> {};

// The local head stores its patch packed and unpacks it for the next
// change; the squash goes through the same round trip.
TEST_P(SquashSequenceTest, OneByOneEqualsAllAtOnceAndMakesTheTree) {
  const SequenceCase& c = GetParam();
  Changes changes(c.before());
  c.changes(changes);
  ASSERT_FALSE(changes.patches().empty());

  Allocator allocator;
  Patch one_by_one = changes.patches().front().patch();
  for (size_t i = 1; i < changes.patches().size(); ++i) {
    Patch stored = patch_unpack(&allocator, patch_pack(&allocator, one_by_one));
    PatchMerger merger(&allocator);
    merger.add_patch(stored, MERGE_LEFT).add_patch(changes.patches()[i].patch(), MERGE_LEFT);
    ASSERT_EQ(merger.finish(&one_by_one), ModelResult::SUCCESS) << "change " << i;
  }
  PatchMerger all(&allocator);
  for (PatchFixture& patch : changes.patches()) all.add_patch(patch.patch(), MERGE_LEFT);
  Patch at_once{};
  ASSERT_EQ(all.finish(&at_once), ModelResult::SUCCESS);

  EXPECT_EQ(describe(one_by_one), describe(at_once));
  expect_applies(one_by_one, c.before(), changes.tree());
  expect_applies(at_once, c.before(), changes.tree());
}

TreeFixture empty_tree();
TreeFixture small_tree();

std::string packed_bytes(const Patch& patch) {
  Allocator allocator;
  const PatchPacked* packed = patch_pack(&allocator, patch);
  return std::string(reinterpret_cast<const char*>(packed), PatchPacked::size_of(packed));
}

// Follows the changes as the local head stores them: each squashed into
// the stored patch by the merger (after the round trip through the packed
// record), and into a kept LocalPatchSquash, which takes the changes it
// handles itself and is assigned the merger's result for the others. After
// every change both must pack to the same bytes, and the record the kept
// squash gives to store (built from the one it gave before, when it can)
// must be those bytes too; a refused change must leave the kept squash
// untouched. Returns how many changes the kept squash took itself, and
// counts in *repacked those whose record it built from the one before.
int expect_kept_squash_follows_merger(Changes& changes, int* repacked = nullptr) {
  Allocator allocator;
  LocalPatchSquash kept;
  Patch stored = changes.patches().front().patch();
  int taken = 0;
  for (size_t i = 1; i < changes.patches().size(); ++i) {
    const Patch change = changes.patches()[i].patch();
    if (stored.operations.size == 0) {
      // Nothing stored: the change is stored as given, and not kept.
      stored = change;
      kept.clear();
      continue;
    }
    Patch unpacked = patch_unpack(&allocator, patch_pack(&allocator, stored));
    PatchMerger merger(&allocator);
    merger.add_patch(unpacked, MERGE_LEFT).add_patch(change, MERGE_LEFT);
    Patch expected{};
    EXPECT_EQ(merger.finish(&expected), ModelResult::SUCCESS) << "change " << i;
    if (!kept.empty()) {
      const std::string before = packed_bytes(kept.patch());
      if (kept.add(change)) {
        ++taken;
        EXPECT_TRUE(Patch::is_valid(kept.patch())) << "change " << i;
        EXPECT_GE(kept.packed_size_bound(), patch_packed_size_bound(kept.patch())) << "change " << i;
        EXPECT_EQ(packed_bytes(kept.patch()), packed_bytes(expected)) << "change " << i;
        EXPECT_EQ(describe(kept.patch()), describe(expected)) << "change " << i;
        const PatchPacked* stored_record = kept.pack();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored_record), PatchPacked::size_of(stored_record)),
                  packed_bytes(expected))
            << "change " << i << (kept.last_pack_repacked() ? " (repacked)" : " (packed whole)");
        if (repacked != nullptr && kept.last_pack_repacked()) ++*repacked;
      } else {
        EXPECT_EQ(packed_bytes(kept.patch()), before) << "refused change " << i << " changed the kept squash";
      }
    }
    if (kept.empty() || !(packed_bytes(kept.patch()) == packed_bytes(expected))) {
      if (expected.operations.size == 0) {
        kept.clear();
      } else {
        kept.assign(expected);
      }
    }
    stored = expected;
  }
  return taken;
}

TEST_P(SquashSequenceTest, KeptSquashPacksAsTheMergerDoes) {
  const SequenceCase& c = GetParam();
  Changes changes(c.before());
  c.changes(changes);
  expect_kept_squash_follows_merger(changes);
}

// Many random sequences, so that the changes the kept squash takes meet
// every kind of earlier change; it must take a good share of them, or the
// comparison above would prove little.
TEST(LocalPatchSquash, RandomSequencesPackAsTheMergerDoes) {
  int taken = 0;
  int total = 0;
  for (uint32_t seed = 10; seed < 40; ++seed) {
    Changes changes(seed % 2 ? small_tree() : empty_tree());
    random_changes(changes, seed, 80);
    taken += expect_kept_squash_follows_merger(changes);
    total += static_cast<int>(changes.patches().size()) - 1;
    if (testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed;
      return;
    }
  }
  EXPECT_GT(taken, total / 4);
}

// The record the kept squash stores is built from the one it stored
// before: random creates, folders, writes, renames, removals, attribute
// and executable changes, with names that fall between earlier ones and
// are of every length; after each change the built record must be the
// packer's bytes. Most records must have been built that way, or the
// comparison would prove little.
TEST(LocalPatchSquash, RecordsBuiltFromTheLastAreThePackersBytes) {
  int repacked = 0;
  int taken = 0;
  for (uint32_t seed = 100; seed < 130; ++seed) {
    Changes changes(seed % 2 ? small_tree() : empty_tree());
    random_changes(changes, seed, 120, true);
    taken += expect_kept_squash_follows_merger(changes, &repacked);
    if (testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed;
      return;
    }
  }
  EXPECT_GT(repacked, taken / 2);
}

// The changes it must take: new entries in a folder the squash already
// changes, and a later blob, attribute or executable change of a node.
TEST(LocalPatchSquash, TakesNewEntriesAndValueChanges) {
  Changes changes(small_tree());
  changes.create_file("d/n0", 10);
  changes.create_file("d/n1", 11);
  changes.create_file("d/n2", 12);
  changes.make_dir("d/m");
  changes.write("d/c", 13);
  changes.write("d/c", 14);
  changes.set_xattr("d/c", "user.x", "a");
  changes.set_xattr("d/c", "user.x", "b");
  changes.set_executable("d/n1", true);
  changes.create_file("d/a0", 15);
  EXPECT_EQ(expect_kept_squash_follows_merger(changes), static_cast<int>(changes.patches().size()) - 2);
}

// Removing what the squash made takes it back out, as the merger does (the
// unlink of a file made since the last commit): files and an empty folder
// made in a folder the squash changes otherwise too, one with an attribute
// set since, removed again; the inputs after each removed one move down.
// A node that keeps an attribute keeps its input and operation.
TEST(LocalPatchSquash, TakesTheRemovalOfWhatItMade) {
  Changes changes(small_tree());
  changes.create_file("d/n0", 10);
  changes.create_file("d/n1", 11);
  changes.create_file("d/n2", 12);
  changes.remove("d/n1");
  changes.make_dir("d/m");
  changes.create_file("d/n3", 13);
  changes.set_xattr("d/n3", "user.x", "a");
  changes.remove("d/m");
  changes.write("d/n2", 14);
  changes.remove("d/n3");
  changes.remove("d/n0");
  changes.create_file("d/n1", 15);
  // An attribute the removal leaves: the node stays, outside the tree.
  changes.set_xattr("d/n1", "user.id", "1");
  changes.set_xattr("d/n1", "user.x", "b");
  changes.remove("d/n1", "user.id");
  changes.create_file("d/n4", 16);
  EXPECT_EQ(expect_kept_squash_follows_merger(changes), static_cast<int>(changes.patches().size()) - 2);
}

// A squash holding a changed folder d with its file c, its folder e (a
// file f in it changed) and a folder m it made in d.
struct HeldSquash {
  PatchFixture fixture;
  LocalPatchSquash kept;
  HeldSquash() {
    int d = fixture.entry(1, "d", PATCH_MERGER_TREE);
    int c = fixture.entry(d, "c");
    int e = fixture.entry(d, "e", PATCH_MERGER_TREE);
    int m = fixture.unlinked(PATCH_MERGER_TREE);
    int f = fixture.entry(e, "f");
    fixture.op(d).set_entry("m", 0, m);
    fixture.op(c).set_blob(blob(1), blob(2));
    fixture.op(m).set_time(0, 5);
    fixture.op(f).set_blob(blob(3), blob(4));
    EXPECT_TRUE(kept.assign(fixture.patch()));
  }
};

// Each change is valid alone, but names what the squash holds as
// something else; taken, it would leave a patch that the validators
// refuse (the squash no longer checks the whole patch per change). It
// must be refused, the squash untouched.
TEST(LocalPatchSquash, RefusesChangesThatWouldLeaveAnInvalidPatch) {
  struct Case {
    const char* what;
    std::function<void(PatchFixture&)> build;
  };
  const Case cases[] = {
      {"entries set in a node the squash holds as a file",
       [](PatchFixture& p) {
         int d = p.entry(1, "d", PATCH_MERGER_TREE);
         int c = p.entry(d, "c", PATCH_MERGER_TREE);
         int n = p.unlinked();
         p.op(c).set_entry("x", 0, n);
         p.op(n).set_time(0, 7);
       }},
      {"a blob set on a node the squash holds as a folder",
       [](PatchFixture& p) { p.op(p.entry(1, "d")).set_blob(blob(5), blob(6)); }},
      {"an entry without a name",
       [](PatchFixture& p) {
         int d = p.entry(1, "d", PATCH_MERGER_TREE);
         int n = p.unlinked();
         p.op(d).set_entry("", 0, n);
         p.op(n).set_time(0, 7);
       }},
      {"a node named under a folder the squash made",
       [](PatchFixture& p) {
         int d = p.entry(1, "d", PATCH_MERGER_TREE);
         int m = p.entry(d, "m", PATCH_MERGER_TREE);
         p.op(m).set_entry("q", p.entry(m, "q"), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeldSquash held;
    PatchFixture change;
    c.build(change);
    ASSERT_TRUE(Patch::is_valid(change.patch()));
    const std::string before = packed_bytes(held.kept.patch());
    EXPECT_FALSE(held.kept.add(change.patch()));
    EXPECT_EQ(packed_bytes(held.kept.patch()), before);
  }
}

// Changes that take out what earlier ones put in leave the kept bound of
// the packed size above the record's bound; told the packed size, the
// squash walks it afresh once it is more than four times that.
TEST(LocalPatchSquash, KeepsItsPackedBoundAboveTheRecordAndNearIt) {
  HeldSquash held;
  for (int i = 0; i < 200; ++i) {
    PatchFixture create;
    int d = create.entry(1, "d", PATCH_MERGER_TREE);
    int n = create.unlinked();
    create.op(d).set_entry("n", 0, n);
    create.op(n).set_time(0, 7);
    ASSERT_TRUE(held.kept.add(create.patch())) << i;
    PatchFixture remove;
    d = remove.entry(1, "d", PATCH_MERGER_TREE);
    int gone = remove.entry(d, "n");
    remove.op(d).set_entry("n", gone, 0);
    remove.op(gone).set_time(7, 0);  // an unlink resets the node's values
    ASSERT_TRUE(held.kept.add(remove.patch())) << i;
    ASSERT_GE(held.kept.packed_size_bound(), patch_packed_size_bound(held.kept.patch())) << i;
  }
  Allocator allocator;
  const uint64_t size = PatchPacked::size_of(patch_pack(&allocator, held.kept.patch()));
  EXPECT_GT(held.kept.packed_size_bound(), 4 * size + 4096);
  held.kept.tighten_bound(size);
  EXPECT_EQ(held.kept.packed_size_bound(), patch_packed_size_bound(held.kept.patch()));
}

// A new node or a file placed cannot close a loop of folders; a folder
// the squash names already, placed elsewhere, may, and only the whole
// check can tell.
TEST(LocalPatchSquash, AsksForTheWholeCheckOnlyWhenItPlacesAFolderItNames) {
  HeldSquash held;
  PatchFixture create;
  int d = create.entry(1, "d", PATCH_MERGER_TREE);
  int n = create.unlinked();
  create.op(d).set_entry("n", 0, n);
  create.op(n).set_time(0, 7);
  ASSERT_TRUE(held.kept.add(create.patch()));
  EXPECT_FALSE(held.kept.needs_whole_check());

  PatchFixture move_file;
  d = move_file.entry(1, "d", PATCH_MERGER_TREE);
  int c = move_file.entry(d, "c");
  move_file.op(d).set_entry("c", c, 0).set_entry("c2", 0, c);
  ASSERT_TRUE(held.kept.add(move_file.patch()));
  EXPECT_FALSE(held.kept.needs_whole_check());

  PatchFixture move_folder;
  d = move_folder.entry(1, "d", PATCH_MERGER_TREE);
  int e = move_folder.entry(d, "e", PATCH_MERGER_TREE);
  move_folder.op(d).set_entry("e", e, 0).set_entry("e2", 0, e);
  ASSERT_TRUE(held.kept.add(move_folder.patch()));
  EXPECT_TRUE(held.kept.needs_whole_check());
  EXPECT_TRUE(Patch::is_valid(held.kept.patch()));
}

TreeFixture empty_tree() { return TreeFixture(); }

TreeFixture small_tree() {
  TreeFixture tree;
  tree.file("a", blob(1)).file("b", blob(2)).xattr("b", "user.x", "v").file("d/c", blob(3)).file("d/e/f", blob(4));
  return tree;
}

const SequenceCase SEQUENCE_CASES[] = {
    // Many new files in one folder, some written, renamed or removed again:
    // what unpacking a tree into the drive does.
    {"ManyCreatesInOneFolder", empty_tree,
     [](Changes& c) {
       for (int i = 0; i < 60; ++i) c.create_file("f" + std::to_string(i), 10 + i);
       for (int i = 0; i < 60; i += 7) c.write("f" + std::to_string(i), 200 + i);
       for (int i = 1; i < 60; i += 9) c.rename("f" + std::to_string(i), "g" + std::to_string(i));
       for (int i = 3; i < 60; i += 11) c.remove("f" + std::to_string(i));
       c.create_file("f3", 500);
     }},
    // Later changes reach nodes through a folder that moved after they were
    // created in it.
    {"ThroughAMovedFolder", small_tree,
     [](Changes& c) {
       c.make_dir("n");
       c.create_file("n/x", 20);
       c.make_dir("n/m");
       c.create_file("n/m/y", 21);
       c.rename("n", "d/n2");
       c.write("d/n2/m/y", 22);
       c.rename("d/n2/m/y", "y");
       c.rename("d/e", "d/n2/e");
       c.write("d/n2/e/f", 23);
       c.set_xattr("d/n2/x", "user.x", "q");
     }},
    // Everything made is undone: the squash is empty.
    {"CreatedThenRemoved", small_tree,
     [](Changes& c) {
       c.create_file("t", 30);
       c.write("t", 31);
       c.make_dir("g");
       c.create_file("g/u", 32);
       c.rename("t", "g/t");
       c.remove("g/u");
       c.remove("g/t");
       c.remove("g");
     }},
    // Existing files removed and made again under the same names, and a
    // file renamed twice.
    {"RemovedAndMadeAgain", small_tree,
     [](Changes& c) {
       c.remove("a");
       c.create_file("a", 40);
       c.write("a", 41);
       c.remove("d/c");
       c.create_file("d/c", 42);
       c.rename("b", "b2");
       c.rename("b2", "d/b3");
       c.create_file("b", 43);
     }},
    // Two names swapped through a third, with attribute and executable
    // changes before and after.
    {"SwappedNames", small_tree,
     [](Changes& c) {
       c.set_executable("a", true);
       c.rename("a", "t");
       c.rename("b", "a");
       c.rename("t", "b");
       c.set_xattr("a", "user.x", "w");
       c.set_xattr("a", "user.x", "");
       c.set_executable("b", false);
       c.rename("d/e", "e");
       c.rename("d", "e/d");
     }},
    {"Random1", small_tree, [](Changes& c) { random_changes(c, 1, 150); }},
    {"Random2", small_tree, [](Changes& c) { random_changes(c, 2, 150); }},
    {"Random3", empty_tree, [](Changes& c) { random_changes(c, 3, 150); }},
    {"Random4", small_tree, [](Changes& c) { random_changes(c, 4, 300); }},
};

INSTANTIATE_TEST_SUITE_P(PatchMerger, SquashSequenceTest, testing::ValuesIn(SEQUENCE_CASES),
                         [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Two-sided merge: independent changes of one state. Each case runs with
// the left patch added first and, where the result does not depend on the
// order, with the right one first.

struct MergeCase {
  const char* name;
  std::function<TreeFixture()> before;
  std::function<void(PatchFixture& left, PatchFixture& right)> build;
  std::vector<std::string> left_first;
  std::vector<std::string> right_first;
  // The merged tree, from a copy of the before tree; the right-first one
  // only where it differs.
  std::function<void(TreeFixture&)> after_left_first;
  std::function<void(TreeFixture&)> after_right_first = nullptr;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(MergeTest, ResolvesTheConflict) {
  const MergeCase& c = GetParam();
  PatchFixture left, right;
  c.build(left, right);
  AllocatorFixed<8192> allocator;
  Patch out;
  ASSERT_EQ(merge(&allocator, {{&left, MERGE_LEFT}, {&right, MERGE_RIGHT}}, &out), ModelResult::SUCCESS);
  EXPECT_TRUE(Patch::is_valid(out));
  EXPECT_EQ(describe(out), c.left_first);
  TreeFixture expected = c.before();
  c.after_left_first(expected);
  expect_applies(out, c.before(), expected);

  AllocatorFixed<8192> allocator2;
  Patch swapped;
  ASSERT_EQ(merge(&allocator2, {{&right, MERGE_RIGHT}, {&left, MERGE_LEFT}}, &swapped), ModelResult::SUCCESS);
  EXPECT_TRUE(Patch::is_valid(swapped));
  EXPECT_EQ(describe(swapped), c.right_first);
  TreeFixture expected_swapped = c.before();
  (c.after_right_first ? c.after_right_first : c.after_left_first)(expected_swapped);
  expect_applies(swapped, c.before(), expected_swapped);
}

const MergeCase MERGE_CASES[] = {
    {"LargerTimeWins", [] { return tagged_file(10); },
     [](PatchFixture& l, PatchFixture& r) {
       l.op(l.entry(1, "f")).set_time(10, 30);
       r.op(r.entry(1, "f")).set_time(10, 20);
     },
     {"/f: time 10>30"}, {"/f: time 10>30"}, [](TreeFixture& t) { t.time("f", 30); }},
    {"SameXAttrTheOneAddedSecondWins", [] { return tagged_file(10); },
     [](PatchFixture& l, PatchFixture& r) {
       l.op(l.entry(1, "f")).set_xattr("user.a", "", "1");
       r.op(r.entry(1, "f")).set_xattr("user.a", "", "2").set_xattr("user.b", "", "3");
     },
     {"/f: x:user.a ''>'2' x:user.b ''>'3'"}, {"/f: x:user.a ''>'1' x:user.b ''>'3'"},
     [](TreeFixture& t) { t.xattr("f", "user.a", "2").xattr("f", "user.b", "3"); },
     [](TreeFixture& t) { t.xattr("f", "user.a", "1").xattr("f", "user.b", "3"); }},
    {"ChangesOfBothSidesCombine",
     [] {
       TreeFixture tree;
       tree.file("a", blob(1)).file("b", blob(4));
       return tree;
     },
     [](PatchFixture& l, PatchFixture& r) {
       l.op(l.entry(1, "a")).set_blob(blob(1), blob(2));
       int n = r.unlinked();
       r.op(1).set_entry("new", 0, n);
       r.op(r.entry(1, "b")).set_executable(false, true);
       r.op(n).set_blob(BLOB_NONE, blob(3));
     },
     {"/: e:new ->new", "/a: blob b1>b2", "/b: exec 0>1", "new: blob none>b3"},
     {"/: e:new ->new", "/a: blob b1>b2", "/b: exec 0>1", "new: blob none>b3"},
     [](TreeFixture& t) { t.file("a", blob(2)).executable("b").file("new", blob(3)).time("new", 0); }},
    // One side removes "f", the other puts a new node there: the removal
    // wins whichever side came first; the new node is left unplaced.
    {"RemovalBeatsSwap", [] { return tagged_file(10); },
     [](PatchFixture& l, PatchFixture& r) {
       int f = l.entry(1, "f");
       remove_file(l, f, "f", blob(1), 10);
       r.entry(1, "f");
       int n = r.unlinked();
       r.op(1).set_entry("f", 2, n);
       r.op(n).set_blob(BLOB_NONE, blob(2));
     },
     {"/: e:f /f>-", "/f: time 10>0 blob b1>none x:user.tag 'v'>''", "new: blob none>b2"},
     {"/: e:f /f>-", "/f: time 10>0 blob b1>none x:user.tag 'v'>''", "new: blob none>b2"},
     [](TreeFixture& t) { t.remove("f"); }},
    // One side deletes a file the other changed: the file stays, changed,
    // and its parent keeps the entry, whichever side came first.
    {"DeleteVersusModifyKeepsTheModifiedNode", [] { return tagged_file(10); },
     [](PatchFixture& l, PatchFixture& r) {
       int f = l.entry(1, "f");
       remove_file(l, f, "f", blob(1), 10);
       r.op(r.entry(1, "f")).set_blob(blob(1), blob(2)).set_xattr("user.other", "", "o");
     },
     {"/f: blob b1>b2 x:user.other ''>'o'"}, {"/f: blob b1>b2 x:user.other ''>'o'"},
     [](TreeFixture& t) { t.file("f", blob(2)).time("f", 10).xattr("f", "user.tag", "v").xattr("f", "user.other", "o"); }},
    // The same inside a folder that the other side removed: the folder
    // stays for the changed file; its other content stays removed.
    {"DeleteFolderVersusModifyInside",
     [] {
       TreeFixture tree;
       tree.dir("d").time("d", 5);
       tree.file("d/f", blob(1)).time("d/f", 10).xattr("d/f", "user.tag", "v");
       tree.file("d/g", blob(3)).time("d/g", 10).xattr("d/g", "user.tag", "v");
       return tree;
     },
     [](PatchFixture& l, PatchFixture& r) {
       int d = l.entry(1, "d", PATCH_MERGER_TREE);
       int f = l.entry(d, "f");
       int g = l.entry(d, "g");
       l.op(1).set_entry("d", d, 0);
       l.op(d).set_time(5, 0);
       remove_file(l, f, "f", blob(1), 10, d);
       remove_file(l, g, "g", blob(3), 10, d);
       int d2 = r.entry(1, "d", PATCH_MERGER_TREE);
       r.op(r.entry(d2, "f")).set_blob(blob(1), blob(2));
     },
     {"/d/f: blob b1>b2", "/d/g: time 10>0 blob b3>none x:user.tag 'v'>''", "/d: e:g /d/g>-"},
     {"/d/f: blob b1>b2", "/d/g: time 10>0 blob b3>none x:user.tag 'v'>''", "/d: e:g /d/g>-"},
     [](TreeFixture& t) { t.remove("d/g").file("d/f", blob(2)).time("d/f", 10).xattr("d/f", "user.tag", "v"); }},
    // Both sides move one node: it ends where the later patch put it.
    {"TwoMovesTakeTheLaterPlace", [] { return tagged_file(10); },
     [](PatchFixture& l, PatchFixture& r) {
       int f = l.entry(1, "f");
       l.op(1).set_entry("f", f, 0).set_entry("g", 0, f);
       int f2 = r.entry(1, "f");
       r.op(1).set_entry("f", f2, 0).set_entry("h", 0, f2);
     },
     {"/: e:f /f>- e:h ->/f"}, {"/: e:f /f>- e:g ->/f"}, [](TreeFixture& t) { t.move("f", "h"); },
     [](TreeFixture& t) { t.move("f", "g"); }},
};

INSTANTIATE_TEST_SUITE_P(PatchMerger, MergeTest, testing::ValuesIn(MERGE_CASES),
                         [](const testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(PatchMerger, ThreeWayFinishKeepsEachSide) {
  PatchFixture l, r;
  l.op(l.entry(1, "f")).set_time(10, 30).set_executable(false, true);
  r.op(r.entry(1, "f")).set_time(10, 20);
  r.op(r.entry(1, "g")).set_blob(blob(1), blob(2));
  AllocatorFixed<8192> allocator;
  PatchMerger merger(&allocator);
  merger.add_patch(l.patch(), MERGE_LEFT).add_patch(r.patch(), MERGE_RIGHT);
  Patch left, center, right;
  ASSERT_EQ(merger.finish(&left, &center, &right), ModelResult::SUCCESS);
  EXPECT_EQ(describe(left), (std::vector<std::string>{"/f: exec 0>1 time 10>30"}));
  EXPECT_EQ(describe(center), (std::vector<std::string>{"/f: exec 0>1 time 10>30", "/g: blob b1>b2"}));
  EXPECT_EQ(describe(right), (std::vector<std::string>{"/f: time 10>20", "/g: blob b1>b2"}));
}

// ---------------------------------------------------------------------------
// Conflict copy names.

TEST(PatchMerger, ConflictNameGoesBeforeTheExtension) {
  struct Case {
    const char* name;
    const char* stem;
    const char* extension;
  };
  const Case cases[] = {
      {"report.txt", "report", ".txt"},
      {"archive.tar.gz", "archive.tar", ".gz"},
      {"notes", "notes", ""},
      {".bashrc", ".bashrc", ""},
      {"v1.2", "v1", ".2"},
      {"a_b.tar-x_Y9", "a_b", ".tar-x_Y9"},
      {"x.", "x", "."},
      {"my file.t xt", "my file.t xt", ""},
      {"photo.(1)", "photo.(1)", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    AllocatorFixed<256> allocator;
    ConstArray<char> result = PatchMerger::create_conflict_name(&allocator, str(c.name));
    std::string text(to_string_view(result));
    EXPECT_EQ(result.data[result.size], 0) << c.name;
    // stem "-conflict-" digits extension
    const std::string marker = "-conflict-";
    size_t at = text.rfind(marker);
    ASSERT_NE(at, std::string::npos) << text;
    size_t digits_end = text.find_first_not_of("0123456789", at + marker.size());
    if (digits_end == std::string::npos) digits_end = text.size();
    std::string number = text.substr(at + marker.size(), digits_end - at - marker.size());
    ASSERT_FALSE(number.empty()) << text;
    EXPECT_EQ(text.substr(0, at), c.stem) << c.name;
    EXPECT_EQ(text.substr(digits_end), c.extension) << c.name;
    EXPECT_LE(std::stoull(number), 0xFFFFFFFFull) << text;
  }
}

// Long names give up the end of their stem, at a character boundary, so that
// the conflict name is at most 255 bytes long; an extension too long to keep
// beside the suffix counts as part of the stem.
TEST(PatchMerger, ConflictNameOfALongNameFits) {
  std::string stem;
  while (stem.size() < 246) stem += "\xE2\x82\xAC";  // three bytes each
  struct Case {
    std::string name;
    std::string extension;
  };
  const Case cases[] = {
      {stem + ".txt", ".txt"},
      {stem, ""},
      {"x." + std::string(250, 'e'), ""},
  };
  for (const Case& c : cases) {
    AllocatorFixed<512> allocator;
    std::string text(to_string_view(PatchMerger::create_conflict_name(&allocator, str(c.name))));
    EXPECT_LE(text.size(), 255u) << text;
    const size_t at = text.rfind("-conflict-");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string kept = text.substr(0, at);
    EXPECT_EQ(c.name.rfind(kept, 0), 0u) << "the stem is a prefix of the name";
    if (c.name.compare(0, 2, "x.") != 0) {
      EXPECT_EQ(kept.size() % 3, 0u) << "a character was cut: " << kept.size();
    }
    EXPECT_GT(kept.size(), 200u);
    EXPECT_EQ(text.substr(text.size() - c.extension.size()), c.extension);
  }
}

}  // namespace
