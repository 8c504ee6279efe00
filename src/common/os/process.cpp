/*
 * Launches programs with posix_spawn and polls whether a child has ended. A launch copies the
 * program and arguments into a terminated vector, describes the child's descriptors and session,
 * spawns, and then releases the spawn objects. A child's id from a launch can later be passed to
 * the poll, which also collects the child.
 */
#include "common/os/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "abstract/base/allocator.h"

extern char** environ;

namespace {

// Room for the argument vector of ordinary launches before it spills to the
// heap.
constexpr size_t kArgumentScratchSize = 1024;

}  // namespace

bool start_process(OSPath program, ConstArray<ConstArray<char>> arguments, ProcessStdio stdio, uint64_t* pid) {
  AllocatorFixed<kArgumentScratchSize> scratch;
  // Two extra slots hold the program path at the front and the null pointer that ends the vector.
  Array<char*> argv = scratch.alloc_array<char*>(arguments.size + 2);
  argv[0] = const_cast<char*>(scratch.copy_string(program).data);
  // The arguments are sized views, while the spawn call needs terminated strings. The copies live
  // in scratch, which must outlast that call.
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
  if (stdio == ProcessStdio::DETACHED) {
    // The chain stops at the first step that fails, and ready then keeps the child from being
    // started with only part of the redirection.
    ready = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
  }
  pid_t child = 0;
  // posix_spawn returns an error number instead of setting errno. It takes argv[0] as a path and
  // does not search PATH.
  int result = ready ? posix_spawn(&child, argv[0], &actions, &attributes, argv.data, environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result == 0 && pid) *pid = static_cast<uint64_t>(child);
  return result == 0;
}

bool child_has_ended(uint64_t pid) {
  int status = 0;
  pid_t result;
  do {
    // WNOHANG makes waitpid return 0 at once while the child runs. Once it has been collected, a
    // further call gets an error, which also counts as ended.
    result = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  // Not ours, or already collected: it is not running as our child either.
  return result != 0;
}

bool start_process(OSPath program, std::initializer_list<ConstArray<char>> arguments, ProcessStdio stdio,
                   uint64_t* pid) {
  return start_process(program, ConstArray<ConstArray<char>>{arguments.size(), arguments.begin()}, stdio, pid);
}
