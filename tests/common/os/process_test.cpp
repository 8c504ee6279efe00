#include "common/os/process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace {

std::string process_read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A script that records how it was started: argument count, argv[0], the
// arguments and one inherited environment variable.
std::string write_recorder(const ScratchDirectory& dir) {
  std::string script = dir.file("record.sh");
  std::ofstream(script) << "#!/bin/sh\n"
                        << "printf '%s|%s|' \"$#\" \"$0\" > '" << dir.file("out") << ".tmp'\n"
                        << "printf '%s,' \"$@\" >> '" << dir.file("out") << ".tmp'\n"
                        << "printf '|%s' \"$VEMRAFS_SPAWN_PROBE\" >> '" << dir.file("out") << ".tmp'\n"
                        << "mv '" << dir.file("out") << ".tmp' '" << dir.file("out") << "'\n";
  chmod(script.c_str(), 0700);
  return script;
}

// The child is not waited for by start_process; the test reaps it, which
// also tells when its output is complete.
void wait_for_child() {
  int status = 0;
  ASSERT_GT(waitpid(-1, &status, 0), 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(StartProcess, PassesArgumentsAndEnvironment) {
  ScratchDirectory dir;
  std::string script = write_recorder(dir);
  setenv("VEMRAFS_SPAWN_PROBE", "inherited", 1);

  ConstArray<char> arguments[] = {str("-d"), str("/some dir"), str("")};
  ASSERT_TRUE(start_process(OSPath(str(script)), ConstArray<ConstArray<char>>{3, arguments}));
  wait_for_child();
  EXPECT_EQ(process_read_text(dir.file("out")), "3|" + script + "|-d,/some dir,,|inherited");

  ASSERT_TRUE(start_process(OSPath(str(script)), {}));
  wait_for_child();
  EXPECT_EQ(process_read_text(dir.file("out")), "0|" + script + "|,|inherited");
  unsetenv("VEMRAFS_SPAWN_PROBE");
}

// A detached child leads a session of its own (the terminal's signals do
// not reach it) and is known by the id start_process gives back.
TEST(StartProcess, DetachedChildHasItsOwnSessionAndIsFollowedByItsId) {
  uint64_t pid = 0;
  ASSERT_TRUE(start_process(OSPath(str("/bin/sleep")), {str("30")}, ProcessStdio::DETACHED, &pid));
  ASSERT_GT(pid, 0u);
  EXPECT_EQ(getsid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
  EXPECT_NE(getsid(static_cast<pid_t>(pid)), getsid(0));
  EXPECT_FALSE(child_has_ended(pid));
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  for (int tries = 0; tries < 500 && !child_has_ended(pid); ++tries) usleep(10000);
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), -1) << "the ended child was not collected";
}

TEST(StartProcess, MissingProgramIsReported) {
  ScratchDirectory dir;
  EXPECT_FALSE(start_process(OSPath(str(dir.file("no-such-program"))), {str("x")}));
}

}  // namespace
