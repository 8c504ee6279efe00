// Blob drafts, blob updates and committed-blob records.
//
// File contents are blobs cut into chunks of 8 MiB (2^23 bytes). While a
// file is written or uploaded its content is a draft: a BlobDraft lists,
// per chunk, the chunk's 16-byte MD5 id once it is known and whether the
// chunk has been uploaded. When every chunk is known the draft is finished
// and names the committed blob (compute_finished_blob_id). Drafts live in
// the database, travel inside blob-open messages and go to the addon.
//
// A BlobUpdate carries the change between two states of a draft (inside
// blob-update messages) and is applied to the older state to give the
// newer one; the same record carries local changes (a new size, one newly
// hashed chunk). BlobCommitted is the database's record of a committed
// blob.
//
// BlobDraft layout (fixed part 32 bytes, 40 with FLAG_WEB_UPLOAD):
//   0  u32   header: bits 0-3 version (1), bits 4-7 flags, bits 8-31 size
//   4  u32   reserved, 0
//   8  u64   file_size
//   16 RelArray<RelPointer<Hash16>>  chunk_ids, one per chunk; null = unknown
//   24 RelBitField                   chunk_is_uploaded, one bit per chunk;
//                                    absent (0) = nothing uploaded
//   28 RelPointer<BlobId>            finished_blob_id (FLAG_FINISHED only)
//   32 RelArray<char>                upload_name (FLAG_WEB_UPLOAD only)
// A finished draft has no chunk list and no bit field.
//
// BlobUpdate layout (32 bytes, no size word; read with its buffer):
//   0  u64   file size after the update
//   8  u8    flags after the update (bits 4-7 of a draft header), 3 zero bytes
//   12 RelPointer<BlobId>              finished id (with FLAG_FINISHED)
//   16 RelArray<Pair<int, Hash16>>     changed chunks; CHUNK_NONE removes one
//   24 RelBitField                     uploaded bits after the update
//   28 4 zero bytes
//
// Thread safety: built records are immutable and readable from any thread;
// a builder and its allocator belong to one thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/base/dynamic_array.h"
#include "abstract/types/bit_field.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/record_header.h"
#include "abstract/types/rel_pointer.h"

// The id reported for a chunk whose content is not hashed yet.
inline constexpr Hash16 CHUNK_NONE{};

// A copy of a blob id inside a record. Builders place ids at multiples of
// 4, not of 8, so ids are copied out rather than read in place.
inline BlobId read_blob_id(const BlobId* in_record) {
  BlobId id;
  std::memcpy(&id, in_record, sizeof(id));
  return id;
}

struct BlobDraft {
  static constexpr uint8_t FLAG_LOCAL = 0x10;
  static constexpr uint8_t FLAG_FROZEN = 0x20;
  static constexpr uint8_t FLAG_FINISHED = 0x40;
  static constexpr uint8_t FLAG_WEB_UPLOAD = 0x80;
  static constexpr uint8_t ALL_FLAGS = FLAG_LOCAL | FLAG_FROZEN | FLAG_FINISHED | FLAG_WEB_UPLOAD;
  // The flags that travel in updates; the other two describe the local copy.
  static constexpr uint8_t UPDATE_FLAGS = FLAG_FROZEN | FLAG_FINISHED;

  static constexpr uint32_t FIXED_SIZE = 32;
  static constexpr int CHUNK_SHIFT = 23;
  static constexpr uint64_t CHUNK_SIZE = uint64_t{1} << CHUNK_SHIFT;

  uint32_t header;
  uint32_t reserved;
  uint64_t file_size;
  RelArray<RelPointer<Hash16>> chunk_ids;
  RelBitField chunk_is_uploaded;
  RelPointer<BlobId> finished_blob_id;

  static uint32_t size_of(const BlobDraft* draft) { return record_header::size_of(draft); }
  static void set_size_of(BlobDraft* draft, uint32_t size) { record_header::set_size_of(draft, size); }
  static uint32_t version(const BlobDraft* draft) { return record_header::version_of(draft); }
  static uint8_t flags_of(const BlobDraft* draft) { return record_header::kind_of(draft); }
  // REQUIRES: flags holds only flag bits (assertion).
  static void set_flags_of(BlobDraft* draft, uint8_t flags);
  static bool is_local(const BlobDraft* draft) { return flags_of(draft) & FLAG_LOCAL; }
  static bool is_finished(const BlobDraft* draft) { return flags_of(draft) & FLAG_FINISHED; }
  static bool is_web_upload(const BlobDraft* draft) { return flags_of(draft) & FLAG_WEB_UPLOAD; }

