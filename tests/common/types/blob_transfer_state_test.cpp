// The transfer record's bytes, written out field by field as the desktop
// addon and the status commands read them, independently of the struct.
#include "common/types/blob_transfer_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the expected image of a record. It starts zeroed, so every byte a test does not set,
// padding included, is expected to be zero in the real record.
class BlobTransferStateBytes {
 public:
  explicit BlobTransferStateBytes(size_t size) : bytes_(size, 0) {}
  void u8(size_t at, uint8_t v) { bytes_.at(at) = v; }
  void u32(size_t at, uint32_t v) { put(at, v, 4); }
  void i32(size_t at, int32_t v) { put(at, static_cast<uint32_t>(v), 4); }
  void u64(size_t at, uint64_t v) { put(at, v, 8); }
  // at() checks only the first byte's position, so the caller must see to it that the whole text
  // fits. The same holds for raw.
  void text(size_t at, const std::string& s) { std::memcpy(&bytes_.at(at), s.data(), s.size()); }
  void raw(size_t at, const void* p, size_t n) { std::memcpy(&bytes_.at(at), p, n); }
  const std::vector<uint8_t>& get() const { return bytes_; }

 private:
  void put(size_t at, uint64_t v, int width) {
    // Stores the lowest byte first, whatever the host's byte order: 168 in four bytes becomes a8
    // 00 00 00.
    for (int i = 0; i < width; ++i) bytes_.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t> bytes_;
};

// Relies on the record being one contiguous block whose size field covers the appended parts, so
// the comparison includes padding bytes too.
std::vector<uint8_t> bytes_of(const BlobTransferState* state) {
  const auto* p = reinterpret_cast<const uint8_t*>(state);
  return {p, p + state->size};
}

BlobId sample_id() {
  Hash machine;
  // The bytes run from 0xA0 to 0xBF, all different, so a shifted or reordered hash would show up.
  for (int i = 0; i < 32; ++i) machine.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return BlobId::create(machine, 0x123456);
}

TEST(BlobTransferStateTest, BuildLaysOutEveryFieldAndAppendedPart) {
  Allocator allocator;
  const BlobId id = sample_id();
  const ChunkState chunks[] = {ChunkState::DIRTY, ChunkState::UPLOAD_DONE, ChunkState::READY_TO_PRESIGN};
  const std::string path = "docs/a.txt";
  const unsigned char digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  BlobFingerprint* fingerprint = BlobFingerprint::create(&allocator, 1, 17000000, {16, digest});
  const uint64_t file_size = 17000000;

  BlobTransferState* state =
      BlobTransferState::build(&allocator, id, 7, BlobTransferState::SYNCED, true, false, {3, chunks},
                               {path.size(), path.data()}, fingerprint, file_size);

  // 128 fixed, 3 chunk bytes at 128, 10 path bytes at 131, padding to 144,
  // then the 24-byte fingerprint.
  BlobTransferStateBytes expected(168);
  // The total is 144 + 24 = 168.
  expected.u32(0, 168);
  expected.raw(8, &id, 40);
  expected.u32(48, 7);
  expected.u8(52, 4);  // SYNCED
  expected.u8(53, 0);  // is_unlinked
  expected.u8(54, 1);  // is_local
  expected.u32(56, 3);
  // Each part is described by a count and an offset measured from the offset field itself, so the
  // record does not depend on the address it is loaded at.
  expected.i32(60, 68);  // 60 + 68 = 128
  expected.u32(88, 10);
  expected.i32(92, 39);  // 92 + 39 = 131
  // The path ends at 131 + 10 = 141, and the fingerprint starts at the next multiple of 8, which
  // is 144.
  expected.i32(96, 48);  // 96 + 48 = 144
  expected.u64(104, file_size);
  // One byte per chunk in array order: DIRTY is 0, UPLOAD_DONE is 7 and READY_TO_PRESIGN is 3.
  expected.u8(128, 0);
  expected.u8(129, 7);
  expected.u8(130, 3);
  expected.text(131, path);
  expected.u8(144, 1);   // fingerprint version
  expected.u8(145, 24);  // its size
  // The fingerprint holds just the low six bytes of the file size. 17000000 is 0x01036640, so they
  // are 40 66 03 01 00 00, and 2 + 6 + 16 gives the 24 bytes.
  for (int i = 0; i < 6; ++i) expected.u8(146 + i, static_cast<uint8_t>(file_size >> (8 * i)));
  expected.raw(152, digest, 16);
  EXPECT_EQ(bytes_of(state), expected.get());

  EXPECT_TRUE(BlobTransferState::is_valid(state, {state->size, reinterpret_cast<const unsigned char*>(state)}));
}

TEST(BlobTransferStateTest, EmptyPartsHaveNullReferences) {
  Allocator allocator;
  const BlobId id = sample_id();
  BlobTransferState* state =
      BlobTransferState::build(&allocator, id, 2, BlobTransferState::FINISHED, false, true, {}, {}, nullptr, 0);
  // With no parts appended the record ends after its fixed 128 bytes, and the counts and offsets
  // stay zero, as does is_local at 54.
  BlobTransferStateBytes expected(128);
  expected.u32(0, 128);
  expected.raw(8, &id, 40);
  expected.u32(48, 2);
  expected.u8(52, 5);  // FINISHED
  expected.u8(53, 1);  // is_unlinked
  EXPECT_EQ(bytes_of(state), expected.get());
}

TEST(BlobTransferStateTest, ValidatorBoundsTheChunkStates) {
  Allocator allocator;
  const ChunkState chunks[] = {ChunkState::DIRTY, ChunkState::DIRTY};
  BlobTransferState* state = BlobTransferState::build(&allocator, sample_id(), 1, BlobTransferState::NOT_OPEN,
                                                      true, false, {2, chunks}, {}, nullptr, 10000000);
  // Views the same record under a chosen length; only the claimed size changes, not the memory.
  auto bytes = [&](uint64_t n) { return ConstArray<unsigned char>{n, reinterpret_cast<const unsigned char*>(state)}; };
  // 128 fixed bytes plus two chunk bytes make exactly 130.
  EXPECT_TRUE(BlobTransferState::is_valid(state, bytes(130)));
  EXPECT_FALSE(BlobTransferState::is_valid(state, bytes(129)));  // shorter than the declared size
  EXPECT_FALSE(BlobTransferState::is_valid(state, bytes(127)));  // not even the fixed part
  // Three states starting at 128 would end at 131, beyond the 130 bytes given, although the
  // record's total size is unchanged.
  state->chunk_states.size = 3;                                   // one past the buffer
  EXPECT_FALSE(BlobTransferState::is_valid(state, bytes(130)));
}

}  // namespace
