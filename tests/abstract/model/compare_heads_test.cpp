/*
 * Checks how the relation between two commit heads is worked out on small graphs built in a model
 * store. compare_heads finds a common base first;
 * interpret_compare_heads_result_commit_replacement then takes the same heads with that base and
 * yields a type and a base that may have moved. The remaining tests cover the walks beside this:
 * the fast-forward chain, the search for a root commit, the rewrite rule and the descendant check.
 * Failure tests also pin the start of the critical log message, so rewording one of those messages
 * breaks them.
 */
#include "abstract/model/compare_heads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "abstract/model/object_relations.h"
#include "common/logging.h"
#include "support/commit_graph.h"
#include "support/log_capture.h"

namespace {

bool same(const ObjectIdV1& a, const ObjectIdV1& b) { return ObjectIdV1::equal(a, b); }

// root <- x <- a1 <- a2 <- a3 (local line)
//              x <- b1 <- b2 (remote line); u is an unrelated root.
struct Fork {
  CommitGraph g;
  ObjectIdV1 root, x, a1, a2, a3, b1, b2, u;
  explicit Fork(ModelStoreKind kind) : g(kind) {
    root = g.commit(OBJECT_NONE, 1);
    x = g.commit(root, 2);
    a1 = g.commit(x, 3);
    a2 = g.commit(a1, 4);
    a3 = g.commit(a2, 5);
    // Same parent as a1 and a later time, so the differing author is what keeps b1 from counting
    // as an amended a1. Without it the a3 against b2 case would report a1 as its base instead of
    // x.
    b1 = g.commit(x, 6, {.authors = {"bob"}});
    b2 = g.commit(b1, 7);
    u = g.commit(OBJECT_NONE, 8);
  }

