#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "abstract/model/patch_apply.h"
#include "abstract/model/patch_link.h"
#include "abstract/model/tree_diff.h"
#include "common/logging.h"
#include "support/log_capture.h"
#include "support/memory_model_delegate.h"
#include "support/tree_fixture.h"

namespace {

// Remembers every object id the diff reads.
class ReadRecorder final : public SubModelDelegate {
 public:
  explicit ReadRecorder(IModelDelegate& inner) : SubModelDelegate(inner) {}
  const Object* object(const ObjectIdV1& id) const override {
    reads.insert(id);
    ++count;
    return inner.object(id);
  }
  mutable std::set<ObjectIdV1, ObjectIdV1::Compare> reads;
  mutable int count = 0;
};

// A diff of two fixture trees with the patch read back by path.
struct Diffed {
  MemoryModelDelegate store;
  Allocator allocator;
  ObjectIdV1 src_root;
  ObjectIdV1 dst_root;
  Patch patch{};
  int result = -1;

  Diffed(const TreeFixture& src, const TreeFixture& dst) {
    src_root = src.store(store);
    dst_root = dst.store(store);
    result = tree_diff(&allocator, store, src_root, dst_root, &patch, nullptr, TreeDiffStyle::QUIET);
  }

  // The input's place: "path" for an ENTRY, "+TYPE" for an UNLINKED input.
  std::string describe(int ref) const {
    const PatchInput& input = patch.inputs[ref];
    switch (PatchInput::type(input)) {
      case PatchInput::ROOT:
        return "/";
      case PatchInput::UNLINKED:
        return PatchInput::node_type(input) == Object::TYPE_TREE_NODE ? "+dir" : "+file";
      case PatchInput::ENTRY: {
        std::string parent = input.parent_ref == 1 ? "" : describe(input.parent_ref) + "/";
        return parent + std::string(to_string_view(input.entry_name));
      }
    }
    return "?";
  }
  const PatchOp* op_of(const std::string& where) const {
    for (const PatchOp& op : patch.operations) {
      if (describe(op.input_ref) == where) return &op;
    }
    return nullptr;
  }
  // The entry sets of an operation as "name:before>after".
  std::vector<std::string> entries_of(const std::string& where) const {
    std::vector<std::string> out;
    const PatchOp* op = op_of(where);
    if (!op) return {"no operation"};
    for (const auto& [name, set] : op->entries_to_set) {
      auto side = [&](int ref) { return ref == 0 ? std::string("0") : describe(ref); };
      out.push_back(std::string(to_string_view(name)) + ":" + side(set.before) + ">" + side(set.after));
    }
    return out;
  }
};

using Strings = std::vector<std::string>;

TEST(TreeDiffPatch, ContentChangeInPlaceIsOneBlobOperation) {
  TreeFixture src = TreeFixture().file("a/f", "1").file("a/g");
  Diffed d(src, TreeFixture(src).file("a/f", "2"));
  ASSERT_EQ(d.result, 0);
  ASSERT_EQ(d.patch.operations.size, 1u);
  const PatchOp& op = d.patch.operations[0];
  EXPECT_EQ(d.describe(op.input_ref), "a/f");
  EXPECT_TRUE(BlobId::equal(*op.blob.before, fixture_blob("1")));
  EXPECT_TRUE(BlobId::equal(*op.blob.after, fixture_blob("2")));
  EXPECT_EQ(op.entries_to_set.size, 0u);
}

TEST(TreeDiffPatch, MovedUnchangedFileHasNoOperationOfItsOwn) {
  TreeFixture src = TreeFixture().file("a/f", "1").file("a/keep").file("b/other");
  Diffed d(src, TreeFixture(src).move("a/f", "b/g"));
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.op_of("a/f"), nullptr);
  EXPECT_EQ(d.entries_of("a"), (Strings{"f:a/f>0"}));
  EXPECT_EQ(d.entries_of("b"), (Strings{"g:0>a/f"}));
  EXPECT_EQ(d.patch.operations.size, 2u);
}

