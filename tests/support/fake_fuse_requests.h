// FUSE requests without a FUSE library, for tests of the file-system
// operations: a FakeFuseRequest stands for one request (its Mount, its
// caller) and keeps the one answer the operation gave. Installing routes
// every FUSE call of the mount code to a table that serves these requests
// (through the SMB side of the call shim), so operations run in-process
// exactly as the library would call them.
//
//   FakeFuseRequests requests;                 // installs, uninstalls at exit
//   FakeFuseRequest request(mount);
//   fuse_op_getattr(request.req(), 1, nullptr);
//   EXPECT_EQ(request.answer, FakeFuseRequest::ATTR);
//
// Thread safety: a request is used by one thread; different requests may
// be answered on different threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vemrafs/mount/fuse_api.h"
#include "vemrafs/mount/mount.h"

struct FakeFuseRequest {
  enum Answer { NONE, ERROR, NO_REPLY, ENTRY, ATTR, STATFS, OPEN, BUF, CREATE, WRITE, XATTR, READLINK };

  explicit FakeFuseRequest(MountContext* mount, uint32_t uid = 501, uint32_t gid = 20) : userdata(mount) {
    ctx.uid = uid;
    ctx.gid = gid;
  }
  fuse_req_t req() { return reinterpret_cast<fuse_req_t>(this); }

  void* userdata;
  struct fuse_ctx ctx {};
  Answer answer = NONE;
  int answers = 0;  // how many answers were given (one is right)
  int error = 0;
  struct fuse_entry_param entry {};
  struct stat attr {};
  double attr_timeout = 0;
  struct statvfs statfs {};
  size_t size = 0;  // reply_buf, reply_write, reply_xattr
  uint64_t fh = 0;    // reply_open, reply_create
  std::string link;  // reply_readlink
  std::string bytes;  // reply_buf, reply_data
  bool from_file = false;  // reply_data with a descriptor: the bytes were read from it
  // The interrupt callback the operation registered, and whether the
  // request counts as interrupted; interrupt() calls it as the library does.
  fuse_interrupt_func_t interrupt_func = nullptr;
  void* interrupt_data = nullptr;
  bool interrupted = false;
  void interrupt() {
    interrupted = true;
    if (interrupt_func != nullptr) interrupt_func(req(), interrupt_data);
  }
};

// One directory entry as the fake fuse_add_direntry writes it, with the
// data smb_fuse_direntry_set_derived stored in it.
struct FakeDirEntry {
  std::string name;
  uint64_t ino = 0;
  uint64_t next_offset = 0;
  uint32_t mode = 0;
  bool has_derived = false;
  uint8_t finder_info[16] = {};
  uint64_t resource_fork_size = 0;
  uint32_t dos_attributes = 0;
  bool dos_attributes_present = false;
};
// The entries of a readdir reply's bytes, in order.
std::vector<FakeDirEntry> fake_dir_entries(const std::string& bytes);

// The FUSE notifications the mount code sent while a FakeFuseRequests was
// installed, oldest first: "inval_inode(ino, offset, length)",
// "inval_entry(parent, name)" and "delete(parent, child, name)", with the
// inode numbers the kernel sees (the root as 1). The constructor empties
// it. The mount's kernel notifier makes them on its own threads: read or
// empty it once the notifier is done (KernelNotifier::wait_until_delivered).
std::vector<std::string>& fake_fuse_notices();
// A copy of the notifications made so far, while the notifier may still
// make others. Any thread.
std::vector<std::string> fake_fuse_notices_now();
// Called with each notification, on the notifier's thread, before it is
// recorded; a test may make it wait as the kernel would. Set it while no
// notification is under way; empty by default.
std::function<void(const std::string& notice)>& fake_fuse_notice_hook();

// Installs the fake table for its lifetime and points the call shim at it;
// restores the former driver choice and uninstalls at the end.
class FakeFuseRequests {
 public:
  FakeFuseRequests();
  ~FakeFuseRequests();
  FakeFuseRequests(const FakeFuseRequests&) = delete;
  FakeFuseRequests& operator=(const FakeFuseRequests&) = delete;

 private:
  int former_driver_;
};
