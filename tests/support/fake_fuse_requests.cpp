/*
 * Answers the mount's fuse calls without a kernel: each fuse_req_t is really a pointer to a
 * FakeFuseRequest, and the reply calls write what they were given into it for the test to check.
 * Notifications to the kernel have no request, so they become text lines in one shared list, after
 * an optional hook has seen them. Directory entries use a private layout that fake_dir_entries
 * decodes again. A FakeFuseRequests object puts the table and the SMB driver setting in place, and
 * its destructor takes them out.
 */
#include "support/fake_fuse_requests.h"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "support/recording_smb_calls.h"
#include "vemrafs/mount/smb_calls.h"

namespace {

// Guards the notice list while notifier threads append to it. The reference from fake_fuse_notices
// bypasses this lock, so while such threads may run, read the list through fake_fuse_notices_now.
std::mutex notices_mutex;

// Runs the hook, then appends the notice; the kernel notifier's threads
// call it, several at once.
void record_notice(const std::string& notice) {
  // The hook runs before the lock is taken, so it may call fake_fuse_notices_now without deadlock,
  // and a hook that waits does not stop other threads from recording. The notice is not yet in the
  // list at that point.
  if (fake_fuse_notice_hook()) fake_fuse_notice_hook()(notice);
  std::lock_guard<std::mutex> lock(notices_mutex);
  fake_fuse_notices().push_back(notice);
}

// Valid only for handles made from a FakeFuseRequest pointer; a request from the real library has
// another layout.
FakeFuseRequest* of(fuse_req_t req) { return reinterpret_cast<FakeFuseRequest*>(req); }

// The fake directory entry: this head, then the name, padded to 8 bytes.
struct FakeDirentHead {
  uint64_t ino;
  uint64_t next_offset;
  uint32_t mode;
  uint32_t name_length;
  uint8_t finder_info[16];
  uint64_t resource_fork_size;
  uint32_t dos_attributes;
  uint8_t has_derived;
  uint8_t dos_attributes_present;
  uint8_t padding[2];
};

// The head is 56 bytes, so the name "abc" gives 59, rounded up to 64. An 8-character name also
// gives 64, with no zero byte after it, which is why the head carries the name's length.
size_t fake_dirent_size(const char* name) { return (sizeof(FakeDirentHead) + std::strlen(name) + 7) & ~size_t{7}; }

// Keeps the kind of the latest reply but counts all of them, so a test can tell a request answered
// twice from one answered once.
void answer(fuse_req_t req, FakeFuseRequest::Answer kind) {
  of(req)->answer = kind;
  ++of(req)->answers;
}

// The recording table with every call a request takes replaced.
SmbCalls make_table() {
  // The entries are plain function pointers, so the lambdas below capture nothing and reach their
  // state through the request or the globals.
  SmbCalls table = *recording_smb_calls().table();
  table.smb_fuse_req_userdata = [](fuse_req_t req) { return of(req)->userdata; };
  table.smb_fuse_req_ctx = [](fuse_req_t req) -> const struct fuse_ctx* { return &of(req)->ctx; };
  table.smb_fuse_reply_err = [](fuse_req_t req, int err) {
    answer(req, FakeFuseRequest::ERROR);
    of(req)->error = err;
    return 0;
  };
  table.smb_fuse_reply_none = [](fuse_req_t req) { answer(req, FakeFuseRequest::NO_REPLY); };
  table.smb_fuse_req_interrupt_func = [](fuse_req_t req, fuse_interrupt_func_t func, void* data) {
    of(req)->interrupt_func = func;
    of(req)->interrupt_data = data;
    // A request already interrupted when the function is registered gets it called at once, inside
    // the registration, as libfuse does. Callers must therefore be ready for the callback before
    // they register it.
    if (of(req)->interrupted && func != nullptr) func(req, data);
  };
  table.smb_fuse_req_interrupted = [](fuse_req_t req) { return of(req)->interrupted ? 1 : 0; };
  table.smb_fuse_reply_entry = [](fuse_req_t req, const struct fuse_entry_param* e) {
    answer(req, FakeFuseRequest::ENTRY);
    // Copied by value, since the caller's structure need not outlive the reply.
    of(req)->entry = *e;
    return 0;
  };
  table.smb_fuse_reply_attr = [](fuse_req_t req, const struct stat* attr, double timeout) {
    answer(req, FakeFuseRequest::ATTR);
    of(req)->attr = *attr;
    of(req)->attr_timeout = timeout;
    return 0;
  };
  table.smb_fuse_reply_statfs = [](fuse_req_t req, const struct statvfs* stbuf) {
    answer(req, FakeFuseRequest::STATFS);
    of(req)->statfs = *stbuf;
    return 0;
  };
  table.smb_fuse_reply_open = [](fuse_req_t req, const struct fuse_file_info* fi) {
    answer(req, FakeFuseRequest::OPEN);
    of(req)->fh = fi->fh;
    return 0;
  };
  table.smb_fuse_reply_buf = [](fuse_req_t req, const char* bytes, size_t size) {
    answer(req, FakeFuseRequest::BUF);
    of(req)->size = size;
    // The explicit length keeps zero bytes within the data, and a null pointer becomes an empty
    // string instead of being read.
    of(req)->bytes.assign(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : size);
    return 0;
  };
  // The library's reply from a buffer vector, for the one shape the mount
  // sends: one buffer, memory or a descriptor read at its position.
  table.smb_fuse_reply_data = [](fuse_req_t req, struct fuse_bufvec* bufv, enum fuse_buf_copy_flags) {
    answer(req, FakeFuseRequest::BUF);
    const struct fuse_buf& buf = bufv->buf[0];
    std::string bytes(buf.size, '\0');
    if (buf.flags & FUSE_BUF_IS_FD) {
      // pread leaves the descriptor's own offset alone. A short read shrinks the answer to what
      // came, and a failed one makes it empty, so size below is the number of bytes obtained, not
      // the number asked for.
      ssize_t got = pread(buf.fd, bytes.data(), buf.size, buf.pos);
      bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
      of(req)->from_file = true;
    } else {
      std::memcpy(bytes.data(), buf.mem, buf.size);
    }
    of(req)->size = bytes.size();
    of(req)->bytes = bytes;
    return 0;
  };
  table.smb_fuse_reply_create = [](fuse_req_t req, const struct fuse_entry_param* e, const struct fuse_file_info* fi) {
    answer(req, FakeFuseRequest::CREATE);
    of(req)->entry = *e;
    of(req)->fh = fi->fh;
    return 0;
  };
  table.smb_fuse_add_direntry = [](fuse_req_t, char* buf, size_t bufsize, const char* name, const struct stat* stbuf,
                                   off_t off) {
    size_t size = fake_dirent_size(name);
    // Callers learn the needed size from the return value: with a null or too small buffer nothing
    // is written, and a result larger than bufsize means the entry did not fit.
    if (buf == nullptr || bufsize < size) return size;
    std::memset(buf, 0, size);
    FakeDirentHead head{};
    head.ino = stbuf->st_ino;
    head.next_offset = static_cast<uint64_t>(off);
    head.mode = stbuf->st_mode;
    head.name_length = static_cast<uint32_t>(std::strlen(name));
    std::memcpy(buf, &head, sizeof(head));
    std::memcpy(buf + sizeof(head), name, head.name_length);
    return size;
  };
  table.smb_fuse_direntry_set_derived = [](char* entry, size_t room, const uint8_t* finder_info,
                                           uint64_t resource_fork_size, uint32_t dos_attributes,
                                           bool dos_attributes_present) {
    if (entry == nullptr || room < sizeof(FakeDirentHead)) return;
    // Works on a copy through memcpy because an entry in a char buffer need not be aligned for the
    // head. It must run after smb_fuse_add_direntry, which clears the whole entry and with it
    // has_derived.
    FakeDirentHead head;
    std::memcpy(&head, entry, sizeof(head));
    std::memcpy(head.finder_info, finder_info, sizeof(head.finder_info));
    head.resource_fork_size = resource_fork_size;
    head.dos_attributes = dos_attributes;
    head.dos_attributes_present = dos_attributes_present;
    head.has_derived = 1;
    std::memcpy(entry, &head, sizeof(head));
  };
  table.smb_fuse_reply_write = [](fuse_req_t req, size_t count) {
    answer(req, FakeFuseRequest::WRITE);
    of(req)->size = count;
    return 0;
  };
  table.smb_fuse_reply_xattr = [](fuse_req_t req, size_t count) {
    answer(req, FakeFuseRequest::XATTR);
    of(req)->size = count;
    return 0;
  };
  table.smb_fuse_reply_readlink = [](fuse_req_t req, const char* link) {
    answer(req, FakeFuseRequest::READLINK);
    of(req)->link = link;
    return 0;
  };
  table.smb_fuse_lowlevel_notify_inval_inode = [](struct fuse_chan*, fuse_ino_t ino, off_t off, off_t len) {
    record_notice("inval_inode(" + std::to_string(ino) + ", " + std::to_string(off) + ", " + std::to_string(len) +
                  ")");
    return 0;
  };
  table.smb_fuse_lowlevel_notify_inval_entry = [](struct fuse_chan*, fuse_ino_t parent, const char* name,
                                                  size_t namelen) {
    // The library sends the byte after the name too: it must be there.
    record_notice("inval_entry(" + std::to_string(parent) + ", " + std::string(name, namelen) +
                  (name[namelen] == '\0' ? "" : " UNTERMINATED") + ")");
    return 0;
  };
  table.smb_fuse_lowlevel_notify_delete = [](struct fuse_chan*, fuse_ino_t parent, fuse_ino_t child,
                                             const char* name, size_t namelen) {
    record_notice("delete(" + std::to_string(parent) + ", " + std::to_string(child) + ", " +
                  std::string(name, namelen) + (name[namelen] == '\0' ? "" : " UNTERMINATED") + ")");
    return 0;
  };
  return table;
}

// Has static lifetime, so the pointer given to smb_calls_install stays good across tests.
const SmbCalls fake_table = make_table();

}  // namespace

