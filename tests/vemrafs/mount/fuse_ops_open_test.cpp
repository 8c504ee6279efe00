// Open, truncating open and create over a checked-out drive: one handle per
// open inode, files without content, blobs that answered 404 a moment ago,
// other machines' drafts, truncation in the database and in a writable
// cache file, failed commits, the sub-drive check, the unsafe-name warning
// and the readable form of open flags.

#include "vemrafs/mount/fuse_ops_open.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "abstract/model/commit.h"
#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/model/local_head.h"
#include "abstract/types/blob_draft.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter.h"
#include "common/types/unsafe_name_warning_event.h"
#include "support/inodes_change_recorder.h"
#include "support/main_loop_pump.h"
#include "abstract/types/record_header.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_dir.h"
#include "vemrafs/mount/fuse_ops_read.h"
#include "vemrafs/mount/fuse_ops_rename.h"
#include "vemrafs/mount/fuse_ops_symlink.h"
#include "vemrafs/mount/inode_watcher.h"
#include "vemrafs/mount/mount_ops_fixture.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/node_handle_write.h"

namespace {

// A fixed time in milliseconds. fixed_clock returns it for every test of FuseOpsOpenTest, so
// stamped times can be compared with it exactly instead of within a range.
constexpr int64_t kFuseOpsOpenNow = 1'700'000'000'000;
const char kFingerprint[] = "fingerprint-of-the-file";

// Builds a draft id from the byte that fills the machine's id and that machine's counter. In this
// file 0x11 is the machine under test and 0x22 is another one; which of the two owns a draft
// decides whether an open without local bytes succeeds.
BlobId fuse_ops_open_draft_of(uint8_t machine_fill, uint64_t counter) { return BlobId::create(ops_fill(machine_fill), counter); }

// Adds to the common tree what the open tests need: a fingerprint that truncation has to drop, one
// draft of each machine, and a committed file directly in the root. The tree only names the two
// drafts: neither gets a draft record or a cache file here.
TreeFixture open_tree() {
  return ops_tree()
      .xattr("dir/file", Object::XATTR_DEV_VEMRAFS_FINGERPRINT, kFingerprint)
      .file("remote-draft", fuse_ops_open_draft_of(0x22, 5))
      .file("own-draft", fuse_ops_open_draft_of(0x11, 6))
      .file("notes.txt", committed_blob(20000, 0xE1));
}

int64_t fixed_clock() { return kFuseOpsOpenNow; }

// A global because unreadable_clock takes no argument and captures nothing. The 404 test moves it
// forward by hand, so no test waits for real time to pass.
int64_t g_unreadable_now = 0;
int64_t unreadable_clock() { return g_unreadable_now; }

// Takes the place of fuse_op_commit and reports failure without committing anything. An operation
// run with it must answer an error and leave the database, the handles and the announcements as if
// it had not run.
bool failing_commit(DriveDB::Txn*) { return false; }

// Runs the open and create operations against a fresh checkout, through fake requests that record
// the reply. No release is ever sent, so handles stay in mount.open_nodes and their open_count
// adds up over a test unless the test closes them itself.
class FuseOpsOpenTest : public MountOpsTest {
 protected:
  FuseOpsOpenTest() : MountOpsTest(open_tree()) {}

  // Only the file tree clock is fixed for every test. The other hooks keep their defaults until a
  // test replaces them.
  void SetUp() override {
    MountOpsTest::SetUp();
    file_tree_ops_clock = fixed_clock;
  }
  // Puts back all four hooks, including those only some tests replace. They are process-wide, and
  // a failing ASSERT leaves a test before its own restoring line, so without this one failure
  // would spread to the tests after it.
  void TearDown() override {
    local_head_clock = local_head_clock_default;
    fuse_op_commit = fuse_op_commit_default;
    file_tree_ops_clock = file_tree_ops_clock_default;
    global::unreadable_blobs_clock = global::unreadable_blobs_clock_default;
    MountOpsTest::TearDown();
  }