TEST(TreeDiffPatch, NewEmptyFolderIsAnUnlinkedInput) {
  TreeFixture src = TreeFixture().file("f");
  Diffed d(src, TreeFixture(src).dir("fresh").time("fresh", 4242));
  ASSERT_EQ(d.result, 0);
  EXPECT_EQ(d.entries_of("/"), (Strings{"fresh:0>+dir"}));
  const PatchOp* op = d.op_of("+dir");
  ASSERT_NE(op, nullptr);
  const PatchInput& input = d.patch.inputs[op->input_ref];
  EXPECT_EQ(input.type_byte, PatchInput::UNLINKED | Object::TYPE_TREE_NODE);
  EXPECT_EQ(input.unlinked_object_id, nullptr);
  EXPECT_EQ(input.parent_ref, 0);
  EXPECT_EQ(op->time_created.before, 0);
  EXPECT_EQ(op->time_created.after, 4242);
  EXPECT_EQ(op->entries_to_set.size, 0u);
}

TEST(TreeDiffPatch, DeletedFileGoesToBlobNone) {
  TreeFixture src = TreeFixture().file("a/f", "1").file("a/g", "2").xattr("a/f", "user.k", "v");
  Diffed d(src, TreeFixture(src).remove("a/f"));
  ASSERT_EQ(d.result, 0);
  const PatchOp* op = d.op_of("a/f");
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(BlobId::equal(*op->blob.before, fixture_blob("1")));
  EXPECT_EQ(op->blob.after, &BLOB_NONE);
  EXPECT_EQ(op->time_created.after, 0);
  ASSERT_EQ(op->xattrs_to_set.size, 1u);
  EXPECT_EQ(op->xattrs_to_set[0].second.after.size, 0u);
  EXPECT_EQ(d.entries_of("a"), (Strings{"f:a/f>0"}));
}

TEST(TreeDiffPatch, EntrySetsAreInPlainByteOrder) {
  // Tree order follows name hashes; the patch lists names bytewise.
  TreeFixture src = TreeFixture().file("keep");
  TreeFixture dst(src);
  Strings names = {"b", "a", "ab", "B", "a.txt", "zz", "_"};
  for (const std::string& n : names) dst.file(n, n + "-new");
  Diffed d(src, dst);
  ASSERT_EQ(d.result, 0);
  Strings got = d.entries_of("/");
  Strings expected;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) expected.push_back(n + ":0>+file");
  EXPECT_EQ(got, expected);
}

TEST(TreeDiffDriver, EqualRootsGiveTheEmptyPatchWithoutExpanding) {
  MemoryModelDelegate store;
  ObjectIdV1 root = TreeFixture().file("a/b/c").store(store);
  ReadRecorder recorder(store);
  Allocator allocator;
  Patch patch{};
  LogCapture capture(spdlog::get("model"));
  EXPECT_EQ(tree_diff(&allocator, recorder, root, root, &patch, nullptr, TreeDiffStyle::NORMAL), 0);
  EXPECT_EQ(patch.inputs.size, 2u);
  EXPECT_EQ(patch.operations.size, 0u);
  EXPECT_EQ(recorder.count, 2);  // the two root lookups
  EXPECT_TRUE(capture.messages(spdlog::level::info).empty());
}

TEST(TreeDiffDriver, RootFailuresAreLoggedWithTheirResult) {
  MemoryModelDelegate store;
  Allocator a;
  ObjectIdV1 tree = TreeFixture().file("f").store(store);
  ObjectIdV1 file = TreeFixture().file("f").id_of(store, "f");
  ObjectIdV1 missing = TreeFixture().file("g").id_of(store, "");
  store.objects.erase(missing);
  struct Case {
    ObjectIdV1 src, dst;
    int result;
    std::string log_start;
  } cases[] = {
      {missing, tree, 2, "source or destination root object missing -- src: "},
      {tree, missing, 2, "source or destination root object missing -- src: "},
      {file, tree, 25, "source or destination root is not a tree object -- src_type: 32, dst_type: 16"},
  };
  for (const Case& c : cases) {
    Patch patch{};
    Patch untouched = patch;
    LogCapture capture(spdlog::get("model"));
    EXPECT_EQ(tree_diff(&a, store, c.src, c.dst, &patch, nullptr, TreeDiffStyle::QUIET), c.result);
    Strings lines = capture.messages(spdlog::level::critical);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.log_start, 0), 0u) << lines[0];
    EXPECT_EQ(patch.inputs.data, untouched.inputs.data);
  }
  // Which root is missing is named.
  Patch patch{};
  LogCapture capture(spdlog::get("model"));
  tree_diff(&a, store, tree, missing, &patch, nullptr, TreeDiffStyle::QUIET);
  EXPECT_NE(capture.messages()[0].find("src_null: false, dst_null: true"), std::string::npos);
}

