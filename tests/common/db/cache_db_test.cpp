/*
 * Checks the cache database's blob and inode records, and above all that the index from parent
 * blob to children stays in step with the blob records. Most tests work through a fixture that
 * opens a new database in a temporary directory and holds one read-write transaction, which is
 * aborted at the end. Changes go in through the record calls, then the index is read back both by
 * parent and as a total row count. One test commits and reopens the database halfway, and another
 * opens a path where no database exists.
 */
#include "common/db/cache_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "support/tree_fixture.h"

namespace {

using db_test::TempDir;
using db_test::view;

BlobId blob(int n) { return fixture_blob("blob " + std::to_string(n)); }

// The fill pattern goes in first so that it cannot overwrite what set_parent writes. A different
// fill gives records whose bytes can be told apart.
CacheBlobInfo info_with_parent(const BlobId& parent, uint8_t fill = 0xAB) {
  CacheBlobInfo info;
  std::memset(info.bytes, fill, sizeof info.bytes);
  CacheBlobInfo::set_parent(&info, parent);
  return info;
}

bool same(const BlobId& a, const BlobId& b) { return BlobId::equal(a, b); }

// The directory is declared first and so is destroyed last, after the destructor body has closed
// the database inside it.
struct CacheFixture {
  TempDir dir;
  CacheDB db{};
  CacheDB::Txn txn{};

  CacheFixture() {
    if (!CacheDB::open(view(dir.sub("cache")), GenericDB::OPEN_CREATE, &db)) std::abort();
    txn = CacheDB::txn_begin(&db, CacheDB::Txn::READWRITE);
  }
  // The transaction must end before the environment it belongs to is closed. A test that replaces
  // txn or db has to leave valid ones here for this cleanup.
  ~CacheFixture() {
    CacheDB::txn_abort(&txn);
    GenericDB::close(&db);
  }

  // The ids are copied into a vector because the allocator given to the lookup ends with this
  // call.
  std::vector<BlobId> children(const BlobId& parent) {
    Allocator a;
    Array<BlobId> found = CacheDB::lookup_blob_children(txn, &a, parent);
    return {found.begin(), found.end()};
  }
  // Counts rows over all parents, so it also notices a leftover row under a parent that the test
  // never looks up.
  size_t child_rows() {
    MDB_stat stat;
    return mdb_stat(txn.txn, db.dbi_blobchild, &stat) == 0 ? stat.ms_entries : 0;
  }
};

TEST(CacheDB, MovingABlobBetweenParentsKeepsTheChildIndex) {
  CacheFixture cache;
  const BlobId p1 = blob(1), p2 = blob(2), c = blob(3);
  CacheBlobInfo info = info_with_parent(p1);
  ASSERT_TRUE(CacheDB::insert_blob_info(cache.txn, c, &info));
  ASSERT_EQ(cache.children(p1).size(), 1u);
  EXPECT_TRUE(same(cache.children(p1)[0], c));

  // The same child is inserted again with another parent: the row under p1 must go and one under
  // p2 appear. The new fill 0xCD shows below that the second record replaced the first, which was
  // filled with 0xAB.
  info = info_with_parent(p2, 0xCD);
  ASSERT_TRUE(CacheDB::insert_blob_info(cache.txn, c, &info));
  EXPECT_TRUE(cache.children(p1).empty());
  ASSERT_EQ(cache.children(p2).size(), 1u);
  // The caller's bytes are kept as given.
  const CacheBlobInfo* stored = CacheDB::lookup_blob_info(cache.txn, c);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(std::memcmp(stored->bytes, info.bytes, sizeof info.bytes), 0);

  // A blob without a parent has no index row at all, so the whole table must be empty, not just
  // p2's part of it.
  info = info_with_parent(BLOB_NONE);
  ASSERT_TRUE(CacheDB::insert_blob_info(cache.txn, c, &info));
  EXPECT_TRUE(cache.children(p2).empty());
  EXPECT_EQ(cache.child_rows(), 0u);

  // The child gets a parent again so that the removal has an index row to take away along with the
  // record.
  info = info_with_parent(p1);
  ASSERT_TRUE(CacheDB::insert_blob_info(cache.txn, c, &info));
  ASSERT_TRUE(CacheDB::remove_blob_info(cache.txn, c));
  EXPECT_EQ(CacheDB::lookup_blob_info(cache.txn, c), nullptr);
  EXPECT_EQ(cache.child_rows(), 0u);
}

TEST(CacheDB, RemovingAnUnknownBlobFailsAndChangesNothing) {
  CacheFixture cache;
  CacheBlobInfo info = info_with_parent(blob(1));
  ASSERT_TRUE(CacheDB::insert_blob_info(cache.txn, blob(2), &info));
  EXPECT_FALSE(CacheDB::remove_blob_info(cache.txn, blob(9)));
  EXPECT_NE(CacheDB::lookup_blob_info(cache.txn, blob(2)), nullptr);
  EXPECT_EQ(cache.child_rows(), 1u);
}

TEST(CacheDB, ChildrenComeBackInBytewiseOrder) {
  CacheFixture cache;
  const BlobId parent = blob(0);
  EXPECT_TRUE(cache.children(parent).empty());
  std::vector<BlobId> expected;
  for (int n = 1; n <= 20; ++n) {
    CacheBlobInfo info = info_with_parent(parent);
    ASSERT_TRUE(CacheDB::insert_blob_info(cache.txn, blob(n), &info));
    expected.push_back(blob(n));
  }
  // The blobs went in by number, 1 to 20, so the expected ids are sorted by their raw bytes to get
  // the order the lookup must return.
  std::sort(expected.begin(), expected.end(),
            [](const BlobId& a, const BlobId& b) { return std::memcmp(&a, &b, sizeof a) < 0; });
  std::vector<BlobId> got = cache.children(parent);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same(got[i], expected[i])) << i;
}

