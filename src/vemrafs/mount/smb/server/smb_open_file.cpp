#include "vemrafs/mount/smb/server/smb_open_file.h"

#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/smb_vfs.h"

void smb_release_opens(SmbConnection* conn, ConstArray<uint64_t> file_ids) {
  for (uint64_t file_id : file_ids) {
    auto it = conn->opens.find(file_id);
    if (it == conn->opens.end()) continue;
    SmbOpenFile open = it->second;
    conn->opens.erase(it);
    if (open.has_handle && open.vfs != nullptr) open.vfs->release(open.handle, false);
  }
}
