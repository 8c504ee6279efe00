/*
 * Builds, checks and changes the records that track a file's content while it is written. The
 * builder gathers known chunks in a map and lays out the record only in finish(), because the
 * chunk table's length depends on the final file size. Updates are made either as a difference
 * between two drafts or locally in a carrier record, and apply_update turns an old draft plus an
 * update into a new draft, leaving the old one untouched. Appending to a record may move it, so
 * the code passes the address of its record pointer and reaches earlier parts through that pointer
 * afterwards. The is_valid checks establish the bounds and counts that the other methods then rely
 * on.
 */
#include "abstract/types/blob_draft.h"

#include "abstract/crypto/jhash.h"
#include "abstract/types/blob_content_hash.h"
#include "abstract/types/record_validator.h"

namespace {

// Also used for the chunk table and the bit field, whose u32 count is read in place. Names are
// plain bytes and need no padding, so whatever follows a name must ask for its own alignment.
constexpr uint64_t DRAFT_ID_ALIGNMENT = 4;
constexpr uint64_t DRAFT_NAME_ALIGNMENT = 1;

const BitField* uploaded_bits(const BlobDraft* draft) { return draft->chunk_is_uploaded.pointer.get(); }

// The 8-byte carrier header and the update right behind it.
BlobUpdateHolder* new_holder(Allocator* allocator, uint64_t file_size, uint8_t flags) {
  auto* holder = static_cast<BlobUpdateHolder*>(allocator->alloc_zeroed(sizeof(BlobUpdateHolder)));
  // The size word starts at 40, header plus update, so that parts appended later lie behind the
  // update.
  holder->record_size = sizeof(BlobUpdateHolder);
  holder->pointer.set(&holder->update);
  holder->update.file_size = file_size;
  holder->update.flags = flags;
  return holder;
}

// Appends one changed chunk to the holder's update.
BlobUpdateHolder* append_changed_chunk(Allocator* allocator, BlobUpdateHolder* holder, int index, const Hash16& id) {
  // The append may replace the local holder pointer, so callers must continue with the returned
  // one and drop pointers into the old record.
  auto* change = alloc_type_into<Pair<int32_t, Hash16>>(allocator, &holder, DRAFT_ID_ALIGNMENT);
  change->first = index;
  change->second = id;
  // Sets a list of exactly one entry; a second call on the same holder would replace the first
  // entry, not add to it.
  holder->update.changed_chunks.set(ConstArray<Pair<int32_t, Hash16>>(1, change));
  return holder;
}

}  // namespace

void BlobDraft::set_flags_of(BlobDraft* draft, uint8_t flags) {
  VEMRAFS_ASSERT_MSG((flags & ALL_FLAGS) == flags,
                     "(flags & (FLAG_LOCAL | FLAG_WEB_UPLOAD | FLAG_FROZEN | FLAG_FINISHED)) == flags");
  // Header flags and size share one word, so the current size is read back and written again with
  // the new flags.
  record_header::set_header(draft, flags, size_of(draft));
}

uint64_t BlobDraft::chunk_length(uint64_t size, uint64_t index) {
  VEMRAFS_ASSERT(index < num_chunks(size));
  if (index + 1 < num_chunks(size)) return CHUNK_SIZE;
  // CHUNK_SIZE is a power of two, so the mask gives the remainder. A size of 20 MiB has 3 chunks
  // and the last holds 4 MiB; at 16 MiB the remainder is 0 and the last of the 2 chunks is a full
  // 8 MiB.
  uint64_t rest = size & (CHUNK_SIZE - 1);
  return rest == 0 ? CHUNK_SIZE : rest;
}

Hash16 BlobDraft::get_chunk_id(const BlobDraft* draft, int index) {
  const Hash16* id = draft->chunk_ids[index].get();
  return id ? *id : CHUNK_NONE;
}

