/*
 * Checks the records that BlobFingerprint::compute_v1 builds: a version byte, a byte with the
 * record's total size, six bytes of file size, then a digest. FakeFile hands out generated bytes
 * and logs the ranges asked for, so a test can compare both which windows were read and what was
 * hashed. expected_digest recomputes the MD5 independently from the same content. The later tests
 * carry records through the text form and back, and give malformed text and damaged sizes to the
 * parser and the validator.
 */
#include "abstract/types/blob_fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

#include "support/hex.h"

namespace {

constexpr uint64_t K = 1024;

// Serves a generated file and records every read.
class FakeFile : public BlobFingerprint::ReadDelegate {
 public:
  explicit FakeFile(uint64_t size) : content_(size) {
    // The i * 7 term repeats every 256 bytes, so alone it would make all 16 KiB pages alike, and
    // reading the wrong page would go unnoticed in the digest. Adding i >> 12 raises each page by
    // 4: byte 0 is 0, byte 16384 is 4. Up to 64 pages stay distinct, which just covers the largest
    // case of 1024 KiB.
    for (uint64_t i = 0; i < size; ++i) content_[i] = uint8_t(i * 7 + (i >> 12));
  }
  bool read(uint64_t start, uint64_t end, uint8_t* buffer) override {
    reads.push_back({start, end});
    // The read is logged before this check, so the first read compares against 1 and the default 0
    // matches none. A failing read stays in the log and leaves the buffer untouched.
    if (short_read_at == reads.size()) return false;
    std::copy(content_.begin() + long(start), content_.begin() + long(end), buffer);
    return true;
  }
  const std::vector<uint8_t>& content() const { return content_; }

  std::vector<std::pair<uint64_t, uint64_t>> reads;
  size_t short_read_at = 0;  // 1-based read that fails; 0 for none

 private:
  std::vector<uint8_t> content_;
};

// Oracle: OpenSSL's one-shot MD5 over the size word and the named windows.
std::string expected_digest(const FakeFile& file, const std::vector<std::pair<uint64_t, uint64_t>>& windows) {
  std::vector<uint8_t> input(8);
  uint64_t size = file.content().size();
  // The size goes in least significant byte first: 131073 is 0x20001 and gives 01 00 02 followed
  // by five zero bytes.
  for (int i = 0; i < 8; ++i) input[i] = uint8_t(size >> (8 * i));
  for (auto [start, end] : windows) input.insert(input.end(), file.content().begin() + long(start), file.content().begin() + long(end));
  uint8_t digest[16];
  EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_md5(), nullptr);
  return test_hex::encode(digest, 16);
}

std::string digest_of(const BlobFingerprint* record) {
  ConstArray<unsigned char> digest = BlobFingerprint::digest(record);
  return test_hex::encode(digest.data, digest.size);
}

TEST(BlobFingerprint, EmptyFileIsMd5OfEightZeroBytes) {
  AllocatorFixed<256> a;
  FakeFile file(0);
  BlobFingerprint* record = BlobFingerprint::compute_v1(&a, 0, file);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(file.reads.empty());
  EXPECT_EQ(test_hex::encode(record, BlobFingerprint::size_of(record)),
            "0118000000000000" "7dea362b3fac8e00956a4952a3d4f474");
}

