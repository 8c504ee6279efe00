// FileIdentity: which file a descriptor is, beyond its name: its device,
// inode number and birth time. A file made anew under the same name, or
// in the place of a deleted one that left its inode number free, has
// another identity; a file written, grown or renamed keeps its own.
//
// Also the machine's boot id and single-byte advisory locks, the other
// facts a record kept beside a file needs to say whether it still speaks
// of the same file, in the same run of the system, and who keeps it.
//
// Thread safety: reentrant; no shared state.
#pragma once

#include <cstdint>
#include <string>

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  // Nanoseconds since the epoch; 0 where the file system records no birth
  // time (then device and inode alone tell files apart).
  int64_t birth_ns = 0;

  bool operator==(const FileIdentity& other) const = default;
  bool operator<(const FileIdentity& other) const;
};

// False (errno set) when fd cannot be examined.
bool file_identity(int fd, FileIdentity* identity);

// Whether an identity recorded before a restart of the system names the
// file examined now. A restart keeps a file's inode number and birth time
// but may number its device anew (device-mapper and LVM minors, the order
// disks are found in, btrfs subvolumes, network mounts), so the device
// counts only where a birth time is missing:
//   SAME     both have a birth time and inode and birth time agree, or
//            device and inode agree;
//   OTHER    both have a birth time and they differ: another file;
//   UNKNOWN  no birth time to go by and the device or the inode differs:
//            the identity cannot tell.
enum class SameFile { SAME, OTHER, UNKNOWN };
SameFile same_file_after_restart(const FileIdentity& recorded, const FileIdentity& now);

// The kernel's id of the running boot (/proc/sys/kernel/random/boot_id,
// 36 characters), drawn anew at every start of the system: two readings
// differ exactly when the machine restarted or crashed in between. Empty
// when it cannot be read.
std::string current_boot_id();

// Advisory write locks on single bytes of a file, owned by the open file
// description: the holder's other descriptors of the same file do not
// share them, and the kernel drops them when the holder closes its file or
// dies however it dies.
enum class ByteLock { TAKEN, HELD_ELSEWHERE, FAILED };
// REQUIRES: fd is open for writing. With `wait`, waits while another
// holds the byte.
ByteLock lock_byte(int fd, uint64_t byte, bool wait);
void unlock_byte(int fd, uint64_t byte);