bool BlobDraft::is_valid(const BlobDraft* draft, ConstArray<unsigned char> buffer) {
  // The order matters: each check covers the fields that the next ones read, starting with the
  // fixed part and then the size declared in the header.
  if (!check_bounds_fixed_aligned(buffer, draft)) return false;
  if (!check_bounds_dynamic(buffer, draft)) return false;
  if (version(draft) != record_header::VERSION) return false;
  if (is_web_upload(draft)) {
    const auto* web = static_cast<const BlobDraftWebUpload*>(draft);
    // The flag alone does not prove that the 8 extra bytes exist, so the larger fixed part is
    // checked before upload_name is read.
    if (!check_bounds_fixed(buffer, web)) return false;
    if (!check_bounds_array(buffer, web->upload_name)) return false;
  }
  if (!check_bounds_array_aligned(buffer, draft->chunk_ids)) return false;

  if (is_finished(draft)) {
    if (draft->chunk_ids.size != 0) return false;
    const BlobId* id = draft->finished_blob_id.get();
    // No alignment is asked for here, because ids sit at multiples of 4 and read_blob_id copies
    // the bytes out.
    if (id == nullptr || !check_bounds_fixed(buffer, id)) return false;
    return draft->file_size == BlobId::get_file_size(read_blob_id(id));
  }

  if (!draft->finished_blob_id.is_null()) return false;
  // Later code uses chunk_ids.size and num_chunks interchangeably as loop bounds, which holds only
  // because of this equality.
  if (draft->chunk_ids.size != num_chunks(draft)) return false;
  for (const RelPointer<Hash16>& id : draft->chunk_ids) {
    if (!check_relative_ptr_bounds(buffer, id)) return false;
  }
  // A draft without a bit field (the server may send one, for instance of
  // size 0) has nothing uploaded. A field that is there is read for every
  // chunk, so it must hold one bit per chunk.
  const BitField* bits = uploaded_bits(draft);
  if (bits == nullptr) return true;
  // The count must itself lie in the buffer before size_of reads it to work out how many bit bytes
  // to check.
  if (!check_bounds_fixed_aligned(buffer, bits)) return false;
  if (!check_bounds_range(buffer, bits, BitField::size_of(bits))) return false;
  return bits->count == draft->chunk_ids.size;
}

// Works from the chunk ids alone, without the file's data. An unknown chunk stops it at the
// assertion, so callers finish a draft only after all its chunks are hashed.
BlobId BlobDraft::compute_finished_blob_id(const BlobDraft* draft) {
  JHash tree;
  JHash::init(&tree);
  for (const RelPointer<Hash16>& id : draft->chunk_ids) {
    const Hash16* chunk_id_ptr = id.get();
    VEMRAFS_ASSERT_MSG(chunk_id_ptr != nullptr, "chunk_id_ptr != nullptr");
    blob_content_hash_insert_chunk(&tree, *chunk_id_ptr);
  }
  Hash content;
  JHash::finalize(&tree, &content);
  return BlobId::create(BlobId::STORAGE_CLASS_MAIN, draft->file_size, content);
}

// ---------------------------------------------------------------------------

BlobDraftBuilder::BlobDraftBuilder(Allocator* allocator, bool web_upload, ConstArray<char> upload_name)
    : allocator_(allocator) {
  uint32_t fixed = web_upload ? BlobDraftWebUpload::FIXED_SIZE : BlobDraft::FIXED_SIZE;
  blob_ = static_cast<BlobDraft*>(allocator->alloc_zeroed(fixed));
  record_header::set_header(blob_, web_upload ? BlobDraft::FLAG_WEB_UPLOAD : 0, fixed);
  if (web_upload) {
    // The append receives the address of blob_ and may move the record, so the extension is
    // reached through blob_ again on the next line.
    Array<char> name = copy_array_into(allocator_, &blob_, upload_name, DRAFT_NAME_ALIGNMENT);
    static_cast<BlobDraftWebUpload*>(blob_)->upload_name.set(name);
  }
}

void BlobDraftBuilder::set_flags(uint8_t flags) {
  VEMRAFS_ASSERT_MSG((flags & BlobDraft::ALL_FLAGS) == flags,
                     "(flags & (FLAG_LOCAL | FLAG_WEB_UPLOAD | FLAG_FROZEN | FLAG_FINISHED)) == flags");
  // Bits are only added: FLAG_WEB_UPLOAD set by the constructor survives, and no flag can be
  // cleared through this method.
  BlobDraft::set_flags_of(blob_, BlobDraft::flags_of(blob_) | flags);
}

void BlobDraftBuilder::set_finished_blob_id(const BlobId& blob_id) {
  VEMRAFS_ASSERT_MSG(BlobId::is_committed(blob_id), "BlobId::is_committed(blob_id)");
  auto* id = static_cast<BlobId*>(copy_into(allocator_, &blob_, &blob_id, sizeof(BlobId), DRAFT_ID_ALIGNMENT));
  blob_->finished_blob_id.set(id);
}

void BlobDraftBuilder::set_chunks(const BlobDraft* draft) {
  for (uint64_t i = 0; i < draft->chunk_ids.size; ++i) {
    const Hash16* id = draft->chunk_ids[i].get();
    // Unknown chunks are skipped, not removed, so an entry already in the map under that index
    // stays.
    if (id) set_chunk(int(i), *id, BlobDraft::is_chunk_uploaded(draft, i));
  }
}

