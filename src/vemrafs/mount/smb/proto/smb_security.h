// Security descriptors of the SMB2 server. The drive has no Windows access
// control: every query is answered with one wide-open self-relative
// descriptor in which Everyone (S-1-1-0) owns the file and is allowed
// everything, and a descriptor that a client sends is only checked for
// shape, never applied. Who may reach a share at all is decided by the
// listener's peer check, not here.
//
// Layout written (little-endian): a 20-byte header (Revision 1, Sbz1 0,
// Control, OffsetOwner, OffsetGroup, OffsetSacl, OffsetDacl), then only the
// requested parts in this order: the owner SID, the group SID (12 bytes
// each) and the DACL (28 bytes: one ACE allowing 0x001F01FF to Everyone).
// No SACL is ever written.
//
// Thread safety: pure functions; results live in the caller's allocator.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"

class Allocator;
struct Smb2Writer;

// The parts a query may ask for (AdditionalInformation bits).
inline constexpr uint32_t OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr uint32_t GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr uint32_t DACL_SECURITY_INFORMATION = 0x4;
inline constexpr uint32_t SACL_SECURITY_INFORMATION = 0x8;

// Control bits.
inline constexpr uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

inline constexpr uint32_t SECDESC_HEADER_SIZE = 20;
inline constexpr uint32_t SECDESC_EVERYONE_SID_SIZE = 12;
inline constexpr uint32_t SECDESC_WIDE_OPEN_DACL_SIZE = 28;
// FILE_ALL_ACCESS, the mask of the one ACE.
inline constexpr uint32_t SECDESC_FILE_ALL_ACCESS = 0x001F01FF;

// Appends a SID: Revision 1, the sub-authority count, the low 48 bits of the
// authority big-endian, then each sub-authority as u32 little-endian.
// REQUIRES: at most 255 sub-authorities.
void secdesc_write_sid(Smb2Writer* writer, uint64_t identifier_authority, ConstArray<uint32_t> sub_authorities);

// The wide-open descriptor holding the parts that `requested` names (the
// SACL bit is ignored). A non-empty `dacl` is copied verbatim in place of the
// built one. 20 bytes for nothing, 48 for the DACL alone, 72 for owner,
// group and DACL.
ConstArray<uint8_t> secdesc_build_wide_open(Allocator* allocator, uint32_t requested, ConstArray<uint8_t> dacl);

// Checks a self-relative descriptor (at least 20 bytes, Revision 1,
// SE_SELF_RELATIVE set) and sets *dacl to its DACL: AclSize bytes at
// OffsetDacl, which must lie wholly inside the buffer and be at least an
// ACL header long. A descriptor without a present DACL (or with OffsetDacl
// 0) succeeds with an empty view. On false *dacl is empty. Owner, group and
// SACL are not examined.
bool secdesc_extract_dacl(const uint8_t* data, uint64_t length, ConstArray<uint8_t>* dacl);
