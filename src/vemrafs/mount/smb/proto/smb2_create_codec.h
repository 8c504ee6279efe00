// The wire side of the SMB2 CREATE command: decoding a request, with every
// offset and length of the request and of its create-context chain checked
// against the message, and encoding the response body with its create
// contexts. What the fields mean to the server is the CREATE handler's
// business; these functions only move bytes.
//
// Decoded views point into the received message or into the caller's
// allocator and live as long as both do.
//
// Thread safety: pure functions; the allocator, view and writer belong to
// the calling thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

// RequestedOplockLevel and the granted OplockLevel.
inline constexpr uint8_t SMB2_OPLOCK_LEVEL_NONE = 0x00;
inline constexpr uint8_t SMB2_OPLOCK_LEVEL_II = 0x01;
inline constexpr uint8_t SMB2_OPLOCK_LEVEL_EXCLUSIVE = 0x08;
inline constexpr uint8_t SMB2_OPLOCK_LEVEL_BATCH = 0x09;
inline constexpr uint8_t SMB2_OPLOCK_LEVEL_LEASE = 0xFF;

// CreateDisposition.
inline constexpr uint32_t SMB2_FILE_SUPERSEDE = 0;
inline constexpr uint32_t SMB2_FILE_OPEN = 1;
inline constexpr uint32_t SMB2_FILE_CREATE = 2;
inline constexpr uint32_t SMB2_FILE_OPEN_IF = 3;
inline constexpr uint32_t SMB2_FILE_OVERWRITE = 4;
inline constexpr uint32_t SMB2_FILE_OVERWRITE_IF = 5;

// CreateAction of a response (superseded is never answered).
inline constexpr uint32_t SMB2_FILE_SUPERSEDED = 0;
inline constexpr uint32_t SMB2_FILE_OPENED = 1;
inline constexpr uint32_t SMB2_FILE_CREATED = 2;
inline constexpr uint32_t SMB2_FILE_OVERWRITTEN = 3;

// The request's fixed part after the header, and the StructureSize it
// announces (one more: the first byte of the variable part counts).
inline constexpr uint64_t SMB2_CREATE_REQUEST_FIXED_SIZE = 56;
inline constexpr uint16_t SMB2_CREATE_REQUEST_STRUCTURE_SIZE = 57;
// The response body without contexts, and its StructureSize.
inline constexpr uint64_t SMB2_CREATE_RESPONSE_FIXED_SIZE = 88;
inline constexpr uint16_t SMB2_CREATE_RESPONSE_STRUCTURE_SIZE = 89;
// Next, NameOffset, NameLength, Reserved, DataOffset, DataLength.
inline constexpr uint64_t SMB2_CREATE_CONTEXT_HEADER_SIZE = 16;
// Shorter context names are refused; longer ones are kept and simply match
// no name the server knows.
inline constexpr uint64_t SMB2_CREATE_CONTEXT_MIN_NAME = 4;

// One create context: its name and data bytes (data empty when the
// context has none).
struct Smb2CreateContext {
  ConstArray<uint8_t> name;
  ConstArray<uint8_t> data;
};

struct Smb2CreateRequest {
  uint8_t oplock_level = 0;  // SMB2_OPLOCK_LEVEL_*
  uint32_t impersonation_level = 0;
  uint32_t desired_access = 0;  // exactly as sent: generic rights not mapped
  uint32_t file_attributes = 0;
  uint32_t share_access = 0;
  uint32_t create_disposition = 0;  // SMB2_FILE_SUPERSEDE .. SMB2_FILE_OVERWRITE_IF
  uint32_t create_options = 0;
  // The path in UTF-8, zero-terminated, private-use characters left as
  // they came; empty when the request names none.
  ConstArray<char> name;
  DynamicArray<Smb2CreateContext> contexts;  // in request order
};

struct Smb2CreateResponse {
  uint8_t oplock_level = 0;
  uint8_t flags = 0;
  uint32_t create_action = 0;  // SMB2_FILE_OPENED, _CREATED or _OVERWRITTEN
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t change_time = 0;
  uint64_t allocation_size = 0;
  uint64_t end_of_file = 0;
  uint32_t file_attributes = 0;
  uint64_t file_id_persistent = 0;
  uint64_t file_id_volatile = 0;
  ConstArray<Smb2CreateContext> contexts;  // written in this order
};

// Decodes a CREATE request. False when the message is shorter than its
// header and fixed part, the StructureSize is not 57, the name or the
// context region lies outside the message, or a context of the chain is
// malformed (see smb2_decode_create_contexts). The name is converted from
// UTF-16LE; contexts are gathered in the allocator. On false the request
// may be partly filled and must not be used.
bool smb2_decode_create(Allocator* allocator, const Smb2PacketView& request,
                        Smb2CreateRequest* out);

// Walks a create-context chain that fills region exactly as its length
// says and appends each context to out (whose allocator must be set).
// Each context needs its 16-byte header inside what is left of the region,
// a name of at least 4 bytes and, when it has data, its data inside the
// rest of the region from the context's start; a Next of 0 ends the chain
// (bytes after it are ignored), any other Next must be at least 16 and may
// not point past the region. Alignment and Reserved are not checked.
bool smb2_decode_create_contexts(ConstArray<uint8_t> region, DynamicArray<Smb2CreateContext>* out);

// Appends the CREATE response body at the end of the writer: 88 bytes,
// then, when there are contexts, padding to 8 and the contexts, each
// starting 8-aligned, with data 8-aligned inside its context.
// CreateContextsOffset counts from the writer's base (the response's
// header). REQUIRES: context names shorter than 64 KiB.
void smb2_encode_create_response(Smb2Writer* writer, const Smb2CreateResponse& response);
