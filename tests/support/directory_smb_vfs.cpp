/*
 * Serves one real directory as an SmbVfs, with inode numbers as node ids. lookup, create, symlink
 * and list record the path at which they saw each inode; later calls on a node turn that path back
 * into an open parent directory plus a last name, check that the inode there is still the same,
 * and then act through the *at system calls. Opened files live in a table of handle numbers, used
 * by read, write and flush. One mutex guards both tables and is held just while they are touched.
 * Reads are answered at once, or by a background thread after delay_reads has been called.
 */
#include "support/directory_smb_vfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "vemrafs/mount/fuse_ops_dir.h"
#include "support/smb_vfs_names.h"
#include "vemrafs/mount/smb/smb_path.h"

namespace {

// Bits of the Windows file attributes, as SMB clients expect them in FsccFileInfo.
constexpr uint32_t ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t ATTRIBUTE_ARCHIVE = 0x20;
// A symbolic link shows as a reparse point with the symbolic-link tag.
constexpr uint32_t ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr uint32_t REPARSE_TAG_SYMLINK = 0xA000000C;

// FILETIME of the Unix epoch, in 100 ns units since 1601.
constexpr int64_t FILETIME_UNIX_EPOCH = 116444736000000000;
// FILETIME counts 100 ns units, so ten million make a second.
constexpr int64_t FILETIME_PER_SECOND = 10000000;

// Where the attributes of the interface live among a file's own.
constexpr const char* XATTR_NAMESPACE = "user.";

// Turns an errno value into an SMB status. ELOOP is answered here as access denied; the other
// values go to the shared mapping.
SmbVfsStatus status_from_errno(int error) {
  // A symbolic link where a file or directory was asked for (O_NOFOLLOW).
  if (error == ELOOP) return SMB_VFS_ACCESS_DENIED;
  // The shared mapping, declared outside the unnamed namespace, decides everything but ELOOP.
  return smb_status_from_errno(error);
}

// Reads errno while the return value is formed, before the destructors of the caller's local Fds
// run: their close could change it. Call it directly after the failed system call, with nothing in
// between.
SmbVfsStatus status_from_errno() { return status_from_errno(errno); }


// The root's path is the empty string, so its children get no leading slash: join("", "a") is "a",
// and join("a", "b") is "a/b". walk and place_of rely on this form.
std::string join(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

// Goes through whole milliseconds, so finer digits are cut: 1.2345678 s after the Unix epoch
// becomes 1234 ms, or 12340000 units past it. A time at or before 1601 gives 0, since FILETIME is
// unsigned here.
uint64_t filetime_from_timespec(const struct timespec& time) {
  int64_t milliseconds = static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
  int64_t filetime = milliseconds * 10000 + FILETIME_UNIX_EPOCH;
  return filetime > 0 ? static_cast<uint64_t>(filetime) : 0;
}

// The way back, keeping the full 100 ns precision. A FILETIME before 1970 is raised to the Unix
// epoch.
struct timespec timespec_from_filetime(uint64_t filetime) {
  int64_t since_epoch = static_cast<int64_t>(filetime) - FILETIME_UNIX_EPOCH;
  if (since_epoch < 0) since_epoch = 0;
  struct timespec time {};
  time.tv_sec = since_epoch / FILETIME_PER_SECOND;
  // The remainder is in 100 ns units: 15000000 units past the epoch give 1 s and a rest of
  // 5000000, which is 500000000 ns.
  time.tv_nsec = (since_epoch % FILETIME_PER_SECOND) * 100;
  return time;
}

// What the server reports of a file, as the mounts report it: no birth
// time here, so the earlier of the modification and change times stands
// for the creation time.
FsccFileInfo info_from_stat(const struct stat& st) {
  // Expects the result of a stat that did not follow links, or else a link would be described as
  // its target.
  FsccFileInfo info;
  bool directory = S_ISDIR(st.st_mode);
  info.file_id = st.st_ino;
  info.link_count = static_cast<uint32_t>(st.st_nlink);
  info.directory = directory ? 1 : 0;
  // Directories keep the sizes FsccFileInfo starts with; st_size of a directory says nothing a
  // client could use.
  if (!directory) {
    info.end_of_file = static_cast<uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. A 10-byte
    // file with 8 blocks shows 4096 allocated; a sparse file of 1000000 bytes with the same 8
    // blocks shows 1000000, so the allocation is never below the file's end.
    uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    info.allocation_size = std::max(info.end_of_file, allocated);
  }
  info.attributes = directory ? ATTRIBUTE_DIRECTORY : ATTRIBUTE_ARCHIVE;
  // Read-only follows the owner's write bit alone, which is the bit setattr clears and sets for a
  // file.
  if ((st.st_mode & S_IWUSR) == 0) info.attributes |= ATTRIBUTE_READONLY;
  if (S_ISLNK(st.st_mode)) {
    info.attributes |= ATTRIBUTE_REPARSE_POINT;
    info.reparse_tag = REPARSE_TAG_SYMLINK;
  }
  info.last_access_time = filetime_from_timespec(st.st_atim);
  info.last_write_time = filetime_from_timespec(st.st_mtim);
  info.change_time = filetime_from_timespec(st.st_ctim);
  // Compares whole seconds, and a time at or before the epoch counts as unset. With modification
  // at 100 and change at 200 the write time is taken; with both in the same second it is the
  // change time.
  bool modified_first = st.st_mtim.tv_sec > 0 && (st.st_ctim.tv_sec <= 0 || st.st_mtim.tv_sec < st.st_ctim.tv_sec);
  info.creation_time = modified_first ? info.last_write_time : info.change_time;
  return info;
}

// The kernel's link to an open descriptor. It gives a path to calls that accept only paths,
// without resolving the directory's own path again.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// A negative number marks an empty Fd, as a failed open or a moved-from object leaves it.
DirectorySmbVfs::Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far and takes over the other's, leaving the other empty so that it
// is closed once. The self check matters: without it the object would close its descriptor and
// then go on holding the closed number.
DirectorySmbVfs::Fd& DirectorySmbVfs::Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Opens the directory to serve and keeps it open for the object's life; everything below is
// reached from this descriptor, so renaming the directory itself does not disturb the share. The
// root may be named through a symbolic link, as O_NOFOLLOW is not given, unlike for names below
// it. Returns null with a text in *error on failure.
std::unique_ptr<DirectorySmbVfs> DirectorySmbVfs::open_root(const std::string& root, const std::string& label,
                                                            std::string* error) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open directory " + root + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = "cannot read " + root + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<DirectorySmbVfs>(new DirectorySmbVfs(fd, st.st_ino, label));
}

// Takes ownership of root_fd, which the destructor closes. The root's entry in paths_ is made here
// and then left alone: remember and forget both skip the root.
DirectorySmbVfs::DirectorySmbVfs(int root_fd, uint64_t root_ino, std::string label)
    : root_fd_(root_fd), root_ino_(root_ino), label_(std::move(label)) {
  paths_[root_ino_] = "";
}

// The reads waiting for their delay, and the thread that carries them
// out in the order they came (every read waits the same time).
struct DirectorySmbVfs::DelayedReads {
  // One read as the caller asked for it, with the time it falls due. It holds the handle's number
  // and not its descriptor, so a handle released during the delay makes the read fail when it is
  // carried out.
  struct Read {
    uint64_t due_us;
    uint64_t handle;
    uint64_t offset;
    uint64_t length;
    SmbIoContext io;
  };

