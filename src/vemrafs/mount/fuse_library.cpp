/*
 * Fills one function pointer per FUSE call from a libfuse opened at run time, and defines each
 * call under its library name as a thin forwarder to that pointer. The same X-macro lists generate
 * the pointers, the loader's table and the forwarders, so a call added to a list gets all three.
 * fuse_library_load must succeed before a forwarder is used with the FUSE driver, because the
 * pointers start out null and no forwarder checks them.
 */
#include "vemrafs/mount/fuse_library.h"

#include <atomic>
#include <cstdio>

#include <spdlog/spdlog.h>

#include "common/os/shared_library.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/smb_calls.h"

const char* const* fuse_library_paths = PATHS_LIBFUSE;

// For fuse_reply_err this expands to int(*fuse_reply_err_func)(fuse_req_t req, int err) = nullptr.
#define VEMRAFS_FUSE_CALL_POINTER(result, name, version, parameters, arguments) result(*name##_func) parameters = nullptr;
VEMRAFS_FUSE_CALLS(VEMRAFS_FUSE_CALL_POINTER)
VEMRAFS_FUSE_LIBRARY_CALLS(VEMRAFS_FUSE_CALL_POINTER)
#undef VEMRAFS_FUSE_CALL_POINTER

#define VEMRAFS_FUSE_CALL_ENTRY(result, name, version, parameters, arguments)                         \
  {#name, version, [](void* address) { name##_func = reinterpret_cast<decltype(name##_func)>(address); }, \
   []() { return reinterpret_cast<void*>(name##_func); }},
const FuseCall FUSE_CALLS[FUSE_CALL_COUNT] = {VEMRAFS_FUSE_CALLS(VEMRAFS_FUSE_CALL_ENTRY)
                                                    VEMRAFS_FUSE_LIBRARY_CALLS(VEMRAFS_FUSE_CALL_ENTRY)};
#undef VEMRAFS_FUSE_CALL_ENTRY

bool fuse_library_load() {
  SharedLibrary library = nullptr;
  const char* const* path = fuse_library_paths;
  for (; *path != nullptr; ++path) {
    library = shared_library_open(*path);
    if (library != nullptr) break;
  }
  if (library == nullptr) {
    std::fprintf(stderr, "Failed to load FUSE library, tried:\n");
    for (const char* const* tried = fuse_library_paths; *tried != nullptr; ++tried) {
      std::fprintf(stderr, " - %s\n", *tried);
    }
    return false;
  }
  spdlog::info("[mount] loaded FUSE library at {}", *path);

  // The path is already settled here: a call missing from the opened library ends the load, and
  // later paths are not tried. The library is not closed on success either, since the stored
  // addresses point into it.
  for (const FuseCall& call : FUSE_CALLS) {
    void* address = shared_library_symbol_version(library, call.name, call.version);
    if (address == nullptr) {
      std::fprintf(stderr, "%s\n", shared_library_error());
      return false;
    }
    call.store(address);
  }
  return true;
}

// The shim: one comparison and one indirect call, nothing else.
#define VEMRAFS_FUSE_CALL_SHIM(result, name, version, parameters, arguments)            \
  __attribute__((visibility("hidden"))) result name parameters {                       \
    if (MountContext::driver.load(std::memory_order_relaxed) == MountContext::DRIVER_SMB) { \
      return smb_calls()->smb_##name arguments;                                         \
    }                                                                                   \
    return name##_func arguments;                                                       \
  }
// With the SMB driver fuse_reply_err(req, ENOENT) becomes smb_calls()->smb_fuse_reply_err(req,
// ENOENT), otherwise fuse_reply_err_func(req, ENOENT).
VEMRAFS_FUSE_CALLS(VEMRAFS_FUSE_CALL_SHIM)
#undef VEMRAFS_FUSE_CALL_SHIM

#define VEMRAFS_FUSE_LIBRARY_CALL_SHIM(result, name, version, parameters, arguments) \
  __attribute__((visibility("hidden"))) result name parameters { return name##_func arguments; }
VEMRAFS_FUSE_LIBRARY_CALLS(VEMRAFS_FUSE_LIBRARY_CALL_SHIM)
#undef VEMRAFS_FUSE_LIBRARY_CALL_SHIM
