// The SMB server's side of the FUSE calls: a table of the in-process
// implementation of every FUSE library call (the same signature, the name
// prefixed with "smb_"), of the server's start and stop, and of the lease
// and lock questions the drive connections ask. While MountContext::driver
// is 2, every FUSE call of the mount code goes to this table instead of
// the FUSE library (fuse_library.h).
//
// The SMB server fills the table and installs it once at start-up; tests
// install recording tables. With no table installed the SMB server counts
// as not running: the SMB driver does not start and no client holds a
// lease or a lock.
//
// Thread safety: install before any driver starts (main loop); the table
// is then read from any thread and must stay valid while installed.
#pragma once

#include <cstdint>

#include "vemrafs/mount/fuse_api.h"

struct SmbCalls {
#define VEMRAFS_SMB_CALL_FIELD(result, name, version, parameters, arguments) result(*smb_##name) parameters;
  VEMRAFS_FUSE_CALLS(VEMRAFS_SMB_CALL_FIELD)
#undef VEMRAFS_SMB_CALL_FIELD

  // Stores an entry's derived data in the entry smb_fuse_add_direntry
  // wrote (room: its size): 16 bytes of Finder information, the
  // resource-fork length and the DOS attribute word with whether it is
  // present, so that directory queries need no further look-ups.
  void (*smb_fuse_direntry_set_derived)(char* entry, size_t room, const uint8_t* finder_info,
                                        uint64_t resource_fork_size, uint32_t dos_attributes,
                                        bool dos_attributes_present);
  // Serves the session until its channel stops: the SMB driver's session
  // loop (the FUSE driver runs session_loop.h's over the library).
  int (*smb_fuse_session_loop_mt)(struct fuse_session* se);
  // Stops the channel so that its session loop returns.
  void (*smb_fuse_stop)(struct fuse_chan* ch);
  // Starts the loopback listener (true when it listens) and stops it.
  bool (*smb_server_start)();
  void (*smb_server_stop)();
  // Starts and stops the server's sweep timers on the main loop.
  void (*smb_timers_start)();
  void (*smb_timers_stop)();
  // Whether a client holds a write-caching lease, respectively a byte-range
  // lock, on the inode.
  bool (*smb_node_has_write_cache)(uint64_t ino);
  bool (*smb_node_has_byte_range_lock)(uint64_t ino);
  // Breaks every lease on the inode (read, handle, write), so that a client
  // writes its cached data back before a remote change.
  void (*smb_break_node_for_remote_change)(uint64_t ino);
};

// Installs the table (null: none). REQUIRES: every function filled.
void smb_calls_install(const SmbCalls* calls);
// The installed table, or null.
const SmbCalls* smb_calls();
