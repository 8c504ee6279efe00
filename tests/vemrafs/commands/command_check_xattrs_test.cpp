#include "vemrafs/commands/command_check_xattrs.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "abstract/utils/byte_string.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_db_iterators.h"
#include "support/drive_checkout.h"
#include "support/log_capture.h"
#include "support/tree_fixture.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/commands/printed_table.h"

namespace check_xattrs_test {
namespace {

// One file with an attribute two folders down, beside files and a folder
// without any.
TreeFixture xattr_tree() {
  TreeFixture tree;
  tree.file("a/b/f.txt").xattr("a/b/f.txt", "user.tag", "1").file("a/other.txt").file("c/g.txt");
  return tree;
}

class CheckXAttrsTest : public ::testing::Test {
 protected:
  struct Tally {
    uint64_t count = 0;
    uint64_t bytes = 0;
    std::string text() const {
      Allocator allocator;
      return std::to_string(count) + " " + byte_string(&allocator, bytes);
    }
  };

  // The objects at the paths (and the commit).
  Tally tally(const std::vector<std::string>& paths, bool with_commit) {
    DriveDB::Txn txn = DriveDB::txn_begin(drive_.db(), DriveDB::Txn::READONLY);
    Tally tally;
    {
      DriveDBDelegate delegate(txn);
      for (const std::string& path : paths) {
        const Object* object = delegate.object(tree_.id_of(delegate, path));
        EXPECT_NE(object, nullptr) << path;
        if (object) tally.bytes += Object::size_of(object);
      }
      if (with_commit) tally.bytes += Object::size_of(delegate.object(drive_.commit()));
    }
    DriveDB::txn_abort(&txn);
    tally.count = paths.size() + (with_commit ? 1 : 0);
    return tally;
  }

  // Every object of the database (the checkout adds objects of its own
  // beside the tree's).
  Tally tally_all() {
    DriveDB::Txn txn = DriveDB::txn_begin(drive_.db(), DriveDB::Txn::READONLY);
    Allocator copies;
    DriveDBIterator<DriveDBObjectsIterator, ObjectIdV1, Object> objects;
    EXPECT_TRUE(objects.open(txn, &copies));
    Tally tally;
    ObjectIdV1 id;
    for (const Object* object = nullptr; objects.next(&id, &object) && object != nullptr;) {
      ++tally.count;
      tally.bytes += Object::size_of(object);
    }
    objects.done();
    DriveDB::txn_abort(&txn);
    return tally;
  }

  TreeFixture tree_ = xattr_tree();
  DriveCheckout drive_{3, tree_};
  CommandRunner runner_{drive_.db()};
};

// The file counts as having attributes; the folders on its path, the root
// and the commit as leading to it; everything else as neither.
TEST_F(CheckXAttrsTest, CountsObjectsByTheirWayToAttributes) {
  PrintedCommandRun run = run_capturing_stdout(runner_, {"check:xattrs"});
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.result.binary);
  EXPECT_EQ(run.output, "");
  const std::string& table = run.printed;
  Tally with = tally({"a/b/f.txt"}, false);
  Tally leading = tally({"a/b", "a", ""}, true);
  Tally rest = tally_all();
  rest.count -= with.count + leading.count;
  rest.bytes -= with.bytes + leading.bytes;
  // The other file, the other folder and its file at least.
  EXPECT_GE(rest.count, 3u);
  EXPECT_EQ(printed_row(table, "objects with xattrs:"), with.text()) << table;
  EXPECT_EQ(printed_row(table, "objects with children with xattrs:"), leading.text()) << table;
  EXPECT_EQ(printed_row(table, "objects without any xattrs:"), rest.text()) << table;
  EXPECT_TRUE(std::regex_search(table, std::regex("\n\ntime spent: +[0-9]+\\.[0-9]{3}s\n$"))) << table;
}

TEST_F(CheckXAttrsTest, ArgumentsAreRefused) {
  CommandRun run = runner_.run({"check:xattrs", "3"});
  EXPECT_FALSE(run.prepared);
  EXPECT_EQ(run.error, "Unused argument: '3'");
}

// A row that is not an object ends the walk: the counts would be wrong.
TEST_F(CheckXAttrsTest, MalformedObjectFailsTheCommand) {
  DriveDB::Txn txn = DriveDB::txn_begin(drive_.db(), DriveDB::Txn::READWRITE);
  unsigned char key[32];
  std::memset(key, 0x7F, sizeof(key));
  unsigned char garbage[40];
  std::memset(garbage, 0xFF, sizeof(garbage));
  MDB_val k{sizeof(key), key};
  MDB_val v{sizeof(garbage), garbage};
  DriveDB::note_write();
  ASSERT_EQ(mdb_put(txn.txn, drive_.db()->dbi_objects, &k, &v, 0), 0);
  ASSERT_TRUE(DriveDB::txn_commit(&txn));

  LogCapture log;
  PrintedCommandRun run = run_capturing_stdout(runner_, {"check:xattrs"});
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.exit_code, 1);
  std::vector<std::string> critical = log.messages(spdlog::level::critical);
  EXPECT_NE(std::find(critical.begin(), critical.end(), "Encountered malformed object in database"), critical.end());
  EXPECT_EQ(to_string_view(run.result.message), "DriveDBObjectIterator::next() failed");
  EXPECT_EQ(run.printed.find("objects with xattrs:"), std::string::npos);
}

}  // namespace
}  // namespace check_xattrs_test
