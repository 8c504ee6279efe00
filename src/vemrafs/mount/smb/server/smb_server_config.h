// The configuration of the SMB2 server that every connection copies when it
// starts: the names it answers to, the highest dialect it speaks, what the
// AAPL create context announces and how many credits a client may hold.
// The defaults are the server's own.
//
// Thread safety: a plain value; each connection works on its own copy.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/proto/ntlmssp.h"

struct SmbServerConfig {
  // The names the login's CHALLENGE announces; the server announces none.
  NtlmServerNames ntlm_names;
  // The only share name accepted when the server runs without a share table.
  ConstArray<char> server_name{7, "vemrafs"};
  // The highest dialect the server negotiates (3.0 unless raised).
  uint16_t max_dialect = 0x0300;
  // What the AAPL create context answers.
  uint64_t aapl_server_caps = 5;
  uint64_t aapl_volume_caps = 0;
  ConstArray<char> aapl_model{7, "VemraFS"};
  // The most credits a client may hold.
  uint16_t credit_window = 1024;
};
