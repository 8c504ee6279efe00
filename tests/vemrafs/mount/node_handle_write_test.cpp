// Writable handles: the draft a handle gets at its first change (once,
// over the committed blob or over its own frozen draft, never for a nosync
// entry, unpublished for an entry deleted remotely), what a flush
// publishes (size, modification time, dirty) under each option, the flush
// at the last close, and the conflict copy of a handle whose entry was
// deleted remotely.

#include "vemrafs/mount/node_handle_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/log_capture.h"
#include "vemrafs/mount/writable_handle_fixture.h"

namespace {

using NodeHandleWriteTest = WritableHandleTest;

// "report-conflict-<digits>.pdf".
bool is_conflict_name_of_report(const std::string& name) {
  const std::string prefix = "report-conflict-", suffix = ".pdf";
  // Names of 20 characters or fewer are refused first, 16 for the prefix and 4 for the suffix.
  // That leaves at least one character between them, so "report-conflict-.pdf" fails, and the
  // unsigned subtractions below cannot wrap.
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

// Looks the attribute up in a read-only transaction of its own, so it sees committed state only. A
// result other than SUCCESS, whatever the reason, counts as no fingerprint.
bool has_fingerprint(uint64_t ino) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  ModelResult result;
  {
    DriveDBDelegate delegate(txn);
    ConstArray<unsigned char> value;
    result = derive_xattr(delegate, ino, str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT), &value);
  }
  DriveDB::txn_abort(&txn);
  return result == ModelResult::SUCCESS;
}

TEST_F(NodeHandleWriteTest, TheFirstChangeGivesTheFileOneDraftOverItsCommittedBlob) {
  const BlobId committed = committed_blob(kFileSize, 0xF1);
  NodeHandle* handle = open_path("dir/file");
  const uint64_t ino = handle->ino;
  // Checked beforehand, so that the missing fingerprint after the change is known to be the
  // change's doing and not a gap in the fixture.
  ASSERT_TRUE(has_fingerprint(ino));

  ASSERT_TRUE(make_writable(handle));
  ASSERT_TRUE(is_writable(handle));
  const BlobId draft = handle_blob(handle);
  EXPECT_TRUE(BlobId::is_draft(draft));
  EXPECT_TRUE(Hash::equal(draft.hash, global::machine_id)) << "a draft of this machine";
  EXPECT_TRUE(BlobId::equal(parent_of(draft), committed));
  DraftState state = draft_state(draft);
  EXPECT_TRUE(state.found);
  EXPECT_EQ(state.flags, BlobDraft::FLAG_LOCAL);
  EXPECT_EQ(state.file_size, kFileSize);
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(ino), draft)) << "the local patch shows the draft";
  EXPECT_FALSE(has_fingerprint(ino)) << "the fingerprint of the old content goes";
  // The read starts at 16380 and index 5 is byte 16385, so the eight bytes cross offset 16384 and
  // the compared one lies beyond it.
  EXPECT_EQ(handle_bytes(handle, 16380, 8)[5], static_cast<char>(committed_byte(16385)))
      << "the committed pages show through";

  EXPECT_TRUE(make_writable(handle));
  EXPECT_TRUE(BlobId::equal(handle_blob(handle), draft));
  EXPECT_EQ(draft_count(), 1u) << "a second change makes no second draft";
  EXPECT_TRUE(close(handle));
}

TEST_F(NodeHandleWriteTest, AnOwnDraftContinuesUnlessItWasFrozen) {
  for (bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "frozen" : "still open");
    // Each pass takes a file of its own, so the second does not begin with the draft the first one
    // left.
    const std::string path = frozen ? "dir/report.pdf" : "dir/file";
    NodeHandle* handle = open_path(path);
    const uint64_t ino = handle->ino;
    ASSERT_TRUE(make_writable(handle));
    write(handle, handle_size(handle), "0123456789");
    // Read after the ten bytes are appended, so size includes them. The close below stores it with
    // the draft, which is what lets the second draft be expected at the same size.
    const uint64_t size = handle_size(handle);
    const BlobId draft = handle_blob(handle);
    ASSERT_TRUE(close(handle));
    if (frozen) set_draft_flags(draft, BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
    const size_t drafts = draft_count();

    // Opened again: the handle reads its draft through a plain reference.
    handle = open_blob(ino, draft);
    ASSERT_FALSE(is_writable(handle));
    ASSERT_TRUE(make_writable(handle));
    ASSERT_TRUE(is_writable(handle));
    const BlobId now_writing = handle_blob(handle);
    if (frozen) {
      EXPECT_FALSE(BlobId::equal(now_writing, draft));
      EXPECT_TRUE(BlobId::equal(parent_of(now_writing), draft)) << "the new draft lies over the frozen one";
      EXPECT_EQ(draft_state(now_writing).file_size, size);
      EXPECT_TRUE(BlobId::equal(checkout.file_blob(ino), now_writing));
      EXPECT_EQ(draft_count(), drafts + 1);
    } else {
      EXPECT_TRUE(BlobId::equal(now_writing, draft));
      EXPECT_EQ(draft_count(), drafts);
    }
    // The last ten bytes must read the same in both cases, straight from the draft or through the
    // new draft from its frozen parent.
    EXPECT_EQ(handle_bytes(handle, size - 10, 10), "0123456789");
    EXPECT_TRUE(close(handle));
  }
}

