/*
 * Turns symlink and readlink requests into changes and reads of the drive's database, with the
 * link text held as an attribute of a file without content. Creation decodes the mount's escaped
 * text, splits it at "/" and stores the pieces in one patch that also gives the parent its new
 * entry; reading runs the same steps backwards and escapes last. The creating side holds the write
 * transaction and the mount's mutex around the whole of create_link, which sends the reply itself
 * on success and failure alike.
 */
#include "vemrafs/mount/fuse_ops_symlink.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <spdlog/spdlog.h>

#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/unique_id.h"
#include "abstract/utils/name_safety.h"
#include "abstract/utils/str_split.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_op_common.h"
#include "vemrafs/mount/fuse_ops_open.h"

namespace {

// This file's profiler thread numbering.
struct FuseOpsSymlinkThreads {};

constexpr char STORED_SEPARATOR = '\0';
constexpr char PATH_SEPARATOR = '/';

// The pieces joined with one separator byte between them, in allocator.
ConstArray<char> join(Allocator* allocator, ConstArray<ConstArray<char>> pieces, char separator) {
  // n pieces need n - 1 separators; the test for none keeps the unsigned subtraction from
  // wrapping. For "..", "a", "b" the size is 2 + 4 = 6.
  uint64_t size = pieces.size == 0 ? 0 : pieces.size - 1;
  for (ConstArray<char> piece : pieces) size += piece.size;
  // An empty result still allocates one byte, while the returned size stays 0.
  char* out = static_cast<char*>(allocator->alloc(size == 0 ? 1 : size));
  uint64_t at = 0;
  for (uint64_t i = 0; i < pieces.size; ++i) {
    if (i > 0) out[at++] = separator;
    // An empty piece may carry a null pointer, which memcpy must not be given even for length 0.
    if (pieces[i].size) std::memcpy(out + at, pieces[i].data, pieces[i].size);
    at += pieces[i].size;
  }
  return {size, out};
}

// The stored form of a link text: the "/" between components become zero
// bytes.
ConstArray<char> stored_target(Allocator* allocator, ConstArray<char> text) {
  // The empty piece before a leading "/" is what keeps a path absolute: "/usr/bin" gives "",
  // "usr", "bin", so 2 separators + 6 letters = 8 bytes, the first of them zero.
  return join(allocator, str_split(allocator, text, {1, &PATH_SEPARATOR}), STORED_SEPARATOR);
}

// The link text of a stored target.
ConstArray<char> target_text(Allocator* allocator, ConstArray<char> stored) {
  return join(allocator, str_split(allocator, stored, {1, &STORED_SEPARATOR}), PATH_SEPARATOR);
}

// A view of the same memory, not a copy: the text must outlive every use of the result.
ConstArray<unsigned char> bytes_of(ConstArray<char> text) {
  return {text.size, reinterpret_cast<const unsigned char*>(text.data)};
}

// The symlink after the prologue, inside the transaction and under
// open_nodes_mutex; answers the request. Commits only when every step
// succeeded, and announces the new entry after the commit.
void create_link(fuse_req_t req, MountContext* ctx, DriveDB::Txn* txn, uint64_t parent, const char* name,
                 const char* link) {
  // Declared first, so it is destroyed after the builder and the patch that work from its memory.
  AllocatorFixed<1024> allocator;
  DriveDBDelegate delegate(*txn);
  ConstArray<char> decoded_name = name_safe_to_unsafe(&allocator, {std::strlen(name), name});
  ConstArray<char> decoded_link = name_safe_to_unsafe(&allocator, {std::strlen(link), link});
  // Split only after decoding, so the stored target does not depend on how this mount escapes
  // names.
  ConstArray<char> target = stored_target(&allocator, decoded_link);

  if (!new_entry_allowed(req, ctx, delegate, parent, decoded_name, "symlink")) return;

  int64_t now = timestamp_now();
  // The parent's times as they stand before the patch; set_modified_times below takes the old and
  // the new pair. The link has no earlier times and passes zeros.
  Object::XAttrTimes parent_times{};
  derive_xattr_times(delegate, parent, &parent_times);
  const Object::XAttrTimes now_times{now, now};
  UniqueId uuid = UniqueId::create_random_v8(global::machine_id);

  PatchBuilder builder(&allocator);
  builder.set_delegate(delegate);
  int parent_ref = 0;
  int link_ref = 0;
  // The builder fills both references; link_ref later serves as the index into patch.inputs.
  builder.add_object(parent, &parent_ref).add_new_object(Object::TYPE_FILE_NODE, &link_ref);
  builder.operation(parent_ref).create_entry(decoded_name, link_ref).set_modified_times(parent_times, now_times);
  builder.operation(link_ref)
      .set_file_blob(BLOB_NONE, BLOB_NONE)
      .create_xattr(str(Object::XATTR_DEV_VEMRAFS_UUID), {UniqueId::SIZE, uuid.bytes})
      .create_xattr(str(Object::XATTR_DEV_VEMRAFS_SYMLINK), bytes_of(target))
      .set_modified_times(Object::XAttrTimes{0, 0}, now_times);
  Patch patch;
  ModelResult built = builder.finish_and_derive(&patch);
  // Told apart from the other failures because the caller can cure it with a shorter name.
  if (built == ModelResult::NAME_TOO_LONG) {
    reply_error(req, ENAMETOOLONG);
    return;
  }
  if (built != ModelResult::SUCCESS) {
    reply_eio_fmt(req, "patch_builder failed (ino={})", parent);
    return;
  }
  // Needs the finished patch and must precede the insert. Returning here, as from any step before
  // the commit, leaves the undoing to the caller's txn_abort.
  if (!patch_check_allowed(*txn, ctx->drive_number, patch)) {
    reply_error(req, EACCES);
    return;
  }
  if (DriveDB::insert_patch(*txn, ctx->drive_number, patch) != ModelResult::SUCCESS) {
    reply_eio_fmt(req, "insert_patch failed (ino={})", parent);
    return;
  }

  // The new inode number is read from the finished patch; until then the link is known only by its
  // reference.
  uint64_t link_ino = patch.inputs[link_ref].ino;
  DeriveAttributes link_attributes;
  // Reads through the still open transaction, so it sees the entry just inserted. It has to come
  // before the commit, which ends the transaction the delegate reads from.
  if (derive_attributes(delegate, link_ino, &link_attributes, Attr::ALL) != ModelResult::SUCCESS) {
    reply_eio_fmt(req, "derive_attributes failed (ino={})", link_ino);
    return;
  }
  struct fuse_entry_param entry;
  std::memset(&entry, 0, sizeof(entry));
  stat_entry(req, *txn, link_attributes, link_ino, &entry.attr);
  entry.ino = fuse_reply_ino(ctx, link_ino);
  entry.generation = 0;
  entry.attr_timeout = fuse_attr_timeout(link_attributes);
  entry.entry_timeout = fuse_entry_timeout({std::strlen(name), name}, decoded_name);
  // The last step that can fail: the reply is complete by now, so once the link is stored no error
  // can be reported for it.
  if (!DriveDB::txn_commit(txn)) {
    reply_error(req, EBUSY);
    return;
  }
  EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(patch);
  reply_entry(req, &entry);
}

}  // namespace

