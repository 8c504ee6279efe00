/*
 * Applies SET_INFO requests to an open file, directory or named stream: times and attributes,
 * size, delete-on-close, mode and renames. smb_on_set_info decodes the request, finds the open and
 * picks a handler, which checks rights and buffer, deals with other holders, changes the file
 * system and then updates the open and reports to the watchers. Renames and deletions may have to
 * wait for other clients; the request is then parked and later runs again from the start, so those
 * handlers do their waiting before they change anything. Security requests are only checked, with
 * no descriptor stored.
 */
#include "vemrafs/mount/smb/server/smb_set_info.h"

#include <cstring>
#include <string>
#include <vector>

#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb_names.h"
#include "vemrafs/mount/smb/proto/smb_security.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_notify_report.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/server/smb_oplock_break.h"
#include "vemrafs/mount/smb/server/smb_parked_request.h"
#include "vemrafs/mount/smb/server/smb_streams.h"
#include "vemrafs/mount/smb/server/smb_write_time.h"
#include "vemrafs/mount/smb/smb_path.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

// Rights that allow renaming or deleting.
constexpr uint32_t SET_INFO_DELETE_RIGHTS = SMB_ACCESS_DELETE | SMB_ACCESS_MAXIMUM_ALLOWED | SMB_ACCESS_GENERIC_ALL;
constexpr uint32_t ACCESS_WRITE_EA = 0x00000010;
constexpr uint32_t ACCESS_ADD_FILE = 0x00000002;
constexpr uint32_t ACCESS_ADD_SUBDIRECTORY = 0x00000004;
constexpr uint32_t ACCESS_WRITE_DAC = 0x00040000;
constexpr uint32_t ACCESS_WRITE_OWNER = 0x00080000;
constexpr uint32_t ACCESS_SYSTEM_SECURITY = 0x01000000;
// The share mode a rename presents to conflict_on for the directories it touches; delete sharing
// is left out.
constexpr uint32_t SHARE_READ_WRITE = SMB_SHARE_READ | SMB_SHARE_WRITE;

constexpr uint32_t SET_INFO_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t ATTRIBUTE_TEMPORARY = 0x100;

// Mode bits of an open.
constexpr uint32_t MODE_WRITE_THROUGH = 0x02;
constexpr uint32_t MODE_SEQUENTIAL_ONLY = 0x04;
constexpr uint32_t MODE_NO_INTERMEDIATE_BUFFERING = 0x08;
constexpr uint32_t MODE_SYNCHRONOUS_ALERT = 0x10;
constexpr uint32_t MODE_SYNCHRONOUS_NONALERT = 0x20;
constexpr uint32_t MODE_SYNCHRONOUS = MODE_SYNCHRONOUS_ALERT | MODE_SYNCHRONOUS_NONALERT;
// Works out to 0x36. MODE_NO_INTERMEDIATE_BUFFERING (0x08) stays outside, so set_mode refuses a
// request that carries it.
constexpr uint32_t MODE_SETTABLE = MODE_WRITE_THROUGH | MODE_SEQUENTIAL_ONLY | MODE_SYNCHRONOUS;

// Buffer sizes: the part of FileBasicInformation that is read (the
// trailing Reserved word is not), and the fixed part of a rename.
constexpr uint64_t BASIC_INFORMATION_READ = 36;
constexpr uint64_t RENAME_FIXED_SIZE = 20;

// A time of FileBasicInformation that sets the time.
bool time_given(uint64_t value) { return value != 0 && value != SMB_TIME_FREEZE && value != SMB_TIME_THAW; }