TEST(TreeDiffDriver, MissingEntryObjectNamesTheEntry) {
  TreeFixture src = TreeFixture().file("a/f", "1");
  TreeFixture dst = TreeFixture().file("a/f", "2").file("a/lost", "L");
  MemoryModelDelegate store;
  ObjectIdV1 s = src.store(store), t = dst.store(store);
  ObjectIdV1 lost = dst.id_of(store, "a/lost");
  store.objects.erase(lost);
  Allocator a;
  Patch patch{};
  LogCapture capture(spdlog::get("model"));
  EXPECT_EQ(tree_diff(&a, store, s, t, &patch, nullptr, TreeDiffStyle::QUIET), 2);
  Strings lines = capture.messages(spdlog::level::critical);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_NE(lines[0].find("entry object missing during tree expansion"), std::string::npos);
  EXPECT_NE(lines[0].find("entry: lost"), std::string::npos);
}

TEST(TreeDiffDriver, NormalStyleLogsTwoTimesQuietNone) {
  TreeFixture src = TreeFixture().file("f", "1");
  TreeFixture dst = TreeFixture().file("f", "2");
  for (TreeDiffStyle style : {TreeDiffStyle::NORMAL, TreeDiffStyle::QUIET}) {
    MemoryModelDelegate store;
    ObjectIdV1 s = src.store(store), t = dst.store(store);
    Allocator a;
    Patch patch{};
    LogCapture capture(spdlog::get("model"));
    ASSERT_EQ(tree_diff(&a, store, s, t, &patch, nullptr, style), 0);
    Strings lines = capture.messages(spdlog::level::info);
    if (style == TreeDiffStyle::QUIET) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Expansion in tree diff took: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Total time for tree diff took: ", 0), 0u);
  }
}

TEST(TreeDiffDriver, ADeepChangeExpandsOnlyTheFoldersOnItsPath) {
  TreeFixture src;
  for (const char* top : {"x", "y", "a/side"}) {
    for (int i = 0; i < 5; ++i) src.file(std::string(top) + "/sub/f" + std::to_string(i), top);
  }
  src.file("a/b/c/deep", "1");
  TreeFixture dst = TreeFixture(src).file("a/b/c/deep", "2");
  MemoryModelDelegate store;
  ObjectIdV1 s = src.store(store), t = dst.store(store);
  ReadRecorder recorder(store);
  Allocator a;
  Patch patch{};
  ASSERT_EQ(tree_diff(&a, recorder, s, t, &patch, nullptr, TreeDiffStyle::QUIET), 0);
  // The children of unchanged folders are never read.
  for (const char* unread : {"x/sub", "y/sub", "a/side/sub"}) {
    EXPECT_EQ(recorder.reads.count(src.id_of(store, unread)), 0u) << unread;
  }
  ASSERT_EQ(patch.operations.size, 1u);
}

}  // namespace

