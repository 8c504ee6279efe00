// How command handlers report changes of the share's namespace.
//
// Every handler that adds, removes, renames or modifies an entry (create,
// close, set info, write, server-side copy) reports it through these
// functions, which build the records that watchers of directories are
// matched against and advance the namespace epoch for adds, removes and
// renames, so that directory listings in progress notice that names
// changed. Handlers never reach the change-notify table themselves.
//
// The watch table itself is not part of the server yet: until it is, a
// report advances the epoch as described and goes no further, and ending
// an open's watches does nothing.
//
// Thread safety: runs on the reporting connection's thread. The epoch is
// a process-wide atomic counter.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

class SmbVfs;
struct SmbConnection;
struct SmbOpenFile;

// FILE_ACTION_* of a change record.
inline constexpr uint32_t FILE_ACTION_ADDED = 1;
inline constexpr uint32_t FILE_ACTION_REMOVED = 2;
inline constexpr uint32_t FILE_ACTION_MODIFIED = 3;
inline constexpr uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;
inline constexpr uint32_t FILE_ACTION_ADDED_STREAM = 6;
inline constexpr uint32_t FILE_ACTION_REMOVED_STREAM = 7;
inline constexpr uint32_t FILE_ACTION_MODIFIED_STREAM = 8;

// FILE_NOTIFY_CHANGE_* bits of a watch's completion filter.
inline constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x008;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x040;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_EA = 0x080;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SECURITY = 0x100;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_STREAM_NAME = 0x200;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_STREAM_SIZE = 0x400;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_STREAM_WRITE = 0x800;

// The directory in which a change happened. ancestors (the directory's
// own ancestors from the share root; may be empty) and path (its
// share-relative path) are views that must live as long as the call.
struct SmbNotifyChangeDir {
  SmbVfs* vfs = nullptr;
  uint64_t node = 0;
  ConstArray<uint64_t> ancestors;
  ConstArray<char> path;
};

// A watched directory.
struct SmbNotifyFile {
  SmbVfs* vfs = nullptr;
  uint64_t node = 0;
};

// Who watches: the handle that asked.
struct SmbNotifyOwner {
  uint64_t conn_id = 0;
  uint64_t file_id = 0;
  uint32_t tree_id = 0;
  uint64_t session_id = 0;
};

// The directory holding the open's name: the connection's file system,
// the open's parent and ancestors, and its path cut before the last '\'
// or '/' (empty when there is none).
SmbNotifyChangeDir smb_notify_dir_of(SmbConnection* conn, const SmbOpenFile& open);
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
// The directory `node` itself is gone: its watches end.
void smb_notify_deleted(SmbConnection* conn, uint64_t node);
// The open's watches end (the open is closing).
void smb_end_notifies_for_file(SmbConnection* conn, uint64_t file_id);
