/*
 * Converts link targets between POSIX text and the two SMB wire forms, the reparse buffer and the
 * symbolic-link error data. Both writers start from wire_target, which swaps the separators and
 * picks the flags, then check the name length, write their own leading fields and share
 * write_names_and_flags for the rest. The parser runs the other way and turns the substitute name
 * back into '/' text. No state is kept between calls.
 */
#include "vemrafs/mount/smb/proto/smb_reparse.h"

#include "abstract/base/allocator.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/proto/smb_names.h"

namespace {

// Fields between ReparseDataLength and the names: the name block and Flags.
constexpr uint32_t SYMLINK_FIELDS_SIZE = 12;

// A copy of text with every `from` replaced by `to`.
ConstArray<char> replace_char(Allocator* allocator, ConstArray<char> text, char from, char to) {
  if (text.empty()) return {};
  // The extra byte holds a terminating zero that the returned size does not count.
  char* copy = static_cast<char*>(allocator->alloc(text.size + 1));
  for (uint64_t i = 0; i < text.size; ++i) copy[i] = text[i] == from ? to : text[i];
  copy[text.size] = 0;
  return {text.size, copy};
}

struct WireTarget {
  ConstArray<uint8_t> name;  // UTF-16LE with backslashes
  uint32_t flags = 0;
};

WireTarget wire_target(Allocator* allocator, ConstArray<char> target) {
  WireTarget wire;
  wire.name = smb_utf8_to_utf16le(allocator, replace_char(allocator, target, '/', '\\'), false);
  // Looks at the caller's text, where the separator is still '/': "/a/b" gets 0 and "a/b" gets
  // SYMLINK_FLAG_RELATIVE. An empty target counts as relative.
  wire.flags = !target.empty() && target[0] == '/' ? 0 : SYMLINK_FLAG_RELATIVE;
  return wire;
}

void write_names_and_flags(Smb2Writer* writer, const WireTarget& wire) {
  // The name goes out twice because the name block places the print name at offset L, directly
  // behind the first copy. Flags must come between the block and the names.
  write_name_block(writer, wire.name);
  writer->u32(wire.flags);
  writer->bytes(wire.name.data, wire.name.size);
  writer->bytes(wire.name.data, wire.name.size);
}

}  // namespace

ConstArray<uint8_t> reparse_build_symlink(Allocator* allocator, ConstArray<char> target) {
  WireTarget wire = wire_target(allocator, target);
  // Must come before the casts to 16 bits. At 32760 bytes the data length is 12 + 65520 = 65532,
  // which fits; the next even size, 32762, would give 65536 and wrap to 0.
  if (wire.name.size > REPARSE_SYMLINK_MAX_NAME_BYTES) return {};
  Smb2Writer writer(allocator);
  writer.u32(IO_REPARSE_TAG_SYMLINK);
  writer.u16(static_cast<uint16_t>(SYMLINK_FIELDS_SIZE + 2 * wire.name.size));
  writer.u16(0);  // Reserved
  write_names_and_flags(&writer, wire);
  return {writer.size, writer.data};
}

void write_name_block(Smb2Writer* writer, ConstArray<uint8_t> name) {
  VEMRAFS_ASSERT(name.size <= REPARSE_SYMLINK_MAX_NAME_BYTES);
  uint16_t length = static_cast<uint16_t>(name.size);
  writer->u16(0);       // SubstituteNameOffset
  writer->u16(length);  // SubstituteNameLength
  writer->u16(length);  // PrintNameOffset: right after the substitute name
  writer->u16(length);  // PrintNameLength
}

bool reparse_parse_symlink(Allocator* allocator, const uint8_t* data, uint64_t length, ConstArray<char>* target) {
  if (data == nullptr || length < REPARSE_SYMLINK_HEADER_SIZE) return false;
  if (smb_load_u32(data) != IO_REPARSE_TAG_SYMLINK) return false;
  // The subtraction cannot wrap, since length is at least 20 here. A buffer longer than its
  // ReparseDataLength is accepted.
  if (smb_load_u16(data + 4) > length - 8) return false;
  uint64_t path_buffer = length - REPARSE_SYMLINK_HEADER_SIZE;
  uint64_t name_offset = smb_load_u16(data + 8);
  uint64_t name_length = smb_load_u16(data + 10);
  // The offset is tested first so that the subtraction cannot wrap. In a 30-byte buffer 10 bytes
  // follow the header, so a name at offset 4 may have at most 6 bytes.
  if (name_offset >= path_buffer || name_length == 0 || name_length > path_buffer - name_offset) return false;
  ConstArray<uint8_t> name{name_length, data + REPARSE_SYMLINK_HEADER_SIZE + name_offset};
  *target = replace_char(allocator, smb_utf16le_to_utf8(allocator, name, false), '\\', '/');
  return true;
}

bool reparse_write_symlink_error(Smb2Writer* writer, ConstArray<char> target, uint32_t unparsed_path_length) {
  WireTarget wire = wire_target(writer->allocator, target);
  if (wire.name.size > REPARSE_SYMLINK_MAX_NAME_BYTES) return false;
  uint32_t names = static_cast<uint32_t>(2 * wire.name.size);
  // For the target "a/b" the name has 6 bytes and names is 12: SymLinkLength is 28 - 4 + 12 = 36
  // and ReparseDataLength is 24.
  writer->u32(SYMLINK_ERROR_HEADER_SIZE - 4 + names);  // SymLinkLength: all that follows it
  writer->u32(SYMLINK_ERROR_TAG);
  writer->u32(IO_REPARSE_TAG_SYMLINK);
  writer->u16(static_cast<uint16_t>(SYMLINK_FIELDS_SIZE + names));
  writer->u16(static_cast<uint16_t>(unparsed_path_length));
  write_names_and_flags(writer, wire);
  return true;
}