// Small files are read page by page; larger ones in six windows around the
// start, the middle page boundary and the end.
TEST(BlobFingerprint, WindowsFollowTheFileSize) {
  // In this table 128 KiB is the largest size read page by page; one byte more switches to
  // windows. 131073 bytes make nine pages, the middle boundary lies 9 / 2 = 4 pages in, at 64 KiB,
  // and the last window is a single byte.
  struct Case {
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> windows;
  } cases[] = {
      {5, {{0, 5}}},
      {16 * K + 1, {{0, 16 * K}, {16 * K, 16 * K + 1}}},
      {128 * K, {{0, 16 * K}, {16 * K, 32 * K}, {32 * K, 48 * K}, {48 * K, 64 * K},
                 {64 * K, 80 * K}, {80 * K, 96 * K}, {96 * K, 112 * K}, {112 * K, 128 * K}}},
      {131073, {{0, 16 * K}, {16 * K, 32 * K}, {48 * K, 64 * K}, {64 * K, 80 * K},
                {112 * K, 128 * K}, {128 * K, 131073}}},
      // 64 pages: the middle boundary at 32 pages, the last page full.
      {1024 * K, {{0, 16 * K}, {16 * K, 32 * K}, {496 * K, 512 * K}, {512 * K, 528 * K},
                  {992 * K, 1008 * K}, {1008 * K, 1024 * K}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    AllocatorFixed<256> a;
    FakeFile file(c.size);
    BlobFingerprint* record = BlobFingerprint::compute_v1(&a, c.size, file);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(file.reads, c.windows);
    EXPECT_EQ(BlobFingerprint::version(record), 1);
    EXPECT_EQ(BlobFingerprint::size_of(record), 24);
    EXPECT_EQ(BlobFingerprint::file_size(record), c.size);
    EXPECT_EQ(digest_of(record), expected_digest(file, c.windows));
  }
}

TEST(BlobFingerprint, FailedReadGivesNoFingerprint) {
  // A file of 131073 bytes takes six reads, so these are the first and the last one.
  for (size_t failing : {1, 6}) {
    SCOPED_TRACE(failing);
    AllocatorFixed<256> a;
    FakeFile file(131073);
    file.short_read_at = failing;
    EXPECT_EQ(BlobFingerprint::compute_v1(&a, 131073, file), nullptr);
    EXPECT_EQ(file.reads.size(), failing);  // nothing read after the failure
  }
}

TEST(BlobFingerprint, TextRoundTrip) {
  AllocatorFixed<1024> a;
  FakeFile file(5);
  BlobFingerprint* record = BlobFingerprint::compute_v1(&a, 5, file);
  ConstArray<char> text = BlobFingerprint::to_string(&a, record);
  EXPECT_EQ(to_string_view(text), "bfp-v1-5-" + digest_of(record));
  EXPECT_EQ(text.data[text.size], '\0');
  BlobFingerprint* parsed = BlobFingerprint::from_string(&a, text);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(test_hex::encode(parsed, 24), test_hex::encode(record, 24));

  // Other versions and digest lengths keep their shape; hex may be upper case.
  BlobFingerprint* other = BlobFingerprint::from_string(&a, str("bfp-v255-281474976710655-AB00"));
  ASSERT_NE(other, nullptr);
  // The size byte 0a is 8 header bytes plus 2 digest bytes, and 281474976710655 is 2^48 - 1, which
  // fills all six file size bytes.
  EXPECT_EQ(test_hex::encode(other, BlobFingerprint::size_of(other)), "ff0affffffffffff" "ab00");
  EXPECT_EQ(to_string_view(BlobFingerprint::to_string(&a, other)), "bfp-v255-281474976710655-ab00");
}

TEST(BlobFingerprint, FromStringRejectsMalformedText) {
  // 494 digits are 247 bytes, and with the 8 header bytes the record is 255 long, the most its
  // size byte can hold. Two more digits would need 256.
  const std::string max_hex(494, 'a');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},
      {"bfp-v1-5-", false},                  // no digest field
      {"bfp-v1-5", false},
      {"bfp-x1-5-00", false},
      {"bfp-v256-5-00", false},
      {"bfp-v-1-5-00", false},
      {"bfp-v1--5-00", false},
      {"bfp-v1-5-abc", false},               // odd digit count
      {"bfp-v1-5-zz", false},
      {"bfp-v1-5-" + max_hex, true},
      {"bfp-v1-5-" + max_hex + "aa", false},  // 248 bytes of digest
      {"bfp-v1-5-" + std::string(1016, 'a'), false},  // over 1024 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AllocatorFixed<1024> a;
    BlobFingerprint* record = BlobFingerprint::from_string(&a, {c.text.size(), c.text.c_str()});
    EXPECT_EQ(record != nullptr, c.ok);
  }
}

TEST(BlobFingerprint, ValidatorBoundsTheRecord) {
  uint8_t bytes[32] = {1, 24};
  auto* record = reinterpret_cast<const BlobFingerprint*>(bytes);
  EXPECT_TRUE(BlobFingerprint::is_valid(record, {24, bytes}));
  EXPECT_FALSE(BlobFingerprint::is_valid(record, {23, bytes}));
  EXPECT_FALSE(BlobFingerprint::is_valid(record, {7, bytes}));
  // Starting outside the buffer.
  EXPECT_FALSE(BlobFingerprint::is_valid(reinterpret_cast<const BlobFingerprint*>(bytes + 8), {8, bytes}));
  // A size byte below the header would give a negative digest length.
  for (uint8_t size : {0, 7}) {
    bytes[1] = size;
    EXPECT_FALSE(BlobFingerprint::is_valid(record, {32, bytes}));
  }
  // With size 8 the record is a bare header with an empty digest, which is still valid.
  bytes[1] = 8;
  EXPECT_TRUE(BlobFingerprint::is_valid(record, {32, bytes}));
}

}  // namespace