BlobDraft* BlobDraftBuilder::finish() {
  // A finished draft carries neither table nor bits, so chunks gathered in the map are ignored.
  if (BlobDraft::is_finished(blob_)) {
    VEMRAFS_ASSERT_MSG(blob_->finished_blob_id.get() != nullptr, "this->blob->finished_blob_id != nullptr");
    return blob_;
  }
  // Taken from file_size at this moment, so the size must be set before finish(); a 20 MiB file
  // gives 3 entries.
  const uint64_t count = BlobDraft::num_chunks(blob_);
  // The table's count is a u32 as well.
  if (count > UINT32_MAX) return nullptr;
  Array<RelPointer<Hash16>> table = alloc_array_into<RelPointer<Hash16>>(allocator_, &blob_, count, DRAFT_ID_ALIGNMENT);
  if (append_refused(table.data, count)) return nullptr;
  // Chunks absent from the map are never written below, so their entries must already be null,
  // which reads as unknown.
  if (count) std::memset(static_cast<void*>(table.data), 0, count * sizeof(RelPointer<Hash16>));
  blob_->chunk_ids.set(table);

  for (const auto& [index, chunk] : chunks_) {
    VEMRAFS_ASSERT_MSG(uint64_t(index) < count, "int(index) < this->count");
    // Each copy may move the record, hence the table is reached through blob_ again instead of the
    // local table.
    auto* id = static_cast<Hash16*>(copy_into(allocator_, &blob_, &chunk.id, sizeof(Hash16), DRAFT_ID_ALIGNMENT));
    if (id == nullptr) return nullptr;
    blob_->chunk_ids[index].set(id);
  }

  // Appended last, so bits stays valid while it is filled. For 10 chunks it takes 4 + 2 = 6 bytes;
  // for 0 chunks the 4-byte count is still there.
  auto* bits = static_cast<BitField*>(alloc_into(allocator_, &blob_, BitField::size_for(count), DRAFT_ID_ALIGNMENT));
  if (bits == nullptr) return nullptr;
  // Must come before the loop: indexing asserts against the count, and chunks outside the map must
  // read as not uploaded.
  bits->clear(static_cast<uint32_t>(count));
  for (const auto& [index, chunk] : chunks_) (*bits)[index] = chunk.uploaded;
  blob_->chunk_is_uploaded.pointer.set(bits);
  return blob_;
}

// ---------------------------------------------------------------------------

void blob_update_internal::collect_changed_chunks(const BlobDraft* blob_old, const BlobDraft* blob_new,
                                                  DynamicArray<Pair<int32_t, Hash16>>* changes) {
  const uint32_t count_old = blob_old->chunk_ids.size;
  const uint32_t count_new = blob_new->chunk_ids.size;
  const uint32_t common = count_old < count_new ? count_old : count_new;
  for (uint32_t i = 0; i < common; ++i) {
    // An unknown chunk reads as CHUNK_NONE, so an id that was lost is recorded as a removal, while
    // two unknown ids compare equal. Old ids A, B, C against new A, unknown, C, D give (1,
    // CHUNK_NONE) and (3, D).
    Hash16 id_new = BlobDraft::get_chunk_id(blob_new, int(i));
    if (!Hash16::equal(BlobDraft::get_chunk_id(blob_old, int(i)), id_new)) changes->push_back({int32_t(i), id_new});
  }
  for (uint32_t i = common; i < count_new; ++i) {
    const Hash16* id_new = blob_new->chunk_ids[i].get();
    // Unknown chunks past the old count need no entry, since apply_update starts added chunks as
    // unknown. Chunks dropped by shrinking are not listed either; the new file size conveys that.
    if (id_new) changes->push_back({int32_t(i), *id_new});
  }
}

