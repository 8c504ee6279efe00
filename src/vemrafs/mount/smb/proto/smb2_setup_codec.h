// The codecs of the three requests that set a connection up: NEGOTIATE
// (dialect and capabilities), SESSION_SETUP (one leg of the login) and
// TREE_CONNECT (a share by its path), and the encoders of their responses.
//
// Decoders read the body behind the 64-byte header of the request view,
// check every length and offset against the message, and return false on
// malformed input (the handler then answers STATUS_INVALID_PARAMETER).
// Offsets count from the message's header. Encoders append the response
// body to a writer that already holds the 64 reserved header bytes.
//
// Thread safety: no shared state.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

// Dialect revisions.
inline constexpr uint16_t SMB2_DIALECT_202 = 0x0202;
inline constexpr uint16_t SMB2_DIALECT_210 = 0x0210;
inline constexpr uint16_t SMB2_DIALECT_300 = 0x0300;
inline constexpr uint16_t SMB2_DIALECT_302 = 0x0302;
inline constexpr uint16_t SMB2_DIALECT_311 = 0x0311;

// SecurityMode bits.
inline constexpr uint16_t SMB2_NEGOTIATE_SIGNING_ENABLED = 0x0001;
inline constexpr uint16_t SMB2_NEGOTIATE_SIGNING_REQUIRED = 0x0002;

// Global capabilities.
inline constexpr uint32_t SMB2_GLOBAL_CAP_DFS = 0x00000001;
inline constexpr uint32_t SMB2_GLOBAL_CAP_LARGE_MTU = 0x00000004;

// SessionFlags.
inline constexpr uint16_t SMB2_SESSION_FLAG_IS_GUEST = 0x0001;

// ShareType.
inline constexpr uint8_t SMB2_SHARE_TYPE_DISK = 0x01;

// The largest transaction, read and write the server announces (8 MiB).
inline constexpr uint32_t SMB2_MAX_TRANSFER_SIZE = 0x00800000;

// The fixed parts of the request bodies.
inline constexpr uint16_t SMB2_NEGOTIATE_REQUEST_SIZE = 36;
inline constexpr uint16_t SMB2_SESSION_SETUP_REQUEST_SIZE = 24;  // StructureSize says 25
inline constexpr uint16_t SMB2_TREE_CONNECT_REQUEST_SIZE = 8;    // StructureSize says 9

struct Smb2NegotiateRequest {
  uint16_t dialect_count = 0;
  // dialect_count dialects, copied into the decoder's allocator.
  const uint16_t* dialects = nullptr;
  uint16_t security_mode = 0;
  uint32_t capabilities = 0;
  uint8_t client_guid[16] = {};
};

struct Smb2SessionSetupRequest {
  uint8_t flags = 0;
  uint8_t security_mode = 0;
  uint32_t capabilities = 0;
  uint64_t previous_session_id = 0;
  // The security buffer, in place inside the request (empty when its
  // length is 0).
  ConstArray<uint8_t> security_buffer;
};

struct Smb2TreeConnectRequest {
  // The UNC path as UTF-8 (zero-terminated), in the decoder's allocator.
  ConstArray<char> path;
};

struct Smb2NegotiateResponse {
  uint16_t security_mode = 0;
  uint16_t dialect_revision = 0;
  uint8_t server_guid[16] = {};
  uint32_t capabilities = 0;
  uint64_t system_time = 0;  // FILETIME
  uint64_t server_start_time = 0;
  ConstArray<uint8_t> security_blob;
};

// Each returns false, leaving *out in an unspecified state, when the body
// is malformed.
bool smb2_decode_negotiate(Allocator* allocator, const Smb2PacketView& request, Smb2NegotiateRequest* out);
bool smb2_decode_session_setup(const Smb2PacketView& request, Smb2SessionSetupRequest* out);
// The path is converted from UTF-16LE with the private-use characters
// mapped back to the ones names cannot hold on the wire.
bool smb2_decode_tree_connect(Allocator* allocator, const Smb2PacketView& request, Smb2TreeConnectRequest* out);

// The 64 fixed bytes, then the blob; SecurityBufferOffset counts from the
// current message's header (0 for an empty blob).
void smb2_encode_negotiate_response(Smb2Writer* writer, const Smb2NegotiateResponse& response);
void smb2_encode_session_setup_response(Smb2Writer* writer, uint16_t session_flags, const uint8_t* blob,
                                        uint64_t blob_length);
void smb2_encode_tree_connect_response(Smb2Writer* writer, uint8_t share_type, uint32_t share_flags,
                                       uint32_t capabilities, uint32_t maximal_access);
