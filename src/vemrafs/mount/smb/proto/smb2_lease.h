// The wire forms of SMB2 caching: the lease create contexts (versions 1
// and 2), and the OPLOCK_BREAK family (lease and oplock break notification,
// acknowledgement and response).
//
// Decoders read plain byte ranges and return false on malformed input;
// encoders append to a caller's writer or byte array. Nothing keeps state.
//
// Thread safety: none needed; every function works on its arguments only.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/smb2_create_codec.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

// Lease state bits.
inline constexpr uint32_t SMB2_LEASE_NONE = 0x00;
inline constexpr uint32_t SMB2_LEASE_READ_CACHING = 0x01;    // R
inline constexpr uint32_t SMB2_LEASE_HANDLE_CACHING = 0x02;  // H
inline constexpr uint32_t SMB2_LEASE_WRITE_CACHING = 0x04;   // W
inline constexpr uint32_t SMB2_LEASE_RH = 0x03;
inline constexpr uint32_t SMB2_LEASE_RW = 0x05;
inline constexpr uint32_t SMB2_LEASE_RWH = 0x07;

// Lease flags.
inline constexpr uint32_t SMB2_LEASE_FLAG_BREAK_IN_PROGRESS = 0x02;
inline constexpr uint32_t SMB2_LEASE_FLAG_PARENT_LEASE_KEY_SET = 0x04;
// Flag of a lease break notification.
inline constexpr uint32_t SMB2_NOTIFY_BREAK_LEASE_FLAG_ACK_REQUIRED = 0x01;

// Sizes of the wire forms.
inline constexpr uint64_t SMB2_LEASE_V1_SIZE = 32;
inline constexpr uint64_t SMB2_LEASE_V2_SIZE = 52;
inline constexpr uint16_t SMB2_LEASE_BREAK_NOTIFY_SIZE = 44;
inline constexpr uint16_t SMB2_LEASE_BREAK_ACK_SIZE = 36;
inline constexpr uint16_t SMB2_OPLOCK_BREAK_SIZE = 24;
// The MessageId of every unsolicited break notification.
inline constexpr uint64_t SMB2_BREAK_MESSAGE_ID = 0xFFFFFFFFFFFFFFFFull;

// A lease as requested, granted and kept in the lease table.
struct Smb2Lease {
  uint8_t key[16] = {};
  uint32_t state = 0;   // SMB2_LEASE_* bits
  uint32_t flags = 0;   // as parsed; as answered BREAK_IN_PROGRESS or 0
  uint16_t epoch = 0;   // version 2 only
  bool is_v2 = false;   // the request was the 52-byte form
  uint8_t parent_key[16] = {};
  bool has_parent = false;  // the request set PARENT_LEASE_KEY_SET
};

// An oplock break notification, acknowledgement or response. The server
// puts the same open id in both halves.
struct Smb2OplockBreak {
  uint8_t level = 0;  // SMB2_OPLOCK_LEVEL_*
  uint64_t file_id_persistent = 0;
  uint64_t file_id_volatile = 0;
};

// Reads a lease request context's data: 32 bytes (version 1) or 52
// (version 2); any other length or null data is false. parent_key and
// has_parent are set only for a version-2 request with the parent flag;
// otherwise parent_key keeps what the caller put there.
bool lease_parse_request(const uint8_t* data, uint64_t length, Smb2Lease* out);
// The lease response context's data for the lease (32 or 52 bytes by
// is_v2), allocated in the allocator.
ConstArray<uint8_t> lease_build_response(Allocator* allocator, const Smb2Lease& lease);
// Empties out and writes a whole lease break notification message into it
// (64-byte header and 44-byte body): from the lease's current state to
// new_state. Acknowledgement is required unless the current state is R.
void lease_build_break_notification(DynamicArray<uint8_t>* out, const Smb2Lease& lease, uint32_t new_state);
// Reads a lease break acknowledgement body (at least 36 bytes, structure
// size 36).
bool lease_parse_break_ack(const uint8_t* data, uint64_t length, uint8_t out_key[16], uint32_t* out_state);
// Appends the 36-byte lease break response body; a null key leaves the 16
// key bytes out.
void lease_encode_break_response(Smb2Writer* writer, const uint8_t* key, uint32_t state);

// Reads an oplock break acknowledgement body (at least 24 bytes, structure
// size 24); a null out only validates.
bool oplock_parse_break_ack(const uint8_t* data, uint64_t length, Smb2OplockBreak* out);
// Appends the 24-byte oplock break response body.
void oplock_encode_break_response(Smb2Writer* writer, const Smb2OplockBreak& brk);
// Empties out and writes a whole oplock break notification message into it
// (64-byte header and 24-byte body).
void oplock_build_break_notification(DynamicArray<uint8_t>* out, const Smb2OplockBreak& brk);
// Whether a holder of level held may acknowledge a break with level acked:
// II with NONE; EXCLUSIVE with NONE or II; BATCH with NONE, II or
// EXCLUSIVE.
bool oplock_ack_level_permitted(uint8_t held, uint8_t acked);
