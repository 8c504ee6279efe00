#include "common/os/executable_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The kernel's link to the image of the running process.
constexpr const char* kSelfExecutableLink = "/proc/self/exe";

// Copies the resolved path of source into out as the two public routines
// promise. realpath writes up to PATH_MAX bytes, so the buffer is that large.
int copy_resolved_path(const char* source, char* out, int capacity, int* dirname_length) {
  char resolved[PATH_MAX];
  if (!realpath(source, resolved)) return -1;
  int length = static_cast<int>(strlen(resolved));
  if (out && capacity >= length) {
    memcpy(out, resolved, static_cast<size_t>(length));
    if (dirname_length) {
      for (int i = length - 1; i >= 0; --i) {
        if (resolved[i] == '/') {
          *dirname_length = i;
          break;
        }
      }
    }
  }
  return length;
}

}  // namespace

extern "C" int wai_getExecutablePath(char* out, int capacity, int* dirname_length) {
  return copy_resolved_path(kSelfExecutableLink, out, capacity, dirname_length);
}

// noinline: the return address must be the caller's, in the caller's module.
extern "C" __attribute__((noinline)) int wai_getModulePath(char* out, int capacity, int* dirname_length) {
  Dl_info info;
  link_map* module = nullptr;
  void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
  if (!dladdr1(caller, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) || !info.dli_fname) {
    return -1;
  }
  // The loader names the main program by the argv[0] it was started with,
  // which may be relative or bare; the kernel's link is exact.
  if (module && module->l_name && module->l_name[0] == 0) {
    return copy_resolved_path(kSelfExecutableLink, out, capacity, dirname_length);
  }
  return copy_resolved_path(info.dli_fname, out, capacity, dirname_length);
}
