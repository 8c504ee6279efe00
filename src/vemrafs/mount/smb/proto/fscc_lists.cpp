/*
 * Encodes and parses SMB records that are chained by a leading offset to the next entry, where 0
 * marks the last. Directory entries are written one per call, and the caller says which is last;
 * the stream and change encoders take a whole list and fill in an entry's offset once its
 * successor starts. Offsets count from the start of their own entry, not from the buffer. The
 * attribute parser walks such a chain in the other direction, checking each step before it moves.
 */
#include "vemrafs/mount/smb/proto/fscc_lists.h"

#include <cstring>

#include "abstract/base/allocator.h"
#include "vemrafs/mount/smb/proto/fscc.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/proto/smb_names.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

// Short names travel in a 24-byte field (12 UTF-16 units).
constexpr uint32_t SHORT_NAME_FIELD = 24;
// The change chain is assembled in this much inline space before the heap.
constexpr uint64_t NOTIFY_SCRATCH_BYTES = 2048;
// NextEntryOffset, Flags, EaNameLength and EaValueLength of an EA entry.
constexpr uint64_t EA_HEADER_SIZE = 8;

// Adding 7 and clearing the low three bits leaves multiples of 8 alone: 104 stays 104, 105 becomes
// 112.
uint64_t round_up_8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

bool carries_ea_size(uint8_t info_class) {
  return info_class == FILE_FULL_DIRECTORY_INFORMATION || info_class == FILE_BOTH_DIRECTORY_INFORMATION ||
         info_class == FILE_ID_BOTH_DIRECTORY_INFORMATION || info_class == FILE_ID_FULL_DIRECTORY_INFORMATION;
}

bool carries_short_name(uint8_t info_class) {
  return info_class == FILE_BOTH_DIRECTORY_INFORMATION || info_class == FILE_ID_BOTH_DIRECTORY_INFORMATION;
}

void write_short_name(Smb2Writer* writer, ConstArray<char> name) {
  ConstArray<char> short_name = smb_mangle_8_3(writer->allocator, name);
  ConstArray<uint8_t> wire = smb_utf8_to_utf16le(writer->allocator, short_name, false);
  // Capped at the field size, which also keeps the value within the single length byte.
  uint32_t length = wire.size < SHORT_NAME_FIELD ? static_cast<uint32_t>(wire.size) : SHORT_NAME_FIELD;
  writer->u8(static_cast<uint8_t>(length));
  writer->u8(0);  // Reserved
  writer->bytes(wire.data, length);
  // Padding keeps the field at 24 bytes for every name, since the fields after it sit at fixed
  // offsets. A 16-byte short name gets 8 zero bytes.
  writer->zero(SHORT_NAME_FIELD - length);
}

void write_aapl_short_name(Smb2Writer* writer, const FsccAaplDirAttr& aapl) {
  // The 8-byte fork size and 16 bytes of finder info fill the 24-byte field exactly, so both
  // variants occupy 26 bytes with the two leading bytes.
  writer->u8(SHORT_NAME_FIELD);
  writer->u8(0);  // Reserved
  writer->u64(aapl.resource_fork_size);
  writer->bytes(aapl.finder_info, sizeof(aapl.finder_info));
}

// ":" name ":$DATA", the form in which a stream list names a stream.
ConstArray<char> stream_wire_name(Allocator* allocator, ConstArray<char> name) {
  static constexpr char SUFFIX[] = ":$DATA";
  // sizeof counts the terminating zero, hence the minus 1. A two-letter name gives 1 + 2 + 6 = 9,
  // and the unnamed stream becomes "::$DATA" with 7.
  uint64_t length = 1 + name.size + sizeof(SUFFIX) - 1;
  char* text = static_cast<char*>(allocator->alloc(length));
  text[0] = ':';
  if (name.size) std::memcpy(text + 1, name.data, name.size);
  std::memcpy(text + 1 + name.size, SUFFIX, sizeof(SUFFIX) - 1);
  return {length, text};
}

}  // namespace

