#include "vemrafs/mount/fuse_ops_volume.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "abstract/types/drive_state.h"
#include "common/db/drive_state_builder.h"
#include "common/db/drive_stats.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/mounts_manager.h"

namespace {

// This file's profiler thread numbering.
struct FuseOpsVolumeThreads {};

// The drive's file count and byte total, computed again only when its
// local head moved since the last computation. False when the drive is
// missing or its statistics cannot be computed.
bool drive_statistics(MountContext* ctx, uint64_t* file_count, uint64_t* total_bytes) {
  std::lock_guard<std::mutex> lock(ctx->stats_mutex);
  DriveDB::Txn txn;
  {
    ProfileScope scope("DriveDB::txn_begin(RDONLY)");
    txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  }
  AllocatorFixed<1024> copies;
  const DriveState* drive = DriveDB::lookup_drive(txn, ctx->drive_number, &copies);
  bool found = drive != nullptr;
  if (found && !ObjectIdV1::equal(drive->local_head, ctx->stats_head)) {
    uint64_t count = 0;
    uint64_t total = 0;
    found = compute_drive_stats(txn, ctx->drive_number, &count, &total);
    if (found) {
      ctx->stats_file_count = count;
      ctx->stats_total_bytes = total;
      ctx->stats_head = drive->local_head;
    }
  }
  DriveDB::txn_abort(&txn);
  *file_count = ctx->stats_file_count;
  *total_bytes = ctx->stats_total_bytes;
  return found;
}

// The mount path with its last component replaced by name.
std::string renamed_mount_path(const std::string& mount_path, const std::string& name) {
  size_t slash = mount_path.rfind('/');
  std::string base = slash == std::string::npos ? std::string() : mount_path.substr(0, slash);
  return base + "/" + name;
}

// Stores name as the drive's mount name. 0, EACCES when the drive is
// missing or the store fails, ENOTSUP for a drive mounted under a base of
// its own.
int store_mount_name(uint32_t drive_number, const char* name) {
  DriveDB::Txn txn;
  {
    ProfileScope scope("DriveDB::txn_begin(RDWR)");
    txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  }
  AllocatorFixed<2048> allocator;
  const DriveState* drive = DriveDB::lookup_drive(txn, drive_number, &allocator);
  int code = 0;
  if (drive == nullptr) {
    code = EACCES;
  } else if (drive->mount_path.size != 0) {
    fuse_logger->info("Rename disallowed on drives with a custom mount path");
    code = ENOTSUP;
  } else {
    DriveStateBuilder builder(&allocator);
    builder.set_mount_name({std::strlen(name), name}).copy_rest_from(drive);
    if (!DriveDB::insert_drive(txn, builder.finish()) || !DriveDB::txn_commit(&txn)) code = EACCES;
  }
  DriveDB::txn_abort(&txn);
  return code;
}

}  // namespace

void fuse_op_init(void*, struct fuse_conn_info* conn) {
  fuse_logger->trace("init");
  // The library's defaults stay; the kernel ignores what it cannot do.
  conn->want |= FUSE_OP_INIT_WANT | (conn->capable & FUSE_OP_INIT_WANT_IF_CAPABLE);
}

struct statvfs volume_statvfs(uint64_t file_count, uint64_t total_bytes, uint32_t fsid) {
  uint64_t used_blocks = (total_bytes + VOLUME_BLOCK_SIZE - 1) / VOLUME_BLOCK_SIZE;
  uint64_t free_blocks = used_blocks >= VOLUME_TOTAL_BLOCKS ? 0 : VOLUME_TOTAL_BLOCKS - used_blocks;
  uint64_t free_files = file_count >= VOLUME_TOTAL_FILES ? 0 : VOLUME_TOTAL_FILES - file_count;
  struct statvfs result;
  std::memset(&result, 0, sizeof(result));
  result.f_bsize = VOLUME_BLOCK_SIZE;
  result.f_frsize = VOLUME_BLOCK_SIZE;
  result.f_blocks = VOLUME_TOTAL_BLOCKS;
  result.f_bfree = free_blocks;
  result.f_bavail = free_blocks;
  result.f_files = VOLUME_TOTAL_FILES;
  result.f_ffree = free_files;
  result.f_favail = free_files;
  result.f_fsid = fsid;
  // The kernel takes no flags from the reply; the value is kept for the
  // SMB server, which reads the whole record.
  result.f_flag = ST_RDONLY;
  result.f_namemax = VOLUME_NAME_MAX;
  return result;
}

void fuse_op_statfs(fuse_req_t req, fuse_ino_t ino_in) {
  fuse_profiler_register_thread<FuseOpsVolumeThreads>();
  ProfileScope scope("fuse_op_statfs");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("statfs({})", ino);
  fuse_op_record_ino(req, ctx, MountEventRecord::STATFS, ino);

  // The host's kernel asks with the inode of whatever path it was given,
  // not only the root, so every inode of the volume is answered alike.
  uint64_t file_count = 0;
  uint64_t total_bytes = 0;
  if (!drive_statistics(ctx, &file_count, &total_bytes)) {
    reply_error(req, ENOENT);
    return;
  }
  struct statvfs answer = volume_statvfs(file_count, total_bytes, ctx->fsid);
  fuse_op_record_ino(req, ctx, MountEventRecord::REPLY_STATFS, 1);
  fuse_reply_statfs(req, &answer);
}

void fuse_op_setvolname(fuse_req_t req, const char* name) {
  fuse_profiler_register_thread<FuseOpsVolumeThreads>();
  ProfileScope scope("fuse_op_setvolname");
  MountContext* ctx = fuse_op_mount(req);
  fuse_logger->trace("setvolname('{}')", name);
  MountEventFields fields;
  fields.name = name;
  fuse_op_record(req, ctx, MountEventRecord::SETVOLNAME, fields);

  // An empty name would make the mount path the base directory itself.
  if (name[0] == '\0') {
    reply_error(req, EINVAL);
    return;
  }
  int code = store_mount_name(ctx->drive_number, name);
  if (code != 0) {
    reply_error(req, code);
    return;
  }
  // The stored name stays as given; what names the mount point is its
  // sanitised form, so that no name can move the path unmounts act on.
  std::string volume_name = sanitize_volume_name({std::strlen(name), name});
  uint32_t drive_number = ctx->drive_number;
  io_context_post([ctx, drive_number, volume_name] {
    if (MountsManager::find(drive_number) != ctx) return;
    ctx->mount_path = renamed_mount_path(ctx->mount_path, volume_name);
    ctx->volume_name = volume_name;
  });
  reply_error(req, 0);
}
