// QUERY_DIRECTORY: listing a directory open.
//
// Each directory open keeps one enumeration (in SmbOpenFile): the listing,
// a cursor and the search pattern. The listing is taken from the file
// system once, at the first request or after SMB2_RESTART_SCANS or
// SMB2_REOPEN, with "." and ".." in front and filtered by the pattern;
// later requests pack entries from the cursor on and ignore their own
// pattern. When names changed meanwhile (the namespace epoch moved) the
// rest of the listing is checked against a fresh one: entries that are
// gone are dropped, new names wait for a restart, so the cursor stays
// valid. Each answer packs as many entries of the asked class as fit, at
// most 8 MiB whatever the client's buffer.
//
// A client that negotiated the AAPL extension on the connection gets, in
// FileBothDirectoryInformation and FileIdBothDirectoryInformation, the
// Mac attributes of every entry (maximum access, resource-fork size,
// Finder information) in place of the short name.
//
// Thread safety: runs on the request's connection thread; the enumeration
// belongs to the open and so to that thread.
#pragma once

#include <cstdint>

#include "vemrafs/mount/smb/proto/fscc_lists.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/smb_vfs.h"

struct SmbConnection;

// The most bytes of entries one answer carries.
inline constexpr uint64_t SMB_QUERY_DIRECTORY_MAX_OUTPUT = 0x800000;

// The handler of command QUERY_DIRECTORY.
uint32_t smb_on_query_directory(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// The AAPL attributes of one entry. The maximum access is read-only for a
// read-only file and full otherwise. The Finder information and the
// resource-fork size come from the entry when the listing carried them,
// else from the node's extended attributes through the connection's file
// system (zeros when that fails).
FsccAaplDirAttr smb_aapl_attr_for(SmbConnection* conn, const SmbDirEntry& entry);
