// Walking the cache directories, and converting legacy meta files.
#include <sys/stat.h>

#include "common/file_io/file_io_cache_iterator.h"
#include "file_io_fixture.h"

namespace {

using enum FileIOResult;

struct Visit {
  BlobId blob_id;
  bool data_elsewhere;
};

class Recorder : public FileIOCacheIterator::Delegate {
 public:
  std::vector<Visit> visits;
  int stop_after = -1;  // return false on this visit (0-based)
  bool visit(const BlobId& blob_id, bool data_elsewhere) override {
    visits.push_back({blob_id, data_elsewhere});
    // The visit is recorded before this test, so with stop_after 0 the first visit makes the size
    // 1 and returns false. A negative value lets the walk run to its end.
    return stop_after < 0 || static_cast<int>(visits.size()) <= stop_after;
  }
};

class FileIOIteratorTest : public FileIOTest {
 protected:
  // Committed blobs in prefix ab and cd, one with class 254, and two own
  // drafts; returns them in the order of a walk with both roots the same.
  std::vector<BlobId> populate() {
    // The first hash byte picks the directory under cache, so a and b share ab while c gets cd.
    BlobId a = BlobId::create(0, 3000, make_hash(0xab, 0x01));
    BlobId b = BlobId::create(254, 5000, make_hash(0xab, 0x02));
    BlobId c = BlobId::create(0, 7000, make_hash(0xcd, 0x03));
    write_files(a, 3000, {2});
    write_files(b, 5000, {2});
    write_files(c, 7000, {0});
    write_files(draft(0x1f), 100, {2});
    write_files(draft(0x20), 200, {2});
    return {a, b, c, draft(0x1f), draft(0x20)};
  }
  // Takes both lists by value because it sorts them; the caller's order survives.
  static void expect_visits(std::vector<Visit> got, std::vector<BlobId> want, bool data_elsewhere) {
    // Directory order is the system's; compare as sets in id order.
    auto less = [](const Visit& x, const Visit& y) { return BlobId::cmp(x.blob_id, y.blob_id) < 0; };
    std::sort(got.begin(), got.end(), less);
    std::sort(want.begin(), want.end(), [](const BlobId& x, const BlobId& y) { return BlobId::cmp(x, y) < 0; });
    // Guards the indexing below. It leaves only this helper on failure, so the calling test goes
    // on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_TRUE(BlobId::equal(got[i].blob_id, want[i])) << i;
      EXPECT_EQ(got[i].data_elsewhere, data_elsewhere) << i;
    }
  }
};

TEST_F(FileIOIteratorTest, SameRootVisitsEveryPairOnce) {
  std::vector<BlobId> blobs = populate();
  // Things to ignore: a directory zz, odd names, a 70-character name
  // without '-', a data file without its meta file.
  ::mkdir(dir_.file("cache/zz").c_str(), 0700);
  write_whole(dir_.file("cache/zz/") + std::string(62, 'a') + ".meta", {1});
  write_whole(dir_.file("cache/ab/short.meta"), {1});
  write_whole(dir_.file("cache/ab/") + std::string(62, 'b') + "x00.meta", {1});
  // The walk goes by meta files, so a data file alone, here or in outbound, gives no visit.
  write_whole(dir_.file("cache/ab/") + std::string(62, 'c') + ".data", {1});
  write_whole(dir_.file("outbound/00000000000021.data"), {1});

  Recorder recorder;
  // Sets the three lowest bits of the mask, which covers the committed blobs and the own drafts.
  EXPECT_TRUE(FileIOCacheIterator::iterate(7, &recorder));
  expect_visits(recorder.visits, blobs, false);

  Recorder inbound_only;
  // populate makes only committed blobs and own drafts, so this walk finds nothing, and that still
  // counts as success.
  EXPECT_TRUE(FileIOCacheIterator::iterate(FileIOCacheIterator::INBOUND, &inbound_only));
  EXPECT_TRUE(inbound_only.visits.empty());
}

TEST_F(FileIOIteratorTest, AFalseVisitStopsTheWholeWalk) {
  populate();
  Recorder recorder;
  recorder.stop_after = 0;
  EXPECT_FALSE(FileIOCacheIterator::iterate(7, &recorder));
  ASSERT_EQ(recorder.visits.size(), 1u);
  // Five blobs in three directories were waiting, so the stop reaches past the current directory.
  // The first visit being a committed blob shows that drafts are not walked first.
  EXPECT_TRUE(BlobId::is_committed(recorder.visits[0].blob_id));
}

class FileIOSeparateRootsTest : public FileIOIteratorTest {
 protected:
  std::string data_root() const override { return data_dir_.path(); }
  // Constructed after the base fixtures, so data_root() gives this path from SetUp on but not
  // inside a base constructor.
  ScratchDirectory data_dir_;
};

