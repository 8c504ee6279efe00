/*
 * Answers one metadata query per request. The entry handler decodes the request and hands it on by
 * info type to the security, file-system or file path; the security and file paths first look up
 * the open by its file id. The file-system and file paths encode the whole record into a scratch
 * writer on the connection's frame arena, and one shared helper then cuts it to the client's
 * buffer. The file path also checks the open's access and brings its cached facts up to date
 * before encoding, and that order matters.
 */
#include "vemrafs/mount/smb/server/smb_query_info.h"

#include <algorithm>

#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/fscc.h"
#include "vemrafs/mount/smb/proto/fscc_lists.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_info_codec.h"
#include "vemrafs/mount/smb/proto/smb_names.h"
#include "vemrafs/mount/smb/proto/smb_security.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/server/smb_streams.h"
#include "vemrafs/mount/smb/server/smb_write_time.h"
#include "vemrafs/mount/smb/smb_path.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

// Rights that let an open read its security descriptor.
constexpr uint32_t READ_SECURITY_RIGHTS = SMB_ACCESS_READ_CONTROL | SMB_ACCESS_MAXIMUM_ALLOWED |
                                          SMB_ACCESS_GENERIC_ALL | SMB_ACCESS_GENERIC_READ;
// The low byte of the access mask that the file classes check, and the
// bits they look for in it.
constexpr uint8_t LOW_BYTE_OF_GENERIC_READ = 0x89;
constexpr uint8_t LOW_BYTE_OF_EVERYTHING = 0xFF;
constexpr uint8_t FILE_READ_EA = 0x08;
constexpr uint8_t FILE_READ_ATTRIBUTES = 0x80;
// Classes above this check no access at all.
constexpr uint8_t LAST_CHECKED_CLASS = FILE_ATTRIBUTE_TAG_INFORMATION;

// The short name of the share root is made from this.
constexpr char ROOT_NAME_FOR_SHORT_NAME[] = ".";

bool equals(ConstArray<char> a, const char* b) {
  // The sizes must match first: this form of std::equal reads as many characters from the second
  // range as the first one holds.
  ConstArray<char> other = str(b);
  return a.size == other.size && std::equal(a.begin(), a.end(), other.begin());
}

// The access mask's low byte as the file classes read it: generic rights
// stand for the specific ones they grant.
uint8_t checked_low_byte(uint32_t access) {
  // Generic read is tested first, so a mask with both generic read and generic all yields 0x89,
  // not 0xFF. For the file classes the result is the same, since 0x89 holds both bits they look
  // for, 0x80 and 0x08.
  if ((access & SMB_ACCESS_GENERIC_READ) != 0) return LOW_BYTE_OF_GENERIC_READ;
  if ((access & (SMB_ACCESS_GENERIC_ALL | SMB_ACCESS_MAXIMUM_ALLOWED)) != 0) return LOW_BYTE_OF_EVERYTHING;
  return static_cast<uint8_t>(access & 0xFF);
}

// Only five classes depend on the access mask; the rest are open to anyone holding the open. With
// access 0x80, FILE_BASIC_INFORMATION passes and FILE_FULL_EA_INFORMATION is refused, because bit
// 0x08 is missing.
bool may_query_class(uint32_t access, uint8_t info_class) {
  if (info_class > LAST_CHECKED_CLASS) return true;
  uint8_t low = checked_low_byte(access);
  switch (info_class) {
    case FILE_BASIC_INFORMATION:
    case FILE_ALL_INFORMATION:
    case FILE_NETWORK_OPEN_INFORMATION:
    case FILE_ATTRIBUTE_TAG_INFORMATION:
      return (low & FILE_READ_ATTRIBUTES) != 0;
    case FILE_FULL_EA_INFORMATION:
      return (low & FILE_READ_EA) != 0;
    default:
      return true;
  }
}

// FileAccessInformation's mask: the generic rights stay and bring the
// specific rights they stand for.
uint32_t widened_access(uint32_t access) {
  if ((access & (SMB_ACCESS_GENERIC_ALL | SMB_ACCESS_MAXIMUM_ALLOWED)) != 0) access |= SMB_ACCESS_FILE_ALL;
  if ((access & SMB_ACCESS_GENERIC_READ) != 0) access |= SMB_ACCESS_FILE_GENERIC_READ;
  return access;
}

