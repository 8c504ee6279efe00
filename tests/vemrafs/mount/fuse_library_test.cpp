// The FUSE library loader and call shim: Debian's libfuse 2 resolved call
// by call at the right versions, the failures it reports on standard error,
// the SMB table reached with driver 2, and a program that never links the
// library.

#include "vemrafs/mount/fuse_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/os/executable_path.h"
#include "common/os/shared_library.h"
#include "support/log_capture.h"
#include "support/recording_mount_driver.h"
#include "support/recording_smb_calls.h"
#include "support/stream_capture.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/mounts_manager.h"

namespace {

// Tests here repoint two process-wide globals, the list of library paths and the active driver.
// TearDown() puts both back, since a later test would otherwise load from a bogus path or keep
// sending its calls to the SMB table.
class FuseLibraryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fuse_library_paths = PATHS_LIBFUSE;
    MountContext::driver = MountContext::DRIVER_NONE;
  }
};

TEST_F(FuseLibraryTest, DebiansLibraryLoadsWithEveryCallAtItsDefaultVersion) {
  ASSERT_TRUE(fuse_library_load());
  // The addresses compared below can only match if this handle refers to the same loaded copy of
  // the library that fuse_library_load() resolved its calls from.
  SharedLibrary library = shared_library_open(PATHS_LIBFUSE[0]);
  ASSERT_NE(library, nullptr);
  std::vector<std::string> names;
  for (const FuseCall& call : FUSE_CALLS) {
    names.push_back(call.name);
    ASSERT_NE(call.loaded(), nullptr) << call.name;
    // The plain look-up gives the default version: the one the program's
    // signatures (API version 26) describe.
    EXPECT_EQ(call.loaded(), shared_library_symbol(library, call.name)) << call.name << "@" << call.version;
  }
  // The count and the last name pin the extent of FUSE_CALLS, so adding or removing a call there
  // means changing these two lines as well.
  EXPECT_EQ(names.size(), 36u);
  EXPECT_EQ(names.back(), "fuse_reply_iov");
  // Reads the pointer variable itself instead of going through the table's loaded() accessor.
  EXPECT_EQ(reinterpret_cast<void*>(fuse_unmount_func), shared_library_symbol(library, "fuse_unmount"));
}

TEST_F(FuseLibraryTest, NoLibraryIsReportedAndTheFuseDriverFailsForGood) {
  // The list ends with a null pointer. It is static because the global still points at it after
  // the body returns, until TearDown() resets it.
  static const char* const bogus[] = {"/nonexistent/libfuse.so.2", nullptr};
  fuse_library_paths = bogus;
  // Both captures have to be in place before setup(), which is where the load is tried and the
  // messages are written.
  StreamCapture captured(stderr);
  LogCapture log(spdlog::get("fuse"));

  MountsManager::setup(MountsManager::FUSE);
  EXPECT_EQ(captured.text(), "Failed to load FUSE library, tried:\n - /nonexistent/libfuse.so.2\n");
  EXPECT_EQ(MountsManager::current_driver_state(), MountsManager::DRIVER_FAILED);
  EXPECT_FALSE(MountsManager::can_mount());
  EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{"mount driver 'macfuse' did not start"});

  // Never started again: nothing more on standard error.
  EXPECT_FALSE(MountsManager::mount(1, {5, "Drive"}, {}));
  EXPECT_FALSE(MountsManager::mount(2, {5, "Drive"}, {}));
  // The capture still holds the text from setup(), so equality means that the two mount() calls
  // added nothing.
  EXPECT_EQ(captured.text(), "Failed to load FUSE library, tried:\n - /nonexistent/libfuse.so.2\n");
  EXPECT_FALSE(MountsManager::knows_about_any());
  MountsManager::teardown();
  EXPECT_EQ(MountsManager::current_driver(), nullptr);
}

// Run in a child process: the stand-in library's symbols must not reach
// the other tests.
void load_library_without_fuse_unmount() {
  static const char* const paths[] = {VEMRAFS_FUSE_WITHOUT_UNMOUNT, nullptr};
  fuse_library_paths = paths;
  bool loaded = fuse_library_load();
  // The loop stops at fuse_unmount, so it checks that the entries ahead of it in the table were
  // resolved and stay set although the load as a whole failed.
  bool earlier_calls_resolved = true;
  for (const FuseCall& call : FUSE_CALLS) {
    if (std::strcmp(call.name, "fuse_unmount") == 0) break;
    earlier_calls_resolved = earlier_calls_resolved && call.loaded() != nullptr;
  }
  // The parent process cannot see these variables, so the exit code carries the verdict: 0 when
  // the three conditions hold, 1 otherwise.
  std::exit(!loaded && earlier_calls_resolved && fuse_unmount_func == nullptr ? 0 : 1);
}

TEST_F(FuseLibraryTest, OneMissingCallFailsTheLoadWithTheSystemsText) {
  // The "threadsafe" style runs the test program afresh for the child. In a plain fork, pointers
  // filled by an earlier test would still be set, and the check for a null fuse_unmount_func would
  // mean nothing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_library_without_fuse_unmount(), ::testing::ExitedWithCode(0),
              "undefined symbol: fuse_unmount, version FUSE_2\\.6\n");
}

TEST_F(FuseLibraryTest, DriverTwoReachesTheSmbTableWithoutTheLibrary) {
  // As if no library had been loaded.
  std::vector<void*> loaded;
  // The pointers are shared by the whole process, so they are saved in table order before being
  // cleared. With null in each, a call that went to the library despite the driver setting could
  // not succeed.
  for (const FuseCall& call : FUSE_CALLS) {
    loaded.push_back(call.loaded());
    call.store(nullptr);
  }
  install_recording_smb_calls();
  MountContext::driver = MountContext::DRIVER_SMB;
  // The address is made up and serves only as an identity to compare in the recorded replies.
  auto* request = reinterpret_cast<fuse_req_t>(0x1234);

  EXPECT_EQ(fuse_reply_err(request, ENOENT), 0);
  fuse_reply_none(request);
  EXPECT_EQ(fuse_req_userdata(request), nullptr);

  const auto& replied = recording_smb_calls().replied_errors();
  ASSERT_EQ(replied.size(), 1u);
  EXPECT_EQ(replied[0].first, request);
  EXPECT_EQ(replied[0].second, ENOENT);
  EXPECT_EQ(recording_smb_calls().calls(),
            (std::vector<std::string>{"fuse_reply_err", "fuse_reply_none", "fuse_req_userdata"}));
  remove_recording_smb_calls();
  // Index i matches because the pointers were saved in the order of FUSE_CALLS.
  for (size_t i = 0; i < loaded.size(); ++i) FUSE_CALLS[i].store(loaded[i]);
}

TEST_F(FuseLibraryTest, TheProgramDoesNotLinkTheLibrary) {
  char path[4096];
  // The path comes back without a terminator. Passing one byte less than the buffer holds leaves
  // room for the one written at path[length].
  int length = wai_getExecutablePath(path, sizeof path - 1, nullptr);
  ASSERT_GT(length, 0);
  path[length] = '\0';
  std::string command = std::string("ldd '") + path + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) listing.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << listing;
  // Shows that ldd really listed dependencies. Without this, an empty listing would pass the
  // libfuse check below.
  EXPECT_NE(listing.find("libc.so"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("libfuse"), std::string::npos) << listing;
}

}  // namespace
