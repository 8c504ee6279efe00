// The chained records: directory entries and the room they need, the AAPL
// form of the short-name field, the stream list, the change-notify chain and
// its length limit, and the bounds of a parsed extended-attribute list.

#include "vemrafs/mount/smb/proto/fscc_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abstract/base/allocator.h"
#include "support/hex.h"
#include "vemrafs/mount/smb/proto/le_read.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

using le_read::u16;
using le_read::u32;
using le_read::u64;
using le_read::utf16;

// The view borrows the string's bytes. With a literal argument the temporary string lives only to
// the end of the full expression, so use the result directly as a call argument.
ConstArray<char> text(const std::string& s) { return {s.size(), s.data()}; }
// Copies everything from the start of the buffer, not from `base`, so offsets in the result
// include any bytes written ahead of the message.
std::vector<uint8_t> bytes_of(const Smb2Writer& writer) { return {writer.data, writer.data + writer.size}; }

// The four times differ, so a swapped pair shows up. `allocation_size` is not set here, which
// makes the writer derive it from the end of file: 5 becomes 8.
FsccFileInfo plain_file() {
  FsccFileInfo info;
  info.file_id = 0x1122334455667788ull;
  info.end_of_file = 5;
  info.attributes = 0x20;
  info.creation_time = 1;
  info.last_access_time = 2;
  info.last_write_time = 3;
  info.change_time = 4;
  info.ea_size = 0x33;
  return info;
}

// Offsets count from the start of the entry. `fixed` is the number of bytes ahead of the name and
// therefore also the offset at which the name begins.
struct DirClass {
  uint8_t info_class;
  uint32_t fixed;
  // Where FileNameLength and (0 when absent) EaSize, ShortNameLength and
  // FileId sit.
  size_t name_length_at, ea_size_at, short_name_at, file_id_at;
};

// The numbers must agree with each other. In class 3 the short-name field starts at 68 with a
// length byte and a reserved byte, then 24 bytes of name, ending at 94. Class 37 adds 2 bytes so
// that its 8-byte id starts at 96 and ends at 104.
constexpr DirClass DIR_CLASSES[] = {
    {1, 64, 60, 0, 0, 0},     {2, 68, 60, 64, 0, 0},  {3, 94, 60, 64, 68, 0},
    {12, 12, 8, 0, 0, 0},     {37, 104, 60, 64, 68, 96}, {38, 80, 60, 64, 0, 72},
};

class FsccDirEntryTest : public testing::Test {
 protected:
  Allocator arena;
};

TEST_F(FsccDirEntryTest, AnEntryIsWrittenOnlyWhenItFitsTheRoom) {
  const std::string name = "abc";  // 6 bytes on the wire
  for (const DirClass& c : DIR_CLASSES) {
    SCOPED_TRACE(int(c.info_class));
    EXPECT_EQ(fscc_dir_entry_fixed_size(c.info_class), c.fixed);
    // Class 3 gives 94 + 6 = 100, padded to 104; class 12 gives 12 + 6 = 18, padded to 24. No
    // class here lands on a multiple of 8 by itself, so the two limits always differ.
    uint64_t unpadded = c.fixed + 6;
    uint64_t padded = (unpadded + 7) & ~uint64_t{7};

    Smb2Writer writer(&arena);
    // Each refusal is one byte short of its own limit: the padded size for an entry that has a
    // successor, the bare size for the last one.
    EXPECT_FALSE(fscc_write_dir_entry(&writer, c.info_class, plain_file(), text(name), 9, false, padded - 1, nullptr));
    EXPECT_FALSE(fscc_write_dir_entry(&writer, c.info_class, plain_file(), text(name), 9, true, unpadded - 1, nullptr));
    EXPECT_EQ(writer.size, 0u) << "nothing written for an entry that does not fit";

    // Reuses the writer that has just refused two entries, so a refusal must leave it fit for
    // further writing.
    ASSERT_TRUE(fscc_write_dir_entry(&writer, c.info_class, plain_file(), text(name), 9, false, padded, nullptr));
    std::vector<uint8_t> first = bytes_of(writer);
    ASSERT_EQ(first.size(), padded);
    EXPECT_EQ(u32(first, 0), padded) << "NextEntryOffset of an entry that is not the last";
    EXPECT_EQ(u32(first, 4), 9u) << "FileIndex";
    EXPECT_EQ(u32(first, c.name_length_at), 6u);
    EXPECT_EQ(le_read::slice(first, c.fixed, 6), utf16(name));
    for (uint64_t i = unpadded; i < padded; ++i) EXPECT_EQ(first[i], 0) << "padding at " << i;

    // The last entry needs no room for padding and carries none.
    ASSERT_TRUE(fscc_write_dir_entry(&writer, c.info_class, plain_file(), text(name), 0, true, unpadded, nullptr));
    // The room passed above covers just the new entry, not the bytes already in the writer. The
    // second entry starts at `padded`, exactly where the first one's NextEntryOffset leads.
    std::vector<uint8_t> both = bytes_of(writer);
    ASSERT_EQ(both.size(), padded + unpadded);
    EXPECT_EQ(u32(both, padded), 0u) << "NextEntryOffset of the last entry";
  }
  Smb2Writer writer(&arena);
  // 1000 bytes are ample, so only the class number can cause this refusal.
  EXPECT_FALSE(fscc_write_dir_entry(&writer, 4, plain_file(), text(name), 0, true, 1000, nullptr))
      << "not a directory class";
  EXPECT_EQ(writer.size, 0u);
}

