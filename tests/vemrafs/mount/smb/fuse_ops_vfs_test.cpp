/*
 * Runs FuseOpsVfs over a table of fake FUSE operations that work on nodes in memory. A VFS call
 * makes a request and hands it to a fake operation, whose fuse_reply_* call goes through the
 * installed SmbCalls table back to that request. An operation replies before it returns, or holds
 * the request so that the test can reply later, which leads to a pending answer sent through the
 * router or to a blocked caller. The fixture sets the global fs, the driver and the table, which
 * must all be in place before the first call. The mapping functions are tested without the
 * fixture.
 */
#include "vemrafs/mount/smb/fuse_ops_vfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_smb_calls.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/smb_fuse_request.h"
#include "vemrafs/mount/smb_calls.h"

namespace {

// ---- A small fake file system behind a fake FUSE table -------------------

struct FakeNode {
  // Inode of the directory that holds the node. Directories keep no list of children, so child_of
  // and readdir scan all nodes for this value.
  uint64_t parent;
  std::string name;
  mode_t mode;
  std::string data;
  std::string link;
  std::map<std::string, std::string> xattrs;
};

struct FakeFs {
  std::map<uint64_t, FakeNode> nodes;
  // Starts above inode 1, which SetUp gives to the root, and only grows, so the number of a
  // removed node is not given out again.
  uint64_t next_ino = 10;
  uint64_t next_fh = 100;
  // An entry lives from open, opendir or create until its release, so an empty map shows that no
  // handle leaked.
  std::map<uint64_t, uint64_t> open_fhs;  // fh -> ino
  // Only some operations log themselves here. Lookup, mkdir, opendir, read and write do not, which
  // matters for tests that index into this list.
  std::vector<std::string> calls;
  // Reads of these inodes do not reply: the test replies later.
  std::map<uint64_t, bool> uncached;
  // Guarded by held_mutex: other threads reply to them.
  std::mutex held_mutex;
  std::condition_variable held_changed;
  // Requests are added and not taken out, so index n means the n-th held request since the test
  // began, even after its reply.
  std::vector<fuse_req_t> held;
  // Readdir answers: the test's raw buffers, one per round; empty: built.
  std::vector<std::string> readdir_rounds;
  // The attributes and mask of the latest setattr_x call, showing what the VFS made of the SMB
  // attributes.
  setattr_x last_setattr{};
  int32_t last_to_set = 0;
};

// The operations are plain function pointers and cannot capture a fixture, so they reach its
// FakeFs through this global, set in SetUp and cleared in TearDown.
FakeFs* fs = nullptr;

// Keeps the request without replying, so the operation returns with its answer still open. Waking
// waiters lets held_request run on another thread.
void hold(fuse_req_t req) {
  std::lock_guard<std::mutex> lock(fs->held_mutex);
  fs->held.push_back(req);
  fs->held_changed.notify_all();
}

// The n-th held request (from 0), waiting until it is there.
fuse_req_t held_request(size_t n) {
  // Leaves the request in the list, so asking twice for the same n gives the same one. The release
  // test relies on that.
  std::unique_lock<std::mutex> lock(fs->held_mutex);
  fs->held_changed.wait(lock, [n] { return fs->held.size() > n; });
  return fs->held[n];
}

struct stat no_stat() {
  struct stat st {};
  return st;
}

// The node must exist, as at() throws otherwise. The size follows the data and the times are
// fixed.
struct stat stat_of(uint64_t ino) {
  struct stat st {};
  const FakeNode& node = fs->nodes.at(ino);
  st.st_ino = ino;
  st.st_mode = node.mode;
  st.st_nlink = 1;
  st.st_size = static_cast<off_t>(node.data.size());
  st.st_mtim = {1'700'000'000, 123'456'789};
  st.st_ctim = {1'700'000'100, 0};
  st.st_atim = {1'700'000'200, 0};
  return st;
}

// Answers 0 when no child has the name, a number that no node uses.
uint64_t child_of(uint64_t parent, const char* name) {
  for (const auto& [ino, node] : fs->nodes) {
    if (node.parent == parent && node.name == name) return ino;
  }
  return 0;
}

void reply_entry_for(fuse_req_t req, uint64_t ino) {
  struct fuse_entry_param e {};
  e.ino = ino;
  e.attr = stat_of(ino);
  fuse_reply_entry(req, &e);
}

// Does not look for an existing child of that name. Callers that must refuse duplicates check
// first, as the mkdir operation does.
uint64_t add_node(uint64_t parent, const char* name, mode_t mode) {
  uint64_t ino = fs->next_ino++;
  fs->nodes[ino] = FakeNode{parent, name, mode, "", "", {}};
  return ino;
}

// The entries are matched to the fields by position. Several neighbours, such as open and opendir,
// have the same signature, so swapping them would still compile. Each path replies once or holds
// the request.
const FuseOpsVfsOps fake_ops = {
    [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      uint64_t ino = child_of(parent, name);
      if (ino == 0) {
        fuse_reply_err(req, ENOENT);
      } else {
        reply_entry_for(req, ino);
      }
    },
    [](fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
      // An unknown inode gets a proper error here, whereas the setattr_x operation below would
      // throw on it.
      if (fs->nodes.count(ino) == 0) {
        fuse_reply_err(req, ENOENT);
        return;
      }
      struct stat st = stat_of(ino);
      fuse_reply_attr(req, &st, 1.0);
    },
    [](fuse_req_t req, fuse_ino_t ino, const setattr_x* attr, int32_t to_set, struct fuse_file_info*) {
      fs->calls.push_back("setattr_x");
      fs->last_setattr = *attr;
      fs->last_to_set = to_set;
      // Replaces the permission bits only. The file type has to survive, or a directory would stop
      // being one after a mode change.
      if ((to_set & SETATTR_MODE) != 0) fs->nodes.at(ino).mode = (fs->nodes.at(ino).mode & S_IFMT) | attr->mode;
      struct stat st = stat_of(ino);
      fuse_reply_attr(req, &st, 1.0);
    },
    [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
      if (child_of(parent, name) != 0) {
        fuse_reply_err(req, EEXIST);
        return;
      }
      reply_entry_for(req, add_node(parent, name, S_IFDIR | (mode & 07777)));
    },
    [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
      fs->calls.push_back("create flags=" + std::to_string(fi->flags));
      uint64_t ino = add_node(parent, name, S_IFREG | (mode & 07777));
      struct fuse_entry_param e {};
      e.ino = ino;
      e.attr = stat_of(ino);
      // The handle goes back in fi, and the VFS must hand it to release for the entry in open_fhs
      // to disappear.
      fi->fh = fs->next_fh++;
      fs->open_fhs[fi->fh] = ino;
      fuse_reply_create(req, &e, fi);
    },
    [](fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
      fs->calls.push_back("open flags=" + std::to_string(fi->flags));
      fi->fh = fs->next_fh++;
      fs->open_fhs[fi->fh] = ino;
      fuse_reply_open(req, fi);
    },
    [](fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
      fi->fh = fs->next_fh++;
      fs->open_fhs[fi->fh] = ino;
      fuse_reply_open(req, fi);
    },
    [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*) {
      // Holding instead of replying plays a cache miss.
      if (fs->uncached[ino]) {
        hold(req);
        return;
      }
      const std::string& data = fs->nodes.at(ino).data;
      // Clamps the offset and then the length to the data. For "hello world", 100 bytes at offset
      // 6 become at = 6 and n = 5, and an offset past the end reads 0 bytes.
      size_t at = std::min(data.size(), static_cast<size_t>(offset));
      size_t n = std::min(size, data.size() - at);
      fuse_reply_buf(req, data.data() + at, n);
    },
    [](fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset, struct fuse_file_info*) {
      if (fs->uncached[ino]) {
        hold(req);
        return;
      }
      std::string& data = fs->nodes.at(ino).data;
      // A write past the end grows the data first, and the gap is filled with zeros.
      if (data.size() < static_cast<size_t>(offset) + size) data.resize(static_cast<size_t>(offset) + size);
      data.replace(static_cast<size_t>(offset), size, bytes, size);
      fuse_reply_write(req, size);
    },
    [](fuse_req_t req, fuse_ino_t, struct fuse_file_info*) {
      fs->calls.push_back("flush");
      fuse_reply_err(req, 0);
    },
    [](fuse_req_t req, fuse_ino_t, int, struct fuse_file_info*, bool keep_mtime) {
      // Records keep_mtime, so tests can see which flag the VFS passed on.
      fs->calls.push_back(std::string("fsync keep=") + (keep_mtime ? "1" : "0"));
      fuse_reply_err(req, 0);
    },
    [](fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi, bool keep_mtime) {
      fs->calls.push_back(std::string("release keep=") + (keep_mtime ? "1" : "0"));
      fs->open_fhs.erase(fi->fh);
      fuse_reply_err(req, 0);
    },
    [](fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
      fs->calls.push_back("releasedir");
      fs->open_fhs.erase(fi->fh);
      fuse_reply_err(req, 0);
    },
    [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info*) {
      if (!fs->readdir_rounds.empty()) {
        // Offset 0 gets the first prepared buffer and any other offset the second, so a listing
        // that does not end is given the second one again.
        size_t round = static_cast<size_t>(offset) == 0 ? 0 : 1;
        // With no second buffer the reply is empty, which ends the listing.
        const std::string& bytes = round < fs->readdir_rounds.size() ? fs->readdir_rounds[round] : "";
        fuse_reply_buf(req, bytes.data(), bytes.size());
        return;
      }
      // ".", "..", then the children; the offset of an entry is its position.
      std::vector<std::pair<std::string, uint64_t>> all = {{".", ino}, {"..", 1}};
      // The map is ordered by inode, so children are listed in the order they were created.
      for (const auto& [child, node] : fs->nodes) {
        if (node.parent == ino && child != ino) all.emplace_back(node.name, child);
      }
      std::string out(size, '\0');
      size_t used = 0;
      for (size_t i = static_cast<size_t>(offset); i < all.size(); ++i) {
        struct stat st = fs->nodes.count(all[i].second) ? stat_of(all[i].second) : no_stat();
        // The offset i + 1 is where a later call resumes. The return value is the room the entry
        // needs even if it does not fit, so a value above the space left means nothing was
        // written, and the entry waits for the next call.
        size_t n = fuse_add_direntry(req, &out[used], size - used, all[i].first.c_str(), &st,
                                     static_cast<off_t>(i + 1));
        if (n > size - used) break;
        used += n;
      }
      fuse_reply_buf(req, out.data(), used);
    },
    [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      uint64_t ino = child_of(parent, name);
      if (ino == 0) {
        fuse_reply_err(req, ENOENT);
        return;
      }
      // Removes the node without looking for children.
      fs->nodes.erase(ino);
      fuse_reply_err(req, 0);
    },
    [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent, const char* new_name) {
      uint64_t ino = child_of(parent, name);
      if (ino == 0) {
        fuse_reply_err(req, ENOENT);
        return;
      }
      // A rename changes parent and name only. The inode stays, so nodes the VFS knows remain
      // valid.
      fs->nodes.at(ino).parent = new_parent;
      fs->nodes.at(ino).name = new_name;
      fuse_reply_err(req, 0);
    },
    [](fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
      uint64_t ino = add_node(parent, name, S_IFLNK | 0755);
      fs->nodes.at(ino).link = target;
      reply_entry_for(req, ino);
    },
    [](fuse_req_t req, fuse_ino_t ino) {
      const FakeNode& node = fs->nodes.at(ino);
      if (!S_ISLNK(node.mode)) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      // The operation's own copy dies after the reply, as the drive's does.
      std::string copy = node.link;
      fuse_reply_readlink(req, copy.c_str());
      // Spoils the buffer after the reply, so a VFS that kept the pointer instead of copying the
      // text would return a row of X.
      std::memset(copy.data(), 'X', copy.size());
    },
    [](fuse_req_t req, fuse_ino_t ino, const char* name, size_t size, uint32_t) {
      auto& xattrs = fs->nodes.at(ino).xattrs;
      auto found = xattrs.find(name);
      if (found == xattrs.end()) {
        fuse_reply_err(req, ENODATA);
      } else if (size == 0) {
        // Size 0 asks only for the length of the value, so that the caller can make room and ask
        // again.
        fuse_reply_xattr(req, found->second.size());
      } else {
        fuse_reply_buf(req, found->second.data(), std::min(size, found->second.size()));
      }
    },
    [](fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int, uint32_t) {
      fs->nodes.at(ino).xattrs[name] = std::string(value, size);
      fuse_reply_err(req, 0);
    },
    [](fuse_req_t req, fuse_ino_t ino, const char* name) {
      fuse_reply_err(req, fs->nodes.at(ino).xattrs.erase(name) != 0 ? 0 : ENODATA);
    },
    [](fuse_req_t req, fuse_ino_t ino, size_t size) {
      std::string list;
      // Each name ends with a zero byte, the form listxattr uses, so the length counts one byte
      // more per name.
      for (const auto& [name, value] : fs->nodes.at(ino).xattrs) list += name + '\0';
      if (size == 0) {
        fuse_reply_xattr(req, list.size());
      } else if (size < list.size()) {
        // A buffer that is too small is an error here, not a cut list, because half a name would
        // be useless.
        fuse_reply_err(req, ERANGE);
      } else {
        fuse_reply_buf(req, list.data(), list.size());
      }
    },
    [](fuse_req_t req, fuse_ino_t) {
      struct statvfs st {};
      st.f_blocks = 1000;
      st.f_bavail = 250;
      st.f_frsize = 0x40000;
      fuse_reply_statfs(req, &st);
    },
};

// The recording table with the in-process request functions in place.
SmbCalls request_table() {
  // Starts from a copy of the recording table and replaces only the request functions, so
  // fuse_reply_* calls reach the real request code while other calls are still recorded.
  SmbCalls table = *recording_smb_calls().table();
  table.smb_fuse_reply_err = smb_fuse_reply_err;
  table.smb_fuse_reply_buf = smb_fuse_reply_buf;
  table.smb_fuse_reply_data = smb_fuse_reply_data;
  table.smb_fuse_reply_write = smb_fuse_reply_write;
  table.smb_fuse_reply_entry = smb_fuse_reply_entry;
  table.smb_fuse_reply_create = smb_fuse_reply_create;
  table.smb_fuse_reply_attr = smb_fuse_reply_attr;
  table.smb_fuse_reply_open = smb_fuse_reply_open;
  table.smb_fuse_reply_xattr = smb_fuse_reply_xattr;
  table.smb_fuse_reply_statfs = smb_fuse_reply_statfs;
  table.smb_fuse_reply_readlink = smb_fuse_reply_readlink;
  table.smb_fuse_reply_none = smb_fuse_reply_none;
  table.smb_fuse_req_interrupt_func = smb_fuse_req_interrupt_func;
  table.smb_fuse_req_interrupted = smb_fuse_req_interrupted;
  table.smb_fuse_req_userdata = smb_fuse_req_userdata;
  table.smb_fuse_req_ctx = smb_fuse_req_ctx;
  table.smb_fuse_add_direntry = smb_fuse_add_direntry;
  table.smb_fuse_direntry_set_derived = smb_fuse_direntry_set_derived;
  return table;
}

// smb_calls_install takes its address, so the table is a constant that outlives each test.
const SmbCalls test_table = request_table();

void append_sink(void* context, const uint8_t* data, uint64_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
}

// The frames the router sent for one connection id.
struct RouterCapture {
  // Registers with the process-wide router a callback that holds this pointer, so the object must
  // stay in place until its destructor has removed the id.
  explicit RouterCapture(uint64_t conn_in) : conn(conn_in) {
    SmbAsyncRouter::instance().add(conn, [this](const uint8_t* bytes, uint64_t length) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.emplace_back(reinterpret_cast<const char*>(bytes), length);
      return true;
    });
  }
  ~RouterCapture() { SmbAsyncRouter::instance().remove(conn); }
  // Returns a copy and keeps the frames, so the expected counts grow from 1 to 3 over a test.
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  uint64_t conn;
  std::mutex mutex;
  std::vector<std::string> frames;
};

uint32_t status_of_frame(const std::string& frame) {
  uint32_t status;
  // The status is the 32-bit field at offset 8 of the SMB2 header. It is copied out because the
  // bytes of a string need not be aligned for it.
  std::memcpy(&status, frame.data() + 8, 4);
  return status;
}

class FuseOpsVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs = &fake;
    former_driver = MountContext::driver.load();
    smb_calls_install(&test_table);
    MountContext::driver = MountContext::DRIVER_SMB;
    // The root is inode 1 with parent 0, so it does not turn up as a child of any directory.
    fs->nodes[1] = FakeNode{0, "", S_IFDIR | 0755, "", "", {}};
    // A release of blocked waiters lasts until they are allowed again, and would make blocking
    // calls fail at once.
    smb_fuse_allow_blocked_waiters();
  }
  void TearDown() override {
    // Driver and table are shared by the whole process, so they are put back before fs is cleared.
    MountContext::driver = former_driver;
    smb_calls_install(nullptr);
    fs = nullptr;
  }

