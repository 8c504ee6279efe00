// File names of every kind of blob, meta lengths and meta resizing.
#include "file_io_fixture.h"

namespace {

// Pins how a blob's id becomes its file names and how its size becomes the length of its meta
// file, which grows in steps of page capacity. The length and signature cases call static
// functions on their own, while the name, directory and resize cases run against the store that
// the fixture initialises. The store's roots are shared state, so the case that moves them also
// puts them back.
TEST(CacheFileMetaTest, MetaLengthFollowsPageCapacity) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t size;
    uint64_t length;
  } cases[] = {
      {0, 16384},
      {1, 16384},
      {4096 * CACHE_PAGE_SIZE, 16384},          // 64 MiB
      {4096 * CACHE_PAGE_SIZE + 1, 32768},      // 4097 pages
      {8192 * CACHE_PAGE_SIZE, 32768},          // 128 MiB
      {8193 * CACHE_PAGE_SIZE, 49152},          // 16384 pages of capacity: 1024 + 32768
      {16384 * CACHE_PAGE_SIZE, 49152},
      {1024 * MiB, 147456},                     // 65536 pages: 1024 + 131072
  };
  // For example, 4097 pages need a capacity of 8192; at two bytes a page plus 1024 that is 17408,
  // rounded up to 32768. Even an empty blob gets the smallest file.
  for (const Case& c : cases) EXPECT_EQ(compute_meta_file_size(c.size), c.length) << c.size;
}

TEST(CacheFileMetaTest, SignatureComparesAllSixteenBytes) {
  uint8_t header[16];
  std::memcpy(header, CacheFileMeta::SIGNATURE, 16);
  EXPECT_TRUE(CacheFileMeta::has_signature(header));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header), 8), "VEMRAFS!");
  // Byte 12 lies behind the eight readable characters, so a check of the text alone would still
  // pass here.
  header[12] = 1;
  EXPECT_FALSE(CacheFileMeta::has_signature(header));
}

class FileIONamesTest : public FileIOTest {};

TEST_F(FileIONamesTest, NamesOfEveryKindOfBlob) {
  Hash content;
  // From the third byte on, each byte equals its index, so a swapped or dropped byte changes the
  // expected name.
  for (int i = 0; i < 32; i++) content.bytes[i] = static_cast<uint8_t>(i == 0 ? 0xab : i == 1 ? 0x12 : i);
  std::string hex = "ab12";
  for (int i = 2; i < 32; i++) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02x", i);
    hex += two;
  }
  Hash other_machine = make_hash(0x77, 0x33);
  std::string other_hex = "77" + std::string(62, '3');

  struct Case {
    BlobId id;
    std::string relative;
  } cases[] = {
      {BlobId::create(0, 1000, content), "cache/ab/" + hex.substr(2)},
      {BlobId::create(254, 1000, content), "cache/ab/" + hex.substr(2) + "-fe"},
      {BlobId::create(7, 1000, content), "cache/ab/" + hex.substr(2) + "-07"},
      // "%014llx": fourteen digits.
      {BlobId::create(machine_id_, 0x1f), "outbound/0000000000001f"},
      {BlobId::create(machine_id_, 0xabcdef0123456), "outbound/0abcdef0123456"},
      {BlobId::create(other_machine, 0x1f), "inbound/" + other_hex + "-0000000000001f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(meta_path(c.id), dir_.path() + "/" + c.relative + ".meta");
    EXPECT_EQ(data_path(c.id), dir_.path() + "/" + c.relative + ".data");
  }
  // Two of the 64 hex digits name the directory; the other 62 stay in the file name.
  EXPECT_EQ(cases[0].relative.size() - strlen("cache/ab/"), 62u);
}

TEST_F(FileIONamesTest, InitMakesTheThreeDirectoriesUnderBothRoots) {
  ScratchDirectory other;
  // The roots themselves must exist.
  EXPECT_FALSE(FileIO::init(os_path(dir_.file("missing")), os_path(other.path()), machine_id_));
  ASSERT_TRUE(::mkdir(dir_.file("m2").c_str(), 0700) == 0);
  ASSERT_TRUE(FileIO::init(os_path(dir_.file("m2")), os_path(other.path()), machine_id_));
  for (const char* name : {"cache", "inbound", "outbound"}) {
    struct stat st;
    EXPECT_EQ(::stat((dir_.file("m2") + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(::stat((other.path() + "/" + name).c_str(), &st), 0) << name;
  }
  // Returns the store to the fixture's roots, since init replaced them for the whole process.
  ASSERT_TRUE(FileIO::init(os_path(meta_root()), os_path(data_root()), machine_id_));
}

TEST_F(FileIONamesTest, ResizeMetaFileChangesLengthOnlyAcrossCapacities) {
  constexpr uint64_t MiB = 1 << 20;
  BlobId id = draft(1);
  CacheFileRef ref;
  ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, id, BLOB_NONE, CacheFileRef(), MiB, &ref), FileIOResult::SUCCESS);
  CacheFile* file = ref.cache_file;
  CacheFileLock lock = FileIO::acquire(ref);
  // Marks a page that lies within the smallest capacity, so its state has to survive both growing
  // and shrinking.
  file->meta()->lookup_page_state(3)[0] = 2;

  EXPECT_TRUE(FileIOInternal::resize_meta_file(file, MiB, 64 * MiB));
  EXPECT_EQ(path_size(meta_path(id)), 16384u);
  EXPECT_TRUE(FileIOInternal::resize_meta_file(file, 64 * MiB, 64 * MiB + 1));
  EXPECT_EQ(path_size(meta_path(id)), 32768u);
  // 200 MiB is 12800 pages, which takes a capacity of 16384 and so 49152 bytes.
  EXPECT_TRUE(FileIOInternal::resize_meta_file(file, 64 * MiB + 1, 200 * MiB));
  EXPECT_EQ(path_size(meta_path(id)), 49152u);
  EXPECT_TRUE(FileIOInternal::resize_meta_file(file, 200 * MiB, MiB));
  EXPECT_EQ(path_size(meta_path(id)), 16384u);
  // The mapping moved; what it held before stays.
  EXPECT_EQ(*file->meta()->lookup_page_state(3), 2);
  EXPECT_TRUE(CacheFileMeta::has_signature(file->meta()));
  *file->meta()->lookup_page_state(3) = 0;
  FileIO::release(&lock);
  unref(&ref);
}

}  // namespace