TEST_F(FsccDirEntryTest, PaddingCountsFromTheMessageBase) {
  Smb2Writer writer(&arena);
  writer.zero(4);
  writer.base = 4;  // the message starts 4 bytes into the frame
  // The entry takes 12 + 2 = 14 bytes and is padded to 16. Aligning to the start of the buffer
  // instead would round 4 + 14 = 18 up to 24 and make the entry 20 bytes long.
  ASSERT_TRUE(fscc_write_dir_entry(&writer, 12, plain_file(), text("a"), 0, false, 100, nullptr));
  EXPECT_EQ(writer.size - 4, 16u);
  EXPECT_EQ(u32(bytes_of(writer), 4), 16u);
}

TEST_F(FsccDirEntryTest, FieldsOfTheFullClasses) {
  for (const DirClass& c : DIR_CLASSES) {
    // Class 12 has its name length at 8 and its name at 12, so it has none of the times, sizes and
    // attributes read below.
    if (c.info_class == 12) continue;
    SCOPED_TRACE(int(c.info_class));
    Smb2Writer writer(&arena);
    ASSERT_TRUE(fscc_write_dir_entry(&writer, c.info_class, plain_file(), text("a:b"), 0, true, 1000, nullptr));
    std::vector<uint8_t> e = bytes_of(writer);
    EXPECT_EQ(u64(e, 8), 1u);
    EXPECT_EQ(u64(e, 32), 4u) << "ChangeTime";
    EXPECT_EQ(u64(e, 40), 5u) << "EndOfFile";
    EXPECT_EQ(u64(e, 48), 8u) << "AllocationSize, rounded to 8";
    EXPECT_EQ(u32(e, 56), 0x20u);
    // The colon becomes U+F022, stored low byte first as 22f0; the letters around it stay as they
    // are.
    EXPECT_EQ(test_hex::encode(e.data() + c.fixed, 6), "610022f06200") << "the name travels mapped";
    if (c.ea_size_at) {
      EXPECT_EQ(u32(e, c.ea_size_at), 0x33u);
    }
    if (c.file_id_at) {
      EXPECT_EQ(u64(e, c.file_id_at), 0x1122334455667788ull);
    }
    if (c.short_name_at) {
      // "a:b" is no 8.3 name: its short name is mangled to 8 characters
      // without an extension, in a zero-filled 24-byte field.
      EXPECT_EQ(e[c.short_name_at], 16) << "ShortNameLength";
      EXPECT_EQ(e[c.short_name_at + 1], 0) << "Reserved";
      EXPECT_EQ(e[c.short_name_at + 2], 'A');
      // The 8 characters fill 16 of the field's 24 bytes, which leaves 8 bytes that must be zero.
      EXPECT_EQ(std::vector<uint8_t>(8, 0), le_read::slice(e, c.short_name_at + 2 + 16, 8));
    }
  }

  FsccFileInfo dir = plain_file();
  dir.directory = 1;
  // Both sizes are set to nonzero values so that the zeros expected below can only come from the
  // writer's rule for directories.
  dir.end_of_file = 4096;
  dir.allocation_size = 4096;
  Smb2Writer writer(&arena);
  ASSERT_TRUE(fscc_write_dir_entry(&writer, 1, dir, text("d"), 0, true, 1000, nullptr));
  EXPECT_EQ(u64(bytes_of(writer), 40), 0u) << "a directory's EndOfFile";
  EXPECT_EQ(u64(bytes_of(writer), 48), 0u) << "a directory's AllocationSize";
}