void fuse_op_symlink(fuse_req_t req, const char* link, fuse_ino_t parent_in, const char* name) {
  fuse_profiler_register_thread<FuseOpsSymlinkThreads>();
  ProfileScope scope("fuse_op_symlink");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t parent = fuse_op_ino(ctx, parent_in);
  fuse_logger->trace("symlink(parent: {}, name: \"{}\", link: \"{}\")", parent, name, link);
  MountEventFields fields;
  fields.ino = parent;
  fields.name = name;
  fuse_op_record(req, ctx, MountEventRecord::SYMLINK, fields);

  // Begun before the mutex is taken. Code that waited for the writer while holding
  // open_nodes_mutex could deadlock with this order.
  DriveDB::Txn txn = fuse_op_begin_write();
  {
    std::lock_guard<std::mutex> lock(ctx->open_nodes_mutex);
    create_link(req, ctx, &txn, parent, name, link);
  }
  // Reached on success too, after the commit; on an early return it discards what create_link had
  // inserted.
  DriveDB::txn_abort(&txn);
}

void fuse_op_readlink(fuse_req_t req, fuse_ino_t ino_in) {
  fuse_profiler_register_thread<FuseOpsSymlinkThreads>();
  ProfileScope scope("fuse_op_readlink");
  MountContext* ctx = fuse_op_mount(req);
  uint64_t ino = fuse_op_ino(ctx, ino_in);
  fuse_logger->trace("readlink({})", ino);
  fuse_op_record_ino(req, ctx, MountEventRecord::READLINK, ino);

  DriveDB::Txn txn;
  {
    ProfileScope begin_scope("DriveDB::txn_begin(RDONLY)");
    txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  }
  DriveDBDelegate delegate(txn);
  DeriveAttributes attributes;
  ConstArray<unsigned char> stored;
  // Tested before the attribute, so that an unknown inode gives ENOENT and not EINVAL.
  if (derive_attributes(delegate, ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) {
    reply_error(req, ENOENT);
  } else if (derive_xattr(delegate, ino, str(Object::XATTR_DEV_VEMRAFS_SYMLINK), &stored) != ModelResult::SUCCESS ||
             stored.size == 0) {
    // An attribute that is present but empty counts as no link as well.
    reply_error(req, EINVAL);
  } else {
    AllocatorFixed<1024> allocator;
    ConstArray<char> text =
        target_text(&allocator, {stored.size, reinterpret_cast<const char*>(stored.data)});
    ConstArray<char> escaped = name_unsafe_to_safe(&allocator, text, NameSafety::UNICODE);
    // The reply takes a C string, whereas escaped carries only a size: "../a" needs 4 + 1 bytes,
    // with the terminator at index 4.
    char* terminated = static_cast<char*>(allocator.alloc(escaped.size + 1));
    if (escaped.size) std::memcpy(terminated, escaped.data, escaped.size);
    terminated[escaped.size] = '\0';
    reply_readlink(req, terminated);
  }
  // Ends the transaction only after the reply was built, so stored is never used beyond it.
  DriveDB::txn_abort(&txn);
}
