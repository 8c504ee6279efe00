/*
 * Serialises file and volume metadata into the binary records that SMB clients query. Each writer
 * appends its fields at the writer's current end, so the order of the calls is the layout itself,
 * and adding, dropping or widening one shifts whatever follows. The small file records double as
 * building blocks for fscc_write_all_info, and shared helpers keep times, sizes and names alike
 * across records. The two fixed-size functions are lookup tables that have to be kept in step with
 * the writers by hand.
 */
#include "vemrafs/mount/smb/proto/fscc.h"

#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/proto/smb_names.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

// A directory reports 0 whatever end_of_file holds. fscc_allocation_size does the same, so the two
// sizes in a record agree.
uint64_t end_of_file_of(const FsccFileInfo& info) { return info.directory ? 0 : info.end_of_file; }

void write_times(Smb2Writer* writer, const FsccFileInfo& info) {
  writer->u64(info.creation_time);
  writer->u64(info.last_access_time);
  writer->u64(info.last_write_time);
  writer->u64(info.change_time);
}

// FileNameLength followed by the converted text.
void write_length_and_name(Smb2Writer* writer, ConstArray<uint8_t> wire_name) {
  // The length is taken after conversion, so five ASCII letters give 10.
  writer->u32(static_cast<uint32_t>(wire_name.size));
  writer->bytes(wire_name.data, wire_name.size);
}

}  // namespace

// A record that ends in a name needs more than the bytes before that name: the name record has 4
// bytes ahead of its text but a minimum of 8. A class without a case, such as
// FILE_FULL_EA_INFORMATION, gives 0 just as an unknown number does, so 0 must not be read as a
// real size.
uint32_t fscc_fixed_file_info_size(uint8_t info_class) {
  switch (info_class) {
    case FILE_BASIC_INFORMATION: return 40;
    case FILE_STANDARD_INFORMATION: return 24;
    case FILE_INTERNAL_INFORMATION: return 8;
    case FILE_EA_INFORMATION: return 4;
    case FILE_ACCESS_INFORMATION: return 4;
    case FILE_NAME_INFORMATION: return 8;
    case FILE_POSITION_INFORMATION: return 8;
    case FILE_MODE_INFORMATION: return 4;
    case FILE_ALIGNMENT_INFORMATION: return 4;
    case FILE_ALL_INFORMATION: return 104;
    case FILE_ALTERNATE_NAME_INFORMATION: return 8;
    case FILE_STREAM_INFORMATION: return 32;
    case FILE_COMPRESSION_INFORMATION: return 16;
    case FILE_NETWORK_OPEN_INFORMATION: return 56;
    case FILE_ATTRIBUTE_TAG_INFORMATION: return 8;
    default: return 0;
  }
}

// The volume label starts at byte 18 and the attribute record's name at byte 12, yet their
// minimums are 24 and 16. The other classes listed return exactly the byte count their writers
// emit.
uint32_t fscc_fixed_fs_info_size(uint8_t info_class) {
  switch (info_class) {
    case FILE_FS_VOLUME_INFORMATION: return 24;
    case FILE_FS_SIZE_INFORMATION: return 24;
    case FILE_FS_DEVICE_INFORMATION: return 8;
    case FILE_FS_ATTRIBUTE_INFORMATION: return 16;
    case FILE_FS_CONTROL_INFORMATION: return 48;
    case FILE_FS_FULL_SIZE_INFORMATION: return 32;
    case FILE_FS_OBJECT_ID_INFORMATION: return 64;
    case FILE_FS_SECTOR_SIZE_INFORMATION: return 28;
    default: return 0;
  }
}

uint64_t fscc_allocation_size(const FsccFileInfo& info) {
  if (info.directory) return 0;
  // A stored 0 counts as unset and falls to the rounding below: 13 becomes 20 and is masked to 16,
  // while 16 stays 16 and an empty file stays 0.
  if (info.allocation_size != 0) return info.allocation_size;
  // Rounded to 8 only, not to a cluster: clients see the size they wrote.
  return (info.end_of_file + 7) & ~uint64_t{7};
}

void fscc_write_basic_info(Smb2Writer* writer, const FsccFileInfo& info) {
  write_times(writer, info);
  writer->u32(info.attributes);
  writer->u32(0);  // Reserved
}

void fscc_write_standard_info(Smb2Writer* writer, const FsccFileInfo& info) {
  // Allocation size comes before end of file here and in the network-open record; directory
  // entries use the reverse order.
  writer->u64(fscc_allocation_size(info));
  writer->u64(end_of_file_of(info));
  writer->u32(info.link_count);
  writer->u8(info.delete_pending);
  writer->u8(info.directory);
  writer->u16(0);  // Reserved
}

void fscc_write_internal_info(Smb2Writer* writer, const FsccFileInfo& info) { writer->u64(info.file_id); }

void fscc_write_ea_info(Smb2Writer* writer, const FsccFileInfo& info) { writer->u32(info.ea_size); }

void fscc_write_access_info(Smb2Writer* writer, uint32_t access_mask) { writer->u32(access_mask); }

void fscc_write_position_info(Smb2Writer* writer, uint64_t offset) { writer->u64(offset); }

void fscc_write_mode_info(Smb2Writer* writer, uint32_t mode) { writer->u32(mode); }

void fscc_write_alignment_info(Smb2Writer* writer) { writer->u32(0); }

