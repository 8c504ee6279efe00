// The size word that opens every record, so that a reader can bound a
// record before looking inside it.
//
// Object, INode, BlobDraft and BlobCommitted share one layout of their
// first u32: bits 0-3 format version (1), bits 4-7 the record's kind and
// flag bits, bits 8-31 the record size (at most 16,777,215 bytes). Other
// records (Message, PatchPacked, Path, DriveState) define their own size
// word next to their format.
//
// Thread safety: plain functions over a record's bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace record_header {

constexpr uint32_t VERSION = 1;
constexpr uint32_t VERSION_MASK = 0x0F;
constexpr uint32_t KIND_MASK = 0xF0;
constexpr int SIZE_SHIFT = 8;
constexpr uint32_t MAX_SIZE = 0xFFFFFF;

inline uint32_t read_word(const void* record) {
  uint32_t word;
  std::memcpy(&word, record, sizeof(word));
  return word;
}
inline void write_word(void* record, uint32_t word) { std::memcpy(record, &word, sizeof(word)); }

inline uint32_t size_of(const void* record) { return read_word(record) >> SIZE_SHIFT; }
inline uint32_t version_of(const void* record) { return read_word(record) & VERSION_MASK; }
// The kind and flag bits, in place (bits 4-7).
inline uint8_t kind_of(const void* record) { return static_cast<uint8_t>(read_word(record) & KIND_MASK); }

// Replaces the size bits and keeps the low byte.
inline void set_size_of(void* record, uint32_t size) {
  write_word(record, (read_word(record) & 0xFF) | size << SIZE_SHIFT);
}
// Writes the whole word: version 1, kind_and_flags (bits 4-7, in place),
// size.
inline void set_header(void* record, uint8_t kind_and_flags, uint32_t size) {
  write_word(record, size << SIZE_SHIFT | (kind_and_flags & KIND_MASK) | VERSION);
}

}  // namespace record_header
