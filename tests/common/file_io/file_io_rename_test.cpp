// Renaming finished drafts: at once, deferred to the last close, the
// choice between the draft's and the committed files, parent links, failed
// moves, and external drafts copied into the cache.
#include <sys/stat.h>

#include "common/os/deferred_fsync.h"
#include "file_io_fixture.h"

namespace {

using enum FileIOResult;

class FileIORenameTest : public FileIOTest {
 protected:
  bool has_files(const BlobId& id) const { return path_exists(meta_path(id)) && path_exists(data_path(id)); }
  bool has_no_files(const BlobId& id) const { return !path_exists(meta_path(id)) && !path_exists(data_path(id)); }
  BlobId parent_in_meta(const BlobId& id) {
    BlobId parent{};
    EXPECT_TRUE(FileIO::peek_meta_data(id, nullptr, nullptr, nullptr, nullptr, &parent, nullptr, nullptr));
    return parent;
  }
  uint64_t present_in_meta(const BlobId& id) {
    uint64_t present = 0;
    EXPECT_TRUE(FileIO::peek_meta_data(id, nullptr, nullptr, &present, nullptr, nullptr, nullptr, nullptr));
    return present;
  }
};

TEST_F(FileIORenameTest, NeitherOpenMovesAtOnceAndRepointsParentAndChildren) {
  const uint64_t size = 2 * CACHE_PAGE_SIZE;
  BlobId base = committed(size, 0x11);
  BlobId finished = committed(size, 0x12);
  write_files(base, size, {2, 2});
  write_files(draft(1), size, {3, 0}, base, 4);
  write_files(draft(2), size, {0, 0}, draft(1));
  write_files(draft(3), size, {0, 0}, draft(1));
  std::vector<uint8_t> draft_data = read_whole(data_path(draft(1)));

  FileIOLogCapture log;
  BlobId children[] = {draft(2), draft(3), draft(4)};  // draft 4 has no files
  FileIO::rename_cache_file(FileIO::NO_LOCK, draft(1), finished, {3, children});
  EXPECT_TRUE(FileIOInternal::state().deferred_rename_tasks.empty());
  EXPECT_TRUE(has_no_files(draft(1)));
  ASSERT_TRUE(has_files(finished));
  EXPECT_EQ(read_whole(data_path(finished)), draft_data);
  EXPECT_TRUE(BlobId::equal(parent_in_meta(finished), BLOB_NONE));
  EXPECT_TRUE(BlobId::equal(parent_in_meta(draft(2)), finished));
  EXPECT_TRUE(BlobId::equal(parent_in_meta(draft(3)), finished));
  EXPECT_EQ(log.count("failed to open child meta file of"), 1);

  // The committed file no longer shows its former parent's pages.
  CacheFileRef ref = open_existing(finished);
  CacheFileLock lock = FileIO::acquire(ref);
  uint8_t byte;
  uint64_t count;
  EXPECT_EQ(FileIO::read(lock, 5, 6, &byte, &count), SUCCESS);
  EXPECT_EQ(byte, content_byte(5, 4));
  EXPECT_EQ(FileIO::read(lock, CACHE_PAGE_SIZE, CACHE_PAGE_SIZE + 1, &byte, &count), CACHE_MISS);
  FileIO::release(&lock);
  unref(&ref);
  runtime_.take_events();
}

TEST_F(FileIORenameTest, DeferredUntilTheLastReferenceOfEitherBlobGoes) {
  const uint64_t size = CACHE_PAGE_SIZE;
  for (bool hold_draft : {true, false}) {
    SCOPED_TRACE(hold_draft ? "draft open" : "committed blob open");
    BlobId the_draft = draft(hold_draft ? 1 : 2);
    BlobId finished = committed(size, hold_draft ? 0x21 : 0x22);
    write_files(the_draft, size, {2});
    if (!hold_draft) write_files(finished, size, {0});
    CacheFileRef first = open_existing(hold_draft ? the_draft : finished);
    CacheFileRef second = FileIO::create_ref(first, false);

    FileIO::rename_cache_file(FileIO::NO_LOCK, the_draft, finished, {});
    EXPECT_EQ(FileIOInternal::state().deferred_rename_tasks.size(), 1u);
    EXPECT_TRUE(has_files(the_draft));
    unref(&first);
    EXPECT_TRUE(has_files(the_draft));
    EXPECT_TRUE(FileIO::unref(&second, FileIO::NO_LOCK));  // runs the rename inside
    EXPECT_TRUE(FileIOInternal::state().deferred_rename_tasks.empty());
    EXPECT_TRUE(has_no_files(the_draft));
    EXPECT_TRUE(has_files(finished));
    EXPECT_EQ(present_in_meta(finished), 1u);
  }
  runtime_.take_events();
}

// A sync ahead of the rename (done without the global lock) is noted only
// for a closed draft of its own files, and the rename that follows uses
// the note up, whichever way it ends; the bytes move as without it.
TEST_F(FileIORenameTest, ASyncAheadOfTheRenameIsNotedForAClosedDraftAndUsedOnce) {
  const uint64_t size = CACHE_PAGE_SIZE;
  struct Case {
    const char* name;
    bool open;
    bool to_none;
  };
  const Case cases[] = {{"closed", false, false}, {"open", true, false}, {"closed, deleted by its rename", false, true}};
  uint8_t counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlobId the_draft = draft(++counter + 10);
    BlobId finished = committed(size, static_cast<uint8_t>(0x50 + counter));
    write_files(the_draft, size, {2});
    std::vector<uint8_t> bytes = read_whole(data_path(the_draft));
    CacheFileRef held = c.open ? open_existing(the_draft) : CacheFileRef{};

    FileIO::sync_for_rename(FileIO::NO_LOCK, the_draft);
    EXPECT_EQ(FileIOInternal::state().synced_for_rename.size(), c.open ? 0u : 1u);
    FileIO::rename_cache_file(FileIO::NO_LOCK, the_draft, c.to_none ? BLOB_NONE : finished, {});
    if (held) unref(&held);  // the deferred rename runs here
    EXPECT_TRUE(FileIOInternal::state().synced_for_rename.empty());
    EXPECT_TRUE(has_no_files(the_draft));
    if (!c.to_none) {
      ASSERT_TRUE(has_files(finished));
      EXPECT_EQ(read_whole(data_path(finished)), bytes);
    }
  }
  runtime_.take_events();
}

