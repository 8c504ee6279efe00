/*
 * Exercises the blob store on a scratch directory: names are parsed to their canonical text,
 * content is streamed in through a ByteReader, and the store keeps it only if it agrees with what
 * the name promises. The fixture sets up an initialised store for each of its tests and turns text
 * into parsed names, while reader_of supplies content in small pieces, so the store has to go on
 * reading after short reads. The name parser is also tested by itself, without a store.
 */
#include "blob_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace test_server {
namespace {

// MD5 of "abc" (RFC 1321 test suite).
constexpr char kAbcMd5[] = "900150983cd24fb0d6963f7d28e17f72";
// Content hashes computed independently (python hashlib): one chunk hashes
// to SHA-256(MD5(content)); two chunks to SHA-256 of their two node hashes.
constexpr char kAbcBlobHash[] = "46e7e78bfc6972ccb3a94d62b387cd63bad9a94946df9c7caba1948664db0c62";
// Belongs to the exact bytes that BlobHashCoversEveryEightMebibyteChunk builds; a change to their
// length or pattern there needs a new value here.
constexpr char kTwoChunkBlobHash[] = "80bc9be50dbf946a6672af04dd818a7441f8cf7d37405372484895a116ebea38";

// Copies of the returned function share one offset, so the content can be read through once only.
// With the default piece and a large enough buffer, "any length" (10 bytes) arrives as 7, then 3,
// then 0 for the end.
ByteReader reader_of(const std::string& content, size_t piece = 7) {
  auto offset = std::make_shared<size_t>(0);
  return [content, offset, piece](char* out, size_t n) -> int64_t {
    size_t take = std::min({n, piece, content.size() - *offset});
    std::memcpy(out, content.data() + *offset, take);
    *offset += take;
    return static_cast<int64_t>(take);
  };
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Names starting with a dot are skipped, which leaves out "." and "..". A directory that cannot be
// opened gives -1, so a check for 0 entries fails instead of passing by accident.
int count_entries(const std::string& dir) {
  int count = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* entry = readdir(d)) count += entry->d_name[0] != '.';
  closedir(d);
  return count;
}

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(store.init(&error)) << error;
  }
  ChunkName chunk(const std::string& text) {
    ChunkName name;
    EXPECT_TRUE(parse_chunk_name(text, &name)) << text;
    return name;
  }
  BlobName blob(const std::string& text) {
    BlobName name;
    EXPECT_TRUE(parse_blob_name(text, &name)) << text;
    return name;
  }

  // Must be declared before store, whose initialiser uses it; it is then also destroyed after the
  // store.
  ScratchDirectory scratch;
  BlobStore store{scratch.file("root")};
};

TEST_F(BlobStoreTest, StoresAChunkOnlyWhenLengthAndMd5Agree) {
  const ChunkName abc = chunk(std::string("3-") + kAbcMd5);
  struct Case {
    const char* what;
    ByteReader reader;
    PutResult expected;
  };
  // "abd" has the promised 3 bytes, so only the MD5 can refuse it. The next two bodies are one
  // byte off, and the last reader reports failure with a negative result.
  const Case refused[] = {
      {"other content", reader_of("abd"), PutResult::DIGEST_MISMATCH},
      {"short body", reader_of("ab"), PutResult::LENGTH_MISMATCH},
      {"long body", reader_of("abcd"), PutResult::LENGTH_MISMATCH},
      {"source fails", [](char*, size_t) -> int64_t { return -1; }, PutResult::READ_FAILED},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(store.put_chunk("team/drive", abc, c.reader), c.expected) << c.what;
    EXPECT_FALSE(store.exists("team/drive", ObjectKind::CHUNK, abc.text)) << c.what;
  }
  EXPECT_EQ(count_entries(scratch.file("root/tmp")), 0) << "refused uploads leave nothing behind";

  ASSERT_EQ(store.put_chunk("team/drive", abc, reader_of("abc")), PutResult::OK);
  StoredObject object;
  ASSERT_TRUE(store.open("team/drive", ObjectKind::CHUNK, abc.text, &object));
  EXPECT_EQ(object.size(), 3u);
  char bytes[3];
  EXPECT_EQ(object.read_at(1, bytes, 2), 2);
  EXPECT_EQ(std::string(bytes, 2), "bc");
  // Chunks belong to their drive.
  EXPECT_FALSE(store.exists("team/other", ObjectKind::CHUNK, abc.text));
}

