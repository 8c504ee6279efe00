/*
 * Checks how a set of paths cuts a sub-drive out of a master drive, first for patches and then for
 * commit histories. The patch tests build inputs and operations by ref number, apply a spec, and
 * compare either a yes or no or the hex text of the whole filtered patch. The history tests write
 * master and sub commits into one in-memory store, run init, head comparison or propagation on
 * them, and compare the resulting id with that of a commit built by hand. This works because
 * storing the same content again yields the same id, so a wrong time, author, tree or parent shows
 * up as a different id.
 */
#include "abstract/model/subdrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/commit_graph.h"
#include "support/memory_model_delegate.h"
#include "support/patch_fixtures.h"
#include "support/subdrive_spec_fixture.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint8_t SUBDRIVE_TREE = Object::TYPE_TREE_NODE;

// Comparing the text covers the whole serialized patch, including the numbering of its inputs. The
// string copies the text out before the local allocator goes away.
std::string hex_of(const Patch& patch) {
  AllocatorFixed<4096> a;
  return std::string(to_string_view(Patch::to_hex(&a, patch)));
}

// One input of every kind the admission rule distinguishes.
struct AdmissionPatch {
  PatchFixture f;
  // Maps a readable path to the ref of its input, so that the cases can name inputs instead of
  // numbering them.
  std::map<std::string, int> ref;

  AdmissionPatch() {
    // Ref 1 is the root in each patch here and ref 0 stands for no object, so the first entry
    // added gets ref 2.
    ref["root"] = 1;
    ref["docs"] = f.entry(1, "docs", SUBDRIVE_TREE);
    ref["docs/a.txt"] = f.entry(ref["docs"], "a.txt");
    ref["docs/sub/deep"] = f.entry(f.entry(ref["docs"], "sub", SUBDRIVE_TREE), "deep");
    // "docs2" and "doc" surround "docs" as plain strings: one extends it, the other is cut short.
    // A rule that compared prefixes without regard to the "/" would wrongly admit "docs2".
    ref["docs2"] = f.entry(1, "docs2", SUBDRIVE_TREE);
    ref["docs2/f"] = f.entry(ref["docs2"], "f");
    ref["doc"] = f.entry(1, "doc");
    ref["top.txt"] = f.entry(1, "top.txt");
    ref["music"] = f.entry(1, "music", SUBDRIVE_TREE);
    ref["music/live"] = f.entry(ref["music"], "live", SUBDRIVE_TREE);
    ref["music/live/x"] = f.entry(ref["music/live"], "x");
    // Nothing links this folder, so neither it nor the child below it has a path that a spec could
    // be compared with.
    ref["new"] = f.unlinked(SUBDRIVE_TREE);
    ref["new/child"] = f.entry(ref["new"], "child");
  }
};

