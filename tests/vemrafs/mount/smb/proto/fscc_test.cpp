// The information records of QUERY_INFO: each encoder's length against the
// class's fixed size, the allocation-size rule, field positions of the
// composite FILE_ALL_INFORMATION, and the constants and name mapping of the
// file-system records.

#include "vemrafs/mount/smb/proto/fscc.h"

#include <gtest/gtest.h>

#include <functional>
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

// The length leaves out the terminating zero. The view borrows the characters, which is fine for
// the string literals passed here because they last for the whole program.
ConstArray<char> fscc_text(const char* s) { return {std::char_traits<char>::length(s), s}; }

class FsccTest : public testing::Test {
 protected:
  // Each call uses a new writer, so offset 0 of the result is the first byte of the record. The
  // bytes are copied out of the arena and can be kept and compared after later calls.
  std::vector<uint8_t> encode(const std::function<void(Smb2Writer*)>& write) {
    Smb2Writer writer(&arena);
    write(&writer);
    return {writer.data, writer.data + writer.size};
  }

  // Each time repeats one byte, which shows which time landed in a field but not its byte order;
  // `file_id` has eight different bytes for that. `allocation_size` is left alone, so the reported
  // allocation follows from the end of file.
  FsccFileInfo file() {
    FsccFileInfo info;
    info.file_id = 0x1122334455667788ull;
    info.end_of_file = 5;
    info.attributes = 0x20;
    info.link_count = 2;
    info.creation_time = 0x0101010101010101ull;
    info.last_access_time = 0x0202020202020202ull;
    info.last_write_time = 0x0303030303030303ull;
    info.change_time = 0x0404040404040404ull;
    info.ea_size = 0x77;
    return info;
  }

  // The unit counts and the two sector values all differ, so that no field can stand in for
  // another. The label ends in '?' to exercise the name mapping.
  FsccVolumeInfo volume() {
    FsccVolumeInfo v;
    v.creation_time = 0x0102030405060708ull;
    v.serial_number = 0x12345678;
    v.label = fscc_text("Drive?");
    v.total_units = 1000;
    v.available_units = 400;
    v.sectors_per_unit = 8;
    v.bytes_per_sector = 512;
    return v;
  }

  Allocator arena;
};