BlobDraft* BlobUpdate::apply_update(Allocator* allocator, const BlobDraft* blob_old, const BlobUpdate* update) {
  VEMRAFS_ASSERT_MSG(!BlobDraft::is_finished(blob_old), "!BlobDraft::is_finished(blob_old)");
  const bool web_upload = BlobDraft::is_web_upload(blob_old);
  ConstArray<char> name;
  if (web_upload) name = static_cast<const BlobDraftWebUpload*>(blob_old)->upload_name.get();
  BlobDraftBuilder builder(allocator, web_upload, name);
  builder.set_file_size(update->file_size);
  // Only FROZEN and FINISHED travel; whether the draft is this machine's
  // and whether it has the web-upload extension stay as they were.
  uint8_t flags = update->flags & BlobDraft::UPDATE_FLAGS;
  if (BlobDraft::is_local(blob_old)) flags |= BlobDraft::FLAG_LOCAL;
  builder.set_flags(flags);

  // Returns before the bit field is touched, because is_valid does not require one in a finished
  // update.
  if (flags & BlobDraft::FLAG_FINISHED) {
    builder.set_finished_blob_id(read_blob_id(update->finished_blob_id.get()));
    return builder.finish();
  }

  const BitField* bits = update->chunk_is_uploaded.pointer.get();
  const uint64_t count_new = BlobDraft::num_chunks(update->file_size);
  const uint64_t count_old = blob_old->chunk_ids.size;
  const uint64_t common = count_old < count_new ? count_old : count_new;
  for (uint64_t i = 0; i < common; ++i) {
    const Hash16* id = blob_old->chunk_ids[i].get();
    // The id comes from the old draft but the uploaded bit from the update, so an upload that
    // completes without an id change still takes effect.
    if (id) builder.set_chunk(int(i), *id, (*bits)[i]);
  }
  // Runs after the old ids are copied, so that a change replaces or removes what the old draft
  // supplied.
  for (const Pair<int32_t, Hash16>& change : update->changed_chunks) {
    if (Hash16::equal(change.second, CHUNK_NONE)) {
      builder.remove_chunk(change.first);
    } else {
      builder.set_chunk(change.first, change.second, (*bits)[change.first]);
    }
  }
  return builder.finish();
}

// The chunk that is last under both sizes changes length when the size
// moves inside it or moves it between last and non-last, so its id and
// uploaded bit no longer describe its content and it is reset. On growth
// that is the old last chunk; on shrinking it is the new last chunk (a
// chunk that keeps its old id there would make the finished id disagree
// with the data). Chunks beyond a shrunken size are dropped by
// apply_update; chunks added by growth start unknown.
BlobUpdate* BlobUpdate::build_size_update(Allocator* allocator, const BlobDraft* blob, uint64_t new_size) {
  BlobUpdateHolder* holder = new_holder(allocator, new_size, BlobDraft::flags_of(blob));
  const uint64_t count_new = BlobDraft::num_chunks(new_size);
  const uint64_t count_old = blob->chunk_ids.size;
  const uint64_t common = count_old < count_new ? count_old : count_new;

  auto* bits = static_cast<BitField*>(
      alloc_into(allocator, &holder, BitField::size_for(count_new), blob_update_internal::TABLE_ALIGNMENT));
  bits->clear(static_cast<uint32_t>(count_new));
  // Bits of chunks added by growth stay 0 from clear().
  for (uint64_t i = 0; i < common; ++i) (*bits)[i] = BlobDraft::is_chunk_uploaded(blob, i);
  holder->update.chunk_is_uploaded.pointer.set(bits);

  if (common > 0) {
    const uint64_t last = common - 1;
    const bool known = blob->chunk_ids[last].get() != nullptr;
    // Growing from 10 to 20 MiB takes chunk 1 from 2 to 8 MiB and resets it. Growing from 16 to 20
    // MiB leaves chunk 1 at 8 MiB, so its id and bit are kept.
    if (known && BlobDraft::chunk_length(blob->file_size, last) != BlobDraft::chunk_length(new_size, last)) {
      // apply_update reads CHUNK_NONE as a removal. The append may move the holder, so the bit is
      // then cleared through the holder and not through bits.
      holder = append_changed_chunk(allocator, holder, int(last), CHUNK_NONE);
      (*holder->update.chunk_is_uploaded.pointer.get())[last] = false;
    }
  }
  return &holder->update;
}