// A first change's draft files can be made before the caller's write
// transaction, where the handle alone tells what the draft lies over. They
// become the draft when the database agrees, and are deleted when it does
// not or when no new draft is needed: no draft files are left on disk that
// no record names.
TEST_F(NodeHandleWriteTest, DraftFilesMadeAheadAreUsedOrDeleted) {
  // One row per starting state of the handle. The last two columns say whether files are prepared
  // ahead and whether the prepared id ends up as the handle's draft.
  struct Case {
    const char* name;
    const char* path;
    bool without_cache_file;  // the handle lost its cache file, the file still has content
    bool writable_already;
    bool made_ahead;
    bool used;
  };
  const Case cases[] = {
      {"file without content", "empty", false, false, true, true},
      {"committed content", "dir/file", false, false, true, true},
      {"handle without its content's cache file", "dir/report.pdf", true, false, true, false},
      {"writable already", "dir/cold.bin", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t ino = checkout.ino(c.path);
    const BlobId content = checkout.file_blob(ino);
    // Opening with BLOB_NONE gives a handle that shows no content although the file has some, so
    // what is prepared from the handle alone contradicts the database and has to be thrown away.
    NodeHandle* handle = c.without_cache_file ? open_blob(ino, BLOB_NONE) : open_path(c.path);
    if (c.writable_already) ASSERT_TRUE(make_writable(handle));
    const BlobId before = c.writable_already ? handle_blob(handle) : BLOB_NONE;

    // The three calls belong in this order: prepare before the write transaction, make writable
    // inside it, then finish after it with its outcome.
    HandleWritable pending;
    handle_prepare_writable(&mount, handle, &pending);
    ASSERT_EQ(static_cast<bool>(pending.prepared), c.made_ahead);
    const BlobId ahead = c.made_ahead ? FileIO::get_blob_id(pending.prepared) : BLOB_NONE;
    const bool made =
        in_write_txn([&](DriveDB::Txn txn) { return handle_make_writable(&mount, txn, handle, &pending); });
    handle_writable_finish(&mount, handle, &pending, made);
    ASSERT_TRUE(made);

    const BlobId draft = handle_blob(handle);
    // For the handle that is writable already, ahead is BLOB_NONE, which differs from its real
    // draft, so the same comparison holds for that row.
    EXPECT_EQ(BlobId::equal(draft, ahead), c.used);
    if (c.writable_already) {
      EXPECT_TRUE(BlobId::equal(draft, before)) << "the handle keeps writing its draft";
    } else {
      EXPECT_TRUE(BlobId::equal(parent_of(draft), content)) << "the draft lies over what the database says";
      EXPECT_TRUE(BlobId::equal(checkout.file_blob(ino), draft));
    }
    // Two files are expected for each draft record, six for three drafts, for example. Prepared
    // files left behind would raise the count on disk without raising the records.
    EXPECT_EQ(draft_files_on_disk(), 2 * draft_count()) << "every draft file on disk is a recorded draft's";
    EXPECT_TRUE(close(handle));
  }
}

TEST_F(NodeHandleWriteTest, ANosyncEntryIsRefused) {
  LogCapture log(spdlog::get("handle"));
  const uint64_t nosync = child_ino(mount.root_ino, ".fseventsd");
  ASSERT_NE(nosync, 0u);
  NodeHandle* handle = open_blob(nosync, BLOB_NONE);
  EXPECT_FALSE(make_writable(handle));
  EXPECT_FALSE(is_writable(handle));
  EXPECT_EQ(draft_count(), 0u) << "the refused transaction stores nothing";
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{fmt::format("make writable (ino={}): entry is nosync", handle->ino)});
  EXPECT_TRUE(close(handle));
}

