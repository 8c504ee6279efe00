// Eviction over real cache files: the size-driven pass, the old
// unreferenced files, what is never deleted, the explicit clears, their
// summary lines and the clean timer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "abstract/model/commit.h"
#include "abstract/model/derive.h"
#include "abstract/model/patch_builder.h"
#include "abstract/model/rebase.h"
#include "cache_manager_fixture.h"
#include "common/file_io/reserved_files.h"
#include "common/logging.h"
#include "support/log_capture.h"
#include "support/patch_fixtures.h"
#include "vemrafs/drive/discarded_patches.h"

namespace cache_test {
namespace {

class CacheCleanTest : public CacheManagerTest {
 protected:
  // Every test starts with these cache files found, with allocated sizes
  // of their own (what the file system reports for fresh small files
  // varies), and the clock one grace period later, so that found_at is old.
  void SetUp() override {
    CacheManagerTest::SetUp();
    for (const BlobId& blob : {scene.shared, scene.report, scene.other, stray}) make_complete_cache_file(blob);
    init();
    set_allocated({{scene.shared, 4096}, {scene.report, 8192}, {scene.other, 16384}, {stray, 32768}});
    fixture_now += CacheManager::UNREFERENCED_GRACE_MS + 1000;
  }

  // Peeks the files (as a daemon would before its clean), then moves the
  // clock past the grace of unreferenced files and makes every file look
  // unread since.
  void age_past_the_grace() {
    timer(PEEK).fire();
    fixture_now += CacheManager::UNREFERENCED_GRACE_MS + 1000;
    for (const auto& [blob, info] : scene.state.cache_files) info->last_access = 0;
  }

  void set_allocated(std::vector<std::pair<BlobId, uint64_t>> sizes) {
    scene.batch([&](Update& update, const BlobRelations&) {
      for (const auto& [blob, bytes] : sizes) update.cache_file_peeked_actual(blob, bytes);
      update.done(Update::Cleanup::NO);
    });
  }

  bool on_disk(const BlobId& blob) {
    struct stat st;
    return ::stat(data_path(blob).c_str(), &st) == 0;
  }
  // Access times as the headers would give them, relative to now.
  void set_last_access(const BlobId& blob, int64_t ms_ago) {
    scene.state.cache_files.at(blob)->last_access = fixture_now - ms_ago;
  }