  // Sends one open and checks that it was answered exactly once, whether it succeeded or not. The
  // handle's id comes back in the fh of the returned request.
  FakeFuseRequest open(uint64_t ino, int flags) {
    FakeFuseRequest r = request();
    struct fuse_file_info fi {};
    fi.flags = flags;
    fuse_op_open(r.req(), ino, &fi);
    EXPECT_EQ(r.answers, 1);
    return r;
  }
  // Sends a create opened for writing only. The mode carries the file type as the kernel sends it;
  // the tests for executable files pass their own.
  FakeFuseRequest create(uint64_t parent, const std::string& name, mode_t mode = S_IFREG | 0644) {
    FakeFuseRequest r = request();
    struct fuse_file_info fi {};
    fi.flags = O_CREAT | O_WRONLY;
    fuse_op_create(r.req(), parent, name.c_str(), mode, &fi);
    EXPECT_EQ(r.answers, 1) << name;
    return r;
  }
  // Returns null when the inode has no open handle. It uses find rather than operator[], so asking
  // does not add an entry to the map that other checks count.
  NodeHandle* handle_of(uint64_t ino) {
    auto it = mount.open_nodes.find(ino);
    return it == mount.open_nodes.end() ? nullptr : it->second;
  }
  // Returns "<absent>" for every result but SUCCESS, so a missing inode looks the same as a
  // missing attribute. The bytes are copied into the string while the transaction is still open.
  std::string xattr(uint64_t ino, const char* name) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    std::string value = "<absent>";
    {
      DriveDBDelegate delegate(txn);
      ConstArray<unsigned char> bytes;
      if (derive_xattr(delegate, ino, str(name), &bytes) == ModelResult::SUCCESS) {
        value.assign(reinterpret_cast<const char*>(bytes.data), bytes.size);
      }
    }
    DriveDB::txn_abort(&txn);
    return value;
  }
  // The inner block ends the delegate before the transaction it was built on. The transaction only
  // read, so it is aborted rather than committed.
  DeriveAttributes attributes(uint64_t ino) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    DeriveAttributes out{};
    {
      DriveDBDelegate delegate(txn);
      EXPECT_EQ(derive_attributes(delegate, ino, &out, Attr::ALL), ModelResult::SUCCESS);
    }
    DriveDB::txn_abort(&txn);
    return out;
  }
  // Error 0 is how a rename reports success. The ASSERT leaves only this helper, not the test that
  // called it, so a test goes on after a failed rename and shows its own mismatch too.
  void rename(uint64_t parent, const char* name, uint64_t newparent, const char* newname) {
    FakeFuseRequest r = request();
    fuse_op_rename(r.req(), parent, name, newparent, newname);
    ASSERT_EQ(r.error, 0) << name;
  }
  // Fills the first page of a committed blob, as its download does.
  void download_first_page(const BlobId& blob) {
    // Opening or creating the cache file gives a reference, and the lock is taken on that
    // reference. They are given back in the opposite order, since the unref below is made with
    // NO_LOCK.
    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &ref), FileIOResult::SUCCESS);
    CacheFileLock lock = FileIO::acquire(ref);
    // A file shorter than a page is written only up to its end; a longer one gets exactly one
    // page.
    uint64_t end = std::min<uint64_t>(CACHE_PAGE_SIZE, FileIO::get_file_size(lock));
    std::string bytes(end, 'd');
    uint8_t state = 0;
    EXPECT_EQ(FileIO::write_page(lock, 0, end, reinterpret_cast<const uint8_t*>(bytes.data()), PAGE_WRITE_FETCHED,
                                 &state),
              FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }
  // The name the meta file of the blob's cache file holds; "<no meta file>"
  // when there is none.
  static std::string stored_name(const BlobId& blob) {
    // Zeroed, so the result is an empty string rather than stray bytes if the meta file exists but
    // holds no name. The null arguments skip the fields this helper does not need.
    char name[256] = {};
    if (!FileIO::peek_meta_data(blob, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, name)) {
      return "<no meta file>";
    }
    return name;
  }
};

// Two opens of one inode must give the same fh and a single entry in open_nodes, with the handle's
// open_count telling how many releases are still to come. The second open asks for O_RDWR although
// the first was read-only, so the flags do not split the handle.
TEST_F(FuseOpsOpenTest, ASecondOpenSharesTheHandleWithoutLookingAtTheDatabase) {
  uint64_t file = checkout.ino("dir/file");
  FakeFuseRequest first = open(file, O_RDONLY);
  ASSERT_EQ(first.answer, FakeFuseRequest::OPEN);
  NodeHandle* handle = handle_of(file);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(first.fh, handle_get_id(handle));
  EXPECT_TRUE(handle->cache_file) << "a committed blob opens its cache file";

  // Another database without this inode: an open that looked would fail.
  DriveCheckout other(kOpsDrive + 1, TreeFixture());
  // The global database points to the other checkout for just one call, and is put back before the
  // next ASSERT. An early return in between would leave it pointing to a local object that is
  // about to be destroyed.
  global::db = other.db();
  FakeFuseRequest second = open(file, O_RDWR);
  global::db = checkout.db();
  ASSERT_EQ(second.answer, FakeFuseRequest::OPEN);
  EXPECT_EQ(second.fh, first.fh);
  EXPECT_EQ(handle->open_count, 2);
  EXPECT_EQ(mount.open_nodes.size(), 1u);
}

// Pages kept between opens make warm reads cheap, but they must be the
// bytes the file shows now: kept only from an open of the same committed
// blob as the inode's last open, never for a draft, never for an inode the
// kernel forgot meanwhile.
TEST_F(FuseOpsOpenTest, TheKernelKeepsAFilesPagesOnlyWhileTheyAreItsBytes) {
  // Opens the file with keep_cache already set, so a false result can only come from the open
  // clearing it. All handles are then closed, which makes the next call a new open of the inode
  // instead of a share of the handle still there.
  auto open_keeps = [&](uint64_t ino) {
    FakeFuseRequest r = request();
    struct fuse_file_info fi {};
    fi.flags = O_RDONLY;
    fi.keep_cache = 1;
    fuse_op_open(r.req(), ino, &fi);
    EXPECT_EQ(r.answer, FakeFuseRequest::OPEN) << r.error;
    OpenNodesLock lock(mount.open_nodes_mutex);
    handle_close_all(&mount, lock);
    return fi.keep_cache != 0;
  };
  const uint64_t notes = checkout.ino("notes.txt");
  EXPECT_FALSE(open_keeps(notes)) << "an inode the kernel was not given";
  // The watcher's entry for an inode is what ties one open to the next. Before this call there is
  // none, which is why the open above could not keep any pages.
  inode_watcher_watch(&mount, notes, true);
  EXPECT_FALSE(open_keeps(notes)) << "the first open: pages of unknown origin";
  EXPECT_TRUE(open_keeps(notes));
  EXPECT_TRUE(open_keeps(notes));

  checkout.set_blob_locally("notes.txt", committed_blob(20000, 0xE1), committed_blob(20000, 0xE2));
  EXPECT_FALSE(open_keeps(notes)) << "another blob";
  EXPECT_TRUE(open_keeps(notes));
  // The file's blobs so far are E1, E2 and now E1 again. The last open saw E2, so E1 counts as a
  // change: only the most recent open is compared, not every blob seen before.
  checkout.set_blob_locally("notes.txt", committed_blob(20000, 0xE2), committed_blob(20000, 0xE1));
  EXPECT_FALSE(open_keeps(notes)) << "back to the first blob: the pages are the second's";

  // Takes back the one count given by the watch above, which drops the entry. The new watch starts
  // without a remembered blob, so the next open is treated as a first one even though the content
  // did not change.
  inode_watcher_forget(&mount, notes, 1);
  inode_watcher_watch(&mount, notes, true);
  EXPECT_FALSE(open_keeps(notes)) << "forgotten and looked up again";

  const uint64_t draft = checkout.ino("remote-draft");
  inode_watcher_watch(&mount, draft, true);
  EXPECT_FALSE(open_keeps(draft));
  EXPECT_FALSE(open_keeps(draft)) << "a draft's bytes move with its writes";
  // A file without content has no committed blob to compare with, so its second open keeps nothing
  // either.
  const uint64_t empty = checkout.ino("empty");
  inode_watcher_watch(&mount, empty, true);
  EXPECT_FALSE(open_keeps(empty));
  EXPECT_FALSE(open_keeps(empty));
}

