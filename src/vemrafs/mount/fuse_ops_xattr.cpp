#include "vemrafs/mount/fuse_ops_xattr.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <spdlog/spdlog.h>

#include "abstract/base/allocator.h"
#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/utils/name_safety.h"
#include "common/db/drive_db_delegate.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_lookup.h"
#include "vemrafs/mount/fuse_ops_rename.h"

namespace {

// This file's profiler thread numbering.
struct FuseOpsXattrThreads {};

void record_name(fuse_req_t req, MountContext* ctx, uint8_t type, uint64_t ino, const char* name) {
  MountEventFields fields;
  fields.ino = ino;
  fields.name = name;
  fuse_op_record(req, ctx, type, fields);
}

// The attribute namespaces of the host's own security machinery (POSIX
// ACLs, security labels). The drive cannot honour them on every machine it
// syncs to, so they are refused as by a file system without ACLs, and tools
// fall back to the plain modes; names stored before are not shown.
bool is_host_only_name(std::string_view name) {
  return name.starts_with("system.") || name.starts_with("security.");
}

// The errno of a failed derive_xattr.
int derive_xattr_errno(ModelResult result) {
  return result == ModelResult::XATTR_NOT_FOUND ? XATTR_ABSENT_ERRNO : ENOENT;
}

// The bytes [start, end) of a value of length bytes that a read of size
// bytes at position selects; empty at or beyond the end.
struct ValuePart {
  uint64_t start;
  uint64_t end;
};
ValuePart select_part(uint64_t length, uint64_t position, uint64_t size) {
  uint64_t start = position < length ? position : length;
  uint64_t end = size >= length - start ? length : start + size;
  return {start, end};
}

// The value a positioned write of bytes at position makes of current: the
// current bytes before the position (zeros where current is shorter),
// then the new bytes; whatever current held beyond them is dropped.
ConstArray<unsigned char> splice_value(Allocator* allocator, ConstArray<unsigned char> current, uint64_t position,
                                       ConstArray<unsigned char> bytes) {
  uint64_t length = position + bytes.size;
  auto* value = static_cast<unsigned char*>(allocator->alloc(length));
  uint64_t kept = current.size < position ? current.size : position;
  if (kept > 0) std::memcpy(value, current.data, kept);
  std::memset(value + kept, 0, position - kept);
  if (bytes.size > 0) std::memcpy(value + position, bytes.data, bytes.size);
  return {length, value};
}

// What XATTR_CREATE and XATTR_REPLACE say of an attribute that exists or
// not: 0 when the write may go on.
int create_replace_errno(int flags, bool exists) {
  if ((flags & XATTR_CREATE) != 0 && exists) return EEXIST;
  if ((flags & XATTR_REPLACE) != 0 && !exists) return XATTR_ABSENT_ERRNO;
  return 0;
}

}  // namespace

void fuse_op_getxattr(fuse_req_t req, fuse_ino_t ino_in, const char* name, size_t size, uint32_t position) {
  fuse_profiler_register_thread<FuseOpsXattrThreads>();
  ProfileScope scope("fuse_op_getxattr");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("getxattr({}, name: \"{}\", size: {}, position: {})", ino, name, size, position);
  record_name(req, ctx, MountEventRecord::GETXATTR, ino, name);
  if (name != nullptr && is_host_only_name(name)) {
    reply_error(req, EOPNOTSUPP);
    return;
  }

  AllocatorFixed<1024> allocator;
  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READONLY);
  {
    DriveDBDelegate inner(txn);
    MountDelegate delegate(inner, ctx, 0, false);
    ConstArray<unsigned char> value{};
    ModelResult result = derive_xattr(delegate, ino, name_safe_to_unsafe(&allocator, str(name)), &value);
    if (result != ModelResult::SUCCESS) {
      reply_error(req, derive_xattr_errno(result));
    } else if (position != 0) {
      // The SMB server's positioned reads of a named stream.
      ValuePart part = select_part(value.size, position, size);
      if (size == 0) {
        reply_xattr(req, part.end - part.start);
      } else {
        reply_buf(req, reinterpret_cast<const char*>(value.data) + part.start, part.end - part.start);
      }
    } else if (size == 0) {
      reply_xattr(req, value.size);
    } else if (size < value.size) {
      // A caller handed the beginning of the value would take it for all.
      reply_error(req, ERANGE);
    } else {
      reply_buf(req, reinterpret_cast<const char*>(value.data), value.size);
    }
  }
  DriveDB::txn_abort(&txn);
}

void fuse_op_listxattr(fuse_req_t req, fuse_ino_t ino_in, size_t size) {
  fuse_profiler_register_thread<FuseOpsXattrThreads>();
  ProfileScope scope("fuse_op_listxattr");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("listxattr({}, size: {})", ino, size);
  MountEventFields fields;
  fields.ino = ino;
  fields.size = size;
  fuse_op_record(req, ctx, MountEventRecord::LISTXATTR, fields);

  AllocatorFixed<1024> allocator;
  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READONLY);
  {
    DriveDBDelegate inner(txn);
    MountDelegate delegate(inner, ctx, 0, false);
    DeriveXAttrMap map(&allocator);
    if (derive_xattr_list(delegate, ino, &map, XAttrsOption::USER) != ModelResult::SUCCESS) {
      reply_error(req, ENOENT);
    } else {
      ConstArray<Pair<ConstArray<char>, ConstArray<unsigned char>>> attributes = map.array.get();
      auto listed = [](const Pair<ConstArray<char>, ConstArray<unsigned char>>& attribute) {
        return !is_host_only_name({attribute.first.data, static_cast<size_t>(attribute.first.size)});
      };
      uint64_t length = 0;
      for (const auto& attribute : attributes) {
        if (listed(attribute)) length += attribute.first.size + 1;
      }
      if (size == 0) {
        reply_xattr(req, length);
      } else if (size < length) {
        reply_error(req, ERANGE);
      } else {
        char* names = static_cast<char*>(allocator.alloc(length == 0 ? 1 : length));
        char* at = names;
        for (const auto& attribute : attributes) {
          if (!listed(attribute)) continue;
          if (attribute.first.size > 0) std::memcpy(at, attribute.first.data, attribute.first.size);
          at += attribute.first.size;
          *at++ = '\0';
        }
        reply_buf(req, names, length);
      }
    }
  }
  DriveDB::txn_abort(&txn);
}

