/*
 * Reads and writes the byte layout of the three messages of an NTLM exchange. The flags taken from
 * a NEGOTIATE shape the CHALLENGE, and the AUTHENTICATE that follows yields a user name. Both
 * parsers start with has_header, whose size check keeps the later reads at fixed offsets inside
 * the message; the variable parts are then reached through 8-byte fields that carry a length and
 * an offset. Nothing is kept between calls, so the caller carries the flags from one step to the
 * next.
 */
#include "vemrafs/mount/smb/proto/ntlmssp.h"

#include <cstring>

#include "vemrafs/mount/smb/proto/smb_names.h"

namespace {

// The closing zero is part of the signature, so all 8 bytes are compared and written.
constexpr uint8_t SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t MESSAGE_NEGOTIATE = 1;
constexpr uint32_t MESSAGE_CHALLENGE = 2;
constexpr uint32_t MESSAGE_AUTHENTICATE = 3;

// The minimum sizes cover the offsets read after has_header: the NEGOTIATE flags end at byte 16,
// and the last AUTHENTICATE field starts at 52 and ends at 60.
constexpr uint64_t NEGOTIATE_MIN_SIZE = 32;
constexpr uint64_t AUTHENTICATE_MIN_SIZE = 64;
constexpr uint64_t CHALLENGE_HEADER_SIZE = 48;
constexpr uint64_t CHALLENGE_HEADER_WITH_VERSION_SIZE = 56;

// Offsets of the CHALLENGE header.
constexpr uint64_t CHALLENGE_TARGET_NAME_FIELDS = 12;
constexpr uint64_t CHALLENGE_FLAGS = 20;
constexpr uint64_t CHALLENGE_SERVER_CHALLENGE = 24;
constexpr uint64_t CHALLENGE_TARGET_INFO_FIELDS = 40;
constexpr uint64_t CHALLENGE_VERSION = 48;

// Offsets of the AUTHENTICATE fields.
constexpr uint64_t AUTH_LM_RESPONSE_FIELDS = 12;
constexpr uint64_t AUTH_NT_RESPONSE_FIELDS = 20;
constexpr uint64_t AUTH_DOMAIN_NAME_FIELDS = 28;
constexpr uint64_t AUTH_USER_NAME_FIELDS = 36;
constexpr uint64_t AUTH_WORKSTATION_FIELDS = 44;
constexpr uint64_t AUTH_SESSION_KEY_FIELDS = 52;

// Product version 10.0, build 10570, NTLM revision 15.
constexpr uint8_t SERVER_VERSION[8] = {0x0A, 0x00, 0x4A, 0x29, 0x00, 0x00, 0x00, 0x0F};

// Assembled byte by byte as little-endian, so the result depends neither on the host's byte order
// nor on the alignment of p.
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void put_u16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value & 0xFF);
  p[1] = static_cast<uint8_t>(value >> 8);
}
void put_u32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes a security-buffer field: Len and MaxLen, then BufferOffset.
void put_field(uint8_t* p, uint64_t length, uint64_t offset) {
  // Len is 16 bits wide on the wire; without the assertion a longer value would be cut silently by
  // the casts below.
  VEMRAFS_ASSERT(length <= 0xFFFF && offset <= 0xFFFFFFFF);
  put_u16(p, static_cast<uint16_t>(length));
  put_u16(p + 2, static_cast<uint16_t>(length));
  put_u32(p + 4, static_cast<uint32_t>(offset));
}

bool has_header(const uint8_t* message, uint64_t length, uint64_t min_size, uint32_t type) {
  // The length test must come first: the signature and the type take up the first 12 bytes, and
  // both callers pass a larger minimum.
  if (message == nullptr || length < min_size) return false;
  if (std::memcmp(message, SIGNATURE, sizeof(SIGNATURE)) != 0) return false;
  return get_u32(message + 8) == type;
}

// A non-empty field lies inside the message (the field bytes themselves are
// inside the fixed header the caller has already checked).
bool field_fits(const uint8_t* message, uint64_t length, uint64_t field_offset) {
  uint64_t field_length = get_u16(message + field_offset);
  uint64_t buffer_offset = get_u32(message + field_offset + 4);
  if (field_length == 0) return true;
  // Subtracting after the first comparison cannot wrap. With length 100 and offset 90, a field of
  // 10 bytes fits and one of 11 does not.
  return buffer_offset <= length && field_length <= length - buffer_offset;
}

}  // namespace

bool resolve_field(const uint8_t* message, uint64_t length, uint64_t field_offset, const uint8_t** out,
                   uint64_t* out_length) {
  // Unlike field_fits, this checks the 8 field bytes itself, so it can be called with an arbitrary
  // field_offset.
  if (message == nullptr || field_offset > length || length - field_offset < 8) return false;
  const uint8_t* field = message + field_offset;
  uint64_t field_length = get_u16(field);
  uint64_t buffer_offset = get_u32(field + 4);
  // The offset of an empty field is ignored, even when it points past the message.
  if (field_length == 0) {
    *out = nullptr;
    *out_length = 0;
    return true;
  }
  if (buffer_offset > length || field_length > length - buffer_offset) return false;
  *out = message + buffer_offset;
  *out_length = field_length;
  return true;
}

bool ntlmssp_parse_negotiate(const uint8_t* message, uint64_t length, uint32_t* flags) {
  if (!has_header(message, length, NEGOTIATE_MIN_SIZE, MESSAGE_NEGOTIATE)) return false;
  *flags = get_u32(message + 12);
  return true;
}

