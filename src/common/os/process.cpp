#include "common/os/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "abstract/base/allocator.h"

extern char** environ;

namespace {

// Room for the argument vector of ordinary launches before it spills to the
// heap.
constexpr size_t kArgumentScratchSize = 1024;

}  // namespace

bool start_process(OSPath program, ConstArray<ConstArray<char>> arguments, ProcessStdio stdio) {
  AllocatorFixed<kArgumentScratchSize> scratch;
  Array<char*> argv = scratch.alloc_array<char*>(arguments.size + 2);
  argv[0] = const_cast<char*>(scratch.copy_string(program).data);
  for (uint64_t i = 0; i < arguments.size; ++i) {
    argv[i + 1] = const_cast<char*>(scratch.copy_string(arguments[i]).data);
  }
  argv[arguments.size + 1] = nullptr;

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attributes);
    return false;
  }
  bool ready = true;
  if (stdio == ProcessStdio::NULL_DEVICE) {
    ready = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
  }
  pid_t pid;
  int result = ready ? posix_spawn(&pid, argv[0], &actions, &attributes, argv.data, environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return result == 0;
}

bool start_process(OSPath program, std::initializer_list<ConstArray<char>> arguments, ProcessStdio stdio) {
  return start_process(program, ConstArray<ConstArray<char>>{arguments.size(), arguments.begin()}, stdio);
}
