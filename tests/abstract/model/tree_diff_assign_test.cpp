#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "abstract/model/tree_diff.h"
#include "support/tree_diff_fixture.h"

namespace {

using Side = TreeDiff::Side;
constexpr Side SRC = TreeDiff::SRC;
constexpr Side DST = TreeDiff::DST;

bool listed(const TreeDiff::UnmatchedList& list, int ref) { return list.has(ref); }

// Checks the invariants that every pass relies on: a symmetric solution
// across sides and types, and unmatched lists that hold exactly the live
// unmatched non-root variables, ascending.
void expect_consistent(TreeDiff& d) {
  for (int i = 1; i < int(d.variables.size); ++i) {
    int p = d.solution[i];
    if (p == TreeDiff::REMOVED) continue;
    if (p > 0) {
      EXPECT_EQ(d.solution[p], i) << i;
      EXPECT_NE(d.variables[p].side, d.variables[i].side) << i;
      EXPECT_EQ(Object::type_of(d.variables[p].object), Object::type_of(d.variables[i].object)) << i;
    }
    if (i <= 2) continue;
    EXPECT_EQ(d.unmatched_list_of(i).has(i), p == 0) << i;
  }
  for (auto* list : {&d.unmatched_src_files, &d.unmatched_dst_files, &d.unmatched_src_folders,
                     &d.unmatched_dst_folders}) {
    std::vector<int> refs = DiffState::list(*list);
    EXPECT_TRUE(std::is_sorted(refs.begin(), refs.end()));
    for (int r : refs) EXPECT_EQ(d.solution[r], 0) << r;
  }
}

TEST(TreeDiffAssign, PairingTakesANodeFromItsEarlierPartner) {
  TreeFixture src = TreeFixture().file("a", "1").file("b", "2");
  TreeFixture dst = TreeFixture().file("c", "3");
  DiffState s(src, dst);
  s.expand_all();
  TreeDiff& d = *s.diff;
  int a = s.src("a"), b = s.src("b"), c = s.dst("c");

  d.assign(c, a);  // either order
  EXPECT_EQ(s.partner(SRC, "a"), "c");
  EXPECT_FALSE(listed(d.unmatched_src_files, a));
  EXPECT_FALSE(listed(d.unmatched_dst_files, c));

  d.assign(b, c);
  EXPECT_EQ(s.partner(SRC, "b"), "c");
  EXPECT_EQ(s.partner(SRC, "a"), "-");
  EXPECT_TRUE(listed(d.unmatched_src_files, a));
  expect_consistent(d);

  d.assign(b, c);  // already paired: nothing changes
  EXPECT_EQ(s.partner(SRC, "b"), "c");
  expect_consistent(d);

  // unassign of an unmatched or removed variable changes nothing.
  d.unassign(a);
  expect_consistent(d);
  d.unassign(b);
  EXPECT_EQ(s.partner(SRC, "b"), "-");
  EXPECT_TRUE(listed(d.unmatched_dst_files, c));
  expect_consistent(d);
}

// src: keep/{x, deep/{y}}, loose            dst: keep/{x, deep/{y}}, elsewhere/{x2 = x's content}
// "keep" has the same id on both sides.
struct Collapse : ::testing::Test {
  TreeFixture src = TreeFixture().file("keep/x", "X").file("keep/deep/y", "Y").file("loose", "L");
  TreeFixture dst = TreeFixture().file("keep/x", "X").file("keep/deep/y", "Y").file("elsewhere/x2", "X");
};

TEST_F(Collapse, EqualFoldersLoseTheirInsideAndOutsidePartnersReopen) {
  DiffState s(src, dst);
  s.expand_all();
  TreeDiff& d = *s.diff;
  ASSERT_TRUE(ObjectIdV1::equal(*d.variables[s.src("keep")].id, *d.variables[s.dst("keep")].id));

  // Pair the source file inside "keep" with the copy elsewhere first.
  int x_src = s.src("keep/x"), x2 = s.dst("elsewhere/x2");
  d.assign(x_src, x2);
  d.assign(s.src("keep/deep"), s.dst("keep/deep"));  // equal ids too: collapses deep alone
  EXPECT_EQ(s.src("keep/deep/y"), 0);
  EXPECT_EQ(s.dst("keep/deep/y"), 0);

  std::vector<int> inside = {s.src("keep/x"), s.src("keep/deep"), s.dst("keep/x"), s.dst("keep/deep")};
  int keep_src = s.src("keep"), keep_dst = s.dst("keep");
  d.assign(keep_src, keep_dst);

  for (int r : inside) {
    EXPECT_EQ(d.solution[r], TreeDiff::REMOVED) << r;
    EXPECT_EQ(d.variables[r].object, nullptr);
    EXPECT_EQ(d.variables[r].id, nullptr);
  }
  for (int folder : {keep_src, keep_dst}) {
    EXPECT_FALSE(d.variables[folder].expanded);
    EXPECT_EQ(d.variables[folder].child_ref_min, 0);
    EXPECT_EQ(d.variables[folder].child_ref_max, 0);
  }
  EXPECT_EQ(d.solution[keep_src], keep_dst);
  // The copy elsewhere lost its partner and is unmatched again.
  EXPECT_EQ(d.solution[x2], 0);
  EXPECT_TRUE(listed(d.unmatched_dst_files, x2));
  expect_consistent(d);

  // No index finds a removed variable any more; x2 is still found by id.
  Allocator a;
  const ObjectIdV1& x_id = *d.variables[x2].id;
  DynamicArray<int> by_id = d.object_id_index.find_filter(&a, x_id, [](int) { return true; });
  EXPECT_EQ(std::vector<int>(by_id.begin(), by_id.end()), (std::vector<int>{x2}));
  EXPECT_EQ(d.entry_name_index.find_filter(&a, str("x"), [](int) { return true; }).size, 0u);
  EXPECT_EQ(d.entry_name_index.find_filter(&a, str("deep"), [](int) { return true; }).size, 0u);
  EXPECT_EQ(d.time_created_index.find_filter(&a, TreeFixture::kDefaultTime, [&](int r) {
              return d.solution[r] == TreeDiff::REMOVED;
            }).size,
            0u);
  // The holes are passed over and the equal pair is not expanded again.
  EXPECT_EQ(d.update_next_unexpanded(1, SRC), int(d.variables.size));
  EXPECT_EQ(d.update_next_unexpanded(2, DST), int(d.variables.size));
}

TEST_F(Collapse, FoldersWithDifferentIdsKeepTheirChildren) {
  TreeFixture changed = TreeFixture(dst).file("keep/extra");
  DiffState s(src, changed);
  s.expand_all();
  TreeDiff& d = *s.diff;
  uint64_t count = d.variables.size;
  d.assign(s.src("keep"), s.dst("keep"));
  EXPECT_EQ(d.variables.size, count);
  EXPECT_NE(s.src("keep/x"), 0);
  EXPECT_NE(s.dst("keep/extra"), 0);
  EXPECT_TRUE(d.variables[s.src("keep")].expanded);
  expect_consistent(d);
}

TEST_F(Collapse, UnexpandedEqualFoldersPairWithoutRemovingAnything) {
  DiffState s(src, dst);
  TreeDiff& d = *s.diff;
  ASSERT_EQ(d.expand(1), 0);
  ASSERT_EQ(d.expand(2), 0);
  uint64_t count = d.variables.size;
  d.assign(s.src("keep"), s.dst("keep"));
  EXPECT_EQ(d.variables.size, count);
  for (int i = 1; i < int(count); ++i) EXPECT_NE(d.solution[i], TreeDiff::REMOVED);
  expect_consistent(d);
}

}  // namespace
