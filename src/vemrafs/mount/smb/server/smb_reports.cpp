/*
 * Maps a close reason number to its log text through a table kept in the order of the SMB_CLOSE_
 * constants.
 */
#include "vemrafs/mount/smb/server/smb_reports.h"

const char* smb_close_reason_name(uint8_t reason) {
  static const char* const names[] = {"client_closed",   "handler_failed", "write_failed",    "server_stopping",
                                      "frame_truncated", "read_error",     "bad_frame_length", "frame_stalled"};
  return reason < sizeof(names) / sizeof(names[0]) ? names[reason] : "unknown";
}