namespace {

// --- Random tree pairs ---
//
// The patch of each pair is applied by a small model of its own meaning,
// over fixture paths: inputs name source paths or new nodes, operations set
// attributes, entry changes first detach every "before" node and then attach
// every "after" node. The result must be the destination tree, compared by
// root id.

struct ModelNode {
  TreeFixture::Node attrs;
  std::map<std::string, std::string> children;  // name -> node key
};

TreeFixture apply_by_model(const TreeFixture& src, const Patch& patch) {
  std::map<std::string, ModelNode> nodes;  // key: "/" + source path, or "#ref" for new nodes
  for (const std::string& path : src.paths()) nodes["/" + path].attrs = src.node(path);
  for (const std::string& path : src.paths()) {
    if (path.empty()) continue;
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    nodes["/" + parent].children[slash == std::string::npos ? path : path.substr(slash + 1)] = "/" + path;
  }
  std::vector<std::string> key(patch.inputs.size);
  for (uint64_t i = 1; i < patch.inputs.size; ++i) {
    const PatchInput& input = patch.inputs[i];
    switch (PatchInput::type(input)) {
      case PatchInput::ROOT: key[i] = "/"; break;
      case PatchInput::ENTRY:
        key[i] = (key[input.parent_ref] == "/" ? "/" : key[input.parent_ref] + "/") +
                 std::string(to_string_view(input.entry_name));
        break;
      default:
        key[i] = "#" + std::to_string(i);
        nodes[key[i]].attrs = TreeFixture::Node();
        nodes[key[i]].attrs.type = PatchInput::node_type(input);
        nodes[key[i]].attrs.time_created = 0;
    }
  }
  for (const PatchOp& op : patch.operations) {
    TreeFixture::Node& n = nodes[key[op.input_ref]].attrs;
    n.executable = op.executable.after;
    n.time_created = op.time_created.after;
    n.blob = *op.blob.after;
    for (const auto& [name, set] : op.xattrs_to_set) {
      std::string k(to_string_view(name));
      if (set.after.size == 0) {
        n.xattrs.erase(k);
      } else {
        n.xattrs[k] = std::string(reinterpret_cast<const char*>(set.after.data), set.after.size);
      }
    }
  }
  for (const PatchOp& op : patch.operations) {
    for (const auto& [name, set] : op.entries_to_set) {
      if (set.before != 0) nodes[key[op.input_ref]].children.erase(std::string(to_string_view(name)));
    }
  }
  for (const PatchOp& op : patch.operations) {
    for (const auto& [name, set] : op.entries_to_set) {
      if (set.after != 0) nodes[key[op.input_ref]].children[std::string(to_string_view(name))] = key[set.after];
    }
  }
  TreeFixture out;
  std::function<void(const std::string&, const std::string&)> emit = [&](const std::string& k, const std::string& path) {
    const ModelNode& n = nodes[k];
    if (!path.empty()) {
      if (n.attrs.type == Object::TYPE_TREE_NODE) {
        out.dir(path);
      } else {
        out.file(path, n.attrs.blob, n.attrs.executable);
      }
    }
    out.time(path, n.attrs.time_created);
    for (const auto& [name, value] : n.attrs.xattrs) out.xattr(path, name, value);
    for (const auto& [name, child] : n.children) emit(child, path.empty() ? name : path + "/" + name);
  };
  emit("/", "");
  return out;
}

class TreeRandom {
 public:
  explicit TreeRandom(uint32_t seed) : rng_(seed) {}

  int below(int n) { return int(rng_() % uint32_t(n)); }
  bool chance(int percent) { return below(100) < percent; }
  std::string name() {
    static const char* names[] = {"a", "b", "c", "doc.txt", "img.png", "x.txt", "notes", "d", "e.md", "z"};
    return names[below(10)];
  }
  std::vector<std::string> paths_of(const TreeFixture& t, int type) {
    std::vector<std::string> out;
    for (const std::string& p : t.paths()) {
      if (p.empty() ? type == Object::TYPE_TREE_NODE : t.node(p).type == type) out.push_back(p);
    }
    return out;
  }
  std::string pick(const std::vector<std::string>& v) { return v[below(int(v.size()))]; }
  std::string child_path(const std::string& folder) { return folder.empty() ? name() : folder + "/" + name(); }

  // Contents, times and unique ids come from small pools, so equal
  // content, equal times and ambiguous candidates are common.
  void add_file(TreeFixture& t, const std::string& folder) {
    std::string path = child_path(folder);
    if (t.has(path) && t.node(path).type == Object::TYPE_TREE_NODE) return;
    t.file(path, fixture_blob("content" + std::to_string(below(6))), chance(10));
    decorate(t, path);
  }
  void decorate(TreeFixture& t, const std::string& path) {
    if (chance(30)) t.time(path, 1000 + below(4));
    if (chance(15)) t.uuid(path, uint8_t(below(5)));
    if (chance(15)) t.xattr(path, "user.tag", std::to_string(below(3)));
  }
  void add_folder(TreeFixture& t, const std::string& folder, int depth) {
    std::string path = child_path(folder);
    if (t.has(path)) return;
    t.dir(path);
    decorate(t, path);
    int n = below(4);
    for (int i = 0; i < n; ++i) {
      if (depth < 3 && chance(30)) {
        add_folder(t, path, depth + 1);
      } else {
        add_file(t, path);
      }
    }
  }
  TreeFixture tree() {
    TreeFixture t;
    int n = 3 + below(6);
    for (int i = 0; i < n; ++i) {
      if (chance(40)) {
        add_folder(t, "", 1);
      } else {
        add_file(t, "");
      }
    }
    return t;
  }

