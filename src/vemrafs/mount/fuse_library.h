// The FUSE library loader and call shim. The program does not link the
// FUSE library: it defines every FUSE call it makes (fuse_api.h) under the
// library's own name and signature, and each definition forwards either to
// the library, opened at run time by fuse_library_load, or to the SMB
// server's table of the same calls (smb_calls.h). MountContext::driver
// chooses per call: 2 the SMB table, anything else the library. The calls
// only the FUSE driver makes (VEMRAFS_FUSE_LIBRARY_CALLS) always go to the
// library. The
// definitions have hidden visibility, so that the library's own calls of
// these names never reach them.
//
// Thread safety: fuse_library_load runs on the main loop before any mount
// exists; the pointers it stores are only read afterwards, from any thread.
// Calling a forwarded function with the FUSE driver before the library
// loaded is a programming error.
#pragma once

#include "vemrafs/mount/fuse_api.h"

// Where the FUSE library is looked for, in order, null-terminated: the
// name the system's loader resolves, then the place Debian installs it.
inline constexpr const char* PATHS_LIBFUSE[] = {"libfuse.so.2", "/usr/lib/x86_64-linux-gnu/libfuse.so.2", nullptr};

// The list fuse_library_load tries; PATHS_LIBFUSE unless a test set another.
extern const char* const* fuse_library_paths;

// The library's function for each call; null until loaded.
#define VEMRAFS_FUSE_CALL_POINTER(result, name, version, parameters, arguments) extern result(*name##_func) parameters;
VEMRAFS_FUSE_CALLS(VEMRAFS_FUSE_CALL_POINTER)
VEMRAFS_FUSE_LIBRARY_CALLS(VEMRAFS_FUSE_CALL_POINTER)
#undef VEMRAFS_FUSE_CALL_POINTER

// One forwarded call as the loader sees it.
struct FuseCall {
  const char* name;
  const char* version;
  void (*store)(void* address);  // sets name##_func
  void* (*loaded)();             // reads name##_func
};
// The calls in the order the loader resolves them: VEMRAFS_FUSE_CALLS, then
// VEMRAFS_FUSE_LIBRARY_CALLS.
extern const FuseCall FUSE_CALLS[FUSE_CALL_COUNT];

// Opens the first library of fuse_library_paths that opens and resolves
// every call at its version. No library: "Failed to load FUSE library,
// tried:\n" and one " - <path>\n" per path tried go to standard error,
// false. A call missing: the system's text of the failed look-up and a
// newline go to standard error, false; the calls resolved before it stay
// set and the library stays open. True when every call resolved (logged
// "[mount] loaded FUSE library at {}" once the library opened).
bool fuse_library_load();
