// The share tool's frame capture, for the seed corpora of the SMB2 fuzz
// targets (tests/fuzz): with --capture-frames DIR, every request message
// the server hands to a command handler is appended, as a frame of its own
// behind a 4-byte length header (as on the wire), to DIR/conn-<id>: one
// file per connection holding what its client sent, in order, which is
// what smb_frame_fuzz reads. A file stops growing at
// SMB_SHARE_CAPTURE_MAX_FILE bytes. A request handled again after waiting
// is captured again. Tests only.
//
// Thread safety: the capturing handlers may run on any connection thread;
// the files are written under one mutex. smb_share_capture_table is called
// once, before the server starts.
#pragma once

#include <cstdint>
#include <string>

#include "vemrafs/mount/smb/server/smb_command_table.h"

// The most bytes kept of one connection (the fuzz target's input limit).
inline constexpr uint64_t SMB_SHARE_CAPTURE_MAX_FILE = 65536;

// A copy of base whose handlers first append their request to the
// connection's file in dir, then run base's handler. Only one capture
// table may exist in the process.
SmbCommandTable smb_share_capture_table(const SmbCommandTable& base, const std::string& dir);