  ObjectIdV1 local_head() {
    DriveDB::Txn txn = DriveDB::txn_begin(scene.db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    const DriveState* drive = DriveDB::lookup_drive(txn, CacheScene::DRIVE_1, &allocator);
    const ObjectIdV1 head = drive != nullptr ? drive->local_head : OBJECT_NONE;
    DriveDB::txn_abort(&txn);
    return head;
  }
  // Commits drive 1's local patch, as the commit command does.
  void commit() {
    DriveDB::Txn txn = DriveDB::txn_begin(scene.db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      ASSERT_EQ(local_head_commit(delegate, CacheScene::DRIVE_1, {}, scene.own_machine, fixture_now, 0),
                ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  // Moves drive 1's head to target, as the reset command does.
  void reset_to(const ObjectIdV1& target) {
    DriveDB::Txn txn = DriveDB::txn_begin(scene.db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Patch view = PATCH_NONE;
      ASSERT_EQ(local_head_reset(delegate, &allocator, CacheScene::DRIVE_1, target, 0, &view, nullptr),
                ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  // The blob of the file at path in drive 1's tree; BLOB_NONE when none.
  BlobId blob_at(const std::string& path) {
    const uint64_t ino = scene.ino(path);
    if (ino == 0) return BLOB_NONE;
    DriveDB::Txn txn = DriveDB::txn_begin(scene.db(), DriveDB::Txn::READONLY);
    DeriveAttributes attributes{};
    ModelResult result;
    {
      DriveDBDelegate delegate(txn);
      result = derive_attributes(delegate, ino, &attributes, Attr::ALL);
    }
    DriveDB::txn_abort(&txn);
    return result == ModelResult::SUCCESS ? attributes.file_blob_id : BLOB_NONE;
  }

  // A committed blob no tree uses.
  const BlobId stray = fixture_blob("stray");
  LogCapture log{CacheManager::logger};
};

// The size-driven pass starts one byte above the maximum and deletes the
// oldest clearable files until the target is reached; pinned files, files
// with a pin read outstanding and drafts are never among them.
TEST_F(CacheCleanTest, ClearsOldestAccessFirstDownToTheTarget) {
  // Recent, so that the old-file pass leaves the stray file alone.
  set_last_access(stray, 1000);
  set_last_access(scene.report, 50000);  // oldest
  set_last_access(scene.other, 40000);
  set_last_access(scene.shared, 30000);
  // Drive 1 shows "shared" twice and report once, drive 2 "shared" and
  // other once each: each file counts once.
  const uint64_t size = CacheManager::get_cache_size();
  ASSERT_EQ(size, 4096u + 8192 + 16384);

  EXPECT_EQ(CacheManager::clear_cache_to_target(size, 0), 0u);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"size is within limits, not cleaning"}));
  EXPECT_TRUE(on_disk(scene.report));

  log.clear();
  EXPECT_EQ(CacheManager::clear_cache_to_target(size - 1, size - 8192), 8192u);
  EXPECT_FALSE(on_disk(scene.report));
  EXPECT_TRUE(on_disk(scene.other));
  EXPECT_TRUE(on_disk(scene.shared));
  for (const BlobId& blob : {scene.report, scene.own_draft, scene.cat}) {
    EXPECT_TRUE(scene.file(blob) == nullptr || !scene.file(blob)->found) << CacheScene::text(blob);
  }  // lost and swept
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages()[0], "target size: 0MiB, cleaning...");
  EXPECT_EQ(log.messages()[1], "size after cleaning: 0MiB/0MiB (1 files deleted)");

  // Everything clearable: other and the stray file (unreferenced but
  // accessed a second ago); shared is pinned, report's own blob gone.
  scene.pin({scene.ino("docs/readme")});
  CacheManager::active_read_requests[scene.other] = 7;
  EXPECT_EQ(CacheManager::clear_cache_to_target(0, 0), 32768u);
  EXPECT_TRUE(on_disk(scene.shared));
  EXPECT_TRUE(on_disk(scene.other));
  EXPECT_FALSE(on_disk(stray));
  CacheManager::active_read_requests.clear();
}

// A file the rescan found after the last peek (its close was reported
// before the rescan knew it) has no access time yet: the clean reads its
// header first and orders it by that, instead of taking it for the oldest.
TEST_F(CacheCleanTest, AFileFoundSinceTheLastPeekIsOrderedByItsHeader) {
  make_complete_cache_file(scene.cat);
  {
    // Read once: its header holds the time of the read, newer than any other.
    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, scene.cat, &ref), FileIOResult::SUCCESS);
    CacheFileLock lock = FileIO::acquire(ref);
    uint8_t byte = 0;
    EXPECT_EQ(FileIO::read_page(lock, 0, 1, &byte), FileIOResult::SUCCESS);
    EXPECT_TRUE(FileIO::sync_metadata(lock, FileIO::FLUSH_FSYNC));
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }
  timer(RESCAN).fire();
  ASSERT_TRUE(scene.file(scene.cat) && scene.file(scene.cat)->found);
  ASSERT_EQ(scene.file(scene.cat)->peeked_at, 0);
  set_last_access(stray, 1000);
  set_last_access(scene.report, 50000);  // the oldest, by its header
  set_last_access(scene.other, 40000);
  set_last_access(scene.shared, 30000);

  // One byte under the size: one file goes.
  CacheManager::clear_cache_to_target(0, CacheManager::get_cache_size() - 1);
  ASSERT_TRUE(scene.file(scene.cat));
  EXPECT_NE(scene.file(scene.cat)->peeked_at, 0);
  EXPECT_TRUE(on_disk(scene.cat));
  EXPECT_FALSE(on_disk(scene.report));
  EXPECT_TRUE(on_disk(scene.other));
  EXPECT_TRUE(on_disk(scene.shared));
}

// Old files nothing uses go at every clean, even within the size;
// a failed deletion there is silent.
TEST_F(CacheCleanTest, OldUnreferencedFilesGoAtEveryClean) {
  for (const BlobId& blob : {scene.shared, scene.report, scene.other}) set_last_access(blob, 0);
  set_last_access(stray, CacheManager::UNREFERENCED_GRACE_MS - 1);
  EXPECT_EQ(CacheManager::clear_cache_to_target(UINT64_MAX, UINT64_MAX), 0u);
  EXPECT_TRUE(on_disk(stray));

  set_last_access(stray, CacheManager::UNREFERENCED_GRACE_MS);
  CacheFileRef open;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, stray, &open), FileIOResult::SUCCESS);
  log.clear();
  EXPECT_EQ(CacheManager::clear_cache_to_target(UINT64_MAX, UINT64_MAX), 0u);
  EXPECT_TRUE(on_disk(stray));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"size is within limits, not cleaning"}));
  FileIO::unref(&open, FileIO::NO_LOCK);

  EXPECT_EQ(CacheManager::clear_cache_to_target(UINT64_MAX, UINT64_MAX), 32768u);
  EXPECT_FALSE(on_disk(stray));
  EXPECT_TRUE(on_disk(scene.report));
}

