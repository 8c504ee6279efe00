#include "vemrafs/cache/inode_relations.h"

#include <gtest/gtest.h>

#include "cache_state_fixture.h"

namespace cache_test {
namespace {

TEST(INodeRelations, AnswersWhetherAnInodeLiesBelowARoot) {
  CacheScene s;
  const uint64_t docs = s.ino("docs"), deep = s.ino("docs/deep"), report = s.ino("docs/deep/er/report"),
                 readme = s.ino("docs/readme"), cat = s.ino("photos/cat"), root = s.root();
  s.unlink_keeping_reference_rows(readme);
  DriveDB::Txn txn = DriveDB::txn_begin(s.db(), DriveDB::Txn::READONLY);
  {
    DriveDBDelegate delegate(txn);
    Allocator allocator;
    const uint64_t roots[] = {deep};
    INodeRelations relations(delegate, &allocator, {1, roots});
    struct Case {
      uint64_t ino;
      bool below;
    } cases[] = {
        {deep, true},     // a root itself
        {report, true},   // two levels down
        {report, true},   // again, from the memo
        {docs, false},    // above the root
        {cat, false},     // another branch, up to the drive's root
        {root, false},    // parent 0
        {readme, false},  // left its tree
        {0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(relations.is_descendant(c.ino), c.below) << c.ino;

    INodeRelations without_roots(delegate, &allocator, {});
    EXPECT_FALSE(without_roots.is_descendant(report));
  }
  DriveDB::txn_abort(&txn);
}

}  // namespace
}  // namespace cache_test
