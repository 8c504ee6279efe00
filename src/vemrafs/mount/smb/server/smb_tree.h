// TREE_CONNECT: a share named by the last component of its UNC path
// (\\host\drive -> "drive", compared ignoring case) is connected as a new
// tree of the connection, and the clean-up of a tree's opens.
//
// The share comes from the server's share table, or, for a connection
// without one, is the connection's own file system under the configured
// server name. There is no IPC$: it is refused like any unknown name.
// Tree ids are random, non-zero and distinct within the connection. Every
// tree grants all file rights; access is decided at the listener.
//
// Thread safety: runs on the connection's thread; the share table locks
// itself.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/smb2_packet.h"

struct SmbConnection;

// What every tree grants: all the specific and standard rights of a file.
inline constexpr uint32_t SMB_TREE_MAXIMAL_ACCESS = 0x001F01FF;

// The share name of a UNC path: what follows its last backslash, the whole
// path when it has none.
ConstArray<char> smb_share_name_of_path(ConstArray<char> path);

uint32_t smb_on_tree_connect(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out);

// Closes the connection's opens on the tree.
void smb_close_opens_for_tree(SmbConnection* conn, uint32_t tree_id);