// Every encoder's length with an empty name, and the class's fixed size. The
// name records encode shorter than their fixed size: the fixed size is the
// smallest buffer a client may offer, which counts room for a name.
TEST_F(FsccTest, EncodedLengthsAndFixedSizes) {
  FsccFileInfo info = file();
  FsccVolumeInfo vol = volume();
  // With no label the volume record shrinks to the 18 bytes ahead of the name.
  vol.label = {};
  // `fs` selects the table of sizes, since both families use the same numbers: class 4 is 40 bytes
  // for a file and 8 for a file system. The lambdas refer to `info` and `vol`, which must
  // therefore live as long as `cases`.
  struct Case {
    const char* name;
    uint8_t info_class;
    bool fs;
    std::function<void(Smb2Writer*)> write;
    size_t length;
    uint32_t fixed;
  } cases[] = {
      {"basic", 4, false, [&](Smb2Writer* w) { fscc_write_basic_info(w, info); }, 40, 40},
      {"standard", 5, false, [&](Smb2Writer* w) { fscc_write_standard_info(w, info); }, 24, 24},
      {"internal", 6, false, [&](Smb2Writer* w) { fscc_write_internal_info(w, info); }, 8, 8},
      {"ea", 7, false, [&](Smb2Writer* w) { fscc_write_ea_info(w, info); }, 4, 4},
      {"access", 8, false, [&](Smb2Writer* w) { fscc_write_access_info(w, 1); }, 4, 4},
      {"name", 9, false, [&](Smb2Writer* w) { fscc_write_name_info(w, {}, true); }, 4, 8},
      {"position", 14, false, [&](Smb2Writer* w) { fscc_write_position_info(w, 1); }, 8, 8},
      {"mode", 16, false, [&](Smb2Writer* w) { fscc_write_mode_info(w, 1); }, 4, 4},
      {"alignment", 17, false, [&](Smb2Writer* w) { fscc_write_alignment_info(w); }, 4, 4},
      {"all", 18, false, [&](Smb2Writer* w) { fscc_write_all_info(w, info, 1, 2, 3, {}); }, 100, 104},
      {"alternate name", 21, false, [&](Smb2Writer* w) { fscc_write_name_info(w, {}, false); }, 4, 8},
      {"compression", 28, false, [&](Smb2Writer* w) { fscc_write_compression_info(w, info); }, 16, 16},
      {"network open", 34, false, [&](Smb2Writer* w) { fscc_write_network_open_info(w, info); }, 56, 56},
      {"attribute tag", 35, false, [&](Smb2Writer* w) { fscc_write_attribute_tag_info(w, info); }, 8, 8},
      {"fs volume", 1, true, [&](Smb2Writer* w) { fscc_write_fs_volume_info(w, vol); }, 18, 24},
      {"fs size", 3, true, [&](Smb2Writer* w) { fscc_write_fs_size_info(w, vol); }, 24, 24},
      {"fs device", 4, true, [&](Smb2Writer* w) { fscc_write_fs_device_info(w); }, 8, 8},
      {"fs attribute", 5, true, [&](Smb2Writer* w) { fscc_write_fs_attribute_info(w, {}); }, 12, 16},
      {"fs control", 6, true, [&](Smb2Writer* w) { fscc_write_fs_control_info(w); }, 48, 48},
      {"fs full size", 7, true, [&](Smb2Writer* w) { fscc_write_fs_full_size_info(w, vol); }, 32, 32},
      {"fs object id", 8, true, [&](Smb2Writer* w) { fscc_write_fs_object_id_info(w, vol); }, 64, 64},
      {"fs sector size", 11, true, [&](Smb2Writer* w) { fscc_write_fs_sector_size_info(w, vol); }, 28, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For "all" the parts add up to 40 + 24 + 8 + 4 + 4 + 8 + 4 + 4 + 4 = 100, the last 4 being
    // the name length. Its fixed size is 104, as that one leaves room for a name.
    EXPECT_EQ(encode(c.write).size(), c.length);
    EXPECT_EQ(c.fs ? fscc_fixed_fs_info_size(c.info_class) : fscc_fixed_file_info_size(c.info_class), c.fixed);
  }
  // Classes without a fixed size: EAs, names lists, and anything unknown.
  for (uint8_t file_class : {0, 1, 12, 15, 23, 36, 48, 255}) {
    // Zero is the answer for a class that has no fixed size, so a caller cannot take it for a real
    // minimum.
    EXPECT_EQ(fscc_fixed_file_info_size(file_class), 0u) << int(file_class);
  }
  // This list varies in length but still has a minimum, unlike the classes above.
  EXPECT_EQ(fscc_fixed_file_info_size(22), 32u) << "the stream list";
  for (uint8_t fs_class : {0, 2, 9, 10, 12}) EXPECT_EQ(fscc_fixed_fs_info_size(fs_class), 0u) << int(fs_class);
}

TEST_F(FsccTest, AllocationSizeFollowsTheFileOrIsZeroForADirectory) {
  // A nonzero allocation is reported as given; zero is replaced by the end of file rounded up to
  // 8, so 5 gives 8, 8 stays 8 and 0 stays 0. For a directory both reported sizes are zero,
  // whatever the input holds.
  struct Case {
    const char* name;
    uint64_t end_of_file, allocation_size;
    uint8_t directory;
    uint64_t reported_allocation, reported_end;
  } cases[] = {
      {"5-byte file, nothing allocated", 5, 0, 0, 8, 5},
      {"8-byte file", 8, 0, 0, 8, 8},
      {"empty file", 0, 0, 0, 0, 0},
      {"allocation given", 5, 4096, 0, 4096, 5},
      {"directory", 4096, 8192, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FsccFileInfo info = file();
    info.end_of_file = c.end_of_file;
    info.allocation_size = c.allocation_size;
    info.directory = c.directory;
    // Set in every case so that byte 20 of the standard record is 1 next to a directory byte that
    // varies.
    info.delete_pending = 1;

    std::vector<uint8_t> standard = encode([&](Smb2Writer* w) { fscc_write_standard_info(w, info); });
    EXPECT_EQ(u64(standard, 0), c.reported_allocation);
    EXPECT_EQ(u64(standard, 8), c.reported_end);
    EXPECT_EQ(u32(standard, 16), 2u) << "NumberOfLinks";
    EXPECT_EQ(standard[20], 1) << "DeletePending";
    EXPECT_EQ(standard[21], c.directory);

    // The two sizes follow the four 8-byte times here, hence offsets 32 and 40. The same rule must
    // hold as in the standard record.
    std::vector<uint8_t> network = encode([&](Smb2Writer* w) { fscc_write_network_open_info(w, info); });
    EXPECT_EQ(u64(network, 32), c.reported_allocation);
    EXPECT_EQ(u64(network, 40), c.reported_end);

    // Only the first 8 bytes are compared: they carry the reported end of file and are thus zero
    // for a directory.
    std::vector<uint8_t> compression = encode([&](Smb2Writer* w) { fscc_write_compression_info(w, info); });
    EXPECT_EQ(u64(compression, 0), c.reported_end);
  }
}

TEST_F(FsccTest, BasicAndNetworkOpenCarryTheFourTimesAndTheAttributes) {
  FsccFileInfo info = file();
  // The temporary vector lives until the end of the statement, so its `data()` is still valid
  // inside `encode`. The 40 is not checked here; the length test above guarantees it.
  EXPECT_EQ(test_hex::encode(encode([&](Smb2Writer* w) { fscc_write_basic_info(w, info); }).data(), 40),
            "0101010101010101" "0202020202020202" "0303030303030303" "0404040404040404" "20000000" "00000000");
  std::vector<uint8_t> network = encode([&](Smb2Writer* w) { fscc_write_network_open_info(w, info); });
  EXPECT_EQ(u64(network, 0), info.creation_time);
  EXPECT_EQ(u64(network, 24), info.change_time);
  EXPECT_EQ(u32(network, 48), 0x20u);
  // The last 4 bytes after the attributes are reserved and must be zero.
  EXPECT_EQ(u32(network, 52), 0u);
  info.reparse_tag = 0xA000000C;
  info.attributes = 0x400;
  // Attributes come first, then the tag, both low byte first: 0x400 is 00040000 and 0xA000000C is
  // 0c0000a0.
  EXPECT_EQ(test_hex::encode(encode([&](Smb2Writer* w) { fscc_write_attribute_tag_info(w, info); }).data(), 8),
            "000400000c0000a0");
}

TEST_F(FsccTest, AllInformationPlacesEveryRecordAndThePathName) {
  FsccFileInfo info = file();
  std::vector<uint8_t> all =
      encode([&](Smb2Writer* w) { fscc_write_all_info(w, info, 0x001F01FF, 0x1000, 0x20, fscc_text("\\dir.\\a:b")); });
  // The path has 9 characters, so 18 bytes follow the 100 bytes that come before the name.
  ASSERT_EQ(all.size(), 100u + 18);
  // The records follow one another without gaps: basic at 0, standard at 40, internal at 64, EA at
  // 72, access at 76, position at 80, mode at 88, alignment at 92 and the name at 96. A change in
  // the length of one record moves all those after it.
  EXPECT_EQ(u64(all, 0), info.creation_time);
  EXPECT_EQ(u32(all, 32), info.attributes);
  EXPECT_EQ(u64(all, 40), 8u) << "AllocationSize";
  EXPECT_EQ(u64(all, 48), 5u) << "EndOfFile";
  EXPECT_EQ(u32(all, 56), 2u) << "NumberOfLinks";
  EXPECT_EQ(u64(all, 64), info.file_id) << "IndexNumber";
  EXPECT_EQ(u32(all, 72), 0x77u) << "EaSize";
  EXPECT_EQ(u32(all, 76), 0x001F01FFu) << "AccessFlags";
  EXPECT_EQ(u64(all, 80), 0x1000u) << "CurrentByteOffset";
  EXPECT_EQ(u32(all, 88), 0x20u) << "Mode";
  EXPECT_EQ(u32(all, 92), 0u) << "AlignmentRequirement";
  EXPECT_EQ(u32(all, 96), 18u) << "FileNameLength";
  // A path keeps its backslashes; each component is mapped on its own, so the
  // period before a separator and the colon travel as private-use characters.
  EXPECT_EQ(test_hex::encode(all.data() + 100, 18), "5c00640069007200" "29f0" "5c006100" "22f0" "6200");
}

TEST_F(FsccTest, NameInformationMapsAPlainNameAsOneComponent) {
  // With `false` the text is one component, so the backslash is mapped as well, to U+F026, and the
  // final period to U+F029. The length of 8 counts the bytes after mapping.
  std::vector<uint8_t> plain = encode([&](Smb2Writer* w) { fscc_write_name_info(w, fscc_text("a\\b."), false); });
  EXPECT_EQ(test_hex::encode(plain.data(), plain.size()), "08000000" "610026f0620029f0");
  // With `true` the backslash is a separator and stays 5c00, which gives a name of 2 bytes.
  std::vector<uint8_t> path = encode([&](Smb2Writer* w) { fscc_write_name_info(w, fscc_text("\\"), true); });
  EXPECT_EQ(test_hex::encode(path.data(), path.size()), "02000000" "5c00") << "the share root";
}

TEST_F(FsccTest, FileSystemRecordsCarryTheVolumeAndTheirConstants) {
  FsccVolumeInfo vol = volume();
  std::vector<uint8_t> attribute =
      encode([&](Smb2Writer* w) { fscc_write_fs_attribute_info(w, fscc_text(FSCC_FILE_SYSTEM_NAME)); });
  // The third word is the name's length in bytes: 7 characters, so 14 or 0e. Changing
  // FSCC_FILE_SYSTEM_NAME changes both this word and the bytes after it.
  EXPECT_EQ(test_hex::encode(attribute.data(), attribute.size()),
            "86000400" "ff000000" "0e000000" "560065006d007200610046005300");

  std::vector<uint8_t> volume_info = encode([&](Smb2Writer* w) { fscc_write_fs_volume_info(w, vol); });
  // The label's 6 characters give the length 0c. Two zero bytes come between the length and the
  // label, which therefore starts at 18.
  EXPECT_EQ(test_hex::encode(volume_info.data(), volume_info.size()),
            "0807060504030201" "78563412" "0c000000" "00" "00" "4400720069007600650025f0")
      << "the label's '?' travels mapped";

  std::vector<uint8_t> size = encode([&](Smb2Writer* w) { fscc_write_fs_size_info(w, vol); });
  // In order: 1000 units (e803), 400 available (9001), 8 sectors per unit and 512 bytes per sector
  // (0002).
  EXPECT_EQ(test_hex::encode(size.data(), size.size()), "e803000000000000" "9001000000000000" "08000000" "00020000");
  std::vector<uint8_t> full = encode([&](Smb2Writer* w) { fscc_write_fs_full_size_info(w, vol); });
  // The available count appears twice because the record has two such fields and the volume
  // supplies one number for both.
  EXPECT_EQ(test_hex::encode(full.data(), full.size()),
            "e803000000000000" "9001000000000000" "9001000000000000" "08000000" "00020000");

  std::vector<uint8_t> object_id = encode([&](Smb2Writer* w) { fscc_write_fs_object_id_info(w, vol); });
  // The id depends on the serial number: it opens and closes with it, and the second word equals
  // its bitwise complement. Another serial number thus gives the volume another id.
  EXPECT_EQ(test_hex::encode(object_id.data(), 16), "78563412" "87a9cbed" "726d6556" "78563412");
  // The expected value borrows its first 16 bytes from the result, as they were checked above.
  // What this compares is the total of 64 bytes and the 48 zeros at the end.
  EXPECT_EQ(object_id, [&] {
    std::vector<uint8_t> expected(object_id.begin(), object_id.begin() + 16);
    expected.resize(64);
    return expected;
  }()) << "ExtendedInfo all zero";

  std::vector<uint8_t> sector = encode([&](Smb2Writer* w) { fscc_write_fs_sector_size_info(w, vol); });
  // All four size fields carry the 512 bytes of a sector, not the 8 * 512 = 4096 bytes of a unit.
  // Three zero words complete the 28 bytes.
  EXPECT_EQ(test_hex::encode(sector.data(), sector.size()),
            "00020000000200000002000000020000" "00000000" "00000000" "00000000");
  std::vector<uint8_t> device = encode([&](Smb2Writer* w) { fscc_write_fs_device_info(w); });
  // The writer receives no volume, so these 8 bytes are the same for every share.
  EXPECT_EQ(test_hex::encode(device.data(), device.size()), "07000000" "20000000");
  std::vector<uint8_t> control = encode([&](Smb2Writer* w) { fscc_write_fs_control_info(w); });
  // 24 zero bytes, then 16 bytes of ff, then 8 zero bytes: 48 in all, again independent of the
  // volume.
  EXPECT_EQ(test_hex::encode(control.data(), control.size()),
            std::string(48, '0') + std::string(32, 'f') + "00000000" "00000000");
}

}  // namespace
