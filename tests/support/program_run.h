// Runs a program as a child process for the tests of the built programs:
// arguments, working directory, extra environment and an open-file limit
// of the test's choosing; its standard output and error captured apart and
// its exit code. The test's main loop is pumped while the child runs, so a
// server that the test plays on that loop (scripted_ipc_server.h) can
// answer it.
//
// Thread safety: the test's main thread.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct ProgramRun {
  std::string program;
  std::vector<std::string> args;  // without the program name
  std::string directory;          // working directory; empty: the test's
  std::vector<std::string> environment;  // "NAME=value" added to the test's
  // Soft and hard limit of open files in the child; none: inherited.
  std::optional<rlim_t> open_file_limit;
  // argv[0] as given; empty: program.
  std::string argv0;
};

struct ProgramResult {
  int exit_code = -1;  // -1: not exited normally (or not started)
  std::string out;
  std::string err;
  // Both output pipes reached their end within the grace after the exit
  // (no other process, a launched daemon say, still holds them).
  bool outputs_closed = false;
};

// How long a child may run, and how long its pipes may stay open after it
// ended.
inline constexpr std::chrono::seconds PROGRAM_RUN_LIMIT{60};
inline constexpr std::chrono::seconds PROGRAM_PIPE_GRACE{3};

ProgramResult run_program(const ProgramRun& run);