  // Adds the file under the root without going through the VFS, so nothing is logged in calls.
  uint64_t add_file(const char* name, const std::string& data, mode_t mode = 0644) {
    uint64_t ino = add_node(1, name, S_IFREG | mode);
    fs->nodes.at(ino).data = data;
    return ino;
  }

  FakeFs fake;
  int former_driver = 0;
  // Declared before vfs, which is given its address and must be destroyed first.
  SmbFuseSession session;
  FuseOpsVfs vfs{&session, "My Drive", fake_ops};
};

// Borrows the characters and leaves the ending zero out of the size, so a VFS that passes the name
// on as a C string has to add one.
ConstArray<char> text(const char* s) { return {std::strlen(s), s}; }

}  // namespace

// Several errors share a status: a missing attribute (ENODATA) looks like a missing file, and a
// full quota like a full disk. ERANGE has no status of its own and ends as an I/O error.
TEST(FuseOpsVfsMaps, ErrnoStatuses) {
  const struct {
    int error;
    SmbVfsStatus status;
  } cases[] = {
      {0, SMB_VFS_OK},          {EPERM, SMB_VFS_ACCESS_DENIED}, {EACCES, SMB_VFS_ACCESS_DENIED},
      {ENOENT, SMB_VFS_NOT_FOUND}, {ENODATA, SMB_VFS_NOT_FOUND}, {E2BIG, SMB_VFS_NO_SPACE},
      {ENOSPC, SMB_VFS_NO_SPACE}, {EDQUOT, SMB_VFS_NO_SPACE},   {EEXIST, SMB_VFS_EXISTS},
      {ENOTDIR, SMB_VFS_NOT_DIRECTORY}, {EISDIR, SMB_VFS_IS_DIRECTORY}, {EINVAL, SMB_VFS_INVALID},
      {ENOTSUP, SMB_VFS_NOT_SUPPORTED}, {ENOTEMPTY, SMB_VFS_NOT_EMPTY}, {EIO, SMB_VFS_IO_ERROR},
      {ERANGE, SMB_VFS_IO_ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(smb_status_from_errno(c.error), c.status) << c.error;
}

TEST(FuseOpsVfsMaps, FileInfoFromStat) {
  // The 11,644,473,600 seconds from 1601 to 1970, in steps of 100 ns.
  constexpr uint64_t EPOCH = 116'444'736'000'000'000;
  struct stat st {};
  st.st_ino = 42;
  st.st_nlink = 3;
  st.st_mode = S_IFREG | 0444;
  st.st_size = 1000;
  st.st_blocks = 8;  // 4096 bytes
  st.st_mtim = {1'000, 999'999};  // sub-millisecond part dropped
  st.st_ctim = {2'000, 0};
  st.st_atim = {3'000, 5'000'000};
  FsccFileInfo info;
  file_info_from_stat(st, &info);
  EXPECT_EQ(info.file_id, 42u);
  EXPECT_EQ(info.link_count, 3u);
  EXPECT_EQ(info.attributes, 0x20u | 0x1u);
  EXPECT_EQ(info.end_of_file, 1000u);
  EXPECT_EQ(info.allocation_size, 4096u);
  // 1,000 s and 999,999 ns are cut to 1,000,000 ms, and each millisecond is 10,000 steps. The
  // access time keeps its 5 ms: 3,000,005 ms.
  EXPECT_EQ(info.last_write_time, 1'000'000ull * 10'000 + EPOCH);
  EXPECT_EQ(info.last_access_time, 3'000'005ull * 10'000 + EPOCH);
  // No birth time: the earlier of modification and change time.
  EXPECT_EQ(info.creation_time, info.last_write_time);
  st.st_mtim = {2'000, 500'000'000};  // a tie by whole seconds: the change time
  file_info_from_stat(st, &info);
  EXPECT_EQ(info.creation_time, info.change_time);

  // Size and block count are still those of the file, so the zeros below come from the directory
  // bit alone.
  st.st_mode = S_IFDIR | 0755;
  file_info_from_stat(st, &info);
  EXPECT_EQ(info.attributes, 0x10u);
  EXPECT_EQ(info.end_of_file, 0u);
  EXPECT_EQ(info.allocation_size, 0u);
  EXPECT_EQ(info.directory, 1);

  FuseOpsStat extended{};
  extended.st = st;
  // A known birth time wins over the earlier-of-two rule: 500,000,000 s are 500,000,000,000 ms.
  extended.birth_time = {500'000'000, 0};
  extended.flags = FUSE_OPS_VFS_UF_HIDDEN;
  file_info_from_stat(extended, &info);
  EXPECT_EQ(info.creation_time, 500'000'000'000ull * 10'000 + EPOCH);
  EXPECT_EQ(info.attributes, 0x10u | 0x2u);
  // Before 1970 the FILETIME is still positive; before 1601 it is 0.
  st.st_mtim = {-20'000'000'000, 0};
  // The year 1601 lies 11,644,473,600 s before 1970, so this time is earlier still and is clamped
  // instead of wrapping round to a huge unsigned value.
  file_info_from_stat(st, &info);
  EXPECT_EQ(info.last_write_time, 0u);
}

TEST(FuseOpsVfsMaps, DirectoryEntryLayout) {
  struct stat st {};
  st.st_ino = 77;
  char buffer[256];
  // A known pattern makes stray writes visible, before the size check and past the end of the
  // entry.
  std::memset(buffer, 0x5A, sizeof(buffer));
  // The name starts at 204 and takes 5 bytes, up to 209, and the entry is padded to 216, a
  // multiple of 8. With 215 bytes of room the call only reports the size it needs.
  EXPECT_EQ(smb_fuse_add_direntry(nullptr, buffer, 215, "a.txt", &st, 9), 216u);
  EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 0x5A) << "a short room is left untouched";
  EXPECT_EQ(smb_fuse_add_direntry(nullptr, buffer, 216, "a.txt", &st, 9), 216u);
  uint32_t size;
  std::memcpy(&size, buffer, 4);
  EXPECT_EQ(size, 216u);
  // The inode is at offset 8 and the offset of the next entry at 16, both 64 bits wide.
  uint64_t ino, next;
  std::memcpy(&ino, buffer + 8, 8);
  std::memcpy(&next, buffer + 16, 8);
  EXPECT_EQ(ino, 77u);
  EXPECT_EQ(next, 9u);
  EXPECT_EQ(std::string(buffer + 204, 5), "a.txt");
  EXPECT_EQ(buffer[192], 0);
  uint8_t finder[16] = {1, 2, 3};
  // Fills in an entry that is already written: the Finder bytes start at 168, byte 192 marks
  // derived data, 196 holds the DOS attributes and byte 200 says they are present.
  smb_fuse_direntry_set_derived(buffer, 216, finder, 5, 0x22, true);
  EXPECT_EQ(buffer[192], 1);
  EXPECT_EQ(buffer[168], 1);
  EXPECT_EQ(buffer[200], 1);
  uint32_t dos;
  std::memcpy(&dos, buffer + 196, 4);
  EXPECT_EQ(dos, 0x22u);
  EXPECT_EQ(static_cast<unsigned char>(buffer[216]), 0x5A) << "nothing past the entry";
}

TEST_F(FuseOpsVfsTest, NamesHandlesAndCreate) {
  uint64_t node = 0;
  FsccFileInfo info;
  EXPECT_EQ(vfs.lookup(1, text("missing"), &node, &info), SMB_VFS_NOT_FOUND);
  ASSERT_EQ(vfs.create(1, text("new.txt"), false, &node, &info), SMB_VFS_OK);
  EXPECT_EQ(info.file_id, node);
  EXPECT_TRUE(fake.open_fhs.empty()) << "a created file is released at once";
  EXPECT_EQ(fake.calls.front(), "create flags=" + std::to_string(O_RDWR | O_CREAT));
  EXPECT_EQ(vfs.create(1, text("dir"), true, &node, &info), SMB_VFS_OK);
  EXPECT_EQ(info.directory, 1);
  EXPECT_EQ(vfs.create(1, text("dir"), true, &node, &info), SMB_VFS_EXISTS);

  uint64_t file = 0;
  ASSERT_EQ(vfs.lookup(1, text("new.txt"), &file, nullptr), SMB_VFS_OK);
  uint64_t h1 = 0, h2 = 0;
  ASSERT_EQ(vfs.open(file, true, false, &h1), SMB_VFS_OK);
  ASSERT_EQ(vfs.open(file, false, false, &h2), SMB_VFS_OK);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(vfs.flush(h1, true), SMB_VFS_OK);
  EXPECT_EQ(vfs.flush_metadata(h1), SMB_VFS_OK);
  EXPECT_EQ(vfs.release(h1, true), SMB_VFS_OK);
  EXPECT_EQ(vfs.release(h1, true), SMB_VFS_INVALID);
  // Unknown and released handles are refused before any operation runs, so these calls leave no
  // trace in the expected list below.
  EXPECT_EQ(vfs.release(999, false), SMB_VFS_INVALID);
  EXPECT_EQ(vfs.flush(h1, false), SMB_VFS_INVALID);
  EXPECT_EQ(vfs.release(h2, false), SMB_VFS_OK);
  uint64_t h3 = 0;
  ASSERT_EQ(vfs.open(file, false, false, &h3), SMB_VFS_OK);
  EXPECT_GT(h3, h2) << "handle numbers are never reused";
  EXPECT_EQ(vfs.release(h3, false), SMB_VFS_OK);
  EXPECT_EQ(vfs.open_count(), 0u);
  std::vector<std::string> expected = {"open flags=" + std::to_string(O_RDWR), "open flags=" + std::to_string(O_RDONLY),
                                       "fsync keep=1", "flush", "release keep=1", "release keep=0"};
  // Skips the create and the release of the created file. The directory calls log nothing, so the
  // next six entries are the two opens, flush(h1, true) as fsync, flush_metadata as flush, and the
  // releases of h1 and h2.
  std::vector<std::string> seen(fake.calls.begin() + 2, fake.calls.begin() + 8);
  EXPECT_EQ(seen, expected);

  EXPECT_EQ(vfs.rename(1, text("new.txt"), 1, text("renamed.txt")), SMB_VFS_OK);
  EXPECT_EQ(vfs.lookup(1, text("renamed.txt"), &node, nullptr), SMB_VFS_OK);
  EXPECT_EQ(vfs.remove(1, text("renamed.txt"), false), SMB_VFS_OK);
  EXPECT_EQ(vfs.remove(1, text("renamed.txt"), false), SMB_VFS_NOT_FOUND);

  // A name longer than the inline scratch still arrives whole.
  std::string long_name(3000, 'n');
  EXPECT_EQ(vfs.create(1, {long_name.size(), long_name.data()}, true, &node, nullptr), SMB_VFS_OK);
  EXPECT_EQ(fake.nodes.at(node).name, long_name);
}

TEST_F(FuseOpsVfsTest, SetattrModeRules) {
  uint64_t file = add_file("f", "", 0755);
  uint64_t dir = add_node(1, "d", S_IFDIR | 0700);
  SmbSetAttrs readonly;
  readonly.valid = SMB_SETATTR_ATTRIBUTES;
  readonly.attributes = 0x1 | 0x2;
  ASSERT_EQ(vfs.setattr(file, readonly), SMB_VFS_OK);
  // Read-only removes the write bits: 0755 becomes 0555. The hidden bit 0x2 travels as a flag
  // beside the mode.
  EXPECT_EQ(fake.last_setattr.mode, 0555);
  EXPECT_EQ(fake.last_setattr.flags, FUSE_OPS_VFS_UF_HIDDEN);
  EXPECT_EQ(fake.last_to_set, SETATTR_MODE | SETATTR_FLAGS);
  ASSERT_EQ(vfs.setattr(dir, readonly), SMB_VFS_OK);
  // A directory keeps its write bits despite the read-only attribute and gets 0755 whatever it had
  // before, here 0700.
  EXPECT_EQ(fake.last_setattr.mode, 0755);
  SmbSetAttrs plain;
  plain.valid = SMB_SETATTR_ATTRIBUTES;
  plain.attributes = 0x20;
  ASSERT_EQ(vfs.setattr(file, plain), SMB_VFS_OK);
  // The file is at 0555 by now. The writable mode 0644 together with its execute bits 0111 gives
  // 0755.
  EXPECT_EQ(fake.last_setattr.mode, 0644 | 0111) << "the execute bits stay";
  EXPECT_EQ(fake.last_setattr.flags, 0u);
  EXPECT_EQ(vfs.setattr(12345, plain), SMB_VFS_NOT_FOUND);

  SmbSetAttrs times;
  times.valid = SMB_SETATTR_LAST_WRITE_TIME | SMB_SETATTR_CREATION_TIME | SMB_SETATTR_SIZE;
  times.last_write_time = 116'444'736'000'000'000 + 15'001'234;  // 1.5001234 s after 1970
  times.creation_time = 0;
  times.size = 7;
  ASSERT_EQ(vfs.setattr(file, times), SMB_VFS_OK);
  EXPECT_EQ(fake.last_to_set, SETATTR_MTIME | SETATTR_CRTIME | SETATTR_SIZE);
  EXPECT_EQ(fake.last_setattr.modification_time.tv_sec, 1);
  // The 15,001,234 steps of 100 ns are cut to whole milliseconds, 1,500 ms, so the remaining
  // 0.1234 ms is dropped.
  EXPECT_EQ(fake.last_setattr.modification_time.tv_nsec, 500'000'000);
  // A creation time of 0 would lie in 1601, and it arrives as 1970 instead of a negative time.
  EXPECT_EQ(fake.last_setattr.creation_time.tv_sec, 0);
  EXPECT_EQ(fake.last_setattr.size, 7);

  size_t calls = fake.calls.size();
  EXPECT_EQ(vfs.setattr(file, SmbSetAttrs{}), SMB_VFS_OK);
  EXPECT_EQ(fake.calls.size(), calls) << "nothing to set calls nothing";
}

TEST_F(FuseOpsVfsTest, LinksXattrsAndVolume) {
  uint64_t link = 0;
  FsccFileInfo info;
  ASSERT_EQ(vfs.symlink(1, text("l"), text("target/path"), &link, &info), SMB_VFS_OK);
  // Holds the copies of the link text and attribute values that the calls below return.
  Allocator allocator;
  ConstArray<char> target;
  ASSERT_EQ(vfs.readlink(&allocator, link, &target), SMB_VFS_OK);
  EXPECT_EQ(std::string(target.data, target.size), "target/path");
  // A zero byte follows the text without being counted in its size, so the result also works as a
  // C string.
  EXPECT_EQ(target.data[target.size], '\0');
  uint64_t file = add_file("f", "");
  EXPECT_EQ(vfs.readlink(&allocator, file, &target), SMB_VFS_INVALID);

  DynamicArray<uint8_t> value(&allocator);
  EXPECT_EQ(vfs.getxattr(file, text("user.a"), &value), SMB_VFS_NOT_FOUND);
  ASSERT_EQ(vfs.setxattr(file, text("user.a"), {3, reinterpret_cast<const uint8_t*>("xyz")}), SMB_VFS_OK);
  ASSERT_EQ(vfs.setxattr(file, text("user.empty"), {0, nullptr}), SMB_VFS_OK);
  ASSERT_EQ(vfs.getxattr(file, text("user.a"), &value), SMB_VFS_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data), value.size), "xyz");
  // The array still holds "xyz" from the call before, so size 0 shows that the old value is
  // replaced. An empty attribute is a success, unlike a missing one.
  ASSERT_EQ(vfs.getxattr(file, text("user.empty"), &value), SMB_VFS_OK);
  EXPECT_EQ(value.size, 0u);
  DynamicArray<ConstArray<char>> names(&allocator);
  ASSERT_EQ(vfs.listxattr(file, &names), SMB_VFS_OK);
  ASSERT_EQ(names.size, 2u);
  EXPECT_EQ(std::string(names.data[0].data), "user.a");
  EXPECT_EQ(std::string(names.data[1].data), "user.empty");
  EXPECT_EQ(vfs.removexattr(file, text("user.a")), SMB_VFS_OK);
  EXPECT_EQ(vfs.removexattr(file, text("user.a")), SMB_VFS_NOT_FOUND);

  FsccVolumeInfo volume = vfs.volume_info();
  EXPECT_EQ(std::string(volume.label.data, volume.label.size), "My Drive");
  EXPECT_EQ(volume.total_units, 1000u);
  EXPECT_EQ(volume.available_units, 250u);
  // The block size of the file system, 262,144 bytes, is reported as one sector per unit, so units
  // and blocks are the same count.
  EXPECT_EQ(volume.bytes_per_sector, 0x40000u);
  EXPECT_EQ(volume.sectors_per_unit, 1u);
  FuseOpsVfsOps without_statfs = fake_ops;
  // An operation table may lack statfs. The volume then reports zero units but still a sector size
  // of 4096, not 0.
  without_statfs.statfs = nullptr;
  FuseOpsVfs bare(&session, "bare", without_statfs);
  EXPECT_EQ(bare.volume_info().total_units, 0u);
  EXPECT_EQ(bare.volume_info().bytes_per_sector, 4096u);
}

TEST_F(FuseOpsVfsTest, ListingSkipsDotsAndChecksOffsets) {
  uint64_t dir = add_node(1, "d", S_IFDIR | 0755);
  add_node(dir, "a", S_IFREG | 0644);
  add_node(dir, "b", S_IFDIR | 0755);
  std::vector<SmbDirEntry> entries;
  ASSERT_EQ(vfs.list(dir, &entries), SMB_VFS_OK);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[1].name, "b");
  EXPECT_EQ(entries[1].info.directory, 1);
  // Listing opens a directory handle of its own, which must not stay in the VFS's table either.
  EXPECT_EQ(vfs.open_count(), 0u);
  EXPECT_TRUE(fake.open_fhs.empty()) << "the directory handle is released";

  // Raw rounds: derived data, then an offset that does not grow.
  auto entry = [](const char* name, uint64_t next, bool derived) {
    // Room for any entry used here. It is cut to the real size n, so that entries can be joined
    // into one reply.
    std::string bytes(512, '\0');
    struct stat st {};
    st.st_ino = 5;
    st.st_mode = S_IFREG | 0644;
    size_t n = smb_fuse_add_direntry(nullptr, bytes.data(), bytes.size(), name, &st, static_cast<off_t>(next));
    uint8_t finder[16] = {'T', 'E', 'X', 'T'};
    if (derived) smb_fuse_direntry_set_derived(bytes.data(), n, finder, 12, 0x4, true);
    bytes.resize(n);
    return bytes;
  };
  fake.readdir_rounds = {entry(".", 1, false) + entry("x", 2, true), entry("y", 3, false)};
  entries.clear();
  // Round one ends at offset 2 and round two moves on to 3. Asking at 3 brings round two again,
  // whose 3 is no progress, so the listing fails instead of looping for ever.
  ASSERT_EQ(vfs.list(dir, &entries), SMB_VFS_IO_ERROR) << "the second round starts at 2 and reads 3, then 3 again";
  // One round of entries, then an empty reply: the end.
  fake.readdir_rounds = {entry(".", 1, false) + entry("x", 2, true) + entry("y", 4, false), ""};
  entries.clear();
  ASSERT_EQ(vfs.list(dir, &entries), SMB_VFS_OK);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].has_derived, 1);
  EXPECT_EQ(entries[0].has_dos_attributes, 1);
  EXPECT_EQ(entries[0].dos_attributes, 0x4u);
  EXPECT_EQ(entries[0].resource_fork_size, 12u);
  EXPECT_EQ(std::memcmp(entries[0].finder_info, "TEXT", 4), 0);
  EXPECT_EQ(entries[1].has_derived, 0);
  fake.readdir_rounds = {entry("x", 2, false) + entry("y", 2, false)};
  // Here the offset stands still within one reply, 2 and then 2, and the check must also work when
  // the caller wants no entries.
  EXPECT_EQ(vfs.list(dir, nullptr), SMB_VFS_IO_ERROR);
  // The failed listings have released their directory handles too.
  EXPECT_TRUE(fake.open_fhs.empty());
}

TEST_F(FuseOpsVfsTest, ReadAndWriteAnswerInlineOrThroughTheRouter) {
  RouterCapture router(7001);
  uint64_t cached = add_file("c", "hello world");
  uint64_t handle = 0;
  ASSERT_EQ(vfs.open(cached, true, false, &handle), SMB_VFS_OK);
  std::string sink;
  uint64_t count = 0;
  SmbIoContext io;
  // The same id as in RouterCapture, so late replies for this request end up there.
  io.conn = 7001;
  io.message_id = 5;
  io.command = SMB2_READ;
  ASSERT_EQ(vfs.read(handle, 6, 100, append_sink, &sink, &count, io), SMB_VFS_OK);
  EXPECT_EQ(sink, "world");
  EXPECT_EQ(count, 5u);
  ASSERT_EQ(vfs.write(handle, 0, reinterpret_cast<const uint8_t*>("HE"), 2, &count, io), SMB_VFS_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(fake.nodes.at(cached).data, "HEllo world");
  // Both operations replied before returning, so the results went straight to the caller and no
  // frame was sent.
  EXPECT_TRUE(router.taken().empty());
  EXPECT_EQ(vfs.read(999, 0, 1, append_sink, &sink, &count, io), SMB_VFS_INVALID);

  // A miss: pending, and the late reply goes out through the router.
  fake.uncached[cached] = true;
  sink.clear();
  ASSERT_EQ(vfs.read(handle, 0, 5, append_sink, &sink, &count, io), SMB_VFS_PENDING);
  // Replies from another thread, as a finished download would. The join makes sure the frame has
  // been sent before it is looked for.
  std::thread([req = held_request(0)] { fuse_reply_buf(req, "late!", 5); }).join();
  EXPECT_TRUE(sink.empty()) << "the sink is not used after the call returned";
  std::vector<std::string> frames = router.taken();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(status_of_frame(frames[0]), STATUS_SUCCESS);
  EXPECT_NE(frames[0].find("late!"), std::string::npos);

  // A late error travels as the status the two maps give.
  ASSERT_EQ(vfs.read(handle, 0, 5, append_sink, &sink, &count, io), SMB_VFS_PENDING);
  // ENOENT becomes the VFS status for not found, and that becomes the NT status checked below.
  fuse_reply_err(held_request(1), ENOENT);
  frames = router.taken();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(status_of_frame(frames[1]), STATUS_OBJECT_NAME_NOT_FOUND);

  // A late reply is sent as the response to this command, so it has to change along with the call.
  io.command = SMB2_WRITE;
  ASSERT_EQ(vfs.write(handle, 0, reinterpret_cast<const uint8_t*>("abc"), 3, &count, io), SMB_VFS_PENDING);
  fuse_reply_write(held_request(2), 3);
  frames = router.taken();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(status_of_frame(frames[2]), STATUS_SUCCESS);
  EXPECT_EQ(vfs.release(handle, false), SMB_VFS_OK);
}

TEST_F(FuseOpsVfsTest, BlockingFormsWaitForLateRepliesAndEndWhenReleased) {
  uint64_t file = add_file("f", "0123456789");
  uint64_t handle = 0;
  ASSERT_EQ(vfs.open(file, true, false, &handle), SMB_VFS_OK);
  std::string sink;
  uint64_t count = 0;
  ASSERT_EQ(vfs.read_blocking(handle, 2, 3, append_sink, &sink, &count), SMB_VFS_OK);
  EXPECT_EQ(sink, "234");

  // The reply comes from another thread after the operation returned.
  fake.uncached[file] = true;
  sink.clear();
  // Waits inside held_request until the read below has been held, so the reply cannot come before
  // the request.
  std::thread replier([] { fuse_reply_buf(held_request(0), "abc", 3); });
  ASSERT_EQ(vfs.read_blocking(handle, 0, 3, append_sink, &sink, &count), SMB_VFS_OK);
  replier.join();
  EXPECT_EQ(sink, "abc");
  EXPECT_EQ(count, 3u);

  std::thread writer_replier([] { fuse_reply_err(held_request(1), ENOSPC); });
  // An error that arrives late ends the blocked call with the same status as an immediate one.
  EXPECT_EQ(vfs.write_blocking(handle, 0, reinterpret_cast<const uint8_t*>("x"), 1, &count), SMB_VFS_NO_SPACE);
  writer_replier.join();

  // A read whose reply never comes ends when the server stops; the late
  // reply afterwards frees the request without touching the gone sink.
  std::thread stopper([] {
    // Waits for the third held request first, so the release concerns this read and not an earlier
    // one.
    held_request(2);
    smb_fuse_release_blocked_waiters();
  });
  {
    // The sink lives only in this block, so it is gone by the time the late reply is sent below.
    std::string gone;
    EXPECT_EQ(vfs.read_blocking(handle, 0, 3, append_sink, &gone, &count), SMB_VFS_DEVICE_ERROR);
  }
  stopper.join();
  fuse_reply_buf(held_request(2), "zzz", 3);
  // While released, a new blocked read or write ends at once.
  EXPECT_EQ(vfs.read_blocking(handle, 0, 3, append_sink, &sink, &count), SMB_VFS_DEVICE_ERROR);
  // The refused read had still reached the operation and was held, so it needs its reply, as does
  // the write after it.
  fuse_reply_err(held_request(3), EIO);
  EXPECT_EQ(vfs.write_blocking(handle, 0, reinterpret_cast<const uint8_t*>("x"), 1, &count), SMB_VFS_DEVICE_ERROR);
  fuse_reply_write(held_request(4), 1);
  // Ends the released state, which would otherwise carry on into later blocking calls.
  smb_fuse_allow_blocked_waiters();
  EXPECT_EQ(vfs.release(handle, false), SMB_VFS_OK);
}