  void mutate(TreeFixture& t) {
    std::vector<std::string> all = t.paths();
    all.erase(all.begin());  // the root
    std::vector<std::string> folders = paths_of(t, Object::TYPE_TREE_NODE);
    std::vector<std::string> files = paths_of(t, Object::TYPE_FILE_NODE);
    switch (below(9)) {
      case 0:
        add_file(t, pick(folders));
        break;
      case 1:
        add_folder(t, pick(folders), 1);
        break;
      case 2:
        if (!all.empty()) t.remove(pick(all));
        break;
      case 3:
      case 4: {  // move, maybe renamed
        if (all.empty()) break;
        std::string from = pick(all);
        std::string folder = pick(folders);
        if (folder == from || folder.rfind(from + "/", 0) == 0) break;
        std::string to = child_path(folder);
        if (to == from || (t.has(to) && t.node(to).type == Object::TYPE_TREE_NODE)) break;
        t.move(from, to);
        break;
      }
      case 5:
        if (!files.empty()) t.file(pick(files), "content" + std::to_string(6 + below(3)));
        break;
      case 6:
        if (!all.empty()) decorate(t, pick(all));
        if (!all.empty() && chance(50)) t.remove_xattr(pick(all), "user.tag");
        break;
      case 7:
        if (!files.empty()) t.executable(pick(files), chance(50));
        break;
      case 8: {  // a copy of a file elsewhere
        if (files.empty()) break;
        std::string from = pick(files);
        std::string to = child_path(pick(folders));
        if (t.has(to)) break;
        TreeFixture::Node n = t.node(from);
        t.file(to, n.blob, n.executable).time(to, n.time_created);
        for (const auto& [k, v] : n.xattrs) t.xattr(to, k, v);
        break;
      }
    }
  }

 private:
  std::mt19937 rng_;
};

TEST(TreeDiffProperty, RandomPairsGiveValidPatchesThatLeadToTheDestination) {
  constexpr int kPairs = 400;
  int nonempty = 0;
  for (int seed = 0; seed < kPairs; ++seed) {
    TreeRandom rnd(static_cast<uint32_t>(seed));
    TreeFixture a = rnd.tree();
    TreeFixture b = a;
    int changes = 1 + rnd.below(6);
    for (int i = 0; i < changes; ++i) rnd.mutate(b);
    // Some pairs also get a large folder duplicated on both sides, which
    // makes identical folders ambiguous and late pairings likely.
    if (rnd.chance(30)) {
      std::string folder = rnd.child_path("");
      if (!a.has(folder) && !b.has(folder)) {
        for (int i = 0; i < 3; ++i) {
          std::string path = folder + std::to_string(i) + "/g/h";
          a.file(path, "dup");
          b.file(path, "dup");
        }
        b.file(folder + "1/extra", "x");
      }
    }

    Diffed d(a, b);
    ASSERT_EQ(d.result, 0) << "seed " << seed;
    ASSERT_TRUE(Patch::is_valid(d.patch)) << "seed " << seed;
    if (!d.patch.is_noop()) ++nonempty;
    TreeFixture applied = apply_by_model(a, d.patch);
    ObjectIdV1 got = applied.store(d.store);
    EXPECT_TRUE(ObjectIdV1::equal(got, d.dst_root)) << "seed " << seed;

    // And through the model's own application of patches.
    std::vector<ObjectIdV1> in(d.patch.inputs.size), out(d.patch.inputs.size);
    ASSERT_EQ(patch_link_inputs_to_objects(d.store, d.patch, d.src_root, {in.size(), in.data()}),
              ModelResult::SUCCESS)
        << "seed " << seed;
    ASSERT_EQ(patch_apply(d.store, d.patch, {in.size(), in.data()}, {out.size(), out.data()}, nullptr),
              ModelResult::SUCCESS)
        << "seed " << seed;
    EXPECT_TRUE(ObjectIdV1::equal(out[1], d.dst_root)) << "seed " << seed;
  }
  EXPECT_GT(nonempty, kPairs * 3 / 4);
}

// Trees large enough that the diff's object-id index grows while it expands
// them: moves, renames and changes are still found as such, and the patch
// leads to the destination.
TEST(TreeDiffPatch, LargeTreesKeepTheirMovesWhenTheIndexesGrow) {
  constexpr int kFolders = 4;
  constexpr int kFiles = 1500;
  ASSERT_GT(uint64_t{2 * kFolders * kFiles}, TreeDiff::ID_INDEX_INITIAL_SLOTS / 2);
  TreeFixture src;
  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kFiles; ++i) {
      src.file("d" + std::to_string(f) + "/f" + std::to_string(i), std::to_string(f * kFiles + i));
    }
  }
  TreeFixture dst(src);
  dst.move("d0/f7", "d3/moved7").move("d1/f100", "d1/renamed100").file("d2/f5", "changed").remove("d3/f9");
  Diffed d(src, dst);
  ASSERT_EQ(d.result, 0);

  EXPECT_EQ(d.entries_of("d1"), (Strings{"f100:d1/f100>0", "renamed100:0>d1/f100"}));
  EXPECT_EQ(d.entries_of("d0"), (Strings{"f7:d0/f7>0"}));
  EXPECT_EQ(d.entries_of("d3"), (Strings{"f9:d3/f9>0", "moved7:0>d0/f7"}));
  const PatchOp* changed = d.op_of("d2/f5");
  ASSERT_NE(changed, nullptr);
  EXPECT_TRUE(BlobId::equal(*changed->blob.after, fixture_blob("changed")));
  for (const PatchInput& input : d.patch.inputs) EXPECT_NE(PatchInput::type(input), PatchInput::UNLINKED);

  TreeFixture applied = apply_by_model(src, d.patch);
  EXPECT_TRUE(ObjectIdV1::equal(applied.store(d.store), d.dst_root));
}

