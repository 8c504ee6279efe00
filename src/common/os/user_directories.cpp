/*
 * Picks the per-user folders from the environment or the home directory, and creates a folder path
 * from the top down.
 */
#include "common/os/user_directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/os/home_directory.h"

namespace {

std::string xdg_directory(const char* variable, const char* below_home) {
  const char* value = getenv(variable);
  // A relative value counts as unset and falls through to the home folder.
  if (value && value[0] == '/') return value;
  std::string home = os_home_directory();
  if (home.empty()) return {};
  return home + below_home;
}

}  // namespace

std::string os_user_state_directory() { return xdg_directory("XDG_STATE_HOME", "/.local/state"); }

std::string os_user_config_directory() { return xdg_directory("XDG_CONFIG_HOME", "/.config"); }

int os_make_private_directories(const std::string& path) {
  if (path.empty()) return ENOENT;
  size_t position = 0;
  while (position != std::string::npos) {
    // Each round takes a longer prefix: "/a/b" gives "/a", then "/a/b", where find returns npos
    // and ends the loop.
    position = path.find('/', position + 1);
    std::string step = path.substr(0, position);
    if (step.empty() || step == "/") continue;
    if (mkdir(step.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return errno;
    struct stat st;
    // stat follows symbolic links, so a link to a folder passes.
    if (stat(step.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}
