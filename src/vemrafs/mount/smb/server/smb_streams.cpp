/*
 * Keeps named streams and DOS attribute bits in a node's extended attributes, and opens streams
 * for CREATE. A stream is either an attribute holding its bytes or a name in the node's
 * zero-length list, and moving between the two takes several file system calls. The public
 * zero_stream functions that change this state take the node's lock and leave the work to the
 * _locked bodies; reads and the DOS attribute functions take none. A stream create settles the
 * stored spelling, checks for conflicts, breaks caching or parks, registers the open, and only
 * then empties the stream.
 */
#include "vemrafs/mount/smb/server/smb_streams.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "abstract/base/dynamic_array.h"
#include "abstract/model/derive.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_create_codec.h"
#include "vemrafs/mount/smb/proto/smb2_lease.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_create_grants.h"
#include "vemrafs/mount/smb/server/smb_create.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_notify_report.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/smb_path.h"

namespace {

// The lists of different nodes rarely meet; a node's updates always take
// the same stripe.
constexpr uint64_t NODE_LOCK_STRIPES = 64;

std::mutex& node_lock(SmbVfs* vfs, uint64_t node) {
  static std::mutex stripes[NODE_LOCK_STRIPES];
  // The file system's address is mixed in so that equal node numbers of two shares need not meet
  // on one stripe. Unrelated nodes can still share a stripe and then wait for each other. As
  // std::mutex is not recursive, code that holds one stripe must not ask for another: it could be
  // the same one.
  uint64_t mixed = node ^ (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(vfs)) >> 4);
  return stripes[std::hash<uint64_t>{}(mixed) % NODE_LOCK_STRIPES];
}

// Attributes of the system itself, which no stream may stand for.
bool is_internal_name(ConstArray<char> name) {
  const uint64_t prefix = std::strlen(XATTR_INTERNAL_PREFIX);
  if (name.size < prefix) return false;
  for (uint64_t i = 0; i < prefix; ++i) {
    char c = name[i];
    // Only the name is folded, so a capital letter in XATTR_INTERNAL_PREFIX itself would never
    // match.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != XATTR_INTERNAL_PREFIX[i]) return false;
  }
  return true;
}

