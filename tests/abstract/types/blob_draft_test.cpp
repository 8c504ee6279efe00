/*
 * Exercises blob drafts, flat records of which chunks of a file are known and uploaded, and the
 * updates that turn one draft into the next. Builders make drafts, the diff and build functions
 * derive updates from them, and apply_update joins an old draft with an update into a new draft,
 * which is read back as text or compared byte for byte. Validators first accept a sound record,
 * then must reject copies with damage. Parts are reached through relative offsets, so a record can
 * be copied whole, and an update is validated together with the holder around it.
 */
#include "abstract/types/blob_draft.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "abstract/crypto/md5.h"
#include "support/hex.h"
#include "support/scratch_directory.h"

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
// The size tables below count on 8 MiB: a file of 10 MiB has one full chunk and one of 2 MiB.
constexpr uint64_t CHUNK = BlobDraft::CHUNK_SIZE;

// Sixteen consecutive byte values starting at seed * 17 + 1, so different seeds give different ids
// that are easy to spot in a dump: seed 0 starts at 0x01, seed 1 at 0x12.
Hash16 id_of(uint8_t seed) {
  Hash16 id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = uint8_t(seed * 17 + i + 1);
  return id;
}

// The length comes from the draft's own header, so this must be given a draft whose size field is
// intact.
ConstArray<unsigned char> bytes_of(const BlobDraft* draft) {
  return {BlobDraft::size_of(draft), reinterpret_cast<const unsigned char*>(draft)};
}
// The span starts at the holder, not at the update inside it, and record_size covers both.
ConstArray<unsigned char> bytes_of(const BlobUpdateHolder* holder) {
  return {holder->record_size, reinterpret_cast<const unsigned char*>(holder)};
}
// Steps back over the 8 holder bytes in front of the embedded update. This works only for an
// update that lives inside a holder, as those returned by the build functions do.
const BlobUpdateHolder* holder_of(const BlobUpdate* update) {
  return reinterpret_cast<const BlobUpdateHolder*>(reinterpret_cast<const uint8_t*>(update) - 8);
}

// Chunks that no entry mentions stay unknown and not uploaded.
struct ChunkSpec {
  int index;
  uint8_t seed;
  bool uploaded;
};

BlobDraft* make_draft(Allocator* a, uint64_t size, std::vector<ChunkSpec> chunks, uint8_t flags = 0) {
  BlobDraftBuilder builder(a, false, {});
  // The size has to be set before the chunks, because it decides how many there are and set_chunk
  // asserts that the index is below that count.
  builder.set_file_size(size);
  if (flags) builder.set_flags(flags);
  for (const ChunkSpec& c : chunks) builder.set_chunk(c.index, id_of(c.seed), c.uploaded);
  return builder.finish();
}

// "known:uploaded" per chunk, e.g. "K1 ?0 K0": what a reader of the draft sees.
std::string describe(const BlobDraft* draft) {
  std::string text;
  // The bit field is read without a null check, so a draft that has chunks but no bit field must
  // not be passed here.
  const BitField* bits = draft->chunk_is_uploaded.pointer.get();
  for (uint32_t i = 0; i < draft->chunk_ids.size; ++i) {
    if (i) text += ' ';
    text += Hash16::equal(BlobDraft::get_chunk_id(draft, int(i)), CHUNK_NONE) ? '?' : 'K';
    text += (*bits)[i] ? '1' : '0';
  }
  return text;
}

// Prepares an empty holder for BlobUpdate::build. record_size starts as the fixed part alone and
// pointer is aimed at the embedded update, so each diff needs a fresh holder.
BlobUpdateHolder* new_diff_holder(Allocator* a) {
  auto* holder = static_cast<BlobUpdateHolder*>(a->alloc_zeroed(sizeof(BlobUpdateHolder)));
  holder->record_size = sizeof(BlobUpdateHolder);
  holder->pointer.set(&holder->update);
  return holder;
}

// Argument order matters: the update turns `from` into `to`, and apply_update must be given the
// same `from` to arrive there.
BlobUpdateHolder* diff(Allocator* a, const BlobDraft* from, const BlobDraft* to) {
  return BlobUpdate::build(a, new_diff_holder(a), from, to);
}

