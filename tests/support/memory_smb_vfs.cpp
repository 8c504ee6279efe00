/*
 * Keeps a file tree in memory and serves it through the SMB server's file system calls, with
 * switches that let a test inject failures, hold reads and writes, and set the clock. Nodes are
 * found by number; directories map names to numbers, and handles refer to nodes by number too. An
 * operation takes the one mutex, lets take_failure count it and perhaps fail it, and only then
 * looks at the tree. Held reads and writes wait in a queue until complete_pending runs them, which
 * either wakes a blocked caller or reports through the completion function. Sinks and completions
 * run without the mutex, so they may call back into this object.
 */
#include "support/memory_smb_vfs.h"

#include <cstring>
#include <thread>

#include "vemrafs/mount/fuse_ops_dir.h"
#include "support/smb_vfs_names.h"
#include "vemrafs/mount/smb/smb_path.h"

namespace {

// These bits are combined by OR in info_of: a read-only hidden file reports 0x20 | 0x1 | 0x2 =
// 0x23, and such a directory 0x13.
constexpr uint32_t MEMORY_SMB_VFS_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t MEMORY_SMB_VFS_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t MEMORY_SMB_VFS_ATTRIBUTE_ARCHIVE = 0x20;
// A symbolic link shows as a reparse point with the symbolic-link tag.
constexpr uint32_t MEMORY_SMB_VFS_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr uint32_t MEMORY_SMB_VFS_REPARSE_TAG_SYMLINK = 0xA000000C;

// Turns an operation into its index in the per-operation arrays for calls and failures, so its
// value must stay below their length.
int index_of(SmbVfsOp op) { return static_cast<int>(op); }

}  // namespace

// The root is entered directly, because add_node needs an existing parent directory. No directory
// lists it as a child, which release has to allow for.
MemorySmbVfs::MemorySmbVfs() {
  Node root;
  root.kind = Kind::DIRECTORY;
  root.links = 2;
  root.creation_time = root.last_access_time = root.last_write_time = root.change_time = time_;
  nodes_[ROOT] = root;
}

MemorySmbVfs::~MemorySmbVfs() = default;

// Shared by the test helpers and the create and symlink operations. The caller holds the mutex,
// which is not recursive, so this must not lock it again. Returns 0 for a missing or non-directory
// parent, an unusable name or a name already taken, without telling them apart.
uint64_t MemorySmbVfs::add_node(uint64_t parent, const std::string& name, Kind kind) {
  Node* directory = find(parent);
  if (directory == nullptr || directory->kind != Kind::DIRECTORY) return 0;
  if (!smb_vfs_is_component(str(name)) || directory->children.count(name) != 0) return 0;
  uint64_t id = next_node_++;
  Node node;
  node.kind = kind;
  node.links = kind == Kind::DIRECTORY ? 2 : 1;
  node.creation_time = node.last_access_time = node.last_write_time = node.change_time = time_;
  // The parent is updated before the new node goes into nodes_, so the pointer to it is not used
  // after the insertion.
  directory->children[name] = id;
  directory->last_write_time = directory->change_time = time_;
  nodes_[id] = std::move(node);
  return id;
}

uint64_t MemorySmbVfs::add_file(uint64_t parent, const std::string& name, const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = add_node(parent, name, Kind::FILE);
  // Content is filled in only for a real id; indexing with 0 would create a stray node.
  if (id != 0) nodes_[id].data.assign(content.begin(), content.end());
  return id;
}

uint64_t MemorySmbVfs::add_directory(uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return add_node(parent, name, Kind::DIRECTORY);
}

uint64_t MemorySmbVfs::add_symlink(uint64_t parent, const std::string& name, const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = add_node(parent, name, Kind::SYMLINK);
  if (id != 0) nodes_[id].target = target;
  return id;
}

// Walks the path from the root, one component at a time, and returns 0 when one is missing. Empty
// components are skipped, so an empty path and "/" both give the root, and "a//b/" equals "a/b".
// Symbolic links are not followed. For "dir/a.txt" the components span 0 to 3 and 4 to 9, and
// start = 10 then ends the loop.
uint64_t MemorySmbVfs::node_at(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t current = ROOT;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      const Node* node = find(current);
      if (node == nullptr) return 0;
      auto child = node->children.find(path.substr(start, end - start));
      if (child == node->children.end()) return 0;
      current = child->second;
    }
    start = end + 1;
  }
  return current;
}

