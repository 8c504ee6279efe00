// FileIdentity: which file a descriptor is, beyond its name: its device,
// inode number and birth time. A file made anew under the same name, or
// in the place of a deleted one that left its inode number free, has
// another identity; a file written, grown or renamed keeps its own.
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