// A draft whose close handed its files to the deferred syncs is flushed by
// them: once they ran, and while nothing wrote it since, its rename needs
// no flush of its own. A file written again needs the next run; one whose
// run has not come yet is flushed before the rename as before.
TEST_F(FileIORenameTest, AFileTheDeferredSyncsBroughtToTheDiskNeedsNoFlushBeforeItsRename) {
  DeferredFsync::set_enabled(true);
  const uint64_t size = CACHE_PAGE_SIZE;
  const BlobId the_draft = draft(31);
  write_files(the_draft, size, {2});
  const std::vector<uint8_t> bytes = read_whole(data_path(the_draft));
  auto close_dirty = [&] {
    CacheFileRef ref = open_existing(the_draft);
    ref.cache_file->dirty.store(true);  // as a write leaves it
    unref(&ref);
  };
  const bool counts = OSFile::fsync_reaches_device();

  close_dirty();
  EXPECT_FALSE(FileIOInternal::close_sync_done(the_draft, false)) << "its deferred syncs have not run";
  ASSERT_TRUE(DeferredFsync::sync_all());
  EXPECT_EQ(FileIOInternal::close_sync_done(the_draft, false), counts);
  close_dirty();
  EXPECT_FALSE(FileIOInternal::close_sync_done(the_draft, false)) << "written again since the run";
  ASSERT_TRUE(DeferredFsync::sync_all());
  EXPECT_EQ(FileIOInternal::close_sync_done(the_draft, false), counts);

  FileIO::sync_for_rename(FileIO::NO_LOCK, the_draft);
  EXPECT_EQ(FileIOInternal::state().synced_for_rename.size(), counts ? 0u : 1u);
  const BlobId finished = committed(size, 0x71);
  FileIO::rename_cache_file(FileIO::NO_LOCK, the_draft, finished, {});
  EXPECT_FALSE(FileIOInternal::close_sync_done(the_draft, false)) << "the rename used the record up";
  EXPECT_TRUE(FileIOInternal::state().synced_for_rename.empty());
  ASSERT_TRUE(has_files(finished));
  EXPECT_EQ(read_whole(data_path(finished)), bytes);
  DeferredFsync::set_enabled(false);
  runtime_.take_events();
}

