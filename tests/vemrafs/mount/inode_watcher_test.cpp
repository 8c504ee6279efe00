// The inode watcher's counts and flags, and the refreshes that recompute
// the flags when the drive's connection or transfers change.

#include "vemrafs/mount/inode_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "common/types/blob_transfer_state.h"
#include "support/mount_invalidate_recorder.h"
#include "vemrafs/drive/drive_connection_impl.h"
#include "vemrafs/mount/async_read_fixture.h"

namespace {

TEST(InodeWatcher, CountsLookupsKeepsTheFirstFlagAndForgetsAtZero) {
  MountContext mount(3);
  mount.root_ino = 100;
  EXPECT_TRUE(inode_is_readable(&mount, 100)) << "the root, never watched";
  EXPECT_FALSE(inode_is_readable(&mount, 5)) << "not watched";

  inode_watcher_watch(&mount, 5, true);
  inode_watcher_watch(&mount, 5, false);  // a later lookup counts, the flag stays
  EXPECT_TRUE(inode_is_readable(&mount, 5));
  inode_watcher_forget(&mount, 5, 1);
  ASSERT_EQ(mount.watched_inodes.count(5), 1u);
  EXPECT_EQ(mount.watched_inodes.at(5).watch_count, 1);
  inode_watcher_forget(&mount, 5, 1);
  EXPECT_EQ(mount.watched_inodes.count(5), 0u);

  inode_watcher_watch(&mount, 6, false);
  inode_watcher_watch(&mount, 6, true);
  EXPECT_FALSE(inode_is_readable(&mount, 6));
  inode_watcher_forget(&mount, 6, 7);
  EXPECT_TRUE(mount.watched_inodes.empty()) << "a forget beyond the count removes the entry";
  inode_watcher_forget(&mount, 8, 1);
  EXPECT_TRUE(mount.watched_inodes.empty()) << "an inode not watched is ignored";
}

}  // namespace

// ---- Refreshes of the readable flags ----

namespace {

using Status = DriveConnection::Status;

// Another machine's id, for a draft blob id.
Hash transfers_test_peer() {
  Hash hash{};
  hash.bytes[0] = 0x9C;
  return hash;
}

// The read fixture's drive, MOUNTED, with a connection of its own that the
// test takes online and offline; "a:b" is cached whole, "big", "huge" and
// "dir/file" not at all.
class ReadabilityRefreshTest : public AsyncReadTest {
 protected:
  void SetUp() override {
    AsyncReadTest::SetUp();
    transfers_refresh_delay_ms = 1;
    mount.status = MountStatus::MOUNTED;
    connection = DriveConnection::init(kOpsDrive);
    global::drive_connections[kOpsDrive] = connection;
    set_online(true);
    fetch(committed_blob(10, 0xAB), 0, 10);
  }
  void TearDown() override {
    set_online(false);
    DriveConnection::destroy(connection);
    global::drive_connections.clear();
    mount.status = MountStatus::UNMOUNTED;
    transfers_refresh_delay_ms = TRANSFERS_REFRESH_DELAY_MS;
    readable_refresh_slice = READABLE_REFRESH_SLICE;
    AsyncReadTest::TearDown();
  }

  void set_online(bool online) { DriveConnectionImpl::from(connection)->status = online ? Status::IDLE : Status::INITIAL; }
  void watch(const std::string& path) { inode_watcher_watch(&mount, checkout.ino(path), true); }
  bool flag(const std::string& path) { return inode_is_readable(&mount, checkout.ino(path)); }

  // The notices queued by event, sorted.
  template <typename Event>
  std::vector<std::string> notices_after(Event event) {
    MountInvalidateRecorder notices;
    event();
    pump_main_loop_for(std::chrono::milliseconds(30));
    std::vector<std::string> texts = notices.texts;
    std::sort(texts.begin(), texts.end());
    return texts;
  }
  std::string full(const std::string& path) { return "7:inval_inode(" + std::to_string(checkout.ino(path)) + ", 0, 0)"; }
  std::string attributes(const std::string& path) {
    return "7:inval_inode(" + std::to_string(checkout.ino(path)) + ", -1, 0)";
  }

