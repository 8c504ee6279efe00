// Whether a file's bytes are on the disk, as the kernel itself tells: the
// pages of the file it still holds dirty or is writing back (the cachestat
// call, Linux 6.5 and later). A file with none has nothing a power loss
// could take. An independent check of what the code under test claims to
// have synced.
//
// Thread safety: any thread.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace unwritten_pages_detail {

struct Range {
  uint64_t offset;
  uint64_t length;  // 0: to the end of the file
};
struct Stat {
  uint64_t cached;
  uint64_t dirty;
  uint64_t writeback;
  uint64_t evicted;
  uint64_t recently_evicted;
};
constexpr long kCachestat = 451;

}  // namespace unwritten_pages_detail

// The pages of the file at path not yet on the disk; empty when the file
// cannot be opened or the kernel has no cachestat.
inline std::optional<uint64_t> unwritten_pages(const std::string& path) {
  using namespace unwritten_pages_detail;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Range range{0, 0};
  Stat stat{};
  const long rc = ::syscall(kCachestat, fd, &range, &stat, 0);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return stat.dirty + stat.writeback;
}
