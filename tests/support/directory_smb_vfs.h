// An SmbVfs over a real directory of this machine: the file system that
// the share tool serves to real SMB clients, and that tests use where a
// real file system matters.
//
// Nodes are inode numbers; the root is the served directory's. The file
// system remembers under which path below the root it met each node (by a
// lookup, a creation or a listing) and finds the node again by walking
// that path; a node that is no longer there, or whose path now leads to
// another inode, is not found.
//
// Containment: every walk starts at a descriptor of the root and opens one
// component at a time with openat and O_NOFOLLOW, and names must be single
// components (not empty, ".", "..", nor holding '/' or a zero byte). A
// symbolic link inside the directory is shown as a link and can be read
// with readlink, but no operation ever follows one, so neither ".." nor a
// link leads to a file outside the directory.
//
// Extended attributes (named streams and the DOS attribute word among
// them) are kept as the file's "user." attributes: the attribute N is
// stored as "user.N", and only "user." attributes are listed.
//
// What this machine cannot record is left out: creation and change times
// cannot be set (setattr ignores them), and closing a handle leaves the
// modification time as the writes made it, whatever keep_mtime says.
// Reads and writes answer at once, never pending, unless reads are
// delayed (delay_reads): each read then answers pending and is carried out
// after the delay on a thread of the file system's own, which sends the
// answer through the router, as a read waiting for a download is answered
// in the mounts. That exercises the server's pending path with real
// clients.
//
// Thread safety: any operation from any thread; a mutex guards the path
// and handle maps, never held during a system call on a file. The delayed
// reads have a mutex of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vemrafs/mount/smb/smb_vfs.h"

class DirectorySmbVfs : public SmbVfs {
 public:
  // Serves the directory at root, named label. Null, with a message in
  // *error, when root cannot be opened as a directory.
  static std::unique_ptr<DirectorySmbVfs> open_root(const std::string& root, const std::string& label,
                                                    std::string* error);
  ~DirectorySmbVfs() override;

  // From now on every read answers SMB_VFS_PENDING and its answer goes to
  // router delay_us later: the bytes read (deliver_read), or the error
  // (deliver_error). read_blocking still answers at once. Call before
  // serving.
  void delay_reads(uint64_t delay_us, SmbAsyncRouter* router);

  uint64_t root() override;
  SmbVfsStatus lookup(uint64_t parent, ConstArray<char> name, uint64_t* node, FsccFileInfo* info) override;
  SmbVfsStatus getattr(uint64_t node, FsccFileInfo* info) override;
  SmbVfsStatus setattr(uint64_t node, const SmbSetAttrs& attrs) override;
  SmbVfsStatus create(uint64_t parent, ConstArray<char> name, bool directory, uint64_t* node,
                      FsccFileInfo* info) override;
  SmbVfsStatus remove(uint64_t parent, ConstArray<char> name, bool directory) override;
  SmbVfsStatus rename(uint64_t old_parent, ConstArray<char> old_name, uint64_t new_parent,
                      ConstArray<char> new_name) override;
  SmbVfsStatus open(uint64_t node, bool write, bool directory, uint64_t* handle) override;
  SmbVfsStatus release(uint64_t handle, bool keep_mtime) override;
  SmbVfsStatus flush(uint64_t handle, bool keep_mtime) override;
  SmbVfsStatus flush_metadata(uint64_t handle) override;
  SmbVfsStatus read(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink, void* sink_context,
                    uint64_t* count, const SmbIoContext& io) override;
  SmbVfsStatus write(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length, uint64_t* count,
                     const SmbIoContext& io) override;
  SmbVfsStatus read_blocking(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink, void* sink_context,
                             uint64_t* count) override;
  SmbVfsStatus symlink(uint64_t parent, ConstArray<char> name, ConstArray<char> target, uint64_t* node,
                       FsccFileInfo* info) override;
  SmbVfsStatus readlink(Allocator* allocator, uint64_t node, ConstArray<char>* target) override;
  SmbVfsStatus getxattr(uint64_t node, ConstArray<char> name, DynamicArray<uint8_t>* value) override;
  SmbVfsStatus setxattr(uint64_t node, ConstArray<char> name, ConstArray<uint8_t> value) override;
  SmbVfsStatus removexattr(uint64_t node, ConstArray<char> name) override;
  SmbVfsStatus listxattr(uint64_t node, DynamicArray<ConstArray<char>>* names) override;
  SmbVfsStatus list(uint64_t node, std::vector<SmbDirEntry>* entries) override;
  FsccVolumeInfo volume_info() override;

 private:
  // An owned descriptor, closed when it goes.
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    int get() const { return fd_; }
    int release() {
      int fd = fd_;
      fd_ = -1;
      return fd;
    }

   private:
    int fd_ = -1;
  };
  // Where a node is: a descriptor of its directory and its name there; for
  // the root, no directory and an empty name.
  struct Place {
    Fd directory;
    std::string name;
  };

  struct DelayedReads;

  DirectorySmbVfs(int root_fd, uint64_t root_ino, std::string label);
  // Reads up to length bytes at offset into *bytes (resized to what came).
  SmbVfsStatus read_now(uint64_t handle, uint64_t offset, uint64_t length, std::vector<uint8_t>* bytes) const;
  // Reads up to length bytes at offset into out; *done: how many came.
  SmbVfsStatus read_into(uint64_t handle, uint64_t offset, uint64_t length, uint8_t* out, uint64_t* done) const;

  // The node's remembered path, or false.
  bool path_of(uint64_t node, std::string* path) const;
  void remember(uint64_t node, const std::string& path);
  // After a rename: every remembered path at or below from moves to to.
  void move_paths(const std::string& from, const std::string& to);
  void forget(uint64_t node);
  std::shared_ptr<Fd> handle_fd(uint64_t handle) const;

  // Opens the directory of each component of path in turn, from the root,
  // never following a link: the directory the path names.
  SmbVfsStatus walk(const std::string& path, Fd* directory) const;
  // The directory node itself, opened for walking (O_PATH).
  SmbVfsStatus open_directory(uint64_t node, Fd* directory, std::string* path) const;
  // The node's place, checked to still hold the node.
  SmbVfsStatus place_of(uint64_t node, Place* place, struct stat* st) const;
  // The path through which the xattr calls reach the place without
  // following its last component (the root's: its descriptor).
  std::string xattr_path(const Place& place) const;
  SmbVfsStatus read_xattr(const std::string& path, bool follow, const std::string& name,
                          std::vector<uint8_t>* value) const;

  int root_fd_;
  uint64_t root_ino_;
  std::string label_;

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, std::string> paths_;  // node -> path below the root ("" for the root)
  // handle -> open descriptor, shared with the calls using it so that a
  // release during a read closes it only after the read.
  std::map<uint64_t, std::shared_ptr<Fd>> handles_;
  uint64_t next_handle_ = 1;
  // Set by delay_reads.
  std::unique_ptr<DelayedReads> delayed_;
};
