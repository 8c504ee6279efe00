/*
 * Checks which directories are accepted for service sockets and how a socket path is built from
 * one. An accepted directory is a real directory, owned by the caller and closed to group and
 * others. Each test works below its own ScratchDirectory. Tests of os_xpc_service_socket_path
 * first install a directory with os_xpc_set_service_directory_for_testing and call it again at the
 * end, because that setting outlives the test body.
 */
#include "common/os/xpc_service_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/require_root.h"
#include "support/scratch_directory.h"

namespace {

// Sets an environment variable for one scope, then restores it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    // had_value_ keeps "unset" apart from "set but empty", so the destructor can restore either.
    // The old text is copied because setenv may invalidate the pointer getenv returned.
    const char* old = getenv(name);
    had_value_ = old != nullptr;
    if (old) old_value_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (had_value_) {
      setenv(name_, old_value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals used here
  // do.
  const char* name_;
  bool had_value_ = false;
  std::string old_value_;
};

mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  // The mask drops the file type bits, so a directory with st_mode 040700 yields 0700.
  return st.st_mode & 07777;
}

TEST(XPCServiceDirectory, DefaultIsPerUser) {
  {
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(os_xpc_default_service_directory(), "/run/user/1000/vemrafs");
  }
  {
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", nullptr);
    // /tmp is shared by all users, so the effective user id keeps their directories apart: user
    // 1000 gets /tmp/vemrafs-1000.
    EXPECT_EQ(os_xpc_default_service_directory(), "/tmp/vemrafs-" + std::to_string(geteuid()));
  }
}

TEST(XPCServiceDirectory, ListenerCreatesAMissingDirectoryClosedToOthers) {
  ScratchDirectory scratch;
  const std::string directory = scratch.file("services");
  EXPECT_EQ(os_xpc_check_service_directory(directory, false), OS_XPC_DIRECTORY_MISSING);
  // Even under a umask that would take the owner's bits.
  mode_t old_umask = umask(0777);
  // A umask of 0777 clears every bit passed to mkdir, so the expected 0700 cannot come from
  // mkdir's mode argument alone. The umask belongs to the whole process and is put back before any
  // result is checked.
  OSXPCDirectoryStatus status = os_xpc_check_service_directory(directory, true);
  umask(old_umask);
  EXPECT_EQ(status, OS_XPC_DIRECTORY_OK);
  EXPECT_EQ(mode_of(directory), 0700u);
  EXPECT_EQ(os_xpc_check_service_directory(directory, false), OS_XPC_DIRECTORY_OK);

  // The socket path follows the directory that is in use.
  os_xpc_set_service_directory_for_testing(directory, true);
  std::string path;
  EXPECT_EQ(os_xpc_service_socket_path("inc.vemra.xpc", false, &path), OS_XPC_DIRECTORY_OK);
  EXPECT_EQ(path, directory + "/inc.vemra.xpc");
  os_xpc_set_service_directory_for_testing("", true);
}

TEST(XPCServiceDirectory, UnsafeDirectoriesAreRefused) {
  ScratchDirectory scratch;
  const std::string trusted = scratch.file("trusted");
  ASSERT_EQ(os_xpc_check_service_directory(trusted, true), OS_XPC_DIRECTORY_OK);

  struct Case {
    const char* name;
    mode_t mode;  // of a fresh directory; 0 for the special ones below
  };
  // 0755 opens the directory to group and others, 0770 to the group only, and 0701 gives others a
  // lone execute bit. Any one of these is enough for refusal.
  const Case cases[] = {{"mode 0755", 0755}, {"mode 0770", 0770}, {"mode 0701", 0701}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = scratch.file(c.name);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // chmod ignores the umask, which could otherwise strip the very bits under test.
    ASSERT_EQ(chmod(directory.c_str(), c.mode), 0);
    // Passing true permits creation, not repair: an existing directory with a wrong mode is
    // refused.
    EXPECT_EQ(os_xpc_check_service_directory(directory, true), OS_XPC_DIRECTORY_UNSAFE);
  }

  // A symbolic link to a trusted directory is still refused, and so is a
  // file in the directory's place.
  const std::string link = scratch.file("link");
  ASSERT_EQ(symlink(trusted.c_str(), link.c_str()), 0);
  EXPECT_EQ(os_xpc_check_service_directory(link, true), OS_XPC_DIRECTORY_UNSAFE);
  const std::string file = scratch.file("file");
  ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);
  EXPECT_EQ(os_xpc_check_service_directory(file, true), OS_XPC_DIRECTORY_UNSAFE);

  // Through the socket path as well: nothing is handed out from an unsafe
  // directory.
  os_xpc_set_service_directory_for_testing(link, true);
  // The preset text shows that a refusal leaves the output string alone.
  std::string path = "untouched";
  EXPECT_EQ(os_xpc_service_socket_path("inc.vemra.xpc", true, &path), OS_XPC_DIRECTORY_UNSAFE);
  EXPECT_EQ(path, "untouched");
  os_xpc_set_service_directory_for_testing("", true);
}

TEST(XPCServiceDirectory, DirectoryOfAnotherOwnerIsRefused) {
  VEMRAFS_REQUIRE_ROOT();
  ScratchDirectory scratch;
  const std::string directory = scratch.file("theirs");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  // The mode stays at an acceptable 0700, so ownership is the only ground for refusal. Giving a
  // directory away needs root.
  ASSERT_EQ(chown(directory.c_str(), 65534, 65534), 0);
  EXPECT_EQ(os_xpc_check_service_directory(directory, true), OS_XPC_DIRECTORY_UNSAFE);
}

TEST(XPCServiceDirectory, ServiceNamesThatAreNotFileNamesAreRefused) {
  ScratchDirectory scratch;
  os_xpc_set_service_directory_for_testing(scratch.path(), true);
  const std::string too_long(200, 'x');
  // The empty name and "." would resolve to the directory itself, ".." and "../" lead out of it,
  // and "a/b" into a subdirectory. 200 characters fit a file name but not the 108-byte sun_path of
  // a Linux socket address.
  const char* names[] = {"", ".", "..", "../inc.vemra.xpc", "a/b", too_long.c_str()};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string path;
    EXPECT_EQ(os_xpc_service_socket_path(name, true, &path), OS_XPC_DIRECTORY_FAILED);
    EXPECT_TRUE(errno == EINVAL || errno == ENAMETOOLONG);
  }
  std::string path;
  // A plain name succeeds in the same directory, so the failures above came from the names.
  EXPECT_EQ(os_xpc_service_socket_path("inc.vemra.xpc", true, &path), OS_XPC_DIRECTORY_OK);
  os_xpc_set_service_directory_for_testing("", true);
}

}  // namespace