// Meta headers on disk that name the file itself, or close a cycle through
// another file, as its parent: the link is refused and logged once, the
// state stays sound and a clean runs through. The queries end also over
// children lists that loop.
TEST_F(CacheCleanTest, ParentLinksThatLoopAreRefusedAndACleanRuns) {
  LogCapture state_log(create_logger("cache_state"));
  auto peek = [&](Update& update, const BlobId& blob, const BlobId& parent) {
    update.cache_file_peeked(blob, 0, BlobId::get_file_size(blob), 0, parent, Update::External::NO);
  };
  scene.batch([&](Update& update, const BlobRelations&) {
    peek(update, stray, stray);                // itself
    peek(update, scene.report, scene.other);   // report under other ...
    peek(update, scene.other, scene.report);   // ... and other under report
    peek(update, stray, stray);                // again: no second line
    update.done(Update::Cleanup::NO);
  });
  EXPECT_TRUE(BlobId::equal(scene.file(stray)->parent, BLOB_NONE));
  EXPECT_TRUE(BlobId::equal(scene.file(scene.report)->parent, scene.other));
  EXPECT_TRUE(BlobId::equal(scene.file(scene.other)->parent, BLOB_NONE));
  EXPECT_TRUE(assert_state_is_valid(&scene.state));
  EXPECT_EQ(state_log.messages(spdlog::level::err).size(), 2u);

  // Only the stray file is old and unused.
  EXPECT_EQ(CacheManager::clear_cache_to_target(UINT64_MAX, UINT64_MAX), 32768u);
  EXPECT_FALSE(on_disk(stray));
  EXPECT_TRUE(on_disk(scene.report));
  EXPECT_TRUE(on_disk(scene.other));

  // Children lists that loop, made by hand: each query still answers.
  CacheFileInfo* other = scene.state.cache_files.at(scene.other).get();
  CacheFileInfo* report = scene.state.cache_files.at(scene.report).get();
  other->children.set(scene.other);
  report->children.set(scene.other);
  EXPECT_TRUE(CacheState::is_referenced(&scene.state, scene.other));
  EXPECT_FALSE(CacheState::is_pinned(&scene.state, scene.other));
  EXPECT_FALSE(CacheState::is_in_transfers(&scene.state, scene.report));
  other->children.remove(scene.other);
  report->children.remove(scene.other);
}

// A draft is never a size candidate; an old one no tree has goes with the
// old unreferenced files.
TEST_F(CacheCleanTest, DraftsGoOnlyWhenNoTreeHasThem) {
  make_complete_cache_file(scene.cat);
  make_own_draft(scene.own_draft, scene.cat);  // photos/cat in the local patch
  const BlobId lonely = BlobId::create(scene.own_machine, 40);
  make_own_draft(lonely, scene.cat);
  timer(RESCAN).fire();
  ASSERT_TRUE(scene.file(lonely) && scene.file(lonely)->found);
  age_past_the_grace();

  CacheManager::clear_cache_to_target(0, 0);
  EXPECT_TRUE(on_disk(scene.own_draft));
  EXPECT_FALSE(on_disk(lonely));
  EXPECT_FALSE(on_disk(scene.shared));
}

// A mount's spare draft (open, empty, named by nothing) is reserved: both
// passes leave it without a word, where an open file that is not reserved
// is a failure worth a warning. Once taken and given back it goes as any
// lonely draft does.
TEST_F(CacheCleanTest, ASpareDraftIsLeftAloneQuietly) {
  make_complete_cache_file(scene.cat);
  const BlobId spare = BlobId::create(scene.own_machine, 43);
  make_own_draft(spare, scene.cat);
  timer(RESCAN).fire();
  ASSERT_TRUE(scene.file(spare) && scene.file(spare)->found);
  age_past_the_grace();
  CacheFileRef open;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, spare, &open), FileIOResult::SUCCESS);
  reserved_file_add(spare);

  log.clear();
  CacheManager::clear_cache_to_target(0, 0);
  EXPECT_TRUE(on_disk(spare));
  // (The spare's parent is open through it, and is a file to warn about.)
  Allocator text;
  const std::string spare_text(to_string_view(BlobId::to_string(&text, spare)));
  for (const std::string& line : log.messages(spdlog::level::warn)) {
    EXPECT_EQ(line.find(spare_text), std::string::npos) << line;
  }

  reserved_file_remove(spare);
  FileIO::unref(&open, FileIO::NO_LOCK);
  CacheManager::clear_cache_to_target(0, 0);
  EXPECT_FALSE(on_disk(spare));
}

