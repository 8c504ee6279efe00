/*
 * Builds self-relative security descriptors and finds the DACL inside one. The builder first
 * assigns an offset to each requested part and then writes the parts, so both steps must keep the
 * same order and sizes. The extractor copies nothing: its result is a view into the caller's
 * buffer, and the builder can take that view in place of its own DACL.
 */
#include "vemrafs/mount/smb/proto/smb_security.h"

#include "abstract/base/allocator.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

namespace {

constexpr uint64_t WORLD_SID_AUTHORITY = 1;
constexpr uint32_t WORLD_SUB_AUTHORITY = 0;
constexpr uint8_t ACL_REVISION = 2;
constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
// 4 bytes of ACE header, 4 of access mask and the 12-byte SID. With the 8-byte ACL header this
// makes the 28 bytes of the whole DACL.
constexpr uint16_t ACCESS_ALLOWED_ACE_SIZE = 20;
constexpr uint64_t ACL_HEADER_SIZE = 8;

void write_everyone_sid(Smb2Writer* writer) {
  uint32_t sub = WORLD_SUB_AUTHORITY;
  secdesc_write_sid(writer, WORLD_SID_AUTHORITY, {1, &sub});
}

void write_wide_open_dacl(Smb2Writer* writer) {
  writer->u8(ACL_REVISION);
  writer->u8(0);  // Sbz1
  // Both sizes are constants written ahead of what they measure, so another ACE or a longer SID
  // means changing them too.
  writer->u16(SECDESC_WIDE_OPEN_DACL_SIZE);
  writer->u16(1);  // AceCount
  writer->u16(0);  // Sbz2
  writer->u8(ACCESS_ALLOWED_ACE_TYPE);
  writer->u8(0);  // AceFlags: nothing inherits
  writer->u16(ACCESS_ALLOWED_ACE_SIZE);
  writer->u32(SECDESC_FILE_ALL_ACCESS);
  write_everyone_sid(writer);
}

}  // namespace

void secdesc_write_sid(Smb2Writer* writer, uint64_t identifier_authority, ConstArray<uint32_t> sub_authorities) {
  VEMRAFS_ASSERT(sub_authorities.size <= 255);
  writer->u8(1);  // Revision
  writer->u8(static_cast<uint8_t>(sub_authorities.size));
  // Six bytes, highest first: authority 1 becomes 00 00 00 00 00 01.
  for (int shift = 40; shift >= 0; shift -= 8) writer->u8(static_cast<uint8_t>(identifier_authority >> shift));
  for (uint32_t sub : sub_authorities) writer->u32(sub);
}

ConstArray<uint8_t> secdesc_build_wide_open(Allocator* allocator, uint32_t requested, ConstArray<uint8_t> dacl) {
  bool owner = (requested & OWNER_SECURITY_INFORMATION) != 0;
  bool group = (requested & GROUP_SECURITY_INFORMATION) != 0;
  bool with_dacl = (requested & DACL_SECURITY_INFORMATION) != 0;

  // An offset left at 0 marks a part as absent. For owner and DACL without group, the owner is at
  // 20, the group offset stays 0 and the DACL is at 32.
  uint32_t offset = SECDESC_HEADER_SIZE;
  uint32_t owner_offset = 0, group_offset = 0, dacl_offset = 0;
  if (owner) {
    owner_offset = offset;
    offset += SECDESC_EVERYONE_SID_SIZE;
  }
  if (group) {
    group_offset = offset;
    offset += SECDESC_EVERYONE_SID_SIZE;
  }
  // The DACL comes last, so a caller's DACL of another size moves no other offset.
  if (with_dacl) dacl_offset = offset;

  Smb2Writer writer(allocator);
  writer.u8(1);  // Revision
  writer.u8(0);  // Sbz1
  writer.u16(static_cast<uint16_t>(SE_SELF_RELATIVE | (with_dacl ? SE_DACL_PRESENT : 0)));
  writer.u32(owner_offset);
  writer.u32(group_offset);
  writer.u32(0);  // OffsetSacl: never a SACL
  writer.u32(dacl_offset);
  if (owner) write_everyone_sid(&writer);
  if (group) write_everyone_sid(&writer);
  if (with_dacl) {
    if (dacl.empty()) {
      write_wide_open_dacl(&writer);
    } else {
      writer.bytes(dacl.data, dacl.size);
    }
  }
  return {writer.size, writer.data};
}

bool secdesc_extract_dacl(const uint8_t* data, uint64_t length, ConstArray<uint8_t>* dacl) {
  *dacl = {};
  if (data == nullptr || length < SECDESC_HEADER_SIZE) return false;
  uint8_t revision = data[0];
  uint16_t control = smb_load_u16(data + 2);
  if (revision != 1 || (control & SE_SELF_RELATIVE) == 0) return false;
  uint64_t dacl_offset = smb_load_u32(data + 16);
  // Both cases leave the empty view set on entry, which secdesc_build_wide_open answers with its
  // built DACL.
  if ((control & SE_DACL_PRESENT) == 0 || dacl_offset == 0) return true;
  // Comparing the offset first keeps the subtraction from wrapping. The 8 bytes then known to be
  // present cover the AclSize field read next.
  if (dacl_offset > length || length - dacl_offset < ACL_HEADER_SIZE) return false;
  uint64_t acl_size = smb_load_u16(data + dacl_offset + 2);
  if (acl_size < ACL_HEADER_SIZE || acl_size > length - dacl_offset) return false;
  *dacl = {acl_size, data + dacl_offset};
  return true;
}
