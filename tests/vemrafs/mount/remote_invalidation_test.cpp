// Remote changes reaching a mounted drive: the FUSE notices a remote patch
// or blob update ends in (through the queued MOUNT_INVALIDATE events and
// the mount's own listener), and what a blob change does to an open handle
// and its waiting requests.
#include "vemrafs/mount/remote_invalidation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "abstract/model/file_tree_ops.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/drive_messages.h"
#include "abstract/utils/name_safety.h"
#include "support/main_loop_pump.h"
#include "support/mount_invalidate_recorder.h"
#include "support/recording_smb_calls.h"
#include "vemrafs/mount/fuse_ops_open.h"
#include "vemrafs/mount/fuse_ops_write.h"
#include "vemrafs/mount/inode_watcher.h"
#include "vemrafs/mount/async_read_fixture.h"

namespace {

using MountInvalidate = EventEmitter<MOUNT_INVALIDATE, MountInvalidateEvent>;

// How long the main loop runs to show that no further notice comes.
constexpr std::chrono::milliseconds kQuiet{30};
// How long a read started during a switch is given to show that it does
// not wait for it.
constexpr std::chrono::milliseconds kReaderChance{300};
// How long a fake kernel waits for what a notification drops before it
// gives up (a real one waits for ever).
constexpr std::chrono::seconds kKernelWait{10};

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A MOUNTED mount over the read fixture's drive whose own listener turns
// the queued notices into FUSE calls of the fake table.
class RemoteInvalidationTest : public AsyncReadTest {
 protected:
  void SetUp() override {
    AsyncReadTest::SetUp();
    mount.status = MountStatus::MOUNTED;
    MountInvalidate::add_listener<&MountContext::on_mount_invalidate>(&mount);
    delivered();
    fake_fuse_notices().clear();
  }
  void TearDown() override {
    delivered();  // the refreshes posted for the mount, and their notices
    EventEmitterBase::get(MOUNT_INVALIDATE)->remove_listener(static_cast<void*>(&mount));
    {
      AsyncRequestsLock lock(mount.async_requests_mutex);
      mount.async_requests.clear();
    }
    mount.status = MountStatus::UNMOUNTED;
    AsyncReadTest::TearDown();
  }

  // Runs change in a read-write transaction, hands its patch to the mount
  // and aborts; the FUSE notices that followed.
  template <typename Change>
  std::vector<std::string> notices_of(Change change) {
    fake_fuse_notices().clear();
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Patch patch{};
      EXPECT_EQ(change(delegate, &allocator, &patch), ModelResult::SUCCESS);
      mount.handle_remote_patch(txn, patch);
    }
    DriveDB::txn_abort(&txn);
    return delivered();
  }

  // Runs the main loop until the queued notices reached the mount's
  // notifier and waits until it made them; the FUSE notices so far.
  std::vector<std::string> delivered() {
    pump_main_loop_for(kQuiet);
    mount.notifier.wait_until_delivered();
    return fake_fuse_notices();
  }

  // A change of ino's file blob from before to after.
  static auto blob_change(uint64_t ino, BlobId before, BlobId after) {
    return [=](DriveDBDelegate& delegate, Allocator* allocator, Patch* patch) {
      PatchBuilder builder(allocator);
      builder.set_delegate(delegate);
      int ref = 0;
      builder.add_object(ino, &ref);
      builder.operation(ref).set_file_blob(before, after);
      return builder.finish_and_derive(patch);
    };
  }

