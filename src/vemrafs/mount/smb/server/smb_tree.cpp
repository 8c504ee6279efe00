/*
 * Connects an authenticated connection to a share and closes the opens of a tree. The share is the
 * last component of the requested path, looked up in the share table or, when the connection has
 * no table, compared with the configured server name. A successful connect records the file system
 * under a new tree id and makes both the connection's current ones.
 */
#include "vemrafs/mount/smb/server/smb_tree.h"

#include <cctype>
#include <cstring>

#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_setup_codec.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_share_table.h"

namespace {

constexpr char REFUSED_LABEL[] = "tree connect refused, asked for ";

bool equal_ignoring_case(ConstArray<char> a, ConstArray<char> b) {
  if (a.size != b.size) return false;
  for (uint64_t i = 0; i < a.size; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The file system of the share, or null when there is no such share.
SmbVfs* find_share(SmbConnection* conn, ConstArray<char> name) {
  if (conn->shares != nullptr) return conn->shares->find(name);
  return equal_ignoring_case(name, conn->config.server_name) ? conn->vfs : nullptr;
}

uint32_t refuse(SmbConnection* conn, ConstArray<char> name) {
  DynamicArray<char> label(&conn->frame_arena);
  // sizeof counts the terminating zero, which must not end up between the label and the name.
  label.append({sizeof(REFUSED_LABEL) - 1, REFUSED_LABEL});
  label.append(name);
  conn->trace({label.size, label.data}, SMB2_TREE_CONNECT, STATUS_BAD_NETWORK_NAME, SmbTraceDetail{});
  return STATUS_BAD_NETWORK_NAME;
}

// A random id, non-zero and not yet a tree of the connection.
uint32_t new_tree_id(SmbConnection* conn) {
  uint8_t bytes[4];
  conn->random_bytes(bytes, sizeof(bytes));
  uint32_t id = smb_load_u32(bytes);
  if (id == 0) id = 1;
  // Steps to the next free id and skips zero when the counter wraps: if 0xFFFFFFFF is taken, 1 is
  // tried next.
  while (conn->trees.count(id) != 0) {
    ++id;
    if (id == 0) id = 1;
  }
  return id;
}

}  // namespace

ConstArray<char> smb_share_name_of_path(ConstArray<char> path) {
  // i is one past the byte examined, so the unsigned index never goes below zero and slice(i)
  // starts right after the backslash. "\\host\data" gives "data", and a path ending in a backslash
  // gives an empty name.
  for (uint64_t i = path.size; i > 0; --i) {
    if (path[i - 1] == '\\') return path.slice(i);
  }
  return path;
}

uint32_t smb_on_tree_connect(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  if (conn->state != SMB_CONN_AUTHENTICATED) return STATUS_USER_SESSION_DELETED;
  Smb2TreeConnectRequest connect;
  if (!smb2_decode_tree_connect(&conn->frame_arena, request, &connect)) return STATUS_INVALID_PARAMETER;

  ConstArray<char> name = smb_share_name_of_path(connect.path);
  SmbVfs* share = find_share(conn, name);
  if (share == nullptr) return refuse(conn, name);

  uint32_t id = new_tree_id(conn);
  conn->trees.insert(id);
  conn->tree_vfs[id] = share;
  conn->last_tree_id = id;
  conn->vfs = share;

  smb2_encode_tree_connect_response(out, SMB2_SHARE_TYPE_DISK, 0, 0, SMB_TREE_MAXIMAL_ACCESS);
  return STATUS_SUCCESS;
}

void smb_close_opens_for_tree(SmbConnection* conn, uint32_t tree_id) {
  // The ids are collected first because closing may remove entries from conn->opens, which must
  // not happen while the loop walks it.
  DynamicArray<uint64_t> ids(&conn->frame_arena);
  for (const auto& [file_id, open] : conn->opens) {
    if (open.tree_id == tree_id) ids.push_back(file_id);
  }
  conn->commands->close_opens(conn, {ids.size, ids.data});
}