// Checks the result of a plain read-only open per kind of node. A draft of another machine opens
// without a cache file, since its bytes may still arrive, while a draft of this machine with
// nothing left behind is an error.
TEST_F(FuseOpsOpenTest, WhatOpensAndWhatIsRefused) {
  struct Case {
    const char* path;
    int error;            // 0: opens
    bool has_cache_file;  // when it opens
  } cases[] = {
      {"empty", 0, false},          // no content, no cache file
      {"remote-draft", 0, false},   // another machine's draft whose bytes are not here
      {"own-draft", EIO, false},    // this machine's draft whose files and record are gone
      {"dir", EISDIR, false},
  };
  // Refused cases must also leave no handle, because the kernel sends no release for an open that
  // failed and nothing would ever close it.
  for (const Case& c : cases) {
    FakeFuseRequest r = open(checkout.ino(c.path), O_RDONLY);
    if (c.error != 0) {
      EXPECT_EQ(r.error, c.error) << c.path;
      EXPECT_EQ(handle_of(checkout.ino(c.path)), nullptr) << c.path;
      continue;
    }
    ASSERT_EQ(r.answer, FakeFuseRequest::OPEN) << c.path;
    NodeHandle* handle = handle_of(checkout.ino(c.path));
    ASSERT_NE(handle, nullptr) << c.path;
    EXPECT_EQ(static_cast<bool>(handle->cache_file), c.has_cache_file) << c.path;
  }
  EXPECT_EQ(open(987654321, O_RDONLY).error, ENOENT);
}

// A read-only drive (a checkout of an older commit) whose tree names a
// draft of this machine that has since finished and been replaced by its
// committed blob, whose files the draft's became: the file reads through
// that blob. Without such a record the draft is refused as before.
TEST_F(FuseOpsOpenTest, AReadOnlyDriveReadsAFinishedDraftThroughItsCommittedBlob) {
  // The size in the id is 2, the length of the "A\n" written below, and the draft's record gives
  // the same size.
  const BlobId finished = committed_blob(2, 0xE7);
  CacheFileRef bytes;
  // This reference is held until the end of the test, so the committed blob's cache file stays in
  // use through both opens and the read.
  ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, finished, &bytes), FileIOResult::SUCCESS);
  CacheFileLock lock = FileIO::acquire(bytes);
  ASSERT_EQ(FileIO::write_pages(lock, 0, 2, reinterpret_cast<const uint8_t*>("A\n"), PAGE_WRITE_FETCHED),
            FileIOResult::SUCCESS);
  FileIO::release(&lock);
  mount.read_only = true;
  const uint64_t ino = checkout.ino("own-draft");
  // The first open runs before the draft record is stored. It shows that the read-only flag alone
  // is not enough: the record is what leads from the draft to its committed blob.
  EXPECT_EQ(open(ino, O_RDONLY).error, EIO) << "no record: nothing tells where its bytes went";
  EXPECT_EQ(handle_of(ino), nullptr);

  Allocator allocator;
  BlobDraftBuilder record(&allocator, false, {});
  // FLAG_FINISHED together with the finished blob id is the link the open follows. The record is
  // stored under the same id that the tree names for "own-draft", fill 0x11 and counter 6.
  record.set_flags(BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FINISHED);
  record.set_file_size(2);
  record.set_finished_blob_id(finished);
  checkout.put_draft(fuse_ops_open_draft_of(0x11, 6), record.finish());
  FakeFuseRequest opened = open(ino, O_RDONLY);
  ASSERT_EQ(opened.answer, FakeFuseRequest::OPEN);
  ASSERT_NE(handle_of(ino), nullptr);
  EXPECT_TRUE(BlobId::equal(FileIO::get_blob_id(handle_of(ino)->cache_file), finished));
  FakeFuseRequest read = request();
  struct fuse_file_info fi {};
  fi.fh = opened.fh;
  // Asks for 4096 bytes of a 2-byte file. The reply stops at the end of the file, so exactly "A\n"
  // comes back.
  fuse_op_read(read.req(), ino, 4096, 0, &fi);
  EXPECT_EQ(read.answer, FakeFuseRequest::BUF);
  EXPECT_EQ(read.bytes, "A\n");
  FileIO::unref(&bytes, FileIO::NO_LOCK);
}

