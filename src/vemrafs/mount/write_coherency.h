// Whether SMB clients hold cached writes of an inode, for the drive
// connection, which holds back a remote update of a file while a client
// may still write its cached data back, and asks the client to flush.
// Answers come from the SMB server's table (smb_calls.h); with no server
// installed no client caches anything.
//
// Thread safety: main event loop (the SMB server's functions lock
// themselves).
#pragma once

#include <cstdint>

class WriteCoherency {
 public:
  // True when an SMB client holds a write-caching lease or, failing that,
  // a byte-range lock on the inode.
  static bool has_outstanding_writes(uint64_t ino);
  // Breaks every SMB lease on the inode, so that the client writes back.
  static void request_write_flush(uint64_t ino);
};