TEST_F(FileIOSeparateRootsTest, DataFilesAreLookedUpUnderTheDataRoot) {
  std::vector<BlobId> blobs = populate();
  BlobId without_data = BlobId::create(0, 9, make_hash(0xab, 0x04));
  write_files(without_data, 9, {0});
  // Leaves a committed meta file without data. The blob is not added to the expected list, because
  // the walk must pass over it.
  std::remove(data_path(without_data).c_str());
  // An external draft has a meta file only.
  std::string outside = dir_.file("outside");
  write_whole(outside, std::vector<uint8_t>(12345, 1));
  CacheFileRef ref;
  ASSERT_EQ(FileIO::create_external(FileIO::NO_LOCK, draft(0x30), os_path(outside), &ref), SUCCESS);
  unref(&ref);
  // Unlike the committed blob above, a draft with no data file under the data root is still
  // visited.
  blobs.push_back(draft(0x30));

  Recorder recorder;
  EXPECT_TRUE(FileIOCacheIterator::iterate(7, &recorder));
  expect_visits(recorder.visits, blobs, true);
  // Committed blobs of one prefix come in blob order, with the data
  // file's length as size.
  std::vector<BlobId> prefix_ab;
  // Reads the visits in the order they came, since expect_visits sorted copies. The checks below
  // rely on that: 3000 must come before 5000.
  for (const Visit& visit : recorder.visits) {
    if (BlobId::is_committed(visit.blob_id) && visit.blob_id.hash.bytes[0] == 0xab) prefix_ab.push_back(visit.blob_id);
  }
  ASSERT_EQ(prefix_ab.size(), 2u);
  EXPECT_EQ(BlobId::get_file_size(prefix_ab[0]), 3000u);
  EXPECT_EQ(BlobId::get_storage_class(prefix_ab[1]), 254);
  EXPECT_EQ(BlobId::get_file_size(prefix_ab[1]), 5000u);
}

TEST_F(FileIOIteratorTest, BlankPaddedDraftNamesAreRespelled) {
  const std::string padded = "     " + std::string("    1f2e3");  // "%14llx"
  ASSERT_EQ(padded.size(), 14u);
  write_files(draft(0x1f2e3), 100, {2});
  // The files are created under the usual zero-padded name and then both moved to the blank-padded
  // one, as the helpers can't write that spelling.
  std::rename(meta_path(draft(0x1f2e3)).c_str(), dir_.file("outbound/" + padded + ".meta").c_str());
  std::rename(data_path(draft(0x1f2e3)).c_str(), dir_.file("outbound/" + padded + ".data").c_str());

  Recorder recorder;
  EXPECT_TRUE(FileIOCacheIterator::iterate(FileIOCacheIterator::OUTBOUND, &recorder));
  ASSERT_EQ(recorder.visits.size(), 1u);
  EXPECT_TRUE(BlobId::equal(recorder.visits[0].blob_id, draft(0x1f2e3)));
  // The walk renames on disk, meta and data file alike, besides reporting the right id.
  EXPECT_TRUE(path_exists(dir_.file("outbound/0000000001f2e3.meta")));
  EXPECT_TRUE(path_exists(dir_.file("outbound/0000000001f2e3.data")));
  EXPECT_FALSE(path_exists(dir_.file("outbound/" + padded + ".meta")));
}

class FileIOMigrationTest : public FileIOTest {
 protected:
  // A meta file of the older layout: 56-byte header, then the groups.
  void write_legacy(const BlobId& id, uint64_t size, const std::vector<int64_t>& group_times) {
    // Each group takes 16 bytes, so three groups make 56 + 48 = 104.
    std::vector<uint8_t> bytes(56 + 16 * group_times.size(), 0);
    uint32_t write_count = 7, present = static_cast<uint32_t>(group_times.size());
    BlobId parent = committed(1, 0x99);
    std::memcpy(bytes.data(), &size, 8);
    std::memcpy(bytes.data() + 8, &write_count, 4);
    std::memcpy(bytes.data() + 12, &present, 4);
    // The 40 bytes of the parent id fill the header from 16 up to 56, where the groups begin.
    std::memcpy(bytes.data() + 16, &parent, 40);
    for (size_t g = 0; g < group_times.size(); g++) {
      // The first state byte of the group, with its time 8 bytes further on: for group 1 these are
      // bytes 72 and 80. One page per group is marked, which agrees with the present count.
      bytes[56 + 16 * g] = 2;
      std::memcpy(bytes.data() + 56 + 16 * g + 8, &group_times[g], 8);
    }
    make_parent_dir(meta_path(id));
    write_whole(meta_path(id), bytes);
    // Needed for the conversion to happen at all: a committed meta file without its data file is
    // left as it is.
    write_whole(data_path(id), std::vector<uint8_t>(size, 0));
  }
  bool migrate(std::string* out) {
    // The migration reports its errors on standard output. Nothing between here and the end of the
    // capture can leave the function early.
    testing::internal::CaptureStdout();
    bool ok = FileIO::migrate_meta_files(os_path(dir_.path()), machine_id_);
    *out = testing::internal::GetCapturedStdout();
    return ok;
  }
};