// These must match what fscc_write_dir_entry emits. The base is 64 bytes; the EA size adds 4 (68),
// the short-name block 26 (94), and 2 reserved bytes plus the file id 10 (104). Class 38 adds 4
// reserved bytes and the id to 68, giving 80.
uint32_t fscc_dir_entry_fixed_size(uint8_t info_class) {
  switch (info_class) {
    case FILE_DIRECTORY_INFORMATION: return 64;
    case FILE_FULL_DIRECTORY_INFORMATION: return 68;
    case FILE_BOTH_DIRECTORY_INFORMATION: return 94;
    case FILE_NAMES_INFORMATION: return 12;
    case FILE_ID_BOTH_DIRECTORY_INFORMATION: return 104;
    case FILE_ID_FULL_DIRECTORY_INFORMATION: return 80;
    default: return 0;
  }
}

bool fscc_write_dir_entry(Smb2Writer* writer, uint8_t info_class, const FsccFileInfo& info, ConstArray<char> name,
                          uint32_t file_index, bool last, uint64_t room, const FsccAaplDirAttr* aapl) {
  uint32_t fixed = fscc_dir_entry_fixed_size(info_class);
  if (fixed == 0) return false;
  ConstArray<uint8_t> wire_name = smb_utf8_to_utf16le(writer->allocator, name, true);
  uint64_t needed = fixed + wire_name.size;
  // A class 3 entry with a 5-letter ASCII name needs 94 + 10 = 104 bytes; with 6 letters it needs
  // 106, or 112 when another follows. The result equals the bytes written only if the entry starts
  // on a multiple of 8, because align8 works from the writer's base.
  if (!last) needed = round_up_8(needed);
  if (room < needed) return false;

  uint64_t start = writer->size;
  writer->u32(0);  // NextEntryOffset, set below
  writer->u32(file_index);
  if (info_class == FILE_NAMES_INFORMATION) {
    writer->u32(static_cast<uint32_t>(wire_name.size));
  } else {
    writer->u64(info.creation_time);
    writer->u64(info.last_access_time);
    writer->u64(info.last_write_time);
    writer->u64(info.change_time);
    writer->u64(info.directory ? 0 : info.end_of_file);
    writer->u64(fscc_allocation_size(info));
    writer->u32(info.attributes);
    writer->u32(static_cast<uint32_t>(wire_name.size));
  }
  if (carries_ea_size(info_class)) {
    // This field is reused: a reparse tag wins over everything, then the AAPL access mask in the
    // two short-name classes, and only otherwise is it the EA size.
    uint32_t ea_size = info.ea_size;
    if (info.reparse_tag != 0) {
      ea_size = info.reparse_tag;
    } else if (aapl != nullptr && carries_short_name(info_class)) {
      ea_size = aapl->max_access;
    }
    writer->u32(ea_size);
  }
  if (carries_short_name(info_class)) {
    if (aapl != nullptr) {
      write_aapl_short_name(writer, *aapl);
    } else {
      write_short_name(writer, name);
    }
  }
  if (info_class == FILE_ID_BOTH_DIRECTORY_INFORMATION) {
    // Two bytes bring the file id from offset 94 to 96, a multiple of 8.
    writer->u16(0);  // Reserved
    writer->u64(info.file_id);
  } else if (info_class == FILE_ID_FULL_DIRECTORY_INFORMATION) {
    writer->u32(0);  // Reserved
    writer->u64(info.file_id);
  }
  writer->bytes(wire_name.data, wire_name.size);
  if (!last) {
    // Padding has to come before the patch so that the offset includes it.
    writer->align8();
    writer->patch_u32(start, static_cast<uint32_t>(writer->size - start));
  }
  return true;
}