// The refusal is recorded at 1,000,000 ms. At 1,029,000 the blob is 29 seconds old in the list and
// the open fails with EIO; at 1,031,000 it is 31 seconds old and the open goes through.
TEST_F(FuseOpsOpenTest, ABlobThatAnswered404IsRefusedFor30Seconds) {
  global::unreadable_blobs_clock = unreadable_clock;
  g_unreadable_now = 1'000'000;
  uint64_t file = checkout.ino("dir/file");
  global::unreadable_blob_record(checkout.file_blob(file));

  g_unreadable_now += 29'000;
  EXPECT_EQ(open(file, O_RDONLY).error, EIO);
  EXPECT_EQ(handle_of(file), nullptr);

  g_unreadable_now += 2'000;
  FakeFuseRequest later = open(file, O_RDONLY);
  ASSERT_EQ(later.answer, FakeFuseRequest::OPEN);
  ASSERT_NE(handle_of(file), nullptr);
  EXPECT_TRUE(handle_of(file)->cache_file);
}

// With no handle open there is no cache file to empty, so the truncation is a change in the
// database: the blob becomes BLOB_NONE, and the fingerprint goes because it described the old
// content. The new handle has no cache file, as for any file without content.
TEST_F(FuseOpsOpenTest, TruncatingAClosedFileStoresAnEmptyBlobDropsTheFingerprintAndStampsTheTimes) {
  uint64_t file = checkout.ino("dir/file");
  FakeFuseRequest r = open(file, O_WRONLY | O_TRUNC);
  ASSERT_EQ(r.answer, FakeFuseRequest::OPEN);
  NodeHandle* handle = handle_of(file);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(r.fh, handle_get_id(handle));
  EXPECT_FALSE(handle->cache_file);

  EXPECT_TRUE(BlobId::equal(checkout.file_blob(file), BLOB_NONE));
  EXPECT_EQ(xattr(file, Object::XATTR_DEV_VEMRAFS_FINGERPRINT), "<absent>");
  DeriveAttributes after = attributes(file);
  EXPECT_EQ(after.time_content_modified, kFuseOpsOpenNow);
  EXPECT_EQ(after.time_metadata_modified, kFuseOpsOpenNow);

  // Emptying it again changes nothing more.
  std::string record = drive_record();
  FakeFuseRequest again = open(file, O_WRONLY | O_TRUNC);
  ASSERT_EQ(again.answer, FakeFuseRequest::OPEN);
  EXPECT_EQ(again.fh, r.fh);
  EXPECT_EQ(handle->open_count, 2);
  EXPECT_EQ(drive_record(), record);
}

// The handle belongs to the inode, not to one open, so the truncating open also takes the cache
// file away from the earlier reader. Both keep the same fh and now see an empty file.
TEST_F(FuseOpsOpenTest, TruncatingAFileOpenForReadingLeavesTheSharedHandleWithoutCacheFile) {
  uint64_t file = checkout.ino("dir/file");
  FakeFuseRequest reader = open(file, O_RDONLY);
  ASSERT_TRUE(handle_of(file)->cache_file);
  FakeFuseRequest truncating = open(file, O_RDWR | O_TRUNC);
  ASSERT_EQ(truncating.answer, FakeFuseRequest::OPEN);
  EXPECT_EQ(truncating.fh, reader.fh);
  EXPECT_EQ(handle_of(file)->open_count, 2);
  EXPECT_FALSE(handle_of(file)->cache_file);
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(file), BLOB_NONE));
}

// Once a file has a draft of this machine in its handle, its current bytes are in that cache file
// and the database lags behind. Truncation therefore sets the draft's size to 0 and marks the
// handle dirty, and leaves the database to the flush.
TEST_F(FuseOpsOpenTest, TruncatingAFileBeingWrittenEmptiesItsDraftAndLeavesTheDatabase) {
  uint64_t file = checkout.ino("dir/file");
  BlobId draft = fuse_ops_open_draft_of(0x11, 77);
  CacheFileRef ref;
  // A new draft based on no blob and with size 0. The five bytes written next give the truncation
  // something to remove.
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft, BLOB_NONE, CacheFileRef(), 0, &ref), FileIOResult::SUCCESS);
  {
    CacheFileLock lock = FileIO::acquire(ref);
    const uint8_t bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(FileIO::write(lock, 0, sizeof bytes, bytes), FileIOResult::SUCCESS);
    FileIO::release(&lock);
  }
  NodeHandle* handle = nullptr;
  {
    OpenNodesLock lock(mount.open_nodes_mutex);
    // The handle takes over the reference by move and starts with a count of 1, so the open below
    // brings it to 2. The mutex is held only for this block.
    handle = handle_new(&mount, file, std::move(ref), lock);
  }
  ASSERT_NE(handle, nullptr);
  std::string record = drive_record();

  FakeFuseRequest r = open(file, O_WRONLY | O_TRUNC);
  ASSERT_EQ(r.answer, FakeFuseRequest::OPEN);
  EXPECT_EQ(r.fh, handle_get_id(handle));
  EXPECT_TRUE(handle->dirty);
  EXPECT_EQ(handle->open_count, 2);
  CacheFileLock lock = FileIO::acquire(handle->cache_file);
  EXPECT_EQ(FileIO::get_file_size(lock), 0u);
  FileIO::release(&lock);
  EXPECT_EQ(drive_record(), record) << "the next flush publishes the size";
}