// Folds A to Z by hand, so the result does not depend on the C locale. All other bytes must be
// equal, which makes accented letters of different case different names.
bool equal_ignoring_ascii_case(ConstArray<char> a, ConstArray<char> b) {
  if (a.size != b.size) return false;
  for (uint64_t i = 0; i < a.size; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// REQUIRES: the node's lock held when the list is to be written back.
std::vector<std::string> read_list(SmbVfs* vfs, uint64_t node) {
  std::vector<std::string> names;
  DynamicArrayFixed<uint8_t, 256> value;
  if (vfs->getxattr(node, str(SMB_ZERO_STREAMS_XATTR), &value) != SMB_VFS_OK) return names;
  const char* bytes = reinterpret_cast<const char*>(value.data);
  uint64_t start = 0;
  // Runs one step past the last byte so that the end of the value closes a name too. For 61 00 62
  // 63, i = 1 yields "a" and i = 4, the size, yields "bc"; with a final 00 the extra step finds i
  // equal to start and adds nothing.
  for (uint64_t i = 0; i <= value.size; ++i) {
    if (i < value.size && bytes[i] != 0) continue;
    if (i > start) names.emplace_back(bytes + start, i - start);
    start = i + 1;
  }
  return names;
}

// REQUIRES: the node's lock held.
SmbVfsStatus write_list(SmbVfs* vfs, uint64_t node, const std::vector<std::string>& names) {
  if (names.empty()) {
    SmbVfsStatus removed = vfs->removexattr(node, str(SMB_ZERO_STREAMS_XATTR));
    // Writing an empty list to a node without a record already has the wished result, so a missing
    // attribute counts as success.
    return removed == SMB_VFS_NOT_FOUND ? SMB_VFS_OK : removed;
  }
  std::string joined;
  for (const std::string& name : names) {
    joined += name;
    joined.push_back('\0');
  }
  return vfs->setxattr(node, str(SMB_ZERO_STREAMS_XATTR),
                       {joined.size(), reinterpret_cast<const uint8_t*>(joined.data())});
}

bool listed_in(const std::vector<std::string>& names, ConstArray<char> xattr) {
  return std::find(names.begin(), names.end(), to_string_view(xattr)) != names.end();
}

// The stored mask, or false when there is no 4-byte record.
bool dos_attr_read(SmbVfs* vfs, uint64_t node, uint32_t* attributes) {
  if (vfs == nullptr) return false;
  DynamicArrayFixed<uint8_t, 16> value;
  if (vfs->getxattr(node, str(SMB_DOS_ATTR_XATTR), &value) != SMB_VFS_OK) return false;
  // smb_load_u32 reads four bytes, so a record of another length is treated as absent before it is
  // loaded.
  if (value.size != SMB_DOS_ATTR_SIZE) return false;
  *attributes = smb_load_u32(value.data);
  return true;
}

// Whether the stream exists, with its length: stored as an attribute, or
// listed as empty.
bool stream_exists(SmbVfs* vfs, uint64_t node, const std::string& xattr, Allocator* arena, uint64_t* size) {
  DynamicArray<uint8_t> value(arena);
  // The attribute is asked before the list. store_locked ignores a failure to unlist, so a name
  // may be stored and still listed; such a stream then counts with its real length, not as empty.
  if (smb_stream_get(vfs, node, str(xattr), &value) == SMB_VFS_OK) {
    *size = value.size;
    return true;
  }
  *size = 0;
  return zero_stream_listed(vfs, node, str(xattr));
}

// Rights that open a stream for writing, as for a file.
constexpr uint32_t STREAM_WRITE_RIGHTS = SMB_ACCESS_WRITE_DATA | SMB_ACCESS_APPEND_DATA | SMB_ACCESS_GENERIC_WRITE |
                                  SMB_ACCESS_MAXIMUM_ALLOWED | SMB_ACCESS_GENERIC_ALL;

// Other clients give up handle caching of a stream this create conflicts
// with; the create itself does not wait for them.
void break_handle_caching(uint64_t node, const std::string& xattr, const uint8_t* lease_key) {
  SmbLeaseKey key;
  // The key is copied into a local that lives until the call returns. Without a lease key there is
  // no holder to spare, and null is passed.
  if (lease_key != nullptr) key = smb_lease_key(lease_key);
  smb_break_leases_except(SmbLeaseStream{node, xattr}, lease_key != nullptr ? &key : nullptr,
                          SMB2_LEASE_HANDLE_CACHING, 0, 0);
}

}  // namespace

std::vector<std::string> zero_streams_read(SmbVfs* vfs, uint64_t node) {
  if (vfs == nullptr) return {};
  return read_list(vfs, node);
}

SmbVfsStatus zero_streams_write(SmbVfs* vfs, uint64_t node, const std::vector<std::string>& names) {
  if (vfs == nullptr) return SMB_VFS_NOT_SUPPORTED;
  std::lock_guard<std::mutex> lock(node_lock(vfs, node));
  return write_list(vfs, node, names);
}

bool zero_stream_listed(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr) {
  if (vfs == nullptr) return false;
  return listed_in(read_list(vfs, node), xattr);
}

namespace {

// The bodies of the list updates; the caller holds the node's lock.
SmbVfsStatus mark_locked(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr) {
  // The attribute has to go for the stream to read as empty: while it stands, stream_exists
  // reports its old length whatever the list says. A stream just being created has no attribute,
  // so a failing removal is ordinary here.
  vfs->removexattr(node, xattr);
  std::vector<std::string> names = read_list(vfs, node);
  if (listed_in(names, xattr)) return SMB_VFS_OK;
  names.push_back(to_std_string(xattr));
  return write_list(vfs, node, names);
}

SmbVfsStatus clear_locked(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr) {
  std::vector<std::string> names = read_list(vfs, node);
  auto found = std::find(names.begin(), names.end(), to_string_view(xattr));
  if (found == names.end()) return SMB_VFS_OK;
  // Erases one match. That is enough while the list has no duplicates: mark_locked adds none, and
  // callers of zero_streams_write must not pass any.
  names.erase(found);
  return write_list(vfs, node, names);
}

// The stream's bytes become value: an empty value lists the stream, any
// other is stored and unlisted. The caller holds the node's lock.
SmbVfsStatus store_locked(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr, ConstArray<uint8_t> value) {
  if (value.size == 0) return mark_locked(vfs, node, xattr);
  // The bytes are stored before the name is unlisted. If the store fails, the list is untouched,
  // and a stream that was empty still exists as an empty one.
  SmbVfsStatus status = smb_stream_put(vfs, node, xattr, value);
  if (status != SMB_VFS_OK) return status;
  clear_locked(vfs, node, xattr);
  return SMB_VFS_OK;
}

}  // namespace

SmbVfsStatus zero_stream_mark(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr) {
  if (vfs == nullptr) return SMB_VFS_NOT_SUPPORTED;
  std::lock_guard<std::mutex> lock(node_lock(vfs, node));
  return mark_locked(vfs, node, xattr);
}

SmbVfsStatus zero_stream_clear(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr) {
  if (vfs == nullptr) return SMB_VFS_OK;
  std::lock_guard<std::mutex> lock(node_lock(vfs, node));
  return clear_locked(vfs, node, xattr);
}

SmbVfsStatus zero_stream_store(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr, ConstArray<uint8_t> value) {
  if (vfs == nullptr) return SMB_VFS_NOT_SUPPORTED;
  std::lock_guard<std::mutex> lock(node_lock(vfs, node));
  return store_locked(vfs, node, xattr, value);
}

SmbVfsStatus zero_stream_update(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr, DynamicArray<uint8_t>* value,
                                const std::function<void(DynamicArray<uint8_t>*)>& change) {
  if (vfs == nullptr) return SMB_VFS_NOT_SUPPORTED;
  std::lock_guard<std::mutex> lock(node_lock(vfs, node));
  // A listed stream has no attribute, so this read fails for it and the edit starts from no bytes.
  // Clearing also drops whatever the caller left in value. If change leaves nothing behind,
  // store_locked lists the stream instead of storing it.
  if (smb_stream_get(vfs, node, xattr, value) != SMB_VFS_OK) value->clear();
  change(value);
  return store_locked(vfs, node, xattr, {value->size, value->data});
}

std::string stream_name_stored_as(SmbVfs* vfs, uint64_t node, ConstArray<char> xattr) {
  if (vfs == nullptr) return {};
  auto matches = [xattr](ConstArray<char> candidate) {
    // A differently cased spelling of one of the system's own attributes
    // must not lead a client to it.
    return !is_internal_name(candidate) && candidate.size == xattr.size && !(candidate == xattr) &&
           equal_ignoring_ascii_case(candidate, xattr);
  };
  // The listed names live in this arena and end with the call, so a match is returned as a string
  // of its own.
  AllocatorFixed<1024> arena;
  DynamicArray<ConstArray<char>> names(&arena);
  if (vfs->listxattr(node, &names) == SMB_VFS_OK) {
    for (ConstArray<char> name : names) {
      if (matches(name)) return to_std_string(name);
    }
  }
  for (const std::string& name : read_list(vfs, node)) {
    if (matches(str(name))) return name;
  }
  return {};
}

void dos_attr_on_create(SmbVfs* vfs, uint64_t node, uint32_t attributes, FsccFileInfo* info) {
  if (info == nullptr || info->directory != 0) return;
  constexpr uint32_t IMPLIED = SMB_DOS_DIRECTORY | SMB_DOS_ARCHIVE | SMB_DOS_NORMAL;
  // Asking for read-only and hidden (0x03) stores 0x23. Asking for NORMAL alone (0x80) leaves no
  // bits after the mask, so no record is kept and info reads 0x20.
  const uint32_t stored = (attributes & ~IMPLIED) | SMB_DOS_ARCHIVE;
  if (vfs != nullptr) {
    if ((attributes & ~IMPLIED) != 0) {
      uint8_t bytes[SMB_DOS_ATTR_SIZE];
      smb_store_u32(bytes, stored);
      vfs->setxattr(node, str(SMB_DOS_ATTR_XATTR), {SMB_DOS_ATTR_SIZE, bytes});
    } else {
      // Overwriting a file must drop the bits of its former content, such as hidden. Without a
      // record, dos_attr_overlay turns NORMAL into ARCHIVE, so later queries agree with the value
      // set below.
      vfs->removexattr(node, str(SMB_DOS_ATTR_XATTR));
    }
  }
  info->attributes = stored;
}

void dos_attr_overlay(SmbVfs* vfs, uint64_t node, FsccFileInfo* info) {
  if (info == nullptr) return;
  uint32_t stored = 0;
  if (!dos_attr_read(vfs, node, &stored)) {
    if (info->directory == 0 && (info->attributes & SMB_DOS_NORMAL) != 0) {
      // NORMAL is only valid alone, so it is removed as ARCHIVE is set: 0x80 becomes 0x20.
      info->attributes = (info->attributes & ~(SMB_DOS_NORMAL | SMB_DOS_ARCHIVE)) | SMB_DOS_ARCHIVE;
    }
    return;
  }
  // Whether a node is a link is the file system's to say: a stored mask
  // that hid it would let a later open follow the link.
  const uint32_t link = info->attributes & SMB_FILE_ATTRIBUTE_REPARSE_POINT;
  // The directory bit comes from the file system's info, not from the record, because
  // dos_attr_write stores whatever mask it is given. A file with 0x12 stored reads 0x02.
  uint32_t bits = stored & ~SMB_DOS_DIRECTORY;
  if (info->directory != 0) {
    bits |= SMB_DOS_DIRECTORY;
  } else if (bits == 0) {
    // A record of 0 differs from no record: the file reads NORMAL here, but ARCHIVE when nothing
    // is stored.
    bits = SMB_DOS_NORMAL;
  }
  info->attributes = bits | link;
}

SmbVfsStatus dos_attr_write(SmbVfs* vfs, uint64_t node, uint32_t attributes) {
  if (vfs == nullptr) return SMB_VFS_OK;
  uint8_t bytes[SMB_DOS_ATTR_SIZE];
  smb_store_u32(bytes, attributes);
  return vfs->setxattr(node, str(SMB_DOS_ATTR_XATTR), {SMB_DOS_ATTR_SIZE, bytes});
}

uint32_t smb_on_create_stream(SmbConnection* conn, const Smb2PacketView& request, const SmbCreateStream& what,
                              Smb2Writer* out) {
  SmbVfs* vfs = conn->vfs;
  Allocator* arena = &conn->frame_arena;
  const Smb2CreateRequest& req = *what.request;
  const uint32_t desired = req.desired_access;
  const uint64_t node = what.node;

  std::string xattr = smb_xattr_from_stream(what.stream);
  // An empty result means the stream name has no attribute it could be kept under.
  if (xattr.empty()) return STATUS_OBJECT_NAME_INVALID;
  uint64_t size = 0;
  bool present = stream_exists(vfs, node, xattr, arena, &size);
  // Only a name that the mapping left unchanged is searched for in other spellings. A mapped one,
  // such as the resource fork, has a fixed attribute name that does not follow the client's
  // spelling.
  if (!present && xattr == to_string_view(what.stream)) {
    // Stream names are case-insensitive: 's' and 'S' are one stream, kept
    // under the spelling it was made with.
    std::string stored = stream_name_stored_as(vfs, node, str(xattr));
    if (!stored.empty()) {
      // The stored spelling replaces the client's before any table is asked. If "Notes" exists, a
      // create of "notes" is checked, leased and registered as "Notes", so both spellings meet in
      // the same conflicts.
      xattr = std::move(stored);
      present = stream_exists(vfs, node, xattr, arena, &size);
    }
  }

  // Emptying a stream writes it, whatever access the client asked for: a
  // client that holds the stream without sharing writes keeps its data.
  const uint32_t disposition = req.create_disposition;
  const bool overwriting =
      disposition == SMB2_FILE_SUPERSEDE || disposition == SMB2_FILE_OVERWRITE || disposition == SMB2_FILE_OVERWRITE_IF;
  const uint32_t checked_access = desired | (overwriting ? SMB_ACCESS_WRITE_DATA : 0);

  SmbOpenTable& table = SmbOpenTable::instance();
  const SmbOpenOwner newcomer{conn->conn_id, 0};
  // Sharing is checked before pending deletes and before the disposition, so a create that fails
  // on several counts is answered with the sharing violation.
  if (table.conflict_on(vfs, node, str(xattr), checked_access, req.share_access, newcomer)) {
    break_handle_caching(node, xattr, what.lease_key);
    return STATUS_SHARING_VIOLATION;
  }
  if (table.link_deleted(vfs, node)) return STATUS_DELETE_PENDING;
  if (table.delete_pending(SmbOpenKey{vfs, node, xattr})) return STATUS_DELETE_PENDING;
  if (table.delete_conflict_on_file(vfs, node, str(xattr), desired, req.share_access, newcomer)) {
    break_handle_caching(node, xattr, what.lease_key);
    return STATUS_SHARING_VIOLATION;
  }

  uint32_t action = 0;
  uint32_t refused = smb_create_action(disposition, present, &action);
  if (refused != STATUS_SUCCESS) return refused;
  // A newly created stream counts as emptied too: it has no bytes, so it exists only once
  // zero_stream_mark has listed it.
  const bool emptied = action != SMB2_FILE_OPENED;
  const bool overwritten = action == SMB2_FILE_OVERWRITTEN;
  const bool delete_on_close = (req.create_options & SMB_OPTION_DELETE_ON_CLOSE) != 0;

  SmbCreateBreak take;
  take.key = SmbOpenKey{vfs, node, xattr};
  take.lease_key = what.lease_key;
  take.access = desired | (overwritten ? SMB_ACCESS_WRITE_DATA : 0);
  take.stat_only = smb_open_is_stat_only(take.access);
  // Any open ends write caching, as another client may hold data it has not sent yet. Overwriting
  // also ends read caching, because cached bytes would be stale afterwards.
  take.bits = SMB_CACHE_WRITE | (overwritten ? SMB_CACHE_READ : 0);
  take.delete_on_close = delete_on_close;
  // Parking has to come before the open is registered and the stream emptied, so that a parked
  // request has changed neither.
  if (smb_create_break_and_park(conn, request, take)) return STATUS_SUCCESS;

  SmbOpenFile open;
  open.node = node;
  open.tree_id = conn->tree_id;
  open.parent = what.parent;
  open.name = to_std_string(what.leaf);
  open.path = to_std_string(what.path);
  open.stream = xattr;
  if (what.ancestors != nullptr) open.ancestors = *what.ancestors;
  open.access = desired;
  open.share = req.share_access;
  open.mode = req.create_options & SMB_OPTION_MODE_MASK;
  open.is_dir = false;
  open.writable = (desired & STREAM_WRITE_RIGHTS) != 0 || emptied;
  open.delete_on_close = delete_on_close;
  if (what.lease_key != nullptr) {
    std::memcpy(open.lease_key, what.lease_key, SMB_LEASE_KEY_SIZE);
    open.has_lease_key = true;
  }
  if (what.parent_lease_key != nullptr) {
    std::memcpy(open.parent_lease_key, what.parent_lease_key, SMB_LEASE_KEY_SIZE);
    open.has_parent_lease_key = true;
  }
  open.vfs = vfs;

  // As for a file, the open enters the table before the stream is
  // emptied, so that an open another client made since the checks above
  // does not lose its data to this one.
  const uint64_t file_id = conn->next_file_id;
  if (smb_register_open(conn, &open, file_id) != SmbOpenCheck::REGISTERED) return STATUS_SHARING_VIOLATION;

  if (emptied) {
    SmbVfsStatus marked = zero_stream_mark(vfs, node, str(xattr));
    if (marked != SMB_VFS_OK) return smb_status_from_vfs(marked);
    // size still holds the length found before the stream was emptied, and it goes into the answer
    // below.
    size = 0;
    // present dates from before the mark, which is why it can still tell a new stream from an
    // emptied one.
    uint32_t change = present ? FILE_ACTION_MODIFIED_STREAM : FILE_ACTION_ADDED_STREAM;
    smb_notify_changed(conn, smb_notify_dir_of(conn, open), change, what.leaf,
                       FILE_NOTIFY_CHANGE_STREAM_NAME | FILE_NOTIFY_CHANGE_STREAM_SIZE);
  }

  if (what.info != nullptr) open.info = *what.info;
  // The info copied above describes the base file. A stream on a directory is no directory itself,
  // and the sizes must be the stream's own: 10 bytes are reported as 10 for both, without
  // rounding.
  open.info.directory = 0;
  open.info.end_of_file = size;
  open.info.allocation_size = size;

  return smb_create_keep_and_answer(conn, std::move(open), file_id, action, size, size, *what.request, what.path, out);
}