TEST_F(FsccDirEntryTest, ShortNameIsTheMangledNameCappedAt24Bytes) {
  struct Case {
    // "README.TXT" and "ab" pass unchanged, the latter without being put in upper case. The
    // mangled name has 12 characters, 24 bytes, and so fills the field to its last byte.
    std::string name, short_name;
  } cases[] = {
      {"README.TXT", "README.TXT"},
      {"Long File Name.txt", "LO7JQ0~4.TXT"},
      {"ab", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Smb2Writer writer(&arena);
    ASSERT_TRUE(fscc_write_dir_entry(&writer, 37, plain_file(), text(c.name), 0, true, 1000, nullptr));
    std::vector<uint8_t> e = bytes_of(writer);
    std::vector<uint8_t> expected = utf16(c.short_name);
    // The length byte counts only the name's own bytes, so it is compared before `expected` is
    // extended with zeros to the width of the field: "ab" gives 4, then 20 zero bytes.
    EXPECT_EQ(e[68], expected.size());
    expected.resize(24);
    EXPECT_EQ(le_read::slice(e, 70, 24), expected);
  }
}

TEST_F(FsccDirEntryTest, AaplFormCarriesForkSizeFinderInfoAndMaximalAccess) {
  // Every byte of the fork size and of the finder info is different, so a reversed or shifted copy
  // cannot pass.
  FsccAaplDirAttr aapl;
  aapl.resource_fork_size = 0x0102030405060708ull;
  aapl.max_access = 0x001F01FF;
  for (int i = 0; i < 16; ++i) aapl.finder_info[i] = static_cast<uint8_t>(0xA0 + i);

  struct Case {
    uint8_t info_class;
    uint32_t reparse_tag;
    uint32_t ea_size;
  } cases[] = {
      {37, 0, 0x001F01FF}, {3, 0, 0x001F01FF},
      {37, 0xA000000C, 0xA000000C},  // a reparse tag wins over the access
      {38, 0, 0x33}, {2, 0, 0x33},   // no short-name field: EaSize as usual
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.info_class) << " tag " << c.reparse_tag);
    FsccFileInfo info = plain_file();
    info.reparse_tag = c.reparse_tag;
    Smb2Writer writer(&arena);
    // The attributes are passed for every class, yet only 3 and 37 have a short-name field to hold
    // them; 2 and 38 must come out as if null had been passed.
    ASSERT_TRUE(fscc_write_dir_entry(&writer, c.info_class, info, text("Long File Name.txt"), 0, true, 1000, &aapl));
    std::vector<uint8_t> e = bytes_of(writer);
    EXPECT_EQ(u32(e, 64), c.ea_size);
    if (c.info_class == 3 || c.info_class == 37) {
      // The length byte is a constant 24, whatever the name. The field then holds 8 bytes of fork
      // size at 70 and 16 bytes of finder info at 78, which ends at 94, the end of the short-name
      // field.
      EXPECT_EQ(e[68], 24) << "ShortNameLength";
      EXPECT_EQ(e[69], 0);
      EXPECT_EQ(u64(e, 70), 0x0102030405060708ull);
      EXPECT_EQ(test_hex::encode(e.data() + 78, 16), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    }
    // The 18 characters of the name take 36 bytes. The attributes replace existing fields and do
    // not lengthen the entry.
    EXPECT_EQ(e.size(), fscc_dir_entry_fixed_size(c.info_class) + 36u);
  }
}

