/*
 * Finds the user's home directory, first from the environment, then from the password database. An
 * empty string stands for each kind of failure.
 */
#include "common/os/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// The buffer getpwuid_r starts with when the system gives no hint, and the
// largest it grows to.
constexpr size_t kPasswordBufferDefault = 4096;
constexpr size_t kPasswordBufferLimit = 1 << 20;

std::string home_from_password_database() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : kPasswordBufferDefault;
  // ERANGE means the entry did not fit, so the buffer doubles: from 4096 it takes eight doublings
  // to reach the limit of 1048576.
  while (size <= kPasswordBufferLimit) {
    std::vector<char> buffer(size);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    // An unknown user gives rc 0 with found still null.
    if (rc != 0 || !found || !found->pw_dir) return {};
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string os_home_directory() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  return home_from_password_database();
}