// The handle is opened while the path still resolves and the entry is removed after that. The
// handle then gets a draft as usual, but no local patch is stored, so the removed entry does not
// come back through it.
TEST_F(NodeHandleWriteTest, AnEntryDeletedRemotelyBecomesWritableWithoutAPatch) {
  LogCapture log(spdlog::get("handle"));
  NodeHandle* handle = open_path("dir/file");
  unlink_remotely(handle->ino);
  ASSERT_TRUE(make_writable(handle));
  EXPECT_TRUE(is_writable(handle));
  EXPECT_EQ(draft_count(), 1u);
  EXPECT_FALSE(has_local_patch());
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{fmt::format(
                "make writable (ino={}): entry is unlinked, keeping the handle writable without publishing it",
                handle->ino)});
  EXPECT_TRUE(close(handle));
}

// A file unlinked here while open keeps its bytes for its handle, which
// the unlink detached (handle_detach): the writes go to a draft of the
// handle's own over what it showed, which no file shows, never the draft
// it wrote before (a commit may name that one), and the last close adds
// no conflict copy.
TEST_F(NodeHandleWriteTest, AFileUnlinkedWhileOpenWritesADraftOfItsOwn) {
  struct Case {
    const char* name;
    bool writer;  // the handle wrote the file's draft before the unlink
  };
  // The reader starts from the blob the file shows and the writer from a flushed draft; either
  // must end with a new draft over what it showed.
  for (const Case& c : {Case{"report.pdf", false}, Case{"file", true}}) {
    SCOPED_TRACE(c.name);
    const uint64_t dir = child_ino(mount.root_ino, "dir");
    NodeHandle* handle = open_blob(child_ino(dir, c.name), checkout.file_blob(child_ino(dir, c.name)));
    if (c.writer) {
      ASSERT_TRUE(make_writable(handle));
      write(handle, 0, "abc");
      ASSERT_TRUE(flush(handle));
    }
    const BlobId before = handle_blob(handle);
    const std::string bytes = handle_bytes(handle, 0, 3);
    handle_detach(&mount, handle->ino, unlink_here(dir, c.name));
    EXPECT_FALSE(is_writable(handle)) << "a writer gives its draft up at once";

    ASSERT_TRUE(make_writable(handle));
    const BlobId own = handle_blob(handle);
    EXPECT_TRUE(BlobId::is_draft(own));
    EXPECT_FALSE(BlobId::equal(own, before));
    // Laying the new draft over the old blob keeps the content readable without writing to that
    // blob. For the writer, the parent is its own earlier draft.
    EXPECT_TRUE(BlobId::equal(parent_of(own), before));
    EXPECT_TRUE(BlobId::equal(handle_private_draft(handle), own));
    EXPECT_EQ(inodes_showing(own), 0u) << "no patch publishes it";
    EXPECT_EQ(handle_bytes(handle, 0, 3), bytes);
    write(handle, 0, "xyz");
    EXPECT_EQ(handle_bytes(handle, 0, 3), "xyz");
    EXPECT_TRUE(flush(handle));
    if (c.writer) {
      // The handle shows another draft now, so the old one's cache file is opened by id. The lock
      // is released before the reference is dropped, which is why the unref is told NO_LOCK.
      CacheFileRef old;
      ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, before, &old), FileIOResult::SUCCESS);
      std::string kept(3, '\0');
      uint64_t read = 0;
      CacheFileLock lock = FileIO::acquire(old);
      EXPECT_EQ(FileIO::read(lock, 0, 3, reinterpret_cast<uint8_t*>(kept.data()), &read), FileIOResult::SUCCESS);
      FileIO::release(&lock);
      FileIO::unref(&old, FileIO::NO_LOCK);
      EXPECT_EQ(kept, "abc") << "the draft written before the unlink keeps its bytes";
    }
    // Taken after the unlink and before the close, so a difference can only come from the close.
    const std::vector<std::string> names = listing(dir);
    EXPECT_TRUE(close(handle));
    EXPECT_EQ(listing(dir), names) << "the close adds no file";
  }
}