void append_av_pair(DynamicArray<uint8_t>* out, uint16_t av_id, ConstArray<uint8_t> value) {
  VEMRAFS_ASSERT(value.size <= 0xFFFF);
  uint8_t header[4];
  put_u16(header, av_id);
  put_u16(header + 2, static_cast<uint16_t>(value.size));
  out->append({sizeof(header), header});
  // An empty value leaves just the 4-byte header, which is how the end pair is written.
  if (value.size) out->append(value);
}

ConstArray<uint8_t> ntlmssp_build_challenge(Allocator* allocator, uint32_t client_flags,
                                            const uint8_t* server_challenge, const NtlmServerNames& names,
                                            uint64_t timestamp) {
  VEMRAFS_ASSERT(allocator != nullptr);
  VEMRAFS_ASSERT(server_challenge != nullptr);

  // The target information is built before the message because its size is needed for the total
  // allocation. With no names it is 12 bytes of timestamp pair plus 4 bytes of end pair, 16 in
  // all.
  DynamicArray<uint8_t> target_info(allocator);
  uint8_t timestamp_bytes[8];
  for (int i = 0; i < 8; ++i) timestamp_bytes[i] = static_cast<uint8_t>(timestamp >> (8 * i));
  append_av_pair(&target_info, NTLM_AV_TIMESTAMP, {sizeof(timestamp_bytes), timestamp_bytes});
  const Pair<uint16_t, ConstArray<char>> offered[] = {
      {NTLM_AV_DNS_COMPUTER_NAME, names.dns_computer_name},
      {NTLM_AV_DNS_DOMAIN_NAME, names.dns_domain_name},
      {NTLM_AV_NB_COMPUTER_NAME, names.nb_computer_name},
      {NTLM_AV_NB_DOMAIN_NAME, names.nb_domain_name},
  };
  for (const auto& name : offered) {
    if (name.second.empty()) continue;
    append_av_pair(&target_info, name.first, smb_utf8_to_utf16le(allocator, name.second, false));
  }
  // The end pair has to come last, since a reader of the list stops there.
  append_av_pair(&target_info, NTLM_AV_EOL, {});

  bool with_version = (client_flags & NTLMSSP_NEGOTIATE_VERSION) != 0;
  // The payload starts right after the header, so this size also serves as the base of both
  // payload offsets below. The same client flag is echoed in the CHALLENGE, which keeps the flags
  // and the layout in agreement.
  uint64_t header_size = with_version ? CHALLENGE_HEADER_WITH_VERSION_SIZE : CHALLENGE_HEADER_SIZE;
  ConstArray<uint8_t> target_name;
  if ((client_flags & NTLMSSP_REQUEST_TARGET) && !names.nb_computer_name.empty()) {
    target_name = smb_utf8_to_utf16le(allocator, names.nb_computer_name, false);
  }

  uint64_t total = header_size + target_name.size + target_info.size;
  // The zeroed memory matters: the reserved bytes are never written, and neither are the target
  // name fields when there is no name.
  auto* out = static_cast<uint8_t*>(allocator->alloc_zeroed(total));
  std::memcpy(out, SIGNATURE, sizeof(SIGNATURE));
  put_u32(out + 8, MESSAGE_CHALLENGE);
  if (target_name.size) put_field(out + CHALLENGE_TARGET_NAME_FIELDS, target_name.size, header_size);
  put_u32(out + CHALLENGE_FLAGS, (client_flags & NTLMSSP_CHALLENGE_FLAGS_MASK) | NTLMSSP_NEGOTIATE_TARGET_INFO);
  std::memcpy(out + CHALLENGE_SERVER_CHALLENGE, server_challenge, NTLMSSP_SERVER_CHALLENGE_SIZE);
  // The target information follows the target name directly. With a version and a 10-byte name it
  // starts at 56 + 10 = 66.
  put_field(out + CHALLENGE_TARGET_INFO_FIELDS, target_info.size, header_size + target_name.size);
  if (with_version) std::memcpy(out + CHALLENGE_VERSION, SERVER_VERSION, sizeof(SERVER_VERSION));
  if (target_name.size) std::memcpy(out + header_size, target_name.data, target_name.size);
  std::memcpy(out + header_size + target_name.size, target_info.data, target_info.size);
  return {total, out};
}

bool ntlmssp_parse_authenticate(Allocator* allocator, ConstArray<uint8_t> message, ConstArray<char>* user_out) {
  const uint8_t* data = message.data;
  uint64_t length = message.size;
  if (!has_header(data, length, AUTHENTICATE_MIN_SIZE, MESSAGE_AUTHENTICATE)) return false;
  // These fields are checked for their bounds alone; their contents are not used.
  for (uint64_t field : {AUTH_LM_RESPONSE_FIELDS, AUTH_NT_RESPONSE_FIELDS, AUTH_DOMAIN_NAME_FIELDS,
                         AUTH_WORKSTATION_FIELDS}) {
    if (!field_fits(data, length, field)) return false;
  }
  const uint8_t* session_key = nullptr;
  uint64_t session_key_length = 0;
  // The session key is resolved just for the bounds check, and its view is dropped.
  if (!resolve_field(data, length, AUTH_SESSION_KEY_FIELDS, &session_key, &session_key_length)) return false;
  const uint8_t* user = nullptr;
  uint64_t user_length = 0;
  if (!resolve_field(data, length, AUTH_USER_NAME_FIELDS, &user, &user_length)) return false;
  // Reached after the last check that can fail, so a rejected message leaves user_out as it was.
  // Without user_out the allocator is not used and may be null.
  if (user_out != nullptr) {
    VEMRAFS_ASSERT(allocator != nullptr);
    *user_out = smb_utf16le_to_utf8(allocator, {user_length, user}, false);
  }
  return true;
}
