#include "vemrafs/mount/smb/server/smb_close.h"

#include <vector>

#include "common/logging.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_lock.h"
#include "vemrafs/mount/smb/server/smb_notify_report.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/server/smb_streams.h"
#include "vemrafs/mount/smb/server/smb_write_sweep.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

std::shared_ptr<spdlog::logger> close_logger = create_logger("smb");

// Oplock levels an open may hold: level II, exclusive, batch.
constexpr uint8_t OPLOCK_LEVEL_II = 0x01;
constexpr uint8_t OPLOCK_LEVEL_EXCLUSIVE = 0x08;
constexpr uint8_t OPLOCK_LEVEL_BATCH = 0x09;

bool holds_oplock(uint8_t level) {
  return level == OPLOCK_LEVEL_II || level == OPLOCK_LEVEL_EXCLUSIVE || level == OPLOCK_LEVEL_BATCH;
}

// The named stream goes; watchers hear of it when it existed (stored, or
// recorded as an empty stream).
void delete_stream(SmbConnection* conn, SmbVfs* vfs, const SmbOpenFile& open) {
  bool removed = vfs->removexattr(open.node, str(open.stream)) == SMB_VFS_OK;
  bool listed = zero_stream_listed(vfs, open.node, str(open.stream));
  if (listed) zero_stream_clear(vfs, open.node, str(open.stream));
  if (removed || listed) {
    smb_notify_changed(conn, smb_notify_dir_of(conn, open), FILE_ACTION_REMOVED_STREAM, str(open.name),
                       FILE_NOTIFY_CHANGE_STREAM_NAME);
  }
}

// The file's name goes, provided it still names the file: a file renamed
// by someone else since the delete was asked for stays under its new name.
uint32_t delete_file(SmbConnection* conn, SmbVfs* vfs, const SmbOpenFile& open) {
  const bool directory = open.is_dir && open.stream.empty();
  uint32_t status = STATUS_SUCCESS;
  if (!smb_name_still_names_node(vfs, open)) {
    status = STATUS_OBJECT_NAME_NOT_FOUND;
  } else {
    SmbVfsStatus removed = vfs->remove(open.parent, str(open.name), directory);
    if (removed == SMB_VFS_OK) {
      smb_lease_file_deleted(open.node);
      smb_notify_changed(conn, smb_notify_dir_of(conn, open), FILE_ACTION_REMOVED, str(open.name),
                         directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
      if (directory) smb_notify_deleted(conn, open.node);
      return STATUS_SUCCESS;
    }
    status = smb_status_from_vfs(removed);
  }
  conn->trace("delete on close failed", SMB2_CLOSE, status);
  close_logger->warn("{} delete on close of node {} failed: {:#010x}", conn->conn_id, open.node, status);
  return status;
}

// The deletions that are due once this open is gone, with the open still
// registered (it is counted out as the owner).
uint32_t delete_on_close(SmbConnection* conn, SmbVfs* vfs, const SmbOpenFile& open) {
  SmbOpenTable& table = SmbOpenTable::instance();
  const bool stream_open = !open.stream.empty();
  if (open.delete_on_close) {
    if (stream_open) {
      table.set_delete_pending(open.key, true);
    } else {
      table.set_link_deleted(vfs, open.node, true, open.has_parent_lease_key ? open.parent_lease_key : nullptr);
      if (open.is_dir) smb_notify_deleted(conn, open.node);
    }
  }
  const bool stream_due = stream_open && table.delete_pending(open.key) && table.is_last_open(open.key, open.owner);
  const bool file_due = table.link_deleted(vfs, open.node) && !table.any_open_on_file(vfs, open.node, open.owner);
  if (stream_due) delete_stream(conn, vfs, open);
  // The share root is never deleted.
  if (file_due && !open.name.empty()) return delete_file(conn, vfs, open);
  return STATUS_SUCCESS;
}

}  // namespace

