#include "common/os/process.h"

#include <spawn.h>
#include <unistd.h>

#include "abstract/base/allocator.h"

extern char** environ;

namespace {

// Room for the argument vector of ordinary launches before it spills to the
// heap.
constexpr size_t kArgumentScratchSize = 1024;

}  // namespace

bool start_process(OSPath program, ConstArray<ConstArray<char>> arguments) {
  AllocatorFixed<kArgumentScratchSize> scratch;
  Array<char*> argv = scratch.alloc_array<char*>(arguments.size + 2);
  argv[0] = const_cast<char*>(scratch.copy_string(program).data);
  for (uint64_t i = 0; i < arguments.size; ++i) {
    argv[i + 1] = const_cast<char*>(scratch.copy_string(arguments[i]).data);
  }
  argv[arguments.size + 1] = nullptr;

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  pid_t pid;
  int result = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data, environ);
  posix_spawnattr_destroy(&attributes);
  return result == 0;
}

bool start_process(OSPath program, std::initializer_list<ConstArray<char>> arguments) {
  return start_process(program, ConstArray<ConstArray<char>>{arguments.size(), arguments.begin()});
}