TEST(SubdriveAdmission, InputsAdmittedBySpec) {
  AdmissionPatch p;
  Patch patch = p.f.patch();
  AllocatorFixed<4096> a;

  // Inputs not listed are refused; NONE (ref 0) and inputs without a path
  // are always admitted.
  const std::vector<std::string> always = {"new", "new/child"};
  struct Case {
    const char* why;
    const SubdriveSpec* spec;
    std::vector<std::string> admitted;
  };
  std::vector<std::string> every;
  for (const auto& [name, ref] : p.ref) every.push_back(name);
  // In the case with several entries, "music/live/x" is decided by "music/live", while "docs2"
  // falls to "docs", which is not one of its parents, and is refused. "music" sorts before
  // "music/live", so it also falls to "docs" and is refused.
  const std::vector<Case> cases = {
      {"a folder admits itself and what lies below, not its siblings with longer names",
       make_subdrive_spec(&a, {"docs"}),
       {"docs", "docs/a.txt", "docs/sub/deep"}},
      {"a folder on the way to a path is not admitted",
       make_subdrive_spec(&a, {"music/live"}),
       {"music/live", "music/live/x"}},
      {"several entries: the last one at or before the path decides",
       make_subdrive_spec(&a, {"a", "docs", "music/live", "zz"}),
       {"docs", "docs/a.txt", "docs/sub/deep", "music/live", "music/live/x"}},
      {"the root path admits everything", make_subdrive_spec(&a, {""}), every},
      {"no entries admit no path", make_subdrive_spec(&a, {}), {}},
      {"no path set admits everything", nullptr, every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(is_input_permitted(c.spec, patch, 0));
    for (const auto& [name, ref] : p.ref) {
      // An input that is in neither list must be refused. With the spec "docs", "docs2" is in
      // neither, while "new/child" is expected through the second list.
      bool expected = std::find(c.admitted.begin(), c.admitted.end(), name) != c.admitted.end() ||
                      std::find(always.begin(), always.end(), name) != always.end();
      EXPECT_EQ(is_input_permitted(c.spec, patch, ref), expected) << name;
    }
  }

  // Only the subtree flag admits.
  SubdriveSpec* unflagged = make_subdrive_spec(&a, {"docs"});
  // The entry still names "docs", so the path comparison alone would admit docs/a.txt; with its
  // flags cleared it must not.
  unflagged->entries[0].flags = 0;
  EXPECT_FALSE(is_input_permitted(unflagged, patch, p.ref["docs/a.txt"]));
}

TEST(SubdriveAdmission, OperationsPermittedBySpec) {
  AllocatorFixed<2048> a;
  const SubdriveSpec* docs = make_subdrive_spec(&a, {"docs"});

  struct Case {
    const char* why;
    const SubdriveSpec* spec;
    // A plain function pointer is enough because the lambdas capture nothing. Each case fills a
    // fresh fixture, so refs start over from case to case.
    void (*build)(PatchFixture& f);
    bool permitted;
  };
  const std::vector<Case> cases = {
      {"a change to docs/a.txt", docs,
       [](PatchFixture& f) { f.op(f.entry(f.entry(1, "docs", SUBDRIVE_TREE), "a.txt")).set_time(1, 2); }, true},
      {"a new file at the top changes the root", docs,
       [](PatchFixture& f) { f.op(1).set_entry("new.txt", 0, f.unlinked()); }, false},
      {"a no-op on the root is ignored", docs,
       [](PatchFixture& f) {
         int d = f.entry(1, "docs", SUBDRIVE_TREE);
         // Equal before and after values make this operation change nothing. The real change is
         // the one on docs, so the patch passes although it holds an operation on the refused
         // root.
         f.op(1).set_time(3, 3);
         f.op(d).set_xattr("user.k", "", "v");
       },
       true},
      {"a change to a folder on the way", make_subdrive_spec(&a, {"docs/sub"}),
       [](PatchFixture& f) { f.op(f.entry(1, "docs", SUBDRIVE_TREE)).set_entry("x", 0, f.unlinked()); }, false},
      {"a patch without operations", make_subdrive_spec(&a, {}), [](PatchFixture&) {}, true},
      {"no path set", nullptr, [](PatchFixture& f) { f.op(1).set_time(1, 2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PatchFixture f;
    c.build(f);
    Patch patch = f.patch();
    // Guards the meaning of a refusal: the patch itself is well formed, so a false result can come
    // only from the spec.
    ASSERT_TRUE(Patch::is_valid(patch));
    EXPECT_EQ(subdrive_operation_permitted(c.spec, patch), c.permitted);
  }
}

// A patch that moves files across the edge of docs and creates new objects
// on both sides of it.
TEST(SubdriveFilter, KeepsTheAdmittedPartAndDropsWhatItNoLongerLinks) {
  PatchFixture f;
  int docs = f.entry(1, "docs", SUBDRIVE_TREE);
  int a_txt = f.entry(docs, "a.txt");
  int out = f.entry(1, "out", SUBDRIVE_TREE);
  int b_txt = f.entry(out, "b.txt");
  int new_dir = f.unlinked(SUBDRIVE_TREE);
  int new_file = f.unlinked();
  int new_doc = f.unlinked();
  // The arguments of set_entry are the name, the ref before and the ref after, with 0 for no
  // entry. This one therefore adds "made" to the root, which the spec "docs" refuses.
  f.op(1).set_entry("made", 0, new_dir);
  // Three fates in one folder: the removal of a.txt stays, b.txt goes because its object comes
  // from the refused "out", and c.txt stays because its object is new and has no path.
  f.op(docs).set_entry("a.txt", a_txt, 0).set_entry("b.txt", 0, b_txt).set_entry("c.txt", 0, new_doc);
  f.op(a_txt).set_xattr("user.k", "", "v");
  // The other halves of the two moves. They sit on a refused folder and are dropped, so in the
  // filtered patch a.txt merely leaves docs.
  f.op(out).set_entry("a.txt", 0, a_txt).set_entry("b.txt", b_txt, 0);
  f.op(b_txt).set_time(1, 2);
  // The new folder's file is linked only by the new folder, which is linked
  // only by the refused root: it goes in a second pass.
  f.op(new_dir).set_entry("f", 0, new_file);
  f.op(new_file).set_blob(BLOB_NONE, fixture_blob("content"));
  f.op(new_doc).set_blob(BLOB_NONE, fixture_blob("doc"));
  Patch patch = f.patch();
  ASSERT_TRUE(Patch::is_valid(patch));

  AllocatorFixed<8192> a;
  Patch filtered;
  ASSERT_TRUE(subdrive_filter_patch(&a, patch, make_subdrive_spec(&a, {"docs"}), &filtered));
  EXPECT_TRUE(Patch::is_valid(filtered));

  // The expected patch is built from the surviving parts alone. Since the hex texts must agree,
  // the filter has to renumber the remaining inputs and the refs in the operations exactly as this
  // fixture does.
  PatchFixture expected;
  int e_docs = expected.entry(1, "docs", SUBDRIVE_TREE);
  int e_a = expected.entry(e_docs, "a.txt");
  int e_new = expected.unlinked();
  expected.op(e_docs).set_entry("a.txt", e_a, 0).set_entry("c.txt", 0, e_new);
  expected.op(e_a).set_xattr("user.k", "", "v");
  expected.op(e_new).set_blob(BLOB_NONE, fixture_blob("doc"));
  EXPECT_EQ(hex_of(filtered), hex_of(expected.patch()));

  Patch nothing;
  // The new objects have no path, so admission alone would let their operations through. With docs
  // refused as well, nothing links them any more, and the patch ends up empty, which the function
  // reports as false.
  EXPECT_FALSE(subdrive_filter_patch(&a, patch, make_subdrive_spec(&a, {"elsewhere"}), &nothing));
  EXPECT_EQ(nothing.operations.size, 0u);
}

TEST(SubdriveFilter, NoSpecGivesADeepCopy) {
  PatchFixture f;
  f.op(f.entry(1, "x")).set_xattr("user.k", "", "v");
  Patch patch = f.patch();
  AllocatorFixed<4096> a;
  Patch copy;
  ASSERT_TRUE(subdrive_filter_patch(&a, patch, nullptr, &copy));
  EXPECT_EQ(hex_of(copy), hex_of(patch));
  // Equal hex proves equal content; different pointers prove that the copy does not share memory
  // with the source patch. Input 2 is "x", the first one after the two fixed inputs.
  EXPECT_NE(copy.inputs[2].entry_name.data, patch.inputs[2].entry_name.data) << "names are copied";
  EXPECT_NE(copy.operations[0].xattrs_to_set[0].second.after.data,
            patch.operations[0].xattrs_to_set[0].second.after.data);

  PatchFixture empty;
  Patch none;
  // False means that no operation is left, and it applies to an empty patch with or without a
  // spec. The output still has its two fixed inputs, refs 0 and 1.
  EXPECT_FALSE(subdrive_filter_patch(&a, empty.patch(), nullptr, &none));
  EXPECT_FALSE(subdrive_filter_patch(&a, empty.patch(), make_subdrive_spec(&a, {"docs"}), &none));
  EXPECT_EQ(none.inputs.size, 2u);
}

TEST(SubdriveHeads, InterpretsTheCommonBase) {
  ObjectIdV1 x{}, y{}, z{};
  x.bytes[0] = 1;
  y.bytes[0] = 2;
  z.bytes[0] = 3;
  struct Case {
    ObjectIdV1 a, b, base;
    uint8_t type;
  };
  // The base is the newest commit the two heads share. If it equals one head, the other head was
  // built on top of it, so that first one is behind: heads x and y with base x give
  // TYPE_FIRST_BEHIND. Equal heads need no base at all.
  const std::vector<Case> cases = {
      {x, x, x, CompareHeadsResult::TYPE_EQUAL},
      {x, x, OBJECT_NONE, CompareHeadsResult::TYPE_EQUAL},
      {x, y, OBJECT_NONE, CompareHeadsResult::TYPE_UNRELATED},
      {x, y, x, CompareHeadsResult::TYPE_FIRST_BEHIND},
      {x, y, y, CompareHeadsResult::TYPE_SECOND_BEHIND},
      {x, y, z, CompareHeadsResult::TYPE_DIVERGED},
  };
  for (const Case& c : cases) EXPECT_EQ(interpret_compare_heads_result(c.a, c.b, c.base).type, c.type);
}

}  // namespace

namespace {

// Commit times are in milliseconds, so the two-hour limit tested below is 7,200,000.
constexpr int64_t HOUR_MS = 3'600'000;

// The defaults let a case give the time alone, as in {500}, and still agree with the other commits
// in machine and authors. Mirrored commits depend on this, since they must carry the same values
// as their master commits.
struct CommitMeta {
  int64_t time;
  std::string machine = std::string(32, 'm');
  std::vector<std::string> authors = {"alice"};
};

// A commit written directly with the object builder: the oracle for the
// commits the history functions make.
ObjectIdV1 put_commit(MemoryModelDelegate& store, const ObjectIdV1& parent, const ObjectIdV1& root,
                      const CommitMeta& meta) {
  AllocatorFixed<2048> a;
  ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
  builder.set_time_created(meta.time);
  // The attribute only points at the bytes of meta.machine, and the author list below likewise
  // holds views. Both must stay alive until finish() has run.
  ObjectBuilder::XAttrInput xattr{
      str(Object::XATTR_DEV_VEMRAFS_MACHINE_ID),
      {meta.machine.size(), reinterpret_cast<const unsigned char*>(meta.machine.data())}};
  builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(1, &xattr));
  std::vector<ConstArray<char>> authors;
  for (const std::string& author : meta.authors) authors.push_back(str(author));
  builder.set_commit_authors({authors.size(), authors.data()});
  builder.set_commit_root(root);
  builder.set_commit_parent(parent);
  return store.store(builder.finish());
}

// A master history M1..M4 over the path set "docs":
//   M1 t=100  docs/a, x
//   M2 t=200  docs/a edited
//   M3 t=300  x edited (outside the sub-drive)
//   M4 t=400  docs/b added and y added outside
struct SubdriveHistory {
  // Members are initialized in the order they are declared, and the later ones use the earlier:
  // the spec needs the allocator, the commits need the store, the trees and their parent commit.
  // Reordering them would read members that are not yet constructed.
  MemoryModelDelegate store;
  AllocatorFixed<1024> a;
  SubdriveSpec* spec = make_subdrive_spec(&a, {"docs"});
  TreeFixture t1 = TreeFixture().file("docs/a").file("x");
  TreeFixture t2 = TreeFixture(t1).file("docs/a", "edited");
  TreeFixture t3 = TreeFixture(t2).file("x", "edited");
  TreeFixture t4 = TreeFixture(t3).file("docs/b").file("y");
  ObjectIdV1 m1 = put_commit(store, OBJECT_NONE, t1.store(store), {100});
  ObjectIdV1 m2 = put_commit(store, m1, t2.store(store), {200});
  ObjectIdV1 m3 = put_commit(store, m2, t3.store(store), {300});
  ObjectIdV1 m4 = put_commit(store, m3, t4.store(store), {400});

  // The sub-drive tree of a master tree: only docs.
  ObjectIdV1 sub_tree(TreeFixture tree) { return tree.remove("x").remove("y").store(store); }
  // The sub history that mirrors M1 and M2.
  ObjectIdV1 s1() { return put_commit(store, OBJECT_NONE, sub_tree(t1), {100}); }
  // Stores S1 again on each call, which is harmless because the id comes out the same. Tests can
  // use it both as a starting head and as an expected result.
  ObjectIdV1 s2() { return put_commit(store, s1(), sub_tree(t2), {200}); }
};

TEST(SubdriveHistory, InitMirrorsTheCommitAndItsParent) {
  SubdriveHistory h;
  ObjectIdV1 out;
  ASSERT_EQ(subdrive_init(h.store, h.spec, h.m2, &out), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(out, h.s2()));

  // M3 changed nothing inside docs: no sub commit of its own.
  ASSERT_EQ(subdrive_init(h.store, h.spec, h.m3, &out), ModelResult::SUCCESS);
  // Only the commit and its parent are looked at. M3 and M2 have the same docs, so one sub commit
  // remains, with M2's time of 200, and it has no parent because M1 is out of reach.
  EXPECT_TRUE(ObjectIdV1::equal(out, put_commit(h.store, OBJECT_NONE, h.sub_tree(h.t2), {200})));

  ASSERT_EQ(subdrive_init(h.store, h.spec, h.m1, &out), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(out, h.s1())) << "a root commit alone";

  struct Case {
    const char* why;
    const SubdriveSpec* spec;
    ObjectIdV1 commit;
    ModelResult expected;
  };
  CommitGraph other;
  const std::vector<Case> cases = {
      {"no commit", h.spec, OBJECT_NONE, ModelResult::INVALID_DATA},
      {"a path set without entries", make_subdrive_spec(&h.a, {}), h.m2, ModelResult::INVALID_DATA},
      {"a missing commit", h.spec, missing_id(), ModelResult::OBJECT_NOT_FOUND},
      {"a tree instead of a commit", h.spec, h.t1.store(h.store), ModelResult::INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Starts from a recognizable id, so the check after the call proves that a failing init leaves
    // its output alone.
    ObjectIdV1 untouched = missing_id();
    EXPECT_EQ(subdrive_init(h.store, c.spec, c.commit, &untouched), c.expected);
    EXPECT_TRUE(ObjectIdV1::equal(untouched, missing_id()));
  }
}

TEST(SubdriveHistory, HeadsMatchAcrossMasterAndSub) {
  SubdriveHistory h;
  ObjectIdV1 s2 = h.s2();
  ObjectIdV1 base_master, base_sub;
  // M4 and M3 have no counterpart in the sub history, so the match is found at time 200. It takes
  // two outputs because M2's tree also holds x: the matching commits have different ids.
  ASSERT_EQ(compare_heads_across_master_and_sub(h.store, h.m4, s2, &base_master, &base_sub), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(base_master, h.m2));
  EXPECT_TRUE(ObjectIdV1::equal(base_sub, s2));

  // A sub commit at M3's time but by someone else matches nothing: the walk
  // goes on to M2 and S2.
  ObjectIdV1 s3 = put_commit(h.store, s2, h.sub_tree(h.t3), {300, std::string(32, 'm'), {"bob"}});
  ASSERT_EQ(compare_heads_across_master_and_sub(h.store, h.m3, s3, &base_master, &base_sub), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(base_master, h.m2));
  EXPECT_TRUE(ObjectIdV1::equal(base_sub, s2));

  // Its time, 150, lies between M1 and M2, and it has no parent to go on to, so the walk runs out
  // without a match.
  ObjectIdV1 stranger = put_commit(h.store, OBJECT_NONE, h.sub_tree(h.t1), {150});
  EXPECT_EQ(compare_heads_across_master_and_sub(h.store, h.m4, stranger, &base_master, &base_sub),
            ModelResult::INVALID_DATA)
      << "histories that never match";
  // A missing head is reported as INVALID_DATA here, whereas subdrive_init returns
  // OBJECT_NOT_FOUND for a missing commit.
  EXPECT_EQ(compare_heads_across_master_and_sub(h.store, h.m4, missing_id(), &base_master, &base_sub),
            ModelResult::INVALID_DATA);
}

TEST(SubdriveHistory, PropagateDownMirrorsNewMasterCommits) {
  SubdriveHistory h;
  ObjectIdV1 s2 = h.s2();
  ObjectIdV1 out;
  // Going down, the sub head comes before the master head; subdrive_propagate_up takes the master
  // first. The expected commit has S2 as its direct parent, with no empty commit in between for
  // M3.
  ASSERT_EQ(subdrive_propagate_down(h.store, h.spec, OBJECT_NONE, s2, h.m4, &out), ModelResult::SUCCESS);
  // M3 brings nothing into docs; M4 does.
  ObjectIdV1 s4 = put_commit(h.store, s2, h.sub_tree(h.t4), {400});
  EXPECT_TRUE(ObjectIdV1::equal(out, s4));

  // Already in step: the head stays.
  ASSERT_EQ(subdrive_propagate_down(h.store, h.spec, OBJECT_NONE, s4, h.m4, &out), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(out, s4));

  // The sub-drive is ahead and the master has nothing new: it keeps its head.
  ObjectIdV1 s5 = put_commit(h.store, s4, h.sub_tree(TreeFixture(h.t4).file("docs/c")), {500});
  ASSERT_EQ(subdrive_propagate_down(h.store, h.spec, OBJECT_NONE, s5, h.m4, &out), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(out, s5));
}

// The sub-drive made a commit of its own on top of S2; the master then
// changed only what lies outside the sub-drive. The sub-drive is ahead of
// everything mirrored, and its change must stay.
TEST(SubdriveHistory, PropagateDownKeepsTheChangesOfASubDriveThatIsAhead) {
  SubdriveHistory h;
  TreeFixture own = TreeFixture(h.t2).file("docs/c");
  // At 250 this commit is older than M3 at 300, yet M3's docs is still the one from M2. Mirroring
  // M3 on top of it would take docs/c away again.
  ObjectIdV1 ahead = put_commit(h.store, h.s2(), h.sub_tree(own), {250});
  ObjectIdV1 out = missing_id();
  ASSERT_EQ(subdrive_propagate_down(h.store, h.spec, OBJECT_NONE, ahead, h.m3, &out), ModelResult::SUCCESS);
  const Object* commit = h.store.object(out);
  ASSERT_NE(commit, nullptr);
  // The cast below is valid only for a commit object, so the type has to be settled first.
  // Checking the root before the id tells a lost change apart from any other difference.
  ASSERT_EQ(Object::type_of(commit), Object::TYPE_COMMIT);
  EXPECT_TRUE(ObjectIdV1::equal(static_cast<const ObjectCommit*>(commit)->root, h.sub_tree(own)))
      << "docs/c is kept";
  EXPECT_TRUE(ObjectIdV1::equal(out, ahead));
}

TEST(SubdriveHistory, PropagateUpSplicesSubCommitsIntoTheMaster) {
  SubdriveHistory h;
  ObjectIdV1 s4 = put_commit(h.store, h.s2(), h.sub_tree(h.t4), {400});
  TreeFixture changed = TreeFixture(h.t4).file("docs/c");
  // The full master tree expected after the splice: x and y as in M4, docs as in the sub-drive.
  ObjectIdV1 master_after = changed.store(h.store);

  struct Case {
    const char* why;
    CommitMeta sub;
    bool rewrites;
  };
  // M4 has time 400, so the last case lies at 7,200,401, one millisecond past the two-hour limit.
  // The other cases come 100 ms after M4 and differ from it in at most one respect.
  const std::vector<Case> cases = {
      {"same machine and authors soon after: replaces M4, keeping M4's own changes", {500}, true},
      {"another machine follows M4", {500, std::string(32, 'o')}, false},
      {"other authors follow M4", {500, std::string(32, 'm'), {"bob"}}, false},
      {"more than two hours later follows M4", {400 + 2 * HOUR_MS + 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ObjectIdV1 s5 = put_commit(h.store, s4, h.sub_tree(changed), c.sub);
    ObjectIdV1 out;
    ASSERT_EQ(subdrive_propagate_up(h.store, h.spec, h.m4, OBJECT_NONE, s5, &out), ModelResult::SUCCESS);
    // A rewrite takes M4's place by using M3 as parent; otherwise the new commit sits on M4. In
    // both cases it keeps the time, machine and authors of the sub commit.
    ObjectIdV1 expected = put_commit(h.store, c.rewrites ? h.m3 : h.m4, master_after, c.sub);
    EXPECT_TRUE(ObjectIdV1::equal(out, expected));
  }

  // Nothing in the sub-drive is newer than the master head.
  ObjectIdV1 out = missing_id();
  // S4 already corresponds to M4, so there is nothing to carry up. Unlike propagating down, where
  // being in step succeeds, this is an error and leaves the output untouched.
  EXPECT_EQ(subdrive_propagate_up(h.store, h.spec, h.m4, OBJECT_NONE, s4, &out), ModelResult::INVALID_DATA);
  EXPECT_TRUE(ObjectIdV1::equal(out, missing_id()));
}

TEST(SubdriveHistory, PropagateUpCarriesEverySubCommitInOrder) {
  SubdriveHistory h;
  ObjectIdV1 s2 = h.s2();
  TreeFixture first = TreeFixture(h.t2).file("docs/c");
  TreeFixture second = TreeFixture(first).remove("docs/a");
  // The other machine keeps this commit from replacing M4. The next one shares its machine and
  // authors and follows 100 ms later, but is still expected as a commit of its own.
  ObjectIdV1 s5 = put_commit(h.store, s2, h.sub_tree(first), {500, std::string(32, 'o')});
  ObjectIdV1 s6 = put_commit(h.store, s5, h.sub_tree(second), {600, std::string(32, 'o')});

  // The master moved on to M4 meanwhile; both sub commits are newer.
  ObjectIdV1 out;
  ASSERT_EQ(subdrive_propagate_up(h.store, h.spec, h.m4, OBJECT_NONE, s6, &out), ModelResult::SUCCESS);
  // docs is replaced whole by the sub-drive's (M4's docs/b is not in it);
  // x and y stay as M4 has them.
  TreeFixture after_first = TreeFixture(h.t4).remove("docs").file("docs/a", "edited").file("docs/c");
  // Traced through: the first step leaves docs with a and c, the second leaves only c, and x and y
  // stay the same throughout.
  TreeFixture after_second = TreeFixture(after_first).remove("docs/a");
  ObjectIdV1 n5 = put_commit(h.store, h.m4, after_first.store(h.store), {500, std::string(32, 'o')});
  ObjectIdV1 n6 = put_commit(h.store, n5, after_second.store(h.store), {600, std::string(32, 'o')});
  // Checking the head is enough: N6 names N5 as its parent and N5 names M4, so an error anywhere
  // in the chain changes the final id.
  EXPECT_TRUE(ObjectIdV1::equal(out, n6));
}

}  // namespace