  DriveConnection* connection = nullptr;
};

TEST_F(ReadabilityRefreshTest, GoingOfflineTurnsUncachedFilesUnreadableAndBackOnline) {
  for (const char* path : {"big", "huge", "dir/file", "a:b", "empty", "dir", "dir/sub"}) watch(path);
  std::vector<std::string> expected = {full("big"), full("huge"), full("dir/file"), attributes("dir"),
                                       attributes("")};
  std::sort(expected.begin(), expected.end());

  set_online(false);
  EXPECT_EQ(notices_after([&] { mount.on_drive_conn_state_changed({kOpsDrive + 1, 0, {}}); }), expected)
      << "each file fully, each parent's attributes once";
  for (const char* path : {"big", "huge", "dir/file"}) EXPECT_FALSE(flag(path)) << path;
  for (const char* path : {"a:b", "empty", "dir", "dir/sub", ""}) EXPECT_TRUE(flag(path)) << path;
  EXPECT_TRUE(notices_after([&] { mount.on_drive_conn_state_changed({kOpsDrive, 0, {}}); }).empty())
      << "nothing changed since";

  set_online(true);
  EXPECT_TRUE(notices_after([&] { mount.on_transfers_changed(Origin{Origin::DRIVE_CONNECTION}); }).empty())
      << "a transfer change does not concern committed blobs";
  EXPECT_EQ(notices_after([&] { mount.on_drive_conn_state_changed({kOpsDrive, 0, {}}); }), expected);
  for (const char* path : {"big", "huge", "dir/file"}) EXPECT_TRUE(flag(path)) << path;
}

// A refresh reads the database a slice of inodes at a time, each slice
// under a view of its own, and decides as one view would: the same
// notices, each parent once though its children lie in different slices.
TEST_F(ReadabilityRefreshTest, ARefreshTakesAViewPerSliceAndDecidesAsOneView) {
  const std::vector<const char*> paths = {"big", "huge", "dir/file", "a:b", "empty", "dir", "dir/sub"};
  for (const char* path : paths) watch(path);
  std::vector<std::string> expected = {full("big"), full("huge"), full("dir/file"), attributes("dir"),
                                       attributes("")};
  std::sort(expected.begin(), expected.end());
  for (size_t slice : {size_t{1}, size_t{2}, size_t{6}, READABLE_REFRESH_SLICE}) {
    SCOPED_TRACE(slice);
    readable_refresh_slice = slice;
    for (bool online : {false, true}) {
      set_online(online);
      const auto previous = static_cast<uint8_t>(online ? Status::INITIAL : Status::IDLE);
      const uint64_t views = mount.readable_views;
      EXPECT_EQ(notices_after([&] { mount.on_drive_conn_state_changed({kOpsDrive, previous, {}}); }), expected);
      EXPECT_EQ(mount.readable_views - views, (paths.size() + slice - 1) / slice);
      for (const char* path : {"big", "huge", "dir/file"}) EXPECT_EQ(flag(path), online) << path;
    }
  }
}

// Each push and pull, and each attempt to reconnect, changes the
// connection's status without changing whether it is online: no refresh
// (each derives every watched inode). Going offline or online still does.
TEST_F(ReadabilityRefreshTest, OnlyAStepIntoOrOutOfOnlineRefreshes) {
  for (const char* path : {"big", "huge", "dir/file", "a:b"}) watch(path);
  struct Step {
    const char* name;
    Status before, after;
    bool refreshes;
  };
  for (const Step& step : {Step{"a push starts", Status::IDLE, Status::PUSHING, false},
                           Step{"a push ends", Status::PUSHING, Status::IDLE, false},
                           Step{"connection lost", Status::IDLE, Status::INITIAL, true},
                           Step{"an attempt to reconnect", Status::INITIAL, Status::CONNECTING, false},
                           Step{"it failed", Status::CONNECTING, Status::INITIAL, false},
                           Step{"back online", Status::INITIAL, Status::IDLE, true}}) {
    DriveConnectionImpl::from(connection)->status = step.after;
    const uint64_t derives = mount.readable_derives;
    mount.on_drive_conn_state_changed({kOpsDrive, static_cast<uint8_t>(step.before), {}});
    EXPECT_EQ(mount.readable_derives > derives, step.refreshes) << step.name;
  }
  EXPECT_TRUE(flag("big")) << "derived again when back online";
  const uint64_t derives = mount.readable_derives;
  mount.on_drive_conn_state_changed({kOpsDrive + 1, static_cast<uint8_t>(Status::IDLE), {}});
  EXPECT_GT(mount.readable_derives, derives) << "a drive without a connection here may serve this one";
}

// An upload raises several transfer changes per chunk while the kernel
// holds many inodes. The changes of a 100-file upload (three per file)
// with 10,000 looked-up inodes: one refresh per gathered burst, in which
// each inode is derived once to learn its blob; afterwards only the inodes
// of drafts. (Every change used to derive every inode: 300 x 10,007.)
TEST_F(ReadabilityRefreshTest, TransferChangesAreGatheredAndConcernOnlyDrafts) {
  for (const char* path : {"big", "huge", "dir/file", "a:b", "empty", "dir", "dir/sub"}) watch(path);
  constexpr uint64_t kLookedUp = 10000;
  constexpr uint64_t kFirstOther = 1000000;
  for (uint64_t i = 0; i < kLookedUp; ++i) inode_watcher_watch(&mount, kFirstOther + i, true);
  auto upload = [&] {
    for (int change = 0; change < 300; ++change) mount.on_transfers_changed(Origin{Origin::TRANSFERS_MANAGER});
  };

  EXPECT_TRUE(notices_after(upload).empty());
  EXPECT_EQ(mount.readable_derives, kLookedUp + 7);

  mount.readable_derives = 0;
  EXPECT_TRUE(notices_after(upload).empty());
  EXPECT_EQ(mount.readable_derives, 0u) << "no draft among them";

  // An inode last seen with a draft is derived again (and found committed).
  // The entry is set as a refresh that found the draft leaves it.
  {
    std::lock_guard<std::mutex> lock(mount.watcher_mutex);
    mount.watched_inodes.at(checkout.ino("big")).blob = BlobId::create(transfers_test_peer(), 5);
    mount.draft_scope_inodes.insert(checkout.ino("big"));
  }
  EXPECT_TRUE(notices_after(upload).empty());
  EXPECT_EQ(mount.readable_derives, 1u);
  EXPECT_FALSE(BlobId::is_draft(mount.watched_inodes.at(checkout.ino("big")).blob));

  // A full refresh still derives every inode.
  mount.readable_derives = 0;
  refresh_inode_readable_states(&mount);
  EXPECT_EQ(mount.readable_derives, kLookedUp + 7);
}

// During an upload every written file is this machine's own draft: readable
// whatever the transfers do, so after its first derivation no transfer
// change derives it again, while another machine's draft (readable only
// once frozen and its machine connected) is derived on each.
TEST_F(ReadabilityRefreshTest, TransferChangesDeriveAnOwnDraftOnceAndAnotherMachinesDraftEachTime) {
  const BlobId own = BlobId::create(global::machine_id, 77);
  const BlobId theirs = BlobId::create(transfers_test_peer(), 78);
  const auto draft = [](Allocator* allocator, uint8_t flags, uint64_t size) {
    BlobDraftBuilder record(allocator, false, {});
    record.set_file_size(size);
    record.set_flags(flags);
    return record.finish();
  };
  Allocator allocator;
  checkout.put_draft(own, draft(&allocator, BlobDraft::FLAG_LOCAL, kFileSize));
  checkout.put_draft(theirs, draft(&allocator, BlobDraft::FLAG_FROZEN, kBigSize));
  checkout.set_blob_locally("dir/file", committed_blob(kFileSize, 0xF1), own);
  checkout.set_blob_locally("big", committed_blob(kBigSize, 0xB1), theirs);
  for (const char* path : {"dir/file", "big", "a:b"}) watch(path);
  auto burst = [&] {
    for (int change = 0; change < 20; ++change) mount.on_transfers_changed(Origin{Origin::TRANSFERS_MANAGER});
  };

  EXPECT_EQ(notices_after(burst), (std::vector<std::string>{attributes(""), full("big")}))
      << "their draft's machine is not connected";
  EXPECT_EQ(mount.readable_derives, 3u) << "each derived once to learn its blob";
  EXPECT_TRUE(flag("dir/file"));
  EXPECT_FALSE(flag("big"));
  for (int round = 0; round < 3; ++round) {
    mount.readable_derives = 0;
    EXPECT_TRUE(notices_after(burst).empty());
    EXPECT_EQ(mount.readable_derives, 1u) << "only the other machine's draft, round " << round;
  }

  // The full refresh of a connection change still derives every inode.
  mount.readable_derives = 0;
  EXPECT_TRUE(notices_after([&] { mount.on_drive_conn_state_changed({kOpsDrive, 0, {}}); }).empty());
  EXPECT_EQ(mount.readable_derives, 3u);
}

// The inodes a transfer change derives are kept as a set beside the
// watched inodes; after each watch, forget and refresh it holds exactly
// those a whole scan of the watched inodes picks, and a transfer change
// derives exactly those.
TEST_F(ReadabilityRefreshTest, TheInodesATransferChangeDerivesStayInStepWithTheWatchedOnes) {
  const BlobId own = BlobId::create(global::machine_id, 77);
  const BlobId theirs = BlobId::create(transfers_test_peer(), 78);
  Allocator allocator;
  BlobDraftBuilder record(&allocator, false, {});
  record.set_file_size(kFileSize);
  record.set_flags(BlobDraft::FLAG_LOCAL);
  checkout.put_draft(own, record.finish());
  checkout.set_blob_locally("dir/file", committed_blob(kFileSize, 0xF1), own);
  checkout.set_blob_locally("big", committed_blob(kBigSize, 0xB1), theirs);
  constexpr uint64_t kNoRecord = 1000000;  // watched, never derivable

  auto scan = [&] {
    std::set<uint64_t> inos;
    std::lock_guard<std::mutex> lock(mount.watcher_mutex);
    for (const auto& [ino, watched] : mount.watched_inodes) {
      if (!watched.blob_known || (BlobId::is_draft(watched.blob) && !watched.own_draft)) inos.insert(ino);
    }
    return inos;
  };
  auto expect_in_step = [&](const std::string& step) {
    const std::set<uint64_t> expected = scan();
    EXPECT_EQ(mount.draft_scope_inodes, expected) << step;
    mount.readable_derives = 0;
    notices_after([&] { mount.on_transfers_changed(Origin{Origin::TRANSFERS_MANAGER}); });
    EXPECT_EQ(mount.readable_derives, expected.size()) << step;
    EXPECT_EQ(mount.draft_scope_inodes, scan()) << step << ", after the refresh";
  };

  for (const char* path : {"dir/file", "big", "a:b", "dir"}) watch(path);
  for (uint64_t i = 0; i < 3; ++i) inode_watcher_watch(&mount, kNoRecord + i, true);
  inode_watcher_watch(&mount, kNoRecord, true);
  expect_in_step("watched, none derived");
  expect_in_step("derived once");

  inode_watcher_forget(&mount, checkout.ino("big"), 1);
  expect_in_step("their draft's file forgotten");
  watch("big");
  expect_in_step("and watched again");
  inode_watcher_forget(&mount, kNoRecord, 1);
  expect_in_step("one of two lookups forgotten");
  inode_watcher_forget(&mount, kNoRecord, 5);
  expect_in_step("all forgotten");

  // Only the full refreshes see an own draft's file and a committed one
  // change: the first leaves the set, the second joins it.
  checkout.set_blob_locally("dir/file", own, committed_blob(kFileSize, 0xF2));
  checkout.set_blob_locally("a:b", committed_blob(10, 0xAB), BlobId::create(transfers_test_peer(), 79));
  notices_after([&] { refresh_inode_readable_states(&mount); });
  expect_in_step("after a full refresh");
  EXPECT_EQ(mount.draft_scope_inodes.count(checkout.ino("a:b")), 1u);
  EXPECT_EQ(mount.draft_scope_inodes.count(checkout.ino("dir/file")), 0u);
}

TEST_F(ReadabilityRefreshTest, ReadInFlightAndUnmountedMountsAndOtherDrivesPeersAreLeftAlone) {
  watch("big");
  const uint64_t fh = open_file("big");
  AsyncRequest waiting;
  waiting.handle_id = fh;
  waiting.read_request_ids[0] = 999;
  {
    AsyncRequestsLock lock(mount.async_requests_mutex);
    mount.async_requests.push_back(std::move(waiting));
  }
  set_online(false);
  EXPECT_TRUE(notices_after([&] { refresh_inode_readable_states(&mount); }).empty());
  EXPECT_TRUE(flag("big")) << "a read in flight keeps its flag";
  {
    AsyncRequestsLock lock(mount.async_requests_mutex);
    mount.async_requests.clear();
  }

  mount.status = MountStatus::MOUNTING;
  EXPECT_TRUE(notices_after([&] {
                mount.on_drive_conn_state_changed({kOpsDrive, 0, {}});
                mount.on_drive_conn_peer_changed(kOpsDrive);
                mount.on_transfers_changed(Origin{Origin::TRANSFERS_MANAGER});
              }).empty());
  mount.status = MountStatus::MOUNTED;
  EXPECT_TRUE(notices_after([&] { mount.on_drive_conn_peer_changed(kOpsDrive + 1); }).empty());
  EXPECT_TRUE(flag("big"));
  EXPECT_EQ(notices_after([&] { mount.on_drive_conn_peer_changed(kOpsDrive); }),
            (std::vector<std::string>{attributes(""), full("big")}));
  EXPECT_FALSE(flag("big"));
}

}  // namespace