  uint64_t delay_us = 0;
  SmbAsyncRouter* router = nullptr;
  // Guards queue and stopping. The delay and the router are set before the thread exists and do
  // not change afterwards.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Read> queue;
  bool stopping = false;
  std::thread thread;

  // The thread's loop: sleep until there is a read, sleep on until the first one is due, carry it
  // out, answer through the router. Looking at the front alone is enough, because every read gets
  // the same delay and is stamped and queued under one hold of the mutex.
  void run(const DirectorySmbVfs* vfs) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      // Stopping wins over waiting work: reads still queued are dropped without an answer.
      if (stopping) return;
      uint64_t now = smb_now_us();
      if (queue.front().due_us > now) {
        // May wake early, for a new read, for stopping or for no reason, so the loop starts over
        // and checks everything again instead of going on to the read.
        wake.wait_for(lock, std::chrono::microseconds(queue.front().due_us - now));
        continue;
      }
      // Copied out before the mutex is let go, since other threads may push to the queue while
      // this read runs.
      Read read = queue.front();
      queue.pop_front();
      // The file access and the delivery run unlocked, so a slow read or a router that calls back
      // into read does not hold up the queue or deadlock.
      lock.unlock();
      std::vector<uint8_t> bytes;
      SmbVfsStatus status = vfs->read_now(read.handle, read.offset, read.length, &bytes);
      if (status != SMB_VFS_OK) {
        router->deliver_error(read.io, smb_status_from_vfs(status));
      } else {
        router->deliver_read(read.io, bytes.data(), bytes.size());
      }
      lock.lock();
    }
  }
};

// Stops the delay thread before anything else goes away: it uses this object's handles through
// read_now, so the join has to come before the members are destroyed.
DirectorySmbVfs::~DirectorySmbVfs() {
  if (delayed_ != nullptr) {
    {
      // The flag is set under the mutex so that the thread cannot check it, miss the change and
      // then sleep through the notification.
      std::lock_guard<std::mutex> lock(delayed_->mutex);
      delayed_->stopping = true;
    }
    delayed_->wake.notify_all();
    // The thread is started by the first delayed read, so it may not exist even though delays were
    // asked for.
    if (delayed_->thread.joinable()) delayed_->thread.join();
  }
  ::close(root_fd_);
}

// Makes every later read answer through the router after delay_us; a delay of 0 still takes that
// way. Call it once, before the first read: delayed_ is set without a lock, and replacing a record
// whose thread has started would destroy a joinable std::thread, which ends the process. The
// router must outlive this object's thread.
void DirectorySmbVfs::delay_reads(uint64_t delay_us, SmbAsyncRouter* router) {
  delayed_ = std::make_unique<DelayedReads>();
  delayed_->delay_us = delay_us;
  delayed_->router = router;
}

