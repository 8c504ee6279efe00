// The NTLMSSP messages of the guest login: the client's NEGOTIATE is
// checked and its flags taken, the server's CHALLENGE is built, and the
// client's AUTHENTICATE is checked for shape and its user name taken.
//
// Every client is accepted as a guest: no response, hash, signature or MIC
// is verified and no session key is derived. The AUTHENTICATE only has to
// be well formed, which means that every field it names lies inside the
// message; offsets and lengths are checked in 64-bit arithmetic, so no
// value a client sends can make a read leave the message.
//
// Thread safety: free functions; results live in the caller's allocator.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"

constexpr uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
constexpr uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
constexpr uint32_t NTLMSSP_NEGOTIATE_SIGN = 0x00000010;
constexpr uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
constexpr uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
constexpr uint32_t NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
constexpr uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
constexpr uint32_t NTLMSSP_NEGOTIATE_VERSION = 0x02000000;
constexpr uint32_t NTLMSSP_NEGOTIATE_128 = 0x20000000;
constexpr uint32_t NTLMSSP_NEGOTIATE_KEY_EXCH = 0x40000000;
constexpr uint32_t NTLMSSP_NEGOTIATE_56 = 0x80000000;

// The client flags the CHALLENGE may echo; TARGET_INFO is always added.
constexpr uint32_t NTLMSSP_CHALLENGE_FLAGS_MASK =
    NTLMSSP_NEGOTIATE_56 | NTLMSSP_NEGOTIATE_KEY_EXCH | NTLMSSP_NEGOTIATE_128 | NTLMSSP_NEGOTIATE_VERSION |
    NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_ALWAYS_SIGN | NTLMSSP_NEGOTIATE_NTLM |
    NTLMSSP_NEGOTIATE_SIGN | NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_UNICODE;
static_assert(NTLMSSP_CHALLENGE_FLAGS_MASK == 0xE2088215);

// The size of the server challenge in a CHALLENGE message.
constexpr uint64_t NTLMSSP_SERVER_CHALLENGE_SIZE = 8;

// AV_PAIR ids of the CHALLENGE's target information.
constexpr uint16_t NTLM_AV_EOL = 0;
constexpr uint16_t NTLM_AV_NB_COMPUTER_NAME = 1;
constexpr uint16_t NTLM_AV_NB_DOMAIN_NAME = 2;
constexpr uint16_t NTLM_AV_DNS_COMPUTER_NAME = 3;
constexpr uint16_t NTLM_AV_DNS_DOMAIN_NAME = 4;
constexpr uint16_t NTLM_AV_TIMESTAMP = 7;

// The names the server may announce in its CHALLENGE, as UTF-8. An empty
// view means the name is not offered; this server offers none.
struct NtlmServerNames {
  ConstArray<char> nb_computer_name;
  ConstArray<char> nb_domain_name;
  ConstArray<char> dns_computer_name;
  ConstArray<char> dns_domain_name;
};

// Reads the security-buffer field (u16 Len, u16 MaxLen, u32 BufferOffset)
// at field_offset of the message. Succeeds when the 8 field bytes lie
// inside the message and, for a non-zero Len, the Len bytes from
// BufferOffset do too; out then views them (empty for a zero Len).
// Returns false, leaving the outputs untouched, otherwise.
bool resolve_field(const uint8_t* message, uint64_t length, uint64_t field_offset, const uint8_t** out,
                   uint64_t* out_length);

// Checks a NEGOTIATE message (at least 32 bytes, the signature, message
// type 1) and gives its NegotiateFlags. False, flags untouched, otherwise.
bool ntlmssp_parse_negotiate(const uint8_t* message, uint64_t length, uint32_t* flags);

// Appends one AV_PAIR: u16 id, u16 length, the value.
// REQUIRES: value.size <= 0xFFFF (assertion).
void append_av_pair(DynamicArray<uint8_t>* out, uint16_t av_id, ConstArray<uint8_t> value);

// Builds the CHALLENGE answering client_flags: the flags the client asked
// for within NTLMSSP_CHALLENGE_FLAGS_MASK plus TARGET_INFO; the header is
// 56 bytes with the version when the client asked for NTLMSSP_NEGOTIATE_VERSION,
// else 48; the target name only when the client asked for it and names
// offers a NetBIOS computer name; the target information holds the
// timestamp (a FILETIME), the names offered, and the end pair.
// REQUIRES: server_challenge holds NTLMSSP_SERVER_CHALLENGE_SIZE bytes.
ConstArray<uint8_t> ntlmssp_build_challenge(Allocator* allocator, uint32_t client_flags,
                                            const uint8_t* server_challenge, const NtlmServerNames& names,
                                            uint64_t timestamp);

// Checks that an AUTHENTICATE message is well formed: at least 64 bytes, the
// signature, message type 3, and every field it names (responses, domain,
// user, workstation, session key) inside the message. Nothing is verified.
// When user_out is given it receives the user name as zero-terminated UTF-8
// in the allocator (empty when the field is empty). Returns false, leaving
// user_out untouched, for a message that is not well formed.
bool ntlmssp_parse_authenticate(Allocator* allocator, ConstArray<uint8_t> message, ConstArray<char>* user_out);