  // An own upload of dir/file that the server has finished as upload_finished():
  // the draft's written file (its mutable reference in *ref), its record,
  // and the file's blob set to the draft locally.
  void finished_upload(CacheFileRef* ref) {
    ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, upload_draft(), BLOB_NONE, CacheFileRef{}, kFileSize, ref),
              FileIOResult::SUCCESS);
    const std::string bytes = content(0, kFileSize);
    CacheFileLock lock = FileIO::acquire(*ref);
    ASSERT_EQ(FileIO::write(lock, 0, kFileSize, reinterpret_cast<const uint8_t*>(bytes.data())), FileIOResult::SUCCESS);
    FileIO::release(&lock);
    Allocator allocator;
    BlobDraftBuilder record(&allocator, false, {});
    record.set_file_size(kFileSize);
    record.set_flags(BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED);
    record.set_finished_blob_id(upload_finished());
    checkout.put_draft(upload_draft(), record.finish());
    checkout.set_blob_locally("dir/file", committed_blob(kFileSize, 0xF1), upload_draft());
  }

  // finished_upload, with an open handle of dir/file holding the draft.
  void open_finished_upload(NodeHandle** handle) {
    CacheFileRef ref;
    ASSERT_NO_FATAL_FAILURE(finished_upload(&ref));
    OpenNodesLock lock(mount.open_nodes_mutex);
    *handle = handle_new(&mount, checkout.ino("dir/file"), std::move(ref), lock);
    ASSERT_NE(*handle, nullptr);
  }

  // This machine's id is set up by SetUp.
  static BlobId upload_draft() { return BlobId::create(global::machine_id, 41); }
  static BlobId upload_finished() { return committed_blob(kFileSize, 0xF9); }

  // Parks a read of the handle fh as a miss would.
  void park_read(FakeFuseRequest& request, uint64_t fh, uint64_t offset, uint64_t size) {
    AsyncRequest entry;
    entry.type = ASYNC_READ;
    entry.handle_id = fh;
    entry.req = request.req();
    entry.offset = offset;
    entry.size = size;
    entry.read_request_ids[0] = 999;
    AsyncRequestsLock lock(mount.async_requests_mutex);
    mount.async_requests.push_back(std::move(entry));
  }
};

TEST_F(RemoteInvalidationTest, EachKindOfChangeGivesItsNotices) {
  // The fake table counts lease breaks in the recording one.
  recording_smb_calls().reset();
  const uint64_t dir = checkout.ino("dir");
  const uint64_t sub = checkout.ino("dir/sub");
  const uint64_t file = checkout.ino("dir/file");
  const uint64_t odd = checkout.ino("a:b");

  // A file moved from dir to dir/sub: dir's entry goes, the child is
  // invalidated; the new entry in dir/sub needs no entry notice. Both
  // folders' pages go, where the kernel keeps their listings.
  std::vector<std::string> moved = notices_of([&](DriveDBDelegate& delegate, Allocator* allocator, Patch* patch) {
    return file_tree_op_rename(delegate, allocator, dir, sub, str("file"), str("file"), patch, false);
  });
  EXPECT_TRUE(contains(moved, "inval_entry(" + std::to_string(dir) + ", file)"));
  EXPECT_TRUE(contains(moved, "delete(" + std::to_string(dir) + ", " + std::to_string(file) + ", file)"));
  EXPECT_TRUE(contains(moved, "inval_inode(" + std::to_string(file) + ", 0, 0)"));
  EXPECT_TRUE(contains(moved, "inval_inode(" + std::to_string(dir) + ", 0, 0)"));
  EXPECT_TRUE(contains(moved, "inval_inode(" + std::to_string(sub) + ", 0, 0)"));
  for (const std::string& text : moved) {
    EXPECT_EQ(text.rfind("inval_entry(" + std::to_string(sub), 0), std::string::npos) << text;
    EXPECT_EQ(text.rfind("delete(" + std::to_string(sub), 0), std::string::npos) << text;
  }

  // A deletion in the root: the name is shown as the volume lists it.
  // Its open handle is marked and keeps its bytes (a writer's would become
  // the conflict copy).
  open_file("a:b");
  AllocatorFixed<64> names;
  const std::string shown(to_string_view(name_unsafe_to_safe(&names, str("a:b"), NameSafety::MACOS)));
  std::vector<std::string> deleted = notices_of([&](DriveDBDelegate& delegate, Allocator* allocator, Patch* patch) {
    return file_tree_op_unlink(delegate, allocator, mount.root_ino, str("a:b"), patch);
  });
  EXPECT_TRUE(contains(deleted, "delete(1, " + std::to_string(odd) + ", " + shown + ")")) << shown;
  EXPECT_TRUE(contains(deleted, "inval_inode(1, 0, 0)")) << "the root's kept listing goes";
  EXPECT_TRUE(handle_of("a:b")->unlinked_remotely);
  CacheFileRef kept = handle_load_cache_file_ref(handle_of("a:b"));
  EXPECT_TRUE(kept);
  if (kept) FileIO::unref(&kept, FileIO::NO_LOCK);

  // A new name: no entry notice at all, but the folder's kept listing
  // goes.
  std::vector<std::string> created = notices_of([&](DriveDBDelegate& delegate, Allocator* allocator, Patch* patch) {
    Path* path = Path::from_c_string(allocator, "dir/new", '/');
    return file_tree_op_mkdir_recursive(delegate, allocator, kOpsDrive, ops_fill(0x33), path, patch);
  });
  for (const std::string& text : created) {
    EXPECT_EQ(text.rfind("inval_inode(", 0), 0u) << text;
  }
  EXPECT_TRUE(contains(created, "inval_inode(" + std::to_string(dir) + ", 0, 0)"));

  // An object changed without its blob: its attributes.
  std::vector<std::string> attributes = notices_of([&](DriveDBDelegate& delegate, Allocator* allocator, Patch* patch) {
    const char value[] = "v";
    return file_tree_op_setxattr(delegate, allocator, file, str("user.note"),
                                 {1, reinterpret_cast<const unsigned char*>(value)}, patch);
  });
  EXPECT_EQ(attributes, std::vector<std::string>{"inval_inode(" + std::to_string(file) + ", -1, 0)"});

  // Its blob changed by another machine: attributes and all data, and an
  // SMB client's cached writes are flushed first.
  const BlobId other = committed_blob(kFileSize, 0xF2);
  std::vector<std::string> blob = notices_of(blob_change(file, committed_blob(kFileSize, 0xF1), other));
  EXPECT_EQ(blob, std::vector<std::string>{"inval_inode(" + std::to_string(file) + ", 0, 0)"});
  EXPECT_EQ(recording_smb_calls().breaks(file), 1);
  // This machine's draft changing needs no flush.
  const BlobId own_draft = BlobId::create(global::machine_id, 5);
  notices_of(blob_change(file, committed_blob(kFileSize, 0xF1), own_draft));
  EXPECT_EQ(recording_smb_calls().breaks(file), 1);
  recording_smb_calls().reset();
}