TEST(FsccStreamInfoTest, UnnamedAndNamedStreamsChainAt8) {
  Allocator arena;
  Smb2Writer writer(&arena);
  const char* afp = "AFP_AfpInfo";
  // The stream with an empty name is the file's main data and is written as "::$DATA".
  FsccStream streams[] = {{{}, 5}, {{std::strlen(afp), afp}, 60}};
  fscc_write_stream_info(&writer, {2, streams});
  std::vector<uint8_t> s = bytes_of(writer);
  // The first entry is padded from 38 to 40. The second takes 24 + 36 = 60 bytes and, being last,
  // is not padded to 64.
  ASSERT_EQ(s.size(), 40u + 24 + 36);
  EXPECT_EQ(u32(s, 0), 40u) << "24 fixed bytes and 14 name bytes, padded to 8";
  EXPECT_EQ(u32(s, 4), 14u);
  EXPECT_EQ(u64(s, 8), 5u);
  EXPECT_EQ(u64(s, 16), 5u) << "StreamAllocationSize is the size, unrounded";
  EXPECT_EQ(le_read::slice(s, 24, 14), utf16("::$DATA"));
  EXPECT_EQ(u16(s, 38), 0u) << "padding";
  EXPECT_EQ(u32(s, 40), 0u) << "the last entry";
  EXPECT_EQ(u32(s, 44), 36u);
  EXPECT_EQ(u64(s, 48), 60u);
  EXPECT_EQ(le_read::slice(s, 64, 36), utf16(":AFP_AfpInfo:$DATA"));

  Smb2Writer empty(&arena);
  // An empty list writes nothing at all, not even an entry with a zero offset.
  fscc_write_stream_info(&empty, {});
  EXPECT_EQ(empty.size, 0u);

  Smb2Writer unmapped(&arena);
  const char* odd = "x?";
  FsccStream one[] = {{{2, odd}, 0}};
  fscc_write_stream_info(&unmapped, {1, one});
  // The written name has 9 characters, hence 18 bytes, and the question mark stays a plain '?',
  // unlike in directory entries and volume labels.
  EXPECT_EQ(le_read::slice(bytes_of(unmapped), 24, 18), utf16(":x?:$DATA")) << "stream names are not mapped";
}

// Lets a test give its changes as a braced list and keep them in a vector, whose storage the
// encoder's array view then borrows.
std::vector<FsccNotifyChange> changes(std::initializer_list<FsccNotifyChange> list) { return list; }

TEST(FsccNotifyTest, EveryEntryIsPaddedTo4AndTheChainEndsAtZero) {
  std::vector<FsccNotifyChange> list = changes({{1, "a", false}, {3, "bc", false}, {5, "d.\\e.", true}});
  std::vector<uint8_t> out;
  ASSERT_TRUE(fscc_encode_notify_changes({list.size(), list.data()}, 1000, &out));
  // 12 + 2 -> 16; 12 + 4 = 16; 12 + 10 -> 24, the last padded too.
  ASSERT_EQ(out.size(), 16u + 16 + 24);
  EXPECT_EQ(u32(out, 0), 16u);
  EXPECT_EQ(u32(out, 4), 1u);
  EXPECT_EQ(u32(out, 8), 2u);
  EXPECT_EQ(u32(out, 16), 16u);
  EXPECT_EQ(u32(out, 20), 3u);
  EXPECT_EQ(u32(out, 32), 0u) << "the last entry";
  EXPECT_EQ(u32(out, 36), 5u);
  EXPECT_EQ(u32(out, 40), 10u);
  // A path is mapped per component: both final periods become U+F029.
  EXPECT_EQ(test_hex::encode(out.data() + 44, 10), "640029f05c00650029f0");
  // The third entry starts at 32, its name at 44, and the name's 10 bytes end at 54, so this reads
  // the 2 bytes of padding.
  EXPECT_EQ(u16(out, 54), 0u);
}

