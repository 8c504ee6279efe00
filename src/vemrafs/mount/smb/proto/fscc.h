// The information records of QUERY_INFO answers: the file information
// classes and the file-system information classes, each appended to an
// Smb2Writer in its wire layout (little-endian, names as UTF-16LE without a
// terminating zero, name lengths in bytes). The values come from the
// FsccFileInfo and FsccVolumeInfo that the file system fills; which fields
// are constants is fixed here.
//
// The fixed sizes are the smallest output buffers a client may offer for a
// class; QUERY_INFO uses them to tell a buffer too short for the record from
// one that only cuts its variable part. They are not always the encoded
// length of an empty name (FILE_ALL_INFORMATION: fixed size 104, the name
// starts at byte 100).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"

struct Smb2Writer;
struct FsccFileInfo;
struct FsccVolumeInfo;

// File information classes.
inline constexpr uint8_t FILE_BASIC_INFORMATION = 4;
inline constexpr uint8_t FILE_STANDARD_INFORMATION = 5;
inline constexpr uint8_t FILE_INTERNAL_INFORMATION = 6;
inline constexpr uint8_t FILE_EA_INFORMATION = 7;
inline constexpr uint8_t FILE_ACCESS_INFORMATION = 8;
inline constexpr uint8_t FILE_NAME_INFORMATION = 9;
inline constexpr uint8_t FILE_POSITION_INFORMATION = 14;
inline constexpr uint8_t FILE_FULL_EA_INFORMATION = 15;
inline constexpr uint8_t FILE_MODE_INFORMATION = 16;
inline constexpr uint8_t FILE_ALIGNMENT_INFORMATION = 17;
inline constexpr uint8_t FILE_ALL_INFORMATION = 18;
inline constexpr uint8_t FILE_ALTERNATE_NAME_INFORMATION = 21;
inline constexpr uint8_t FILE_STREAM_INFORMATION = 22;
inline constexpr uint8_t FILE_COMPRESSION_INFORMATION = 28;
inline constexpr uint8_t FILE_NETWORK_OPEN_INFORMATION = 34;
inline constexpr uint8_t FILE_ATTRIBUTE_TAG_INFORMATION = 35;

// File-system information classes.
inline constexpr uint8_t FILE_FS_VOLUME_INFORMATION = 1;
inline constexpr uint8_t FILE_FS_SIZE_INFORMATION = 3;
inline constexpr uint8_t FILE_FS_DEVICE_INFORMATION = 4;
inline constexpr uint8_t FILE_FS_ATTRIBUTE_INFORMATION = 5;
inline constexpr uint8_t FILE_FS_CONTROL_INFORMATION = 6;
inline constexpr uint8_t FILE_FS_FULL_SIZE_INFORMATION = 7;
inline constexpr uint8_t FILE_FS_OBJECT_ID_INFORMATION = 8;
inline constexpr uint8_t FILE_FS_SECTOR_SIZE_INFORMATION = 11;

// What FILE_FS_ATTRIBUTE_INFORMATION announces: named streams, reparse
// points, Unicode names and case-preserved names.
inline constexpr uint32_t FSCC_FILE_SYSTEM_ATTRIBUTES = 0x00040086;
inline constexpr uint32_t FSCC_MAX_COMPONENT_NAME_LENGTH = 255;
// The file-system name that FILE_FS_ATTRIBUTE_INFORMATION reports.
inline constexpr char FSCC_FILE_SYSTEM_NAME[] = "VemraFS";
// FILE_DEVICE_DISK and FILE_DEVICE_IS_MOUNTED.
inline constexpr uint32_t FSCC_DEVICE_TYPE_DISK = 7;
inline constexpr uint32_t FSCC_DEVICE_IS_MOUNTED = 0x20;
// The third word of the volume's object id ("Vemr").
inline constexpr uint32_t FSCC_OBJECT_ID_MARK = 0x56656D72;

// The smallest buffer for a file class (4..35) or a file-system class
// (1..11); 0 for classes without one.
uint32_t fscc_fixed_file_info_size(uint8_t info_class);
uint32_t fscc_fixed_fs_info_size(uint8_t info_class);

// The AllocationSize that standard, network-open and directory records
// report: 0 for a directory, else `allocation_size` when set, else
// `end_of_file` rounded up to a multiple of 8.
uint64_t fscc_allocation_size(const FsccFileInfo& info);

void fscc_write_basic_info(Smb2Writer* writer, const FsccFileInfo& info);
void fscc_write_standard_info(Smb2Writer* writer, const FsccFileInfo& info);
void fscc_write_internal_info(Smb2Writer* writer, const FsccFileInfo& info);
void fscc_write_ea_info(Smb2Writer* writer, const FsccFileInfo& info);
void fscc_write_access_info(Smb2Writer* writer, uint32_t access_mask);
void fscc_write_position_info(Smb2Writer* writer, uint64_t offset);
void fscc_write_mode_info(Smb2Writer* writer, uint32_t mode);
void fscc_write_alignment_info(Smb2Writer* writer);
// FileNameLength and the name: a path (separators '\') converted component
// by component, a plain name as one component; both with the private-use
// mapping. Also serves the alternate (8.3) name, which holds no mapped
// character.
void fscc_write_name_info(Smb2Writer* writer, ConstArray<char> name, bool is_path);
void fscc_write_network_open_info(Smb2Writer* writer, const FsccFileInfo& info);
void fscc_write_attribute_tag_info(Smb2Writer* writer, const FsccFileInfo& info);
void fscc_write_compression_info(Smb2Writer* writer, const FsccFileInfo& info);
// Basic, standard, internal, EA, access, position, mode and alignment
// records back to back (100 bytes), then the name record of the path.
void fscc_write_all_info(Smb2Writer* writer, const FsccFileInfo& info, uint32_t access_mask, uint64_t position,
                         uint32_t mode, ConstArray<char> path);

void fscc_write_fs_volume_info(Smb2Writer* writer, const FsccVolumeInfo& volume);
void fscc_write_fs_size_info(Smb2Writer* writer, const FsccVolumeInfo& volume);
void fscc_write_fs_full_size_info(Smb2Writer* writer, const FsccVolumeInfo& volume);
void fscc_write_fs_control_info(Smb2Writer* writer);
void fscc_write_fs_object_id_info(Smb2Writer* writer, const FsccVolumeInfo& volume);
void fscc_write_fs_sector_size_info(Smb2Writer* writer, const FsccVolumeInfo& volume);
void fscc_write_fs_device_info(Smb2Writer* writer);
// `name` is the file-system name in UTF-8 (this server says "VemraFS").
void fscc_write_fs_attribute_info(Smb2Writer* writer, ConstArray<char> name);
