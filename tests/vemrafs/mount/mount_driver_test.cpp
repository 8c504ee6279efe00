// The two mount drivers' start and stop: each selects its side of the FUSE
// calls; the SMB driver starts only with an SMB server that listens.

#include "vemrafs/mount/mount_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/recording_smb_calls.h"
#include "vemrafs/mount/fuse_library.h"

namespace {

// Runs the SMB and FUSE drivers in process, with recorded SMB calls in place of a real server.
// What a start leaves behind is process-wide: the selected driver in MountContext::driver, the
// installed SMB calls and the loaded library's function pointers. TearDown therefore puts the
// selector, the library paths and the SMB calls back, so that no test begins with another's
// driver.
class MountDriverTest : public ::testing::Test {
 protected:
  void TearDown() override {
    remove_recording_smb_calls();
    fuse_library_paths = PATHS_LIBFUSE;
    MountContext::driver = MountContext::DRIVER_NONE;
  }
};

TEST_F(MountDriverTest, SmbDriverStartsOnlyWithAListeningServer) {
  struct Case {
    const char* name;
    bool installed;
    bool listens;
    int result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"no server", false, false, IMountDriver::START_RETRY, {}},
      {"cannot listen", true, false, IMountDriver::START_RETRY, {"server_start"}},
      {"listens", true, true, IMountDriver::START_OK, {"server_start", "timers_start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_recording_smb_calls();
    if (c.installed) install_recording_smb_calls();
    recording_smb_calls().set_server_starts(c.listens);
    MountContext::driver = MountContext::DRIVER_NONE;
    LogCapture log(spdlog::get("fuse"));
    SmbDriver driver;
    EXPECT_EQ(driver.start(), c.result);
    // The selection stands after a failed start too: both START_RETRY cases still leave DRIVER_SMB
    // behind.
    EXPECT_EQ(MountContext::driver.load(), MountContext::DRIVER_SMB);
    EXPECT_EQ(recording_smb_calls().calls(), c.calls);
    std::vector<std::string> errors;
    if (c.result != IMountDriver::START_OK) errors.push_back("could not bind the SMB listener");
    EXPECT_EQ(log.messages(spdlog::level::err), errors);
  }
  // Relies on the last case having left the recording calls installed and started. A fresh
  // SmbDriver can stop them because they are process-wide, and it stops in reverse order: timers
  // before the server.
  SmbDriver driver;
  driver.stop();
  EXPECT_EQ(recording_smb_calls().calls(),
            (std::vector<std::string>{"server_start", "timers_start", "timers_stop", "server_stop"}));
}

TEST_F(MountDriverTest, FuseDriverStartsWhenTheLibraryLoads) {
  FuseDriver driver;
  EXPECT_EQ(driver.start(), IMountDriver::START_OK);
  EXPECT_EQ(MountContext::driver.load(), MountContext::DRIVER_FUSE);
  EXPECT_NE(fuse_reply_err_func, nullptr);
}

}  // namespace