TEST(FsccNotifyTest, TheExactMaximumFitsAndOneByteLessRefuses) {
  std::vector<FsccNotifyChange> list = changes({{1, "first", false}, {2, "second", false}});
  std::vector<uint8_t> out;
  ASSERT_TRUE(fscc_encode_notify_changes({list.size(), list.data()}, 1000, &out));
  uint32_t length = static_cast<uint32_t>(out.size());
  // "first" needs 12 + 10 = 22 bytes, padded to 24; "second" needs exactly 24.
  ASSERT_EQ(length, 24u + 24);

  // The vector starts with a stray byte to show that success replaces the contents and does not
  // append to them.
  std::vector<uint8_t> exact = {0xEE};
  EXPECT_TRUE(fscc_encode_notify_changes({list.size(), list.data()}, length, &exact));
  EXPECT_EQ(exact, out);

  std::vector<uint8_t> kept = {0xEE};
  // Without padding the entries add up to 46 bytes, so refusing 47 also proves that the limit is
  // held against the padded length.
  EXPECT_FALSE(fscc_encode_notify_changes({list.size(), list.data()}, length - 1, &kept));
  EXPECT_EQ(kept, std::vector<uint8_t>{0xEE}) << "left as it was";

  std::vector<uint8_t> emptied = {0xEE};
  // No changes fit even a limit of zero, and the output is still cleared as on any success.
  EXPECT_TRUE(fscc_encode_notify_changes({}, 0, &emptied));
  EXPECT_TRUE(emptied.empty());
}

TEST(FsccNotifyTest, ChainsLongerThanTheInlineScratchSpace) {
  std::vector<FsccNotifyChange> list;
  // Each name takes 80 bytes, so an entry is 12 + 80 = 92 bytes, already a multiple of 4. The
  // letter changes with the index, so a misplaced entry near the end would be noticed.
  for (int i = 0; i < 100; ++i) list.push_back({1, std::string(40, char('a' + i % 26)), false});
  std::vector<uint8_t> out;
  ASSERT_TRUE(fscc_encode_notify_changes({list.size(), list.data()}, 1 << 20, &out));
  ASSERT_EQ(out.size(), 100u * 92);
  // The last entry begins at 99 * 92 = 9108 and must end the chain with a zero offset.
  EXPECT_EQ(u32(out, 99 * 92), 0u);
  EXPECT_EQ(le_read::slice(out, 99 * 92 + 12, 80), utf16(std::string(40, char('a' + 99 % 26))));
}

// One EA entry: NextEntryOffset, Flags, name, a zero byte, value; padded up
// to `pad_to` bytes.
std::vector<uint8_t> ea_entry(uint32_t next, uint8_t flags, const std::string& name, const std::string& value,
                              size_t pad_to = 0) {
  // The numbers are stored low byte first. The name length has a single byte, so names beyond 255
  // characters cannot be expressed. `next` is stored as given, right or wrong, which lets the
  // cases below build broken chains.
  std::vector<uint8_t> e = {uint8_t(next), uint8_t(next >> 8), uint8_t(next >> 16), uint8_t(next >> 24), flags,
                            uint8_t(name.size()), uint8_t(value.size()), uint8_t(value.size() >> 8)};
  e.insert(e.end(), name.begin(), name.end());
  e.push_back(0);
  e.insert(e.end(), value.begin(), value.end());
  // Only ever lengthens the entry, with zero bytes; the default of 0 leaves it unpadded.
  if (e.size() < pad_to) e.resize(pad_to);
  return e;
}

