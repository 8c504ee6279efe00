// BlobId: the 40-byte name of a blob's content.
//
//   offset 0, u64 word (little-endian): storage class in bits 0-7
//       (0 main, 254 unhashed, 255 draft, 1..253 further committed classes),
//       bits 8-63 the file size of a committed blob or the counter of a draft;
//   offset 8, hash: the content hash of a committed blob, or the id of the
//       machine that created a draft.
//
// Ids order by memcmp of the 40 stored bytes: storage class first, then the
// size or counter bytes from the least significant byte up (not
// numerically), then the hash. Database keys and sorted containers rely on
// that order. BLOB_NONE names the empty blob (main, size 0, SHA-256 of no
// bytes); it is a real committed id, not a zero pattern.
//
// Thread safety: pure values; create_random may run on any thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/types/hash.h"

struct BlobId {
  static constexpr uint8_t STORAGE_CLASS_MAIN = 0;
  static constexpr uint8_t STORAGE_CLASS_UNHASHED = 254;
  static constexpr uint8_t STORAGE_CLASS_DRAFT = 255;
  static constexpr int VALUE_SHIFT = 8;

  uint64_t word;
  Hash hash;

  static int cmp(const BlobId& a, const BlobId& b) { return std::memcmp(&a, &b, sizeof(BlobId)); }
  static bool equal(const BlobId& a, const BlobId& b) { return cmp(a, b) == 0; }
  struct Compare {
    bool operator()(const BlobId& a, const BlobId& b) const { return cmp(a, b) < 0; }
  };

  static uint8_t get_storage_class(const BlobId& id) { return static_cast<uint8_t>(id.word & 0xFF); }
  static bool is_draft(const BlobId& id) { return get_storage_class(id) == STORAGE_CLASS_DRAFT; }
  static bool is_committed(const BlobId& id) { return !is_draft(id); }
  // The size of a committed blob; 0 for a draft.
  static uint64_t get_file_size(const BlobId& id) { return is_draft(id) ? 0 : id.word >> VALUE_SHIFT; }
  // The counter of a draft; 0 for a committed blob.
  static uint64_t get_draft_blob_id(const BlobId& id) { return is_draft(id) ? id.word >> VALUE_SHIFT : 0; }

  // A committed id. Sizes above 2^56 - 1 lose their top 8 bits.
  static BlobId create(uint8_t storage_class, uint64_t size, const Hash& hash) {
    return {storage_class | size << VALUE_SHIFT, hash};
  }
  // A draft id of the given machine.
  static BlobId create(const Hash& machine_id, uint64_t counter) {
    return {counter << VALUE_SHIFT | STORAGE_CLASS_DRAFT, machine_id};
  }
  // A new draft id: counter = the low 56 bits of a random 64-bit value.
  static BlobId create_random(const Hash& machine_id);

  // "main-<size>-<64 hex>", "unhashed-<size>-<64 hex>", "draft-<64 hex of
  // the machine>-<14 hex of the counter>", or with local set (the draft is
  // this machine's) "draft-local-<14 hex>"; other classes "<2 hex>-<size>-<64
  // hex>". Zero-terminated text in the allocator.
  static ConstArray<char> to_string(Allocator* allocator, const BlobId& id, bool local = false);
  // The same with only the first 16 hex digits of the hash or machine id.
  static ConstArray<char> to_string_short(Allocator* allocator, const BlobId& id, bool local = false);

  // Parses the main, unhashed and draft forms. "draft-local-..." stands for
  // local_machine_id and fails when that is all zero, so the two-argument
  // form never accepts it. The "<2 hex>-" form of other classes is written
  // but never parsed. out may be partly written on failure.
  static bool from_string(BlobId* out, ConstArray<char> text, const Hash& local_machine_id);
  static bool from_string(BlobId* out, ConstArray<char> text) { return from_string(out, text, HASH_NONE); }
};
static_assert(sizeof(BlobId) == 40);

// SHA-256 of no bytes.
inline constexpr BlobId BLOB_NONE{
    0, Hash{{0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
             0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55}}};
