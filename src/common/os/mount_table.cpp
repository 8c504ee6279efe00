/*
 * Turns the kernel's mount listing into entries with decoded strings, and unmounts by system call.
 * Reading goes line by line: a line is cut into space-separated fields, the needed ones are
 * unescaped, and lines that do not parse are skipped. A look-up reads the whole table afresh, so
 * it reflects the mounts at the time of that call.
 */
#include "common/os/mount_table.h"

#include <sys/mount.h>

#include <cerrno>
#include <fstream>

namespace {

constexpr const char kMountInfoPath[] = "/proc/self/mountinfo";

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The next space-separated field of rest, which is advanced past it.
std::string_view next_field(std::string_view* rest) {
  // The previous call leaves rest starting at the space that ended its field, so leading spaces
  // are skipped first.
  size_t start = rest->find_first_not_of(' ');
  if (start == std::string_view::npos) {
    *rest = {};
    return {};
  }
  size_t end = rest->find(' ', start);
  std::string_view field = rest->substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  *rest = end == std::string_view::npos ? std::string_view{} : rest->substr(end);
  return field;
}

}  // namespace

std::string os_mountinfo_unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The bound i + 3 < size keeps all three digit reads inside the field. "\040" gives 0 * 64 + 4
    // * 8 + 0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) && is_octal_digit(field[i + 2]) &&
        is_octal_digit(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(value & 0xFF));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool os_mountinfo_parse_line(std::string_view line, OSMountEntry* out) {
  // mount-id parent-id major:minor root mount-point options [optional...] - fs-type source super-options
  std::string_view rest = line;
  std::string_view fields[6];
  for (std::string_view& field : fields) {
    field = next_field(&rest);
    if (field.empty()) return false;
  }
  std::string_view field;
  // The number of optional fields varies and may be zero, so only the lone "-" tells where the
  // file system type follows. A line that ends before it is rejected.
  do {
    field = next_field(&rest);
    if (field.empty()) return false;
  } while (field != "-");
  std::string_view fs_type = next_field(&rest);
  std::string_view source = next_field(&rest);
  if (fs_type.empty() || source.empty()) return false;
  // Nothing is stored before this point, so a rejected line leaves *out untouched.
  out->mount_point = os_mountinfo_unescape(fields[4]);
  out->fs_type = os_mountinfo_unescape(fs_type);
  out->source = os_mountinfo_unescape(source);
  return true;
}

bool os_mount_table_read(std::vector<OSMountEntry>* out) {
  std::ifstream table(kMountInfoPath);
  if (!table) return false;
  out->clear();
  std::string line;
  OSMountEntry entry;
  while (std::getline(table, line)) {
    if (os_mountinfo_parse_line(line, &entry)) out->push_back(entry);
  }
  return true;
}

bool os_mount_table_find(std::string_view path, OSMountEntry* out) {
  std::vector<OSMountEntry> entries;
  if (!os_mount_table_read(&entries)) return false;
  // Walking from the end meets the topmost of several mounts at the same path first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->mount_point == path) {
      *out = *it;
      return true;
    }
  }
  return false;
}

bool os_unmount_force(const char* path, int* force_errno, int* detach_errno) {
  *force_errno = 0;
  *detach_errno = 0;
  if (::umount2(path, MNT_FORCE) == 0) return true;
  *force_errno = errno;
  // When this succeeds the result is true, yet *force_errno still holds the reason the forced
  // attempt was refused.
  if (::umount2(path, MNT_DETACH) == 0) return true;
  *detach_errno = errno;
  return false;
}