// Puts the parts end to end without touching their offsets, so each `next` must already match the
// length of its part.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FsccEaListTest, BoundsOfEveryEntryAreChecked) {
  // "ab"/"xyz": 8 + 2 + 1 + 3 = 14 bytes, chained at 16.
  std::vector<uint8_t> value_past_end = ea_entry(0, 0, "ab", "xyz");
  // Byte 6 is the low byte of the value length. The entry now claims 8 + 2 + 1 + 4 = 15 bytes
  // while only 14 exist.
  value_past_end[6] = 4;
  // `entries` counts what is in the list afterwards, also on failure. An entry whose own bounds
  // hold is stored before its NextEntryOffset is judged, so a bad offset yields 1 and a bad name
  // or value yields 0. Offset 14 is accepted because it lies just past the 14-byte entry, aligned
  // or not; 13 would overlap it.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
    size_t entries;
  } cases[] = {
      {"one entry", ea_entry(0, 0x80, "ab", "xyz"), true, 1},
      {"NextEntryOffset 0, trailing bytes", join({ea_entry(0, 0, "ab", "xyz"), {1, 2, 3, 4, 5, 6, 7, 8}}), true, 1},
      {"two entries", join({ea_entry(16, 0, "ab", "xyz", 16), ea_entry(0, 0, "c", "")}), true, 2},
      {"unaligned NextEntryOffset", join({ea_entry(14, 0, "ab", "xyz"), ea_entry(0, 0, "c", "")}), true, 2},
      {"NextEntryOffset past the end", join({ea_entry(32, 0, "ab", "xyz", 16), ea_entry(0, 0, "c", "")}), false, 1},
      {"NextEntryOffset at the end", ea_entry(16, 0, "ab", "xyz", 16), false, 1},
      {"NextEntryOffset inside the entry", join({ea_entry(13, 0, "ab", "xyz", 16), ea_entry(0, 0, "c", "")}), false, 1},
      {"value running past the end", value_past_end, false, 0},
      {"name running past the end", {0, 0, 0, 0, 0, 5, 0, 0, 'a', 'b', 0}, false, 0},
      {"terminating byte missing", {0, 0, 0, 0, 0, 2, 0, 0, 'a', 'b'}, false, 0},
      {"shorter than a header", {0, 0, 0, 0, 0, 0, 0}, false, 0},
      {"second header cut short", join({ea_entry(16, 0, "ab", "xyz", 16), {0, 0, 0}}), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allocator arena;
    DynamicArray<FsccEa> out(&arena);
    out.push_back(FsccEa{});  // emptied first
    EXPECT_EQ(fscc_parse_full_ea_list(c.data.data(), c.data.size(), &out), c.ok);
    EXPECT_EQ(out.size, c.entries) << "entries before a failure stay";
    EXPECT_EQ(fscc_parse_full_ea_list(c.data.data(), c.data.size(), nullptr), c.ok) << "the same checks without a list";
  }
}

TEST(FsccEaListTest, EntriesPointIntoTheBuffer) {
  std::vector<uint8_t> data = join({ea_entry(16, 0x80, "ab", "xyz", 16), ea_entry(0, 0, "c", "")});
  Allocator arena;
  DynamicArray<FsccEa> out(&arena);
  ASSERT_TRUE(fscc_parse_full_ea_list(data.data(), data.size(), &out));
  ASSERT_EQ(out.size, 2u);
  EXPECT_EQ(out[0].flags, 0x80);
  EXPECT_EQ(std::string(out[0].name.data, out[0].name.size), "ab");
  // The value follows the 8-byte header, the 2-byte name and its zero byte, at 11. It is the same
  // memory and not a copy, so `data` must outlive the parsed entries.
  EXPECT_EQ(out[0].value.data, data.data() + 11);
  EXPECT_EQ(out[0].value.size, 3u);
  EXPECT_EQ(std::string(out[1].name.data, out[1].name.size), "c");
  EXPECT_TRUE(out[1].value.empty());

  // A null buffer counts as an empty list even with a size of 10: the call succeeds and drops the
  // two entries from before. A size of zero with a valid pointer succeeds as well.
  EXPECT_TRUE(fscc_parse_full_ea_list(nullptr, 10, &out));
  EXPECT_EQ(out.size, 0u);
  EXPECT_TRUE(fscc_parse_full_ea_list(data.data(), 0, &out));
}

}  // namespace