// A draft that only a saved discarded patch names holds the bytes of the
// changes a reset took away: it stays, while one nothing names goes.
TEST_F(CacheCleanTest, ADraftOfASavedDiscardedPatchStays) {
  make_complete_cache_file(scene.cat);
  const BlobId saved = BlobId::create(scene.own_machine, 41);
  const BlobId lonely = BlobId::create(scene.own_machine, 42);
  make_own_draft(saved, scene.cat);
  make_own_draft(lonely, scene.cat);
  PatchFixture fixture;
  int file = fixture.entry(1, "cat", Object::TYPE_FILE_NODE, scene.ino("photos/cat"));
  fixture.op(file).set_blob(scene.cat, saved);
  Allocator allocator;
  const PatchPacked* packed = patch_pack(&allocator, fixture.patch());
  const OSPath folder = discarded_patches_dir(&allocator, scene.db());
  const std::string folder_text(folder.data, folder.size);
  std::filesystem::create_directories(folder_text);
  std::ofstream(folder_text + "/drive-1-1-x.patch", std::ios::binary)
      .write(reinterpret_cast<const char*>(packed), PatchPacked::size_of(packed));
  timer(RESCAN).fire();
  ASSERT_TRUE(scene.file(saved) && scene.file(saved)->found);
  age_past_the_grace();

  for (uint64_t maximum : {UINT64_MAX, uint64_t{0}}) {
    SCOPED_TRACE(maximum == 0 ? "over the size" : "within the size");
    CacheManager::clear_cache_to_target(maximum, 0);
    EXPECT_TRUE(on_disk(saved));
    EXPECT_FALSE(on_disk(lonely));
  }
}