// A missing node or one that is not a file gives an empty string, just as an empty file does.
std::string MemorySmbVfs::content(uint64_t node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* found = find(node);
  if (found == nullptr || found->kind != Kind::FILE) return {};
  return std::string(found->data.begin(), found->data.end());
}

// *value is written only when the attribute exists.
bool MemorySmbVfs::xattr(uint64_t node, const std::string& name, std::string* value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* found = find(node);
  if (found == nullptr) return false;
  auto it = found->xattrs.find(name);
  if (it == found->xattrs.end()) return false;
  value->assign(it->second.begin(), it->second.end());
  return true;
}

// Sets the time that later changes are stamped with; nodes keep the times they already have.
void MemorySmbVfs::set_time(uint64_t filetime) {
  std::lock_guard<std::mutex> lock(mutex_);
  time_ = filetime;
}

void MemorySmbVfs::set_label(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  label_ = label;
}

// Makes the next count calls of op return status. UINT32_MAX keeps it failing until fail is called
// again, and 0 cancels a failure still outstanding.
void MemorySmbVfs::fail(SmbVfsOp op, SmbVfsStatus status, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_count_[index_of(op)] = count;
  fail_status_[index_of(op)] = status;
}

uint64_t MemorySmbVfs::calls(SmbVfsOp op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_[index_of(op)];
}

uint64_t MemorySmbVfs::open_handles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

// Turning this off affects new calls only; reads already queued still wait for complete_pending.
void MemorySmbVfs::hold_reads(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_reads_ = held;
}

void MemorySmbVfs::answer_reads_on_another_thread(bool set) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_elsewhere_ = set;
}

void MemorySmbVfs::hold_writes(bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_writes_ = held;
}

void MemorySmbVfs::set_completion(CompletionFn completion) {
  std::lock_guard<std::mutex> lock(mutex_);
  completion_ = std::move(completion);
}

uint64_t MemorySmbVfs::pending_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size();
}

// Runs the held calls in the order they were queued and returns how many there were, whatever
// their status. Two held asynchronous reads and one blocked write give 3, with the completion
// function called twice. Without a completion function the asynchronous answers are dropped but
// still counted.
uint64_t MemorySmbVfs::complete_pending() {
  std::vector<Completion> completions;
  CompletionFn completion;
  uint64_t completed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Queued> queued;
    // Taking the whole queue at once leaves calls that a completion adds for the next
    // complete_pending.
    queued.swap(queued_);
    for (Queued& call : queued) {
      Completion answer{call.io, call.op, SMB_VFS_OK, 0, {}};
      if (call.op == SmbVfsOp::READ) {
        // The handle is looked up now, not when the call was queued, so one released in between
        // gives SMB_VFS_INVALID, and the data is that of the file's present state.
        answer.status = read_locked(call.handle, call.offset, call.length, &answer.data);
        answer.count = answer.data.size();
      } else {
        answer.status = write_locked(call.handle, call.offset, call.data.data(), call.data.size(), &answer.count);
      }
      ++completed;
      // A waiter lives on the stack of the blocked thread. It is filled in under the mutex and not
      // touched after the mutex is released, since that thread may then return and destroy it.
      if (call.waiter != nullptr) {
        call.waiter->status = answer.status;
        call.waiter->count = answer.count;
        call.waiter->data = std::move(answer.data);
        call.waiter->done = true;
      } else {
        completions.push_back(std::move(answer));
      }
    }
    // The copy lets the calls below run without the mutex, even if set_completion replaces the
    // function meanwhile.
    completion = completion_;
  }
  waiters_cv_.notify_all();
  if (completion) {
    for (const Completion& answer : completions) completion(answer);
  }
  return completed;
}

// Counts the call whether or not it fails, so calls() includes injected failures. After fail with
// a count of 2, two calls return the status and the third proceeds. The caller holds the mutex,
// and *status is set only when this returns true.
bool MemorySmbVfs::take_failure(SmbVfsOp op, SmbVfsStatus* status) {
  ++calls_[index_of(op)];
  uint32_t& count = fail_count_[index_of(op)];
  if (count == 0) return false;
  if (count != UINT32_MAX) --count;
  *status = fail_status_[index_of(op)];
  return true;
}

