// WriteCoherency: whether an SMB client caches writes to an inode (a lease
// with write caching or a byte-range lock), and the request that makes it
// flush them. Remote blob updates wait for that flush.
//
// The SMB server is not built yet: this stand-in keeps the inodes that
// count as write-cached and counts the flush requests. A flush request
// calls the installed flush handler, which may let the inode go (as a real
// client does once it has written back its data).
//
// Thread safety: main event loop only.
#pragma once

#include <cstdint>
#include <functional>

class WriteCoherency {
 public:
  // True when an SMB client holds a write-caching lease or a byte-range
  // lock on the inode.
  static bool has_outstanding_writes(uint64_t ino);
  // Breaks every SMB lease on the inode (read, handle and write caching) so
  // that the client flushes its cached writes.
  static void request_write_flush(uint64_t ino);

  // The stand-in's controls.
  static void set_outstanding_writes(uint64_t ino, bool outstanding);
  // Flush requests made for the inode since the last reset.
  static int flush_requests(uint64_t ino);
  // Called on every flush request, after it was counted; empty: none.
  static void set_flush_handler(std::function<void(uint64_t ino)> handler);
  // Forgets every inode, count and handler.
  static void reset();
};