// Answers `encoded` within the client's buffer: too short for the fixed
// part, the whole record, or the part that fits.
uint32_t answer_within(const Smb2Writer& encoded, uint32_t fixed, uint32_t wanted, Smb2Writer* out) {
  uint64_t length = encoded.size;
  // A fixed size of 0 turns this check off, and so does a record shorter than its fixed part. With
  // a fixed part of 8 and a record of 30 bytes, a buffer of 4 is refused here, one of 20 gets the
  // first 20 bytes with STATUS_BUFFER_OVERFLOW, and one of 30 or more gets the whole record.
  if (fixed != 0 && length >= fixed && wanted < fixed) return STATUS_INFO_LENGTH_MISMATCH;
  if (wanted >= length) {
    smb2_encode_buffer_response(out, encoded.data, length);
    return STATUS_SUCCESS;
  }
  smb2_encode_buffer_response(out, encoded.data, wanted);
  return STATUS_BUFFER_OVERFLOW;
}

uint32_t query_security(SmbConnection* conn, const Smb2QueryInfoRequest& query, Smb2Writer* out) {
  SmbOpenFile* open = smb_find_open(conn, Smb2FileId{query.file_id_persistent, query.file_id_volatile}, nullptr);
  if (open == nullptr) return STATUS_FILE_CLOSED;
  // Any one of these rights is enough.
  if ((open->access & READ_SECURITY_RIGHTS) == 0) return STATUS_ACCESS_DENIED;
  ConstArray<uint8_t> descriptor = secdesc_build_wide_open(&conn->frame_arena, query.additional_information, {});
  if (query.output_buffer_length >= descriptor.size) {
    smb2_encode_buffer_response(out, descriptor.data, descriptor.size);
    return STATUS_SUCCESS;
  }
  // A descriptor is never cut short, unlike the other records: the client gets an error whose four
  // data bytes hold the full size, so that it can ask again with a large enough buffer.
  uint8_t needed[4];
  smb_store_u32(needed, static_cast<uint32_t>(descriptor.size));
  SmbConnection::begin_message(out);
  smb2_encode_error_response_with_data(out, needed, sizeof(needed));
  // Marks that the error body has already been written here, data included.
  conn->own_error_body = true;
  return STATUS_BUFFER_TOO_SMALL;
}

// Needs no open: the file id in the request is not looked at.
uint32_t query_file_system(SmbConnection* conn, const Smb2QueryInfoRequest& query, Smb2Writer* out) {
  FsccVolumeInfo volume = conn->vfs->volume_info();
  // Encoding goes to a scratch writer because the full length must be known before the answer is
  // cut or refused; `out` stays untouched for a class that is not supported.
  Smb2Writer encoded(&conn->frame_arena);
  switch (query.info_class) {
    case FILE_FS_VOLUME_INFORMATION:
      fscc_write_fs_volume_info(&encoded, volume);
      break;
    case FILE_FS_SIZE_INFORMATION:
      fscc_write_fs_size_info(&encoded, volume);
      break;
    case FILE_FS_DEVICE_INFORMATION:
      fscc_write_fs_device_info(&encoded);
      break;
    case FILE_FS_ATTRIBUTE_INFORMATION:
      fscc_write_fs_attribute_info(&encoded, str(FSCC_FILE_SYSTEM_NAME));
      break;
    case FILE_FS_CONTROL_INFORMATION:
      fscc_write_fs_control_info(&encoded);
      break;
    case FILE_FS_FULL_SIZE_INFORMATION:
      fscc_write_fs_full_size_info(&encoded, volume);
      break;
    case FILE_FS_OBJECT_ID_INFORMATION:
      fscc_write_fs_object_id_info(&encoded, volume);
      break;
    case FILE_FS_SECTOR_SIZE_INFORMATION:
      fscc_write_fs_sector_size_info(&encoded, volume);
      break;
    default:
      return STATUS_NOT_SUPPORTED;
  }
  return answer_within(encoded, fscc_fixed_fs_info_size(query.info_class), query.output_buffer_length, out);
}