// The caller holds the mutex, and the pointer must not be used after it is released or the node is
// erased.
MemorySmbVfs::Node* MemorySmbVfs::find(uint64_t node) {
  auto it = nodes_.find(node);
  return it == nodes_.end() ? nullptr : &it->second;
}

const MemorySmbVfs::Node* MemorySmbVfs::find(uint64_t node) const {
  auto it = nodes_.find(node);
  return it == nodes_.end() ? nullptr : &it->second;
}

// Builds the reply from the node's kind and its stored attribute bits. A directory's size is left
// at its default, and a symbolic link's size is the length of its target.
FsccFileInfo MemorySmbVfs::info_of(uint64_t id, const Node& node) const {
  FsccFileInfo info;
  info.file_id = id;
  info.link_count = node.links;
  info.creation_time = node.creation_time;
  info.last_access_time = node.last_access_time;
  info.last_write_time = node.last_write_time;
  info.change_time = node.change_time;
  if (node.kind == Kind::DIRECTORY) {
    info.directory = 1;
    info.attributes = MEMORY_SMB_VFS_ATTRIBUTE_DIRECTORY | node.attributes;
  } else {
    info.end_of_file = node.kind == Kind::FILE ? node.data.size() : node.target.size();
    info.attributes = MEMORY_SMB_VFS_ATTRIBUTE_ARCHIVE | node.attributes;
  }
  if (node.kind == Kind::SYMLINK) {
    info.attributes |= MEMORY_SMB_VFS_ATTRIBUTE_REPARSE_POINT;
    info.reparse_tag = MEMORY_SMB_VFS_REPARSE_TAG_SYMLINK;
  }
  return info;
}

uint64_t MemorySmbVfs::root() { return ROOT; }

// Looks up a single name in one directory, with an exact match on its bytes. Either output pointer
// may be null.
SmbVfsStatus MemorySmbVfs::lookup(uint64_t parent, ConstArray<char> name, uint64_t* node, FsccFileInfo* info) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::LOOKUP, &failure)) return failure;
  const Node* directory = find(parent);
  if (directory == nullptr) return SMB_VFS_NOT_FOUND;
  if (directory->kind != Kind::DIRECTORY) return SMB_VFS_NOT_DIRECTORY;
  auto child = directory->children.find(to_std_string(name));
  if (child == directory->children.end()) return SMB_VFS_NOT_FOUND;
  if (node != nullptr) *node = child->second;
  if (info != nullptr) *info = info_of(child->second, *find(child->second));
  return SMB_VFS_OK;
}

SmbVfsStatus MemorySmbVfs::getattr(uint64_t node, FsccFileInfo* info) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::GETATTR, &failure)) return failure;
  const Node* found = find(node);
  if (found == nullptr) return SMB_VFS_NOT_FOUND;
  if (info != nullptr) *info = info_of(node, *found);
  return SMB_VFS_OK;
}

// Applies just the fields flagged in attrs.valid. The size comes first because it is the one that
// can be refused, so a refused request changes nothing at all.
SmbVfsStatus MemorySmbVfs::setattr(uint64_t node, const SmbSetAttrs& attrs) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::SETATTR, &failure)) return failure;
  Node* found = find(node);
  if (found == nullptr) return SMB_VFS_NOT_FOUND;
  if ((attrs.valid & SMB_SETATTR_SIZE) != 0) {
    if (found->kind == Kind::DIRECTORY) return SMB_VFS_IS_DIRECTORY;
    if (attrs.size > MAX_FILE_SIZE) return SMB_VFS_NO_SPACE;
    found->data.resize(attrs.size);
    // The explicit times below come after this stamp and win over it: a request with both a size
    // and a last write time keeps the requested time.
    found->last_write_time = found->change_time = time_;
  }
  if ((attrs.valid & SMB_SETATTR_CREATION_TIME) != 0) found->creation_time = attrs.creation_time;
  if ((attrs.valid & SMB_SETATTR_LAST_ACCESS_TIME) != 0) found->last_access_time = attrs.last_access_time;
  if ((attrs.valid & SMB_SETATTR_LAST_WRITE_TIME) != 0) found->last_write_time = attrs.last_write_time;
  if ((attrs.valid & SMB_SETATTR_CHANGE_TIME) != 0) found->change_time = attrs.change_time;
  if ((attrs.valid & SMB_SETATTR_ATTRIBUTES) != 0) {
    // Only these two bits are stored, as info_of derives the others from the node's kind. A
    // request for 0x23 stores 0x3, and a file then reports 0x23 again.
    found->attributes = attrs.attributes & (MEMORY_SMB_VFS_ATTRIBUTE_READONLY | ATTRIBUTE_HIDDEN);
  }
  return SMB_VFS_OK;
}