  // The record of a draft (without upload name) with count chunks, every
  // chunk id known: fixed part, chunk table, ids, uploaded bits.
  static constexpr uint64_t record_size_for_chunks(uint64_t count) {
    return FIXED_SIZE + count * (4 + 16) + 4 + (count + 7) / 8;
  }
  // The most chunks, and the largest file, whose draft record always fits
  // its 24-bit size word (about 7 TB; checked below the struct). A write
  // past it is refused (EFBIG): the record of a larger draft cannot be
  // built.
  static constexpr uint64_t MAX_CHUNKS = 833648;
  static constexpr uint64_t MAX_FILE_SIZE = MAX_CHUNKS * CHUNK_SIZE;

  // ceil(size / 2^23); 0 for size 0. (Written so that sizes near 2^64
  // cannot wrap to a small count.)
  static uint64_t num_chunks(uint64_t size) { return (size >> CHUNK_SHIFT) + ((size & (CHUNK_SIZE - 1)) != 0); }
  static uint64_t num_chunks(const BlobDraft* draft) { return num_chunks(draft->file_size); }
  // The length of chunk index under a file size: 2^23, or the remainder
  // for the last chunk. REQUIRES: index < num_chunks(size).
  static uint64_t chunk_length(uint64_t size, uint64_t index);
  // The chunk's id, or CHUNK_NONE when it is not known.
  // REQUIRES: index < chunk_ids.size.
  static Hash16 get_chunk_id(const BlobDraft* draft, int index);
  // Whether the chunk is uploaded; false when the draft has no bit field.
  // REQUIRES: index < num_chunks(draft) and the draft is valid.
  static bool is_chunk_uploaded(const BlobDraft* draft, uint64_t index) {
    const BitField* bits = draft->chunk_is_uploaded.pointer.get();
    return bits != nullptr && (*bits)[index];
  }

  // False at the first failure: the fixed part and declared size in the
  // buffer, version 1; with FLAG_WEB_UPLOAD the extension and its name in
  // the buffer; the chunk table in the buffer. Finished: no chunks, a
  // finished id in the buffer whose size equals file_size. Otherwise no
  // finished id, one table entry per chunk of file_size, every known id in
  // the buffer, and the uploaded bit field, when present (a draft from the
  // server may carry none: nothing uploaded), in the buffer with one bit
  // per chunk.
  static bool is_valid(const BlobDraft* draft, ConstArray<unsigned char> buffer);

  // The committed id of the content: storage class main, file_size, and the
  // JHash over SHA-256 of each chunk id in index order.
  // REQUIRES: every chunk id is known (assertion "chunk_id_ptr != nullptr").
  static BlobId compute_finished_blob_id(const BlobDraft* draft);
};
static_assert(sizeof(BlobDraft) == 32);
static_assert(BlobDraft::record_size_for_chunks(BlobDraft::MAX_CHUNKS) <= record_header::MAX_SIZE &&
              BlobDraft::record_size_for_chunks(BlobDraft::MAX_CHUNKS + 1) > record_header::MAX_SIZE);

// The extension of a draft created with an upload name by the desktop
// application (FLAG_WEB_UPLOAD).
struct BlobDraftWebUpload : BlobDraft {
  static constexpr uint32_t FIXED_SIZE = 40;
  RelArray<char> upload_name;
};
static_assert(sizeof(BlobDraftWebUpload) == 40);

// Builds a BlobDraft: set the size, flags and known chunks in any order,
// then finish().
class BlobDraftBuilder {
 public:
  struct IntCompare {
    bool operator()(int a, int b) const { return a < b; }
  };
  struct Chunk {
    Hash16 id;
    bool uploaded;
  };
  static constexpr uint64_t INLINE_CHUNKS = 32;