BlobUpdate* BlobUpdate::build_chunk_update(Allocator* allocator, const BlobDraft* blob, int chunk_index,
                                           const Hash16& chunk_id, bool uploaded) {
  VEMRAFS_ASSERT_MSG(chunk_index >= 0 && uint64_t(chunk_index) < BlobDraft::num_chunks(blob),
                     "chunk_idx < BlobDraft::num_chunks(blob_old)");
  BlobUpdateHolder* holder = new_holder(allocator, blob->file_size, BlobDraft::flags_of(blob));
  // The chunk arguments are ignored for a finished draft; the update just repeats its size, flags
  // and finished id.
  if (BlobDraft::is_finished(blob)) {
    VEMRAFS_ASSERT_MSG(blob->finished_blob_id.get() != nullptr, "blob_old->finished_blob_id != nullptr");
    auto* id = static_cast<BlobId*>(copy_into(allocator, &holder, blob->finished_blob_id.get(), sizeof(BlobId),
                                              blob_update_internal::TABLE_ALIGNMENT));
    holder->update.finished_blob_id.set(id);
    return &holder->update;
  }
  const uint64_t count = BlobDraft::num_chunks(blob);
  auto* bits = static_cast<BitField*>(
      alloc_into(allocator, &holder, BitField::size_for(count), blob_update_internal::TABLE_ALIGNMENT));
  bits->clear(static_cast<uint32_t>(count));
  // The update's bits replace the old ones as a whole, so the state of every other chunk has to be
  // carried along.
  for (uint64_t i = 0; i < count; ++i) (*bits)[i] = BlobDraft::is_chunk_uploaded(blob, i);
  (*bits)[chunk_index] = uploaded;
  // Linked before the next append, which may move the record and leave bits pointing at the old
  // place.
  holder->update.chunk_is_uploaded.pointer.set(bits);
  holder = append_changed_chunk(allocator, holder, chunk_index, chunk_id);
  return &holder->update;
}

bool BlobUpdate::is_noop(const BlobDraft* blob, const BlobUpdate* update) {
  if (update->flags != (BlobDraft::flags_of(blob) & BlobDraft::UPDATE_FLAGS)) return false;
  // Any listed chunk counts as a change; its id is not compared with the draft's.
  if (update->changed_chunks.size != 0) return false;
  // A draft without a bit field matches an update whose bits are all 0, since both mean nothing is
  // uploaded.
  return BitField::equal_absent_as_clear(update->chunk_is_uploaded.pointer.get(), uploaded_bits(blob));
}

bool BlobUpdate::is_valid(const BlobUpdate* update, ConstArray<unsigned char> buffer) {
  if (!check_bounds_fixed_aligned(buffer, update)) return false;
  const uint64_t chunk_count = BlobDraft::num_chunks(update->file_size);
  const bool finished = update->flags & BlobDraft::FLAG_FINISHED;
  if (update->changed_chunks.size != 0) {
    if (!check_bounds_array_aligned(buffer, update->changed_chunks)) return false;
    for (const Pair<int32_t, Hash16>& change : update->changed_chunks) {
      // These indices later select bits and map entries in apply_update, where one out of range
      // would hit an assertion.
      if (change.first < 0 || uint64_t(change.first) >= chunk_count) return false;
    }
    if (finished) return false;
  } else if (finished) {
    const BlobId* id = update->finished_blob_id.get();
    if (id == nullptr || !check_bounds_fixed(buffer, id)) return false;
    // apply_update makes it the finished id of a draft, which must name a
    // committed blob.
    BlobId finished_id = read_blob_id(id);
    if (!BlobId::is_committed(finished_id)) return false;
    // The resulting draft gets this file size, and BlobDraft::is_valid demands that it agree with
    // the id.
    return BlobId::get_file_size(finished_id) == update->file_size;
  }
  const BitField* bits = update->chunk_is_uploaded.pointer.get();
  if (bits == nullptr || !check_bounds_fixed_aligned(buffer, bits)) return false;
  if (!check_bounds_range(buffer, bits, BitField::size_of(bits))) return false;
  // apply_update indexes the bits by chunk number, so a 20 MiB update needs a count of exactly 3.
  return bits->count == chunk_count;
}

// ---------------------------------------------------------------------------

void BlobCommitted::build(BlobCommitted* record, uint8_t origin, long long time_created, const BlobId& blob_id) {
  VEMRAFS_ASSERT_MSG(origin >= ORIGIN_UNKNOWN && origin <= ORIGIN_LINK_TREE,
                     "origin >= ORIGIN_UNKNOWN && origin <= ORIGIN_LINK_TREE");
  VEMRAFS_ASSERT_MSG(origin == ORIGIN_FINISH_BLOB ? !BlobId::equal(blob_id, BLOB_NONE) : true,
                     "origin == ORIGIN_FINISH_BLOB ? !BlobId::equal(blob_id_in, BLOB_NONE) : true");
  // Also resets reference_count and time_unreferenced to 0, so building over an existing record
  // discards both.
  std::memset(static_cast<void*>(record), 0, SIZE);
  record_header::set_header(record, origin, SIZE);
  record->time_created = time_created;
  record->blob_id = blob_id;
}

bool BlobCommitted::is_valid(const BlobCommitted* record, ConstArray<unsigned char> buffer) {
  // The record has a fixed size and no relative pointers, so there are no further parts to follow.
  return check_bounds_fixed(buffer, record);
}
