#include "abstract/types/record_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/inode.h"
#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"
#include "abstract/types/path.h"

namespace {

// A record whose size word is the whole first u32 (a Path) serves as the
// test record.
Path* new_record(Allocator* a) {
  auto* record = static_cast<Path*>(a->alloc(Path::FIXED_SIZE));
  memset(record, 0, Path::FIXED_SIZE);
  record->record_size = Path::FIXED_SIZE;
  return record;
}

TEST(RecordBuilder, AllocIntoPadsWithZeros) {
  AllocatorFixed<256> a;
  memset(a.buffer_begin, 0xAA, 256);  // stale bytes where the record grows
  Path* record = new_record(&a);
  auto* first = static_cast<uint8_t*>(alloc_into(&a, &record, 14, 1));
  ASSERT_EQ(first, reinterpret_cast<uint8_t*>(record) + 12);
  memset(first, 0xFF, 14);
  ASSERT_EQ(Path::size_of(record), 26u);

  auto* second = static_cast<uint8_t*>(alloc_into(&a, &record, 4, 4));
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  EXPECT_EQ(second, bytes + 28);
  EXPECT_EQ(bytes[26], 0);
  EXPECT_EQ(bytes[27], 0);
  EXPECT_EQ(Path::size_of(record), 32u);

  uint8_t* cursor = a.cursor;
  EXPECT_EQ(alloc_into(&a, &record, 0, 8), nullptr);
  EXPECT_EQ(Path::size_of(record), 32u);
  EXPECT_EQ(a.cursor, cursor);
}

// The record moves when it is not the allocator's last block; the content
// and the new size come along.
TEST(RecordBuilder, AppendsFollowAMovedRecord) {
  AllocatorFixed<512> a;
  Path* record = new_record(&a);
  Path* original = record;
  copy_into(&a, &record, "abc", 3, 1);
  a.alloc(8);  // someone else allocates in between
  Array<uint32_t> words = copy_array_into(&a, &record, ConstArray<uint32_t>(2, (const uint32_t[]){7, 9}), 8);
  EXPECT_NE(record, original);
  auto* bytes = reinterpret_cast<uint8_t*>(record);
  EXPECT_EQ(memcmp(bytes + 12, "abc", 3), 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(words.data), bytes + 16);
  EXPECT_EQ(words[1], 9u);
  EXPECT_EQ(Path::size_of(record), 24u);

  Array<uint32_t> none = copy_array_into(&a, &record, ConstArray<uint32_t>(), 4);
  EXPECT_EQ(none.size, 0u);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(alloc_array_into<uint64_t>(&a, &record, 2, 8).data, reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(record) + 24));
}

