// The share tool's switch that breaks one command's handler on purpose, so
// that the conformance run (scripts/smb-conformance) can be shown to notice
// a broken server: with VEMRAFS_SMB_SHARE_BREAK=<command> in its
// environment, vemrafs-smb-share serves with a command table in which that
// command's handler fails every request. Tests only.
//
// Thread safety: plain functions over values.
#pragma once

#include <cstdint>
#include <string>

#include "vemrafs/mount/smb/server/smb_command_table.h"

// The environment variable that names the command to break.
inline constexpr char SMB_SHARE_BREAK_ENV[] = "VEMRAFS_SMB_SHARE_BREAK";

// The command code of an SMB2 command's name in lower case, words joined by
// "_" ("create", "session_setup", "query_info"). False for any other name,
// and for "cancel", which the dispatcher answers without a handler.
bool smb_share_command_code(const std::string& name, uint16_t* code);

// A copy of base in which the handler of command answers
// STATUS_INTERNAL_ERROR, writing nothing, to every request.
SmbCommandTable smb_share_broken_table(const SmbCommandTable& base, uint16_t command);
