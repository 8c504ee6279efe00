// Starting another program: the command line launches the daemon (a second
// instance of itself), wakes the desktop application and opens inspectors.
//
// The child inherits the descriptors (standard input, output and error
// unless redirected), working directory, process group and
// environment unchanged; its process id is not returned and nobody waits for
// it.
//
// Thread safety: reentrant.
#pragma once

#include <initializer_list>

#include "abstract/base/array.h"
#include "common/os/path.h"

// What the child's standard input, output and error are.
enum class ProcessStdio {
  INHERIT,      // the caller's
  NULL_DEVICE,  // /dev/null: a long-lived child (a daemon) must not hold the
                // caller's terminal or pipes open
};

// Runs program with the arguments (argv[0] is the program path). True when
// the process was started; the reason for a failure is not kept.
bool start_process(OSPath program, ConstArray<ConstArray<char>> arguments, ProcessStdio stdio = ProcessStdio::INHERIT);
bool start_process(OSPath program, std::initializer_list<ConstArray<char>> arguments,
                   ProcessStdio stdio = ProcessStdio::INHERIT);
