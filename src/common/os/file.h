// OSFile: the program's file and directory layer over POSIX descriptors.
//
// A thin wrapper: every operation reports success as a bool (or a byte
// count, -1 on failure) and leaves the reason in errno; none of them logs,
// retries or throws. Callers decide what a failure means.
//
// Creation is always exclusive: `create` and `create_directory` fail on an
// existing path and never replace anything. The program's own files are made
// readable and writable by their owner only (0600, directories 0700), since
// they hold cached drive contents, logs and tokens.
//
// Ranges are half-open byte offsets [start, end); end below start is a
// caller error caught by an assertion. Names from `read_directory` are bare
// entry names, each a terminated copy in the caller's allocator.
//
// Thread safety: the operations keep no state of their own. Several threads
// may use one descriptor for positioned reads and writes; everything else
// about a shared file is the owner's business.
#pragma once

#include <dirent.h>

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "common/os/path.h"

struct OSFile {
  enum Mode : int32_t { READ = 0, READ_WRITE = 1 };
  enum FsyncMode : int32_t { NORMAL = 0, FULL = 1 };

  // Permissions of what the program creates.
  static constexpr unsigned CREATE_FILE_PERMISSIONS = 0600;
  static constexpr unsigned CREATE_DIRECTORY_PERMISSIONS = 0700;
  // Block size of the byte copy in `copy`.
  static constexpr uint64_t COPY_BLOCK_SIZE = 16384;

  // What a path is, from the whole type field of its mode.
  enum FileType : uint8_t { REGULAR = 0, DIRECTORY = 1, SYMLINK = 2, OTHER = 3 };

  struct Attr {
    // 0 file, 1 directory, 2 other. Decided on single mode bits: the regular
    // bit also marks symbolic links and sockets (0), the directory bit also
    // block devices (1). Callers that must tell these apart read file_type.
    uint32_t kind;
    FileType file_type;
    bool is_executable;  // the owner-execute bit
    int64_t size;
    // Milliseconds since the Unix epoch. time_created is the birth time
    // where the file system records one, else the status-change time.
    int64_t time_created;
    int64_t time_changed;
    int64_t time_modified;
    int64_t time_accessed;
    // The file's inode number on its file system: another number at the
    // same path means the file there was replaced.
    uint64_t inode;
  };

  // An open directory read entry by entry; lives in the caller's allocator.
  struct DirReader {
    DIR* dir;

    // The next entry name other than "." and "..", a terminated copy in the
    // allocator; false at the end of the stream (which stays open).
    // REQUIRES: not done.
    bool next(Allocator* allocator, OSPath* name);
    // Closes the stream; a second call does nothing.
    void done();
  };

  int32_t fd = -1;

  explicit operator bool() const { return fd != -1; }

  // Opens a new file read-write; fails when the path exists (EEXIST). On
  // failure *file is left as it was.
  static bool create(OSFile* file, OSPath path);
  // Opens an existing file; READ opens read-only, any other mode read-write.
  // On failure *file is left as it was.
  static bool open(OSFile* file, OSPath path, Mode mode);
  // Opens an existing file read-only; a symbolic link as the last component
  // is not followed and fails (ELOOP). On failure *file is left as it was.
  static bool open_no_follow(OSFile* file, OSPath path);
  // Marks the file closed, then closes the old descriptor; closing a closed
  // file does nothing.
  static void close(OSFile* file);
  static bool unlink(OSPath path);

  static bool size_of(OSFile file, uint64_t* size);
  // Allocated blocks in bytes.
  static bool size_on_disk(OSFile file, uint64_t* size);
  // One positioned call each; a short count is returned as it is; -1 on
  // failure.
  static int64_t read(OSFile file, uint64_t start, uint64_t end, void* buffer);
  static int64_t write(OSFile file, uint64_t start, uint64_t end, const void* buffer);
  // Makes the file at least end bytes long (a hole; nothing is reserved) and
  // never shrinks it. end - start on success, -1 on failure.
  static int64_t fallocate(OSFile file, uint64_t start, uint64_t end);
  // Grows or shrinks; new bytes read as zero.
  static bool truncate(OSFile file, uint64_t length);
  // FULL asks for the data to reach the device; where the file system does
  // not support that it falls back to a plain fsync.
  static bool fsync(OSFile file, FsyncMode mode);
  // Whether a plain fsync already does what FULL asks (the data reaches the
  // device): then a file fsynced once needs no FULL flush afterwards.
  static bool fsync_reaches_device();
  // Starts writing the dirty pages of [start, end) to the disk and returns
  // without waiting for them (it may wait for room in the device's queue).
  // Only a hint: a later fsync still decides what is on the disk. False
  // where the system has no such call or the call failed.
  static bool start_writeback(OSFile file, uint64_t start, uint64_t end);

  // These inspect the path itself: a symbolic link is neither a directory
  // nor followed (a link counts as a file, see Attr::kind).
  static bool dir_exists(OSPath path);
  static bool file_exists(OSPath path, uint64_t* size = nullptr);

  // Which file a name reaches: equal ids are one file, whatever the names.
  struct FileId {
    uint64_t device;
    uint64_t inode;
    bool operator==(const FileId&) const = default;
  };
  // True only when the path itself is a regular file (a symbolic link is
  // neither followed nor one), giving its id.
  static bool regular_file_id(OSPath path, FileId* id);

  // Removes an empty directory.
  static bool rmdir(OSPath path);
  // One directory, no parents; an existing directory is a failure.
  static bool create_directory(OSPath path);
  // Narrows the path's permissions to its owner (CREATE_FILE_PERMISSIONS,
  // or CREATE_DIRECTORY_PERMISSIONS for a directory), for what an older
  // version or another program made more open. A symbolic link is followed.
  static bool restrict_to_owner(OSPath path, bool directory);
  // All entry names at once, in the order the system gives them. On failure
  // *entries is left as it was.
  static bool read_directory(OSPath path, Allocator* allocator, ConstArray<OSPath>* entries);
  // Opens the directory for `DirReader::next`; the reader lives in the
  // allocator and must be finished with `done`.
  static bool read_directory(OSPath path, Allocator* allocator, DirReader** reader);
  // Replaces an existing target as the system does.
  static bool rename(OSPath from, OSPath to);

  static bool stat(OSFile file, Attr* attr);
  // The path itself; a symbolic link is described, not its target.
  static bool stat(OSPath path, Attr* attr);
  // Bytes available to unprivileged users on the path's file system.
  static bool available_disk_space(OSPath path, uint64_t* bytes);
  // Copies the bytes of one file (no permissions, times or attributes). An
  // existing target is overwritten; a target that is the source itself is
  // refused (EINVAL). A copy that fails part way removes the target.
  static bool copy(OSPath from, OSPath to);
};
