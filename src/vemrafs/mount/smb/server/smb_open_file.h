// What a connection keeps of each open it handed out: which tree and
// session it belongs to, and the file system handle it holds. Logoff, tree
// disconnect, a login that replaces its session and the end of the
// connection find the opens to close here.
//
// This is the part of an open that the clean-up needs; CREATE fills it in
// and adds what its own work needs.
//
// Thread safety: a connection's opens are used by its connection thread
// only.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"

struct SmbConnection;
class SmbVfs;

struct SmbOpenFile {
  // The file id (both halves of the wire's FileId carry it).
  uint64_t file_id = 0;
  uint32_t tree_id = 0;
  uint64_t session_id = 0;
  // The share's file system and the node opened on it.
  SmbVfs* vfs = nullptr;
  uint64_t node = 0;
  // The file system's handle, when the open holds one.
  uint64_t handle = 0;
  bool has_handle = false;
};

// Ends the opens of the connection that carry the given file ids: each
// gives its handle back to its file system and leaves the connection's
// opens. Ids without an open are skipped.
void smb_release_opens(SmbConnection* conn, ConstArray<uint64_t> file_ids);
