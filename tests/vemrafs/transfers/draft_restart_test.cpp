// The restart of an imported file's upload once its outside file changed:
// the new draft is hashed on the hasher thread while the database takes
// other writers, and a pass that fails (the outside file changed again, as
// a log that keeps growing does) leaves no cache file behind.
#include "vemrafs/transfers/draft_restart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/hash_pause.h"
#include "support/md5_of.h"
#include "vemrafs/transfers/hasher_thread.h"
#include "transfers_fixture.h"

namespace transfers_test {
namespace {

const BlobId kImported = BlobId::create(machine(0x11), 0x61);

TreeFixture log_tree() {
  TreeFixture tree;
  tree.file("log.txt", kImported);
  return tree;
}

size_t files_below(const std::string& dir) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) count += entry.is_regular_file();
  return count;
}

class DraftRestartTest : public TransfersTest {
 protected:
  DraftRestartTest() : TransfersTest(log_tree()) {}

  void SetUp() override {
    TransfersTest::SetUp();
    outside_path = outside.file("app.log");
    std::ofstream(outside_path, std::ios::binary) << std::string(BlobDraft::CHUNK_SIZE + 10, 'l');
    CacheFileRef ref;
    ASSERT_EQ(FileIO::create_external(FileIO::NO_LOCK, kImported, OSPath(outside_path.size(), outside_path.c_str()),
                                      &ref),
              FileIOResult::SUCCESS);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    checkout.put_draft(kImported, as_draft(make_draft(BlobDraft::CHUNK_SIZE + 10,
                                                      BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN,
                                                      {{0, 0x01, false}, {1, 0x02, false}})));
    HasherThread::start_thread();
  }
  void TearDown() override {
    HasherThread::stop_thread();
    forget_outside_change_notes();
    TransfersTest::TearDown();
  }

  void append(const std::string& bytes) { std::ofstream(outside_path, std::ios::binary | std::ios::app) << bytes; }

  std::string outside_bytes() {
    std::ifstream in(outside_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ScratchDirectory outside;
  std::string outside_path;
};

// The log grew: its file moves to a new frozen draft of the bytes as they
// are now. While the new draft is hashed, another writer commits.
TEST_F(DraftRestartTest, TheNewDraftIsHashedWhileTheDatabaseTakesOtherWriters) {
  append("more lines\n");
  HashPause pause(1);
  int calls = 0;
  bool restarted = false;
  restart_changed_outside_draft(kImported, FileIO::OutsideChange::RESIZED, [&](bool done) {
    ++calls;
    restarted = done;
  });
  EXPECT_EQ(calls, 0) << "restarted before its new draft was hashed";
  ASSERT_TRUE(pause.wait_until_paused());
  DriveDB::Txn writer = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(DriveDB::set_machine_id(writer, global::machine_id));
  EXPECT_TRUE(DriveDB::txn_commit(&writer));
  pause.release();
  ASSERT_TRUE(pump_until([&] { return calls != 0; }));
  ASSERT_TRUE(restarted);

  const BlobId moved = checkout.file_blob(checkout.ino("log.txt"));
  ASSERT_FALSE(BlobId::equal(moved, kImported));
  std::vector<uint64_t> bytes = checkout.draft(moved);
  ASSERT_FALSE(bytes.empty());
  const BlobDraft* record = as_draft(bytes);
  const std::string now = outside_bytes();
  EXPECT_EQ(BlobDraft::flags_of(record), BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  EXPECT_EQ(record->file_size, now.size());
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(record, 0), md5_of(now.substr(0, BlobDraft::CHUNK_SIZE))));
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(record, 1), md5_of(now.substr(BlobDraft::CHUNK_SIZE))));
  EXPECT_NE(transfer(moved), nullptr);
}

// The log grew again while its new draft was hashed: the pass stores
// nothing and deletes the cache file it made; the next pass, with the log
// at rest, restarts it.
TEST_F(DraftRestartTest, APassTheLogOutgrewStoresNothingAndLeavesNoCacheFile) {
  append("more lines\n");
  const size_t files_before = files_below(scratch.path());
  {
    HashPause pause(1, [&] { append("and more while it is hashed\n"); });
    int calls = 0;
    bool restarted = true;
    restart_changed_outside_draft(kImported, FileIO::OutsideChange::RESIZED, [&](bool done) {
      ++calls;
      restarted = done;
    });
    ASSERT_TRUE(pause.wait_until_paused());
    pause.release();
    ASSERT_TRUE(pump_until([&] { return calls != 0; }));
    EXPECT_FALSE(restarted);
  }
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(checkout.ino("log.txt")), kImported));
  EXPECT_EQ(files_below(scratch.path()), files_before) << "the failed pass left its cache file";

  bool restarted = false;
  int calls = 0;
  restart_changed_outside_draft(kImported, FileIO::OutsideChange::RESIZED, [&](bool done) {
    ++calls;
    restarted = done;
  });
  ASSERT_TRUE(pump_until([&] { return calls != 0; }));
  EXPECT_TRUE(restarted);
}

}  // namespace
}  // namespace transfers_test