TEST(BlobDraft, ChunkCountFollowsSize) {
  struct Case {
    uint64_t size;
    uint64_t chunks;
    // The last chunk holds the remainder, but an exact multiple keeps a full last chunk: CHUNK
    // bytes give one chunk of CHUNK, and one byte more gives a second chunk of length 1.
    uint64_t last_length;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {CHUNK, 1, CHUNK}, {CHUNK + 1, 2, 1}, {10 * MiB, 2, 2 * MiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(BlobDraft::num_chunks(c.size), c.chunks);
    // An empty file has no last chunk, and chunks - 1 would wrap around.
    if (c.chunks) {
      EXPECT_EQ(BlobDraft::chunk_length(c.size, c.chunks - 1), c.last_length);
    }

    AllocatorFixed<512> a;
    // No chunk is set here, so the size of the id table can only come from the file size.
    BlobDraft* draft = make_draft(&a, c.size, {});
    ASSERT_TRUE(BlobDraft::is_valid(draft, bytes_of(draft)));
    EXPECT_EQ(draft->chunk_ids.size, c.chunks);
    // Even no chunks carry a bit field (just its count word).
    EXPECT_EQ(BitField::size_of(draft->chunk_is_uploaded.pointer.get()), BitField::size_for(c.chunks));
  }
  // A forged size near 2^64 must not wrap to a small chunk count.
  EXPECT_EQ(BlobDraft::num_chunks(UINT64_MAX), (UINT64_MAX >> 23) + 1);
}

// Byte layout of a small draft: table, ids in index order, then bits.
TEST(BlobDraft, BuilderLayout) {
  AllocatorFixed<512> a;
  BlobDraftBuilder builder(&a, false, {});
  builder.set_file_size(CHUNK + 5);
  // Chunk 1 is set before chunk 0, and chunk 0 twice, so the expected bytes show that neither the
  // call order nor the replaced id leaves a trace.
  builder.set_chunk(1, id_of(1), true);
  builder.set_chunk(0, id_of(9), false);
  builder.set_chunk(0, id_of(0), false);  // replaces
  builder.set_flags(BlobDraft::FLAG_LOCAL);
  BlobDraft* draft = builder.finish();
  // Offsets count from the field that holds them: the table offset at byte 20 is 12, which gives
  // 32, and the bits offset at byte 24 is 48, which gives 72. The total is 32 fixed bytes + 2 * 4
  // for pointers + 2 * 16 for ids + 5 for the bit field = 77.
  EXPECT_EQ(test_hex::encode(draft, BlobDraft::size_of(draft)),
            std::string("114d0000") + "00000000" + "0500800000000000" +  // v1 local, size 77; file size
            "02000000" "0c000000" +                                     // two chunk pointers at 32
            "30000000" +                                                // bits at 72
            "00000000" +                                                // no finished id
            "08000000" "14000000" +                                     // chunk 0 at 40, chunk 1 at 56
            test_hex::encode(id_of(0)) + test_hex::encode(id_of(1)) +
            "02000000" "02");                                           // 2 bits: only chunk 1 uploaded
  EXPECT_TRUE(BlobDraft::is_valid(draft, bytes_of(draft)));
  EXPECT_EQ(describe(draft), "K0 K1");
  EXPECT_TRUE(BlobDraft::is_local(draft));

  BlobDraftBuilder web(&a, true, str("report.pdf"));
  web.set_file_size(3);
  BlobDraft* web_draft = web.finish();
  ASSERT_TRUE(BlobDraft::is_valid(web_draft, bytes_of(web_draft)));
  EXPECT_TRUE(BlobDraft::is_web_upload(web_draft));
  // upload_name exists only in the web upload form, so the cast is valid only for a draft with
  // that flag.
  EXPECT_EQ(to_string_view(static_cast<BlobDraftWebUpload*>(web_draft)->upload_name.get()), "report.pdf");
}

TEST(BlobDraftDeathTest, BuilderPreconditions) {
  AllocatorFixed<512> a;
  // A file of exactly CHUNK bytes has one chunk, so index 1 is the first one past the end.
  EXPECT_DEATH(make_draft(&a, CHUNK, {{1, 1, false}}), "int\\(index\\) < this->count");
  // 0x01 is not a flag that set_flags takes; the low four bits of the header hold the version.
  EXPECT_DEATH(make_draft(&a, 0, {}, 0x01), "FLAG_LOCAL");
  BlobDraftBuilder builder(&a, false, {});
  // This form of create makes a draft id, while finishing needs a committed one.
  EXPECT_DEATH(builder.set_finished_blob_id(BlobId::create(HASH_NONE, 1)), "is_committed");
  // Chunk 1 stays unknown, and the finished id cannot be computed while a chunk id is missing.
  BlobDraft* unknown = make_draft(&a, CHUNK + 1, {{0, 1, true}});
  EXPECT_DEATH(BlobDraft::compute_finished_blob_id(unknown), "chunk_id_ptr != nullptr");
}

// The finished id of real content, computed from the MD5 of each chunk,
// against tests/abstract/types/blob_id_model.py (hashlib, a recursive tree).
TEST(BlobDraft, FinishedIdMatchesIndependentModel) {
  const char* source = std::getenv("VEMRAFS_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "VEMRAFS_SOURCE_DIR is set by the test runner";
  ScratchDirectory dir;
  // The sizes cover no chunk, a partial one, exactly one, one byte over, and two full chunks with
  // a tail.
  const uint64_t sizes[] = {0, 1000, CHUNK, CHUNK + 1, 2 * CHUNK + 5};
  // File names are appended in the loop, so the script runs once and has to print its ids in the
  // order of its arguments.
  std::string command = std::string("python3 ") + source + "/tests/abstract/types/blob_id_model.py";
  std::vector<std::string> expected_ids;
  AllocatorFixed<4096> a;

  for (uint64_t size : sizes) {
    std::vector<uint8_t> content(size);
    // The content depends only on the position, so every run hashes the same bytes.
    for (uint64_t i = 0; i < size; ++i) content[i] = uint8_t((i * 2654435761u) >> 13);
    std::string name = dir.file("blob" + std::to_string(size));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), std::streamsize(size));
    command += " " + name;

    BlobDraftBuilder builder(&a, false, {});
    builder.set_file_size(size);
    for (uint64_t c = 0; c < BlobDraft::num_chunks(size); ++c) {
      uint64_t start = c * CHUNK;
      // The last chunk may be short: for 2 * CHUNK + 5 bytes, chunk 2 has length 5, and hashing a
      // full CHUNK would read past the content.
      uint64_t length = BlobDraft::chunk_length(size, c);
      MD5 md5;
      MD5::init(&md5);
      MD5::update(&md5, content.data() + start, length);
      Hash16 id;
      MD5::finalize(&md5, &id);
      builder.set_chunk(int(c), id, true);
    }
    BlobDraft* draft = builder.finish();
    BlobId id = BlobDraft::compute_finished_blob_id(draft);
    expected_ids.push_back(std::string(to_string_view(BlobId::to_string(&a, id))));
  }
  // A draft without chunks finishes as BLOB_NONE, and the comparison at the end holds the model to
  // the same answer.
  EXPECT_EQ(expected_ids[0], std::string(to_string_view(BlobId::to_string(&a, BLOB_NONE))));

  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256];
  std::vector<std::string> model_ids;
  while (fgets(line, sizeof(line), pipe)) model_ids.push_back(std::string(line, strcspn(line, "\n")));
  // Checked before the ids are compared, so a script that failed is reported with its command and
  // not as a mere mismatch.
  ASSERT_EQ(pclose(pipe), 0) << command;
  EXPECT_EQ(model_ids, expected_ids);
}

