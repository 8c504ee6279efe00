/*
 * Keeps a list of paths as a JSON file in the user's configuration folder. Loading never reports a
 * problem: a missing, unparsable or differently shaped file gives an empty list, just like a
 * stored empty one. Storing writes a temporary file and renames it over the old one, so a failed
 * write leaves the previous list in place.
 */
#include "vemrafs-finder-sync-ext/last_mount_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/os/user_directories.h"

std::string JsonLastMountPathsStore::default_path() {
  std::string config = os_user_config_directory();
  if (config.empty()) return {};
  return config + "/vemrafs/finder-sync.json";
}

std::vector<std::string> JsonLastMountPathsStore::load() {
  std::vector<std::string> paths;
  if (path_.empty()) return paths;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return paths;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // ends in the empty list.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return paths;
  auto found = document.find(LAST_MOUNT_PATHS_KEY);
  if (found == document.end() || !found->is_array()) return paths;
  for (const nlohmann::json& value : *found) {
    if (value.is_string()) paths.push_back(value.get<std::string>());
  }
  return paths;
}

bool JsonLastMountPathsStore::store(const std::vector<std::string>& paths) {
  if (path_.empty()) return false;
  size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0 && os_make_private_directories(path_.substr(0, slash)) != 0) {
    return false;
  }
  nlohmann::json document = nlohmann::json::object();
  document[LAST_MOUNT_PATHS_KEY] = paths;
  // Invalid UTF-8 in a path is replaced rather than failing the write.
  std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // In the same folder as the target, so the rename stays within one file system and replaces the
  // file in one step.
  std::string temporary = path_ + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600);
  const char* data = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // Synced before the rename, so the final name does not come to stand for data that never reached
  // the disk.
  if (ok && fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary.c_str(), path_.c_str()) != 0) ok = false;
  if (!ok) unlink(temporary.c_str());
  return ok;
}