// Records at the edge of their size word: what fits is appended, what
// would not is refused and the record keeps its size and bytes. Each row
// is a record type with its own width of size word.
TEST(RecordBuilder, AnAppendPastTheSizeWordIsRefusedAndChangesNothing) {
  struct Case {
    const char* what;
    uint64_t limit;
    uint32_t other_bits;  // the bits of the first word beside the size
    bool fill;            // also fill the record up to its limit
    std::function<uint64_t(Allocator*, void**)> make;  // the record and its size
    std::function<uint64_t(const void*)> size_of;
    std::function<void*(Allocator*, void**, uint64_t)> append;
  };
  auto object = [](Allocator* a, void** record) {
    auto* made = static_cast<Object*>(a->alloc_zeroed(Object::FIXED_SIZE));
    Object::set_header(made, Object::TYPE_FILE_NODE, 0, Object::FIXED_SIZE);
    *record = made;
    return uint64_t{Object::FIXED_SIZE};
  };
  auto patch = [](Allocator* a, void** record) {
    auto* made = static_cast<PatchPacked*>(a->alloc_zeroed(sizeof(PatchPacked)));
    PatchPacked::set_header(made, sizeof(PatchPacked), false);
    *record = made;
    return uint64_t{sizeof(PatchPacked)};
  };
  Case cases[] = {
      {"24-bit header word", record_header::MAX_SIZE, 0xFF, true, object,
       [](const void* r) { return uint64_t{Object::size_of(static_cast<const Object*>(r))}; },
       [](Allocator* a, void** r, uint64_t n) { return alloc_into(a, reinterpret_cast<Object**>(r), n, 1); }},
      {"31-bit packed patch word, format bit set", 0x7FFFFFFF, 0x80000000u, false, patch,
       [](const void* r) { return uint64_t{PatchPacked::size_of(static_cast<const PatchPacked*>(r))}; },
       [](Allocator* a, void** r, uint64_t n) { return alloc_into(a, reinterpret_cast<PatchPacked**>(r), n, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Allocator a;
    void* record = nullptr;
    const uint64_t fixed = c.make(&a, &record);
    const uint32_t first_word = *static_cast<const uint32_t*>(record);
    // One byte too many: refused, nothing changes.
    EXPECT_EQ(c.append(&a, &record, c.limit - fixed + 1), nullptr);
    EXPECT_EQ(c.size_of(record), fixed);
    EXPECT_EQ(*static_cast<const uint32_t*>(record), first_word);
    if (!c.fill) continue;
    // Up to the limit exactly: appended.
    void* last = c.append(&a, &record, c.limit - fixed);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(c.size_of(record), c.limit);
    EXPECT_EQ(*static_cast<const uint32_t*>(record) & c.other_bits, first_word & c.other_bits)
        << "the bits beside the size stay";
    // Full: even one more byte is refused.
    EXPECT_EQ(c.append(&a, &record, 1), nullptr);
    EXPECT_EQ(c.size_of(record), c.limit);
  }
}

// A folder record (a tree object or an inode) at its size word's limit is
// built whole; one byte past it, or a table that cannot fit at all, is
// refused with null instead of a record with nameless entries or one
// written past its end. What is built is checked by the validators and by
// finding every name again. Sizes: a tree is 32 bytes, then 40 per entry
// and its name; an inode 120, then 16 per entry and its name.
TEST(RecordBuilder, FoldersUpToTheSizeWordAreBuiltWholeAndLargerOnesRefused) {
  struct Case {
    const char* what;
    bool inode;
    uint64_t count;
    uint64_t name_size;
    uint64_t last_name_size;  // the last entry's, to reach an exact size
    uint64_t xattr_size;      // one attribute of this many value bytes first
    bool fits;
  };
  const uint64_t full_tree_xattr = record_header::MAX_SIZE - 32 - 16 - 1;
  const uint64_t full_inode_xattr = record_header::MAX_SIZE - 120 - 16 - 1;
  const Case cases[] = {
      {"tree exactly at the limit", false, 199728, 44, 75, 0, true},
      {"tree one byte past", false, 199728, 44, 76, 0, false},
      {"tree of 200,000 44-byte names", false, 200000, 44, 44, 0, false},
      {"tree whose entry table alone is too large", false, 430000, 10, 10, 0, false},
      {"tree filled by its attribute", false, 0, 8, 8, full_tree_xattr, true},
      {"tree filled by its attribute, one entry more", false, 1, 8, 8, full_tree_xattr, false},
      {"inode exactly at the limit", true, 364719, 30, 51, 0, true},
      {"inode one byte past", true, 364719, 30, 52, 0, false},
      {"inode filled by its attribute, a table of 1,000 entries more", true, 1000, 8, 8, full_inode_xattr, false},
  };
  // The record grows in place at the end of one buffer larger than any.
  std::vector<uint64_t> buffer((record_header::MAX_SIZE + (1 << 20)) / 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names(c.count);
    for (uint64_t i = 0; i < c.count; ++i) {
      const int width = static_cast<int>(i + 1 == c.count ? c.last_name_size : c.name_size);
      char text[128];
      std::snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(i));
      names[i] = text;
    }
    auto id_of = [](uint64_t i) {
      ObjectIdV1 id{};
      std::memcpy(id.bytes, &i, sizeof i);
      return id;
    };
    std::string value(c.xattr_size, 'v');
    const ConstArray<unsigned char> value_bytes{value.size(), reinterpret_cast<const unsigned char*>(value.data())};
    Allocator a(buffer.data(), buffer.size() * sizeof(uint64_t));
    uint64_t size = 0;
    if (c.inode) {
      std::vector<INodeBuilder::EntryInoInput> entries;
      for (uint64_t i = 0; i < c.count; ++i) entries.push_back({str(names[i]), i + 1});
      INodeBuilder builder(&a);
      builder.set_inos(7, 1, {});
      if (c.xattr_size) {
        INodeBuilder::XAttrInput xattr{str("x"), value_bytes};
        builder.set_xattrs_nosync(Array<INodeBuilder::XAttrInput>(1, &xattr));
      }
      builder.set_entries_to_inos(Array<INodeBuilder::EntryInoInput>(entries.size(), entries.data()));
      const INode* inode = builder.finish();
      if (!c.fits) {
        EXPECT_EQ(inode, nullptr);
        continue;
      }
      ASSERT_NE(inode, nullptr);
      size = INode::size_of(inode);
      ASSERT_TRUE(INode::is_valid(inode, {size, reinterpret_cast<const unsigned char*>(inode)}));
      for (uint64_t i = 0; i < c.count; ++i) ASSERT_EQ(INode::get_entry(inode, str(names[i])), i + 1) << names[i];
    } else {
      std::vector<ObjectBuilder::EntryInput> entries;
      for (uint64_t i = 0; i < c.count; ++i) entries.push_back({str(names[i]), id_of(i)});
      ObjectBuilder builder(&a, Object::TYPE_TREE_NODE, false);
      if (c.xattr_size) {
        ObjectBuilder::XAttrInput xattr{str("x"), value_bytes};
        builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(1, &xattr));
      }
      builder.set_directory_entries(Array<ObjectBuilder::EntryInput>(entries.size(), entries.data()));
      const Object* tree = builder.finish();
      if (!c.fits) {
        EXPECT_EQ(tree, nullptr);
        continue;
      }
      ASSERT_NE(tree, nullptr);
      size = Object::size_of(tree);
      ASSERT_TRUE(Object::is_valid(tree, {size, reinterpret_cast<const unsigned char*>(tree)}));
      const auto* folder = static_cast<const ObjectTree*>(tree);
      ASSERT_EQ(folder->entries.size, c.count);
      for (uint64_t i = 0; i < c.count; ++i) {
        ASSERT_TRUE(ObjectIdV1::equal(ObjectTree::get_entry(folder, str(names[i])), id_of(i))) << names[i];
      }
      if (c.xattr_size) {
        const Object::XAttr* xattr = Object::get_xattr(tree, str("x"));
        ASSERT_NE(xattr, nullptr);
        EXPECT_EQ(xattr->second.size, c.xattr_size);
      }
    }
    EXPECT_EQ(size, record_header::MAX_SIZE);
  }
}

// A draft of the largest file is built with every chunk id known; one chunk
// more cannot be described, and the builder says so instead of wrapping.
TEST(RecordBuilder, TheLargestDraftFitsAndALargerOneIsRefused) {
  ASSERT_GT(BlobDraft::MAX_FILE_SIZE, uint64_t{6} << 40);
  for (uint64_t size : {BlobDraft::MAX_FILE_SIZE, BlobDraft::MAX_FILE_SIZE + 1}) {
    SCOPED_TRACE(size);
    // A buffer larger than any draft record: the record, the allocator's
    // last block, grows in place with each append.
    std::vector<uint64_t> buffer((record_header::MAX_SIZE + (1 << 20)) / 8);
    Allocator a(buffer.data(), buffer.size() * sizeof(uint64_t));
    BlobDraftBuilder builder(&a, false, {});
    builder.set_file_size(size);
    Hash16 id{};
    for (uint64_t i = 0; i < BlobDraft::num_chunks(size); ++i) {
      id.bytes[0] = static_cast<uint8_t>(i);
      builder.set_chunk(int(i), id, i % 2 == 0);
    }
    BlobDraft* draft = builder.finish();
    if (size > BlobDraft::MAX_FILE_SIZE) {
      EXPECT_EQ(draft, nullptr);
      continue;
    }
    ASSERT_NE(draft, nullptr);
    EXPECT_LE(BlobDraft::size_of(draft), record_header::MAX_SIZE);
    ASSERT_TRUE(BlobDraft::is_valid(draft, {BlobDraft::size_of(draft), reinterpret_cast<const unsigned char*>(draft)}));
    const uint64_t last = BlobDraft::num_chunks(size) - 1;
    EXPECT_EQ(BlobDraft::get_chunk_id(draft, int(last)).bytes[0], static_cast<uint8_t>(last));
    EXPECT_EQ(BlobDraft::is_chunk_uploaded(draft, last), last % 2 == 0);
  }
}

// An update that carries every chunk of a draft near the largest file
// would outgrow the message's size word; one chunk's change fits.
TEST(RecordBuilder, ABlobUpdateMessageTooLargeForItsSizeWordIsRefused) {
  std::vector<uint64_t> buffer((2 * record_header::MAX_SIZE + (1 << 20)) / 8);
  Allocator a(buffer.data(), buffer.size() * sizeof(uint64_t));
  auto draft = [&](uint64_t known) {
    BlobDraftBuilder builder(&a, false, {});
    builder.set_file_size(BlobDraft::MAX_FILE_SIZE);
    Hash16 id{};
    for (uint64_t i = 0; i < known; ++i) {
      id.bytes[0] = static_cast<uint8_t>(i | 1);
      builder.set_chunk(int(i), id, false);
    }
    return builder.finish();
  };
  const BlobDraft* none_known = draft(0);
  const BlobDraft* one_known = draft(1);
  const BlobDraft* all_known = draft(BlobDraft::MAX_CHUNKS);
  ASSERT_NE(all_known, nullptr);
  Allocator messages;
  EXPECT_EQ(MessageBlobUpdate::build(&messages, BLOB_NONE, none_known, all_known), nullptr);
  MessageBlobUpdate* one = MessageBlobUpdate::build(&messages, BLOB_NONE, none_known, one_known);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->update.changed_chunks.size, 1u);
  EXPECT_TRUE(MessageBlobUpdate::is_valid(
      one, {Message::size_of(reinterpret_cast<const Message*>(one)), reinterpret_cast<const unsigned char*>(one)}));
}

// A connect message of millions of tokens outgrows the message's size word.
TEST(RecordBuilder, AConnectMessageTooLargeForItsSizeWordIsRefused) {
  Allocator a;
  std::vector<ConstArray<char>> tokens(2200000, str("t"));
  EXPECT_EQ(MessageConnectV1_4::build(&a, {tokens.size(), tokens.data()}, HASH_NONE, str("d"), str("u"), 0), nullptr);
  tokens.resize(1000);
  MessageConnectV1_4* fits = MessageConnectV1_4::build(&a, {tokens.size(), tokens.data()}, HASH_NONE, str("d"), str("u"), 0);
  ASSERT_NE(fits, nullptr);
  EXPECT_TRUE(MessageConnectV1_4::is_valid(
      fits, {Message::size_of(reinterpret_cast<const Message*>(fits)), reinterpret_cast<const unsigned char*>(fits)}));
}

}  // namespace