TEST_F(NodeHandleWriteTest, AFlushOfAHandleOnlyReadChangesNothing) {
  int syncs = 0;
  // The hook's lambda captures nothing, so it reaches the local counter through a static pointer.
  static int* sync_count;
  sync_count = &syncs;
  // The comma expression counts the call and then reports success, so an unwanted sync would show
  // in the counter and not as a failed flush.
  handle_sync_cache_file = [](const CacheFileLock&) { return ++*sync_count, true; };
  NodeHandle* handle = open_path("dir/file");
  // Set by hand on a handle that was never made writable: the flush must go by that and not by
  // dirty.
  handle->dirty = true;
  EXPECT_TRUE(flush(handle, HANDLE_FLUSH_SYNC));
  EXPECT_EQ(syncs, 0) << "nothing to bring to the device";
  EXPECT_EQ(draft_count(), 0u);
  EXPECT_FALSE(has_local_patch());
  EXPECT_TRUE(close(handle));
  EXPECT_FALSE(has_local_patch());
}

// The first write of a FUSE mount stamps the modification time with its
// draft: the flush after it publishes the size alone and keeps that time;
// a later write leaves the next flush the time too.
TEST_F(NodeHandleWriteTest, ADraftThatStampsTheTimeLeavesTheFlushOnlyTheSize) {
  // Static so that the captureless clock hook can read it while the test moves time forward.
  static int64_t clock;
  clock = kNow;
  file_tree_ops_clock = [] { return clock; };
  NodeHandle* handle = open_path("dir/file");
  const uint64_t ino = handle->ino;
  const DeriveAttributes before = attributes(ino);
  ASSERT_NE(before.time_content_modified, kNow);

  // stamp_mtime asks for the time to be stored in the same transaction as the new draft, and
  // stamped reports back whether that happened.
  HandleWritable pending;
  pending.stamp_mtime = true;
  const bool made = in_write_txn([&](DriveDB::Txn txn) { return handle_make_writable(&mount, txn, handle, &pending); });
  handle_writable_finish(&mount, handle, &pending, made);
  ASSERT_TRUE(made);
  EXPECT_TRUE(pending.stamped);
  EXPECT_EQ(attributes(ino).time_content_modified, kNow) << "the time is stored with the draft";
  EXPECT_EQ(attributes(ino).time_metadata_modified, kNow);
  const BlobId draft = handle_blob(handle);
  EXPECT_EQ(draft_count(), 1u);

  // The write that made it writable leaves dirty unset.
  write(handle, kFileSize, "tail");
  // With dirty clear, the size is the sole thing left to publish: the handle has kFileSize + 4
  // bytes and the draft record still kFileSize.
  handle->dirty = false;
  // Asks for the flush's decision in a read-only transaction that is then aborted, so asking
  // changes nothing.
  auto would_write = [&] {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    bool writes = handle_flush_would_write(txn, handle, HANDLE_FLUSH_NO_SYNC, HANDLE_FLUSH_STAMP_MTIME);
    DriveDB::txn_abort(&txn);
    return writes;
  };
  EXPECT_TRUE(would_write()) << "the size is not published yet";
  clock = kNow + 5000;
  ASSERT_TRUE(flush(handle));
  EXPECT_EQ(draft_state(draft).file_size, kFileSize + 4);
  EXPECT_EQ(attributes(ino).time_content_modified, kNow) << "the flush did not stamp again";
  EXPECT_FALSE(would_write());

  // A continued draft stamps nothing: its writes leave the time to the flush.
  HandleWritable again;
  again.stamp_mtime = true;
  ASSERT_TRUE(in_write_txn([&](DriveDB::Txn txn) { return handle_make_writable(&mount, txn, handle, &again); }));
  handle_writable_finish(&mount, handle, &again, true);
  EXPECT_FALSE(again.stamped);
  // Four bytes at offset 0 leave the size alone, so dirty is the one reason the next flush has to
  // write.
  write(handle, 0, "head");
  EXPECT_TRUE(would_write()) << "a dirty handle has a time to publish";
  ASSERT_TRUE(flush(handle));
  EXPECT_EQ(attributes(ino).time_content_modified, kNow + 5000);
  EXPECT_FALSE(handle->dirty.load());
  EXPECT_FALSE(would_write());
  EXPECT_TRUE(close(handle));
}

struct FlushCase {
  const char* what;
  uint64_t offset;  // of ten written bytes; UINT64_MAX: truncate to 0
  HandleFlushMtime mtime;
  bool size_changes;
  bool stamped;
};

