// The built program vemrafs-smb-share, run as a child process: it serves a
// directory, tells where on its first output line, answers a client, and
// ends promptly on SIGTERM; a bad command line or root ends it with an
// error instead.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/scratch_directory.h"
#include "support/smb_test_client.h"

extern char** environ;

namespace {

constexpr char PROGRAM[] = VEMRAFS_SMB_SHARE_PROGRAM;
constexpr uint16_t SMB2_ECHO_COMMAND = 13;

// How long the program may take to print its share line.
constexpr int SHARE_LINE_WAIT_MS = 10'000;
// How long the program may take to end after SIGTERM.
constexpr std::chrono::milliseconds STOP_LIMIT{1000};

// The program running in the background with its standard output on a
// pipe and its errors in a file; killed if the test leaves it running.
class ShareProcess {
 public:
  ShareProcess(const std::vector<std::string>& args, const std::string& err_path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with the stop signals unblocked and at their default,
    // whatever the test's threads did with them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, stop_signals;
    sigemptyset(&none);
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stop_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv = {const_cast<char*>(PROGRAM)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, PROGRAM, &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    out_ = fds[0];
  }
  ~ShareProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }

  // The first line of output, without its newline; empty when none came
  // within the wait.
  std::string first_line() {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SHARE_LINE_WAIT_MS);
    while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[256];
      ssize_t got = read(out_, buffer, sizeof(buffer));
      if (got <= 0) return "";
      text.append(buffer, static_cast<size_t>(got));
    }
    return text.substr(0, text.find('\n'));
  }

  // Sends SIGTERM and waits for the end up to limit; the exit status, or -1
  // when the program did not exit normally in time.
  int terminate(std::chrono::milliseconds limit) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 || std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SmbShareProgramTest, ServesADirectoryAnswersAnEchoAndEndsOnSigterm) {
  ScratchDirectory scratch;
  std::string root = scratch.file("Photos");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ShareProcess share({"--root", root}, scratch.file("err.txt"));
  ASSERT_TRUE(share.started());

  std::string line = share.first_line();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(smb share //127\.0\.0\.1:(\d+)/Photos)")))
      << "first line \"" << line << "\", errors: " << file_text(scratch.file("err.txt"));
  uint16_t port = static_cast<uint16_t>(std::stoi(match[1].str()));

  SmbTestClient client(port);
  ASSERT_TRUE(client.connected());
  SmbTestMessage echo;
  echo.message_id = 9;
  SmbTestReply reply;
  ASSERT_TRUE(client.round_trip(echo, &reply));
  EXPECT_EQ(reply.status, 0u);
  EXPECT_EQ(reply.command, SMB2_ECHO_COMMAND);
  EXPECT_EQ(reply.message_id, 9u);

  // A client still connected does not keep the program alive.
  EXPECT_EQ(share.terminate(STOP_LIMIT), 0) << "errors: " << file_text(scratch.file("err.txt"));
  EXPECT_TRUE(client.wait_closed());
}

TEST(SmbShareProgramTest, BadCommandLinesAndRootsEndWithAnError) {
  ScratchDirectory scratch;
  ASSERT_TRUE(std::ofstream(scratch.file("plain")).good());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;
  };
  const Case cases[] = {
      {{}, 2, "vemrafs-smb-share: --root is required\nusage: "},
      {{"--root", scratch.path(), "--port", "70000"}, 2, "vemrafs-smb-share: bad port \"70000\"\nusage: "},
      {{"--root", scratch.file("missing")}, 1,
       "vemrafs-smb-share: cannot open directory " + scratch.file("missing") + ": No such file or directory\n"},
      {{"--root", scratch.file("plain")}, 1,
       "vemrafs-smb-share: cannot open directory " + scratch.file("plain") + ": Not a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramRun run;
    run.program = PROGRAM;
    run.args = c.args;
    ProgramResult result = run_program(run);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start) << result.err;
  }
}

}  // namespace