// A reset discards the local patch while the upload of a new file's draft
// still runs, as the sync does: the patch is saved to its folder, the
// local head loses it, and the view is reset to a commit, which the new
// file leaves. The saved patch is then all that names the draft, and none
// of the passes that delete cache files may take it: not the unlinked-file
// pass when the upload ends, not the cleans, not the explicit clears. Once
// the saved file is gone, the draft is an unused file like any other.
TEST_F(CacheCleanTest, ADraftASavedDiscardedPatchNamesOutlivesEveryDeletionPass) {
  const BlobId fresh = BlobId::create(scene.own_machine, 43);
  {
    CacheFileRef ref;
    ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, fresh, BLOB_NONE, CacheFileRef(), 0, &ref),
              FileIOResult::SUCCESS);
    CacheFileLock lock = FileIO::acquire(ref);
    const std::string bytes(20000, 'n');
    EXPECT_EQ(FileIO::write(lock, 0, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())),
              FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }
  // The new file's ino as the drive's view shows it; 0 when it shows none.
  auto new_file_ino = [&] {
    DriveDB::Txn txn = DriveDB::txn_begin(scene.db(), DriveDB::Txn::READONLY);
    uint64_t ino = 0;
    {
      DriveDBDelegate delegate(txn);
      if (derive_entry_ino(delegate, scene.ino("photos"), str("new"), &ino, true) != ModelResult::SUCCESS) ino = 0;
    }
    DriveDB::txn_abort(&txn);
    return ino;
  };
  {
    DriveDB::Txn txn = DriveDB::txn_begin(scene.db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      PatchBuilder builder(&allocator);
      builder.set_delegate(delegate);
      int dir = 0, file = 0;
      builder.add_object(scene.ino("photos"), &dir).add_new_object(Object::TYPE_FILE_NODE, &file);
      builder.operation(dir).create_entry(str("new"), file);
      builder.operation(file).set_file_blob(BLOB_NONE, fresh);
      Patch patch{};
      ASSERT_EQ(builder.finish_and_derive(&patch), ModelResult::SUCCESS);
      ASSERT_EQ(DriveDB::insert_patch(txn, CacheScene::DRIVE_1, patch), ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  const uint64_t created = new_file_ino();
  ASSERT_NE(created, 0u);
  timer(RESCAN).fire();
  ASSERT_TRUE(scene.file(fresh) && scene.file(fresh)->found);
  Allocator allocator;
  std::vector<ChunkState> chunks{ChunkState::UPLOADING};
  global::transfers.store(BlobTransferState::build(&allocator, fresh, CacheScene::DRIVE_1,
                                                   BlobTransferState::SYNCED, true, false,
                                                   {chunks.size(), chunks.data()}, {10, "photos/new"}, nullptr, 20000));

  const OSPath folder = discarded_patches_dir(&allocator, scene.db());
  const std::string saved_file = std::string(folder.data, folder.size) + "/drive-1-1-x.patch";
  {
    DriveDB::Txn txn = DriveDB::txn_begin(scene.db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      const DriveState* drive = DriveDB::lookup_drive(txn, CacheScene::DRIVE_1, &allocator);
      ASSERT_NE(drive, nullptr);
      const PatchPacked* patch = drive->local_patch.get();
      ASSERT_NE(patch, nullptr);
      std::filesystem::create_directories(std::string(folder.data, folder.size));
      std::ofstream(saved_file, std::ios::binary)
          .write(reinterpret_cast<const char*>(patch), PatchPacked::size_of(patch));
      ASSERT_TRUE(delegate.put_local_head(CacheScene::DRIVE_1, drive->local_head, nullptr, drive->root_ino));
      Patch view = PATCH_NONE;
      ASSERT_EQ(local_head_reset(delegate, &allocator, CacheScene::DRIVE_1, drive->local_head, 0, &view, nullptr),
                ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  ASSERT_EQ(new_file_ino(), 0u);
  dispatch_inodes_change({created});
  timer(INO_CHANGE).fire();
  drain_main_loop();
  ASSERT_EQ(CacheManager::unlinked_blobs.count(fresh), 1u) << "left its tree with its upload running";

  // The upload ends: its transfer is dropped.
  global::transfers.erase(fresh);
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  timer(TRANSFERS_CHANGE_TIMER).fire();
  EXPECT_TRUE(on_disk(fresh)) << "the unlinked-file pass";

  age_past_the_grace();
  for (uint64_t maximum : {UINT64_MAX, uint64_t{0}}) {
    SCOPED_TRACE(maximum == 0 ? "over the size" : "within the size");
    CacheManager::clear_cache_to_target(maximum, 0);
    EXPECT_TRUE(on_disk(fresh));
  }
  CacheManager::clear_cache_unlinked();
  EXPECT_TRUE(on_disk(fresh)) << "clear unlinked";
  const uint64_t roots[] = {scene.root()};
  CacheManager::clear_cache_inos({1, roots});
  EXPECT_TRUE(on_disk(fresh)) << "clear inos";
  CacheManager::unlinked_blobs.insert(fresh);
  CacheManager::free_unlinked_blobs();
  EXPECT_TRUE(on_disk(fresh)) << "the unlinked-file pass, asked again";

  // The user restored or threw away the saved changes.
  ASSERT_TRUE(std::filesystem::remove(saved_file));
  CacheManager::clear_cache_to_target(UINT64_MAX, 0);
  EXPECT_FALSE(on_disk(fresh));
}

// On a drive without a server a committed file's draft is the only copy of
// its bytes. Once the head moves to a commit without the file, no tree
// shows the draft; neither the unlinked-file pass nor a clean may delete
// it, so that a reset back to the commit shows the file with its bytes.
// Once the server has taken the draft (finished), it goes like any unused
// file.
TEST_F(CacheCleanTest, ADraftACommitNamesOutlivesAResetAwayFromIt) {
  make_complete_cache_file(scene.cat);
  make_own_draft(scene.own_draft, scene.cat);  // photos/cat in the local patch
  timer(RESCAN).fire();
  ASSERT_TRUE(scene.file(scene.own_draft) && scene.file(scene.own_draft)->found);
  commit();
  const ObjectIdV1 committed = local_head();
  const uint64_t cat = scene.unlink_in_local_patch("photos/cat");
  commit();
  const ObjectIdV1 without = local_head();
  ASSERT_FALSE(ObjectIdV1::equal(committed, without));

  dispatch_inodes_change({cat});
  timer(INO_CHANGE).fire();
  drain_main_loop();
  EXPECT_TRUE(on_disk(scene.own_draft));

  reset_to(committed);
  EXPECT_EQ(CacheScene::text(blob_at("photos/cat")), CacheScene::text(scene.own_draft));
  CacheFileRef back;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, scene.own_draft, &back), FileIOResult::SUCCESS);
  CacheFileLock lock = FileIO::acquire(back);
  std::vector<uint8_t> bytes(BlobId::get_file_size(scene.cat));
  uint64_t count = 0;
  EXPECT_EQ(FileIO::read(lock, 0, bytes.size(), bytes.data(), &count), FileIOResult::SUCCESS);
  EXPECT_EQ(count, bytes.size());
  FileIO::release(&lock);
  FileIO::unref(&back, FileIO::NO_LOCK);
  drain_main_loop();

  // Away from the commit again, the cleans after the grace keep it too.
  reset_to(without);
  age_past_the_grace();
  for (uint64_t maximum : {UINT64_MAX, uint64_t{0}}) {
    SCOPED_TRACE(maximum == 0 ? "over the size" : "within the size");
    CacheManager::clear_cache_to_target(maximum, 0);
    EXPECT_TRUE(on_disk(scene.own_draft));
  }

  // The server has the bytes: the draft is an unused file again.
  {
    DriveDB::Txn txn = DriveDB::txn_begin(scene.db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    BlobDraftBuilder finished(&allocator, false, {});
    finished.set_file_size(BlobId::get_file_size(scene.cat));
    finished.set_flags(BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FINISHED);
    finished.set_finished_blob_id(scene.cat);
    ASSERT_TRUE(DriveDB::insert_blob_draft(txn, scene.own_draft, finished.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  CacheManager::clear_cache_to_target(UINT64_MAX, 0);
  EXPECT_FALSE(on_disk(scene.own_draft));
}

// A draft that only objects no head reaches name (a commit reset away
// before it was pushed, the objects a rebase leaves behind) is no commit's
// copy: nothing can show it again, and a clean takes it once it is unused.
TEST_F(CacheCleanTest, ADraftOnlyUnreachableObjectsNameGoes) {
  make_complete_cache_file(scene.cat);
  make_own_draft(scene.own_draft, scene.cat);  // photos/cat in the local patch
  timer(RESCAN).fire();
  ASSERT_TRUE(scene.file(scene.own_draft) && scene.file(scene.own_draft)->found);
  const ObjectIdV1 before = local_head();
  commit();
  reset_to(before);
  ASSERT_EQ(CacheScene::text(blob_at("photos/cat")), CacheScene::text(scene.cat));
  dispatch_inodes_change({scene.ino("photos/cat")});
  timer(INO_CHANGE).fire();
  drain_main_loop();

  age_past_the_grace();
  CacheManager::clear_cache_to_target(UINT64_MAX, 0);
  EXPECT_FALSE(on_disk(scene.own_draft));
  EXPECT_TRUE(on_disk(scene.cat));
}

TEST_F(CacheCleanTest, ClearInosDeletesEachBlobOnce) {
  // docs holds "shared" twice (readme, notes) and report below deep/er.
  const uint64_t inos[] = {scene.ino("docs")};
  EXPECT_EQ(CacheManager::clear_cache_inos({1, inos}), 4096u + 8192);
  EXPECT_FALSE(on_disk(scene.shared));
  EXPECT_FALSE(on_disk(scene.report));
  EXPECT_TRUE(on_disk(scene.other));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "2 cache files deleted, 0.01171875 MBs freed.");

  // Nothing left to delete: no summary.
  log.clear();
  EXPECT_EQ(CacheManager::clear_cache_inos({1, inos}), 0u);
  EXPECT_TRUE(log.messages().empty());
}

// Files no tree shows and whose inodes have no path go; a file with a pin
// read outstanding stays, and so does one an inode still reaches.
TEST_F(CacheCleanTest, ClearUnlinkedKeepsFilesStillReached) {
  // report's file leaves every tree, but the state's inode still has a path.
  scene.set_blobs_in_local_patch({{scene.ino("docs/deep/er/report"), scene.report, scene.other}});
  CacheManager::active_read_requests[stray] = 3;
  EXPECT_EQ(CacheManager::clear_cache_unlinked(), 0u);
  EXPECT_TRUE(log.messages().empty());
  CacheManager::active_read_requests.clear();

  EXPECT_EQ(CacheManager::clear_cache_unlinked(), 32768u);
  EXPECT_FALSE(on_disk(stray));
  for (const BlobId& blob : {scene.shared, scene.report, scene.other}) EXPECT_TRUE(on_disk(blob));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"cleared 1 unlinked cache files (32.00 kiB freed)"}));
}

// Many files at once are chosen a slice at a time: every one goes, once.
TEST_F(CacheCleanTest, ClearUnlinkedTakesManyFilesInSlices) {
  std::vector<BlobId> strays;
  for (int i = 0; i < 600; i++) strays.push_back(fixture_blob("stray " + std::to_string(i)));
  for (const BlobId& blob : strays) make_complete_cache_file(blob);
  timer(RESCAN).fire();
  log.clear();
  EXPECT_GT(CacheManager::clear_cache_unlinked(), 0u);
  for (const BlobId& blob : strays) {
    EXPECT_FALSE(on_disk(blob)) << CacheScene::text(blob);
    EXPECT_TRUE(scene.file(blob) == nullptr || !scene.file(blob)->found) << CacheScene::text(blob);
  }
  EXPECT_FALSE(on_disk(stray));
  for (const BlobId& blob : {scene.shared, scene.report, scene.other}) EXPECT_TRUE(on_disk(blob));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("cleared 601 unlinked cache files (", 0), 0u) << log.messages()[0];
}

// A file removed from its tree gives its cache file back as soon as
// nothing needs it, not at a clean after the grace: one held open goes
// with its last reference, a draft whose upload runs goes when its
// transfer is dropped and takes its committed parent along; a file that
// another name still shows stays.
TEST_F(CacheCleanTest, UnlinkedFilesAreFreedOnceNothingNeedsThem) {
  make_complete_cache_file(scene.cat);
  make_own_draft(scene.own_draft, scene.cat);  // photos/cat in the local patch
  timer(RESCAN).fire();
  ASSERT_TRUE(scene.file(scene.own_draft) && scene.file(scene.own_draft)->found);
  set_allocated({{scene.own_draft, 65536}, {scene.cat, 16384}});
  Allocator allocator;
  std::vector<ChunkState> chunks{ChunkState::UPLOADING};
  global::transfers.store(BlobTransferState::build(
      &allocator, scene.own_draft, CacheScene::DRIVE_1, BlobTransferState::SYNCED, true, false,
      {chunks.size(), chunks.data()}, {9, "photos/cat"}, nullptr, BlobId::get_file_size(scene.cat)));
  CacheFileRef held;
  ASSERT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, scene.report, &held), FileIOResult::SUCCESS);
  log.clear();

  const uint64_t report = scene.unlink_in_local_patch("docs/deep/er/report");
  const uint64_t readme = scene.unlink_in_local_patch("docs/readme");  // notes and song show it too
  const uint64_t cat = scene.unlink_in_local_patch("photos/cat");
  dispatch_inodes_change({report, readme, cat});
  timer(INO_CHANGE).fire();
  for (const BlobId& blob : {scene.report, scene.own_draft, scene.cat, scene.shared}) EXPECT_TRUE(on_disk(blob));
  // Listed until their close or their transfer's end; shared is not.
  EXPECT_EQ(CacheManager::unlinked_blobs.size(), 2u);
  EXPECT_EQ(CacheManager::unlinked_blobs.count(scene.report), 1u);
  EXPECT_EQ(CacheManager::unlinked_blobs.count(scene.own_draft), 1u);
  EXPECT_TRUE(log.messages().empty());

  FileIO::unref(&held, FileIO::NO_LOCK);
  drain_main_loop();  // the close event
  EXPECT_FALSE(on_disk(scene.report));
  EXPECT_TRUE(on_disk(scene.own_draft));

  global::transfers.erase(scene.own_draft);
  EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  timer(TRANSFERS_CHANGE_TIMER).fire();
  EXPECT_FALSE(on_disk(scene.own_draft));
  EXPECT_FALSE(on_disk(scene.cat));
  for (const BlobId& blob : {scene.shared, scene.other, stray}) EXPECT_TRUE(on_disk(blob));
  EXPECT_TRUE(CacheManager::unlinked_blobs.empty());
  for (const BlobId& blob : {scene.report, scene.own_draft, scene.cat}) {
    EXPECT_TRUE(scene.file(blob) == nullptr || !scene.file(blob)->found) << CacheScene::text(blob);
  }
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"freed 1 unlinked cache files (8.00 kiB)",
                                                       "freed 2 unlinked cache files (80.00 kiB)"}));
}