void fscc_write_stream_info(Smb2Writer* writer, ConstArray<FsccStream> streams) {
  uint64_t previous = 0;
  for (uint64_t i = 0; i < streams.size; ++i) {
    // The link is written only when a successor exists, which leaves the last entry at 0. An
    // unnamed first stream takes 24 + 14 = 38 bytes, is padded to 40 and gets offset 40.
    if (i > 0) {
      writer->align8();
      writer->patch_u32(previous, static_cast<uint32_t>(writer->size - previous));
    }
    const FsccStream& stream = streams[i];
    ConstArray<uint8_t> wire_name =
        smb_utf8_to_utf16le(writer->allocator, stream_wire_name(writer->allocator, stream.name), false);
    previous = writer->size;
    writer->u32(0);  // NextEntryOffset, set when another entry follows
    writer->u32(static_cast<uint32_t>(wire_name.size));
    writer->u64(stream.size);
    writer->u64(stream.size);  // StreamAllocationSize: the size itself, unrounded
    writer->bytes(wire_name.data, wire_name.size);
  }
}

bool fscc_encode_notify_changes(ConstArray<FsccNotifyChange> changes, uint32_t max_length, std::vector<uint8_t>* out) {
  if (changes.empty()) {
    out->clear();
    return true;
  }
  // The chain is built apart from *out and copied at the end, so a chain that is too long leaves
  // the caller's bytes alone.
  AllocatorFixed<NOTIFY_SCRATCH_BYTES> scratch;
  Smb2Writer writer(&scratch);
  uint64_t previous = 0;
  for (uint64_t i = 0; i < changes.size; ++i) {
    const FsccNotifyChange& change = changes[i];
    ConstArray<char> name{change.name.size(), change.name.data()};
    ConstArray<uint8_t> wire_name = change.name_is_path ? smb_utf8_path_to_utf16le(&scratch, name)
                                                        : smb_utf8_to_utf16le(&scratch, name, true);
    if (i > 0) writer.patch_u32(previous, static_cast<uint32_t>(writer.size - previous));
    previous = writer.size;
    writer.u32(0);  // NextEntryOffset, set when another entry follows
    writer.u32(change.action);
    writer.u32(static_cast<uint32_t>(wire_name.size));
    writer.bytes(wire_name.data, wire_name.size);
    // The outer modulo turns a pad of 4 into 0. A 12-byte header with a 10-byte name is 22 bytes
    // and gets 2 more.
    writer.zero((4 - (writer.size - previous) % 4) % 4);
    // Padding counts towards the limit, the last entry's included; an exact fit is accepted.
    if (writer.size > max_length) return false;
  }
  out->assign(writer.data, writer.data + writer.size);
  return true;
}

// With a null out the list is only validated.
bool fscc_parse_full_ea_list(const uint8_t* data, uint64_t length, DynamicArray<FsccEa>* out) {
  if (out != nullptr) out->clear();
  if (data == nullptr || length == 0) return true;
  uint64_t position = 0;
  for (;;) {
    uint64_t left = length - position;
    if (left < EA_HEADER_SIZE) return false;
    const uint8_t* entry = data + position;
    uint64_t next = smb_load_u32(entry);
    uint64_t name_length = entry[5];
    uint64_t value_length = smb_load_u16(entry + 6);
    // Header, name, the name's terminating byte and the value.
    uint64_t entry_length = EA_HEADER_SIZE + name_length + 1 + value_length;
    if (entry_length > left) return false;
    if (out != nullptr) {
      FsccEa ea;
      ea.flags = entry[4];
      ea.name = {name_length, reinterpret_cast<const char*>(entry + EA_HEADER_SIZE)};
      ea.value = {value_length, entry + EA_HEADER_SIZE + name_length + 1};
      out->push_back(ea);
    }
    // Tested before the range check below, which would reject 0.
    if (next == 0) return true;
    // The 9 is the header plus the name's terminating byte, so next cannot be less than
    // entry_length. That forces progress and keeps position within length. If next equals left,
    // the following round finds 0 bytes and fails on the header check.
    if (next < name_length + value_length + 9 || next > left) return false;
    position += next;
  }
}