void fscc_write_name_info(Smb2Writer* writer, ConstArray<char> name, bool is_path) {
  // Only the path converter treats separators as such. A path passed with is_path false would be
  // converted as one single component.
  ConstArray<uint8_t> wire_name = is_path ? smb_utf8_path_to_utf16le(writer->allocator, name)
                                          : smb_utf8_to_utf16le(writer->allocator, name, true);
  write_length_and_name(writer, wire_name);
}

void fscc_write_network_open_info(Smb2Writer* writer, const FsccFileInfo& info) {
  write_times(writer, info);
  writer->u64(fscc_allocation_size(info));
  writer->u64(end_of_file_of(info));
  writer->u32(info.attributes);
  writer->u32(0);  // Reserved
}

void fscc_write_attribute_tag_info(Smb2Writer* writer, const FsccFileInfo& info) {
  // The tag goes out as stored, with no check against the attributes.
  writer->u32(info.attributes);
  writer->u32(info.reparse_tag);
}

void fscc_write_compression_info(Smb2Writer* writer, const FsccFileInfo& info) {
  writer->u64(end_of_file_of(info));  // CompressedFileSize: nothing is compressed
  writer->u16(0);                     // CompressionFormat: none
  writer->u8(0);                      // CompressionUnitShift
  writer->u8(0);                      // ChunkShift
  writer->u8(0);                      // ClusterShift
  writer->zero(3);                    // Reserved
}

void fscc_write_all_info(Smb2Writer* writer, const FsccFileInfo& info, uint32_t access_mask, uint64_t position,
                         uint32_t mode, ConstArray<char> path) {
  // The eight fixed records take 40 + 24 + 8 + 4 + 4 + 8 + 4 + 4 = 96 bytes, so the name length
  // lands at byte 96 and the text at byte 100. A size change in one of these writers moves
  // everything after it.
  fscc_write_basic_info(writer, info);
  fscc_write_standard_info(writer, info);
  fscc_write_internal_info(writer, info);
  fscc_write_ea_info(writer, info);
  fscc_write_access_info(writer, access_mask);
  fscc_write_position_info(writer, position);
  fscc_write_mode_info(writer, mode);
  fscc_write_alignment_info(writer);
  fscc_write_name_info(writer, path, true);
}

void fscc_write_fs_volume_info(Smb2Writer* writer, const FsccVolumeInfo& volume) {
  // Converted first because the byte length has to be written ahead of the text.
  ConstArray<uint8_t> label = smb_utf8_to_utf16le(writer->allocator, volume.label, true);
  writer->u64(volume.creation_time);
  writer->u32(volume.serial_number);
  writer->u32(static_cast<uint32_t>(label.size));
  writer->u8(0);  // SupportsObjects
  writer->u8(0);  // Reserved
  writer->bytes(label.data, label.size);
}

void fscc_write_fs_size_info(Smb2Writer* writer, const FsccVolumeInfo& volume) {
  // Both counts are in allocation units. With 1000 units of 8 sectors of 512 bytes, a client
  // computes 4,096,000 bytes.
  writer->u64(volume.total_units);
  writer->u64(volume.available_units);
  writer->u32(volume.sectors_per_unit);
  writer->u32(volume.bytes_per_sector);
}

void fscc_write_fs_full_size_info(Smb2Writer* writer, const FsccVolumeInfo& volume) {
  writer->u64(volume.total_units);
  writer->u64(volume.available_units);  // CallerAvailableAllocationUnits
  writer->u64(volume.available_units);  // ActualAvailableAllocationUnits
  writer->u32(volume.sectors_per_unit);
  writer->u32(volume.bytes_per_sector);
}

void fscc_write_fs_control_info(Smb2Writer* writer) {
  writer->zero(24);                  // free-space filtering start, threshold and stop
  writer->u64(0xFFFFFFFFFFFFFFFFull);  // DefaultQuotaThreshold: none
  writer->u64(0xFFFFFFFFFFFFFFFFull);  // DefaultQuotaLimit: none
  writer->u32(0);                    // FileSystemControlFlags
  writer->u32(0);                    // Padding
}

void fscc_write_fs_object_id_info(Smb2Writer* writer, const FsccVolumeInfo& volume) {
  // The 16-byte id is derived from the serial number alone, so it stays the same as long as the
  // serial does. Serial 0x12345678 gives 0xEDCBA987 as the second word.
  writer->u32(volume.serial_number);
  writer->u32(~volume.serial_number);
  writer->u32(FSCC_OBJECT_ID_MARK);
  writer->u32(volume.serial_number);
  writer->zero(48);  // ExtendedInfo
}

void fscc_write_fs_sector_size_info(Smb2Writer* writer, const FsccVolumeInfo& volume) {
  // The four sector-size fields get the same value, so no larger physical sector is announced.
  for (int i = 0; i < 4; ++i) writer->u32(volume.bytes_per_sector);
  writer->u32(0);  // Flags
  writer->u32(0);  // ByteOffsetForSectorAlignment
  writer->u32(0);  // ByteOffsetForPartitionAlignment
}

void fscc_write_fs_device_info(Smb2Writer* writer) {
  writer->u32(FSCC_DEVICE_TYPE_DISK);
  writer->u32(FSCC_DEVICE_IS_MOUNTED);
}

void fscc_write_fs_attribute_info(Smb2Writer* writer, ConstArray<char> name) {
  ConstArray<uint8_t> wire_name = smb_utf8_to_utf16le(writer->allocator, name, true);
  writer->u32(FSCC_FILE_SYSTEM_ATTRIBUTES);
  writer->u32(FSCC_MAX_COMPONENT_NAME_LENGTH);
  write_length_and_name(writer, wire_name);
}