// A finished upload changes one file's blob while the kernel knows many
// inodes: the readability refresh that follows derives that file only
// (it used to derive every watched inode, once per finished file), and
// the patches of one loop turn share one refresh.
TEST_F(RemoteInvalidationTest, ABlobChangeRefreshesOnlyTheChangedFile) {
  // Offline: neither "big" nor "dir/file" is cached, so both are unreadable
  // in truth; both start watched as readable.
  inode_watcher_watch(&mount, checkout.ino("big"), true);
  inode_watcher_watch(&mount, checkout.ino("dir/file"), true);
  constexpr uint64_t kOthers = 2000;
  constexpr uint64_t kFirstOther = 1000000;
  for (uint64_t i = 0; i < kOthers; ++i) inode_watcher_watch(&mount, kFirstOther + i, true);
  const uint64_t file = checkout.ino("dir/file");
  const BlobId blob = committed_blob(kFileSize, 0xF1);
  const uint64_t derives = mount.readable_derives;

  notices_of([&](DriveDBDelegate& delegate, Allocator* allocator, Patch* patch) {
    // Two patches in one turn, both of the same file.
    Patch first{};
    EXPECT_EQ(blob_change(file, blob, committed_blob(kFileSize, 0xF2))(delegate, allocator, &first),
              ModelResult::SUCCESS);
    mount.handle_remote_patch(delegate.txn, first);
    return blob_change(file, blob, committed_blob(kFileSize, 0xF3))(delegate, allocator, patch);
  });
  EXPECT_EQ(mount.readable_derives - derives, 1u) << "one refresh, of the changed file";
  EXPECT_FALSE(inode_is_readable(&mount, file)) << "its flag was derived again";
  EXPECT_TRUE(inode_is_readable(&mount, checkout.ino("big"))) << "an unchanged file is not looked at";
}