// The open's streams: the unnamed one (files only), those stored as
// attributes with the size of their whole value, and the empty ones the
// node records.
void write_stream_list(SmbConnection* conn, const SmbOpenFile& open, Smb2Writer* encoded) {
  Allocator* arena = &conn->frame_arena;
  SmbVfs* vfs = conn->vfs;
  DynamicArray<FsccStream> streams(arena);
  if (!open.is_dir) streams.push_back(FsccStream{{}, open.info.end_of_file});
  DynamicArray<ConstArray<char>> names(arena);
  // If the listing fails, the answer still carries the unnamed stream and the recorded empty ones.
  if (vfs->listxattr(open.node, &names) == SMB_VFS_OK) {
    for (ConstArray<char> name : names) {
      // The server's own records are no streams.
      if (equals(name, SMB_ZERO_STREAMS_XATTR) || equals(name, SMB_DOS_ATTR_XATTR)) continue;
      // Declared inside the loop so that each stream starts from an empty value; the bytes are
      // read only to learn their count.
      DynamicArray<uint8_t> value(arena);
      // A value that cannot be read counts as empty.
      smb_stream_get(vfs, open.node, name, &value);
      streams.push_back(FsccStream{smb_stream_from_xattr(name), value.size});
    }
  }
  // The names passed on below are views of these strings, so the vector has to live until the list
  // is written.
  std::vector<std::string> empty = zero_streams_read(vfs, open.node);
  for (const std::string& name : empty) streams.push_back(FsccStream{smb_stream_from_xattr(str(name)), 0});
  fscc_write_stream_info(encoded, {streams.size, streams.data});
}

// Encodes the file class into `encoded`; false for a class not answered.
bool encode_file_class(SmbConnection* conn, const SmbOpenFile& open, uint8_t info_class, Smb2Writer* encoded) {
  Allocator* arena = &conn->frame_arena;
  const FsccFileInfo& info = open.info;
  switch (info_class) {
    case FILE_BASIC_INFORMATION:
      fscc_write_basic_info(encoded, info);
      return true;
    case FILE_STANDARD_INFORMATION:
      fscc_write_standard_info(encoded, info);
      return true;
    case FILE_INTERNAL_INFORMATION:
      fscc_write_internal_info(encoded, info);
      return true;
    case FILE_EA_INFORMATION:
      fscc_write_ea_info(encoded, info);
      return true;
    case FILE_ACCESS_INFORMATION:
      fscc_write_access_info(encoded, widened_access(open.access));
      return true;
    case FILE_NAME_INFORMATION:
      fscc_write_name_info(encoded, smb_open_full_name(arena, open), true);
      return true;
    case FILE_POSITION_INFORMATION:
      // Successful reads leave this at their offset plus the bytes returned; the write handler
      // does not move it.
      fscc_write_position_info(encoded, open.position);
      return true;
    case FILE_MODE_INFORMATION:
      fscc_write_mode_info(encoded, open.mode);
      return true;
    case FILE_ALIGNMENT_INFORMATION:
      fscc_write_alignment_info(encoded);
      return true;
    case FILE_ALL_INFORMATION:
      fscc_write_all_info(encoded, info, widened_access(open.access), open.position, open.mode,
                          smb_open_full_name(arena, open));
      return true;
    case FILE_ALTERNATE_NAME_INFORMATION: {
      ConstArray<char> name = open.name.empty() ? str(ROOT_NAME_FOR_SHORT_NAME) : str(open.name);
      fscc_write_name_info(encoded, smb_mangle_8_3(arena, name), false);
      return true;
    }
    case FILE_STREAM_INFORMATION:
      write_stream_list(conn, open, encoded);
      return true;
    case FILE_COMPRESSION_INFORMATION:
      fscc_write_compression_info(encoded, info);
      return true;
    case FILE_NETWORK_OPEN_INFORMATION:
      fscc_write_network_open_info(encoded, info);
      return true;
    case FILE_ATTRIBUTE_TAG_INFORMATION:
      fscc_write_attribute_tag_info(encoded, info);
      return true;
    default:
      // The caller turns this into STATUS_NOT_SUPPORTED. FILE_FULL_EA_INFORMATION has no case here
      // because it is answered before encoding starts.
      return false;
  }
}