void fuse_op_setxattr(fuse_req_t req, fuse_ino_t ino_in, const char* name, const char* value, size_t size, int flags,
                      uint32_t position) {
  fuse_profiler_register_thread<FuseOpsXattrThreads>();
  ProfileScope scope("fuse_op_setxattr");
  if (name == nullptr || name[0] == '\0') {
    reply_error(req, EINVAL);
    return;
  }
  if (is_host_only_name(name)) {
    reply_error(req, EOPNOTSUPP);
    return;
  }
  // The model keeps no empty values: storing one would answer success and
  // then find nothing. (The SMB server's named streams, written with
  // positions, make their streams as they go.)
  if (size == 0 && position == 0 && MountContext::driver != MountContext::DRIVER_SMB) {
    reply_error(req, EINVAL);
    return;
  }
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("setxattr({}, name: \"{}\", value: <binary?>, size: {}, flags: {}, position: {})", ino, name, size,
                flags, position);
  record_name(req, ctx, MountEventRecord::SETXATTR, ino, name);

  // No attribute may be longer than this: a position beyond it would only
  // make a buffer (of up to 4 GiB) that the model refuses.
  if (position != 0 && uint64_t{position} + size > XATTR_NOSYNC_MAX_SIZE) {
    reply_error(req, E2BIG);
    return;
  }

  AllocatorFixed<1024> allocator;
  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READWRITE);
  {
    DriveDBDelegate inner(txn);
    MountDelegate delegate(inner, ctx, 0, false);
    ConstArray<char> decoded = name_safe_to_unsafe(&allocator, str(name));
    ConstArray<unsigned char> bytes{size, reinterpret_cast<const unsigned char*>(value)};
    ConstArray<unsigned char> new_value = bytes;
    int refused = 0;
    if (position != 0 || (flags & (XATTR_CREATE | XATTR_REPLACE)) != 0) {
      ConstArray<unsigned char> current{};
      ModelResult result = derive_xattr(delegate, ino, decoded, &current);
      bool exists = result == ModelResult::SUCCESS;
      refused = create_replace_errno(flags, exists);
      if (refused == 0 && position != 0) {
        if (exists) {
          new_value = splice_value(&allocator, current, position, bytes);
        } else {
          refused = derive_xattr_errno(result);
        }
      } else if (refused == 0 && !exists && result != ModelResult::XATTR_NOT_FOUND) {
        refused = ENOENT;
      }
    }

    Patch patch = PATCH_NONE;
    if (refused == 0) {
      switch (file_tree_op_setxattr(delegate, &allocator, ino, decoded, new_value, &patch)) {
        case ModelResult::SUCCESS: break;
        case ModelResult::TOO_LARGE: refused = E2BIG; break;
        case ModelResult::INODE_NOT_FOUND: refused = ENOENT; break;
        default: refused = EACCES; break;
      }
    }
    if (refused != 0) {
      reply_error(req, refused);
    } else {
      commit_patch_and_reply(req, ctx, &txn, patch);
    }
  }
  DriveDB::txn_abort(&txn);
}

void fuse_op_removexattr(fuse_req_t req, fuse_ino_t ino_in, const char* name) {
  fuse_profiler_register_thread<FuseOpsXattrThreads>();
  ProfileScope scope("fuse_op_removexattr");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("removexattr({}, \"{}\")", ino, name);
  record_name(req, ctx, MountEventRecord::REMOVEXATTR, ino, name);
  if (name != nullptr && is_host_only_name(name)) {
    reply_error(req, EOPNOTSUPP);
    return;
  }

  AllocatorFixed<1024> allocator;
  DriveDB::Txn txn = fuse_op_txn_begin(DriveDB::Txn::READWRITE);
  {
    DriveDBDelegate inner(txn);
    MountDelegate delegate(inner, ctx, 0, false);
    ConstArray<char> decoded = name_safe_to_unsafe(&allocator, str(name));
    Patch patch = PATCH_NONE;
    switch (file_tree_op_removexattr(delegate, &allocator, ino, decoded, &patch)) {
      case ModelResult::SUCCESS: commit_patch_and_reply(req, ctx, &txn, patch); break;
      case ModelResult::XATTR_NOT_FOUND: reply_error(req, XATTR_ABSENT_ERRNO); break;
      case ModelResult::INODE_NOT_FOUND: reply_error(req, ENOENT); break;
      default: reply_error(req, EACCES); break;
    }
  }
  DriveDB::txn_abort(&txn);
}

void fuse_op_getxattr_unpositioned(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  fuse_op_getxattr(req, ino, name, size, 0);
}

void fuse_op_setxattr_unpositioned(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                                   int flags) {
  fuse_op_setxattr(req, ino, name, value, size, flags, 0);
}
