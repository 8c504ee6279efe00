/*
 * Answers questions about a process from its entries under /proc, and sends it the termination
 * signal. The queries keep no state between calls and return false both when the answer is no and
 * when the entry cannot be read, so false does not prove the opposite.
 */
#include "common/os/process_inspection.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <csignal>

namespace {

std::string proc_path(uint64_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

}  // namespace

bool process_executable_path(uint64_t pid, std::string* path) {
  // A pid_t is an int, so ids beyond INT_MAX cannot name a process.
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return false;
  char buffer[PATH_MAX];
  ssize_t length = readlink(proc_path(pid, "exe").c_str(), buffer, sizeof(buffer));
  // readlink adds no terminator and cuts long targets silently. A completely filled buffer may
  // therefore be a cut path and is refused.
  if (length <= 0 || length == static_cast<ssize_t>(sizeof(buffer))) return false;
  path->assign(buffer, static_cast<size_t>(length));
  return true;
}

bool process_runs_as_current_user(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return false;
  // The line "Uid:" lists the real, effective, saved and file-system user
  // ids. (The owner of /proc/<pid> is no guide: a process that changed
  // its user shows as root there.)
  std::ifstream status(proc_path(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    // substr(4) drops "Uid:", and the stream skips the tabs between the numbers. One id that
    // differs settles the answer.
    std::istringstream ids(line.substr(4));
    uint64_t id = 0;
    int count = 0;
    while (ids >> id) {
      if (id != geteuid()) return false;
      ++count;
    }
    // A line without any readable number must not pass as a match.
    return count > 0;
  }
  return false;
}

bool process_has_file_open(uint64_t pid, const std::string& path) {
  if (pid == 0) return false;
  struct stat wanted;
  if (stat(path.c_str(), &wanted) != 0) return false;
  std::string directory = proc_path(pid, "fd");
  DIR* descriptors = opendir(directory.c_str());
  if (!descriptors) return false;
  bool found = false;
  while (dirent* entry = readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    struct stat open_file;
    // stat follows the descriptor's link to the open file itself.
    if (stat((directory + "/" + entry->d_name).c_str(), &open_file) != 0) continue;
    // Inode numbers are unique only within one device, so both values must match.
    if (open_file.st_dev == wanted.st_dev && open_file.st_ino == wanted.st_ino) {
      found = true;
      break;
    }
  }
  closedir(descriptors);
  return found;
}

uint64_t current_process_id() { return static_cast<uint64_t>(getpid()); }

uint32_t current_user_id() { return static_cast<uint32_t>(geteuid()); }

bool terminate_process(uint64_t pid) {
  // For kill, 0 means the caller's own process group and negative ids mean groups or, with -1,
  // every process it may signal. The range check keeps a converted id from becoming one of these.
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return false;
  return kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}
