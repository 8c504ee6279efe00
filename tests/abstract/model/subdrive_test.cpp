#include "abstract/model/subdrive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/patch_fixtures.h"
#include "support/subdrive_spec_fixture.h"
#include "support/tree_fixture.h"

namespace {

constexpr uint8_t TREE = Object::TYPE_TREE_NODE;

std::string hex_of(const Patch& patch) {
  AllocatorFixed<4096> a;
  return std::string(to_string_view(Patch::to_hex(&a, patch)));
}

// One input of every kind the admission rule distinguishes.
struct AdmissionPatch {
  PatchFixture f;
  std::map<std::string, int> ref;

  AdmissionPatch() {
    ref["root"] = 1;
    ref["docs"] = f.entry(1, "docs", TREE);
    ref["docs/a.txt"] = f.entry(ref["docs"], "a.txt");
    ref["docs/sub/deep"] = f.entry(f.entry(ref["docs"], "sub", TREE), "deep");
    ref["docs2"] = f.entry(1, "docs2", TREE);
    ref["docs2/f"] = f.entry(ref["docs2"], "f");
    ref["doc"] = f.entry(1, "doc");
    ref["top.txt"] = f.entry(1, "top.txt");
    ref["music"] = f.entry(1, "music", TREE);
    ref["music/live"] = f.entry(ref["music"], "live", TREE);
    ref["music/live/x"] = f.entry(ref["music/live"], "x");
    ref["new"] = f.unlinked(TREE);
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
      {"no spec admits everything", nullptr, every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(is_input_permitted(c.spec, patch, 0));
    for (const auto& [name, ref] : p.ref) {
      bool expected = std::find(c.admitted.begin(), c.admitted.end(), name) != c.admitted.end() ||
                      std::find(always.begin(), always.end(), name) != always.end();
      EXPECT_EQ(is_input_permitted(c.spec, patch, ref), expected) << name;
    }
  }

  // Only the subtree flag admits.
  SubdriveSpec* unflagged = make_subdrive_spec(&a, {"docs"});
  unflagged->entries[0].flags = 0;
  EXPECT_FALSE(is_input_permitted(unflagged, patch, p.ref["docs/a.txt"]));
}

TEST(SubdriveAdmission, OperationsPermittedBySpec) {
  AllocatorFixed<2048> a;
  const SubdriveSpec* docs = make_subdrive_spec(&a, {"docs"});

  struct Case {
    const char* why;
    const SubdriveSpec* spec;
    void (*build)(PatchFixture& f);
    bool permitted;
  };
  const std::vector<Case> cases = {
      {"a change to docs/a.txt", docs,
       [](PatchFixture& f) { f.op(f.entry(f.entry(1, "docs", TREE), "a.txt")).set_time(1, 2); }, true},
      {"a new file at the top changes the root", docs,
       [](PatchFixture& f) { f.op(1).set_entry("new.txt", 0, f.unlinked()); }, false},
      {"a no-op on the root is ignored", docs,
       [](PatchFixture& f) {
         int d = f.entry(1, "docs", TREE);
         f.op(1).set_time(3, 3);
         f.op(d).set_xattr("user.k", "", "v");
       },
       true},
      {"a change to a folder on the way", make_subdrive_spec(&a, {"docs/sub"}),
       [](PatchFixture& f) { f.op(f.entry(1, "docs", TREE)).set_entry("x", 0, f.unlinked()); }, false},
      {"a patch without operations", make_subdrive_spec(&a, {}), [](PatchFixture&) {}, true},
      {"no spec", nullptr, [](PatchFixture& f) { f.op(1).set_time(1, 2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PatchFixture f;
    c.build(f);
    Patch patch = f.patch();
    ASSERT_TRUE(Patch::is_valid(patch));
    EXPECT_EQ(subdrive_operation_permitted(c.spec, patch), c.permitted);
  }
}

// A patch that moves files across the edge of docs and creates new objects
// on both sides of it.
TEST(SubdriveFilter, KeepsTheAdmittedPartAndDropsWhatItNoLongerLinks) {
  PatchFixture f;
  int docs = f.entry(1, "docs", TREE);
  int a_txt = f.entry(docs, "a.txt");
  int out = f.entry(1, "out", TREE);
  int b_txt = f.entry(out, "b.txt");
  int new_dir = f.unlinked(TREE);
  int new_file = f.unlinked();
  int new_doc = f.unlinked();
  f.op(1).set_entry("made", 0, new_dir);
  f.op(docs).set_entry("a.txt", a_txt, 0).set_entry("b.txt", 0, b_txt).set_entry("c.txt", 0, new_doc);
  f.op(a_txt).set_xattr("user.k", "", "v");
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

  PatchFixture expected;
  int e_docs = expected.entry(1, "docs", TREE);
  int e_a = expected.entry(e_docs, "a.txt");
  int e_new = expected.unlinked();
  expected.op(e_docs).set_entry("a.txt", e_a, 0).set_entry("c.txt", 0, e_new);
  expected.op(e_a).set_xattr("user.k", "", "v");
  expected.op(e_new).set_blob(BLOB_NONE, fixture_blob("doc"));
  EXPECT_EQ(hex_of(filtered), hex_of(expected.patch()));

  Patch nothing;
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
  EXPECT_NE(copy.inputs[2].entry_name.data, patch.inputs[2].entry_name.data) << "names are copied";
  EXPECT_NE(copy.operations[0].xattrs_to_set[0].second.after.data,
            patch.operations[0].xattrs_to_set[0].second.after.data);

  PatchFixture empty;
  Patch none;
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
