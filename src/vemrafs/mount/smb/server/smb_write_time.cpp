/*
 * Flags and a timestamp kept on the open decide when flush_metadata runs. Arming sets them,
 * settling and publishing test them, and the shared publish helper clears the pending and armed
 * marks, so publishing again without a new write calls nothing.
 */
#include "vemrafs/mount/smb/server/smb_write_time.h"

#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"

namespace {

// flush_metadata on the open's handle when there is one and a file
// system to ask; then nothing is pending any more.
SmbVfsStatus publish(SmbConnection* conn, SmbOpenFile* open) {
  SmbVfsStatus status = SMB_VFS_OK;
  if (open->has_handle && conn->vfs != nullptr) status = conn->vfs->flush_metadata(open->handle);
  open->write_pending = false;
  open->write_time_armed = false;
  return status;
}

}  // namespace

uint64_t smb_write_time_clock_ms() { return smb_now_us() / 1000; }

void smb_write_time_arm(SmbConnection* conn, SmbOpenFile* open) {
  open->write_pending = true;
  if (open->write_time_frozen || open->write_time_armed_once) return;
  open->write_time_armed = true;
  open->write_time_armed_once = true;
  open->write_time_armed_at_ms = conn->clock_ms();
}

void smb_write_time_settle(SmbConnection* conn, SmbOpenFile* open) {
  if (!open->write_time_armed || open->write_time_frozen) return;
  uint64_t now = conn->clock_ms();
  // The first test keeps the unsigned subtraction from wrapping when the clock reads earlier than
  // the arming time. Armed at 5000, a query at 6999 still waits and one at 7000 publishes.
  if (now < open->write_time_armed_at_ms || now - open->write_time_armed_at_ms < SMB_WRITE_TIME_SETTLE_MS) return;
  publish(conn, open);
}

SmbVfsStatus smb_write_time_publish(SmbConnection* conn, SmbOpenFile* open) {
  if (open->write_time_frozen || (!open->write_pending && !open->write_time_armed)) return SMB_VFS_OK;
  return publish(conn, open);
}
