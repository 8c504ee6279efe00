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
#include "tools/smb_share/share_process.h"

namespace {

constexpr char PROGRAM[] = VEMRAFS_SMB_SHARE_PROGRAM;
constexpr uint16_t SMB2_ECHO_COMMAND = 13;

// How long the program may take to end after SIGTERM.
constexpr std::chrono::milliseconds STOP_LIMIT{1000};

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SmbShareProgramTest, ServesADirectoryAnswersAnEchoAndEndsOnSigterm) {
  ScratchDirectory scratch;
  std::string root = scratch.file("Photos");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ShareProcess share(PROGRAM, {"--root", root}, scratch.file("err.txt"));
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