  // A zeroed 32-byte record, or with web_upload a 40-byte record with
  // FLAG_WEB_UPLOAD and upload_name appended; version 1.
  BlobDraftBuilder(Allocator* allocator, bool web_upload, ConstArray<char> upload_name);
  BlobDraftBuilder(const BlobDraftBuilder&) = delete;
  BlobDraftBuilder& operator=(const BlobDraftBuilder&) = delete;

  void set_file_size(uint64_t file_size) { blob_->file_size = file_size; }
  // ORs flag bits into the header. REQUIRES: only flag bits (assertion).
  void set_flags(uint8_t flags);
  // Inserts or replaces chunk index.
  void set_chunk(int index, const Hash16& id, bool uploaded) { chunks_.set(index, Chunk{id, uploaded}); }
  void remove_chunk(int index) { chunks_.remove(index); }
  // set_chunk for every known chunk id of draft, with its uploaded bit.
  void set_chunks(const BlobDraft* draft);
  // Appends the id and points to it. REQUIRES: a committed id (assertion).
  void set_finished_blob_id(const BlobId& blob_id);

  // Finished: the record as it is (REQUIRES a finished id). Otherwise lays
  // out the chunk table for num_chunks(file_size), each known id, then the
  // uploaded bits. REQUIRES: every chunk index below that count
  // (assertion). The record is owned by the builder's allocator. Null when
  // the record would outgrow its size word (a file larger than
  // BlobDraft::MAX_FILE_SIZE, or a long upload name): no such draft can be
  // stored or sent, and the caller refuses what asked for it.
  BlobDraft* finish();

 private:
  Allocator* allocator_;
  BlobDraft* blob_;
  DynamicArrayMapFixed<int, Chunk, IntCompare, INLINE_CHUNKS> chunks_;
};

struct BlobUpdate {
  static constexpr uint32_t SIZE = 32;

  uint64_t file_size;
  uint8_t flags;
  uint8_t reserved[3];
  RelPointer<BlobId> finished_blob_id;
  RelArray<Pair<int32_t, Hash16>> changed_chunks;
  RelBitField chunk_is_uploaded;
  uint32_t reserved_end;

  // Fills record->update with the difference old -> new and appends its
  // parts to the record; returns the record, which may have moved. R is a
  // record with a BlobUpdate member `update` and size_of/set_size_of.
  // REQUIRES: a finished new draft has its finished id (assertion).
  template <typename R>
  static R* build(Allocator* allocator, R* record, const BlobDraft* blob_old, const BlobDraft* blob_new);

  // The draft that results from applying update to blob_old, in the
  // allocator. Flags FROZEN and FINISHED come from the update; LOCAL and
  // WEB_UPLOAD (and the upload name) from the old draft. Chunks beyond the
  // new size are dropped; uploaded bits come from the update.
  // REQUIRES: blob_old is not finished (assertion); update passed is_valid.
  // Null when the new draft's record would outgrow its size word
  // (BlobDraftBuilder::finish).
  static BlobDraft* apply_update(Allocator* allocator, const BlobDraft* blob_old, const BlobUpdate* update);

  // A local update that gives the draft a new size (see the .cpp for which
  // chunk ids it resets). The update lives in a carrier record in the
  // allocator, with its parts.
  static BlobUpdate* build_size_update(Allocator* allocator, const BlobDraft* blob, uint64_t new_size);

  // A local update that records one hashed chunk.
  // REQUIRES: chunk_index < num_chunks(blob) (assertion).
  static BlobUpdate* build_chunk_update(Allocator* allocator, const BlobDraft* blob, int chunk_index,
                                        const Hash16& chunk_id, bool uploaded);

  // True when applying the update would change nothing: the same FROZEN
  // and FINISHED flags, no changed chunk, the same uploaded bits.
  static bool is_noop(const BlobDraft* blob, const BlobUpdate* update);

  // False at the first failure: the 32 bytes in the buffer; changed chunks
  // in the buffer with indices below the chunk count of the file size and
  // no FLAG_FINISHED; a finished update has a committed finished id in the
  // buffer whose size equals the file size; otherwise the uploaded bits
  // are in the buffer and count one bit per chunk.
  static bool is_valid(const BlobUpdate* update, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(BlobUpdate) == 32);

// The carrier of a local update: {u32 size, RelPointer to the update}, the
// update right behind, then the update's parts.
struct BlobUpdateHolder {
  uint32_t record_size;
  RelPointer<BlobUpdate> pointer;
  BlobUpdate update;

