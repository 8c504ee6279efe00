/*
 * Builds the one table through which the dispatcher finds each command's handler and the clean-up
 * and cancel steps. It is filled once, on first use, and then only read; a connection's commands
 * member points at it unless replaced. The stubs are ordinary functions with matching signatures,
 * so a table can hold them in place of real entries.
 */
#include "vemrafs/mount/smb/server/smb_command_table.h"

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_change_notify.h"
#include "vemrafs/mount/smb/server/smb_close.h"
#include "vemrafs/mount/smb/server/smb_create.h"
#include "vemrafs/mount/smb/server/smb_dispatch.h"
#include "vemrafs/mount/smb/server/smb_ioctl.h"
#include "vemrafs/mount/smb/server/smb_lock.h"
#include "vemrafs/mount/smb/server/smb_negotiate.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_oplock_break.h"
#include "vemrafs/mount/smb/server/smb_parked_request.h"
#include "vemrafs/mount/smb/server/smb_query_directory.h"
#include "vemrafs/mount/smb/server/smb_query_info.h"
#include "vemrafs/mount/smb/server/smb_read_write.h"
#include "vemrafs/mount/smb/server/smb_session.h"
#include "vemrafs/mount/smb/server/smb_set_info.h"
#include "vemrafs/mount/smb/server/smb_tree.h"

uint32_t smb_stub_not_implemented(SmbConnection*, const Smb2PacketView&, Smb2Writer*) {
  return STATUS_NOT_IMPLEMENTED;
}

// The stubs differ by what a step is given: a session id, a tree id, or the connection alone, as
// for end_notifies. None fits close_opens, which takes a list of file ids.
void smb_stub_session_step(SmbConnection*, uint64_t) {}
void smb_stub_tree_step(SmbConnection*, uint32_t) {}
void smb_stub_connection_step(SmbConnection*) {}
bool smb_stub_cancel(SmbConnection*, uint64_t, uint64_t) { return false; }

namespace {

SmbCommandTable make_default_table() {
  SmbCommandTable table{};
  // Filling every slot first leaves no null handler: a code not assigned below, such as
  // SMB2_CANCEL, answers STATUS_NOT_IMPLEMENTED.
  for (SmbCommandHandler& handler : table.handlers) handler = smb_stub_not_implemented;
  table.handlers[SMB2_NEGOTIATE] = smb_on_negotiate;
  table.handlers[SMB2_SESSION_SETUP] = smb_on_session_setup;
  table.handlers[SMB2_TREE_CONNECT] = smb_on_tree_connect;
  table.handlers[SMB2_LOGOFF] = smb_on_logoff;
  table.handlers[SMB2_CREATE] = smb_on_create;
  table.handlers[SMB2_CLOSE] = smb_on_close;
  table.handlers[SMB2_TREE_DISCONNECT] = smb_on_tree_disconnect;
  table.handlers[SMB2_ECHO] = smb_on_echo;
  table.handlers[SMB2_OPLOCK_BREAK] = smb_on_oplock_break;
  table.handlers[SMB2_QUERY_DIRECTORY] = smb_on_query_directory;
  table.handlers[SMB2_READ] = smb_on_read;
  table.handlers[SMB2_WRITE] = smb_on_write;
  table.handlers[SMB2_FLUSH] = smb_on_flush;
  table.handlers[SMB2_QUERY_INFO] = smb_on_query_info;
  table.handlers[SMB2_LOCK] = smb_on_lock;
  table.handlers[SMB2_SET_INFO] = smb_on_set_info;
  table.handlers[SMB2_CHANGE_NOTIFY] = smb_on_change_notify;
  table.handlers[SMB2_IOCTL] = smb_on_ioctl;

  // The steps get no such default: they are null until set here, and SmbConnection::end_notifies
  // calls its entry unchecked, so a step added to the table needs a line here too.
  table.close_session = smb_close_session;
  table.close_opens = smb_close_collected_opens;
  table.release_session_locks = smb_release_session_locks;
  table.close_opens_for_tree = smb_close_opens_for_tree;
  table.release_tree_locks = smb_release_tree_locks;
  table.end_notifies_for_tree = smb_end_notifies_for_tree;
  table.end_notifies = smb_end_notifies;
  table.end_notifies_for_session = smb_end_notifies_for_session;

  table.cancel_lock = smb_cancel_lock;
  table.cancel_parked = smb_cancel_parked;
  table.cancel_notify = smb_cancel_notify;
  return table;
}

}  // namespace

const SmbCommandTable& smb_default_command_table() {
  // A function-local static is initialised once even if several threads make the first call, and
  // its address stays valid for the connections that keep it.
  static const SmbCommandTable table = make_default_table();
  return table;
}
