#include "vemrafs/mount/smb/server/smb_notify_report.h"

#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

// The path up to its last separator; empty when it has none.
ConstArray<char> directory_part(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return {};
  return {cut, path.data()};
}

}  // namespace

SmbNotifyChangeDir smb_notify_dir_of(SmbConnection* conn, const SmbOpenFile& open) {
  SmbNotifyChangeDir dir;
  dir.vfs = conn->vfs;
  dir.node = open.parent;
  dir.ancestors = {open.ancestors.size(), open.ancestors.data()};
  dir.path = directory_part(open.path);
  return dir;
}

SmbNotifyChangeDir smb_notify_dir(SmbConnection* conn, uint64_t node, ConstArray<uint64_t> ancestors,
                                  ConstArray<char> path) {
  SmbNotifyChangeDir dir;
  dir.vfs = conn->vfs;
  dir.node = node;
  dir.ancestors = ancestors;
  dir.path = path;
  return dir;
}

SmbNotifyFile smb_notify_file(SmbConnection* conn, uint64_t node) { return SmbNotifyFile{conn->vfs, node}; }

SmbNotifyOwner smb_notify_owner(SmbConnection* conn, const Smb2PacketView& request, uint64_t file_id) {
  return SmbNotifyOwner{conn->conn_id, file_id, request.tree_id(), conn->session_id};
}

void smb_notify_changed(SmbConnection* conn, const SmbNotifyChangeDir&, uint32_t action, ConstArray<char> name,
                        uint32_t) {
  if (conn->vfs == nullptr || name.empty()) return;
  if (action == FILE_ACTION_ADDED || action == FILE_ACTION_REMOVED) smb_namespace_changed();
  // The watch table takes the change here once it exists.
}

void smb_notify_renamed(SmbConnection* conn, const SmbNotifyChangeDir&, ConstArray<char> old_name,
                        ConstArray<char> new_name, uint32_t) {
  if (conn->vfs == nullptr || old_name.empty() || new_name.empty()) return;
  smb_namespace_changed();
  // The watch table takes the rename here once it exists.
}

void smb_notify_deleted(SmbConnection* conn, uint64_t) {
  if (conn->vfs == nullptr) return;
  // The watch table ends the directory's watches here once it exists.
}

void smb_end_notifies_for_file(SmbConnection*, uint64_t) {
  // The watch table ends the open's watches here once it exists.
}