  static uint32_t size_of(const BlobUpdateHolder* holder) { return holder->record_size; }
  static void set_size_of(BlobUpdateHolder* holder, uint32_t size) { holder->record_size = size; }
};
static_assert(sizeof(BlobUpdateHolder) == 40);

struct BlobCommitted {
  static constexpr uint8_t ORIGIN_UNKNOWN = 0x10;
  static constexpr uint8_t ORIGIN_FINISH_BLOB = 0x20;
  static constexpr uint8_t ORIGIN_LINK_TREE = 0x40;
  static constexpr uint32_t SIZE = 64;

  uint32_t header;
  // Kept by the drive database.
  uint32_t reference_count;
  int64_t time_created;
  // Milliseconds at which the reference count last dropped to 0; kept by
  // the drive database.
  int64_t time_unreferenced;
  BlobId blob_id;

  static uint32_t size_of(const BlobCommitted* record) { return record_header::size_of(record); }
  static uint8_t origin(const BlobCommitted* record) { return record_header::kind_of(record); }

  // Zeroes the record and writes header, time and id. REQUIRES: origin in
  // ORIGIN_UNKNOWN..ORIGIN_LINK_TREE; ORIGIN_FINISH_BLOB needs an id other
  // than BLOB_NONE (assertions).
  static void build(BlobCommitted* record, uint8_t origin, long long time_created, const BlobId& blob_id);
  // The 64 bytes lie in the buffer.
  static bool is_valid(const BlobCommitted* record, ConstArray<unsigned char> buffer);
};
static_assert(sizeof(BlobCommitted) == 64);

// ---------------------------------------------------------------------------

namespace blob_update_internal {

constexpr uint64_t TABLE_ALIGNMENT = 4;

// The changed chunks old -> new: ids that differ below both counts, then
// every known id beyond the old count.
void collect_changed_chunks(const BlobDraft* blob_old, const BlobDraft* blob_new,
                            DynamicArray<Pair<int32_t, Hash16>>* changes);

}  // namespace blob_update_internal

template <typename R>
R* BlobUpdate::build(Allocator* allocator, R* record, const BlobDraft* blob_old, const BlobDraft* blob_new) {
  using namespace blob_update_internal;
  record->update.file_size = blob_new->file_size;
  record->update.flags = BlobDraft::flags_of(blob_new) & BlobDraft::UPDATE_FLAGS;

  if (BlobDraft::is_finished(blob_new)) {
    VEMRAFS_ASSERT_MSG(blob_new->finished_blob_id.get() != nullptr, "blob_new->finished_blob_id != nullptr");
    auto* id = static_cast<BlobId*>(
        copy_into(allocator, &record, blob_new->finished_blob_id.get(), sizeof(BlobId), TABLE_ALIGNMENT));
    record->update.finished_blob_id.set(id);
    return record;
  }

  DynamicArrayFixed<Pair<int32_t, Hash16>, 16> changes;
  collect_changed_chunks(blob_old, blob_new, &changes);
  Array<Pair<int32_t, Hash16>> table =
      copy_array_into(allocator, &record, ConstArray<Pair<int32_t, Hash16>>(changes), TABLE_ALIGNMENT);
  record->update.changed_chunks.set(table);

  const BitField* bits = blob_new->chunk_is_uploaded.pointer.get();
  BitField* copy = nullptr;
  if (bits != nullptr) {
    copy = static_cast<BitField*>(copy_into(allocator, &record, bits, BitField::size_of(bits), TABLE_ALIGNMENT));
  } else {
    // A draft without a bit field has nothing uploaded; an update always
    // carries the bits.
    const uint64_t count = BlobDraft::num_chunks(blob_new);
    copy = static_cast<BitField*>(alloc_into(allocator, &record, BitField::size_for(count), TABLE_ALIGNMENT));
    copy->clear(static_cast<uint32_t>(count));
  }
  record->update.chunk_is_uploaded.pointer.set(copy);
  return record;
}