// A scratch kept over a series of diffs (its node arrays growing in ranges
// of their own, emptied but still holding the previous diff's bytes) gives
// every diff the patch a fresh scratch gives, byte for byte: a large diff,
// a small one after it, the large one again; and the repeat maps no more
// memory than the first run.
TEST(TreeDiffPatch, AKeptScratchGivesTheSamePatchesAsAFreshOne) {
  TreeFixture big_src;
  for (int f = 0; f < 3; ++f) {
    for (int i = 0; i < 1200; ++i) {
      big_src.file("d" + std::to_string(f) + "/f" + std::to_string(i), std::to_string(f * 1200 + i));
    }
  }
  TreeFixture big_dst(big_src);
  big_dst.move("d0/f7", "d2/moved7").move("d1/f100", "d1/renamed100").file("d2/f5", "changed").remove("d2/f9");
  TreeFixture small_src;
  small_src.file("a/x", "1").file("a/y", "2").file("b/z", "3");
  TreeFixture small_dst(small_src);
  small_dst.move("a/x", "b/x").file("b/z", "4");

  MemoryModelDelegate store;
  std::pair<ObjectIdV1, ObjectIdV1> big{big_src.store(store), big_dst.store(store)};
  std::pair<ObjectIdV1, ObjectIdV1> small{small_src.store(store), small_dst.store(store)};
  auto fresh_hex = [&](const std::pair<ObjectIdV1, ObjectIdV1>& roots) {
    Allocator allocator, scratch;
    Patch patch{};
    EXPECT_EQ(tree_diff(&allocator, store, roots.first, roots.second, &patch, &scratch, TreeDiffStyle::QUIET), 0);
    return std::string(to_string_view(Patch::to_hex(&allocator, patch)));
  };

  DiffScratch kept;
  uint64_t mapped_after_first = 0;
  int run = 0;
  for (const auto* roots : {&big, &small, &big}) {
    SCOPED_TRACE(run);
    Allocator allocator;
    Patch patch{};
    ASSERT_EQ(tree_diff(&allocator, store, roots->first, roots->second, &patch, kept, TreeDiffStyle::QUIET), 0);
    EXPECT_EQ(std::string(to_string_view(Patch::to_hex(&allocator, patch))), fresh_hex(*roots));
    if (run == 0) mapped_after_first = kept.mapped();
    ++run;
  }
  EXPECT_EQ(kept.mapped(), mapped_after_first);
}

}  // namespace

