// How command handlers report changes of the share's namespace.
//
// Every handler that adds, removes, renames or modifies an entry (create,
// close, set info, write, server-side copy) reports it through these
// functions, which build the records that watchers of directories are
// matched against and advance the namespace epoch for adds, removes and
// renames, so that directory listings in progress notice that names
// changed. Handlers never reach the change-notify table themselves.
//
// Each report goes to the change-notify table (smb_notify_table.h), and the
// answers it completes are sent through the connection's router once the
// table has let go of its lock.
//
// Thread safety: runs on the reporting connection's thread. The epoch is
// a process-wide atomic counter; the table locks itself.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/server/smb_notify_table.h"

class SmbVfs;
struct SmbConnection;
struct SmbOpenFile;

// The directory holding the open's name: the connection's file system,
// the open's parent and ancestors, and its path cut before the last '\'
// or '/' (empty when there is none).
SmbNotifyChangeDir smb_notify_dir_of(SmbConnection* conn, const SmbOpenFile& open);
// The share-relative path of the directory holding `path`'s last
// component: path cut before its last '\' or '/' (empty when it has none).
ConstArray<char> smb_notify_parent_path(ConstArray<char> path);
// The same record from its parts, on the connection's file system.
SmbNotifyChangeDir smb_notify_dir(SmbConnection* conn, uint64_t node, ConstArray<uint64_t> ancestors,
                                  ConstArray<char> path);
SmbNotifyFile smb_notify_file(SmbConnection* conn, uint64_t node);
// The connection, the file id, the request header's TreeId and the
// connection's session.
SmbNotifyOwner smb_notify_owner(SmbConnection* conn, const Smb2PacketView& request, uint64_t file_id);

// One change of `name` (UTF-8, one component) in the directory. Nothing
// without a file system or with an empty name. An add or a remove
// advances the namespace epoch first.
void smb_notify_changed(SmbConnection* conn, const SmbNotifyChangeDir& dir, uint32_t action, ConstArray<char> name,
                        uint32_t filter);
// A rename inside one directory. Nothing without a file system or when
// either name is empty; otherwise the epoch advances.
void smb_notify_renamed(SmbConnection* conn, const SmbNotifyChangeDir& dir, ConstArray<char> old_name,
                        ConstArray<char> new_name, uint32_t filter);
// The directory `node` itself is gone: its watches end with
// STATUS_DELETE_PENDING. Nothing without a file system.
void smb_notify_deleted(SmbConnection* conn, uint64_t node);
// The open's watches end with STATUS_NOTIFY_CLEANUP (the open is closing).
void smb_end_notifies_for_file(SmbConnection* conn, uint64_t file_id);
