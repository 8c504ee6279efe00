/*
 * Thin wrappers over the dynamic loader that leave failure details in its per-thread error state.
 */
#include "common/os/shared_library.h"

#include <dlfcn.h>

SharedLibrary shared_library_open(const char* path) { return dlopen(path, RTLD_NOW | RTLD_GLOBAL); }

void* shared_library_symbol_version(SharedLibrary library, const char* name, const char* version) {
  return dlvsym(library, name, version);
}

void* shared_library_symbol(SharedLibrary library, const char* name) { return dlsym(library, name); }

const char* shared_library_error() {
  // dlerror clears the error as it reports it, so a second call gives "".
  const char* text = dlerror();
  return text == nullptr ? "" : text;
}