bool smb_name_still_names_node(SmbVfs* vfs, const SmbOpenFile& open) {
  if (vfs == nullptr || open.name.empty()) return false;
  uint64_t found = 0;
  return vfs->lookup(open.parent, str(open.name), &found, nullptr) == SMB_VFS_OK && found == open.node;
}

uint32_t smb_close_open(SmbConnection* conn, uint64_t file_id, SmbOpenFile* open, FsccFileInfo* info,
                        uint32_t* release_status) {
  SmbVfs* vfs = conn->vfs;
  if (release_status != nullptr) *release_status = STATUS_SUCCESS;
  if (!open->write_time_frozen && (open->write_pending || open->write_time_armed)) {
    if (open->has_handle && vfs != nullptr) vfs->flush_metadata(open->handle);
    open->write_pending = false;
    open->write_time_armed = false;
  }
  // A frozen time keeps the modification time the client set; otherwise
  // the closing flush stamps the writes.
  if (open->has_handle && vfs != nullptr) {
    // A failed release did not record what the open wrote (its size and
    // time): the client must hear of it. The open ends all the same.
    SmbVfsStatus released = vfs->release(open->handle, open->write_time_frozen);
    if (released != SMB_VFS_OK) {
      close_logger->error("{} release of node {} on close failed: {}", conn->conn_id, open->node,
                          static_cast<int>(released));
      if (release_status != nullptr) *release_status = smb_status_from_vfs(released);
    }
  }
  open->has_handle = false;
  if (info != nullptr) {
    *info = open->info;
    if (vfs != nullptr) {
      vfs->getattr(open->node, info);
      dos_attr_overlay(vfs, open->node, info);
    }
  }
  if (open->writable) smb_forget_write(open->node);

  uint32_t status = STATUS_SUCCESS;
  if (vfs != nullptr) status = delete_on_close(conn, vfs, *open);

  std::vector<SmbLeaseWaiter> waiters;
  SmbLeaseTable& leases = SmbLeaseTable::instance();
  if (open->lease_granted) leases.open_closed(smb_lease_key(open->lease_key), &waiters);
  if (holds_oplock(open->oplock_level)) leases.oplock_closed(conn->conn_id, file_id, &waiters);
  smb_end_notifies_for_file(conn, file_id);
  smb_release_open_locks(conn, file_id);

  conn->opens.erase(file_id);  // leaves the open table with the record
  if (conn->related_file_id_set && conn->related_file_id == file_id) conn->related_file_id_set = false;
  smb_wake_lease_waiters(waiters);
  return status;
}

void smb_close_collected_opens(SmbConnection* conn, ConstArray<uint64_t> file_ids) {
  SmbVfs* remembered = conn->vfs;
  for (uint64_t file_id : file_ids) {
    auto found = conn->opens.find(file_id);
    if (found == conn->opens.end()) continue;
    conn->vfs = conn->live_vfs_for_tree(found->second.tree_id);
    smb_close_open(conn, file_id, &found->second, nullptr, nullptr);
  }
  conn->vfs = remembered;
}

uint32_t smb_on_close(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  Smb2CloseRequest close;
  if (!smb2_decode_close(request, &close)) return STATUS_INVALID_PARAMETER;
  uint64_t file_id = 0;
  SmbOpenFile* open = smb_find_open(conn, Smb2FileId{close.file_id_persistent, close.file_id_volatile}, &file_id);
  if (open == nullptr) return STATUS_FILE_CLOSED;

  const bool wants_facts = (close.flags & SMB2_CLOSE_FLAG_POSTQUERY_ATTRIB) != 0;
  FsccFileInfo facts;
  // A failed delete on close has been reported; the client's CLOSE still
  // succeeded. A failed release has lost what the open wrote: the CLOSE
  // fails.
  uint32_t released = STATUS_SUCCESS;
  smb_close_open(conn, file_id, open, wants_facts ? &facts : nullptr, &released);
  if (released != STATUS_SUCCESS) return released;
  smb2_encode_close_response(out, close.flags, wants_facts ? &facts : nullptr);
  return STATUS_SUCCESS;
}