TEST_F(FileIORenameTest, TheFileWithMorePagesWins) {
  const uint64_t size = 3 * CACHE_PAGE_SIZE;
  struct Case {
    std::vector<uint8_t> draft_states, committed_states;
    bool draft_replaces;
  } cases[] = {
      {{2, 0, 0}, {2, 2, 0}, false},  // the committed blob holds more
      {{2, 2, 0}, {0, 2, 2}, true},   // the same number: the draft's files replace
      {{2, 2, 2}, {2, 0, 0}, true},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    n++;
    BlobId the_draft = draft(10 + n);
    BlobId finished = committed(size, static_cast<uint8_t>(0x30 + n));
    write_files(the_draft, size, c.draft_states, BLOB_NONE, 1);
    write_files(finished, size, c.committed_states, BLOB_NONE, 2);
    std::vector<uint8_t> winner = read_whole(data_path(c.draft_replaces ? the_draft : finished));
    FileIO::rename_cache_file(FileIO::NO_LOCK, the_draft, finished, {});
    EXPECT_TRUE(has_no_files(the_draft)) << int(n);
    EXPECT_EQ(read_whole(data_path(finished)), winner) << int(n);
  }
}

TEST_F(FileIORenameTest, FinishedAsBlobNoneDeletesTheDraft) {
  write_files(draft(1), 100, {2});
  FileIO::rename_cache_file(FileIO::NO_LOCK, draft(1), BLOB_NONE, {});
  EXPECT_TRUE(has_no_files(draft(1)));
  EXPECT_TRUE(has_no_files(BLOB_NONE));
}

TEST_F(FileIORenameTest, FailedMoveDeletesTheFilesOfBothBlobs) {
  const uint64_t size = CACHE_PAGE_SIZE;
  BlobId finished = committed(size, 0x41);
  write_files(draft(1), size, {2});
  write_files(finished, size, {0});
  // A directory in the way of the meta file: the data file moves, the meta
  // file cannot.
  std::remove(meta_path(finished).c_str());
  ASSERT_EQ(::mkdir(meta_path(finished).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((meta_path(finished) + "/x").c_str(), 0700), 0);
  FileIOLogCapture log;
  FileIO::rename_cache_file(FileIO::NO_LOCK, draft(1), finished, {});
  EXPECT_EQ(log.count("will try to unlink"), 1);
  EXPECT_TRUE(has_no_files(draft(1)));
  EXPECT_FALSE(path_exists(data_path(finished)));
}

// An external draft's outside file may still change after the upload; the
// committed blob gets its own copy and no longer reads the outside file.
TEST_F(FileIORenameTest, ExternalDraftIsCopiedIntoTheCache) {
  std::string outside = dir_.file("outside.bin");
  std::vector<uint8_t> content(40000);
  for (size_t i = 0; i < content.size(); i++) content[i] = content_byte(i, 6);
  write_whole(outside, content);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::create_external(FileIO::NO_LOCK, draft(1), os_path(outside), &ref), SUCCESS);
  unref(&ref);

  BlobId finished = committed(content.size(), 0x51);
  FileIO::rename_cache_file(FileIO::NO_LOCK, draft(1), finished, {});
  EXPECT_FALSE(path_exists(meta_path(draft(1))));
  EXPECT_EQ(read_whole(outside), content);
  ASSERT_TRUE(has_files(finished));
  bool external = true;
  EXPECT_TRUE(FileIO::peek_meta_data(finished, nullptr, nullptr, nullptr, nullptr, nullptr, &external, nullptr));
  EXPECT_FALSE(external);
  EXPECT_EQ(present_in_meta(finished), 3u);

  write_whole(outside, std::vector<uint8_t>(content.size(), 0xee));
  ref = open_existing(finished);
  CacheFileLock lock = FileIO::acquire(ref);
  std::vector<uint8_t> read_back(content.size());
  uint64_t count = 0;
  ASSERT_EQ(FileIO::read(lock, 0, content.size(), read_back.data(), &count), SUCCESS);
  EXPECT_EQ(read_back, content);
  FileIO::release(&lock);
  unref(&ref);
  runtime_.take_events();
}

}  // namespace
