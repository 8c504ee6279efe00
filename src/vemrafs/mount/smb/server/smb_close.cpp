#include "vemrafs/mount/smb/server/smb_close.h"

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

// The four times, AllocationSize, EndofFile and FileAttributes.
constexpr uint64_t CLOSE_FACTS_SIZE = 52;

}  // namespace

uint32_t smb_on_close(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  Smb2Reader reader = request.body_reader();
  uint16_t structure_size = reader.u16();
  uint16_t flags = reader.u16();
  reader.skip(4);  // Reserved
  Smb2FileId id;
  id.persistent = reader.u64();
  id.volatile_id = reader.u64();
  if (!reader.ok() || structure_size != SMB2_CLOSE_REQUEST_STRUCTURE_SIZE) return STATUS_INVALID_PARAMETER;

  uint64_t file_id = 0;
  SmbOpenFile* open = smb_find_open(conn, id, &file_id);
  if (open == nullptr) return STATUS_FILE_CLOSED;

  bool wants_facts = (flags & SMB2_CLOSE_FLAG_POSTQUERY_ATTRIB) != 0;
  FsccFileInfo info = open->info;
  bool is_dir = open->is_dir;
  uint64_t node = open->node;
  smb_release_opens(conn, {1, &file_id});
  // conn->vfs is the tree's file system while its share is served.
  if (wants_facts && conn->vfs != nullptr) conn->vfs->getattr(node, &info);

  out->u16(SMB2_CLOSE_RESPONSE_STRUCTURE_SIZE);
  out->u16(flags);
  out->u32(0);  // Reserved
  if (!wants_facts) {
    out->zero(CLOSE_FACTS_SIZE);
    return STATUS_SUCCESS;
  }
  out->u64(info.creation_time);
  out->u64(info.last_access_time);
  out->u64(info.last_write_time);
  out->u64(info.change_time);
  out->u64(is_dir ? 0 : info.allocation_size);
  out->u64(is_dir ? 0 : info.end_of_file);
  out->u32(info.attributes);
  return STATUS_SUCCESS;
}
