/*
 * Maps a command's name to its code and builds a command table in which that one handler always
 * fails. The base table is copied and stays unchanged.
 */
#include "smb_share_break.h"

#include "vemrafs/mount/smb/proto/ntstatus.h"

namespace {

// The names smb_share_command_code reads, by command code.
constexpr const char* COMMAND_NAMES[SMB2_COMMAND_COUNT] = {
    "negotiate", "session_setup", "logoff", "tree_connect", "tree_disconnect", "create", "close",
    "flush", "read", "write", "lock", "ioctl", "cancel", "echo", "query_directory", "change_notify",
    "query_info", "set_info", "oplock_break"};

uint32_t broken_handler(SmbConnection*, const Smb2PacketView&, Smb2Writer*) { return STATUS_INTERNAL_ERROR; }

}  // namespace

bool smb_share_command_code(const std::string& name, uint16_t* code) {
  // The position in COMMAND_NAMES is the code, so "create" gives 5 and the order of the names
  // matters.
  for (uint16_t c = 0; c < SMB2_COMMAND_COUNT; ++c) {
    if (c != SMB2_CANCEL && name == COMMAND_NAMES[c]) {
      *code = c;
      return true;
    }
  }
  return false;
}

SmbCommandTable smb_share_broken_table(const SmbCommandTable& base, uint16_t command) {
  SmbCommandTable table = base;
  // command must be below SMB2_COMMAND_COUNT, as codes from smb_share_command_code are.
  table.handlers[command] = broken_handler;
  return table;
}