// Folds ASCII only. The bytes of a multi-byte UTF-8 character lie outside A to Z and pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares byte by byte after ASCII folding, so names that differ in the case of an accented
// letter count as different.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The path before its last separator; empty when it has none.
std::string directory_part(const std::string& path) {
  // Both separators count: "a\b/c" gives "a\b". A path whose only separator comes first also gives
  // an empty string, because the cut is at 0.
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Only reports a refusal to the on_refusal hook; the caller must still return the status itself.
// The holder is the node whose opens stood in the way, or 0 when the refusal has no such node.
void refuse(SmbConnection* conn, const char* why, uint32_t status, uint64_t node, uint64_t holder) {
  if (!conn->on_refusal) return;
  SmbRefusalReport report;
  report.conn = conn->conn_id;
  report.why = str(why);
  report.cmd = SMB2_SET_INFO;
  report.status = status;
  report.node = node;
  report.holder = holder;
  conn->report_refusal(report);
}

// ---- The classes ----

const uint8_t* lease_key_of(const SmbOpenFile& open) { return open.has_lease_key ? open.lease_key : nullptr; }

// What waiting for other holders to give up their handle caching came to.
enum class HandleWait { GO_ON, PARKED, FAILED };

// Breaks the handle caching others hold on the open's stream and parks the
// request while breaks are outstanding.
HandleWait wait_for_handle_breaks(SmbConnection* conn, const Smb2PacketView& request, const SmbOpenFile& open,
                                  uint64_t file_id) {
  // Describes the open on whose behalf the breaks are made, so that its own caching can be told
  // from that of others. The key bytes are copied in either case; has_lease_key says whether they
  // count.
  SmbBreakingOpen breaking;
  breaking.conn_id = conn->conn_id;
  breaking.file_id = file_id;
  breaking.node = open.node;
  breaking.stream = open.stream;
  std::memcpy(breaking.lease_key, open.lease_key, sizeof breaking.lease_key);
  breaking.has_lease_key = open.has_lease_key;
  // The breaks have to be started before the table is asked below whether any are outstanding.
  break_leases_for_handle(breaking, SMB2_LEASE_HANDLE_CACHING);

  SmbLeaseKey key;
  if (open.has_lease_key) key = smb_lease_key(open.lease_key);
  SmbLeaseStream stream{open.node, open.stream};
  SmbLeaseTable& table = SmbLeaseTable::instance();
  // Clients of this server cache through oplocks: a BATCH holder's break
  // is waited for like a lease break.
  bool outstanding = table.break_outstanding_except(stream, open.has_lease_key ? &key : nullptr) ||
                     table.oplock_must_wait(stream, conn->conn_id, file_id, 0, false);
  if (!outstanding) return HandleWait::GO_ON;
  // The whole request is handed over, not just this step, so the handler runs again from its
  // beginning once the breaks are settled.
  int parked = smb_park_for_lease_break(conn, request, open.node);
  if (parked == SMB_PARKED) {
    // A break acknowledged between the check and the park would wake no
    // one.
    smb_wake_parked_if_clear(conn, {open.node}, open.has_lease_key ? &key : nullptr);
    return HandleWait::PARKED;
  }
  // Only SMB_PARK_REFUSED_FOLLOWED fails the request. With any other refusal to park, the caller
  // goes on without waiting.
  return parked == SMB_PARK_REFUSED_FOLLOWED ? HandleWait::FAILED : HandleWait::GO_ON;
}

// Reads the whole buffer before acting, so one ok() check covers the four 8-byte times and the
// 4-byte attributes (4 * 8 + 4 = 36 bytes). Times that are 0, freeze or thaw are not stored as
// times, and attributes of 0 leave the stored ones alone.
uint32_t set_basic(SmbConnection* conn, SmbOpenFile* open, Smb2Reader* reader) {
  uint64_t creation = reader->u64();
  uint64_t last_access = reader->u64();
  uint64_t last_write = reader->u64();
  uint64_t change = reader->u64();
  uint32_t attributes = reader->u32();
  if (!reader->ok()) return STATUS_INFO_LENGTH_MISMATCH;
  // The attributes may not contradict the kind of node: 0x10 on a file is refused, and so is 0x110
  // on a directory because of its temporary bit 0x100. A directory may repeat its own 0x10.
  if (open->is_dir ? (attributes & ATTRIBUTE_TEMPORARY) != 0 : (attributes & SET_INFO_ATTRIBUTE_DIRECTORY) != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  SmbVfs* vfs = conn->vfs;

  // Storing the attributes must not move the change time the client did
  // not ask to change.
  bool keep_change_time = false;
  uint64_t current_change_time = 0;
  if (attributes != 0) {
    if (!time_given(change)) {
      FsccFileInfo now;
      // The change time has to be read before dos_attr_write below, which could already have moved
      // it.
      if (vfs->getattr(open->node, &now) == SMB_VFS_OK) {
        keep_change_time = true;
        current_change_time = now.change_time;
      }
    }
    // The directory bit, which the check above lets through for directories, is not written with
    // the stored attributes.
    dos_attr_write(vfs, open->node, attributes & ~SET_INFO_ATTRIBUTE_DIRECTORY);
  }

  SmbSetAttrs attrs;
  if (time_given(creation)) {
    attrs.valid |= SMB_SETATTR_CREATION_TIME;
    attrs.creation_time = creation;
  }
  if (time_given(last_access)) {
    attrs.valid |= SMB_SETATTR_LAST_ACCESS_TIME;
    attrs.last_access_time = last_access;
  }
  if (time_given(last_write)) {
    attrs.valid |= SMB_SETATTR_LAST_WRITE_TIME;
    attrs.last_write_time = last_write;
  }
  if (time_given(change)) {
    attrs.valid |= SMB_SETATTR_CHANGE_TIME;
    attrs.change_time = change;
  } else if (keep_change_time) {
    // Puts the change time read earlier back in the same setattr that carries the other values.
    attrs.valid |= SMB_SETATTR_CHANGE_TIME;
    attrs.change_time = current_change_time;
  }
  if (attributes != 0) {
    attrs.valid |= SMB_SETATTR_ATTRIBUTES;
    attrs.attributes = attributes;
  }

  // The write time: -2 thaws it, -1 freezes it where it stands, a given
  // time freezes it at that time; a pending write is published first so
  // that it cannot stamp the file afterwards.
  if (last_write == SMB_TIME_THAW) {
    open->write_time_frozen = false;
    if (open->write_pending) smb_write_time_publish(conn, open);
  } else if (last_write == 0) {
    if (open->write_pending) smb_write_time_publish(conn, open);
  } else if (last_write == SMB_TIME_FREEZE) {
    if (open->write_pending) smb_write_time_publish(conn, open);
    open->write_time_frozen = true;
  } else {
    // Reached exactly when time_given(last_write) holds, so attrs already carries the time that
    // setattr stores below.
    smb_write_time_publish(conn, open);
    open->write_time_frozen = true;
  }

  SmbVfsStatus set = vfs->setattr(open->node, attrs);
  if (set != SMB_VFS_OK) return smb_status_from_vfs(set);

  // Built from what was really set, not from what the client sent. A change time adds no bit of
  // its own.
  uint32_t filter = 0;
  if ((attrs.valid & SMB_SETATTR_CREATION_TIME) != 0) filter |= FILE_NOTIFY_CHANGE_CREATION;
  if ((attrs.valid & SMB_SETATTR_LAST_ACCESS_TIME) != 0) filter |= FILE_NOTIFY_CHANGE_LAST_ACCESS;
  if ((attrs.valid & SMB_SETATTR_LAST_WRITE_TIME) != 0) filter |= FILE_NOTIFY_CHANGE_LAST_WRITE;
  if ((attrs.valid & SMB_SETATTR_ATTRIBUTES) != 0) filter |= FILE_NOTIFY_CHANGE_ATTRIBUTES;
  smb_notify_changed(conn, smb_notify_dir_of(conn, *open), FILE_ACTION_MODIFIED, str(open->name), filter);
  return STATUS_SUCCESS;
}

// Marks or unmarks the open for deletion; the first byte of the buffer decides which. The checks
// and the wait come before the first change, so a parked request can be repeated in full. Clearing
// the mark needs neither the empty-directory check nor a wait.
uint32_t set_disposition(SmbConnection* conn, const Smb2PacketView& request, SmbOpenFile* open, uint64_t file_id,
                         ConstArray<uint8_t> buffer) {
  if (buffer.empty()) return STATUS_INFO_LENGTH_MISMATCH;
  if (open->name.empty()) return STATUS_ACCESS_DENIED;
  if ((open->access & SET_INFO_DELETE_RIGHTS) == 0) {
    conn->trace("setinfo disposition without DELETE", SMB2_SET_INFO, open->access);
    return STATUS_ACCESS_DENIED;
  }
  bool pending = buffer[0] != 0;
  SmbVfs* vfs = conn->vfs;
  if (pending) {
    // A named stream on a directory can be deleted while the directory still has entries, so only
    // an open of the directory itself is checked.
    if (open->is_dir && open->stream.empty()) {
      std::vector<SmbDirEntry> entries;
      if (vfs->list(open->node, &entries) == SMB_VFS_OK && !entries.empty()) return STATUS_DIRECTORY_NOT_EMPTY;
    }
    HandleWait waited = wait_for_handle_breaks(conn, request, *open, file_id);
    // Success here does not mean that the mark was set. It lets smb_on_set_info end without an
    // error, and sent_direct keeps the ordinary reply from being written.
    if (waited == HandleWait::PARKED) return STATUS_SUCCESS;
    if (waited == HandleWait::FAILED) return STATUS_INTERNAL_ERROR;
  }

  open->delete_on_close = pending;
  SmbOpenTable& table = SmbOpenTable::instance();
  // A stream is marked under its own key, which leaves the file and its other streams alone.
  // Otherwise the node's link is marked, along with the parent lease key if the open has one.
  if (!open->stream.empty()) {
    table.set_delete_pending(SmbOpenKey{vfs, open->node, open->stream}, pending);
  } else {
    table.set_link_deleted(vfs, open->node, pending, open->has_parent_lease_key ? open->parent_lease_key : nullptr);
    // Watches on the directory itself are told as soon as the mark is set, not when the directory
    // finally goes.
    if (pending && open->is_dir) smb_notify_deleted(conn, open->node);
  }
  return STATUS_SUCCESS;
}

// Replaces only the mode bits a client may change and carries the others over from the open. The
// mode is written once, after all checks, so a refused request leaves it as it was.
uint32_t set_mode(SmbOpenFile* open, Smb2Reader* reader) {
  uint32_t mode = reader->u32();
  if (!reader->ok()) return STATUS_INFO_LENGTH_MISMATCH;
  // Refuses bits outside the settable set as well as both synchronous bits together: 0x08 and 0x30
  // fail, 0x12 passes.
  if ((mode & ~MODE_SETTABLE) != 0 || (mode & MODE_SYNCHRONOUS) == MODE_SYNCHRONOUS) return STATUS_INVALID_PARAMETER;
  // Synchronous I/O is decided at create: it can be switched between
  // alert and non-alert, not added or removed.
  bool asks_synchronous = (mode & MODE_SYNCHRONOUS) != 0;
  bool is_synchronous = (open->mode & MODE_SYNCHRONOUS) != 0;
  if (asks_synchronous != is_synchronous) return STATUS_INVALID_PARAMETER;

  // With an open mode of 0x20 and a request of 0x12, write-through is added (0x22) and the
  // synchronous bits are swapped, giving 0x12. With an open mode of 0x28 the same request gives
  // 0x18, because write-through stays as it is on an unbuffered open.
  uint32_t next = open->mode;
  if ((open->mode & MODE_NO_INTERMEDIATE_BUFFERING) == 0) {
    next = (next & ~MODE_WRITE_THROUGH) | (mode & MODE_WRITE_THROUGH);
  }
  next = (next & ~MODE_SEQUENTIAL_ONLY) | (mode & MODE_SEQUENTIAL_ONLY);
  if (is_synchronous) next = (next & ~MODE_SYNCHRONOUS) | (mode & MODE_SYNCHRONOUS);
  open->mode = next;
  return STATUS_SUCCESS;
}

// Resizes a named stream by rewriting its content through zero_stream_update, with the working
// copy in the frame arena. The open's cached sizes change only after the store has succeeded.
uint32_t set_stream_size(SmbConnection* conn, SmbOpenFile* open, uint64_t size) {
  // Checked before any memory is taken, since the size comes straight from the client and the
  // whole stream is held in the arena.
  if (size > SMB_STREAM_MAX_SIZE) return STATUS_DISK_FULL;
  SmbVfs* vfs = conn->vfs;
  DynamicArray<uint8_t> data(&conn->frame_arena);
  auto resize = [size](DynamicArray<uint8_t>* bytes) {
    uint64_t had = bytes->size;
    bytes->resize(size);
    // Growing from 3 to 8 bytes clears indexes 3 to 7, so the new part reads as zeros. When
    // shrinking, had is not below size and the loop does nothing.
    for (uint64_t i = had; i < size; ++i) (*bytes)[i] = 0;
  };
  SmbVfsStatus status = zero_stream_update(vfs, open->node, str(open->stream), &data, resize);
  if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
  open->info.end_of_file = size;
  open->info.allocation_size = size;
  smb_notify_changed(conn, smb_notify_dir_of(conn, *open), FILE_ACTION_MODIFIED_STREAM, str(open->name),
                     FILE_NOTIFY_CHANGE_STREAM_SIZE);
  return STATUS_SUCCESS;
}

// Serves both the end-of-file and the allocation class. They differ only in that an allocation may
// be a mere reservation, and that cutting by allocation always arms the write time.
uint32_t set_size(SmbConnection* conn, SmbOpenFile* open, uint64_t file_id, uint8_t info_class, Smb2Reader* reader) {
  uint64_t size = reader->u64();
  if (!reader->ok()) return STATUS_INFO_LENGTH_MISMATCH;
  if (open->is_dir) return STATUS_FILE_IS_A_DIRECTORY;
  if (!open->writable) return STATUS_ACCESS_DENIED;

  // Others must stop caching what the new size changes; nobody is waited
  // for.
  SmbBreakingOpen breaking;
  breaking.conn_id = conn->conn_id;
  breaking.file_id = file_id;
  breaking.node = open->node;
  breaking.stream = open->stream;
  std::memcpy(breaking.lease_key, open->lease_key, sizeof breaking.lease_key);
  breaking.has_lease_key = open->has_lease_key;
  // Comes after the access checks, so a request refused by them does not disturb other clients'
  // caches.
  break_leases_for_handle(breaking, SMB2_LEASE_READ_CACHING | SMB2_LEASE_WRITE_CACHING);

  bool allocation = info_class == SMB_FILE_ALLOCATION_INFORMATION;
  // With an end of file of 100, an allocation of 4096 is only remembered as the floor and the data
  // stays untouched. An allocation of 50 goes on, clears the floor and cuts the file to 50 bytes.
  if (allocation && size >= open->info.end_of_file) {
    open->allocation_floor = size;
    return STATUS_SUCCESS;
  }
  open->allocation_floor = 0;
  if (!open->stream.empty()) return set_stream_size(conn, open, size);

  SmbVfs* vfs = conn->vfs;
  // Kept because the getattr below overwrites open->info, and the old end is still needed to see
  // whether the size changed.
  uint64_t old_end = open->info.end_of_file;
  SmbSetAttrs attrs;
  attrs.valid = SMB_SETATTR_SIZE;
  attrs.size = size;
  SmbVfsStatus set = vfs->setattr(open->node, attrs);
  if (set != SMB_VFS_OK) return smb_status_from_vfs(set);
  vfs->getattr(open->node, &open->info);
  // The overlay has to follow getattr, which has just refilled the structure it adjusts.
  dos_attr_overlay(vfs, open->node, &open->info);
  // Setting the end of file to its present value does not arm a new write time; the publish that
  // follows is called either way.
  if (size != old_end || allocation) smb_write_time_arm(conn, open);
  smb_write_time_publish(conn, open);
  smb_notify_changed(conn, smb_notify_dir_of(conn, *open), FILE_ACTION_MODIFIED, str(open->name),
                     FILE_NOTIFY_CHANGE_SIZE);
  return STATUS_SUCCESS;
}

// The rename of a file or directory, once the buffer is parsed.
uint32_t rename_node(SmbConnection* conn, const Smb2PacketView& request, SmbOpenFile* open, uint64_t file_id,
                     const std::string& new_path, bool replace) {
  SmbVfs* vfs = conn->vfs;
  Allocator* arena = &conn->frame_arena;
  SmbOpenTable& table = SmbOpenTable::instance();
  // Identifies this open in the table checks below, so that a rename is not held up by the very
  // handle that asks for it.
  const SmbOpenOwner owner{conn->conn_id, file_id};

  uint64_t target = 0;
  FsccFileInfo target_info;
  // Marks a destination directory that path resolution did not fill in; the sharing check on the
  // destination is then skipped.
  constexpr uint64_t UNKNOWN = ~uint64_t{0};
  uint64_t destination = UNKNOWN;
  ConstArray<char> leaf;
  std::vector<uint64_t> chain;
  // The outcome is not judged until the sharing checks and waits are over, so a sharing conflict
  // is answered before a missing path or a name collision. The destination, leaf and ancestor
  // chain are used before that.
  SmbVfsStatus resolved =
      smb_resolve_path(arena, vfs, str(new_path), &target, &target_info, &destination, &leaf, &chain);
  const std::string destination_path = directory_part(new_path);
  const SmbNotifyChangeDir destination_dir =
      smb_notify_dir(conn, destination, {chain.size(), chain.data()}, str(destination_path));

  // Adding a name to the destination must not clash with how others
  // hold it open.
  if (destination != UNKNOWN) {
    // Moving a directory needs the right to add a subdirectory, moving a file the right to add a
    // file.
    uint32_t add = SMB_ACCESS_SYNCHRONIZE | (open->is_dir ? ACCESS_ADD_SUBDIRECTORY : ACCESS_ADD_FILE);
    if (table.conflict_on(vfs, destination, {}, add, SHARE_READ_WRITE, owner)) {
      SmbBarrierResult barrier =
          smb_rename_handle_barrier(conn, request, {destination}, lease_key_of(*open), STATUS_SHARING_VIOLATION);
      // The barrier has three outcomes: parked, where the request runs again later; a non-zero
      // status to return; or zero, where the conflict no longer stands in the way and the rename
      // goes on.
      if ((barrier.result & SMB_BARRIER_PARKED) != 0) return STATUS_SUCCESS;
      if (barrier.result != 0) {
        conn->trace("rename into open dst dir", SMB2_SET_INFO, barrier.result);
        return static_cast<uint32_t>(barrier.result);
      }
    }
  }

  // A directory moves everything below it.
  if (open->is_dir) {
    // Opens below the directory hold paths that run through it, so their holders go through the
    // barrier before the directory moves.
    std::vector<uint64_t> below = table.nodes_open_below(vfs, open->node, owner);
    SmbBarrierResult barrier =
        smb_rename_handle_barrier(conn, request, below, lease_key_of(*open), STATUS_ACCESS_DENIED);
    if ((barrier.result & SMB_BARRIER_PARKED) != 0) return STATUS_SUCCESS;
    if (barrier.result != 0) {
      conn->trace("rename of dir with open file below", SMB2_SET_INFO, barrier.result);
      const char* why = barrier.reason[0] != '\0' ? barrier.reason : "rename of dir with open file below";
      refuse(conn, why, static_cast<uint32_t>(barrier.result), open->node, below.front());
      return static_cast<uint32_t>(barrier.result);
    }
  }

  // Taking the name out of the old directory counts as a delete access there, checked against how
  // others share that directory. Unlike the destination check, a conflict here is refused at once
  // without a barrier.
  if (table.conflict_on(vfs, open->parent, {}, SMB_ACCESS_DELETE, SHARE_READ_WRITE, owner)) {
    conn->trace("rename share conflict", SMB2_SET_INFO, STATUS_SHARING_VIOLATION);
    refuse(conn, "rename conflicts with an open on the parent", STATUS_SHARING_VIOLATION, open->node, open->parent);
    return STATUS_SHARING_VIOLATION;
  }

  HandleWait waited = wait_for_handle_breaks(conn, request, *open, file_id);
  if (waited == HandleWait::PARKED) return STATUS_SUCCESS;
  if (waited == HandleWait::FAILED) return STATUS_INTERNAL_ERROR;

  const bool exists = resolved == SMB_VFS_OK;
  // Not found is the normal case for a rename to a new name; any other failure ends the request.
  if (resolved != SMB_VFS_OK && resolved != SMB_VFS_NOT_FOUND) return smb_status_from_vfs(resolved);
  // The same node under another letter case is a rename, not a collision.
  if (exists && !replace && target != open->node) return STATUS_OBJECT_NAME_COLLISION;
  // Without a final component there is no name to give the file.
  if (leaf.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;

  // If the path resolves to node 12 and the open is also node 12, only the spelling changes:
  // nothing is replaced, and the target's opens are not checked.
  const bool replacing = exists && target != open->node;
  if (replacing && table.any_open_on_file(vfs, target, owner)) {
    SmbBarrierResult barrier =
        smb_rename_handle_barrier(conn, request, {target}, lease_key_of(*open), STATUS_ACCESS_DENIED);
    if ((barrier.result & SMB_BARRIER_PARKED) != 0) return STATUS_SUCCESS;
    if (barrier.result != 0) {
      conn->trace("rename onto open target", SMB2_SET_INFO, barrier.result);
      return static_cast<uint32_t>(barrier.result);
    }
  }

  // The file system replaces an existing target in the same step, so a
  // rename that fails leaves the target where it was.
  SmbVfsStatus renamed = vfs->rename(open->parent, str(open->name), destination, leaf);
  // Nothing has been reported or changed on the open up to here, so a failed rename can simply
  // return.
  if (renamed != SMB_VFS_OK) return smb_status_from_vfs(renamed);

  const std::string new_leaf = to_std_string(leaf);
  // The replaced file is gone by now: its leases are dealt with and its removal is reported before
  // the new name is announced.
  if (replacing) {
    smb_lease_file_deleted(target);
    smb_notify_changed(conn, destination_dir, FILE_ACTION_REMOVED, str(new_leaf),
                   target_info.directory != 0 ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
  }
  uint32_t filter = open->is_dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
  // Within one directory the watchers get a single rename report with both names. Across
  // directories the old one hears of a removal and the new one of an addition.
  if (destination == open->parent) {
    smb_notify_renamed(conn, smb_notify_dir_of(conn, *open), str(open->name), str(new_leaf), filter);
  } else {
    smb_notify_changed(conn, smb_notify_dir_of(conn, *open), FILE_ACTION_REMOVED, str(open->name), filter);
    smb_notify_changed(conn, destination_dir, FILE_ACTION_ADDED, str(new_leaf), filter);
  }

  SmbLeaseTable::instance().file_renamed(open->node, new_path);
  // The open's parent and name change only now because the reports above use them for the old
  // place. The chain is moved last for a similar reason: destination_dir was built from its
  // storage.
  open->parent = destination;
  open->name = new_leaf;
  open->path = new_path;
  // Later reports of changes to the file go to the watchers of its new
  // directory and of that directory's ancestors.
  open->ancestors = std::move(chain);
  return STATUS_SUCCESS;
}

// Checks the right and the buffer, then sends the request to the stream rename or to rename_node,
// depending on what the open and the new name refer to.
uint32_t set_rename(SmbConnection* conn, const Smb2PacketView& request, SmbOpenFile* open, uint64_t file_id,
                    ConstArray<uint8_t> buffer) {
  if ((open->access & SET_INFO_DELETE_RIGHTS) == 0) {
    conn->trace("setinfo rename without DELETE", SMB2_SET_INFO, open->access);
    refuse(conn, "rename without DELETE access", STATUS_ACCESS_DENIED, open->node, 0);
    return STATUS_ACCESS_DENIED;
  }
  if (buffer.size < RENAME_FIXED_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
  bool replace = buffer[0] != 0;
  // The name length sits at offset 16 and the name starts at 20. The size check above keeps the
  // subtraction below from wrapping: a 30-byte buffer leaves room for at most 10 bytes of name, or
  // five UTF-16 units.
  uint64_t name_length = smb_load_u32(buffer.data + 16);
  if (name_length > buffer.size - RENAME_FIXED_SIZE) return STATUS_INFO_LENGTH_MISMATCH;
  ConstArray<char> name =
      smb_utf16le_to_utf8(&conn->frame_arena, {name_length, buffer.data + RENAME_FIXED_SIZE}, false);

  // Without a name in a parent directory there is nothing that vfs->rename could move.
  if (open->name.empty()) return STATUS_ACCESS_DENIED;
  const bool stream_open = !open->stream.empty();
  const bool names_stream = !name.empty() && name[0] == ':';
  // A leading colon names a stream, so ":notes" is accepted only on a stream open. A plain path on
  // a stream open is refused below, which means that streams and files cannot be turned into each
  // other.
  if (names_stream) return stream_open ? smb_rename_stream(conn, open, name, replace) : STATUS_NOT_SUPPORTED;
  if (stream_open) return STATUS_NOT_SUPPORTED;
  return rename_node(conn, request, open, file_id, to_std_string(name), replace);
}

}  // namespace

// Renames a stream by storing its data under the new name and then removing the old one, all on
// the same node. Name, collision and sharing checks come first. The open is registered again at
// the end because its key in the open table contains the stream name.
uint32_t smb_rename_stream(SmbConnection* conn, SmbOpenFile* open, ConstArray<char> new_name, bool replace) {
  SmbVfs* vfs = conn->vfs;
  Allocator* arena = &conn->frame_arena;
  ConstArray<char> base;
  ConstArray<char> stream;
  int split = smb_split_stream(new_name, &base, &stream);
  if (split == SMB_STREAM_DEFAULT) return STATUS_NOT_SUPPORTED;
  if (split != SMB_STREAM_NAMED) return STATUS_INVALID_PARAMETER;
  ConstArray<char> decoded = smb_sfm_decode_name(arena, stream);
  const std::string name = smb_xattr_from_stream(decoded);
  if (name.empty() || smb_component_is_dot(decoded)) return STATUS_OBJECT_NAME_INVALID;
  // A rename that changes only ASCII letter case succeeds without doing anything; the stored
  // spelling stays.
  if (equal_ignoring_case(name, open->stream)) return STATUS_SUCCESS;

  // A stream stored under another letter case is the same stream.
  std::string target = stream_name_stored_as(vfs, open->node, str(name));
  // From here on target is the spelling found on the node, and name is the one the client asked
  // for.
  if (target.empty()) target = name;
  DynamicArray<uint8_t> existing(arena);
  bool has_data = smb_stream_get(vfs, open->node, str(target), &existing) == SMB_VFS_OK;
  // A stream can exist without readable data when it is listed as zero-length, so both places are
  // consulted.
  bool exists = has_data || zero_stream_listed(vfs, open->node, str(target));
  if (exists && !replace) return STATUS_OBJECT_NAME_COLLISION;
  // Even with replace set, only an empty stream can be replaced: a target of 0 bytes passes, one
  // of 5 bytes is refused.
  if (exists && has_data && existing.size > 0) return STATUS_INVALID_PARAMETER;
  // The open moves to the new name in the open table; another open of
  // the stream it replaces would be left on a stream that is gone.
  SmbOpenTable& table = SmbOpenTable::instance();
  const SmbOpenOwner owner{conn->conn_id, open->file_id};
  // Both spellings are checked, since another open may be registered under either of them.
  if (!table.is_last_open(SmbOpenKey{vfs, open->node, name}, owner) ||
      !table.is_last_open(SmbOpenKey{vfs, open->node, target}, owner)) {
    return STATUS_SHARING_VIOLATION;
  }

  DynamicArray<uint8_t> data(arena);
  // A stream that has no stored data is carried over as an empty one.
  if (smb_stream_get(vfs, open->node, str(open->stream), &data) != SMB_VFS_OK) data.clear();
  // The new copy is stored before the old one is removed, so a failed store leaves the source
  // stream in place.
  SmbVfsStatus moved = zero_stream_store(vfs, open->node, str(name), {data.size, data.data});
  if (moved != SMB_VFS_OK) return smb_status_from_vfs(moved);
  // The store went to the requested spelling, so the old spelling has to be removed or the node
  // would carry the stream twice.
  if (target != name) {
    vfs->removexattr(open->node, str(target));
    zero_stream_clear(vfs, open->node, str(target));
  }
  vfs->removexattr(open->node, str(open->stream));
  zero_stream_clear(vfs, open->node, str(open->stream));

  const SmbNotifyChangeDir dir = smb_notify_dir_of(conn, *open);
  // Removal is reported before addition, and both reports carry the file's name, not the stream's.
  smb_notify_changed(conn, dir, FILE_ACTION_REMOVED_STREAM, str(open->name), FILE_NOTIFY_CHANGE_STREAM_NAME);
  smb_notify_changed(conn, dir, FILE_ACTION_ADDED_STREAM, str(open->name), FILE_NOTIFY_CHANGE_STREAM_NAME);
  // Has to be set before smb_register_open, so that the open is entered under the new stream name.
  open->stream = name;
  smb_register_open(conn, open, open->file_id);
  return STATUS_SUCCESS;
}

// Checks each requested part of the descriptor against the right it needs. An owner, group or SACL
// request that passes is answered with success though nothing is stored.
uint32_t smb_set_security(SmbConnection* conn, const Smb2SetInfoRequest& request) {
  Smb2FileId id{request.file_id_persistent, request.file_id_volatile};
  SmbOpenFile* open = smb_find_open(conn, id, nullptr);
  if (open == nullptr) return STATUS_FILE_CLOSED;
  uint32_t access = open->access;
  // Generic rights are widened in a local copy, so the checks below can test specific bits while
  // the open keeps the access it was granted.
  if ((access & (SMB_ACCESS_GENERIC_ALL | SMB_ACCESS_MAXIMUM_ALLOWED)) != 0) access |= SMB_ACCESS_FILE_ALL;
  if ((access & SMB_ACCESS_GENERIC_READ) != 0) access |= SMB_ACCESS_FILE_GENERIC_READ;
  uint32_t parts = request.additional_information;
  if ((parts & SACL_SECURITY_INFORMATION) != 0 && (access & ACCESS_SYSTEM_SECURITY) == 0) return STATUS_ACCESS_DENIED;
  if ((parts & DACL_SECURITY_INFORMATION) != 0 && (access & ACCESS_WRITE_DAC) == 0) return STATUS_ACCESS_DENIED;
  if ((parts & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) != 0 && (access & ACCESS_WRITE_OWNER) == 0) {
    return STATUS_ACCESS_DENIED;
  }
  if ((parts & DACL_SECURITY_INFORMATION) == 0) return STATUS_SUCCESS;
  // Permissions are never changed over SMB: a well-formed DACL is refused
  // as unsupported, anything else as malformed.
  ConstArray<uint8_t> dacl;
  return secdesc_extract_dacl(request.buffer.data, request.buffer.size, &dacl) ? STATUS_NOT_SUPPORTED
                                                                                : STATUS_INVALID_PARAMETER;
}

// Finds the handler by information type and class. Errors that return early bypass the reply at
// the end, which is written only for a success that has not been answered directly.
uint32_t smb_on_set_info(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  if (conn->vfs == nullptr) return STATUS_NOT_SUPPORTED;
  Smb2SetInfoRequest req;
  if (!smb2_decode_set_info(request, &req)) return STATUS_INVALID_PARAMETER;

  // Stands for information types other than security and file, which fall through both branches.
  uint32_t status = STATUS_NOT_SUPPORTED;
  if (req.info_type == SMB2_INFO_SECURITY) {
    status = smb_set_security(conn, req);
  } else if (req.info_type == SMB2_INFO_FILE) {
    uint64_t file_id = 0;
    SmbOpenFile* open = smb_find_open(conn, Smb2FileId{req.file_id_persistent, req.file_id_volatile}, &file_id);
    if (open == nullptr) return STATUS_FILE_CLOSED;
    Smb2Reader reader(req.buffer);
    switch (req.info_class) {
      case SMB_FILE_BASIC_INFORMATION:
        // A buffer of 36 bytes is enough, so a client may leave out the trailing reserved word.
        if (req.buffer.size < BASIC_INFORMATION_READ) return STATUS_INFO_LENGTH_MISMATCH;
        status = set_basic(conn, open, &reader);
        break;
      case SMB_FILE_RENAME_INFORMATION:
        status = set_rename(conn, request, open, file_id, req.buffer);
        break;
      case SMB_FILE_DISPOSITION_INFORMATION:
        status = set_disposition(conn, request, open, file_id, req.buffer);
        break;
      case SMB_FILE_POSITION_INFORMATION:
        open->position = reader.u64();
        status = reader.ok() ? STATUS_SUCCESS : STATUS_INFO_LENGTH_MISMATCH;
        break;
      case SMB_FILE_FULL_EA_INFORMATION: {
        // Extended attributes are not stored in either case; the access only decides whether the
        // client hears that they are unsupported or that it lacks the right.
        uint32_t may = SMB_ACCESS_GENERIC_ALL | SMB_ACCESS_MAXIMUM_ALLOWED | ACCESS_WRITE_EA;
        status = (open->access & may) != 0 ? STATUS_EAS_NOT_SUPPORTED : STATUS_ACCESS_DENIED;
        break;
      }
      case SMB_FILE_MODE_INFORMATION:
        status = set_mode(open, &reader);
        break;
      case SMB_FILE_ALLOCATION_INFORMATION:
      case SMB_FILE_END_OF_FILE_INFORMATION:
        // The class is passed along because set_size treats a growing allocation differently from
        // a growing end of file.
        status = set_size(conn, open, file_id, req.info_class, &reader);
        break;
      default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }
  }
  // A parked request is answered when it runs again.
  if (status == STATUS_SUCCESS && !conn->sent_direct) smb2_encode_set_info_response(out);
  return status;
}