// Random inserts, re-parentings and removals against a plain map; after
// every step the child index must equal what the blob records imply.
TEST(CacheDB, ChildIndexMatchesTheBlobRecordsUnderRandomChanges) {
  CacheFixture cache;
  // The fixed seed gives the same sequence on every run, so a failing step number can be
  // reproduced.
  std::mt19937 random(7);
  std::map<int, int> parent_of;  // child -> parent (0 = none)
  for (int step = 0; step < 400; ++step) {
    // Only 12 children over 400 steps means that the same child is hit often, which exercises
    // replacement and repeated removal. Children are 1 to 12 and parents 100 to 400, so no blob
    // number serves as both.
    const int child = 1 + static_cast<int>(random() % 12);
    const int parent = static_cast<int>(random() % 5) * 100;  // 0, 100, ..., 400
    if (random() % 4 == 0) {
      // Removal must succeed exactly when the map holds the child. A child stored with parent 0
      // counts as present too, although it has no index row.
      EXPECT_EQ(CacheDB::remove_blob_info(cache.txn, blob(child)), parent_of.count(child) == 1);
      parent_of.erase(child);
    } else {
      CacheBlobInfo info = info_with_parent(parent ? blob(parent) : BLOB_NONE);
      ASSERT_TRUE(CacheDB::insert_blob_info(cache.txn, blob(child), &info));
      parent_of[child] = parent;
    }
    size_t expected_rows = 0;
    for (int p = 100; p <= 400; p += 100) {
      // Ids are turned into strings of their raw bytes so that a set can order and compare them.
      std::set<std::string> expected, got;
      for (auto [c, q] : parent_of) {
        const BlobId id = blob(c);
        if (q == p) expected.insert(std::string(reinterpret_cast<const char*>(&id), sizeof id));
      }
      for (const BlobId& c : cache.children(blob(p))) got.insert(std::string(reinterpret_cast<const char*>(&c), sizeof c));
      ASSERT_EQ(got, expected) << "step " << step << " parent " << p;
      expected_rows += expected.size();
    }
    // Children with parent 0 match no p and add nothing. With child 3 under 200 and child 5 under
    // 0, one row is expected. The total catches rows that the four lookups above would not see.
    ASSERT_EQ(cache.child_rows(), expected_rows) << "step " << step;
  }
}

TEST(CacheDB, InodeInfoRoundTripsAndSurvivesReopen) {
  CacheFixture cache;
  EXPECT_EQ(CacheDB::lookup_inode_info(cache.txn, 5), nullptr);
  EXPECT_FALSE(CacheDB::remove_inode_info(cache.txn, 5));
  CacheINodeInfo info;
  for (size_t i = 0; i < sizeof info.bytes; ++i) info.bytes[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(CacheDB::insert_inode_info(cache.txn, 5, &info));
  // This inode number needs more than 32 bits, and the uint64_t operand keeps the shift by 40 well
  // defined.
  ASSERT_TRUE(CacheDB::insert_inode_info(cache.txn, uint64_t{1} << 40, &info));
  CacheBlobInfo blob_info = info_with_parent(blob(1));
  ASSERT_TRUE(CacheDB::insert_blob_info(cache.txn, blob(2), &blob_info));
  ASSERT_TRUE(CacheDB::txn_commit(&cache.txn));
  GenericDB::close(&cache.db);

  // Without OPEN_CREATE the existing database opens with its tables.
  ASSERT_TRUE(CacheDB::open(view(cache.dir.sub("cache")), 0, &cache.db));
  // The reopened database and its transaction go back into the fixture, so its destructor cleans
  // up these and not the closed ones.
  cache.txn = CacheDB::txn_begin(&cache.db, CacheDB::Txn::READWRITE);
  const CacheINodeInfo* stored = CacheDB::lookup_inode_info(cache.txn, 5);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(std::memcmp(stored->bytes, info.bytes, sizeof info.bytes), 0);
  EXPECT_NE(CacheDB::lookup_inode_info(cache.txn, uint64_t{1} << 40), nullptr);
  EXPECT_EQ(cache.children(blob(1)).size(), 1u);
  ASSERT_TRUE(CacheDB::remove_inode_info(cache.txn, 5));
  EXPECT_EQ(CacheDB::lookup_inode_info(cache.txn, 5), nullptr);
}

TEST(CacheDB, OpenFailsWithoutADatabaseUnlessCreating) {
  TempDir dir;
  CacheDB db;
  EXPECT_FALSE(CacheDB::open(view(dir.sub("missing")), 0, &db));
  // A failed open must leave no environment handle behind.
  EXPECT_EQ(db.env, nullptr);
}

}  // namespace
