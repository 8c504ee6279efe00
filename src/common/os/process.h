// Starting another program: the command line launches the daemon (a second
// instance of itself), wakes the desktop application and opens inspectors.
//
// The child inherits the descriptors (standard input, output and error
// unless redirected), working directory, session and process group (unless
// detached) and environment unchanged; nobody waits for it unless the
// caller asks child_has_ended.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "abstract/base/array.h"
#include "common/os/path.h"

// What the child's standard input, output and error are.
// What the child's standard input, output and error are, and where it
// belongs.
enum class ProcessStdio {
  INHERIT,   // the caller's
  DETACHED,  // /dev/null, and a session of its own: a long-lived child (a
             // daemon) must not hold the caller's terminal or pipes open,
             // nor receive the terminal's signals (Ctrl-C, Ctrl-Z, the
             // hang-up when it closes)
};

// Runs program with the arguments (argv[0] is the program path). True when
// the process was started (*pid, when given, its id); the reason for a
// failure is not kept.
bool start_process(OSPath program, ConstArray<ConstArray<char>> arguments, ProcessStdio stdio = ProcessStdio::INHERIT,
                   uint64_t* pid = nullptr);
bool start_process(OSPath program, std::initializer_list<ConstArray<char>> arguments,
                   ProcessStdio stdio = ProcessStdio::INHERIT, uint64_t* pid = nullptr);

// True when the child pid of this process has ended (it is then collected,
// and its id may be reused); false while it runs.
bool child_has_ended(uint64_t pid);