// The kernel holds the pages of a waiting read locked, and dropping them
// waits for the read, which waits for the main loop: the drop waits on the
// notifier's thread, never on the main loop, and only for its own inode.
// Nothing is held back for the read: the kernel keeps pages and attributes
// for long. Notices for other drives, or while not MOUNTED, are left alone.
TEST_F(RemoteInvalidationTest, AWaitingReadHoldsNoNoticeBackNorTheMainLoop) {
  const uint64_t file = checkout.ino("dir/file");
  const uint64_t dir = checkout.ino("dir");
  const uint64_t fh = open_file("dir/file");
  const std::string f = std::to_string(file), d = std::to_string(dir);
  FakeFuseRequest waiting = request();
  park_read(waiting, fh, 0, 100);
  std::vector<std::string> changed = notices_of([&](DriveDBDelegate& delegate, Allocator* allocator, Patch* patch) {
    const char value[] = "v";
    return file_tree_op_setxattr(delegate, allocator, file, str("user.note"),
                                 {1, reinterpret_cast<const unsigned char*>(value)}, patch);
  });
  EXPECT_EQ(changed, std::vector<std::string>{"inval_inode(" + f + ", -1, 0)"}) << "a remote change is never skipped";
  EXPECT_EQ(waiting.answer, FakeFuseRequest::NONE);

  // A notice for another drive, and any notice while not MOUNTED.
  Allocator allocator;
  fake_fuse_notices().clear();
  mount.on_mount_invalidate(MountInvalidateEvent::build_inval_inode(&allocator, kOpsDrive + 1, file, -1, 0));
  mount.status = MountStatus::UNMOUNTING;
  mount.on_mount_invalidate(MountInvalidateEvent::build_inval_inode(&allocator, kOpsDrive, file, -1, 0));
  mount.status = MountStatus::MOUNTED;
  EXPECT_TRUE(delivered().empty());

  // The kernel: dropping the file's pages waits until the waiting read is
  // answered (bounded here, so that a wait on the main loop fails instead
  // of hanging).
  std::atomic<bool> read_answered{false};
  std::atomic<bool> drop_gave_up{false};
  fake_fuse_notice_hook() = [&](const std::string& notice) {
    if (notice != "inval_inode(" + f + ", 0, 0)") return;
    const auto give_up = std::chrono::steady_clock::now() + kKernelWait;
    while (!read_answered && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drop_gave_up = !read_answered;
  };
  mount.on_mount_invalidate(MountInvalidateEvent::build_inval_inode(&allocator, kOpsDrive, file, 0, 0));
  mount.on_mount_invalidate(MountInvalidateEvent::build_delete(&allocator, kOpsDrive, dir, file, str("file")));
  // The other key goes while the drop waits; the main loop answers the read.
  const std::string deleted = "delete(" + d + ", " + f + ", file)";
  ASSERT_TRUE(pump_main_loop_until([&] { return contains(fake_fuse_notices_now(), deleted); }));
  EXPECT_FALSE(contains(fake_fuse_notices_now(), "inval_inode(" + f + ", 0, 0)"));
  ReadRequest failed{};
  failed.id = 999;
  failed.requester = Requester::MOUNT;
  failed.drive_number = kOpsDrive;
  failed.status = RequestStatus::ERR_CACHE_FILE_WRITE;
  mount.on_read_request_change(failed);
  EXPECT_EQ(waiting.answer, FakeFuseRequest::ERROR);
  read_answered = true;
  EXPECT_EQ(delivered(), (std::vector<std::string>{deleted, "inval_inode(" + f + ", 0, 0)"}));
  EXPECT_FALSE(drop_gave_up);

  // The drive's root reaches the kernel as inode 1, whatever its number.
  fake_fuse_notices().clear();
  const uint64_t root = mount.root_ino;
  mount.root_ino = 4242;
  mount.on_mount_invalidate(MountInvalidateEvent::build_inval_inode(&allocator, kOpsDrive, 4242, -1, 0));
  mount.on_mount_invalidate(MountInvalidateEvent::build_delete(&allocator, kOpsDrive, 4242, file, str("gone")));
  mount.root_ino = root;
  std::vector<std::string> rooted = delivered();
  std::sort(rooted.begin(), rooted.end());
  EXPECT_EQ(rooted, (std::vector<std::string>{"delete(1, " + f + ", gone)", "inval_inode(1, -1, 0)"}));
}

// The end of the session while a notice waits in the kernel for a parked
// read: the notifier takes no more notices, the read is answered EIO, which
// lets the notice end, and only then is the notifier joined.
TEST_F(RemoteInvalidationTest, TheSessionsEndAnswersParkedReadsBeforeItJoinsTheNotifier) {
  const uint64_t file = checkout.ino("dir/file");
  const std::string f = std::to_string(file);
  FakeFuseRequest waiting = request();
  park_read(waiting, open_file("dir/file"), 0, 100);
  delivered();
  std::atomic<bool> drop_started{false};
  std::atomic<bool> drop_gave_up{false};
  fake_fuse_notice_hook() = [&](const std::string& notice) {
    if (notice != "inval_inode(" + f + ", 0, 0)") return;
    drop_started = true;
    const auto give_up = std::chrono::steady_clock::now() + kKernelWait;
    for (;;) {
      {
        AsyncRequestsLock lock(mount.async_requests_mutex);
        if (mount.async_requests.empty()) return;
      }
      if (std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drop_gave_up = true;
  };
  Allocator allocator;
  mount.on_mount_invalidate(MountInvalidateEvent::build_inval_inode(&allocator, kOpsDrive, file, 0, 0));
  ASSERT_TRUE(pump_main_loop_until([&] { return drop_started.load(); }));

  mount_end_session(&mount);
  EXPECT_FALSE(drop_gave_up) << "the notifier was joined before the parked read was answered";
  EXPECT_EQ(waiting.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(waiting.error, EIO);
  mount.on_mount_invalidate(MountInvalidateEvent::build_inval_inode(&allocator, kOpsDrive, file, -1, 0));
  EXPECT_EQ(delivered(), std::vector<std::string>{"inval_inode(" + f + ", 0, 0)"}) << "a notice after the end";
}

// A remote change drops the inode's pages at once, and the next open does
// not keep what the kernel read before it.
TEST_F(RemoteInvalidationTest, ABlobChangeMakesTheNextOpenDropTheKernelsPages) {
  const uint64_t file = checkout.ino("dir/file");
  inode_watcher_watch(&mount, file, true);
  auto open_keeps = [&] {
    FakeFuseRequest r = request();
    struct fuse_file_info fi {};
    fi.flags = O_RDONLY;
    fuse_op_open(r.req(), file, &fi);
    EXPECT_EQ(r.answer, FakeFuseRequest::OPEN) << r.error;
    OpenNodesLock lock(mount.open_nodes_mutex);
    handle_close_all(&mount, lock);
    return fi.keep_cache != 0;
  };
  EXPECT_FALSE(open_keeps());
  EXPECT_TRUE(open_keeps());

  delivered();
  fake_fuse_notices().clear();
  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
  {
    DriveDBDelegate delegate(txn);
    Allocator allocator;
    Patch patch{};
    ASSERT_EQ(blob_change(file, committed_blob(kFileSize, 0xF1), committed_blob(kFileSize, 0xF2))(delegate, &allocator,
                                                                                                 &patch),
              ModelResult::SUCCESS);
    ASSERT_EQ(DriveDB::insert_patch(txn, kOpsDrive, patch), ModelResult::SUCCESS);
    mount.handle_remote_patch(txn, patch);
  }
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
  EXPECT_TRUE(contains(delivered(), "inval_inode(" + std::to_string(file) + ", 0, 0)"));
  EXPECT_FALSE(open_keeps()) << "the pages were the old version's";
  EXPECT_TRUE(open_keeps());
}

TEST_F(RemoteInvalidationTest, OwnUploadCommittedGivesTheHandleTheRenamedFileAndAnswersItsReads) {
  const uint64_t file = checkout.ino("dir/file");
  NodeHandle* handle = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_finished_upload(&handle));
  FakeFuseRequest waiting = request();
  park_read(waiting, handle_get_id(handle), 16384, 5000);

  notices_of(blob_change(file, upload_draft(), upload_finished()));

  CacheFileRef now_shown = handle_load_cache_file_ref(handle);
  ASSERT_TRUE(now_shown);
  EXPECT_TRUE(BlobId::equal(FileIO::get_blob_id(now_shown), upload_finished()));
  EXPECT_FALSE(FileIO::is_mutable_ref(now_shown));
  FileIO::unref(&now_shown, FileIO::NO_LOCK);
  ASSERT_EQ(waiting.answer, FakeFuseRequest::BUF) << "answered from the committed file at once";
  EXPECT_EQ(waiting.bytes, content(16384, 16384 + 5000));
  AsyncRequestsLock lock(mount.async_requests_mutex);
  EXPECT_TRUE(mount.async_requests.empty());
}

// The switch leaves the handle without a cache file while it moves (for an
// imported file: copies) the upload's file; a read on another thread then
// waits and reads the committed file.
TEST_F(RemoteInvalidationTest, AReadDuringTheSwapOfTheCacheFileWaitsForTheNewOne) {
  const uint64_t file = checkout.ino("dir/file");
  NodeHandle* handle = nullptr;
  ASSERT_NO_FATAL_FAILURE(open_finished_upload(&handle));

  // The read starts while the new file is being opened, which happens
  // once the old one was taken away.
  static std::thread* reader;
  static std::atomic<bool> read_returned;
  static FakeFuseRequest* reading;
  static uint64_t fh, ino;
  FakeFuseRequest during = request();
  reading = &during;
  fh = handle_get_id(handle);
  ino = file;
  read_returned = false;
  blob_change_open_cache_file = [](const FileIOLocked_t& locked, const BlobId& blob, CacheFileRef* out) {
    reader = new std::thread([] {
      struct fuse_file_info info {};
      info.fh = fh;
      fuse_op_read(reading->req(), ino, 5000, 16384, &info);
      read_returned = true;
    });
    // A read that does not wait is answered at once; give it the chance
    // to show that (with the wait, it returns only after the switch).
    const auto give_up = std::chrono::steady_clock::now() + kReaderChance;
    while (!read_returned && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return blob_change_open_cache_file_default(locked, blob, out);
  };
  notices_of(blob_change(file, upload_draft(), upload_finished()));
  blob_change_open_cache_file = blob_change_open_cache_file_default;
  reader->join();
  delete reader;

  ASSERT_EQ(during.answer, FakeFuseRequest::BUF) << "error " << during.error;
  EXPECT_EQ(during.bytes, content(16384, 16384 + 5000));
}

// An own upload that nobody has open keeps its files where they are until
// the transaction that records its switch has ended (moving them inside it
// kept the database's writer waiting on syncs and renames). An open before
// the move reads the draft's file, whether its snapshot still names the
// draft or already the committed blob; the main loop then moves the files,
// and an open after that reads the committed blob's file, even with a
// snapshot that still names the draft.
TEST_F(RemoteInvalidationTest, AnUploadsFilesMoveAfterItsTransactionAndEveryOpenFindsTheBytes) {
  const uint64_t file = checkout.ino("dir/file");
  {
    CacheFileRef ref;
    ASSERT_NO_FATAL_FAILURE(finished_upload(&ref));
    give_back(&ref);
  }
  auto has_files = [](const BlobId& blob) {
    return FileIO::peek_meta_data(blob, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  // Opens dir/file on another thread, reads it and closes it: the blob
  // its handle showed, and whether every byte read back.
  auto open_read_close = [&](const char* when) {
    SCOPED_TRACE(when);
    FakeFuseRequest opened = request();
    struct fuse_file_info info {};
    std::thread opener([&] { fuse_op_open(opened.req(), file, &info); });
    opener.join();
    EXPECT_EQ(opened.answer, FakeFuseRequest::OPEN) << "error " << opened.error;
    if (opened.answer != FakeFuseRequest::OPEN) return BLOB_NONE;
    CacheFileRef shown = handle_load_cache_file_ref(handle_of("dir/file"));
    const BlobId blob = shown ? FileIO::get_blob_id(shown) : BLOB_NONE;
    give_back(&shown);
    FakeFuseRequest reader = request();
    read(reader, opened.fh, "dir/file", 5000, 16384);
    EXPECT_EQ(reader.answer, FakeFuseRequest::BUF) << "error " << reader.error;
    EXPECT_EQ(reader.bytes, content(16384, 16384 + 5000));
    FakeFuseRequest closed = request();
    info.fh = opened.fh;
    fuse_op_release(closed.req(), file, &info);
    return blob;
  };

  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
  {
    DriveDBDelegate delegate(txn);
    Allocator allocator;
    Patch patch{};
    ASSERT_EQ(blob_change(file, upload_draft(), upload_finished())(delegate, &allocator, &patch), ModelResult::SUCCESS);
    mount.handle_remote_patch(txn, patch);
  }
  EXPECT_TRUE(has_files(upload_draft()));
  EXPECT_FALSE(has_files(upload_finished())) << "moved inside the transaction";
  EXPECT_TRUE(BlobId::equal(open_read_close("snapshot names the draft, before the move"), upload_draft()));

  // Committed: a new snapshot names the committed blob, whose files the
  // main loop has not moved yet.
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
  EXPECT_TRUE(BlobId::equal(open_read_close("snapshot names the committed blob, before the move"), upload_draft()));

  ASSERT_TRUE(pump_main_loop_until([&] { return has_files(upload_finished()); })) << "the files never moved";
  EXPECT_FALSE(has_files(upload_draft()));
  {
    // Until the handler that moved them has ended, a snapshot taken before
    // the commit is sent to the committed blob's file.
    OpenNodesLock lock(mount.open_nodes_mutex);
    EXPECT_TRUE(mount.uploads_to_move.empty());
    EXPECT_TRUE(BlobId::equal(committed_upload_or_blob(&mount, upload_draft(), lock), upload_finished()));
  }
  EXPECT_TRUE(BlobId::equal(open_read_close("after the move"), upload_finished()));
  pump_main_loop_for(kQuiet);
  OpenNodesLock lock(mount.open_nodes_mutex);
  EXPECT_TRUE(mount.committed_uploads.empty());
}

TEST_F(RemoteInvalidationTest, AWaitingWriteLandsOnTheNewVersionAndIsAnsweredWithItsSize) {
  const uint64_t file = checkout.ino("dir/file");
  const BlobId next = committed_blob(kFileSize, 0xF3);
  fetch(next, 0, kFileSize);  // the new version is cached
  const uint64_t fh = open_file("dir/file");
  FakeFuseRequest waiting = request();
  const std::string written = "written while the blob changed";
  AsyncRequest entry;
  entry.type = ASYNC_WRITE;
  entry.handle_id = fh;
  entry.req = waiting.req();
  entry.offset = 100;
  entry.size = written.size();
  entry.data.reset(new uint8_t[written.size()]);
  std::memcpy(entry.data.get(), written.data(), written.size());
  entry.read_request_ids[0] = 999;
  {
    AsyncRequestsLock lock(mount.async_requests_mutex);
    mount.async_requests.push_back(std::move(entry));
  }

  notices_of(blob_change(file, committed_blob(kFileSize, 0xF1), next));
  ASSERT_TRUE(pump_main_loop_until([&] { return waiting.answer != FakeFuseRequest::NONE; }));
  ASSERT_EQ(waiting.answer, FakeFuseRequest::WRITE) << waiting.error;
  EXPECT_EQ(waiting.size, written.size());

  // The handle writes a draft over the new version: the write's bytes
  // between the new version's own.
  FakeFuseRequest reader = request();
  read(reader, fh, "dir/file", 300, 0);
  ASSERT_EQ(reader.answer, FakeFuseRequest::BUF);
  std::string expected = content(0, 300);
  expected.replace(100, written.size(), written);
  EXPECT_EQ(reader.bytes, expected);
}

TEST_F(RemoteInvalidationTest, FailedOpenOfTheNewBlobAnswersTheWaitingRequestsWithEio) {
  const uint64_t file = checkout.ino("dir/file");
  const uint64_t fh = open_file("dir/file");
  FakeFuseRequest first = request();
  FakeFuseRequest second = request();
  park_read(first, fh, 0, 100);
  park_read(second, fh, 200, 100);
  blob_change_open_cache_file = [](const FileIOLocked_t&, const BlobId&, CacheFileRef*) {
    return FileIOResult::CACHE_FILE_CREATE_ERROR;
  };
  notices_of(blob_change(file, committed_blob(kFileSize, 0xF1), committed_blob(kFileSize, 0xF4)));
  blob_change_open_cache_file = blob_change_open_cache_file_default;

  for (FakeFuseRequest* answered : {&first, &second}) {
    EXPECT_EQ(answered->answer, FakeFuseRequest::ERROR);
    EXPECT_EQ(answered->error, EIO);
  }
  EXPECT_FALSE(handle_load_cache_file_ref(handle_of("dir/file"))) << "left without a cache file";
  // And the mount goes on: a later read answers.
  FakeFuseRequest later = request();
  read(later, fh, "dir/file", 100, 0);
  EXPECT_EQ(later.answer, FakeFuseRequest::ERROR);
  EXPECT_EQ(later.error, EIO);
}

// A followed draft of 20 MiB (three chunks) whose chunks change remotely.
TEST_F(RemoteInvalidationTest, BlobUpdateInvalidatesTheRewrittenChunksAndASizeChange) {
  constexpr uint64_t kMiB = 1048576;
  const uint64_t file = checkout.ino("dir/file");
  const BlobId followed = BlobId::create(ops_fill(0x22), 9);
  auto draft_of = [](Allocator* allocator, uint64_t size, std::vector<uint8_t> fills) {
    BlobDraftBuilder builder(allocator, false, {});
    builder.set_file_size(size);
    for (size_t i = 0; i < fills.size(); ++i) {
      Hash16 id;
      std::memset(id.bytes, fills[i], sizeof id.bytes);
      if (fills[i] != 0) builder.set_chunk(static_cast<int>(i), id, true);
    }
    return builder.finish();
  };
  struct Case {
    const char* name;
    uint64_t new_size;
    std::vector<uint8_t> new_fills;
    std::vector<std::string> expected;
  };
  const std::string ino = std::to_string(file);
  const std::vector<Case> cases = {
      {"chunk 2 rewritten", 20 * kMiB, {1, 2, 9}, {"7:inval_inode(" + ino + ", 16777216, 4194304)"}},
      {"a chunk beyond the old count", 28 * kMiB, {1, 2, 3, 4},
       {"7:inval_inode(" + ino + ", -1, 0)"}},
      {"chunk 0 rewritten and the file cut", 5 * kMiB, {7},
       {"7:inval_inode(" + ino + ", 0, 5242880)", "7:inval_inode(" + ino + ", -1, 0)"}},
      {"nothing changed", 20 * kMiB, {1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allocator allocator;
    const BlobDraft* old_draft = draft_of(&allocator, 20 * kMiB, {1, 2, 3});
    const BlobDraft* new_draft = draft_of(&allocator, c.new_size, c.new_fills);
    const MessageBlobUpdate* update = MessageBlobUpdate::build(&allocator, followed, old_draft, new_draft);
    MountInvalidateRecorder notices;
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    mount.handle_remote_blob_update(txn, file, old_draft, update);
    DriveDB::txn_abort(&txn);
    pump_main_loop_for(kQuiet);
    EXPECT_EQ(notices.texts, c.expected);
  }
}

TEST(PathForInput, NamesFromTheRootOrNullOffTheTree) {
  const PatchInput inputs[] = {
      {PatchInput::NONE, {}, 0, nullptr, 0},
      {PATCH_ROOT_TYPE_BYTE, {}, 0, nullptr, 10},
      {PatchInput::ENTRY, str("docs"), 1, nullptr, 11},
      {PatchInput::ENTRY, str("a.txt"), 2, nullptr, 12},
      {PatchInput::UNLINKED, {}, 0, nullptr, 13},
      {PatchInput::ENTRY, str("b.txt"), 4, nullptr, 14},
  };
  const Patch patch{{6, inputs}, {}};
  Allocator allocator;
  const Path* path = path_for_input(&allocator, patch, 3);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(to_string_view(Path::to_string(path, &allocator, '/', NameSafety::MACOS))), "docs/a.txt");
  EXPECT_EQ(path_for_input(&allocator, patch, 0), nullptr);
  EXPECT_EQ(path_for_input(&allocator, patch, 4), nullptr) << "unlinked";
  EXPECT_EQ(path_for_input(&allocator, patch, 5), nullptr) << "below an unlinked input";
}

}  // namespace
