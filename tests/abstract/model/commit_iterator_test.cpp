#include "abstract/model/commit_iterator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/commit_graph.h"

namespace {

template <typename Iterator>
std::vector<ObjectIdV1> walk(const CommitGraph& g, const ObjectIdV1& start, ModelResult* last_result = nullptr) {
  AllocatorFixed<4096> a;
  Iterator it(g.store, &a);
  EXPECT_EQ(it.init(start), ModelResult::SUCCESS);
  std::vector<ObjectIdV1> out;
  for (int guard = 0; guard < 100; ++guard) {
    ObjectIdV1 id;
    const ObjectCommit* commit = nullptr;
    ModelResult result = it.next(&id, &commit);
    if (last_result != nullptr) *last_result = result;
    if (result != ModelResult::SUCCESS) break;
    if (ObjectIdV1::equal(id, OBJECT_NONE)) {
      EXPECT_EQ(commit, nullptr);
      break;
    }
    // The record handed out is the stored one (the database store hands
    // out copies, so compare contents).
    const Object* stored = g.store.object(id);
    EXPECT_TRUE(stored && std::memcmp(commit, stored, Object::size_of(stored)) == 0);
    out.push_back(id);
  }
  return out;
}

void expect_ids(const std::vector<ObjectIdV1>& got, const std::vector<ObjectIdV1>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(ObjectIdV1::equal(got[i], want[i])) << "position " << i;
}

class CommitIterator : public ModelStoreTest {};

TEST_P(CommitIterator, InitRejectsTreesAndMissingObjects) {
  CommitGraph g(GetParam());
  ObjectIdV1 tree = g.tree();
  AllocatorFixed<4096> a;
  CommitForwardIterator forward(g.store, &a);
  CommitBackwardIterator backward(g.store, &a);
  EXPECT_EQ(forward.init(tree), ModelResult::INVALID_DATA);
  EXPECT_EQ(backward.init(tree), ModelResult::INVALID_DATA);
  EXPECT_EQ(forward.init(missing_id()), ModelResult::OBJECT_NOT_FOUND);
  EXPECT_EQ(backward.init(missing_id()), ModelResult::OBJECT_NOT_FOUND);
  // Nothing pending: the walks end at once.
  ObjectIdV1 id = tree;
  const ObjectCommit* commit = reinterpret_cast<const ObjectCommit*>(&tree);
  EXPECT_EQ(forward.next(&id, &commit), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(id, OBJECT_NONE));
  EXPECT_EQ(commit, nullptr);
  id = tree;
  EXPECT_EQ(backward.next(&id, nullptr), ModelResult::SUCCESS);
  EXPECT_TRUE(ObjectIdV1::equal(id, OBJECT_NONE));
}

TEST_P(CommitIterator, ForwardWalkHandsOutChildrenOldestFirst) {
  CommitGraph g(GetParam());
  ObjectIdV1 root = g.commit(OBJECT_NONE, 1);
  ObjectIdV1 late = g.commit(root, 10);
  ObjectIdV1 early = g.commit(root, 5);
  ObjectIdV1 early_child = g.commit(early, 12);
  ObjectIdV1 late_child = g.commit(late, 11);
  // Dated before its parent: out of time order, never reached.
  g.commit(late, 3);
  // The pending list merges new children into the older ones: after early
  // (5) comes late (10), then late's child (11) before early's child (12).
  expect_ids(walk<CommitForwardIterator>(g, root), {root, early, late, late_child, early_child});
}

TEST_P(CommitIterator, BackwardWalkOverForkHandsOutNewestFirst) {
  CommitGraph g(GetParam());
  ObjectIdV1 grand = g.commit(OBJECT_NONE, 5);
  ObjectIdV1 parent = g.commit(grand, 10);
  ObjectIdV1 c = g.commit(parent, 20);
  ObjectIdV1 d = g.commit(parent, 15);
  // Newer than c: a backward walk from c does not go there.
  g.commit(parent, 25);
  // d's parent is already pending when d is handed out, so parent comes once.
  expect_ids(walk<CommitBackwardIterator>(g, c), {c, d, parent, grand});
}

TEST_P(CommitIterator, BackwardWalkStopsAtMissingParentAndFailsOnTreeParent) {
  CommitGraph g(GetParam());
  ObjectIdV1 orphan = g.commit(missing_id(), 1);
  expect_ids(walk<CommitBackwardIterator>(g, orphan), {orphan});

  ObjectIdV1 on_tree = g.commit(g.tree(), 2);
  ModelResult last = ModelResult::SUCCESS;
  expect_ids(walk<CommitBackwardIterator>(g, on_tree, &last), {});
  EXPECT_EQ(last, ModelResult::INVALID_DATA);
}

INSTANTIATE_MODEL_STORE_SUITE(CommitIterator);

}  // namespace