// The failure is tried without and with a handle already there. In the first case the open must
// remove what it made; in the second it must undo only its own count, leaving the reader at 1 with
// its cache file, not at 2 or without it.
TEST_F(FuseOpsOpenTest, AFailedTruncatingCommitLeavesNoHandleAndNoCountBehind) {
  uint64_t file = checkout.ino("dir/file");
  std::string record = drive_record();
  fuse_op_commit = failing_commit;
  EXPECT_EQ(open(file, O_WRONLY | O_TRUNC).error, EIO);
  EXPECT_EQ(handle_of(file), nullptr) << "a failed open gets no release";
  EXPECT_EQ(drive_record(), record);

  // With a reader's handle: its count and its cache file stay as they were.
  fuse_op_commit = fuse_op_commit_default;
  ASSERT_EQ(open(file, O_RDONLY).answer, FakeFuseRequest::OPEN);
  fuse_op_commit = failing_commit;
  EXPECT_EQ(open(file, O_WRONLY | O_TRUNC).error, EIO);
  ASSERT_NE(handle_of(file), nullptr);
  EXPECT_EQ(handle_of(file)->open_count, 1);
  EXPECT_TRUE(handle_of(file)->cache_file);
}

TEST_F(FuseOpsOpenTest, CreateAddsAnEmptyFileAndOpensIt) {
  int64_t parent_modified = attributes(mount.root_ino).time_content_modified;
  // The folder's stamp comes from the local head's clock, which must not
  // read the millisecond the drive was checked out in.
  static int64_t stamp;
  stamp = parent_modified + 1000;
  local_head_clock = [] { return stamp; };
  FakeFuseRequest made = create(1, "new", S_IFREG | 0755);
  ASSERT_EQ(made.answer, FakeFuseRequest::CREATE);
  // Looks the name up in the database instead of relying on the reply, then compares the two inode
  // numbers.
  uint64_t ino = child(mount.root_ino, "new");
  ASSERT_NE(ino, 0u);
  EXPECT_EQ(made.entry.ino, ino);
  EXPECT_EQ(made.entry.attr.st_mode, S_IFREG | 0777u) << "an owner-executable mode makes an executable file";
  EXPECT_EQ(made.entry.attr.st_size, 0);
  EXPECT_EQ(made.entry.entry_timeout, FUSE_ENTRY_TIMEOUT_S);
  EXPECT_EQ(made.entry.attr_timeout, 0.0) << "a new file is about to be written";
  NodeHandle* handle = handle_of(ino);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(made.fh, handle_get_id(handle));
  EXPECT_FALSE(handle->cache_file);
  EXPECT_EQ(xattr(ino, Object::XATTR_DEV_VEMRAFS_UUID).size(), 16u);
  DeriveAttributes created = attributes(ino);
  EXPECT_EQ(created.time_created, kFuseOpsOpenNow);
  EXPECT_EQ(created.time_content_modified, kFuseOpsOpenNow);
  EXPECT_NE(attributes(mount.root_ino).time_content_modified, parent_modified) << "the parent is stamped";

  FakeFuseRequest plain = create(checkout.ino("dir"), "plain", S_IFREG | 0644);
  ASSERT_EQ(plain.answer, FakeFuseRequest::CREATE);
  // Only whether the owner may execute survives a create: 0755 came back as 0777 above, and 0644
  // comes back as 0666 here.
  EXPECT_EQ(plain.entry.attr.st_mode, S_IFREG | 0666u);
}

// A create or an unlink announces the inodes it changed (for the upload
// side, which reads them back) once its change is committed, and not at
// all when the commit fails: the inode numbers of a change that was rolled
// back may be handed out again.
TEST_F(FuseOpsOpenTest, CreatesAndUnlinksAnnounceOnlyCommittedChanges) {
  const uint64_t dir = checkout.ino("dir");
  // An unlink has no data to return, so success is also answered through the error reply, with
  // error 0. That is why the answer is ERROR in both outcomes and only the number tells them
  // apart.
  auto unlink = [&](const char* name) {
    FakeFuseRequest r = request();
    fuse_op_unlink(r.req(), dir, name);
    EXPECT_EQ(r.answer, FakeFuseRequest::ERROR);
    return r.error;
  };
  // Announcements arrive through the main loop, so it has to run before the recorder is read.
  // Several events may come for one change; their inodes are joined into one list, and the checks
  // ask only whether a number is in it.
  auto announced = [](INodesChangeRecorder& changes) {
    pump_main_loop_for(INodesChangeRecorder::kEarlierChangesDrain);
    std::vector<uint64_t> inodes;
    for (const auto& event : changes.events) inodes.insert(inodes.end(), event.begin(), event.end());
    return inodes;
  };
  auto names = [](const std::vector<uint64_t>& inodes, uint64_t ino) {
    return std::find(inodes.begin(), inodes.end(), ino) != inodes.end();
  };

  {
    // Each step has its own recorder in its own block, so what one step announces cannot pass or
    // fail the check of another.
    INodesChangeRecorder changes;
    fuse_op_commit = failing_commit;
    EXPECT_EQ(create(dir, "lost").error, EBUSY);
    fuse_op_commit = fuse_op_commit_default;
    EXPECT_EQ(announced(changes), std::vector<uint64_t>{}) << "a create that was not committed";
  }
  uint64_t kept = 0;
  {
    INodesChangeRecorder changes;
    FakeFuseRequest made = create(dir, "kept");
    ASSERT_EQ(made.answer, FakeFuseRequest::CREATE);
    kept = made.entry.ino;
    const std::vector<uint64_t> inodes = announced(changes);
    EXPECT_TRUE(names(inodes, kept)) << "the new file";
    EXPECT_TRUE(names(inodes, dir)) << "its folder";
  }
  {
    INodesChangeRecorder changes;
    fuse_op_commit = failing_commit;
    EXPECT_NE(unlink("kept"), 0);
    fuse_op_commit = fuse_op_commit_default;
    EXPECT_EQ(announced(changes), std::vector<uint64_t>{}) << "an unlink that was not committed";
    // The failed unlink left the entry in place under the same inode number, which the successful
    // unlink below then takes away.
    EXPECT_EQ(child(dir, "kept"), kept);
  }
  {
    INodesChangeRecorder changes;
    EXPECT_EQ(unlink("kept"), 0);
    const std::vector<uint64_t> inodes = announced(changes);
    EXPECT_TRUE(names(inodes, kept)) << "the file taken away";
    EXPECT_TRUE(names(inodes, dir)) << "its folder";
  }
}

