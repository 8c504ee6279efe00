/*
 * Turns a file's size and a digest of sampled content into a compact record, and converts that
 * record to text and back. compute_v1 pulls byte ranges through the caller's reader into one stack
 * page, hashes them after the size and hands the result to create, which packs the header word and
 * appends the digest. A record found in a foreign buffer has to pass is_valid before digest or
 * to_string, since both derive a length from the record's own size byte.
 */
#include "abstract/types/blob_fingerprint.h"

#include <cstdio>
#include <cstring>

#include "abstract/crypto/md5.h"
#include "abstract/types/id_text.h"
#include "abstract/types/record_validator.h"

namespace {

constexpr int FILE_SIZE_SHIFT = 16;
constexpr uint64_t FILE_SIZE_MASK = (uint64_t{1} << 48) - 1;
constexpr uint64_t DIGEST_SIZE_V1 = 16;
// 2 * 247 = 494 digits; with the 8 header bytes that makes a 255-byte record, the most the
// one-byte size field can hold.
constexpr uint64_t MAX_HEX_DIGITS = 2 * BlobFingerprint::MAX_DIGEST_SIZE;
// "bfp-v" + a version + "-" + a size + "-" fits easily.
constexpr size_t FINGERPRINT_MAX_PREFIX_TEXT = 64;

uint64_t read_word(const BlobFingerprint* record) {
  uint64_t word;
  std::memcpy(&word, record->header, sizeof(word));
  return word;
}

// Reads [start, end) into the page buffer and feeds it to the digest.
bool feed_window(MD5* md5, BlobFingerprint::ReadDelegate& reader, uint64_t start, uint64_t end, uint8_t* page) {
  // The page holds PAGE_SIZE bytes, so end - start must not exceed that; compute_v1 passes no
  // longer window.
  if (!reader.read(start, end, page)) return false;
  MD5::update(md5, page, end - start);
  return true;
}

}  // namespace

uint64_t BlobFingerprint::file_size(const BlobFingerprint* record) { return read_word(record) >> FILE_SIZE_SHIFT; }

ConstArray<unsigned char> BlobFingerprint::digest(const BlobFingerprint* record) {
  // For a v1 record 24 - 8 = 16. A size byte below 8 would wrap to a huge unsigned length.
  return {uint64_t{size_of(record)} - HEADER_SIZE, record->header + HEADER_SIZE};
}

BlobFingerprint* BlobFingerprint::create(Allocator* allocator, uint8_t version, uint64_t file_size,
                                         ConstArray<unsigned char> digest) {
  VEMRAFS_ASSERT(digest.size <= MAX_DIGEST_SIZE);
  uint64_t record_size = HEADER_SIZE + digest.size;
  auto* record = static_cast<BlobFingerprint*>(allocator->alloc(record_size));
  // Version 1, a 16-byte digest and a 100000-byte file give 1 | 24 << 8 | 100000 << 16 =
  // 0x186A01801. A record size of 256 would spill into the file size bits, hence the assertion
  // above.
  uint64_t word = version | record_size << 8 | (file_size & FILE_SIZE_MASK) << FILE_SIZE_SHIFT;
  std::memcpy(record->header, &word, sizeof(word));
  if (digest.size) std::memcpy(record->header + HEADER_SIZE, digest.data, digest.size);
  return record;
}

