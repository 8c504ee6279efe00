// The system's table of mounted file systems, and unmounting.
//
// The table is read from /proc/self/mountinfo, one line per mount. Its mount
// points and sources escape space, tab, newline and backslash as a
// backslash and three octal digits ("\040"); the entries here hold the
// decoded bytes, so they compare with paths as the program wrote them.
//
// Unmounting never runs a program: it is the umount2 system call, first
// forced (MNT_FORCE, which for FUSE aborts the connection to the file
// system's process so that a dead or hung one cannot block it) and, when
// that is refused (a busy volume), detached lazily (MNT_DETACH).
//
// Thread safety: no shared state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct OSMountEntry {
  std::string mount_point;  // decoded
  std::string fs_type;      // "tmpfs", "fuse.vemrafs", ...
  std::string source;       // decoded; the FUSE fsname
};

// The bytes of a mountinfo field with its octal escapes decoded. A
// backslash not followed by three octal digits stays as it is.
std::string os_mountinfo_unescape(std::string_view field);

// One line of /proc/self/mountinfo; false when it does not have the
// fields of one.
bool os_mountinfo_parse_line(std::string_view line, OSMountEntry* out);

// Every mount of this process's view, in the table's order (a later entry
// at the same mount point is mounted over an earlier one). False when the
// table cannot be read.
bool os_mount_table_read(std::vector<OSMountEntry>* out);

// The topmost mount at exactly path (byte for byte); false when nothing is
// mounted there or the table cannot be read.
bool os_mount_table_find(std::string_view path, OSMountEntry* out);

// Unmounts what is mounted at path: forced, then, when the forced unmount
// is refused, detached. True when one of them succeeded; otherwise false
// with the errno of the forced and of the detached attempt.
bool os_unmount_force(const char* path, int* force_errno, int* detach_errno);