// Copies the path out under the mutex, as another thread's rename may rewrite the entry at any
// time. The answer is therefore a hint, which place_of checks against the disk.
bool DirectorySmbVfs::path_of(uint64_t node, std::string* path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = paths_.find(node);
  if (it == paths_.end()) return false;
  *path = it->second;
  return true;
}

// An inode has one path here, the one seen last: when two hard links are listed, the later one
// replaces the earlier.
void DirectorySmbVfs::remember(uint64_t node, const std::string& path) {
  if (node == root_ino_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  paths_[node] = path;
}

// Rewrites the path of a renamed node and of everything known below it, so that nodes clients
// already hold stay valid. It goes through the whole table, as that is ordered by node and not by
// path.
void DirectorySmbVfs::move_paths(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : paths_) {
    std::string& path = entry.second;
    if (path == from) {
      path = to;
    } else if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == '/') {
      path = to + path.substr(from.size());
    }
  }
}

// Drops the path of a node whose name is gone, so that later calls on it answer not found. Open
// handles are unaffected, as they hold descriptors.
void DirectorySmbVfs::forget(uint64_t node) {
  if (node == root_ino_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  paths_.erase(node);
}

// Returns a shared owner, so a release on another thread does not close the descriptor under a
// read or write in progress; it closes when the last user lets go. Null for an unknown handle.
std::shared_ptr<DirectorySmbVfs::Fd> DirectorySmbVfs::handle_fd(uint64_t handle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

// Opens the directory at a path below the root, one name at a time. O_NOFOLLOW covers just the
// last name of a path, so opening "a/b/c" in one call would follow a link at "a" or "b" and could
// leave the root. An empty path gives the root itself.
SmbVfsStatus DirectorySmbVfs::walk(const std::string& path, Fd* directory) const {
  // A fresh descriptor, not root_fd_ itself, because current closes what it holds when it moves
  // on.
  Fd current(::openat(root_fd_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return status_from_errno();
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    Fd next(::openat(current.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link or a plain file where a directory was known means the remembered path is out of date,
    // so the node counts as not found.
    if (next.get() < 0) return errno == ENOTDIR || errno == ELOOP ? SMB_VFS_NOT_FOUND : status_from_errno();
    current = std::move(next);
    start = end + 1;
  }
  *directory = std::move(current);
  return SMB_VFS_OK;
}

// The step nearly every call on a node starts with: finds its open parent directory, its last name
// and its current stat. For the root, name is empty and directory holds no descriptor, so callers
// must test name.empty() and use root_fd_ instead.
SmbVfsStatus DirectorySmbVfs::place_of(uint64_t node, Place* place, struct stat* st) const {
  std::string path;
  if (!path_of(node, &path)) return SMB_VFS_NOT_FOUND;
  if (path.empty()) {
    place->directory = Fd();
    place->name.clear();
    return ::fstat(root_fd_, st) == 0 ? SMB_VFS_OK : status_from_errno();
  }
  // "a/b/c" splits into the parent "a/b" and the name "c"; "c" alone has the empty parent path,
  // which walk takes as the root.
  size_t slash = path.rfind('/');
  std::string parent_path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  place->name = slash == std::string::npos ? path : path.substr(slash + 1);
  SmbVfsStatus status = walk(parent_path, &place->directory);
  if (status != SMB_VFS_OK) return status;
  if (::fstatat(place->directory.get(), place->name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    return status_from_errno();
  }
  // The path now leads elsewhere: the node was removed or renamed behind
  // our back.
  return st->st_ino == node ? SMB_VFS_OK : SMB_VFS_NOT_FOUND;
}

// Opens a node as the base for *at calls. O_PATH needs no read permission but cannot be listed or
// read, which is why list opens the directory a second time. The path, when asked for, is what
// callers join child names to.
SmbVfsStatus DirectorySmbVfs::open_directory(uint64_t node, Fd* directory, std::string* path) const {
  Place place;
  struct stat st {};
  SmbVfsStatus status = place_of(node, &place, &st);
  if (status != SMB_VFS_OK) return status;
  if (!S_ISDIR(st.st_mode)) return SMB_VFS_NOT_DIRECTORY;
  int fd = place.name.empty() ? ::openat(root_fd_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                              : ::openat(place.directory.get(), place.name.c_str(),
                                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return status_from_errno();
  *directory = Fd(fd);
  // Asked for a second time, as another thread may have removed or moved the node since place_of.
  if (path != nullptr && !path_of(node, path)) return SMB_VFS_NOT_FOUND;
  return SMB_VFS_OK;
}

// The extended attribute calls used here take a path and have no directory argument, so the path
// is led through the parent's open descriptor. It is valid only while place keeps that descriptor
// open.
std::string DirectorySmbVfs::xattr_path(const Place& place) const {
  if (place.name.empty()) return proc_fd_path(root_fd_);
  return proc_fd_path(place.directory.get()) + "/" + place.name;
}

// Asks for the size, then for the value. follow must be true for the root, whose path is itself a
// link under /proc, and false elsewhere, so that a symbolic link's own attributes are read and not
// its target's.
SmbVfsStatus DirectorySmbVfs::read_xattr(const std::string& path, bool follow, const std::string& name,
                                         std::vector<uint8_t>* value) const {
  for (;;) {
    ssize_t size = follow ? ::getxattr(path.c_str(), name.c_str(), nullptr, 0)
                          : ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return status_from_errno();
    value->resize(static_cast<size_t>(size));
    // An empty value ends here: a second call with size 0 would just ask for the size again.
    if (size == 0) return SMB_VFS_OK;
    ssize_t got = follow ? ::getxattr(path.c_str(), name.c_str(), value->data(), value->size())
                         : ::lgetxattr(path.c_str(), name.c_str(), value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return SMB_VFS_OK;
    }
    if (errno != ERANGE) return status_from_errno();  // grew in between: ask again
  }
}

uint64_t DirectorySmbVfs::root() { return root_ino_; }

// Stats the name on disk each time and records its path, which is what makes the returned node
// usable in later calls. Both outputs may be null.
SmbVfsStatus DirectorySmbVfs::lookup(uint64_t parent, ConstArray<char> name, uint64_t* node, FsccFileInfo* info) {
  if (!smb_vfs_is_component(name)) return SMB_VFS_NOT_FOUND;
  Fd directory;
  std::string path;
  SmbVfsStatus status = open_directory(parent, &directory, &path);
  if (status != SMB_VFS_OK) return status;
  std::string child = to_std_string(name);
  struct stat st {};
  if (::fstatat(directory.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return status_from_errno();
  remember(st.st_ino, join(path, child));
  if (node != nullptr) *node = st.st_ino;
  if (info != nullptr) *info = info_from_stat(st);
  return SMB_VFS_OK;
}

SmbVfsStatus DirectorySmbVfs::getattr(uint64_t node, FsccFileInfo* info) {
  Place place;
  struct stat st {};
  SmbVfsStatus status = place_of(node, &place, &st);
  if (status == SMB_VFS_OK && info != nullptr) *info = info_from_stat(st);
  return status;
}

// Applies size, then times, then attributes. Truncating changes the modification time, so a time
// the client asks for must be set after it. A failure returns at once and leaves the earlier steps
// done.
SmbVfsStatus DirectorySmbVfs::setattr(uint64_t node, const SmbSetAttrs& attrs) {
  Place place;
  struct stat st {};
  SmbVfsStatus status = place_of(node, &place, &st);
  if (status != SMB_VFS_OK) return status;
  bool is_root = place.name.empty();
  if ((attrs.valid & SMB_SETATTR_SIZE) != 0) {
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? SMB_VFS_IS_DIRECTORY : SMB_VFS_ACCESS_DENIED;
    // O_NONBLOCK keeps the open from waiting should a pipe have taken the name since the check
    // above.
    Fd file(::openat(place.directory.get(), place.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return status_from_errno();
    if (::ftruncate(file.get(), static_cast<off_t>(attrs.size)) != 0) return status_from_errno();
  }
  if ((attrs.valid & (SMB_SETATTR_LAST_ACCESS_TIME | SMB_SETATTR_LAST_WRITE_TIME)) != 0) {
    struct timespec times[2];
    // UTIME_OMIT leaves that time as it is, so a client can set one of the two alone.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if ((attrs.valid & SMB_SETATTR_LAST_ACCESS_TIME) != 0) times[0] = timespec_from_filetime(attrs.last_access_time);
    if ((attrs.valid & SMB_SETATTR_LAST_WRITE_TIME) != 0) times[1] = timespec_from_filetime(attrs.last_write_time);
    int result = is_root ? ::futimens(root_fd_, times)
                         : ::utimensat(place.directory.get(), place.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (result != 0) return status_from_errno();
  }
  // Of the attributes only read-only has an effect, and only on files. Execute bits are kept: a
  // 0755 file made read-only becomes 0111 with 0444, that is 0555. Links are skipped, having no
  // mode of their own to change.
  if ((attrs.valid & SMB_SETATTR_ATTRIBUTES) != 0 && !S_ISLNK(st.st_mode)) {
    mode_t mode = st.st_mode & 0111;
    if (S_ISDIR(st.st_mode)) {
      mode |= 0755;
    } else {
      mode |= (attrs.attributes & ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    }
    int result = is_root ? ::fchmod(root_fd_, mode)
                         : ::fchmodat(place.directory.get(), place.name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
    if (result != 0) return status_from_errno();
  }
  return SMB_VFS_OK;
}

// Makes an empty file or a directory and records it like lookup does. It opens no handle; that
// takes a separate call to open.
SmbVfsStatus DirectorySmbVfs::create(uint64_t parent, ConstArray<char> name, bool directory, uint64_t* node,
                                     FsccFileInfo* info) {
  if (!smb_vfs_is_component(name)) return SMB_VFS_INVALID;
  Fd parent_fd;
  std::string path;
  SmbVfsStatus status = open_directory(parent, &parent_fd, &path);
  if (status != SMB_VFS_OK) return status;
  std::string child = to_std_string(name);
  if (directory) {
    if (::mkdirat(parent_fd.get(), child.c_str(), 0755) != 0) return status_from_errno();
  } else {
    // O_EXCL makes an existing name an error instead of opening it. The descriptor is closed at
    // the end of this block, as only the new name is needed.
    Fd file(::openat(parent_fd.get(), child.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) return status_from_errno();
  }
  struct stat st {};
  if (::fstatat(parent_fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return status_from_errno();
  remember(st.st_ino, join(path, child));
  if (node != nullptr) *node = st.st_ino;
  if (info != nullptr) *info = info_from_stat(st);
  return SMB_VFS_OK;
}

// The type comes from the disk and not from the caller's flag, because unlinkat needs AT_REMOVEDIR
// for a directory and refuses it for anything else. A directory that is not empty fails and stays
// known.
SmbVfsStatus DirectorySmbVfs::remove(uint64_t parent, ConstArray<char> name, bool /*directory*/) {
  if (!smb_vfs_is_component(name)) return SMB_VFS_NOT_FOUND;
  Fd parent_fd;
  SmbVfsStatus status = open_directory(parent, &parent_fd, nullptr);
  if (status != SMB_VFS_OK) return status;
  std::string child = to_std_string(name);
  struct stat st {};
  if (::fstatat(parent_fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return status_from_errno();
  if (::unlinkat(parent_fd.get(), child.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return status_from_errno();
  }
  forget(st.st_ino);
  return SMB_VFS_OK;
}

// Renames on disk first and then brings the path table in line, so a failed rename leaves the
// table untouched. An existing target is replaced, as renameat does.
SmbVfsStatus DirectorySmbVfs::rename(uint64_t old_parent, ConstArray<char> old_name, uint64_t new_parent,
                                     ConstArray<char> new_name) {
  if (!smb_vfs_is_component(old_name)) return SMB_VFS_NOT_FOUND;
  if (!smb_vfs_is_component(new_name)) return SMB_VFS_INVALID;
  Fd from;
  Fd to;
  std::string from_path;
  std::string to_path;
  SmbVfsStatus status = open_directory(old_parent, &from, &from_path);
  if (status == SMB_VFS_OK) status = open_directory(new_parent, &to, &to_path);
  if (status != SMB_VFS_OK) return status;
  std::string old_child = to_std_string(old_name);
  std::string new_child = to_std_string(new_name);
  struct stat replaced {};
  // Noted before the rename, since afterwards the replaced inode can no longer be found by this
  // name.
  bool replacing = ::fstatat(to.get(), new_child.c_str(), &replaced, AT_SYMLINK_NOFOLLOW) == 0;
  if (::renameat(from.get(), old_child.c_str(), to.get(), new_child.c_str()) != 0) return status_from_errno();
  struct stat moved {};
  // When both names are hard links to one inode, renameat does nothing and the inode is the same
  // before and after; its path must then be kept.
  if (replacing && (::fstatat(to.get(), new_child.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
                    moved.st_ino != replaced.st_ino)) {
    forget(replaced.st_ino);
  }
  move_paths(join(from_path, old_child), join(to_path, new_child));
  return SMB_VFS_OK;
}

// Opens a file, or a directory for reading, and enters it under a new handle number. Numbers count
// up and are not used twice, so a stale handle cannot reach a file opened later.
SmbVfsStatus DirectorySmbVfs::open(uint64_t node, bool write, bool directory, uint64_t* handle) {
  Place place;
  struct stat st {};
  SmbVfsStatus status = place_of(node, &place, &st);
  if (status != SMB_VFS_OK) return status;
  bool is_directory = S_ISDIR(st.st_mode);
  if (directory && !is_directory) return SMB_VFS_NOT_DIRECTORY;
  if (is_directory && write) return SMB_VFS_IS_DIRECTORY;
  // Links are never followed; devices, pipes and sockets are not served.
  if (!is_directory && !S_ISREG(st.st_mode)) return SMB_VFS_ACCESS_DENIED;
  // O_NONBLOCK guards against a pipe put in the file's place after the check: the open would
  // otherwise wait for its other end. It is taken off again once the inode is confirmed.
  int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (is_directory ? O_DIRECTORY : 0);
  int raw = place.name.empty() ? ::openat(root_fd_, ".", flags) : ::openat(place.directory.get(), place.name.c_str(), flags);
  if (raw < 0) return status_from_errno();
  auto fd = std::make_shared<Fd>(raw);
  // Checks the descriptor itself, as the name may have been given to another file between place_of
  // and openat.
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return status_from_errno();
  if (opened.st_ino != node) return SMB_VFS_NOT_FOUND;
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = next_handle_++;
  handles_[id] = std::move(fd);
  if (handle != nullptr) *handle = id;
  return SMB_VFS_OK;
}

// Removes the handle from the table. The descriptor closes here unless a running read or write
// still shares it. Nothing is synced.
SmbVfsStatus DirectorySmbVfs::release(uint64_t handle, bool /*keep_mtime*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.erase(handle) != 0 ? SMB_VFS_OK : SMB_VFS_INVALID;
}

// Waits until the file's data has been synced by fsync; the server's wish about the modification
// time plays no part here.
SmbVfsStatus DirectorySmbVfs::flush(uint64_t handle, bool /*keep_mtime*/) {
  std::shared_ptr<Fd> fd = handle_fd(handle);
  if (fd == nullptr) return SMB_VFS_INVALID;
  return ::fsync(fd->get()) == 0 ? SMB_VFS_OK : status_from_errno();
}

// Checks the handle and does no more, since attribute changes go to the file system directly.
SmbVfsStatus DirectorySmbVfs::flush_metadata(uint64_t handle) {
  return handle_fd(handle) != nullptr ? SMB_VFS_OK : SMB_VFS_INVALID;
}

// Reads until length is reached or the file ends, as one pread may return less than asked. A short
// count at the end of the file is a success: 100 bytes asked at offset 50 of an 80-byte file give
// 30.
SmbVfsStatus DirectorySmbVfs::read_into(uint64_t handle, uint64_t offset, uint64_t length, uint8_t* out,
                                        uint64_t* done) const {
  *done = 0;
  std::shared_ptr<Fd> fd = handle_fd(handle);
  if (fd == nullptr) return SMB_VFS_INVALID;
  while (*done < length) {
    ssize_t got = ::pread(fd->get(), out + *done, length - *done, static_cast<off_t>(offset + *done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return status_from_errno();
    if (got == 0) break;
    *done += static_cast<uint64_t>(got);
  }
  return SMB_VFS_OK;
}

// The delay thread's form of a read: the bytes go to a vector cut to what was really read, for the
// router to deliver.
SmbVfsStatus DirectorySmbVfs::read_now(uint64_t handle, uint64_t offset, uint64_t length,
                                       std::vector<uint8_t>* bytes) const {
  bytes->resize(length);
  uint64_t done = 0;
  SmbVfsStatus status = read_into(handle, offset, length, bytes->data(), &done);
  bytes->resize(done);
  return status;
}

// With delays on, checks the handle at once, queues the read and answers pending; sink and count
// are then left unused and the result comes through the router under io. Otherwise the sink gets
// the bytes before this returns.
SmbVfsStatus DirectorySmbVfs::read(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink,
                                   void* sink_context, uint64_t* count, const SmbIoContext& io) {
  if (delayed_ != nullptr) {
    if (handle_fd(handle) == nullptr) return SMB_VFS_INVALID;
    {
      // The thread starts with the first read, on a serving thread, so it
      // inherits that thread's signal mask (the share tool keeps its stop
      // signals for a thread of its own).
      std::lock_guard<std::mutex> lock(delayed_->mutex);
      if (!delayed_->thread.joinable()) delayed_->thread = std::thread([this] { delayed_->run(this); });
      delayed_->queue.push_back({smb_now_us() + delayed_->delay_us, handle, offset, length, io});
    }
    delayed_->wake.notify_all();
    return SMB_VFS_PENDING;
  }
  return read_blocking(handle, offset, length, sink, sink_context, count);
}

namespace {

// The serving thread's buffer for reads answered at once: it only grows and
// is never cleared, so a read costs its pread and no allocation or filling.
// The sink has taken (sent or copied) the bytes before the next read.
struct ThreadReadBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t size = 0;

  // Growing drops the old bytes instead of copying them, as each read fills the buffer anew.
  // Before the first growth a length of 0 returns null, which read_into does not touch.
  uint8_t* room_for(uint64_t length) {
    if (length > size) {
      bytes.reset(new uint8_t[length]);
      size = length;
    }
    return bytes.get();
  }
};
thread_local ThreadReadBuffer t_read_buffer;

}  // namespace

// Reads into the calling thread's own buffer, so threads reading at the same time do not share
// one. The sink is left out for an empty read, and on an error neither sink nor count is used.
SmbVfsStatus DirectorySmbVfs::read_blocking(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink,
                                            void* sink_context, uint64_t* count) {
  uint8_t* bytes = t_read_buffer.room_for(length);
  uint64_t done = 0;
  SmbVfsStatus status = read_into(handle, offset, length, bytes, &done);
  if (status != SMB_VFS_OK) return status;
  if (sink != nullptr && done != 0) sink(sink_context, bytes, done);
  if (count != nullptr) *count = done;
  return SMB_VFS_OK;
}

// Repeats pwrite until everything is written. When it fails partway, count tells how much had gone
// in before the error.
SmbVfsStatus DirectorySmbVfs::write(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                                    uint64_t* count, const SmbIoContext& /*io*/) {
  std::shared_ptr<Fd> fd = handle_fd(handle);
  if (fd == nullptr) return SMB_VFS_INVALID;
  uint64_t done = 0;
  while (done < length) {
    ssize_t put = ::pwrite(fd->get(), data + done, length - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      if (count != nullptr) *count = done;
      return status_from_errno();
    }
    done += static_cast<uint64_t>(put);
  }
  if (count != nullptr) *count = done;
  return SMB_VFS_OK;
}

// Stores the target text as given, without resolving or checking where it leads. A zero byte is
// refused because symlinkat would silently cut the text there.
SmbVfsStatus DirectorySmbVfs::symlink(uint64_t parent, ConstArray<char> name, ConstArray<char> target,
                                      uint64_t* node, FsccFileInfo* info) {
  if (!smb_vfs_is_component(name)) return SMB_VFS_INVALID;
  std::string target_text = to_std_string(target);
  if (target_text.empty() || target_text.find('\0') != std::string::npos) return SMB_VFS_INVALID;
  Fd parent_fd;
  std::string path;
  SmbVfsStatus status = open_directory(parent, &parent_fd, &path);
  if (status != SMB_VFS_OK) return status;
  std::string child = to_std_string(name);
  if (::symlinkat(target_text.c_str(), parent_fd.get(), child.c_str()) != 0) return status_from_errno();
  struct stat st {};
  if (::fstatat(parent_fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return status_from_errno();
  remember(st.st_ino, join(path, child));
  if (node != nullptr) *node = st.st_ino;
  if (info != nullptr) *info = info_from_stat(st);
  return SMB_VFS_OK;
}

SmbVfsStatus DirectorySmbVfs::readlink(Allocator* allocator, uint64_t node, ConstArray<char>* target) {
  Place place;
  struct stat st {};
  SmbVfsStatus status = place_of(node, &place, &st);
  if (status != SMB_VFS_OK) return status;
  if (place.name.empty() || !S_ISLNK(st.st_mode)) return SMB_VFS_INVALID;
  // One byte more than the link needs, because readlinkat cuts without saying so: 5 bytes in a
  // buffer of 6 are surely complete, while a full buffer may hold a cut target.
  std::vector<char> buffer(static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    ssize_t got = ::readlinkat(place.directory.get(), place.name.c_str(), buffer.data(), buffer.size());
    if (got < 0) return status_from_errno();
    if (static_cast<size_t>(got) < buffer.size()) {
      *target = allocator->copy_string({static_cast<uint64_t>(got), buffer.data()});
      return SMB_VFS_OK;
    }
    buffer.resize(buffer.size() * 2);  // the link was replaced by a longer one
  }
}

// Reads into a local vector first, so value stays unchanged when the attribute is missing or the
// read fails. The client's name is stored under the "user." prefix, which it does not see.
SmbVfsStatus DirectorySmbVfs::getxattr(uint64_t node, ConstArray<char> name, DynamicArray<uint8_t>* value) {
  if (name.empty()) return SMB_VFS_INVALID;
  Place place;
  struct stat st {};
  SmbVfsStatus status = place_of(node, &place, &st);
  if (status != SMB_VFS_OK) return status;
  std::vector<uint8_t> bytes;
  status = read_xattr(xattr_path(place), place.name.empty(), XATTR_NAMESPACE + to_std_string(name), &bytes);
  if (status != SMB_VFS_OK) return status;
  value->clear();
  value->append({bytes.size(), bytes.data()});
  return SMB_VFS_OK;
}

// Flags of 0 create the attribute or replace it, whichever applies. The root's path under /proc
// has to be followed, so it gets the call without the l.
SmbVfsStatus DirectorySmbVfs::setxattr(uint64_t node, ConstArray<char> name, ConstArray<uint8_t> value) {
  if (name.empty()) return SMB_VFS_INVALID;
  Place place;
  struct stat st {};
  SmbVfsStatus status = place_of(node, &place, &st);
  if (status != SMB_VFS_OK) return status;
  std::string path = xattr_path(place);
  std::string full = XATTR_NAMESPACE + to_std_string(name);
  int result = place.name.empty() ? ::setxattr(path.c_str(), full.c_str(), value.data, value.size, 0)
                                  : ::lsetxattr(path.c_str(), full.c_str(), value.data, value.size, 0);
  return result == 0 ? SMB_VFS_OK : status_from_errno();
}

SmbVfsStatus DirectorySmbVfs::removexattr(uint64_t node, ConstArray<char> name) {
  if (name.empty()) return SMB_VFS_INVALID;
  Place place;
  struct stat st {};
  SmbVfsStatus status = place_of(node, &place, &st);
  if (status != SMB_VFS_OK) return status;
  std::string path = xattr_path(place);
  std::string full = XATTR_NAMESPACE + to_std_string(name);
  int result = place.name.empty() ? ::removexattr(path.c_str(), full.c_str())
                                  : ::lremovexattr(path.c_str(), full.c_str());
  return result == 0 ? SMB_VFS_OK : status_from_errno();
}

// Lists the names in the "user." space with that prefix taken off; names in other spaces are left
// out. Sizes are asked for first and the loop repeats if the list has grown, as in read_xattr.
SmbVfsStatus DirectorySmbVfs::listxattr(uint64_t node, DynamicArray<ConstArray<char>>* names) {
  Place place;
  struct stat st {};
  SmbVfsStatus status = place_of(node, &place, &st);
  if (status != SMB_VFS_OK) return status;
  std::string path = xattr_path(place);
  bool follow = place.name.empty();
  std::vector<char> list;
  for (;;) {
    ssize_t size = follow ? ::listxattr(path.c_str(), nullptr, 0) : ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) return status_from_errno();
    list.resize(static_cast<size_t>(size));
    if (size == 0) break;
    ssize_t got = follow ? ::listxattr(path.c_str(), list.data(), list.size())
                         : ::llistxattr(path.c_str(), list.data(), list.size());
    if (got >= 0) {
      list.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return status_from_errno();
  }
  names->clear();
  const size_t prefix = std::strlen(XATTR_NAMESPACE);
  // The list is a run of names, each ended by a zero byte. "user.a" has length 6, gives "a", and
  // the next name starts 7 bytes on. strnlen keeps the scan within the list.
  for (size_t start = 0; start < list.size();) {
    size_t length = strnlen(list.data() + start, list.size() - start);
    ConstArray<char> full{length, list.data() + start};
    if (length > prefix && std::memcmp(full.data, XATTR_NAMESPACE, prefix) == 0) {
      names->push_back(names->allocator->copy_string(full.slice(prefix)));
    }
    start += length + 1;
  }
  return SMB_VFS_OK;
}

// Lists a directory and gathers for each entry the attributes an SMB client would otherwise ask
// for one by one. Every entry's path is recorded, so its inode can be used as a node without a
// lookup.
SmbVfsStatus DirectorySmbVfs::list(uint64_t node, std::vector<SmbDirEntry>* entries) {
  Fd directory;
  std::string path;
  SmbVfsStatus status = open_directory(node, &directory, &path);
  if (status != SMB_VFS_OK) return status;
  // The descriptor from open_directory is an O_PATH one, which readdir cannot use. fdopendir takes
  // over the new one, and closedir closes it.
  int listing_fd = ::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return status_from_errno();
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return status_from_errno();
  }
  std::vector<SmbDirEntry> found;
  const std::string directory_path = proc_fd_path(dirfd(listing)) + "/";
  std::vector<uint8_t> value;
  int read_error = 0;
  for (;;) {
    errno = 0;  // readdir leaves errno alone at the end of the listing
    struct dirent* item = ::readdir(listing);
    if (item == nullptr) {
      read_error = errno;
      break;
    }
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    remember(st.st_ino, join(path, name));
    SmbDirEntry entry;
    entry.name = name;
    entry.ino = st.st_ino;
    entry.info = info_from_stat(st);
    // Tells the server that the fields below were looked up, so that one left at its default means
    // the attribute was absent or unreadable.
    entry.has_derived = 1;
    std::string entry_path = directory_path + name;
    // Attributes are read without following links, so an entry that is a link does not show those
    // of its target.
    if (read_xattr(entry_path, false, std::string(XATTR_NAMESPACE) + SMB_FINDER_INFO_XATTR, &value) == SMB_VFS_OK) {
      std::memcpy(entry.finder_info, value.data(), std::min<size_t>(value.size(), sizeof(entry.finder_info)));
    }
    if (read_xattr(entry_path, false, std::string(XATTR_NAMESPACE) + SMB_RESOURCE_FORK_XATTR, &value) ==
        SMB_VFS_OK) {
      entry.resource_fork_size = value.size();
    }
    if (read_xattr(entry_path, false, std::string(XATTR_NAMESPACE) + SMB_DOS_ATTRIBUTES_XATTR, &value) ==
            SMB_VFS_OK &&
        value.size() == 4) {
      // Four bytes, lowest first: 0x20, 0, 0, 0 give 0x20. The top byte is widened to unsigned
      // before the shift, since 0x80 shifted by 24 does not fit a signed int.
      entry.dos_attributes = value[0] | (value[1] << 8) | (value[2] << 16) | (static_cast<uint32_t>(value[3]) << 24);
      entry.has_dos_attributes = 1;
    }
    found.push_back(std::move(entry));
  }
  ::closedir(listing);
  if (read_error != 0) return status_from_errno(read_error);
  // readdir's order depends on the file system; sorting gives the same listing each time.
  std::sort(found.begin(), found.end(), [](const SmbDirEntry& a, const SmbDirEntry& b) { return a.name < b.name; });
  if (entries != nullptr) {
    // Entries are appended to what the caller's vector already holds, and only once the whole
    // directory was read without error.
    for (SmbDirEntry& entry : found) entries->push_back(std::move(entry));
  }
  return SMB_VFS_OK;
}

// f_blocks and f_bavail are both counted in units of f_frsize, so that is the size reported with
// them. If the query fails, the label alone is filled in.
FsccVolumeInfo DirectorySmbVfs::volume_info() {
  FsccVolumeInfo info;
  info.label = str(label_);
  struct statvfs volume {};
  if (::fstatvfs(root_fd_, &volume) == 0) {
    info.total_units = volume.f_blocks;
    info.available_units = volume.f_bavail;
    info.bytes_per_sector = static_cast<uint32_t>(volume.f_frsize);
  }
  return info;
}
