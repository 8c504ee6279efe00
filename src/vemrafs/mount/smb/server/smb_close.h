// The end of an open's life: the CLOSE handler, and smb_close_open, the
// one path by which every open ends, whoever ends it (a CLOSE, a tree
// disconnect, a logoff, the end of the connection).
//
// Ending an open publishes a write time still pending, gives the file
// system's handle back, carries out a delete on close once the last open
// of the file (or stream) is gone, and releases what the open held in the
// process-wide tables: its leases and oplocks, its change-notify watches
// and its byte-range locks. Whatever those releases free (parked requests
// waiting for a break, lock waiters) is woken or answered after the
// tables' locks are released.
//
// Thread safety: runs on the open's connection thread.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_info_codec.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

class SmbVfs;
struct FsccFileInfo;
struct SmbConnection;
struct SmbOpenFile;

// The handler of command CLOSE. A FileId that names no open of the tree
// answers STATUS_FILE_CLOSED; a delete on close that cannot be carried out
// does not change the answer, a failed release of the file system's handle
// (what the open wrote was not recorded) answers its error status. The
// open ends either way.
uint32_t smb_on_close(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// Ends the open `file_id` of the connection (`open` is its record in
// conn->opens) with the connection's current file system (conn->vfs; null:
// no file-system calls and no delete on close, but everything the open
// holds in the server's tables is still released). With `info`, the
// file's facts after the close are stored there. The record is erased
// from the map: `open` is invalid afterwards. Returns the status of the
// delete on close (STATUS_SUCCESS when none was due); a failed one is
// reported through the connection's trace hook as "delete on close
// failed". A failed release is logged at error level and its status stored
// in *release_status (STATUS_SUCCESS otherwise) when that is not null.
uint32_t smb_close_open(SmbConnection* conn, uint64_t file_id, SmbOpenFile* open, FsccFileInfo* info,
                        uint32_t* release_status);

// Ends each listed open that still exists, each with the file system of
// its own tree (none when the tree is gone or its share is no longer
// served); conn->vfs is restored afterwards. Tree disconnect, logoff and
// the end of the connection close their opens through this.
void smb_close_collected_opens(SmbConnection* conn, ConstArray<uint64_t> file_ids);

// Whether the open's name in its parent still leads to the open's node
// (false without a file system or for the share root).
bool smb_name_still_names_node(SmbVfs* vfs, const SmbOpenFile& open);