TEST_F(FileIOMigrationTest, LegacyHeadersAreConverted) {
  BlobId three_groups = committed(20 * CACHE_PAGE_SIZE, 0x61);
  // The latest time sits in the middle group, so the header's last_access of 9 can come only from
  // looking at all the groups, not just the first or last.
  write_legacy(three_groups, 20 * CACHE_PAGE_SIZE, {5, 9, 7});
  // No groups at all, so there is no time to take over and last_access becomes 0.
  write_legacy(draft(1), 0, {});
  BlobId current = committed(100, 0x62);
  write_files(current, 100, {2});
  // Already in the current layout; it must come through the migration byte for byte the same.
  std::vector<uint8_t> current_bytes = read_whole(meta_path(current));
  BlobId no_data = committed(100, 0x63);
  write_legacy(no_data, 100, {1});
  std::remove(data_path(no_data).c_str());
  std::vector<uint8_t> no_data_bytes = read_whole(meta_path(no_data));

  std::string out;
  ASSERT_TRUE(migrate(&out)) << out;
  EXPECT_EQ(read_whole(meta_path(current)), current_bytes);
  EXPECT_EQ(read_whole(meta_path(no_data)), no_data_bytes);  // never visited

  std::vector<uint8_t> converted = read_whole(meta_path(three_groups));
  // Converted files have this size whatever the old one was: 104 bytes here and 56 for the empty
  // draft.
  ASSERT_EQ(converted.size(), 16384u);
  auto* header = reinterpret_cast<const CacheFileMeta*>(converted.data());
  EXPECT_TRUE(CacheFileMeta::has_signature(header));
  EXPECT_EQ(header->size, 20 * CACHE_PAGE_SIZE);
  EXPECT_EQ(header->write_count, 7u);
  EXPECT_EQ(header->present_pages, 3u);
  EXPECT_EQ(header->last_access, 9);
  EXPECT_TRUE(BlobId::equal(header->parent_blob_id, committed(1, 0x99)));
  EXPECT_EQ(header->page_groups()[0].states[0], 2);
  EXPECT_EQ(header->page_groups()[1].last_access, 9);
  EXPECT_EQ(header->page_groups()[2].last_access, 7);

  std::vector<uint8_t> empty = read_whole(meta_path(draft(1)));
  ASSERT_EQ(empty.size(), 16384u);
  EXPECT_EQ(reinterpret_cast<const CacheFileMeta*>(empty.data())->last_access, 0);

  // The converted files open as cache files.
  CacheFileRef ref = open_existing(three_groups);
  EXPECT_TRUE(ref.cache_file && ref.cache_file->has_meta());
  FileIO::unref(&ref, FileIO::NO_LOCK);
  runtime_.take_events();
}

TEST_F(FileIOMigrationTest, FailuresStopTheMigration) {
  BlobId short_file = committed(100, 0x71);
  write_legacy(short_file, 100, {});
  // 40 bytes can't hold the 56-byte header. The data file from write_legacy stays, so the
  // migration does reach this meta file and fails on reading it.
  write_whole(meta_path(short_file), std::vector<uint8_t>(40, 1));
  std::string out;
  EXPECT_FALSE(migrate(&out));
  EXPECT_NE(out.find("Couldn't read meta file: " + meta_path(short_file)), std::string::npos) << out;
  // Both files have to go, or the second migration could stop here again instead of at the
  // leftover.
  std::remove(meta_path(short_file).c_str());
  std::remove(data_path(short_file).c_str());

  // A leftover from an interrupted run.
  BlobId legacy = committed(100, 0x72);
  write_legacy(legacy, 100, {3});
  std::vector<uint8_t> before = read_whole(meta_path(legacy));
  // Takes the 62 characters of the name before the extension, so the leftover has the very path
  // that the migration wants to create.
  write_whole(dir_.path() + "/cache/72/" + meta_path(legacy).substr(meta_path(legacy).rfind('/') + 1, 62) +
                  ".meta-new",
              {1});
  EXPECT_FALSE(migrate(&out));
  EXPECT_NE(out.find("Couldn't create file: "), std::string::npos) << out;
  // Creating the new file fails before the old one is touched, so the legacy meta file is intact.
  EXPECT_EQ(read_whole(meta_path(legacy)), before);
}

}  // namespace