TEST_F(BlobStoreTest, MainBlobMustHashToItsId) {
  // The hash is that of "abc": "abd" fails on its content, and below it a promised size of 4 fails
  // although the hash would match.
  EXPECT_EQ(store.put_blob("d", blob(std::string("main-3-") + kAbcBlobHash), reader_of("abd")),
            PutResult::DIGEST_MISMATCH);
  EXPECT_EQ(store.put_blob("d", blob(std::string("main-4-") + kAbcBlobHash), reader_of("abc")),
            PutResult::LENGTH_MISMATCH);
  EXPECT_EQ(store.put_blob("d", blob(std::string("main-3-") + kAbcBlobHash), reader_of("abc")), PutResult::OK);
  // Unhashed ids only promise a size; drafts promise nothing.
  EXPECT_EQ(store.put_blob("d", blob(std::string("unhashed-3-") + kAbcBlobHash), reader_of("xyz")), PutResult::OK);
  EXPECT_EQ(store.put_blob("d", blob(std::string("draft-") + kAbcBlobHash + "-2a"), reader_of("any length")),
            PutResult::OK);
}

TEST_F(BlobStoreTest, BlobHashCoversEveryEightMebibyteChunk) {
  std::string content(8 * 1024 * 1024 + 3, '\0');
  // 8388608 is no multiple of 251 (the remainder is 188), so the three bytes of the second chunk
  // are 188, 189 and 190, not a repeat of the first chunk's start.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  BlobName name = blob("main-" + std::to_string(content.size()) + "-" + kTwoChunkBlobHash);
  ASSERT_EQ(store.put_blob("d", name, reader_of(content, 100000)), PutResult::OK);
  EXPECT_EQ(read_file(store.object_path("d", ObjectKind::BLOB, name.text)), content);
}

TEST_F(BlobStoreTest, DrivePathsStayInsideTheStore) {
  const ChunkName abc = chunk(std::string("3-") + kAbcMd5);
  for (const char* drive : {"../..", "a/../../b", ""}) {
    std::string path = store.object_path(drive, ObjectKind::CHUNK, abc.text);
    std::string drives = scratch.file("root/drives/");
    ASSERT_EQ(path.substr(0, drives.size()), drives);
    // The first slash after the prefix must be the one that starts "/chunk/": the whole drive
    // name, slashes included, has become a single path component.
    EXPECT_EQ(path.find('/', drives.size()), path.find("/chunk/", drives.size())) << drive;
    EXPECT_EQ(store.put_chunk(drive, abc, reader_of("abc")), PutResult::OK) << drive;
  }
  EXPECT_EQ(count_entries(scratch.file("root/drives")), 3);
}

TEST(BlobNames, ParseToCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
  };
  const std::string hash(64, 'a');
  const std::string md5(32, 'b');
  const Case chunks[] = {
      {"3-900150983CD24FB0D6963F7D28E17F72", "3-900150983cd24fb0d6963f7d28e17f72"},
      {"8388608-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "8388608-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
      {"8388609-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", nullptr},  // longer than a chunk
      {"0-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", nullptr},
      {"-1-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", nullptr},
      {"3-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", nullptr},  // 31 digits
      {"3-../bbbbbbbbbbbbbbbbbbbbbbbbbbbbb", nullptr},
      {"x3-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", nullptr},
  };
  for (const auto& c : chunks) {
    ChunkName name;
    ASSERT_EQ(parse_chunk_name(c.text, &name), c.canonical != nullptr) << c.text;
    if (c.canonical) {
      EXPECT_EQ(name.text, c.canonical);
    }
  }
  BlobName name;
  ASSERT_TRUE(parse_blob_name("main-12-" + std::string(64, 'A'), &name));
  EXPECT_EQ(name.text, "main-12-" + hash);
  EXPECT_EQ(name.size, 12);
  ASSERT_TRUE(parse_blob_name("draft-" + hash + "-2a", &name));
  EXPECT_EQ(name.text, "draft-" + hash + "-0000000000002a");
  // The same name object held 12 from an earlier parse, so -1 shows that a draft sets the size
  // anew.
  EXPECT_EQ(name.size, -1);
  EXPECT_FALSE(parse_blob_name("main-5-" + hash.substr(1), &name));
  EXPECT_FALSE(parse_blob_name("draft-local-2a", &name));
  EXPECT_FALSE(parse_blob_name("../main-5-" + hash, &name));
}

}  // namespace
}  // namespace test_server