// Many unlinked files at once (an rm -rf of a large tree) are looked at in
// slices, each under a read view of its own: every one still goes, and the
// log counts them once.
TEST_F(CacheCleanTest, ManyUnlinkedFilesAllGoInSlices) {
  std::vector<BlobId> strays;
  for (int i = 0; i < 600; i++) strays.push_back(fixture_blob("stray " + std::to_string(i)));
  for (const BlobId& blob : strays) make_complete_cache_file(blob);
  timer(RESCAN).fire();
  for (const BlobId& blob : strays) ASSERT_TRUE(scene.file(blob) && scene.file(blob)->found);
  log.clear();

  CacheManager::unlinked_blobs.insert(strays.begin(), strays.end());
  CacheManager::unlinked_blobs.insert(stray);
  EXPECT_GT(CacheManager::free_unlinked_blobs(), 0u);
  EXPECT_TRUE(CacheManager::unlinked_blobs.empty());
  for (const BlobId& blob : strays) EXPECT_FALSE(on_disk(blob)) << CacheScene::text(blob);
  EXPECT_FALSE(on_disk(stray));
  for (const BlobId& blob : {scene.shared, scene.report, scene.other}) EXPECT_TRUE(on_disk(blob));
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("freed 601 unlinked cache files (", 0), 0u) << log.messages()[0];
}