// The checks repeat those of add_node to give each refusal its own status, since add_node returns
// just 0. Once they pass under the same mutex, add_node has no reason left to refuse.
SmbVfsStatus MemorySmbVfs::create(uint64_t parent, ConstArray<char> name, bool directory, uint64_t* node,
                                  FsccFileInfo* info) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::CREATE, &failure)) return failure;
  const Node* parent_node = find(parent);
  if (parent_node == nullptr) return SMB_VFS_NOT_FOUND;
  if (parent_node->kind != Kind::DIRECTORY) return SMB_VFS_NOT_DIRECTORY;
  if (!smb_vfs_is_component(name)) return SMB_VFS_INVALID;
  if (parent_node->children.count(to_std_string(name)) != 0) return SMB_VFS_EXISTS;
  uint64_t id = add_node(parent, to_std_string(name), directory ? Kind::DIRECTORY : Kind::FILE);
  if (node != nullptr) *node = id;
  if (info != nullptr) *info = info_of(id, nodes_[id]);
  return SMB_VFS_OK;
}

SmbVfsStatus MemorySmbVfs::remove(uint64_t parent, ConstArray<char> name, bool /*directory*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::REMOVE, &failure)) return failure;
  Node* parent_node = find(parent);
  if (parent_node == nullptr) return SMB_VFS_NOT_FOUND;
  if (parent_node->kind != Kind::DIRECTORY) return SMB_VFS_NOT_DIRECTORY;
  auto child = parent_node->children.find(to_std_string(name));
  if (child == parent_node->children.end()) return SMB_VFS_NOT_FOUND;
  const Node* target = find(child->second);
  // Only an empty directory can go, so no children are left without a parent.
  if (target->kind == Kind::DIRECTORY && !target->children.empty()) return SMB_VFS_NOT_EMPTY;
  // Open handles keep the node itself, as an unlinked file stays readable.
  bool still_open = false;
  for (const auto& handle : handles_) still_open |= handle.second.node == child->second;
  // The node is erased before the directory entry, because child is still needed for its number.
  if (!still_open) nodes_.erase(child->second);
  parent_node->children.erase(child);
  parent_node->last_write_time = parent_node->change_time = time_;
  return SMB_VFS_OK;
}

// Moves a name between directories, or within one, keeping the node's number. An existing target
// is replaced if its kind fits, and the checks all come before the first change, so a refused
// rename leaves the tree as it was.
SmbVfsStatus MemorySmbVfs::rename(uint64_t old_parent, ConstArray<char> old_name, uint64_t new_parent,
                                  ConstArray<char> new_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::RENAME, &failure)) return failure;
  Node* from = find(old_parent);
  Node* to = find(new_parent);
  if (from == nullptr || to == nullptr) return SMB_VFS_NOT_FOUND;
  if (from->kind != Kind::DIRECTORY || to->kind != Kind::DIRECTORY) return SMB_VFS_NOT_DIRECTORY;
  if (!smb_vfs_is_component(new_name)) return SMB_VFS_INVALID;
  auto moving = from->children.find(to_std_string(old_name));
  if (moving == from->children.end()) return SMB_VFS_NOT_FOUND;
  uint64_t id = moving->second;
  const Node& moved = *find(id);
  // A directory may not move into itself or below itself.
  if (moved.kind == Kind::DIRECTORY) {
    // Searches down from the moved directory for the new parent. Moving a to a/b/c has b as the
    // new parent and reaches it from a, so it is refused; without this the directory would be cut
    // off from the root in a cycle.
    std::vector<uint64_t> below{id};
    while (!below.empty()) {
      uint64_t at = below.back();
      below.pop_back();
      if (at == new_parent) return SMB_VFS_INVALID;
      for (const auto& child : nodes_[at].children) below.push_back(child.second);
    }
  }
  auto existing = to->children.find(to_std_string(new_name));
  if (existing != to->children.end()) {
    // Old and new name are the same entry: nothing to do, and no times change. Going on would
    // erase the very node being moved.
    if (existing->second == id) return SMB_VFS_OK;
    const Node& replaced = *find(existing->second);
    if (replaced.kind == Kind::DIRECTORY && moved.kind != Kind::DIRECTORY) return SMB_VFS_IS_DIRECTORY;
    if (replaced.kind != Kind::DIRECTORY && moved.kind == Kind::DIRECTORY) return SMB_VFS_NOT_DIRECTORY;
    if (replaced.kind == Kind::DIRECTORY && !replaced.children.empty()) return SMB_VFS_NOT_EMPTY;
    nodes_.erase(existing->second);
    to->children.erase(existing);
  }
  // The number was saved in id above, since erasing the entry invalidates moving.
  from->children.erase(moving);
  to->children[to_std_string(new_name)] = id;
  from->last_write_time = from->change_time = time_;
  to->last_write_time = to->change_time = time_;
  nodes_[id].change_time = time_;
  return SMB_VFS_OK;
}

// A directory can be opened for reading whether or not the directory flag is set, but not for
// writing; with the flag set, anything else is refused.
SmbVfsStatus MemorySmbVfs::open(uint64_t node, bool write, bool directory, uint64_t* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::OPEN, &failure)) return failure;
  const Node* found = find(node);
  if (found == nullptr) return SMB_VFS_NOT_FOUND;
  bool is_directory = found->kind == Kind::DIRECTORY;
  if (directory && !is_directory) return SMB_VFS_NOT_DIRECTORY;
  if (is_directory && write) return SMB_VFS_IS_DIRECTORY;
  uint64_t id = next_handle_++;
  // The last field, written, starts as false and is set by write_locked.
  handles_[id] = Handle{node, write, is_directory, false};
  if (handle != nullptr) *handle = id;
  return SMB_VFS_OK;
}

// An injected failure leaves the handle open, so open_handles still counts it. The closing handle
// is taken out of the table first, so that the scan for other open handles does not find it.
SmbVfsStatus MemorySmbVfs::release(uint64_t handle, bool keep_mtime) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::RELEASE, &failure)) return failure;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return SMB_VFS_INVALID;
  Handle closed = it->second;
  handles_.erase(it);
  Node* node = find(closed.node);
  // Writes do not change the times themselves; this stamp or the one in flush does.
  if (node != nullptr && closed.written && !keep_mtime) node->last_write_time = node->change_time = time_;
  // A node unlinked while open goes with its last handle.
  if (node != nullptr) {
    // The root counts as linked although no directory names it; otherwise closing its last handle
    // would erase the whole tree's start.
    bool linked = closed.node == ROOT;
    // Nodes hold no link to their parent, so every directory is searched for an entry with this
    // number.
    for (const auto& entry : nodes_) {
      for (const auto& child : entry.second.children) linked |= child.second == closed.node;
    }
    bool still_open = false;
    for (const auto& other : handles_) still_open |= other.second.node == closed.node;
    if (!linked && !still_open) nodes_.erase(closed.node);
  }
  return SMB_VFS_OK;
}

SmbVfsStatus MemorySmbVfs::flush(uint64_t handle, bool keep_mtime) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::FLUSH, &failure)) return failure;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return SMB_VFS_INVALID;
  Node* node = find(it->second.node);
  if (node != nullptr && it->second.written && !keep_mtime) {
    node->last_write_time = node->change_time = time_;
    // Clearing the flag keeps a later release from stamping the file again. With keep_mtime it
    // stays set, so a release without keep_mtime still stamps the earlier write.
    it->second.written = false;
  }
  return SMB_VFS_OK;
}

// There is nothing to write out, so only the handle is checked.
SmbVfsStatus MemorySmbVfs::flush_metadata(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::FLUSH_METADATA, &failure)) return failure;
  return handles_.count(handle) != 0 ? SMB_VFS_OK : SMB_VFS_INVALID;
}

// Reads for read, read_blocking and complete_pending, with the mutex held by the caller. A read
// past the end is shortened: in a file of 10 bytes, offset 6 and length 100 give 4 bytes, and
// offset 10 gives none with SMB_VFS_OK.
SmbVfsStatus MemorySmbVfs::read_locked(uint64_t handle, uint64_t offset, uint64_t length,
                                       std::vector<uint8_t>* out) {
  out->clear();
  auto it = handles_.find(handle);
  if (it == handles_.end()) return SMB_VFS_INVALID;
  if (it->second.directory) return SMB_VFS_IS_DIRECTORY;
  const Node* node = find(it->second.node);
  if (node == nullptr) return SMB_VFS_NOT_FOUND;
  if (offset >= node->data.size()) return SMB_VFS_OK;
  uint64_t available = node->data.size() - offset;
  // Comparing with what is available, rather than adding length to offset, keeps a huge length
  // from overflowing.
  uint64_t count = length < available ? length : available;
  out->assign(node->data.begin() + static_cast<ptrdiff_t>(offset),
              node->data.begin() + static_cast<ptrdiff_t>(offset + count));
  return SMB_VFS_OK;
}

// Writes for write, write_blocking and complete_pending, with the mutex held by the caller. The
// data is written in full or not at all, and *count is 0 unless bytes were written.
SmbVfsStatus MemorySmbVfs::write_locked(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                                        uint64_t* count) {
  *count = 0;
  auto it = handles_.find(handle);
  if (it == handles_.end()) return SMB_VFS_INVALID;
  if (it->second.directory) return SMB_VFS_IS_DIRECTORY;
  if (!it->second.write) return SMB_VFS_ACCESS_DENIED;
  Node* node = find(it->second.node);
  if (node == nullptr) return SMB_VFS_NOT_FOUND;
  // An empty write ends here, so it neither extends the file nor marks the handle as written.
  if (length == 0) return SMB_VFS_OK;
  // The offset is tested first so that the subtraction cannot wrap below zero.
  if (offset > MAX_FILE_SIZE || length > MAX_FILE_SIZE - offset) return SMB_VFS_NO_SPACE;
  // The resize fills a gap with zeros: 2 bytes at offset 5 of a 3-byte file make it 7 long, with
  // zeros at 3 and 4.
  if (node->data.size() < offset + length) node->data.resize(offset + length);
  std::memcpy(node->data.data() + offset, data, length);
  it->second.written = true;
  *count = length;
  return SMB_VFS_OK;
}

// Hands the bytes to the sink before returning, unless reads are held. A held read returns
// SMB_VFS_PENDING without calling the sink or setting *count; its bytes arrive in the Completion,
// matched to the request by io.
SmbVfsStatus MemorySmbVfs::read(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink,
                                void* sink_context, uint64_t* count, const SmbIoContext& io) {
  std::vector<uint8_t> bytes;
  bool elsewhere = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    SmbVfsStatus failure;
    if (take_failure(SmbVfsOp::READ, &failure)) return failure;
    if (hold_reads_) {
      // The null waiter marks the call as asynchronous, so complete_pending reports it through the
      // completion function.
      queued_.push_back(Queued{SmbVfsOp::READ, handle, offset, length, {}, io, nullptr});
      return SMB_VFS_PENDING;
    }
    SmbVfsStatus status = read_locked(handle, offset, length, &bytes);
    if (status != SMB_VFS_OK) return status;
    elsewhere = answer_elsewhere_;
  }
  if (sink != nullptr && !bytes.empty()) {
    if (elsewhere) {
      // The join makes the sink finish before read returns, which also keeps the captured locals
      // alive for the thread.
      std::thread([&] { sink(sink_context, bytes.data(), bytes.size()); }).join();
    } else {
      sink(sink_context, bytes.data(), bytes.size());
    }
  }
  if (count != nullptr) *count = bytes.size();
  return SMB_VFS_OK;
}

SmbVfsStatus MemorySmbVfs::write(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                                 uint64_t* count, const SmbIoContext& io) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::WRITE, &failure)) return failure;
  if (hold_writes_) {
    // The data is copied because the write runs later, when the caller's buffer may be gone.
    queued_.push_back(Queued{SmbVfsOp::WRITE, handle, offset, length, std::vector<uint8_t>(data, data + length), io,
                             nullptr});
    return SMB_VFS_PENDING;
  }
  uint64_t written = 0;
  SmbVfsStatus status = write_locked(handle, offset, data, length, &written);
  if (count != nullptr) *count = written;
  return status;
}

// Queues a call and blocks until complete_pending has answered it, which has to happen on another
// thread. The wait releases the mutex so that thread can get in, and holds it again on return.
// Testing done covers both spurious wakeups and a notify meant for other waiters.
SmbVfsStatus MemorySmbVfs::queue_and_wait(std::unique_lock<std::mutex>* lock, Queued queued,
                                          std::vector<uint8_t>* out, uint64_t* count) {
  Waiter waiter;
  queued.waiter = &waiter;
  queued_.push_back(std::move(queued));
  waiters_cv_.wait(*lock, [&waiter] { return waiter.done; });
  if (out != nullptr) *out = std::move(waiter.data);
  *count = waiter.count;
  return waiter.status;
}

// Held reads block here instead of returning SMB_VFS_PENDING. They are queued as READ, but calls
// and injected failures are counted under READ_BLOCKING.
SmbVfsStatus MemorySmbVfs::read_blocking(uint64_t handle, uint64_t offset, uint64_t length, SmbReadSink sink,
                                         void* sink_context, uint64_t* count) {
  std::vector<uint8_t> bytes;
  {
    // A unique_lock, because queue_and_wait has to release and retake it while waiting.
    std::unique_lock<std::mutex> lock(mutex_);
    SmbVfsStatus failure;
    if (take_failure(SmbVfsOp::READ_BLOCKING, &failure)) return failure;
    SmbVfsStatus status;
    if (hold_reads_) {
      uint64_t ignored = 0;
      status = queue_and_wait(&lock, Queued{SmbVfsOp::READ, handle, offset, length, {}, {}, nullptr}, &bytes,
                              &ignored);
    } else {
      status = read_locked(handle, offset, length, &bytes);
    }
    if (status != SMB_VFS_OK) return status;
  }
  // The mutex is released by now, so the sink may use this object.
  if (sink != nullptr && !bytes.empty()) sink(sink_context, bytes.data(), bytes.size());
  if (count != nullptr) *count = bytes.size();
  return SMB_VFS_OK;
}

SmbVfsStatus MemorySmbVfs::write_blocking(uint64_t handle, uint64_t offset, const uint8_t* data, uint64_t length,
                                          uint64_t* count) {
  std::unique_lock<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::WRITE_BLOCKING, &failure)) return failure;
  uint64_t written = 0;
  SmbVfsStatus status;
  if (hold_writes_) {
    status = queue_and_wait(
        &lock, Queued{SmbVfsOp::WRITE, handle, offset, length, std::vector<uint8_t>(data, data + length), {}, nullptr},
        nullptr, &written);
  } else {
    status = write_locked(handle, offset, data, length, &written);
  }
  // A refused write reports 0 bytes here, while an injected failure returns earlier and leaves
  // *count alone.
  if (count != nullptr) *count = written;
  return status;
}

// The target is stored as given, without checking that it exists or is a valid path.
SmbVfsStatus MemorySmbVfs::symlink(uint64_t parent, ConstArray<char> name, ConstArray<char> target, uint64_t* node,
                                   FsccFileInfo* info) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::SYMLINK, &failure)) return failure;
  const Node* parent_node = find(parent);
  if (parent_node == nullptr) return SMB_VFS_NOT_FOUND;
  if (parent_node->kind != Kind::DIRECTORY) return SMB_VFS_NOT_DIRECTORY;
  if (!smb_vfs_is_component(name)) return SMB_VFS_INVALID;
  if (parent_node->children.count(to_std_string(name)) != 0) return SMB_VFS_EXISTS;
  uint64_t id = add_node(parent, to_std_string(name), Kind::SYMLINK);
  nodes_[id].target = to_std_string(target);
  if (node != nullptr) *node = id;
  if (info != nullptr) *info = info_of(id, nodes_[id]);
  return SMB_VFS_OK;
}

SmbVfsStatus MemorySmbVfs::readlink(Allocator* allocator, uint64_t node, ConstArray<char>* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::READLINK, &failure)) return failure;
  const Node* found = find(node);
  if (found == nullptr) return SMB_VFS_NOT_FOUND;
  if (found->kind != Kind::SYMLINK) return SMB_VFS_INVALID;
  *target = allocator->copy_string(str(found->target));
  return SMB_VFS_OK;
}

// A missing node and a missing attribute both give SMB_VFS_NOT_FOUND. Earlier contents of value
// are replaced on success and kept on failure.
SmbVfsStatus MemorySmbVfs::getxattr(uint64_t node, ConstArray<char> name, DynamicArray<uint8_t>* value) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::GETXATTR, &failure)) return failure;
  const Node* found = find(node);
  if (found == nullptr) return SMB_VFS_NOT_FOUND;
  auto it = found->xattrs.find(to_std_string(name));
  if (it == found->xattrs.end()) return SMB_VFS_NOT_FOUND;
  value->clear();
  value->append({it->second.size(), it->second.data()});
  return SMB_VFS_OK;
}

// Creates or replaces the attribute. An empty value is stored as a present attribute, not as a
// removal, and only the change time moves.
SmbVfsStatus MemorySmbVfs::setxattr(uint64_t node, ConstArray<char> name, ConstArray<uint8_t> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::SETXATTR, &failure)) return failure;
  Node* found = find(node);
  if (found == nullptr) return SMB_VFS_NOT_FOUND;
  if (name.empty()) return SMB_VFS_INVALID;
  found->xattrs[to_std_string(name)].assign(value.begin(), value.end());
  found->change_time = time_;
  return SMB_VFS_OK;
}

SmbVfsStatus MemorySmbVfs::removexattr(uint64_t node, ConstArray<char> name) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::REMOVEXATTR, &failure)) return failure;
  Node* found = find(node);
  if (found == nullptr) return SMB_VFS_NOT_FOUND;
  if (found->xattrs.erase(to_std_string(name)) == 0) return SMB_VFS_NOT_FOUND;
  found->change_time = time_;
  return SMB_VFS_OK;
}

SmbVfsStatus MemorySmbVfs::listxattr(uint64_t node, DynamicArray<ConstArray<char>>* names) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::LISTXATTR, &failure)) return failure;
  const Node* found = find(node);
  if (found == nullptr) return SMB_VFS_NOT_FOUND;
  names->clear();
  // The names are copied into the array's own allocator, so they do not depend on the attributes
  // staying in place.
  for (const auto& entry : found->xattrs) names->push_back(names->allocator->copy_string(str(entry.first)));
  return SMB_VFS_OK;
}

// Appends one entry per child without clearing the vector first. A null vector gets just the
// checks and their status.
SmbVfsStatus MemorySmbVfs::list(uint64_t node, std::vector<SmbDirEntry>* entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  SmbVfsStatus failure;
  if (take_failure(SmbVfsOp::LIST, &failure)) return failure;
  const Node* found = find(node);
  if (found == nullptr) return SMB_VFS_NOT_FOUND;
  if (found->kind != Kind::DIRECTORY) return SMB_VFS_NOT_DIRECTORY;
  if (entries == nullptr) return SMB_VFS_OK;
  for (const auto& child : found->children) {
    const Node& child_node = *find(child.second);
    SmbDirEntry entry;
    entry.name = child.first;
    entry.ino = child.second;
    entry.info = info_of(child.second, child_node);
    entry.has_derived = 1;
    auto finder = child_node.xattrs.find(SMB_FINDER_INFO_XATTR);
    if (finder != child_node.xattrs.end()) {
      // At most 16 bytes are taken; a shorter value fills only the front of the field.
      std::memcpy(entry.finder_info, finder->second.data(), finder->second.size() < 16 ? finder->second.size() : 16);
    }
    auto fork = child_node.xattrs.find(SMB_RESOURCE_FORK_XATTR);
    if (fork != child_node.xattrs.end()) entry.resource_fork_size = fork->second.size();
    auto dos = child_node.xattrs.find(SMB_DOS_ATTRIBUTES_XATTR);
    // Only a value of exactly 4 bytes is used; with other lengths the entry looks as if it had no
    // such attribute.
    if (dos != child_node.xattrs.end() && dos->second.size() == 4) {
      const uint8_t* b = dos->second.data();
      // The bytes are little-endian: 02 01 00 00 gives 0x102. The top byte is widened to unsigned
      // before the shift, as 0x80 or more shifted by 24 would not fit an int.
      entry.dos_attributes = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
      entry.has_dos_attributes = 1;
    }
    entries->push_back(std::move(entry));
  }
  return SMB_VFS_OK;
}

// The sizes are fixed and do not follow the files stored: 1048576 units in total, half of them
// available.
FsccVolumeInfo MemorySmbVfs::volume_info() {
  std::lock_guard<std::mutex> lock(mutex_);
  FsccVolumeInfo info;
  info.label = str(label_);
  info.total_units = 1 << 20;
  info.available_units = 1 << 19;
  return info;
}
