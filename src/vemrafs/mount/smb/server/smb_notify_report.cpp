/*
 * Turns a handler's connection, open and names into the records of the change-notify table, and
 * sends the answers that a report completes. Each reporting function follows the same path: it has
 * the table fill a local list of deliveries, then passes that list to the connection's router
 * after the table call has returned.
 */
#include "vemrafs/mount/smb/server/smb_notify_report.h"

#include <vector>

#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/smb_vfs.h"

ConstArray<char> smb_notify_parent_path(ConstArray<char> path) {
  // The test comes before the decrement, so an empty path skips the loop and index 0 is still
  // examined. For docs\a.txt the separator is at index 4, and the result is the first four bytes,
  // docs.
  for (uint64_t i = path.size; i-- > 0;) {
    if (path[i] == '\\' || path[i] == '/') return {i, path.data};
  }
  return {};
}

SmbNotifyChangeDir smb_notify_dir_of(SmbConnection* conn, const SmbOpenFile& open) {
  SmbNotifyChangeDir dir;
  dir.vfs = conn->vfs;
  dir.node = open.parent;
  // Ancestors and path point into the open's own storage, so the open must stay alive and
  // unchanged while the record is in use.
  dir.ancestors = {open.ancestors.size(), open.ancestors.data()};
  dir.path = smb_notify_parent_path({open.path.size(), open.path.data()});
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

void smb_notify_changed(SmbConnection* conn, const SmbNotifyChangeDir& dir, uint32_t action, ConstArray<char> name,
                        uint32_t filter) {
  if (conn->vfs == nullptr || name.empty()) return;
  // A modification changes no name and leaves the epoch alone.
  if (action == FILE_ACTION_ADDED || action == FILE_ACTION_REMOVED) smb_namespace_changed();
  std::vector<SmbNotifyDelivery> deliveries;
  SmbNotifyTable::instance().changed(dir, action, name, filter, &deliveries);
  smb_deliver_notify_results(deliveries, conn->router);
}

void smb_notify_renamed(SmbConnection* conn, const SmbNotifyChangeDir& dir, ConstArray<char> old_name,
                        ConstArray<char> new_name, uint32_t filter) {
  if (conn->vfs == nullptr || old_name.empty() || new_name.empty()) return;
  smb_namespace_changed();
  std::vector<SmbNotifyDelivery> deliveries;
  SmbNotifyTable::instance().renamed(dir, old_name, new_name, filter, &deliveries);
  smb_deliver_notify_results(deliveries, conn->router);
}

// Leaves the epoch alone: this ends watches on the node itself, while the loss of its name is a
// matter for smb_notify_changed.
void smb_notify_deleted(SmbConnection* conn, uint64_t node) {
  if (conn->vfs == nullptr) return;
  std::vector<SmbNotifyDelivery> deliveries;
  SmbNotifyTable::instance().deleted(smb_notify_file(conn, node), &deliveries);
  smb_deliver_notify_results(deliveries, conn->router);
}

// Needs no file system, since the watch is found by connection and file id alone.
void smb_end_notifies_for_file(SmbConnection* conn, uint64_t file_id) {
  std::vector<SmbNotifyDelivery> deliveries;
  SmbNotifyTable::instance().release_open(conn->conn_id, file_id, &deliveries);
  smb_deliver_notify_results(deliveries, conn->router);
}