// The cache files an open file leaves when its last release comes after
// it left the tree go at once, also those no rescan has found yet (a draft
// written after the unlink over the file's bytes, a file opened since the
// last rescan); a blob another file still shows stays.
TEST_F(CacheCleanTest, TheFilesAReleaseLeavesAfterTheUnlinkGoAtOnce) {
  make_complete_cache_file(scene.cat);
  scene.unlink_in_local_patch("photos/cat");
  const BlobId written_after = BlobId::create(scene.own_machine, 41);
  make_own_draft(written_after, scene.cat);
  for (const BlobId& blob : {scene.cat, written_after}) {
    ASSERT_TRUE(scene.file(blob) == nullptr || !scene.file(blob)->found) << CacheScene::text(blob);
  }
  log.clear();

  CacheManager::free_left_tree_files({written_after, scene.cat, scene.shared});
  EXPECT_FALSE(on_disk(written_after));
  EXPECT_FALSE(on_disk(scene.cat));
  EXPECT_TRUE(on_disk(scene.shared)) << "other files show it";
  EXPECT_TRUE(CacheManager::unlinked_blobs.empty());
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("freed 2 unlinked cache files (", 0), 0u) << log.messages()[0];
}

// The clean timer: 30 s after start, never moved later, then one interval
// after the end of each clean.
TEST_F(CacheCleanTest, CleanTimerIsNeverMovedLater) {
  const int64_t armed = CacheManager::time_next_clean;
  EXPECT_EQ(armed, CacheManager::time_last_clean + CacheManager::FIRST_CLEAN_DELAY_MS);
  const int starts = timer(CLEAN).starts;
  CacheManager::clean_timer_set(CacheManager::FIRST_CLEAN_DELAY_MS + 1);
  CacheManager::clean_timer_set(CacheManager::FIRST_CLEAN_DELAY_MS);
  EXPECT_EQ(timer(CLEAN).starts, starts);
  EXPECT_EQ(CacheManager::time_next_clean, armed);

  // Earlier re-arms; a time already past is moved to the next ms.
  CacheManager::clean_timer_set(1000);
  EXPECT_EQ(CacheManager::time_next_clean, fixture_now + 1);
  EXPECT_EQ(timer(CLEAN).last_delay_ms, 1);

  {
    DriveDB::Txn txn = DriveDB::txn_begin(scene.db(), DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_cache_clean_interval(txn, 7000));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  fixture_now += 5;
  timer(CLEAN).fire();
  EXPECT_EQ(CacheManager::time_last_clean, fixture_now);
  EXPECT_EQ(CacheManager::time_next_clean, fixture_now + 7000);
  EXPECT_EQ(timer(CLEAN).last_delay_ms, 7000);
  EXPECT_TRUE(CacheManager::timer_flags().clean_timer_active);
}

// The clean reads the maximum in MiB: 0 clears every clearable file.
TEST_F(CacheCleanTest, CleanUsesTheStoredMaximum) {
  set_last_access(scene.shared, 4000);
  set_last_access(scene.report, 3000);
  set_last_access(scene.other, 2000);
  set_last_access(stray, 1000);
  CacheManager::clean();
  EXPECT_TRUE(on_disk(scene.report));
  {
    DriveDB::Txn txn = DriveDB::txn_begin(scene.db(), DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_max_cache_size(txn, 0));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  CacheManager::clean();
  for (const BlobId& blob : {scene.shared, scene.report, scene.other, stray}) EXPECT_FALSE(on_disk(blob));
}

}  // namespace
}  // namespace cache_test