// The refusals come from different checks, but all must leave the same trace: none. The drive
// record taken first is compared after the last of them, and no handle may be open.
TEST_F(FuseOpsOpenTest, CreateRefusalsLeaveTheDatabaseUnchanged) {
  std::string record = drive_record();
  struct Case {
    uint64_t parent;
    std::string name;
    int error;
  } cases[] = {
      {1, "DIR", EEXIST},  // exists in other letter case
      {checkout.ino("empty"), "x", ENOTDIR},
      {987654321, "x", ENOENT},
      {1, std::string(256, 'n'), ENAMETOOLONG},
      {1, "^{2e}^{2e}", EINVAL},  // escaped, "..": no entry's name
      {1, "^{2e}", EINVAL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create(c.parent, c.name).error, c.error) << c.name;
  }
  // The name "fresh" is valid and free, so this create gets as far as the commit. It answers
  // EBUSY, where a truncating open whose commit fails answers EIO.
  fuse_op_commit = failing_commit;
  EXPECT_EQ(create(1, "fresh").error, EBUSY);
  EXPECT_EQ(drive_record(), record);
  EXPECT_TRUE(mount.open_nodes.empty());
  fuse_op_commit = fuse_op_commit_default;
  EXPECT_EQ(create(1, std::string(255, 'n')).answer, FakeFuseRequest::CREATE) << "255 bytes is the longest name";
}

// The drive is limited to "dir". A create in the root and a truncation of "a:b" there both fail
// with EACCES before anything is stored or opened, and the same two operations inside "dir" go
// through.
TEST_F(FuseOpsOpenTest, ASubDriveRefusesChangesOutsideItsPaths) {
  restrict_drive_to({"dir"});
  std::string record = drive_record();
  EXPECT_EQ(create(1, "outside").error, EACCES);
  EXPECT_EQ(open(checkout.ino("a:b"), O_WRONLY | O_TRUNC).error, EACCES);
  EXPECT_EQ(handle_of(checkout.ino("a:b")), nullptr);
  EXPECT_EQ(drive_record(), record);
  EXPECT_EQ(create(checkout.ino("dir"), "inside").answer, FakeFuseRequest::CREATE);
  EXPECT_EQ(open(checkout.ino("dir/file"), O_WRONLY | O_TRUNC).answer, FakeFuseRequest::OPEN);
}

TEST_F(FuseOpsOpenTest, AnUnsafeNameIsCreatedAndWarnedAboutOnce) {
  // The list is global and may still hold warnings from an earlier test.
  g_unsafe_name_warnings.clear();
  int listener = EventEmitter<UNSAFE_NAME_WARNING, UnsafeNameWarningEvent>::add_listener(&record_unsafe_name_warning);
  ASSERT_EQ(create(checkout.ino("dir"), "q:r").answer, FakeFuseRequest::CREATE);
  ASSERT_EQ(create(1, "safe").answer, FakeFuseRequest::CREATE);
  ASSERT_TRUE(pump_main_loop_until([] { return !g_unsafe_name_warnings.empty(); }));
  // The wait above ends at the first warning. Running the loop a little longer gives a second one,
  // whether repeated or for "safe", time to arrive and fail the comparison.
  pump_main_loop_for(std::chrono::milliseconds(20));
  EventEmitter<UNSAFE_NAME_WARNING, UnsafeNameWarningEvent>::remove_listener(listener);
  EXPECT_NE(child(checkout.ino("dir"), "q:r"), 0u);
  // A recorded warning reads drive, operation, name and parent folder, joined by bars.
  EXPECT_EQ(g_unsafe_name_warnings, std::vector<std::string>{std::to_string(kOpsDrive) + "|create|q:r|dir"});
}

TEST_F(FuseOpsOpenTest, AFileOpenedForReadingLeavesItsNameInTheMetaFileItsDownloadCreates) {
  struct Case {
    const char* what;
    const char* path;
    const char* renamed_to;  // into "dir"; null: read under its checked-out name
    bool cached_before;      // the cache file is on disk before the open
    const char* stored;
  } cases[] = {
      {"cached nowhere", "dir/file", nullptr, false, "file"},
      {"cached before", "a:b", nullptr, true, "a:b"},
      {"renamed here, not yet synced", "notes.txt", "renamed", false, "renamed"},
  };
  // When the blob is cached first, the meta file exists before the open, and the open has to put
  // the name in. Otherwise the download after the open creates the meta file and must find the
  // name left by the open. The rename comes before the open, so it is the new name that counts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t ino = checkout.ino(c.path);
    BlobId blob = checkout.file_blob(ino);
    if (c.cached_before) download_first_page(blob);
    if (c.renamed_to != nullptr) rename(1, c.path, checkout.ino("dir"), c.renamed_to);
    ASSERT_EQ(open(ino, O_RDONLY).answer, FakeFuseRequest::OPEN);
    if (!c.cached_before) download_first_page(blob);
    EXPECT_EQ(stored_name(blob), c.stored);
  }
}