std::vector<FakeDirEntry> fake_dir_entries(const std::string& bytes) {
  std::vector<FakeDirEntry> entries;
  size_t at = 0;
  // Stops when less than a whole head remains, so an empty buffer gives no entries.
  while (at + sizeof(FakeDirentHead) <= bytes.size()) {
    FakeDirentHead head;
    std::memcpy(&head, bytes.data() + at, sizeof(head));
    FakeDirEntry entry;
    entry.name.assign(bytes.data() + at + sizeof(head), head.name_length);
    entry.ino = head.ino;
    entry.next_offset = head.next_offset;
    entry.mode = head.mode;
    entry.has_derived = head.has_derived != 0;
    std::memcpy(entry.finder_info, head.finder_info, sizeof(entry.finder_info));
    entry.resource_fork_size = head.resource_fork_size;
    entry.dos_attributes = head.dos_attributes;
    entry.dos_attributes_present = head.dos_attributes_present != 0;
    entries.push_back(entry);
    // Advances by the same rounding the writer used; the two must change together or every entry
    // after the first is misread.
    at += fake_dirent_size(entry.name.c_str());
  }
  return entries;
}

std::vector<std::string>& fake_fuse_notices() {
  static std::vector<std::string> notices;
  return notices;
}

std::vector<std::string> fake_fuse_notices_now() {
  std::lock_guard<std::mutex> lock(notices_mutex);
  return fake_fuse_notices();
}

// Empty until a test sets it, and not guarded by the mutex, so set it before notifier threads can
// run.
std::function<void(const std::string& notice)>& fake_fuse_notice_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The former driver is read before it is overwritten, so that the destructor can restore it.
// Notices left by an earlier test are dropped here.
FakeFuseRequests::FakeFuseRequests() : former_driver_(MountContext::driver.load()) {
  fake_fuse_notices().clear();
  smb_calls_install(&fake_table);
  MountContext::driver = MountContext::DRIVER_SMB;
}

FakeFuseRequests::~FakeFuseRequests() {
  // Cleared because a hook may refer to locals of the test that set it, and it would otherwise
  // outlast them.
  fake_fuse_notice_hook() = nullptr;
  MountContext::driver = former_driver_;
  smb_calls_install(nullptr);
}