class FlushTest : public WritableHandleTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushTest, PublishesSizeAndTimeAsItsOptionsSay) {
  const FlushCase& c = GetParam();
  NodeHandle* handle = open_path("dir/file");
  const uint64_t ino = handle->ino;
  ASSERT_TRUE(make_writable(handle));
  const BlobId draft = handle_blob(handle);
  const uint64_t stored = draft_state(draft).file_size;
  if (c.offset == UINT64_MAX) {
    // What a truncating open of a writable handle does.
    CacheFileRef ref = handle_ref(handle);
    CacheFileLock lock = FileIO::acquire(ref);
    ASSERT_EQ(FileIO::truncate(lock, 0), FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    // The truncation goes straight to the cache file, past the handle, so dirty is set here by
    // hand.
    handle->dirty = true;
  } else {
    // At offset 100 the ten bytes fall inside the file and the size stays; at kFileSize they
    // extend it by ten.
    write(handle, c.offset, "abcdefghij");
  }
  const uint64_t size = handle_size(handle);
  EXPECT_EQ(size != stored, c.size_changes);
  const DeriveAttributes before = attributes(ino);
  EXPECT_EQ(draft_state(draft).file_size, stored) << "nothing is stored before the flush";

  ASSERT_TRUE(flush(handle, HANDLE_FLUSH_NO_SYNC, c.mtime));
  EXPECT_EQ(draft_state(draft).file_size, size);
  const DeriveAttributes after = attributes(ino);
  if (c.stamped) {
    EXPECT_EQ(after.time_content_modified, kNow);
    EXPECT_EQ(after.time_metadata_modified, kNow);
    EXPECT_FALSE(handle->dirty.load());
  } else {
    EXPECT_EQ(after.time_content_modified, before.time_content_modified);
    EXPECT_EQ(after.time_metadata_modified, before.time_metadata_modified);
    EXPECT_TRUE(handle->dirty.load()) << "a flush that keeps the time never clears dirty";
  }
  // The last close flushes again. With this option it leaves the time alone, even in the row where
  // dirty is still set.
  EXPECT_TRUE(close(handle, HANDLE_FLUSH_KEEP_MTIME));
}

// The what strings become test names, so they have to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(NodeHandleWrite, FlushTest,
                         ::testing::Values(FlushCase{"SameSizeWrite", 100, HANDLE_FLUSH_STAMP_MTIME, false, true},
                                           FlushCase{"GrowingWrite", kFileSize, HANDLE_FLUSH_STAMP_MTIME, true, true},
                                           FlushCase{"TimeKept", kFileSize, HANDLE_FLUSH_KEEP_MTIME, true, false},
                                           FlushCase{"Truncation", UINT64_MAX, HANDLE_FLUSH_STAMP_MTIME, true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// Two opens of one path share a handle, and the handle counts them. The write stays unpublished
// through the first close; the second publishes size and time and takes the handle out of
// open_nodes.
TEST_F(NodeHandleWriteTest, OnlyTheLastCloseFlushes) {
  NodeHandle* handle = open_path("dir/file");
  ASSERT_EQ(open_path("dir/file"), handle);
  ASSERT_TRUE(make_writable(handle));
  write(handle, kFileSize, "tail");
  const BlobId draft = handle_blob(handle);

  EXPECT_TRUE(close(handle));
  EXPECT_EQ(mount.open_nodes.count(handle->ino), 1u);
  EXPECT_EQ(draft_state(draft).file_size, kFileSize) << "the first close only counts down";
  EXPECT_TRUE(close(handle));
  EXPECT_TRUE(mount.open_nodes.empty());
  EXPECT_EQ(draft_state(draft).file_size, kFileSize + 4);
  EXPECT_EQ(attributes(checkout.ino("dir/file")).time_content_modified, kNow);
}

// One way for the last close to end for a handle whose entry is gone: a copy beside the old place,
// a copy in the root, or none.
struct ConflictCase {
  const char* what;
  bool directory_gone;
  bool empty_draft;
  bool name_recorded;
  const char* copy_in;  // the copy's directory ("" the root); null: no copy
};

class ConflictCopyTest : public WritableHandleTest, public ::testing::WithParamInterface<ConflictCase> {
 protected:
  void set_size_zero(NodeHandle* handle) {
    CacheFileRef ref = handle_ref(handle);
    CacheFileLock lock = FileIO::acquire(ref);
    ASSERT_EQ(FileIO::truncate(lock, 0), FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }
  // The original name is held both in the handle and with the cache file. Both are cleared,
  // because with one left the close might still find a name for the copy.
  void forget_name(NodeHandle* handle) {
    handle->original_name[0] = '\0';
    CacheFileRef ref = handle_ref(handle);
    CacheFileLock lock = FileIO::acquire(ref);
    FileIO::set_original_filename(lock, "");
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }
};

TEST_P(ConflictCopyTest, TheLastCloseKeepsTheBytesOfAHandleDeletedRemotely) {
  const ConflictCase& c = GetParam();
  LogCapture log(spdlog::get("handle"));
  // Looked up now, since the path may no longer resolve once the directory is deleted.
  const uint64_t dir = checkout.ino("dir");
  NodeHandle* handle = open_path("dir/report.pdf");
  const uint64_t ino = handle->ino;
  ASSERT_TRUE(make_writable(handle));
  const BlobId draft = handle_blob(handle);
  if (c.empty_draft) {
    set_size_zero(handle);
  } else {
    write(handle, kReportSize, "0123456789");
  }
  if (!c.name_recorded) forget_name(handle);
  // The draft is made and written while the entry exists. Then the entry goes, after it its
  // directory if the row says so, and last the open handle is marked, before the close decides
  // about the copy.
  unlink_remotely(ino);
  if (c.directory_gone) unlink_remotely(dir);
  handle_mark_unlinked_remotely(&mount, ino);
  // Both listings are taken after the deletions, so names missing from them and present later were
  // added by the close.
  const std::vector<std::string> dir_before = listing(dir), root_before = listing(mount.root_ino);

  EXPECT_TRUE(close(handle)) << "the close succeeds whatever becomes of the copy";
  std::vector<std::string> added;
  // Both places are searched in every row, so a copy in the wrong directory is found as well and
  // then fails the lookup in the expected one.
  for (uint64_t where : {dir, mount.root_ino}) {
    const std::vector<std::string>& before = where == dir ? dir_before : root_before;
    for (const std::string& name : listing(where)) {
      if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    }
  }
  if (c.copy_in == nullptr) {
    EXPECT_TRUE(added.empty());
    // Without a name the bytes are lost, so the warning has to give their count: the report's size
    // plus the ten appended.
    if (!c.name_recorded) {
      EXPECT_EQ(log.messages(spdlog::level::warn),
                std::vector<std::string>{fmt::format(
                    "conflict file (ino={}): no original name recorded, {} bytes dropped", ino, kReportSize + 10)});
    }
    return;
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(is_conflict_name_of_report(added[0])) << added[0];
  uint64_t copy = child_ino(std::string(c.copy_in).empty() ? mount.root_ino : dir, added[0]);
  ASSERT_NE(copy, 0u);
  EXPECT_TRUE(BlobId::equal(checkout.file_blob(copy), draft)) << "the draft is the new file's blob";
  EXPECT_EQ(attributes(copy).time_content_modified, kNow);
  EXPECT_EQ(log.messages(spdlog::level::warn),
            std::vector<std::string>{fmt::format("conflict file (ino={}): the entry was deleted while this handle "
                                                 "was writing, {} bytes kept as \"{}\"",
                                                 ino, kReportSize + 10, added[0])});
}

// The second row removes the directory too, so the copy falls back to the root. The last two
// expect no copy: with no bytes there is nothing to keep, and without a recorded name there is
// nothing to call it.
INSTANTIATE_TEST_SUITE_P(NodeHandleWrite, ConflictCopyTest,
                         ::testing::Values(ConflictCase{"BesideTheOldPlace", false, false, true, "dir"},
                                           ConflictCase{"InTheRootWhenTheDirectoryIsGone", true, false, true, ""},
                                           ConflictCase{"NoneForAnEmptyDraft", false, true, true, nullptr},
                                           ConflictCase{"NoneWithoutAName", false, false, false, nullptr}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(NodeHandleWriteTest, MarkingFindsOnlyAnOpenHandle) {
  NodeHandle* handle = open_path("dir/file");
  handle_mark_unlinked_remotely(&mount, handle->ino + 1000);
  EXPECT_FALSE(handle->unlinked_remotely);
  handle_mark_unlinked_remotely(&mount, handle->ino);
  EXPECT_TRUE(handle->unlinked_remotely);
  EXPECT_TRUE(close(handle)) << "a handle only read keeps nothing";
}

}  // namespace
