/*
 * Builds the socket path of a named service and vets the directory it lies in.
 * os_xpc_service_socket_path copies the process-wide setting under its mutex, falls back to the
 * per-user default when the copy is empty, and does its file system work after letting the mutex
 * go. Creation ends in a second inspection, so a directory made here has to pass the same test as
 * one that was found.
 */
#include "common/os/xpc_service_directory.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The folder name under XDG_RUNTIME_DIR, and the prefix of the per-user
// folder under the system's temporary directory.
constexpr const char* RUNTIME_FOLDER_NAME = "vemrafs";
constexpr const char* TEMPORARY_FOLDER_PREFIX = "/tmp/vemrafs-";

struct DirectorySetting {
  std::mutex mutex;
  std::string directory;  // empty: the default
  bool check = true;
};

DirectorySetting& directory_setting() {
  static DirectorySetting setting;
  return setting;
}

OSXPCDirectoryStatus inspect_directory(const std::string& directory) {
  struct stat st;
  // lstat: a link in the directory's place is refused, not followed.
  if (lstat(directory.c_str(), &st) != 0) return errno == ENOENT ? OS_XPC_DIRECTORY_MISSING : OS_XPC_DIRECTORY_FAILED;
  // The mask 077 covers the group and other bits: mode 0700 passes, while 0750 fails because 0750
  // & 077 leaves 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return OS_XPC_DIRECTORY_UNSAFE;
  return OS_XPC_DIRECTORY_OK;
}

}  // namespace

std::string os_xpc_default_service_directory() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  // A variable that is set but empty counts as unset; otherwise the path would start at the file
  // system root.
  if (runtime && *runtime) return std::string(runtime) + "/" + RUNTIME_FOLDER_NAME;
  return TEMPORARY_FOLDER_PREFIX + std::to_string(geteuid());
}

OSXPCDirectoryStatus os_xpc_check_service_directory(const std::string& directory, bool create) {
  OSXPCDirectoryStatus status = inspect_directory(directory);
  if (status != OS_XPC_DIRECTORY_MISSING || !create) return status;
  if (mkdir(directory.c_str(), 0700) != 0) {
    // Another process may have made it meanwhile; judge what is there now.
    if (errno != EEXIST) return OS_XPC_DIRECTORY_FAILED;
  } else if (chmod(directory.c_str(), 0700) != 0) {
    // The umask may have taken the owner's bits; 0700 is needed to use it.
    return OS_XPC_DIRECTORY_FAILED;
  }
  return inspect_directory(directory);
}

bool os_xpc_service_name_is_valid(const char* service_name) {
  return *service_name != 0 && std::strchr(service_name, '/') == nullptr && std::strcmp(service_name, ".") != 0 &&
         std::strcmp(service_name, "..") != 0;
}

OSXPCDirectoryStatus os_xpc_service_socket_path(const char* service_name, bool create, std::string* path) {
  if (!os_xpc_service_name_is_valid(service_name)) {
    // No system call has failed here, so errno is set by hand to keep the promise that it explains
    // OS_XPC_DIRECTORY_FAILED.
    errno = EINVAL;
    return OS_XPC_DIRECTORY_FAILED;
  }
  std::string directory;
  bool check = true;
  {
    DirectorySetting& setting = directory_setting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    directory = setting.directory;
    check = setting.check;
  }
  if (directory.empty()) directory = os_xpc_default_service_directory();
  std::string socket_path = directory + "/" + service_name;
  // The terminating zero must fit too, hence >=: with a sun_path of 108 bytes, 107 characters are
  // the longest path. Testing before the directory check means a path that is too long creates no
  // directory.
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    errno = ENAMETOOLONG;
    return OS_XPC_DIRECTORY_FAILED;
  }
  if (check) {
    OSXPCDirectoryStatus status = os_xpc_check_service_directory(directory, create);
    if (status != OS_XPC_DIRECTORY_OK) return status;
  }
  *path = std::move(socket_path);
  return OS_XPC_DIRECTORY_OK;
}

void os_xpc_set_service_directory_for_testing(const std::string& directory, bool check) {
  DirectorySetting& setting = directory_setting();
  std::lock_guard<std::mutex> lock(setting.mutex);
  setting.directory = directory;
  // Restoring the default turns the checks back on, whatever the caller passed for check.
  setting.check = directory.empty() || check;
}