TEST(BlobDraft, ValidatorRejectsMalformedDrafts) {
  AllocatorFixed<2048> a;
  // A committed id carries its size, so this one fits only a draft of 5 bytes.
  BlobId id_of_5 = BlobId::create(BlobId::STORAGE_CLASS_MAIN, 5, HASH_NONE);

  // A finished draft has a size and an id but no chunks, which is why no set_chunk call appears
  // here.
  BlobDraftBuilder finished_builder(&a, false, {});
  finished_builder.set_file_size(5);
  finished_builder.set_flags(BlobDraft::FLAG_FINISHED);
  finished_builder.set_finished_blob_id(id_of_5);
  BlobDraft* finished = finished_builder.finish();
  ASSERT_TRUE(BlobDraft::is_valid(finished, bytes_of(finished)));

  BlobDraftBuilder web_builder(&a, true, str("n"));
  BlobDraft* web = web_builder.finish();
  ASSERT_TRUE(BlobDraft::is_valid(web, bytes_of(web)));

  BlobDraft* plain = make_draft(&a, CHUNK + 1, {{1, 1, true}});
  ASSERT_TRUE(BlobDraft::is_valid(plain, bytes_of(plain)));

  // Each entry names a sound draft and one way to spoil a copy of it. The sources are asserted
  // valid above, so a rejection can only come from the mutation or from the shortened buffer.
  struct Case {
    const char* name;
    const BlobDraft* source;
    void (*mutate)(BlobDraft*);
    uint64_t cut;  // bytes removed from the end of the buffer
  } cases[] = {
      {"finished size differs from its id", finished, [](BlobDraft* d) { d->file_size = 6; }, 0},
      {"finished without id", finished, [](BlobDraft* d) { d->finished_blob_id.offset = 0; }, 0},
      {"finished with a chunk table", finished, [](BlobDraft* d) { d->chunk_ids.size = 1; d->chunk_ids.data.offset = 4; }, 0},
      {"unfinished with a finished id", plain, [](BlobDraft* d) { d->finished_blob_id.offset = 4; }, 0},
      {"chunk count disagrees with size", plain, [](BlobDraft* d) { d->file_size = 3 * CHUNK; }, 0},
      {"chunk id beyond buffer", plain, [](BlobDraft* d) { d->chunk_ids[1].offset = 4096; }, 0},
      {"version 2", plain, [](BlobDraft* d) { d->header = (d->header & ~0xFu) | 2; }, 0},
      {"declared size past buffer", plain, [](BlobDraft*) {}, 1},
      {"web upload flag with 32 bytes", web, [](BlobDraft* d) { BlobDraft::set_size_of(d, 32); }, 16},
      {"uploaded bits count wrong", plain, [](BlobDraft* d) { d->chunk_is_uploaded.pointer.get()->count = 1; }, 0},
      {"uploaded bits beyond buffer", plain, [](BlobDraft* d) { d->chunk_is_uploaded.pointer.offset = 4096; }, 0},
      {"chunk table misaligned", plain, [](BlobDraft* d) { d->chunk_ids.data.offset += 1; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sources are shared between cases, so each mutation works on its own copy.
    auto* copy = static_cast<BlobDraft*>(a.alloc(BlobDraft::size_of(c.source)));
    std::memcpy(copy, c.source, BlobDraft::size_of(c.source));
    c.mutate(copy);
    // The length is taken from the source because a mutation may rewrite the size in the copy's
    // header. Only then is the span pointed at the copy and cut.
    ConstArray<unsigned char> buffer = bytes_of(c.source);
    buffer.data = reinterpret_cast<const unsigned char*>(copy);
    buffer.size -= c.cut;
    EXPECT_FALSE(BlobDraft::is_valid(copy, buffer));
  }
}

// A draft without the uploaded-bit field (the server may send one) is
// valid and reads as nothing uploaded; updates from and to it carry the
// bits, all clear.
TEST(BlobDraft, ADraftWithoutUploadedBitsReadsAsNothingUploaded) {
  // Version 1, size 0x20 = 32 and zeros elsewhere: just the fixed part, with no chunks and no
  // offset to a bit field.
  const std::vector<uint8_t> empty = test_hex::decode("01200000" + std::string(56, '0'));
  auto* bare_empty = reinterpret_cast<const BlobDraft*>(empty.data());
  EXPECT_TRUE(BlobDraft::is_valid(bare_empty, {empty.size(), empty.data()}));

  AllocatorFixed<4096> a;
  BlobDraft* plain = make_draft(&a, CHUNK + 1, {{0, 3, false}, {1, 1, false}});
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(plain),
                            reinterpret_cast<const uint8_t*>(plain) + BlobDraft::size_of(plain));
  auto* bare = reinterpret_cast<BlobDraft*>(copy.data());
  // Offset 0 means absent. The bits are still in the buffer, but nothing refers to them any more.
  bare->chunk_is_uploaded.pointer.offset = 0;
  ASSERT_TRUE(BlobDraft::is_valid(bare, {copy.size(), copy.data()}));
  EXPECT_FALSE(BlobDraft::is_chunk_uploaded(bare, 0));
  EXPECT_FALSE(BlobDraft::is_chunk_uploaded(bare, 1));

  // A bare draft equals the same draft with every bit clear.
  BlobUpdateHolder* none = diff(&a, bare, plain);
  EXPECT_TRUE(BlobUpdate::is_valid(&none->update, bytes_of(none)));
  EXPECT_TRUE(BlobUpdate::is_noop(bare, &none->update));
  BlobDraft* uploaded = make_draft(&a, CHUNK + 1, {{0, 3, true}, {1, 1, true}});
  BlobUpdateHolder* to_bare = diff(&a, uploaded, bare);
  EXPECT_TRUE(BlobUpdate::is_valid(&to_bare->update, bytes_of(to_bare)));
  // The chunk ids are the same in both drafts, so the cleared bits alone must make this a real
  // change.
  EXPECT_FALSE(BlobUpdate::is_noop(uploaded, &to_bare->update));
  EXPECT_EQ(describe(BlobUpdate::apply_update(&a, uploaded, &to_bare->update)), "K0 K0");

  BlobUpdate* grow = BlobUpdate::build_size_update(&a, bare, 3 * CHUNK);
  EXPECT_TRUE(BlobUpdate::is_valid(grow, bytes_of(holder_of(grow))));
  // Chunk 0 keeps its 8 MiB and therefore its id, chunk 1 grows from 1 byte to a full chunk and is
  // reset, and chunk 2 is new.
  EXPECT_EQ(describe(BlobUpdate::apply_update(&a, bare, grow)), "K0 ?0 ?0");
  BlobUpdate* hashed = BlobUpdate::build_chunk_update(&a, bare, 1, id_of(7), true);
  EXPECT_TRUE(BlobUpdate::is_valid(hashed, bytes_of(holder_of(hashed))));
  EXPECT_EQ(describe(BlobUpdate::apply_update(&a, bare, hashed)), "K0 K1");
}

// Diffing two drafts and applying the difference gives the newer draft
// byte for byte.
TEST(BlobUpdate, DiffThenApplyReproducesTheNewDraft) {
  AllocatorFixed<8192> a;
  struct Case {
    const char* name;
    uint64_t size_old;
    std::vector<ChunkSpec> old_chunks;
    uint64_t size_new;
    std::vector<ChunkSpec> new_chunks;
    // Counts chunks whose id has to be listed. Bits are not counted, and chunks cut off by a
    // smaller size are not listed: "shrunk" clears the bit of chunk 0 and loses chunk 2 with 0
    // changes.
    size_t changes;
  } cases[] = {
      {"equal", 2 * CHUNK, {{0, 1, true}}, 2 * CHUNK, {{0, 1, true}}, 0},
      {"chunk learned and uploaded", 2 * CHUNK, {{0, 1, true}}, 2 * CHUNK, {{0, 1, true}, {1, 2, true}}, 1},
      {"chunk replaced", 2 * CHUNK, {{0, 1, true}, {1, 2, true}}, 2 * CHUNK, {{0, 1, true}, {1, 3, false}}, 1},
      {"chunk forgotten", 2 * CHUNK, {{0, 1, true}, {1, 2, true}}, 2 * CHUNK, {{0, 1, true}}, 1},
      {"grown with a known tail", CHUNK, {{0, 1, true}}, 3 * CHUNK, {{0, 1, true}, {2, 4, false}}, 1},
      {"shrunk", 3 * CHUNK, {{0, 1, true}, {2, 4, true}}, CHUNK, {{0, 1, false}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both drafts are local because the update does not carry that flag; the result takes it from
    // `from`, and the byte comparison would fail if `to` lacked it.
    BlobDraft* from = make_draft(&a, c.size_old, c.old_chunks, BlobDraft::FLAG_LOCAL);
    BlobDraft* to = make_draft(&a, c.size_new, c.new_chunks, BlobDraft::FLAG_LOCAL);
    BlobUpdateHolder* holder = diff(&a, from, to);
    ASSERT_TRUE(BlobUpdate::is_valid(&holder->update, bytes_of(holder)));
    EXPECT_EQ(holder->update.changed_chunks.size, c.changes);
    EXPECT_EQ(holder->update.flags, 0);  // LOCAL never travels
    // "shrunk" has no changed chunks either, so is_noop has to look at more than the change table.
    EXPECT_EQ(BlobUpdate::is_noop(from, &holder->update), std::string(c.name) == "equal");

    BlobDraft* applied = BlobUpdate::apply_update(&a, from, &holder->update);
    ASSERT_TRUE(BlobDraft::is_valid(applied, bytes_of(applied)));
    EXPECT_EQ(test_hex::encode(applied, BlobDraft::size_of(applied)), test_hex::encode(to, BlobDraft::size_of(to)));
  }
}

TEST(BlobUpdate, FinishingTravelsAsTheFinishedId) {
  AllocatorFixed<4096> a;
  BlobDraft* from = make_draft(&a, 5, {{0, 1, true}});
  // The id is computed while the draft still has its chunk table, since the finished form no
  // longer holds the chunk ids.
  BlobId finished_id = BlobDraft::compute_finished_blob_id(from);
  BlobDraftBuilder builder(&a, false, {});
  builder.set_file_size(5);
  builder.set_flags(BlobDraft::FLAG_FINISHED | BlobDraft::FLAG_FROZEN);
  builder.set_finished_blob_id(finished_id);
  BlobDraft* to = builder.finish();

  BlobUpdateHolder* holder = diff(&a, from, to);
  ASSERT_TRUE(BlobUpdate::is_valid(&holder->update, bytes_of(holder)));
  EXPECT_EQ(holder->update.flags, BlobDraft::FLAG_FINISHED | BlobDraft::FLAG_FROZEN);
  // A finished blob has no chunks to track, so the update leaves the bit field out, shown by
  // offset 0.
  EXPECT_EQ(holder->update.chunk_is_uploaded.pointer.offset, 0);
  BlobDraft* applied = BlobUpdate::apply_update(&a, from, &holder->update);
  ASSERT_TRUE(BlobDraft::is_valid(applied, bytes_of(applied)));
  EXPECT_TRUE(BlobDraft::is_finished(applied));
  EXPECT_TRUE(BlobId::equal(read_blob_id(applied->finished_blob_id.get()), finished_id));
  // The old draft had one chunk; applying the finished update drops the table.
  EXPECT_EQ(applied->chunk_ids.size, 0u);
}

// A removal (CHUNK_NONE) leaves the chunk unknown; the uploaded bits always
// come from the update.
TEST(BlobUpdate, ChunkNoneRemovesAChunk) {
  AllocatorFixed<4096> a;
  BlobDraft* from = make_draft(&a, 4 * CHUNK, {{0, 1, true}, {3, 2, true}});
  BlobUpdate* update = BlobUpdate::build_chunk_update(&a, from, 3, CHUNK_NONE, false);
  ASSERT_TRUE(BlobUpdate::is_valid(update, bytes_of(holder_of(update))));
  BlobDraft* applied = BlobUpdate::apply_update(&a, from, update);
  EXPECT_EQ(describe(applied), "K1 ?0 ?0 ?0");

  // Built from `applied` and not from `from`: the update brings the uploaded bits for the whole
  // draft, so it has to start from the draft it will be applied to.
  BlobUpdate* learned = BlobUpdate::build_chunk_update(&a, applied, 2, id_of(7), true);
  BlobDraft* again = BlobUpdate::apply_update(&a, applied, learned);
  EXPECT_EQ(describe(again), "K1 ?0 K1 ?0");
  // describe only tells known from unknown, so the id itself is compared here.
  EXPECT_TRUE(Hash16::equal(BlobDraft::get_chunk_id(again, 2), id_of(7)));
}

// A new size resets the one chunk whose length changes and that is still
// present; chunks that appear start unknown, chunks past the end go.
TEST(BlobUpdate, SizeUpdateResetsTheChunkWhoseLengthChanges) {
  struct Case {
    const char* name;
    uint64_t size_old;
    uint64_t size_new;
    const char* before;
    const char* after;
    // Chunks past the new end are dropped by the size alone and not listed: 20 to 12 MiB carries
    // chunk 1, which goes from 8 to 4 MiB, but not chunk 2.
    int reset;  // the chunk carried as CHUNK_NONE, or -1
  } cases[] = {
      {"10 to 20 MiB: chunk 1 grows from 2 to 8 MiB", 10 * MiB, 20 * MiB, "K1 K1", "K1 ?0 ?0", 1},
      {"8 to 16 MiB: chunk 0 stays 8 MiB", 8 * MiB, 16 * MiB, "K1", "K1 ?0", -1},
      {"20 to 12 MiB: new last chunk 1 shrinks to 4 MiB", 20 * MiB, 12 * MiB, "K1 K1 K1", "K1 ?0", 1},
      {"20 to 18 MiB inside the last chunk", 20 * MiB, 18 * MiB, "K1 K1 K1", "K1 K1 ?0", 2},
      {"24 to 16 MiB on a chunk boundary", 24 * MiB, 16 * MiB, "K1 K1 K1", "K1 K1", -1},
      {"to zero", 20 * MiB, 0, "K1 K1 K1", "", -1},
      {"same size", 20 * MiB, 20 * MiB, "K1 K1 K1", "K1 K1 K1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocatorFixed<4096> a;
    std::vector<ChunkSpec> chunks;
    // Every chunk starts known and uploaded, so any reset shows up in the text as "?0".
    for (int i = 0; i < int(BlobDraft::num_chunks(c.size_old)); ++i) chunks.push_back({i, uint8_t(i + 1), true});
    BlobDraft* from = make_draft(&a, c.size_old, chunks, BlobDraft::FLAG_LOCAL);
    ASSERT_EQ(describe(from), c.before);

    BlobUpdate* update = BlobUpdate::build_size_update(&a, from, c.size_new);
    ASSERT_TRUE(BlobUpdate::is_valid(update, bytes_of(holder_of(update))));
    if (c.reset < 0) {
      EXPECT_EQ(update->changed_chunks.size, 0u);
    } else {
      // This has to be an ASSERT, because the lines below index the first entry.
      ASSERT_EQ(update->changed_chunks.size, 1u);
      EXPECT_EQ(update->changed_chunks[0].first, c.reset);
      EXPECT_TRUE(Hash16::equal(update->changed_chunks[0].second, CHUNK_NONE));
    }
    BlobDraft* applied = BlobUpdate::apply_update(&a, from, update);
    ASSERT_TRUE(BlobDraft::is_valid(applied, bytes_of(applied)));
    EXPECT_EQ(applied->file_size, c.size_new);
    EXPECT_EQ(describe(applied), c.after);
    EXPECT_TRUE(BlobDraft::is_local(applied));
  }
}

TEST(BlobUpdate, ValidatorRejectsMalformedUpdates) {
  AllocatorFixed<4096> a;
  BlobDraft* draft = make_draft(&a, 2 * CHUNK, {{0, 1, true}});
  BlobUpdate* chunk_update = BlobUpdate::build_chunk_update(&a, draft, 1, id_of(2), true);
  ASSERT_TRUE(BlobUpdate::is_valid(chunk_update, bytes_of(holder_of(chunk_update))));

  BlobDraftBuilder builder(&a, false, {});
  builder.set_file_size(5);
  builder.set_flags(BlobDraft::FLAG_FINISHED);
  builder.set_finished_blob_id(BlobId::create(BlobId::STORAGE_CLASS_MAIN, 5, HASH_NONE));
  BlobDraft* finished = builder.finish();
  // A finished update with chunk changes is invalid, as a case below shows. That this one is valid
  // means the requested chunk was left out and the finished id carried instead.
  BlobUpdate* finished_update = BlobUpdate::build_chunk_update(&a, finished, 0, id_of(1), true);
  ASSERT_TRUE(BlobUpdate::is_valid(finished_update, bytes_of(holder_of(finished_update))));

  struct Case {
    const char* name;
    const BlobUpdate* source;
    void (*mutate)(BlobUpdate*);
  } cases[] = {
      {"chunk index beyond size", chunk_update, [](BlobUpdate* u) { u->changed_chunks[0].first = 2; }},
      {"negative chunk index", chunk_update, [](BlobUpdate* u) { u->changed_chunks[0].first = -1; }},
      {"changes with FINISHED", chunk_update, [](BlobUpdate* u) { u->flags |= BlobDraft::FLAG_FINISHED; }},
      {"bit count disagrees with size", chunk_update, [](BlobUpdate* u) { u->file_size = 3 * CHUNK; }},
      {"no uploaded bits", chunk_update, [](BlobUpdate* u) { u->chunk_is_uploaded.pointer.offset = 0; }},
      {"uploaded bits beyond buffer", chunk_update, [](BlobUpdate* u) { u->chunk_is_uploaded.pointer.offset = 4000; }},
      {"change table beyond buffer", chunk_update, [](BlobUpdate* u) { u->changed_chunks.size = 100; }},
      {"finished size differs", finished_update, [](BlobUpdate* u) { u->file_size = 6; }},
      {"finished without id", finished_update, [](BlobUpdate* u) { u->finished_blob_id.offset = 0; }},
      {"finished id names a draft", finished_update,
       [](BlobUpdate* u) {
         // The id is overwritten in place by a draft id. The offset stays good, so the validator
         // has to look at the id itself and not just at its presence.
         BlobId draft_id = BlobId::create(HASH_NONE, 9);
         u->file_size = 0;
         std::memcpy(u->finished_blob_id.get(), &draft_id, sizeof(draft_id));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlobUpdateHolder* source = holder_of(c.source);
    // The whole record is copied, holder included, because the change table, bits and id are
    // reached by offsets that lead out of the update struct.
    auto* copy = static_cast<BlobUpdateHolder*>(a.alloc(source->record_size));
    std::memcpy(copy, source, source->record_size);
    c.mutate(&copy->update);
    // Unlike a draft, the length sits in the holder in front of the update, where no mutation
    // touches it, so it can be read from the copy.
    EXPECT_FALSE(BlobUpdate::is_valid(&copy->update, bytes_of(copy)));
  }
}

// Only FROZEN and FINISHED travel: flags from a peer cannot mark a draft as
// local, as a web upload without its extension, or set non-flag bits.
TEST(BlobUpdate, ApplyKeepsLocalFlagsOfTheOldDraft) {
  AllocatorFixed<4096> a;
  BlobDraft* remote = make_draft(&a, CHUNK, {});
  BlobUpdate* update = BlobUpdate::build_chunk_update(&a, remote, 0, id_of(1), true);
  // Sets every flag bit but FINISHED, which would demand a finished id and no chunk changes. The
  // validator accepts the extra bits; it is apply_update that drops them.
  update->flags = 0xFF & ~BlobDraft::FLAG_FINISHED;
  ASSERT_TRUE(BlobUpdate::is_valid(update, bytes_of(holder_of(update))));
  BlobDraft* applied = BlobUpdate::apply_update(&a, remote, update);
  EXPECT_EQ(BlobDraft::flags_of(applied), BlobDraft::FLAG_FROZEN);
  EXPECT_TRUE(BlobDraft::is_valid(applied, bytes_of(applied)));

  BlobDraftBuilder web_builder(&a, true, str("upload"));
  web_builder.set_flags(BlobDraft::FLAG_LOCAL);
  BlobDraft* web = web_builder.finish();
  // The size was never set, so this grows an empty web draft to one byte. The web upload flag and
  // the name must both come over from the old draft, since the flag without the name would be
  // malformed.
  BlobDraft* web_applied = BlobUpdate::apply_update(&a, web, BlobUpdate::build_size_update(&a, web, 1));
  EXPECT_EQ(BlobDraft::flags_of(web_applied), BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_WEB_UPLOAD);
  EXPECT_EQ(to_string_view(static_cast<BlobDraftWebUpload*>(web_applied)->upload_name.get()), "upload");
  EXPECT_EQ(web_applied->file_size, 1u);
}

TEST(BlobCommitted, BuildAndOrigin) {
  BlobCommitted record;
  BlobId id = BlobId::create(BlobId::STORAGE_CLASS_MAIN, 7, HASH_NONE);
  BlobCommitted::build(&record, BlobCommitted::ORIGIN_FINISH_BLOB, 1234, id);
  EXPECT_EQ(BlobCommitted::origin(&record), BlobCommitted::ORIGIN_FINISH_BLOB);
  EXPECT_EQ(BlobCommitted::size_of(&record), 64u);
  EXPECT_EQ(record.header & 0xF, 1u);
  EXPECT_EQ(record.time_created, 1234);
  // build takes no count, so a new record starts with no references.
  EXPECT_EQ(record.reference_count, 0u);
  EXPECT_TRUE(BlobId::equal(record.blob_id, id));
  ConstArray<unsigned char> bytes{64, reinterpret_cast<const unsigned char*>(&record)};
  EXPECT_TRUE(BlobCommitted::is_valid(&record, bytes));
  // One byte less than the fixed 64 must be refused, although the record itself is unchanged.
  EXPECT_FALSE(BlobCommitted::is_valid(&record, {63, bytes.data}));
  EXPECT_DEATH(BlobCommitted::build(&record, BlobCommitted::ORIGIN_FINISH_BLOB, 0, BLOB_NONE), "BLOB_NONE");
  // 0x50 is not an origin that build accepts, and a failed build stops the process instead of
  // returning an error.
  EXPECT_DEATH(BlobCommitted::build(&record, 0x50, 0, id), "ORIGIN_LINK_TREE");
}

}  // namespace
