/*
 * Checks the share tool's option parsing and its run function without a real SMB server. The
 * parser is driven by a table of command lines, paired with the options or the exact error text
 * they must give. The run tests hand smb_share_run a FakeListener, whose serve normally blocks
 * until stop is called, and temporary files in place of the two output streams. The signals go to
 * the test process itself, so a run has to consume what it is sent and put the signal mask back.
 */
#include "smb_share.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "support/memory_smb_vfs.h"

namespace {

TEST(SmbShareOptions, CommandLines) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    std::string root;
    std::string share;
    uint16_t port;
    std::string error;
  };
  // A share name left out comes from the last part of the root, with a trailing slash ignored:
  // "/srv/data/" gives "data", while "/" has no such part. The numbers are tried just out of
  // range: 65536 for the port, -1 and 60001 for the delay.
  const Case cases[] = {
      {{"--root", "/srv/data"}, true, "/srv/data", "data", 0, ""},
      {{"--root", "/srv/data/", "--port", "4450"}, true, "/srv/data/", "data", 4450, ""},
      {{"--port", "0", "--share", "Drive", "--root", "d"}, true, "d", "Drive", 0, ""},
      {{}, false, "", "", 0, "--root is required"},
      {{"--share", "x"}, false, "", "", 0, "--root is required"},
      {{"--root"}, false, "", "", 0, "--root needs a value"},
      {{"--root", "d", "--port", "65536"}, false, "", "", 0, "bad port \"65536\""},
      {{"--root", "d", "--port", "12x"}, false, "", "", 0, "bad port \"12x\""},
      {{"--root", "d", "--port", ""}, false, "", "", 0, "bad port \"\""},
      {{"--root", "d", "--verbose"}, false, "", "", 0, "unknown argument \"--verbose\""},
      {{"--root", "/"}, false, "", "", 0, "\"/\" has no name to share it under: give --share"},
      {{"--root", "/", "--share", "all"}, true, "/", "all", 0, ""},
      {{"--root", "d", "--share", "a\\b"}, false, "", "", 0, "bad share name \"a\\b\""},
      {{"--root", "d", "--share", ""}, false, "", "", 0, "bad share name \"\""},
      {{"--root", "d", "--read-delay-ms", "5"}, true, "d", "d", 0, ""},
      {{"--root", "d", "--read-delay-ms", "-1"}, false, "", "", 0, "bad read delay \"-1\""},
      {{"--root", "d", "--read-delay-ms", "60001"}, false, "", "", 0, "bad read delay \"60001\""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"vemrafs-smb-share"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    SmbShareOptions options;
    std::string error;
    ASSERT_EQ(smb_share_parse_options(static_cast<int>(argv.size()), argv.data(), &options, &error), c.ok);
    if (c.ok) {
      EXPECT_EQ(options.root, c.root);
      EXPECT_EQ(options.share, c.share);
      EXPECT_EQ(options.port, c.port);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // Case has no field for the delay, so the value that the table only shows to be accepted is read
  // back here.
  const char* delayed[] = {"vemrafs-smb-share", "--root", "d", "--read-delay-ms", "5"};
  SmbShareOptions options;
  std::string error;
  ASSERT_TRUE(smb_share_parse_options(5, delayed, &options, &error));
  EXPECT_EQ(options.read_delay_ms, 5u);
}

// Stands in for the SMB server: serve waits until stop, after running
// on_serve (which may send the signal the test is about).
class FakeListener : public SmbShareListener {
 public:
  void add_share(const std::string& name, SmbVfs* vfs) override {
    share_name = name;
    share_vfs = vfs;
  }
  void set_commands(const SmbCommandTable*) override {}
  bool start(uint16_t port) override {
    asked_port = port;
    return start_ok;
  }
  // Differs from the 4450 the fixture asks for, so the printed share line shows that the port
  // comes from the listener and not from the options.
  uint16_t port() const override { return 44321; }
  // The hook runs before the mutex is taken, so a stop that arrives during it can lock and set
  // stopped. The wait tests that flag first and then returns at once instead of missing the
  // notification.
  void serve() override {
    if (on_serve) on_serve();
    std::unique_lock<std::mutex> lock(mutex);
    stopped_cv.wait(lock, [this] { return stopped || !wait_for_stop; });
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++stops;
    stopped = true;
    stopped_cv.notify_all();
  }

  bool start_ok = true;
  bool wait_for_stop = true;
  std::function<void()> on_serve;
  std::string share_name;
  SmbVfs* share_vfs = nullptr;
  uint16_t asked_port = 0;
  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  int stops = 0;
};

// The rewind flushes what was written and goes back to the start, so a stream can be read right
// after output to it.
std::string contents(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[256];
  while (size_t got = std::fread(buffer, 1, sizeof(buffer), file)) text.append(buffer, got);
  return text;
}

class SmbShareRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = std::tmpfile();
    err = std::tmpfile();
    options.root = "/srv/data";
    options.share = "data";
    options.port = 4450;
  }
  void TearDown() override {
    std::fclose(out);
    std::fclose(err);
  }

  // Whether a stop signal is left pending for the process or this thread.
  static bool stop_signal_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
  }

  MemorySmbVfs vfs;
  FakeListener listener;
  SmbShareOptions options;
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;
};

TEST_F(SmbShareRunTest, PrintsTheShareLineAndStopsOnASignal) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    // Hides the fixture's listener: stopped and stops must start afresh for the second signal, or
    // serve would return without waiting.
    FakeListener listener;
    std::string printed_before_serve;
    listener.on_serve = [&, signal_number] {
      printed_before_serve = contents(out);
      ::kill(::getpid(), signal_number);
    };
    // The file is not truncated between rounds. The second line overwrites the first and reads
    // back right because both have the same length.
    std::rewind(out);
    EXPECT_EQ(smb_share_run(options, &vfs, &listener, out, err), 0);
    EXPECT_EQ(printed_before_serve, "smb share //127.0.0.1:44321/data\n");
    EXPECT_EQ(listener.share_name, "data");
    EXPECT_EQ(listener.share_vfs, &vfs);
    EXPECT_EQ(listener.asked_port, 4450);
    EXPECT_EQ(listener.stops, 1);
    EXPECT_FALSE(stop_signal_pending());
  }
}

TEST_F(SmbShareRunTest, ServeEndingByItselfLeavesNoSignalBehind) {
  listener.wait_for_stop = false;
  EXPECT_EQ(smb_share_run(options, &vfs, &listener, out, err), 0);
  EXPECT_EQ(listener.stops, 0);
  EXPECT_FALSE(stop_signal_pending());
  // The signals are back as they were: unblocked.
  sigset_t current;
  // With a null set the first argument is ignored and the call just reports the current mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  EXPECT_EQ(sigismember(&current, SIGTERM), 0);
}

TEST_F(SmbShareRunTest, ListenerThatCannotStartEndsWithAnError) {
  listener.start_ok = false;
  // The error names the requested port 4450, not the fake's 44321.
  EXPECT_EQ(smb_share_run(options, &vfs, &listener, out, err), 1);
  EXPECT_EQ(contents(out), "");
  EXPECT_EQ(contents(err), "vemrafs-smb-share: cannot listen on 127.0.0.1:4450\n");
}

}  // namespace
