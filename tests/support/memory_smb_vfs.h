// An SmbVfs held in memory, for tests of the SMB server's handlers: files,
// directories, symbolic links and extended attributes in a tree of nodes,
// with deterministic node numbers (root 1, then 2, 3, ... in creation
// order), handles (1, 2, ... never reused) and times (a settable clock
// that only the test moves).
//
// It can stand in for a file system that answers late: with reads or
// writes held, read and write answer SMB_VFS_PENDING and queue the call;
// complete_pending, from any thread, carries the queued calls out and
// hands each answer to the completion function (as the reply path hands a
// late FUSE reply to the router). The blocking forms queue too and wait
// until complete_pending has run them. Failures can be injected per
// operation, and every operation is counted.
//
// Thread safety: every operation, setter and query may be called from any
// thread; one mutex guards the tree. The sink and the completion function
// are called without it held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vemrafs/mount/smb/smb_vfs.h"

// The operations of SmbVfs, for injected failures and call counts.
enum class SmbVfsOp : uint8_t {
  LOOKUP,
  GETATTR,
  SETATTR,
  CREATE,
  REMOVE,
  RENAME,
  OPEN,
  RELEASE,
  FLUSH,
  FLUSH_METADATA,
  READ,
  WRITE,
  READ_BLOCKING,
  WRITE_BLOCKING,
  SYMLINK,
  READLINK,
  GETXATTR,
  SETXATTR,
  REMOVEXATTR,
  LISTXATTR,
  LIST,
  COUNT,
};

class MemorySmbVfs : public SmbVfs {
 public:
  static constexpr uint64_t ROOT = 1;
  // 2020-01-01 00:00:00 UTC as a FILETIME: the clock until the test sets it.
  static constexpr uint64_t DEFAULT_TIME = 132223104000000000ULL;
  // The largest file held (64 MiB: the files live in memory): a write or a size
  // past it answers SMB_VFS_NO_SPACE, as a full disk would.
  static constexpr uint64_t MAX_FILE_SIZE = uint64_t{64} << 20;

  // A late answer: what read or write would have answered, with the bytes
  // a read produced.
  struct Completion {
    SmbIoContext io;
    SmbVfsOp op;  // READ or WRITE
    SmbVfsStatus status;
    uint64_t count;
    std::vector<uint8_t> data;
  };
  using CompletionFn = std::function<void(const Completion&)>;

  MemorySmbVfs();
  ~MemorySmbVfs() override;

  // Test set-up. Each returns the new node, or 0 when the parent is not a
  // directory or the name is taken.
  uint64_t add_file(uint64_t parent, const std::string& name, const std::string& content = {});
  uint64_t add_directory(uint64_t parent, const std::string& name);
  uint64_t add_symlink(uint64_t parent, const std::string& name, const std::string& target);
  // The node at a slash-separated path from the root, or 0.
  uint64_t node_at(const std::string& path) const;
  // The content of a file node, empty for others.
  std::string content(uint64_t node) const;
  // An attribute's value; false when the node or the attribute is absent.
  bool xattr(uint64_t node, const std::string& name, std::string* value) const;

  // The clock stamped on changes.
  void set_time(uint64_t filetime);
  void set_label(const std::string& label);

  // The next count calls of op (each) answer status instead of running;
  // a count of UINT32_MAX keeps failing until cleared with a count of 0.
  void fail(SmbVfsOp op, SmbVfsStatus status, uint32_t count = 1);
  // How often op has been called.
  uint64_t calls(SmbVfsOp op) const;
  // Handles currently open.
  uint64_t open_handles() const;

  // With held set, read and write queue their calls and answer pending.
  void hold_reads(bool held);
  void hold_writes(bool held);
  void set_completion(CompletionFn completion);
  // With set, a read hands its bytes to the sink from a thread of its own
  // before it returns, as a file system does whose reply came from another
  // thread (the main loop) while the call still ran.
  void answer_reads_on_another_thread(bool set);
  // Queued calls (held reads and writes, waiting blocking forms).
  uint64_t pending_count() const;
  // Carries out every queued call: the answers of read and write go to the
  // completion function, those of the blocking forms to their callers.
  // Returns how many calls it completed.
  uint64_t complete_pending();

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
  SmbVfsStatus write_blocking(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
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
  enum class Kind : uint8_t { FILE, DIRECTORY, SYMLINK };
  struct Node {
    Kind kind = Kind::FILE;
    std::vector<uint8_t> data;  // a file's bytes
    std::string target;         // a link's target
    std::map<std::string, uint64_t> children;
    std::map<std::string, std::vector<uint8_t>> xattrs;
    uint32_t attributes = 0;  // FILE_ATTRIBUTE_* beyond what the kind gives
    uint32_t links = 1;
    uint64_t creation_time = 0;
    uint64_t last_access_time = 0;
    uint64_t last_write_time = 0;
    uint64_t change_time = 0;
  };
  struct Handle {
    uint64_t node;
    bool write;
    bool directory;
    bool written;  // data was written through it since the last stamp
  };
  // The answer a blocking form waits for.
  struct Waiter {
    bool done = false;
    SmbVfsStatus status = SMB_VFS_OK;
    uint64_t count = 0;
    std::vector<uint8_t> data;
  };
  // A call waiting for complete_pending.
  struct Queued {
    SmbVfsOp op;  // READ or WRITE
    uint64_t handle;
    uint64_t offset;
    uint64_t length;
    std::vector<uint8_t> data;  // a write's bytes
    SmbIoContext io;
    // Set for a blocking form: its caller waits for done.
    Waiter* waiter;
  };

  // Each op takes the mutex itself; these run with it held.
  bool take_failure(SmbVfsOp op, SmbVfsStatus* status);
  Node* find(uint64_t node);
  const Node* find(uint64_t node) const;
  FsccFileInfo info_of(uint64_t id, const Node& node) const;
  uint64_t add_node(uint64_t parent, const std::string& name, Kind kind);
  SmbVfsStatus read_locked(uint64_t handle, uint64_t offset, uint64_t length, std::vector<uint8_t>* out);
  SmbVfsStatus write_locked(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                            uint64_t* count);
  SmbVfsStatus queue_and_wait(std::unique_lock<std::mutex>* lock, Queued queued, std::vector<uint8_t>* out,
                              uint64_t* count);

  mutable std::mutex mutex_;
  std::map<uint64_t, Node> nodes_;
  uint64_t next_node_ = ROOT + 1;
  std::map<uint64_t, Handle> handles_;
  uint64_t next_handle_ = 1;
  uint64_t time_ = DEFAULT_TIME;
  std::string label_ = "memory";
  uint32_t fail_count_[static_cast<int>(SmbVfsOp::COUNT)] = {};
  SmbVfsStatus fail_status_[static_cast<int>(SmbVfsOp::COUNT)] = {};
  uint64_t calls_[static_cast<int>(SmbVfsOp::COUNT)] = {};
  bool hold_reads_ = false;
  bool answer_elsewhere_ = false;
  bool hold_writes_ = false;
  CompletionFn completion_;
  std::vector<Queued> queued_;
  std::condition_variable waiters_cv_;
};