BlobFingerprint* BlobFingerprint::compute_v1(Allocator* allocator, uint64_t file_size, ReadDelegate& reader) {
  constexpr uint64_t P = PAGE_SIZE;
  uint8_t page[PAGE_SIZE];
  MD5 md5;
  MD5::init(&md5);
  uint8_t size_bytes[sizeof(uint64_t)];
  std::memcpy(size_bytes, &file_size, sizeof(size_bytes));
  // Hashing the size first makes files of different length differ in the hashed input even when
  // their sampled windows agree.
  MD5::update(&md5, size_bytes, sizeof(size_bytes));

  if (file_size <= WHOLE_FILE_LIMIT) {
    for (uint64_t start = 0; start < file_size; start += P) {
      uint64_t end = start + P < file_size ? start + P : file_size;
      if (!feed_window(&md5, reader, start, end, page)) return nullptr;
    }
  } else {
    // At least 9 pages here, so the six windows never overlap. For 131073 bytes pages is 9 and
    // middle is page 4: pages 0, 1, 3, 4 and 7 are read, then the single byte of page 8.
    const uint64_t pages = (file_size + P - 1) / P;
    const uint64_t middle = pages / 2 * P;
    const uint64_t tail = pages * P;
    const uint64_t windows[][2] = {{0, P},           {P, 2 * P},           {middle - P, middle},
                                   {middle, middle + P}, {tail - 2 * P, tail - P}, {tail - P, file_size}};
    for (const auto& window : windows) {
      if (!feed_window(&md5, reader, window[0], window[1], page)) return nullptr;
    }
  }
  Hash16 digest;
  MD5::finalize(&md5, &digest);
  return create(allocator, VERSION_1, file_size, {DIGEST_SIZE_V1, digest.bytes});
}

ConstArray<char> BlobFingerprint::to_string(Allocator* allocator, const BlobFingerprint* record) {
  char prefix[FINGERPRINT_MAX_PREFIX_TEXT];
  int prefix_size = std::snprintf(prefix, sizeof(prefix), "bfp-v%d-%lld-", int(version(record)),
                                  static_cast<long long>(file_size(record)));
  ConstArray<unsigned char> bytes = digest(record);
  uint64_t size = uint64_t(prefix_size) + 2 * bytes.size;
  auto* text = static_cast<char*>(allocator->alloc(size + 1));
  std::memcpy(text, prefix, size_t(prefix_size));
  id_text::hex_write(text + prefix_size, bytes.data, bytes.size);
  text[size] = 0;
  return {size, text};
}

BlobFingerprint* BlobFingerprint::from_string(Allocator* allocator, ConstArray<char> text) {
  // sscanf takes no length and relies on this terminator to stop.
  VEMRAFS_ASSERT_MSG(*text.end() == '\0', "*string.end() == '\\0'");
  if (text.size < 1 || text.size > MAX_TEXT_SIZE) return nullptr;
  int version = 0;
  long long size = 0;
  char hex[MAX_TEXT_SIZE + 1];
  if (std::sscanf(text.data, "bfp-v%d-%lld-%1024s", &version, &size, hex) != 3) return nullptr;
  // A negative number would be stored wrapped and print differently.
  if (version < 0 || version > 255 || size < 0) return nullptr;
  uint64_t digits = std::strlen(hex);
  // An odd count cannot be split into bytes, and 496 digits would need a record size of 256, which
  // does not fit its byte.
  if (digits % 2 != 0 || digits > MAX_HEX_DIGITS) return nullptr;

  uint64_t record_size = HEADER_SIZE + digits / 2;
  auto* record = static_cast<BlobFingerprint*>(allocator->alloc(record_size));
  uint64_t word = uint64_t(version) | record_size << 8 | (uint64_t(size) & FILE_SIZE_MASK) << FILE_SIZE_SHIFT;
  std::memcpy(record->header, &word, sizeof(word));
  if (!id_text::hex_read(record->header + HEADER_SIZE, {digits, hex})) return nullptr;
  return record;
}

bool BlobFingerprint::is_valid(const BlobFingerprint* record, ConstArray<unsigned char> buffer) {
  // size_of reads the second header byte, so the header's bounds come first. A size byte of 24
  // with only 20 bytes left in the buffer passes here and fails the last check.
  if (!check_bounds_range(buffer, record, HEADER_SIZE)) return false;
  // A size below the header would make the digest length negative.
  if (size_of(record) < HEADER_SIZE) return false;
  return check_bounds_range(buffer, record, size_of(record));
}