TEST_F(FuseOpsOpenTest, ANewDraftHoldsTheNameItsFileHasNow) {
  struct Case {
    const char* what;
    uint64_t ino;
    const char* stored;
  };
  // The create leaves its handle open, so the loop below opens only the files that have none yet.
  ASSERT_EQ(create(checkout.ino("dir"), "made-here").answer, FakeFuseRequest::CREATE);
  rename(checkout.ino("dir"), "file", 1, "moved");
  const Case cases[] = {
      {"checked out", checkout.ino("a:b"), "a:b"},
      {"created here", child(checkout.ino("dir"), "made-here"), "made-here"},
      {"renamed here", checkout.ino("dir/file"), "moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (handle_of(c.ino) == nullptr) ASSERT_EQ(open(c.ino, O_RDWR).answer, FakeFuseRequest::OPEN);
    NodeHandle* handle = handle_of(c.ino);
    ASSERT_NE(handle, nullptr);
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    HandleWritable pending;
    // Making the handle writable spans a transaction: the draft is prepared inside it, the commit
    // follows, and handle_writable_finish is then told that the commit succeeded. Only after that
    // does the test read the draft's id from the handle.
    ASSERT_TRUE(handle_make_writable(&mount, txn, handle, &pending));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
    handle_writable_finish(&mount, handle, &pending, true);
    BlobId draft = FileIO::get_blob_id(handle->cache_file);
    ASSERT_TRUE(BlobId::is_draft(draft));
    EXPECT_EQ(stored_name(draft), c.stored);
  }
}

// Folders whose tree object lies a few bytes below the largest record:
// an attribute fills each up to room bytes short of it. A folder's tree is
// 32 bytes, the attribute's element 16, its name and value, then 40 bytes
// and the name per entry (here one, "f"), its table at a multiple of 4.
constexpr uint64_t kFullRoom = 50;    // less than any entry more takes
// Leaves space for a few creates, so the test can see the limit reached by entries that are
// pending and not yet in the folder's tree object.
constexpr uint64_t kRoomyRoom = 202;  // three one-byte names, not four
const char kFillerName[] = "user.filler";

std::string filler_leaving(uint64_t room) {
  // Everything before the entry table: the largest record less the wanted room and less the 41
  // bytes of the entry "f". Taking off 32, 16 and the 11 bytes of "user.filler" leaves a value of
  // MAX_SIZE - room - 100 bytes.
  const uint64_t before_table = record_header::MAX_SIZE - room - (40 + 1);
  // If the table did not start at a multiple of 4, padding would take some of the room and the
  // folder would miss its size. Rooms 50 and 202 add up to 91 and 243 with the entry, which both
  // leave 3 when divided by 4, so one MAX_SIZE can suit both.
  EXPECT_EQ(before_table % 4, 0u);
  return std::string(before_table - 32 - 16 - (sizeof kFillerName - 1), 'x');
}

// Provides three folders with one entry each: "full" and "roomy" are filled through their tree
// object by a synced attribute, while "local" starts small and is filled through its inode record.
class FullFolderTest : public MountOpsTest {
 protected:
  FullFolderTest()
      : MountOpsTest(ops_tree()
                         .file("full/f")
                         .xattr("full", kFillerName, filler_leaving(kFullRoom))
                         .file("roomy/f")
                         .xattr("roomy", kFillerName, filler_leaving(kRoomyRoom))
                         .file("local/f")) {}

  // Returns just the error, 0 when the file was made. The handles of successful creates stay open.
  int create(uint64_t parent, const char* name) {
    FakeFuseRequest r = request();
    struct fuse_file_info fi {};
    fi.flags = O_CREAT | O_WRONLY;
    fuse_op_create(r.req(), parent, name, S_IFREG | 0644, &fi);
    return r.error;
  }
  // Sets a local-only attribute, kept in the inode record.
  void set_local_xattr(uint64_t ino, const char* name, uint64_t size) {
    std::string value(size, 'v');
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Patch patch{};
      // Calls the model directly instead of going through a mount operation, and then commits in
      // the same transaction.
      ASSERT_EQ(file_tree_op_setxattr(delegate, &allocator, ino, str(name),
                                      {value.size(), reinterpret_cast<const unsigned char*>(value.data())}, &patch),
                ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  uint64_t inode_size(uint64_t ino) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    Allocator copies;
    const INode* inode = DriveDB::lookup_inode(txn, ino, &copies);
    const uint64_t size = inode ? INode::size_of(inode) : 0;
    DriveDB::txn_abort(&txn);
    return size;
  }
  // Measures the tree object that the inode's object_base names, not the inode. It gives 0 when
  // either record is missing, which the exact comparisons at the start of the test would show.
  uint64_t folder_size(const char* path) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    Allocator copies;
    const INode* inode = DriveDB::lookup_inode(txn, checkout.ino(path), &copies);
    const Object* tree = inode ? DriveDB::lookup_object(txn, inode->object_base, &copies) : nullptr;
    const uint64_t size = tree ? Object::size_of(tree) : 0;
    DriveDB::txn_abort(&txn);
    return size;
  }
};

// A create, mkdir, symlink or rename into a folder whose records could not
// hold one more entry answers ENOSPC and stores nothing; until then the
// creates that fit are taken, the pending ones counted, and the folder
// they make commits as a whole record.
TEST_F(FullFolderTest, AnEntryAFolderCannotHoldIsRefusedWithENOSPC) {
  // Checks the arithmetic of filler_leaving against the stored records. If the layout of a tree
  // object changes, the test stops here instead of failing later for an unclear reason.
  ASSERT_EQ(folder_size("full"), record_header::MAX_SIZE - kFullRoom);
  ASSERT_EQ(folder_size("roomy"), record_header::MAX_SIZE - kRoomyRoom);
  const uint64_t full = checkout.ino("full");
  const std::string record = drive_record();

  EXPECT_EQ(create(full, "g"), ENOSPC);
  FakeFuseRequest mkdir = request();
  fuse_op_mkdir(mkdir.req(), full, "d", S_IFDIR | 0755);
  EXPECT_EQ(mkdir.error, ENOSPC);
  FakeFuseRequest symlink = request();
  fuse_op_symlink(symlink.req(), "target", full, "l");
  EXPECT_EQ(symlink.error, ENOSPC);
  FakeFuseRequest rename = request();
  fuse_op_rename(rename.req(), checkout.ino("dir"), "file", full, "g");
  EXPECT_EQ(rename.error, ENOSPC);
  EXPECT_EQ(drive_record(), record) << "nothing stored";
  EXPECT_EQ(child(full, "g"), 0u);
  EXPECT_NE(child(checkout.ino("dir"), "file"), 0u);
  // The name's length is checked before the folder's room, so a 256-byte name gets ENAMETOOLONG
  // even in a folder that could not take a short one.
  EXPECT_EQ(create(full, std::string(256, 'n').c_str()), ENAMETOOLONG);

  const uint64_t roomy = checkout.ino("roomy");
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(create(roomy, name), 0) << name;
  EXPECT_EQ(create(roomy, "d"), ENOSPC) << "the pending creates count";
  DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
  {
    DriveDBDelegate delegate(txn);
    // Turns the pending creates into a new tree object for the folder. This is where an entry
    // accepted beyond the limit would show, as a commit that fails or a record above MAX_SIZE.
    EXPECT_EQ(local_head_commit(delegate, kOpsDrive, {}, ops_fill(0x11), kFuseOpsOpenNow, 0), ModelResult::SUCCESS);
  }
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
  EXPECT_LE(folder_size("roomy"), record_header::MAX_SIZE);
  EXPECT_NE(child(roomy, "c"), 0u);
}

// The folder's inode counts as well: local-only attributes, which only the
// inode record keeps, can fill it while its tree object is small.
TEST_F(FullFolderTest, AFolderWhoseInodeIsFullTakesNoEntry) {
  const uint64_t local = checkout.ino("local");
  const uint64_t most = XATTR_NOSYNC_MAX_SIZE;
  for (const char* name : {"com.apple.FinderInfo", "com.apple.ResourceFork", "com.apple.macl"}) {
    set_local_xattr(local, name, most);
  }
  // The last attribute leaves about 10 bytes: less than an entry takes in
  // an inode (16 and its name).
  const uint64_t left = record_header::MAX_SIZE - inode_size(local);
  // The attribute takes 16 bytes, its 20-byte name and its value. With 1000 bytes left the value
  // is 1000 - 16 - 20 - 10 = 954 bytes, which fills 990 and leaves 10.
  set_local_xattr(local, "com.apple.quarantine", left - 16 - std::strlen("com.apple.quarantine") - 10);
  // 17 bytes is the smallest entry an inode can take: 16 and a one-byte name. The next check shows
  // the tree object is still small, so the ENOSPC below can only come from the inode.
  ASSERT_LT(record_header::MAX_SIZE - inode_size(local), 16u + 1u);
  ASSERT_LT(folder_size("local"), 1000u);
  const std::string record = drive_record();
  EXPECT_EQ(create(local, "g"), ENOSPC);
  EXPECT_EQ(drive_record(), record);
}

// The order of the names is fixed and does not follow the numeric values: O_CREAT, the access
// mode, then the other flags. O_RDONLY has no bit of its own on Linux, yet it is named when
// neither of the other access modes is set.
TEST(FlagsToStringTest, NamesTheHostsFlags) {
  struct Case {
    int flags;
    const char* text;
  } cases[] = {
      {O_RDONLY, "O_RDONLY"},
      {O_CREAT | O_RDWR | O_TRUNC, "O_CREAT|O_RDWR|O_TRUNC"},
      {O_CREAT | O_WRONLY | O_APPEND, "O_CREAT|O_WRONLY|O_APPEND"},
      {O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, "O_CREAT|O_WRONLY|O_EXCL|O_CLOEXEC"},
      {O_RDONLY | O_DIRECTORY | O_NOFOLLOW, "O_RDONLY|O_DIRECTORY|O_NOFOLLOW"},
  };
  for (const Case& c : cases) EXPECT_STREQ(flags_to_string(c.flags).c_str(), c.text) << c.flags;

  // All nine names with their bars come to 80 characters, more than the fixed buffer holds. The
  // text must be cut at FLAGS_TEXT_SIZE - 1, which leaves the last byte for the terminator, even
  // if that splits a name.
  int all = O_CREAT | O_RDWR | O_EXCL | O_TRUNC | O_CLOEXEC | O_DIRECTORY | O_NOCTTY | O_NOFOLLOW | O_APPEND;
  std::string text = flags_to_string(all).c_str();
  EXPECT_EQ(text.size(), FLAGS_TEXT_SIZE - 1);
  EXPECT_EQ(text, std::string("O_CREAT|O_RDWR|O_EXCL|O_TRUNC|O_CLOEXEC|O_DIRECTORY|O_NOCTTY|O_NOFOLLOW|O_APPEND")
                      .substr(0, FLAGS_TEXT_SIZE - 1));
  // The returned text can also be passed to fmt as it is, without c_str().
  EXPECT_EQ(fmt::format("{}", flags_to_string(O_WRONLY)), "O_WRONLY");
}

}  // namespace
