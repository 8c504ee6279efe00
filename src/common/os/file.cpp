/*
 * Wraps the POSIX file calls behind OSFile, a handle on one descriptor, and turns each OSPath into
 * a terminated string in stack scratch space that lasts for the call. Failures come back as false
 * or a negative number with the reason in errno, so cleanup after an error runs under ErrnoKeeper.
 * Type and attribute queries by path do not follow a final symbolic link. The copy routine is
 * built from the other operations here.
 */
#include "common/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/base/defer.h"
#include "abstract/base/dynamic_array.h"
#include "common/os/sync_failures.h"

namespace {

// Stack space for the terminated copy of a path; longer paths spill to the
// heap of the scratch allocator.
constexpr size_t kPathScratchSize = 256;
constexpr size_t kLongPathScratchSize = 1024;
// Entries that read_directory collects on the stack before growing.
constexpr uint64_t kDirectoryInlineEntries = 64;

const char* terminated(Allocator* scratch, OSPath path) { return OSPath::to_c_string(scratch, path); }

// Keeps errno across cleanup calls so that callers see the failing call's
// reason.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

// Drops what is below a millisecond. Times before 1970 work because tv_nsec counts forward from
// tv_sec: half a second before the epoch is -1 and 500000000, so -1000 + 500 = -500.
int64_t to_milliseconds(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000 + static_cast<int64_t>(t.tv_nsec) / 1000000;
}

void fill_attr(const struct statx& sx, OSFile::Attr* attr) {
  // Single bits of the type field, as the callers expect: symbolic links
  // and sockets carry the regular bit, block devices the directory bit.
  if (sx.stx_mode & S_IFREG) {
    // The order of the tests matters: a socket (0140000) holds both the regular bit (0100000) and
    // the directory bit (0040000), and gets 0 because the regular bit is tested first.
    attr->kind = 0;
  } else if (sx.stx_mode & S_IFDIR) {
    attr->kind = 1;
  } else {
    attr->kind = 2;
  }
  // Compares the whole type field, so a symbolic link is SYMLINK here although its kind above is
  // 0.
  switch (sx.stx_mode & S_IFMT) {
    case S_IFREG:
      attr->file_type = OSFile::REGULAR;
      break;
    case S_IFDIR:
      attr->file_type = OSFile::DIRECTORY;
      break;
    case S_IFLNK:
      attr->file_type = OSFile::SYMLINK;
      break;
    default:
      attr->file_type = OSFile::OTHER;
      break;
  }
  attr->is_executable = (sx.stx_mode & S_IXUSR) != 0;
  attr->size = static_cast<int64_t>(sx.stx_size);
  attr->time_changed = to_milliseconds(sx.stx_ctime);
  attr->time_modified = to_milliseconds(sx.stx_mtime);
  attr->time_accessed = to_milliseconds(sx.stx_atime);
  // Not every file system records a birth time.
  attr->time_created = (sx.stx_mask & STATX_BTIME) ? to_milliseconds(sx.stx_btime) : attr->time_changed;
  attr->inode = sx.stx_ino;
}

bool statx_into(int dirfd, const char* path, int flags, OSFile::Attr* attr) {
  struct statx sx;
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  fill_attr(sx, attr);
  return true;
}

bool lstat_mode(OSPath path, mode_t* mode, uint64_t* size) {
  AllocatorFixed<kPathScratchSize> scratch;
  struct stat st;
  if (::lstat(terminated(&scratch, path), &st) != 0) return false;
  *mode = st.st_mode;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Inode numbers are unique only within one file system, so the device has to match as well.
bool same_file(OSFile a, OSFile b) {
  struct stat sa, sb;
  if (fstat(a.fd, &sa) != 0 || fstat(b.fd, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// O_EXCL makes an existing name, even a dangling symbolic link, fail with EEXIST; copy relies on
// this to never mistake an existing target for a new one.
bool OSFile::create(OSFile* file, OSPath path) {
  AllocatorFixed<kPathScratchSize> scratch;
  int fd = ::open(terminated(&scratch, path), O_RDWR | O_CREAT | O_EXCL, CREATE_FILE_PERMISSIONS);
  if (fd < 0) return false;
  file->fd = fd;
  return true;
}

bool OSFile::open(OSFile* file, OSPath path, Mode mode) {
  AllocatorFixed<kPathScratchSize> scratch;
  int flags = (mode == READ ? O_RDONLY : O_RDWR);
  int fd = ::open(terminated(&scratch, path), flags);
  if (fd < 0) return false;
  file->fd = fd;
  return true;
}

// O_NOFOLLOW covers only the last component: a symbolic link there fails with ELOOP, while links
// in the directories before it are still followed.
bool OSFile::open_no_follow(OSFile* file, OSPath path) {
  AllocatorFixed<kPathScratchSize> scratch;
  int fd = ::open(terminated(&scratch, path), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  file->fd = fd;
  return true;
}

void OSFile::close(OSFile* file) {
  int fd = file->fd;
  // Cleared first, so closing the same handle again does nothing instead of closing a number the
  // system may have reused.
  file->fd = -1;
  if (fd != -1) ::close(fd);
}

bool OSFile::unlink(OSPath path) {
  AllocatorFixed<kPathScratchSize> scratch;
  return ::unlink(terminated(&scratch, path)) == 0;
}

bool OSFile::size_of(OSFile file, uint64_t* size) {
  struct stat st;
  if (fstat(file.fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Counts allocated space, so a sparse file can report less than size_of does. st_blocks is in
// units of 512 bytes: 8 blocks give 8 << 9 = 4096.
bool OSFile::size_on_disk(OSFile file, uint64_t* size) {
  struct stat st;
  if (fstat(file.fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_blocks) << 9;
  return true;
}

// Reads the half-open range [start, end) without moving the descriptor's own offset; 100 to 150
// asks for 50 bytes at offset 100. The result may be fewer bytes than asked.
int64_t OSFile::read(OSFile file, uint64_t start, uint64_t end, void* buffer) {
  VEMRAFS_ASSERT_MSG(end >= start, "offset_max >= offset_min");
  return pread(file.fd, buffer, end - start, static_cast<off_t>(start));
}

int64_t OSFile::write(OSFile file, uint64_t start, uint64_t end, const void* buffer) {
  VEMRAFS_ASSERT_MSG(end >= start, "offset_max >= offset_min");
  return pwrite(file.fd, buffer, end - start, static_cast<off_t>(start));
}

// Only extends the length, through ftruncate, and reserves no disk blocks; it does not shrink a
// longer file. The result is the length of the range even when nothing changed: 50 to 80 in a file
// of 100 bytes returns 30.
int64_t OSFile::fallocate(OSFile file, uint64_t start, uint64_t end) {
  VEMRAFS_ASSERT_MSG(end >= start, "offset_max >= offset_min");
  uint64_t size;
  if (!size_of(file, &size)) return -1;
  if (size < end && ftruncate(file.fd, static_cast<off_t>(end)) != 0) return -1;
  return static_cast<int64_t>(end - start);
}

bool OSFile::truncate(OSFile file, uint64_t length) {
  return ftruncate(file.fd, static_cast<off_t>(length)) == 0;
}

bool OSFile::fsync(OSFile file, FsyncMode mode) {
#ifdef F_FULLFSYNC
  // Pushes the file's data through the device's own cache too. Linux's
  // fsync already does that, so the full flush is the plain one there.
  if (mode == FULL && !SyncFailures::failed_before(file.fd)) {
    if (fcntl(file.fd, F_FULLFSYNC) == 0) return true;
    // File systems without the full flush fall back to the plain one.
    if (errno != ENOTSUP && errno != EINVAL) return false;
  }
#else
  (void)mode;
#endif
  // A failure is remembered: no later fsync of the file passes for a good one.
  const int error = SyncFailures::sync(SyncFailures::Kind::FSYNC, file.fd, nullptr, 0, "file");
  // The result of sync is an error number with 0 for success, so a good fsync leaves errno at 0.
  errno = error;
  return error == 0;
}

bool OSFile::fsync_reaches_device() {
#ifdef F_FULLFSYNC
  return false;
#else
  return true;
#endif
}

bool OSFile::start_writeback(OSFile file, uint64_t start, uint64_t end) {
  // An empty range must stop here: sync_file_range takes a length of 0 to mean everything up to
  // the end of the file.
  if (end <= start) return true;
#ifdef __linux__
  // Starts the writing without waiting for it and flushes no metadata, so success does not mean
  // the data is durable.
  return sync_file_range(file.fd, static_cast<off_t>(start), static_cast<off_t>(end - start),
                         SYNC_FILE_RANGE_WRITE) == 0;
#else
  return false;
#endif
}

bool OSFile::dir_exists(OSPath path) {
  mode_t mode;
  return lstat_mode(path, &mode, nullptr) && (mode & S_IFDIR);
}

bool OSFile::file_exists(OSPath path, uint64_t* size) {
  mode_t mode;
  uint64_t file_size;
  if (!lstat_mode(path, &mode, &file_size) || !(mode & S_IFREG)) return false;
  if (size) *size = file_size;
  return true;
}

bool OSFile::regular_file_id(OSPath path, FileId* id) {
  AllocatorFixed<kPathScratchSize> scratch;
  struct stat st;
  // S_ISREG compares the whole type field, so a symbolic link is refused although its mode
  // contains the regular bit.
  if (::lstat(terminated(&scratch, path), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool OSFile::rmdir(OSPath path) {
  AllocatorFixed<kPathScratchSize> scratch;
  return ::rmdir(terminated(&scratch, path)) == 0;
}

bool OSFile::create_directory(OSPath path) {
  AllocatorFixed<kPathScratchSize> scratch;
  return ::mkdir(terminated(&scratch, path), CREATE_DIRECTORY_PERMISSIONS) == 0;
}

bool OSFile::restrict_to_owner(OSPath path, bool directory) {
  AllocatorFixed<kPathScratchSize> scratch;
  return ::chmod(terminated(&scratch, path), directory ? CREATE_DIRECTORY_PERMISSIONS : CREATE_FILE_PERMISSIONS) == 0;
}

// The result array comes from the caller's allocator once the scan has given the count, because
// names lives only in this call. Entries keep the order of readdir, which is not sorted.
bool OSFile::read_directory(OSPath path, Allocator* allocator, ConstArray<OSPath>* entries) {
  AllocatorFixed<kPathScratchSize> scratch;
  DIR* dir = opendir(terminated(&scratch, path));
  if (!dir) return false;
  DynamicArrayFixed<OSPath, kDirectoryInlineEntries> names;
  while (struct dirent* entry = readdir(dir)) {
    if (is_dot_entry(entry->d_name)) continue;
    names.push_back(OSPath::from_c_string(allocator, entry->d_name));
  }
  closedir(dir);
  Array<OSPath> out = allocator->alloc_array<OSPath>(names.size);
  for (uint64_t i = 0; i < names.size; ++i) out[i] = names[i];
  *entries = out;
  return true;
}

// The reader lives in the caller's allocator but owns an open directory stream: the caller must
// end with done, which closes the stream and does not free the reader's memory.
bool OSFile::read_directory(OSPath path, Allocator* allocator, DirReader** reader) {
  AllocatorFixed<kPathScratchSize> scratch;
  DIR* dir = opendir(terminated(&scratch, path));
  if (!dir) return false;
  auto* made = allocator->alloc_type<DirReader>(sizeof(DirReader));
  made->dir = dir;
  *reader = made;
  return true;
}

bool OSFile::DirReader::next(Allocator* allocator, OSPath* name) {
  VEMRAFS_ASSERT_MSG(dir != nullptr, "reader->dir != nullptr");
  while (struct dirent* entry = readdir(dir)) {
    if (is_dot_entry(entry->d_name)) continue;
    *name = OSPath::from_c_string(allocator, entry->d_name);
    return true;
  }
  return false;
}

void OSFile::DirReader::done() {
  if (dir) closedir(dir);
  // Makes a second done harmless and lets the assertion in next catch a read after it.
  dir = nullptr;
}

bool OSFile::rename(OSPath from, OSPath to) {
  AllocatorFixed<kPathScratchSize> scratch;
  return ::rename(terminated(&scratch, from), terminated(&scratch, to)) == 0;
}

bool OSFile::stat(OSFile file, Attr* attr) { return statx_into(file.fd, "", AT_EMPTY_PATH, attr); }

bool OSFile::stat(OSPath path, Attr* attr) {
  AllocatorFixed<kLongPathScratchSize> scratch;
  return statx_into(AT_FDCWD, terminated(&scratch, path), AT_SYMLINK_NOFOLLOW, attr);
}

// f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize: 1000
// blocks of 4096 give 4096000 bytes.
bool OSFile::available_disk_space(OSPath path, uint64_t* bytes) {
  AllocatorFixed<kPathScratchSize> scratch;
  struct statvfs vfs;
  if (statvfs(terminated(&scratch, path), &vfs) != 0) return false;
  *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}

bool OSFile::copy(OSPath from, OSPath to) {
  AllocatorFixed<kLongPathScratchSize> scratch;
  OSPath source_path = OSPath::from_string(&scratch, from);
  OSPath target_path = OSPath::from_string(&scratch, to);

  OSFile source;
  if (!open(&source, source_path, READ)) return false;
  // Closes the source on every return below, keeping the errno that the failing step set.
  DEFER { ErrnoKeeper keep; close(&source); };
  uint64_t size;
  if (!size_of(source, &size)) return false;

  OSFile target;
  // Only a target that existed before can be the source under another name, so the same_file check
  // is needed just when create fails.
  if (!create(&target, target_path)) {
    if (!open(&target, target_path, READ_WRITE)) return false;
    // Truncating the source itself would destroy the only copy of its data.
    if (same_file(source, target)) {
      close(&target);
      errno = EINVAL;
      return false;
    }
    // Without this, an old target longer than the source would keep its tail after the copied
    // bytes.
    if (!truncate(target, 0)) {
      ErrnoKeeper keep;
      close(&target);
      return false;
    }
  }

  uint8_t block[COPY_BLOCK_SIZE];
  // The size was read once, so bytes appended to the source meanwhile are not copied. With a size
  // of two and a half blocks the third pass ends at size; an empty source runs no pass and leaves
  // an empty target.
  for (uint64_t offset = 0; offset < size; offset += COPY_BLOCK_SIZE) {
    uint64_t end = offset + COPY_BLOCK_SIZE < size ? offset + COPY_BLOCK_SIZE : size;
    int64_t expected = static_cast<int64_t>(end - offset);
    // A short read or write counts as a failure too, for instance when the source shrank during
    // the copy.
    if (read(source, offset, end, block) != expected || write(target, offset, end, block) != expected) {
      ErrnoKeeper keep;
      close(&target);
      // Removes the partial target, even one that existed before the copy, since its old content
      // is already gone.
      unlink(target_path);
      return false;
    }
  }
  close(&target);
  return true;
}
