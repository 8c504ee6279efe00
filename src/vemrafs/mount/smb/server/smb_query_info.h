// QUERY_INFO: what a client learns about an open file, about the share's
// file system, and the (fixed, wide-open) security descriptor.
//
// File classes refresh the open's facts from the file system first
// (except for a named stream, whose facts the open keeps) and settle a
// pending write time (smb_write_time.h). The answer follows the rule by
// which clients probe for the size they need: a buffer shorter than the
// class's fixed part answers STATUS_INFO_LENGTH_MISMATCH, one that only
// cuts the variable part (a name, a stream list) gets what fits with
// STATUS_BUFFER_OVERFLOW, and a security descriptor that does not fit
// answers STATUS_BUFFER_TOO_SMALL with the size it needs.
//
// Thread safety: runs on the request's connection thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

struct SmbConnection;
struct SmbOpenFile;

// The handler of command QUERY_INFO.
uint32_t smb_on_query_info(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// The open's full name: "\" and its share-relative path with every '/'
// turned into '\' ("\" for the share root), in the allocator.
ConstArray<char> smb_open_full_name(Allocator* allocator, const SmbOpenFile& open);

// The extended attributes of an open as FileFullEaInformation: the drive
// keeps none, so STATUS_NO_EAS_ON_FILE with nothing written;
// STATUS_NOT_SUPPORTED without a file system or without an open.
uint32_t smb_query_full_ea(SmbConnection* conn, const Smb2PacketView& request, const SmbOpenFile* open,
                           Smb2Writer* out);
