/*
 * Starts a child whose output goes into two pipes, then loops in the parent: each turn drains both
 * pipes, checks for the exit without blocking and gives the main loop a chance to run. The loop
 * ends once the child has exited and both pipes are at their end, or when a deadline passes. A
 * failure before the child exists returns the default result, exit code -1.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/io_context.h"

extern char** environ;

namespace {

// Reads what is there without waiting; false at the end of the pipe.
bool drain(int fd, std::string* into) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got > 0) {
      into->append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return false;
    // EAGAIN means the pipe is empty but still has a writer, so it counts as open and is read
    // again next turn.
    return errno == EAGAIN || errno == EINTR;
  }
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
  ProgramResult result;
  // Everything the child needs is made before the fork: after it, only
  // calls that are safe in a child of a threaded process.
  std::string argv0 = run.argv0.empty() ? run.program : run.argv0;
  std::vector<char*> argv{argv0.data()};
  std::vector<std::string> args = run.args;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry; ++entry) env_text.emplace_back(*entry);
  for (const std::string& entry : run.environment) env_text.push_back(entry);
  // Pointers are taken only once env_text is complete, since growing that vector can move its
  // strings.
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // The child's exec closes these descriptors; the dup2 copies don't inherit O_CLOEXEC and stay
  // open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) _exit(126);
    if (run.open_file_limit) {
      rlimit limit{*run.open_file_limit, *run.open_file_limit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    execve(run.program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report the end of the pipe.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);

  bool out_open = true, err_open = true, exited = false;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + PROGRAM_RUN_LIMIT;
  std::chrono::steady_clock::time_point pipes_deadline;
  for (;;) {
    if (out_open) out_open = drain(out_pipe[0], &result.out);
    if (err_open) err_open = drain(err_pipe[0], &result.err);
    // Once reaped, the pid must not be waited for again.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      pipes_deadline = std::chrono::steady_clock::now() + PROGRAM_PIPE_GRACE;
    }
    if (exited && !out_open && !err_open) break;
    auto now = std::chrono::steady_clock::now();
    if (exited && now > pipes_deadline) break;
    if (!exited && now > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      // exited stays false here, so a child killed at the limit reports -1.
      break;
    }
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  result.outputs_closed = !out_open && !err_open;
  close(out_pipe[0]);
  close(err_pipe[0]);
  if (exited && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}