// Brings the open's facts up to date before a file class is answered.
void refresh_facts(SmbConnection* conn, SmbOpenFile* open) {
  SmbVfs* vfs = conn->vfs;
  FsccFileInfo& info = open->info;
  // A named stream's facts are the open's own (its length).
  if (open->stream.empty()) {
    // A failed getattr leaves the record as it was.
    vfs->getattr(open->node, &info);
    // Runs after getattr, which fills the same record and would otherwise overwrite what is laid
    // over it.
    dos_attr_overlay(vfs, open->node, &info);
  }
  // The floor is applied again on each query, since getattr may have just stored a smaller value:
  // with a floor of 1048576 and a reported 4096, the client sees 1048576.
  info.allocation_size = std::max(info.allocation_size, open->allocation_floor);
  SmbOpenTable& table = SmbOpenTable::instance();
  // Deletion of a file is asked by node, that of a named stream by the open's own key, so the two
  // are tracked apart.
  bool pending = open->stream.empty() ? table.link_deleted(vfs, open->node) : table.delete_pending(open->key);
  info.delete_pending = pending ? 1 : 0;
  if (pending) {
    info.link_count = 0;
  } else if (info.link_count == 0) {
    // A named stream skips the getattr above, so a 0 stored while a delete was pending would stay
    // after the delete is withdrawn. The fresh count is read into a separate record to keep the
    // stream's own sizes; if that fails, the count stays 0.
    FsccFileInfo now;
    if (vfs->getattr(open->node, &now) == SMB_VFS_OK) info.link_count = now.link_count;
  }
}

uint32_t query_file(SmbConnection* conn, const Smb2PacketView& request, const Smb2QueryInfoRequest& query,
                    Smb2Writer* out) {
  SmbOpenFile* open = smb_find_open(conn, Smb2FileId{query.file_id_persistent, query.file_id_volatile}, nullptr);
  if (open == nullptr) return STATUS_FILE_CLOSED;
  // Checked before anything is settled or refreshed, so a refused query leaves the open as it was.
  if (!may_query_class(open->access, query.info_class)) return STATUS_ACCESS_DENIED;
  // Settling precedes the refresh so that the facts are read after any pending write time has been
  // dealt with.
  smb_write_time_settle(conn, open);
  refresh_facts(conn, open);
  if (query.info_class == FILE_FULL_EA_INFORMATION) return smb_query_full_ea(conn, request, open, out);
  Smb2Writer encoded(&conn->frame_arena);
  if (!encode_file_class(conn, *open, query.info_class, &encoded)) return STATUS_NOT_SUPPORTED;
  return answer_within(encoded, fscc_fixed_file_info_size(query.info_class), query.output_buffer_length, out);
}

}  // namespace

// A path of docs/a.txt becomes \docs\a.txt; the name of a stream is not added. The result lies in
// the allocator's memory and lasts no longer than that.
ConstArray<char> smb_open_full_name(Allocator* allocator, const SmbOpenFile& open) {
  DynamicArray<char> name(allocator);
  name.push_back('\\');
  for (char c : open.path) name.push_back(c == '/' ? '\\' : c);
  return {name.size, name.data};
}

uint32_t smb_query_full_ea(SmbConnection* conn, const Smb2PacketView&, const SmbOpenFile* open, Smb2Writer*) {
  // query_file reaches this with both already checked, so a client's query gets
  // STATUS_NO_EAS_ON_FILE whatever its buffer size.
  if (conn->vfs == nullptr || open == nullptr) return STATUS_NOT_SUPPORTED;
  return STATUS_NO_EAS_ON_FILE;
}

uint32_t smb_on_query_info(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  // The file-system and file paths use the pointer without checking it again.
  if (conn->vfs == nullptr) return STATUS_NOT_SUPPORTED;
  Smb2QueryInfoRequest query;
  if (!smb2_decode_query_info(request, &query)) return STATUS_INVALID_PARAMETER;
  switch (query.info_type) {
    case SMB2_0_INFO_SECURITY:
      return query_security(conn, query, out);
    case SMB2_0_INFO_FILESYSTEM:
      return query_file_system(conn, query, out);
    case SMB2_0_INFO_FILE:
      return query_file(conn, request, query, out);
    default:
      return STATUS_NOT_SUPPORTED;
  }
}