namespace {

// One run of TreeDiff::main with entry reads deferred or not: its result,
// the finished patch as packed hex and the critical log lines.
struct MainRun {
  int result = -1;
  std::string patch_hex;
  Strings critical;
  int reads = 0;
};

MainRun run_main(IModelDelegate& store, const ObjectIdV1& src, const ObjectIdV1& dst, bool defer_reads) {
  MainRun run;
  Allocator scratch;
  Allocator allocator;
  Patch patch{};
  ReadRecorder recorder(store);
  LogCapture capture(spdlog::get("model"));
  {
    TreeDiff diff(recorder, &scratch);
    diff.defer_reads = defer_reads;
    run.result = diff.main(src, dst, &allocator, &patch, TreeDiffStyle::QUIET);
  }
  run.critical = capture.messages(spdlog::level::critical);
  run.reads = recorder.count;
  if (run.result == 0) run.patch_hex = std::string(to_string_view(Patch::to_hex(&allocator, patch)));
  return run;
}

// A random pair of trees as the property test makes them, with a large
// folder duplicated on both sides now and then (ambiguous identical folders
// and late pairings).
std::pair<TreeFixture, TreeFixture> random_pair(TreeRandom& rnd) {
  TreeFixture a = rnd.tree();
  TreeFixture b = a;
  int changes = 1 + rnd.below(6);
  for (int i = 0; i < changes; ++i) rnd.mutate(b);
  if (rnd.chance(40)) {
    std::string folder = rnd.child_path("");
    if (!a.has(folder) && !b.has(folder)) {
      for (int i = 0; i < 3; ++i) {
        std::string path = folder + std::to_string(i) + "/g/h";
        a.file(path, "dup");
        b.file(path, "dup");
      }
      b.file(folder + "1/extra", "x");
      if (rnd.chance(50)) a.move(folder + "2", folder + "2moved");
    }
  }
  return {a, b};
}

// Reading entry objects late and in id order must not change the diff: the
// same patch, byte for byte, as reading each entry with its folder; and it
// never reads more, since partners with equal ids share one read.
TEST(TreeDiffDeferredReads, SamePatchAsReadingEachEntryWithItsFolder) {
  constexpr int kPairs = 400;
  int fewer_reads = 0;
  for (int seed = 0; seed < kPairs; ++seed) {
    TreeRandom rnd(static_cast<uint32_t>(1000 + seed));
    auto [a, b] = random_pair(rnd);
    MemoryModelDelegate store;
    ObjectIdV1 src = a.store(store), dst = b.store(store);
    MainRun eager = run_main(store, src, dst, false);
    MainRun deferred = run_main(store, src, dst, true);
    ASSERT_EQ(eager.result, 0) << "seed " << seed;
    EXPECT_EQ(deferred.result, 0) << "seed " << seed;
    EXPECT_EQ(deferred.patch_hex, eager.patch_hex) << "seed " << seed;
    EXPECT_EQ(deferred.critical, eager.critical) << "seed " << seed;
    EXPECT_LE(deferred.reads, eager.reads) << "seed " << seed;
    if (deferred.reads < eager.reads) ++fewer_reads;
  }
  EXPECT_GT(fewer_reads, kPairs / 2);
}

// Entry objects that are missing, or that are commits, fail the diff with
// the same result and the same log lines whichever way entries are read,
// also where the broken entry is paired by its id and never needed.
TEST(TreeDiffDeferredReads, BrokenEntriesFailAsWhenReadWithTheirFolder) {
  constexpr int kPairs = 300;
  Allocator a;
  ObjectBuilder commit(&a, Object::TYPE_COMMIT, false);
  commit.set_time_created(7);
  const Object* commit_object = commit.finish();
  const uint8_t* commit_bytes = reinterpret_cast<const uint8_t*>(commit_object);
  std::vector<uint8_t> commit_record(commit_bytes, commit_bytes + Object::size_of(commit_object));

  int failures = 0;
  for (int seed = 0; seed < kPairs; ++seed) {
    TreeRandom rnd(static_cast<uint32_t>(5000 + seed));
    auto [x, y] = random_pair(rnd);
    MemoryModelDelegate store;
    ObjectIdV1 src = x.store(store), dst = y.store(store);
    // Break one or two entries of either tree (never a root).
    int broken = 1 + rnd.below(2);
    for (int k = 0; k < broken; ++k) {
      const TreeFixture& t = rnd.chance(50) ? x : y;
      std::vector<std::string> paths = t.paths();
      paths.erase(paths.begin());
      if (paths.empty()) continue;
      ObjectIdV1 id = t.id_of(store, rnd.pick(paths));
      if (ObjectIdV1::equal(id, src) || ObjectIdV1::equal(id, dst)) continue;
      if (rnd.chance(50)) {
        store.objects.erase(id);
      } else {
        store.objects[id] = commit_record;
      }
    }
    MainRun eager = run_main(store, src, dst, false);
    MainRun deferred = run_main(store, src, dst, true);
    EXPECT_EQ(deferred.result, eager.result) << "seed " << seed;
    EXPECT_EQ(deferred.critical, eager.critical) << "seed " << seed;
    EXPECT_EQ(deferred.patch_hex, eager.patch_hex) << "seed " << seed;
    if (eager.result != 0) ++failures;
  }
  EXPECT_GT(failures, kPairs / 3);
}

// A broken entry that is paired by its id before anything needs it, and
// whose folder is then removed because an identical folder turns up on the
// other side, still fails the diff, and is the one named: it was created
// before its twin.
//   src: A/D/bad                 dst: B/C/twin, B/C/E/D/bad
// (bad and twin share their content, D is the same folder on both sides).
TEST(TreeDiffDeferredReads, BrokenEntryOfAFolderRemovedLaterIsStillNamed) {
  TreeFixture src = TreeFixture().file("A/D/bad", "X");
  TreeFixture dst = TreeFixture().file("B/C/twin", "X").file("B/C/E/D/bad", "X");
  MemoryModelDelegate store;
  ObjectIdV1 s = src.store(store), t = dst.store(store);
  ASSERT_TRUE(ObjectIdV1::equal(src.id_of(store, "A/D"), dst.id_of(store, "B/C/E/D")));
  store.objects.erase(src.id_of(store, "A/D/bad"));
  MainRun eager = run_main(store, s, t, false);
  MainRun deferred = run_main(store, s, t, true);
  EXPECT_EQ(eager.result, 2);
  ASSERT_EQ(eager.critical.size(), 2u);
  EXPECT_NE(eager.critical[0].find("entry: bad"), std::string::npos) << eager.critical[0];
  EXPECT_EQ(deferred.result, eager.result);
  EXPECT_EQ(deferred.critical, eager.critical);
}

// Identical matching after an expansion uses what the id index held as each
// entry went in. A pairing earlier in the same round can remove what a later
// sibling found then, or leave one of several: the diff must be the one that
// looks every id up afresh.
//   src: P/Q/D/{f,h}, P/Q/g1..g3, P/Q/k1..k3     dst: D/{f,h}, h2
// Q is expanded after dst's D: Q/D pairs with D and removes D/f, which the
// g (same content) found as they went in; D/h and h2 are two candidates for
// the k, one of which goes with D's inside. Several of each, so that some
// come after D in the folder's order, whatever the names' hashes.
TEST(TreeDiffDeferredReads, CandidatesRemovedByAnEarlierSiblingsPairingAreNotTaken) {
  TreeFixture src = TreeFixture().file("P/Q/D/f", "F").file("P/Q/D/h", "H");
  for (const char* name : {"g1", "g2", "g3"}) src.file(std::string("P/Q/") + name, "F");
  for (const char* name : {"k1", "k2", "k3"}) src.file(std::string("P/Q/") + name, "H");
  TreeFixture dst = TreeFixture().file("D/f", "F").file("D/h", "H").file("h2", "H");
  MemoryModelDelegate store;
  ObjectIdV1 s = src.store(store), t = dst.store(store);
  ASSERT_TRUE(ObjectIdV1::equal(src.id_of(store, "P/Q/D"), dst.id_of(store, "D")));
  MainRun eager = run_main(store, s, t, false);
  MainRun deferred = run_main(store, s, t, true);
  ASSERT_EQ(eager.result, 0);
  EXPECT_EQ(deferred.result, 0);
  EXPECT_EQ(deferred.patch_hex, eager.patch_hex);
}

}  // namespace