  // compare_heads then the interpretation; returns the type.
  uint8_t classify(const ObjectIdV1& a, const ObjectIdV1& b, ObjectIdV1* base_out) {
    ObjectIdV1 base;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(compare_heads(g.store, a, b, &base), ModelResult::SUCCESS);
    // Starts at 0xFF, so a call that leaves the type unwritten shows up as 255 and not as a
    // plausible zero.
    CompareHeadsResult result{0xFF};
    EXPECT_EQ(interpret_compare_heads_result_commit_replacement(&g.a, g.store, a, b, base, &result, base_out),
              ModelResult::SUCCESS);
    return result.type;
  }
};

class CompareHeads : public ModelStoreTest {};

TEST_P(CompareHeads, ClassifiesEveryRelation) {
  Fork f(GetParam());
  struct Case {
    const char* name;
    // The base is the one after interpretation. For a head and its ancestor it is the older head:
    // a3 against a1 gives a1. One none head gives UNRELATED with a none base, while two none heads
    // are EQUAL.
    ObjectIdV1 a, b, base;
    // The types follow argument order: with a = a3 and b = a1 the second head lacks commits, hence
    // SECOND_BEHIND.
    uint8_t type;
  } cases[] = {
      {"equal", f.a2, f.a2, f.a2, CompareHeadsResult::TYPE_EQUAL},
      {"both none", OBJECT_NONE, OBJECT_NONE, OBJECT_NONE, CompareHeadsResult::TYPE_EQUAL},
      {"local none", OBJECT_NONE, f.a2, OBJECT_NONE, CompareHeadsResult::TYPE_UNRELATED},
      {"remote none", f.a2, OBJECT_NONE, OBJECT_NONE, CompareHeadsResult::TYPE_UNRELATED},
      {"unrelated", f.a2, f.u, OBJECT_NONE, CompareHeadsResult::TYPE_UNRELATED},
      {"local ahead", f.a3, f.a1, f.a1, CompareHeadsResult::TYPE_SECOND_BEHIND},
      {"local behind", f.x, f.a3, f.x, CompareHeadsResult::TYPE_FIRST_BEHIND},
      {"diverged", f.a3, f.b2, f.x, CompareHeadsResult::TYPE_DIVERGED},
      {"diverged reversed", f.b1, f.a2, f.x, CompareHeadsResult::TYPE_DIVERGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectIdV1 base_out;
    EXPECT_EQ(f.classify(c.a, c.b, &base_out), c.type);
    EXPECT_TRUE(same(base_out, c.base));
  }
}

TEST_P(CompareHeads, MissingCommitOnLocalLineIsReported) {
  CommitGraph g(GetParam());
  ObjectIdV1 other = g.commit(OBJECT_NONE, 1);
  // This commit is itself stored and only its parent is absent, so the error arises when the walk
  // steps from it to the parent.
  ObjectIdV1 dangling = g.commit(missing_id(), 2);
  LogCapture log(create_logger("model"));
  ObjectIdV1 base;
  EXPECT_EQ(compare_heads(g.store, dangling, other, &base), ModelResult::OBJECT_NOT_FOUND);
  ASSERT_EQ(log.messages(spdlog::level::critical).size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // id that follows the prefix is not compared.
  EXPECT_EQ(log.messages(spdlog::level::critical)[0].rfind("commit missing while walking fork history -- obj_id: ", 0),
            0u);
}

// An amend: b1 replaces a1 (same parent x, same authors and machine, not
// older). Local a1 is then simply behind; local a3 has work on top of the
// replaced commit and stays diverged, with a1 as the base.
TEST_P(CompareHeads, AmendedFirstCommitIsNotDivergence) {
  CommitGraph g(GetParam());
  ObjectIdV1 x = g.commit(OBJECT_NONE, 1);
  ObjectIdV1 a1 = g.commit(x, 10);
  ObjectIdV1 a2 = g.commit(a1, 11);
  ObjectIdV1 a3 = g.commit(a2, 12);
  ObjectIdV1 b1 = g.commit(x, 20);
  ObjectIdV1 b2 = g.commit(b1, 21);
  // The two commits differ in time, 10 against 20. With equal ids the cases below would be plain
  // ancestor comparisons and no replacement would be tested.
  ASSERT_FALSE(same(a1, b1));

  struct Case {
    const char* name;
    ObjectIdV1 a, b;
    uint8_t type;
    ObjectIdV1 base;
  } cases[] = {
      {"local is the replaced commit", a1, b2, CompareHeadsResult::TYPE_FIRST_BEHIND, a1},
      {"local beyond the replaced commit", a3, b2, CompareHeadsResult::TYPE_DIVERGED, a1},
      {"remote is the replaced commit", a3, b1, CompareHeadsResult::TYPE_DIVERGED, a1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectIdV1 base;
    ASSERT_EQ(compare_heads(g.store, c.a, c.b, &base), ModelResult::SUCCESS);
    // compare_heads does not look at replacement: the base is x in each of these cases, and only
    // the interpretation below moves it to a1.
    EXPECT_TRUE(same(base, x));
    CompareHeadsResult result{0xFF};
    ObjectIdV1 base_out;
    ASSERT_EQ(interpret_compare_heads_result_commit_replacement(&g.a, g.store, c.a, c.b, base, &result, &base_out),
              ModelResult::SUCCESS);
    EXPECT_EQ(result.type, c.type);
    EXPECT_TRUE(same(base_out, c.base));
  }
  // Swapped roles: the remote head holds the replaced commit alone.
  ObjectIdV1 base;
  ASSERT_EQ(compare_heads(g.store, b2, a1, &base), ModelResult::SUCCESS);
  CompareHeadsResult result{0xFF};
  ObjectIdV1 base_out;
  ASSERT_EQ(interpret_compare_heads_result_commit_replacement(&g.a, g.store, b2, a1, base, &result, &base_out),
            ModelResult::SUCCESS);
  // The second head a1 has no work on top of the replaced commit, so it is merely behind b2,
  // mirroring the first case above.
  EXPECT_EQ(result.type, CompareHeadsResult::TYPE_SECOND_BEHIND);
  EXPECT_TRUE(same(base_out, a1));
}

TEST_P(CompareHeads, LegalRewriteNeedsSameParentAuthorsAndMachine) {
  CommitGraph g(GetParam());
  ObjectIdV1 x = g.commit(OBJECT_NONE, 1);
  ObjectIdV1 y = g.commit(OBJECT_NONE, 2);
  // The reference commit. Each illegal case below departs from it in one respect, so a wrong
  // answer points to a single condition.
  ObjectIdV1 earlier = g.commit(x, 10, {.authors = {"alice", "bob"}});
  using Options = CommitGraph::Options;
  // 32 bytes, one more than in the wrong-size case, so this case turns on the bytes of the id and
  // not on its length.
  std::string other_machine(32, 'n');
  struct Case {
    const char* name;
    ObjectIdV1 parent;
    // Compared with the 10 of the earlier commit: 10 and 50 pass and 9 fails, so an equal time is
    // still legal.
    int64_t time;
    // "bobby" differs from "bob" in length, while "bee" has the same three bytes of length and is
    // told apart only by content. A machine id stored under the older attribute name still
    // matches.
    Options options;
    bool legal;
  } cases[] = {
      {"same everything", x, 10, {.authors = {"alice", "bob"}}, true},
      {"newer", x, 50, {.authors = {"alice", "bob"}}, true},
      {"older", x, 9, {.authors = {"alice", "bob"}}, false},
      {"other parent", y, 10, {.authors = {"alice", "bob"}}, false},
      {"fewer authors", x, 10, {.authors = {"alice"}}, false},
      {"author differs in length", x, 10, {.authors = {"alice", "bobby"}}, false},
      {"author differs in bytes", x, 10, {.authors = {"alice", "bee"}}, false},
      {"other machine", x, 10, {.authors = {"alice", "bob"}, .machine_id = other_machine}, false},
      {"no machine id", x, 10, {.authors = {"alice", "bob"}, .machine_id = ""}, false},
      {"machine id of wrong size", x, 10, {.authors = {"alice", "bob"}, .machine_id = std::string(31, 'm')}, false},
      {"older attribute name",
       x,
       10,
       {.authors = {"alice", "bob"}, .machine_attr = Object::XATTR_INC_VEMRA_MACHINE_ID},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectIdV1 later = g.commit(c.parent, c.time, c.options);
    EXPECT_EQ(is_legal_rewrite(g.store, earlier, later), c.legal);
  }
}

TEST_P(CompareHeads, FastForwardChainListsCommitsAfterFromOldestFirst) {
  Fork f(GetParam());
  Array<ObjectIdV1> chain;
  // The start is left out and the end is included: x to a3 gives a1, a2, a3.
  ASSERT_EQ(compute_fast_forward_chain(&f.g.a, f.g.store, f.x, f.a3, &chain), ModelResult::SUCCESS);
  ASSERT_EQ(chain.size, 3u);
  EXPECT_TRUE(same(chain[0], f.a1));
  EXPECT_TRUE(same(chain[1], f.a2));
  EXPECT_TRUE(same(chain[2], f.a3));

  // The array still holds three entries from the call above, so size 0 shows that the output is
  // replaced and not appended to.
  ASSERT_EQ(compute_fast_forward_chain(&f.g.a, f.g.store, f.a2, f.a2, &chain), ModelResult::SUCCESS);
  EXPECT_EQ(chain.size, 0u);

  // A none start means the whole history, so the root itself is listed: root, then x.
  ASSERT_EQ(compute_fast_forward_chain(&f.g.a, f.g.store, OBJECT_NONE, f.x, &chain), ModelResult::SUCCESS);
  ASSERT_EQ(chain.size, 2u);
  EXPECT_TRUE(same(chain[0], f.root));
}

TEST_P(CompareHeads, FastForwardChainFailures) {
  Fork f(GetParam());
  ObjectIdV1 dangling = f.g.commit(missing_id(), 20);
  // The parent id here is that of a stored tree, so the lookup succeeds and the walk fails on the
  // object's type instead.
  ObjectIdV1 on_tree = f.g.commit(f.g.tree(), 21);
  struct Case {
    const char* name;
    // In the first case the walk from a3 passes a2, a1, x and root without meeting b1, and running
    // out of parents is the error.
    ObjectIdV1 from, to;
    ModelResult result;
    const char* message;
  } cases[] = {
      {"not an ancestor", f.b1, f.a3, ModelResult::INVALID_DATA, "commit chain ended before reaching target -- start: "},
      {"missing commit", f.x, dangling, ModelResult::OBJECT_NOT_FOUND,
       "commit missing while walking chain -- commit_id: "},
      {"tree in the chain", f.x, on_tree, ModelResult::INVALID_DATA,
       "object is not a commit while walking chain -- commit_id: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so that the count of one below covers this case alone.
    LogCapture log(create_logger("model"));
    Array<ObjectIdV1> chain;
    EXPECT_EQ(compute_fast_forward_chain(&f.g.a, f.g.store, c.from, c.to, &chain), c.result);
    std::vector<std::string> critical = log.messages(spdlog::level::critical);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind(c.message, 0), 0u) << critical[0];
  }
}

TEST_P(CompareHeads, DivergedHeadWithBrokenChainFailsInterpretation) {
  CommitGraph g(GetParam());
  ObjectIdV1 x = g.commit(OBJECT_NONE, 1);
  ObjectIdV1 b1 = g.commit(x, 2);
  // A base that is not on the local line: the local chain ends at the root.
  ObjectIdV1 a1 = g.commit(OBJECT_NONE, 3);
  LogCapture log(create_logger("model"));
  CompareHeadsResult result{0xFF};
  ObjectIdV1 base_out;
  // The base x is passed by hand, without compare_heads, since these two heads share no commit.
  EXPECT_EQ(interpret_compare_heads_result_commit_replacement(&g.a, g.store, a1, b1, x, &result, &base_out),
            ModelResult::INVALID_DATA);
  std::vector<std::string> critical = log.messages(spdlog::level::critical);
  // One failure is logged twice: first by the chain walk, then by the interpretation, which adds
  // which head it was working on.
  ASSERT_EQ(critical.size(), 2u);
  EXPECT_EQ(critical[1].rfind("failed to compute fast-forward chain for local head -- result: INVALID_DATA, head_a: ", 0),
            0u);
}

TEST_P(CompareHeads, FindRootCommit) {
  Fork f(GetParam());
  ObjectIdV1 root;
  ASSERT_EQ(find_root_commit(f.g.store, f.b2, &root), ModelResult::SUCCESS);
  EXPECT_TRUE(same(root, f.root));
  // A commit without a parent is its own root.
  ASSERT_EQ(find_root_commit(f.g.store, f.u, &root), ModelResult::SUCCESS);
  EXPECT_TRUE(same(root, f.u));

  LogCapture log(create_logger("model"));
  EXPECT_EQ(find_root_commit(f.g.store, f.g.commit(missing_id(), 30), &root), ModelResult::OBJECT_NOT_FOUND);
  EXPECT_EQ(find_root_commit(f.g.store, f.g.commit(f.g.tree(), 31), &root), ModelResult::INVALID_DATA);
  std::vector<std::string> critical = log.messages(spdlog::level::critical);
  // Both failing calls share one capture, so the messages are told apart by call order.
  ASSERT_EQ(critical.size(), 2u);
  EXPECT_EQ(critical[0].rfind("object missing while searching for root commit -- commit_id: ", 0), 0u);
  EXPECT_EQ(critical[1].rfind("object is not a commit while searching for root -- commit_id: ", 0), 0u);
}

TEST_P(CompareHeads, IsDescendantFollowsChildren) {
  Fork f(GetParam());
  // The first commit is asked to descend from the second. A commit counts as its own descendant,
  // b2 does not reach a1 across the fork, and OBJECT_NONE in first place yields true.
  EXPECT_TRUE(ObjectRelations::is_descendant(f.g.store, f.a3, f.x));
  EXPECT_TRUE(ObjectRelations::is_descendant(f.g.store, f.a3, f.a3));
  EXPECT_FALSE(ObjectRelations::is_descendant(f.g.store, f.x, f.a3));
  EXPECT_FALSE(ObjectRelations::is_descendant(f.g.store, f.b2, f.a1));
  EXPECT_TRUE(ObjectRelations::is_descendant(f.g.store, OBJECT_NONE, f.a1));
}

INSTANTIATE_MODEL_STORE_SUITE(CompareHeads);

}  // namespace
