#include "vemrafs/mount/fuse_ops_lookup.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "abstract/model/derive.h"
#include "abstract/utils/log_text.h"
#include "abstract/utils/name_safety.h"
#include "common/db/drive_db_delegate.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/inode_watcher.h"

namespace {

// The names already warned about as case twins ("<parent>/<name>"); names
// are few, so the set is never trimmed.
std::mutex case_twins_mutex;
std::set<std::string> case_twins_warned;  // guarded by case_twins_mutex

// A name that found an entry stored in another letter case: on this
// system's case-sensitive tools that is a second file of its own (a tar of
// /usr/include/linux holds xt_MARK.h and xt_mark.h), which the drive keeps
// as one. Each such name is logged once at warning level, so that a user
// who lost one of two twins can find out why.
void warn_case_twin(uint64_t parent, ConstArray<char> asked, ConstArray<char> stored) {
  std::string key = std::to_string(parent) + "/" + std::string(asked.data, asked.size);
  {
    std::lock_guard<std::mutex> lock(case_twins_mutex);
    if (!case_twins_warned.insert(key).second) return;
  }
  fuse_logger->warn("lookup({}, \"{}\"): the name differs in letter case only from the stored \"{}\", and opens it",
                    parent, private_text(std::string_view(asked.data, asked.size)),
                    private_text(std::string_view(stored.data, stored.size)));
}

// This file's profiler thread numbering.
struct FuseOpsLookupThreads {};

DriveDB::Txn begin_read() {
  ProfileScope scope("DriveDB::txn_begin(RDONLY)");
  return DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
}

// Whether the bytes of a node can be read now: a file's by its blob, any
// other node always.
bool node_readable(DriveDB::Txn txn, const DeriveAttributes& attributes) {
  if (attributes.type != Object::TYPE_FILE_NODE) return true;
  ProfileScope scope("blob_is_readable");
  return global::blob_is_readable(txn, attributes.drive_number, attributes.file_blob_id);
}

// Answers a lookup with the entry of ino (watched with readability
// readable), or ENOENT when its attributes cannot be derived. The kernel
// keeps the name for entry_timeout seconds.
void reply_found(fuse_req_t req, MountContext* ctx, DriveDB::Txn txn, const IModelDelegate& delegate, uint64_t ino,
                 bool check_readable, double entry_timeout) {
  DeriveAttributes attributes;
  if (derive_attributes(delegate, ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) {
    reply_error(req, ENOENT);
    return;
  }
  struct fuse_entry_param entry;
  std::memset(&entry, 0, sizeof(entry));
  stat_under_open_nodes(req, ctx, txn, attributes, ino, &entry.attr);
  bool readable = check_readable ? node_readable(txn, attributes) : true;
  inode_watcher_watch(ctx, ino, readable);
  entry.ino = fuse_reply_ino(ctx, ino);
  entry.generation = 0;
  entry.attr_timeout = fuse_attr_timeout(attributes);
  entry.entry_timeout = entry_timeout;
  reply_entry(req, &entry);
}

}  // namespace

bool MountDelegate::inode_is_readable(uint64_t asked) const {
  if (asked == ino) return ino_readable;
  return ::inode_is_readable(mount, asked);
}

void fuse_op_lookup(fuse_req_t req, fuse_ino_t parent_in, const char* name) {
  fuse_profiler_register_thread<FuseOpsLookupThreads>();
  ProfileScope scope("fuse_op_lookup");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t parent = fuse_op_ino(ctx, parent_in);
  bool is_dot = std::strcmp(name, ".") == 0;
  bool is_dot_dot = std::strcmp(name, "..") == 0;
  if (!is_dot && !is_dot_dot) {
    MountEventFields fields;
    fields.ino = parent;
    fields.name = name;
    fuse_op_record(req, ctx, MountEventRecord::LOOKUP, fields);
    fuse_logger->trace("lookup({}, \"{}\")", parent, name);
  }

  DriveDB::Txn txn = begin_read();
  DriveDBDelegate delegate(txn);
  if (is_dot) {
    reply_found(req, ctx, txn, delegate, parent, false, FUSE_ENTRY_TIMEOUT_S);
  } else if (is_dot_dot) {
    uint64_t grandparent = 0;
    ConstArray<char> entry_name;
    if (derive_parent_ino(delegate, parent, &grandparent, &entry_name) != ModelResult::SUCCESS || grandparent == 0) {
      reply_error(req, ENOENT);
    } else {
      reply_found(req, ctx, txn, delegate, grandparent, false, FUSE_ENTRY_TIMEOUT_S);
    }
  } else {
    AllocatorFixed<1024> allocator;
    ConstArray<char> decoded = name_safe_to_unsafe(&allocator, {std::strlen(name), name});
    uint64_t child = 0;
    ConstArray<char> stored;
    if (derive_entry_ino(delegate, parent, decoded, &child, true, nullptr, &stored) != ModelResult::SUCCESS) {
      reply_error(req, ENOENT);
    } else {
      if (!(stored == decoded) && stored.size > 0) warn_case_twin(parent, decoded, stored);
      // A name found in another letter case or through another escape is
      // not the one remote changes invalidate: the kernel asks again.
      const ConstArray<char> asked{std::strlen(name), name};
      const ConstArray<char> shown_as = stored.size > 0 ? stored : decoded;
      reply_found(req, ctx, txn, delegate, child, true, fuse_entry_timeout(asked, shown_as));
    }
  }
  DriveDB::txn_abort(&txn);
}

void fuse_op_getattr(fuse_req_t req, fuse_ino_t ino_in, struct fuse_file_info*) {
  fuse_profiler_register_thread<FuseOpsLookupThreads>();
  ProfileScope scope("fuse_op_getattr");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("getattr({})", ino);
  fuse_op_record_ino(req, ctx, MountEventRecord::GETATTR, ino);

  DriveDB::Txn txn = begin_read();
  DriveDBDelegate delegate(txn);
  DeriveAttributes attributes;
  struct stat detached;
  if (stat_if_detached(req, ctx, txn, ino, &detached)) {
    // Open after it left the tree: what its opens see, which their writes
    // change.
    reply_attr(req, &detached, 0.0);
  } else if (derive_attributes(delegate, ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) {
    reply_error(req, ENOENT);
  } else {
    struct stat answer;
    stat_under_open_nodes(req, ctx, txn, attributes, ino, &answer);
    reply_attr(req, &answer, fuse_attr_timeout(attributes));
  }
  DriveDB::txn_abort(&txn);
}

void fuse_op_forget(fuse_req_t req, fuse_ino_t ino_in, unsigned long nlookup) {
  fuse_profiler_register_thread<FuseOpsLookupThreads>();
  ProfileScope scope("fuse_op_forget");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("forget({}, nlookup: {})", ino, nlookup);
  fuse_op_record_ino(req, ctx, MountEventRecord::FORGET, ino);
  // The watcher counts in 32 bits; a larger count forgets everything.
  int32_t count = nlookup > INT32_MAX ? INT32_MAX : static_cast<int32_t>(nlookup);
  inode_watcher_forget(ctx, ino, count);
  reply_none(req);
}
