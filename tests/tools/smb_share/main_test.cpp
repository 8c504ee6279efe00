// The built program vemrafs-smb-share, run as a child process: it serves a
// directory, tells where on its first output line, answers a client, and
// ends promptly on SIGTERM; a bad command line or root ends it with an
// error instead. Real SMB clients (smbclient, an impacket script) move
// files through it, with reads answered at once and answered late; those
// tests skip where the clients are not installed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/file_contents.h"
#include "support/program_run.h"
#include "support/scratch_directory.h"
#include "support/smb_test_client.h"
#include "tools/smb_share/share_process.h"

namespace {

constexpr char MAIN_PROGRAM[] = VEMRAFS_SMB_SHARE_PROGRAM;
constexpr uint16_t SMB2_ECHO_COMMAND = 13;

// How long the program may take to end after SIGTERM: a program that does
// not stop never ends, so the bound only has to outlast a loaded machine
// (a sanitised process there can take over a second to wind down).
constexpr std::chrono::milliseconds STOP_LIMIT{10000};

std::string file_text(const std::string& path) {
  return file_contents(path);
}

constexpr char MAIN_SMBCLIENT[] = "/usr/bin/smbclient";
constexpr char MAIN_PYTHON[] = "/usr/bin/python3";
// Big enough that a transfer takes many reads and writes of the largest
// size a dialect allows: eight of 8 MiB, or 256 of SMB2_02's 64 KiB (a
// file of the larger size would only repeat them, at a minute a case under
// the sanitizers).
constexpr uint64_t BIG_FILE_SIZE = 64ull << 20;
constexpr uint64_t SMB2_02_FILE_SIZE = 16ull << 20;

// The port of the share line, 0 when the program printed none.
uint16_t share_port(ShareProcess* share) {
  std::smatch match;
  std::string line = share->first_line();
  if (!std::regex_match(line, match, std::regex(R"(smb share //127\.0\.0\.1:(\d+)/\w+)"))) return 0;
  return static_cast<uint16_t>(std::stoi(match[1].str()));
}

void write_random_file(const std::string& path, uint64_t size) {
  std::mt19937_64 random(size);
  std::vector<uint64_t> words(size / sizeof(uint64_t));
  for (uint64_t& word : words) word = random();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

TEST(SmbShareProgramTest, ServesADirectoryAnswersAnEchoAndEndsOnSigterm) {
  ScratchDirectory scratch;
  std::string root = scratch.file("Photos");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ShareProcess share(MAIN_PROGRAM, {"--root", root}, scratch.file("err.txt"));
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
    run.program = MAIN_PROGRAM;
    run.args = c.args;
    ProgramResult result = run_program(run);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, c.err_start.size()), c.err_start) << result.err;
  }
}

TEST(SmbShareProgramTest, SmbclientPutsAndGetsABigFileWholeInEveryDialect) {
  if (access(MAIN_SMBCLIENT, X_OK) != 0) GTEST_SKIP() << "smbclient is not installed";
  ScratchDirectory scratch;
  std::string root = scratch.file("drive");
  std::string local = scratch.file("local");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
  write_random_file(scratch.file("random.bin"), BIG_FILE_SIZE);
  const std::string random = file_text(scratch.file("random.bin"));
  ASSERT_EQ(random.size(), BIG_FILE_SIZE);

  struct Case {
    const char* dialect;
    const char* read_delay_ms;  // "0": reads answered at once
    uint64_t size;
  };
  // SMB2_02 moves at most 64 KiB a request; the others up to 8 MiB. With a
  // delay every read of the get is answered pending first.
  const Case cases[] = {{"SMB3", "0", BIG_FILE_SIZE},
                        {"SMB2", "0", BIG_FILE_SIZE},
                        {"SMB2_02", "0", SMB2_02_FILE_SIZE},
                        {"SMB3", "5", BIG_FILE_SIZE},
                        {"SMB2_02", "5", SMB2_02_FILE_SIZE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dialect) + " read delay " + c.read_delay_ms);
    std::remove((root + "/big.bin").c_str());
    std::remove((local + "/back.bin").c_str());
    const std::string original = random.substr(0, c.size);
    ASSERT_TRUE(std::ofstream(local + "/big.bin", std::ios::binary)
                    .write(original.data(), static_cast<std::streamsize>(original.size()))
                    .good());
    ShareProcess share(MAIN_PROGRAM, {"--root", root, "--read-delay-ms", c.read_delay_ms}, scratch.file("err.txt"));
    ASSERT_TRUE(share.started());
    uint16_t port = share_port(&share);
    ASSERT_NE(port, 0) << file_text(scratch.file("err.txt"));

    ProgramRun run;
    run.program = MAIN_SMBCLIENT;
    run.args = {"//127.0.0.1/drive", "-p", std::to_string(port), "-U%", "-m", c.dialect,
                "-c", "lcd " + local + "; put big.bin; get big.bin back.bin"};
    ProgramResult result = run_program(run);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(file_text(root + "/big.bin") == original) << "the share's copy differs";
    EXPECT_TRUE(file_text(local + "/back.bin") == original) << "the copy read back differs";
    EXPECT_EQ(share.terminate(STOP_LIMIT), 0);
  }
}

TEST(SmbShareProgramTest, ImpacketWritesAndReadsBackBeyondOneGibibyteAndMeetsTheEnd) {
  const char* source = std::getenv("VEMRAFS_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "VEMRAFS_SOURCE_DIR is not set";
  if (access(MAIN_PYTHON, X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  ProgramRun probe;
  probe.program = MAIN_PYTHON;
  probe.args = {"-c", "import impacket"};
  if (run_program(probe).exit_code != 0) GTEST_SKIP() << "impacket is not installed";

  ScratchDirectory scratch;
  std::string root = scratch.file("drive");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ShareProcess share(MAIN_PROGRAM, {"--root", root}, scratch.file("err.txt"));
  ASSERT_TRUE(share.started());
  uint16_t port = share_port(&share);
  ASSERT_NE(port, 0) << file_text(scratch.file("err.txt"));

  ProgramRun run;
  run.program = MAIN_PYTHON;
  run.args = {std::string(source) + "/tests/tools/smb_share/far_offset_io.py", std::to_string(port), "drive",
              "far.bin"};
  ProgramResult result = run_program(run);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "ok\n");
  struct stat st {};
  ASSERT_EQ(stat((root + "/far.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), (1ull << 30) + 3 + 14);
  EXPECT_EQ(share.terminate(STOP_LIMIT), 0);
}

}  // namespace
