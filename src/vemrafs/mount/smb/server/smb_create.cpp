#include "vemrafs/mount/smb/server/smb_create.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vemrafs/mount/smb/proto/fscc_lists.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb_names.h"
#include "vemrafs/mount/smb/proto/smb_reparse.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_create_grants.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_notify_report.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_streams.h"
#include "vemrafs/mount/smb/smb_path.h"

namespace {

// ImpersonationLevel runs from Anonymous (0) to Delegate (3).
constexpr uint32_t MAX_IMPERSONATION_LEVEL = 3;

// Rights that let an open delete its file on close.
constexpr uint32_t DELETE_RIGHTS = SMB_ACCESS_DELETE | SMB_ACCESS_MAXIMUM_ALLOWED | SMB_ACCESS_GENERIC_ALL;
// Rights that open a file for writing.
constexpr uint32_t WRITE_RIGHTS = SMB_ACCESS_WRITE_DATA | SMB_ACCESS_APPEND_DATA | SMB_ACCESS_GENERIC_WRITE |
                                  SMB_ACCESS_MAXIMUM_ALLOWED | SMB_ACCESS_GENERIC_ALL;

// An "AlSi" context carries the asked allocation size in its first 8 bytes.
constexpr uint64_t ALLOCATION_SIZE_CONTEXT_BYTES = 8;

bool context_named(const Smb2CreateContext& context, const char (&name)[5]) {
  return context.name.size == 4 && std::memcmp(context.name.data, name, 4) == 0;
}

// The dispositions that empty an existing file.
bool overwrites(uint32_t disposition) {
  return disposition == SMB2_FILE_SUPERSEDE || disposition == SMB2_FILE_OVERWRITE ||
         disposition == SMB2_FILE_OVERWRITE_IF;
}

// What the disposition makes of a name that is present or missing: the
// create action in *action, or the status that refuses it.
uint32_t action_of(uint32_t disposition, bool present, uint32_t* action) {
  switch (disposition) {
    case SMB2_FILE_SUPERSEDE:
    case SMB2_FILE_OVERWRITE_IF:
      *action = present ? SMB2_FILE_OVERWRITTEN : SMB2_FILE_CREATED;
      return STATUS_SUCCESS;
    case SMB2_FILE_OPEN:
      *action = SMB2_FILE_OPENED;
      return present ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    case SMB2_FILE_CREATE:
      *action = SMB2_FILE_CREATED;
      return present ? STATUS_OBJECT_NAME_COLLISION : STATUS_SUCCESS;
    case SMB2_FILE_OPEN_IF:
      *action = present ? SMB2_FILE_OPENED : SMB2_FILE_CREATED;
      return STATUS_SUCCESS;
    case SMB2_FILE_OVERWRITE:
      *action = SMB2_FILE_OVERWRITTEN;
      return present ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

bool has_wildcard(ConstArray<char> component) {
  return std::find_if(component.begin(), component.end(), [](char c) { return c == '?' || c == '*'; }) !=
         component.end();
}

uint32_t refuse(SmbConnection* conn, const char* why, uint32_t status, ConstArray<char> name) {
  if (conn->on_refusal) {
    SmbRefusalReport report;
    report.conn = conn->conn_id;
    report.why = str(why);
    report.cmd = SMB2_CREATE;
    report.status = status;
    report.name = name;
    conn->report_refusal(report);
  }
  return status;
}

// The symbolic-link error data for the link at node, into *data: false
// when the node is no link, its target cannot be read, or the target is
// too long to describe.
bool symlink_error_of(Allocator* arena, SmbVfs* vfs, uint64_t node, uint32_t unparsed_length, Smb2Writer* data) {
  ConstArray<char> target;
  if (vfs->readlink(arena, node, &target) != SMB_VFS_OK) return false;
  return reparse_write_symlink_error(data, target, unparsed_length);
}

// Where a path leads inside the share.
struct Resolution {
  uint64_t node = 0;
  FsccFileInfo info;
  // The directory and decoded name of the last component, set once the
  // walk reaches it; the leaf stays empty when an earlier one is missing.
  uint64_t parent = 0;
  ConstArray<char> leaf;
  std::vector<uint64_t> ancestors;
  // A symbolic link met before the last component: the error data to
  // answer with.
  bool stopped_on_link = false;
  ConstArray<uint8_t> link_error;
};

// Walks the components from the share root, one lookup each. A component
// before the last that turns out to be a symbolic link ends the walk with
// the link's error data, the rest of the name (from the separator after
// it, stream suffix included) counted as unparsed. SMB_VFS_NOT_FOUND means
// the name is missing from the component that failed on.
SmbVfsStatus resolve(Allocator* arena, SmbVfs* vfs, ConstArray<char> name,
                     const DynamicArray<ConstArray<char>>& components, Resolution* at) {
  uint64_t current = vfs->root();
  SmbVfsStatus status = vfs->getattr(current, &at->info);
  if (status != SMB_VFS_OK) return status;
  at->parent = current;
  for (uint64_t i = 0; i < components.size; ++i) {
    ConstArray<char> component = smb_sfm_decode_name(arena, components[i]);
    if (smb_component_is_dot(component)) return SMB_VFS_NAME_INVALID;
    bool last = i + 1 == components.size;
    at->ancestors.push_back(current);
    if (last) {
      at->parent = current;
      at->leaf = component;
    }
    uint64_t next = 0;
    status = vfs->lookup(current, component, &next, &at->info);
    if (status != SMB_VFS_OK) return status;
    bool maybe_link = at->info.directory == 0 || (at->info.attributes & SMB_FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!last && maybe_link) {
      uint64_t rest = static_cast<uint64_t>(components[i].end() - name.begin());
      uint64_t unparsed = smb_utf8_to_utf16le(arena, name.slice(rest), false).size;
      Smb2Writer data(arena);
      if (symlink_error_of(arena, vfs, next, static_cast<uint32_t>(unparsed), &data)) {
        at->stopped_on_link = true;
        at->link_error = {data.size, data.data};
        return SMB_VFS_OK;
      }
    }
    current = next;
  }
  at->node = current;
  return SMB_VFS_OK;
}

uint32_t answer_stopped_on_symlink(Smb2Writer* out, ConstArray<uint8_t> error_data) {
  SmbConnection::begin_message(out);
  smb2_encode_error_response_with_data(out, error_data.data, static_cast<uint32_t>(error_data.size));
  return STATUS_STOPPED_ON_SYMLINK;
}

// Change notification: a name the create made in the directory it
// resolved to.
void report_added(SmbConnection* conn, const Resolution& at, ConstArray<char> path, bool directory) {
  SmbNotifyChangeDir dir = smb_notify_dir(conn, at.parent, {at.ancestors.size(), at.ancestors.data()},
                                          smb_notify_parent_path(path));
  smb_notify_changed(conn, dir, FILE_ACTION_ADDED, at.leaf,
                     directory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME);
}

}  // namespace

uint32_t smb_create_action(uint32_t disposition, bool present, uint32_t* action) {
  return action_of(disposition, present, action);
}

uint32_t smb_on_create(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  return smb_create(conn, request, out, 0);
}

uint32_t smb_create(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out, int retried) {
  // The dispatcher has checked the session and the tree.
  SmbVfs* vfs = conn->vfs;
  if (vfs == nullptr) return STATUS_NOT_SUPPORTED;
  if (conn->opens.size() >= SMB_MAX_OPENS_PER_CONN) return STATUS_INSUFFICIENT_RESOURCES;
  Allocator* arena = &conn->frame_arena;

  Smb2CreateRequest req;
  if (!smb2_decode_create(arena, request, &req)) return STATUS_INVALID_PARAMETER;
  if (req.impersonation_level > MAX_IMPERSONATION_LEVEL) return STATUS_BAD_IMPERSONATION_LEVEL;
  const uint32_t options = req.create_options;
  const uint32_t desired = req.desired_access;
  const uint32_t disposition = req.create_disposition;
  conn->trace(str("create"), SMB2_CREATE, 0, SmbTraceDetail{desired, req.share_access, options, disposition});

  // Previous versions of a file do not exist here.
  for (const Smb2CreateContext& context : req.contexts) {
    if (context_named(context, "TWrp")) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  bool has_eas = false;
  for (const Smb2CreateContext& context : req.contexts) {
    if (!context_named(context, "ExtA")) continue;
    if ((options & SMB_OPTION_NO_EA_KNOWLEDGE) != 0) return STATUS_ACCESS_DENIED;
    DynamicArray<FsccEa> eas(arena);
    if (!fscc_parse_full_ea_list(context.data.data, context.data.size, &eas)) return STATUS_INVALID_PARAMETER;
    has_eas = has_eas || !eas.empty();
  }

  if ((options & SMB_OPTION_DIRECTORY_FILE) != 0 && (options & SMB_OPTION_NON_DIRECTORY_FILE) != 0) {
    return STATUS_INVALID_PARAMETER_MIX;
  }

  ConstArray<char> path;
  ConstArray<char> stream;
  int split = smb_split_stream(req.name, &path, &stream);
  if (split == SMB_STREAM_INVALID) {
    return refuse(conn, "create: stream name malformed", STATUS_OBJECT_NAME_INVALID, req.name);
  }
  if (split != SMB_STREAM_NONE && (options & SMB_OPTION_DIRECTORY_FILE) != 0) return STATUS_NOT_A_DIRECTORY;
  if (split == SMB_STREAM_NAMED) stream = smb_sfm_decode_name(arena, stream);
  // The system's own records are attributes too; no stream leads to them.
  if (split == SMB_STREAM_NAMED && (smb_xattr_from_stream(stream).empty() || smb_component_is_dot(stream))) {
    return refuse(conn, "create: reserved stream name", STATUS_OBJECT_NAME_INVALID, req.name);
  }

  DynamicArray<ConstArray<char>> components(arena);
  SmbPathSplit path_split = smb_split_path(path, &components);
  if (path_split == SMB_PATH_CLIMBS) {
    return refuse(conn, "create: parent component", STATUS_OBJECT_PATH_SYNTAX_BAD, req.name);
  }
  if (path_split != SMB_PATH_SPLIT) return STATUS_INVALID_PARAMETER;
  for (ConstArray<char> component : components) {
    if (has_wildcard(component)) {
      return refuse(conn, "create: wildcard in name", STATUS_OBJECT_NAME_INVALID, req.name);
    }
  }

  // A lease key names one file: the same key on another path is refused.
  Smb2Lease asked_lease;
  const Smb2Lease* asked = smb_asked_lease_of(req, &asked_lease);
  const uint8_t* lease_key = asked != nullptr ? asked->key : nullptr;
  const uint8_t* parent_lease_key = asked != nullptr && asked->has_parent ? asked->parent_key : nullptr;
  if (asked != nullptr && SmbLeaseTable::instance().key_held_on_other_file(smb_lease_key(asked->key),
                                                                           to_std_string(path))) {
    return STATUS_INVALID_PARAMETER;
  }

  Resolution at;
  SmbVfsStatus walked = resolve(arena, vfs, req.name, components, &at);
  if (at.stopped_on_link) return answer_stopped_on_symlink(out, at.link_error);
  if (walked != SMB_VFS_OK && walked != SMB_VFS_NOT_FOUND) return smb_status_from_vfs(walked);
  const bool present = walked == SMB_VFS_OK;

  if (!present && split == SMB_STREAM_NAMED) {
    // The base file is made only when the disposition can create the
    // stream too: a request that cannot succeed leaves nothing behind.
    uint32_t action = 0;
    uint32_t refused = action_of(disposition, false, &action);
    if (refused != STATUS_SUCCESS) return refused;
    if (at.leaf.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    SmbVfsStatus made = vfs->create(at.parent, at.leaf, false, &at.node, &at.info);
    if (made == SMB_VFS_EXISTS && retried == 0) return smb_create(conn, request, out, 1);
    if (made != SMB_VFS_OK) return smb_status_from_vfs(made);
    dos_attr_on_create(vfs, at.node, req.file_attributes, &at.info);
    report_added(conn, at, path, false);
    SmbCreateStream hand_over{&req, at.node, at.parent, path, stream, at.leaf, &at.info, &at.ancestors};
    hand_over.lease_key = lease_key;
    hand_over.parent_lease_key = parent_lease_key;
    return smb_on_create_stream(conn, request, hand_over, out);
  }

  const bool on_root = present && at.node == vfs->root();
  if (present && split == SMB_STREAM_DEFAULT && at.info.directory != 0) return STATUS_FILE_IS_A_DIRECTORY;
  if (present && split == SMB_STREAM_NAMED) {
    dos_attr_overlay(vfs, at.node, &at.info);
    SmbCreateStream hand_over{&req,     at.node,      on_root ? at.node : at.parent, path, stream, at.leaf,
                              &at.info, &at.ancestors};
    hand_over.lease_key = lease_key;
    hand_over.parent_lease_key = parent_lease_key;
    return smb_on_create_stream(conn, request, hand_over, out);
  }

  const bool delete_on_close = (options & SMB_OPTION_DELETE_ON_CLOSE) != 0;
  if (delete_on_close && (desired & DELETE_RIGHTS) == 0) return STATUS_INVALID_PARAMETER;

  SmbOpenTable& table = SmbOpenTable::instance();
  const SmbOpenOwner newcomer{conn->conn_id, 0};
  SmbCreateBreak conflict;
  conflict.key = SmbOpenKey{vfs, at.node, {}};
  conflict.lease_key = lease_key;
  conflict.conflict = true;
  if (present) {
    if (table.link_deleted(vfs, at.node)) return STATUS_DELETE_PENDING;
    if (table.delete_conflict_on_file(vfs, at.node, {}, desired, req.share_access, newcomer)) {
      return smb_create_break_and_park(conn, request, conflict) ? STATUS_SUCCESS : STATUS_SHARING_VIOLATION;
    }
  }

  uint32_t action = 0;
  uint32_t refused = action_of(disposition, present, &action);
  if (refused != STATUS_SUCCESS) return refused;
  if (has_eas && action != SMB2_FILE_OPENED) return STATUS_EAS_NOT_SUPPORTED;

  // Emptying a file writes it, whatever access the client asked for.
  const uint32_t checked_access = desired | (overwrites(disposition) ? SMB_ACCESS_WRITE_DATA : 0);
  if (delete_on_close && on_root) return STATUS_ACCESS_DENIED;

  if (!present) {
    if (at.leaf.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    bool directory = (options & SMB_OPTION_DIRECTORY_FILE) != 0;
    SmbVfsStatus made = vfs->create(at.parent, at.leaf, directory, &at.node, &at.info);
    // Another client created the name since it was looked up: decide again
    // on what is there now, once.
    if (made == SMB_VFS_EXISTS && retried == 0) return smb_create(conn, request, out, 1);
    if (made != SMB_VFS_OK) return smb_status_from_vfs(made);
    dos_attr_on_create(vfs, at.node, req.file_attributes, &at.info);
    report_added(conn, at, path, directory);
  } else {
    bool is_dir = at.info.directory != 0;
    if ((options & SMB_OPTION_DIRECTORY_FILE) != 0 && !is_dir) return STATUS_NOT_A_DIRECTORY;
    if (is_dir && ((options & SMB_OPTION_NON_DIRECTORY_FILE) != 0 || action == SMB2_FILE_OVERWRITTEN)) {
      return STATUS_FILE_IS_A_DIRECTORY;
    }
    if (table.conflict_on(vfs, at.node, {}, checked_access, req.share_access, newcomer)) {
      if (smb_create_break_and_park(conn, request, conflict)) return STATUS_SUCCESS;
      conn->trace(str("create share conflict"), SMB2_CREATE, STATUS_SHARING_VIOLATION,
                  SmbTraceDetail{desired, req.share_access, options, disposition});
      return STATUS_SHARING_VIOLATION;
    }
    SmbCreateBreak take;
    take.key = conflict.key;
    take.lease_key = lease_key;
    take.access = checked_access;
    take.stat_only = smb_open_is_stat_only(checked_access);
    take.bits = SMB_CACHE_WRITE | (overwrites(disposition) ? SMB_CACHE_READ : 0);
    take.delete_on_close = delete_on_close;
    if (smb_create_break_and_park(conn, request, take)) return STATUS_SUCCESS;
    dos_attr_overlay(vfs, at.node, &at.info);

    bool link = (at.info.attributes & SMB_FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link && (options & SMB_OPTION_OPEN_REPARSE_POINT) == 0) {
      Smb2Writer data(arena);
      if (symlink_error_of(arena, vfs, at.node, 0, &data))
        return answer_stopped_on_symlink(out, {data.size, data.data});
    }
  }

  SmbOpenFile open;
  open.node = at.node;
  open.tree_id = conn->tree_id;
  open.parent = on_root ? at.node : at.parent;
  open.name = to_std_string(at.leaf);
  open.path = to_std_string(path);
  open.ancestors = std::move(at.ancestors);
  open.access = desired;
  open.share = req.share_access;
  open.mode = options & SMB_OPTION_MODE_MASK;
  open.is_dir = at.info.directory != 0;
  open.writable = !open.is_dir && ((desired & WRITE_RIGHTS) != 0 || action != SMB2_FILE_OPENED);
  open.info = at.info;
  open.delete_on_close = delete_on_close;
  open.vfs = vfs;
  if (lease_key != nullptr) {
    std::memcpy(open.lease_key, lease_key, SMB_LEASE_KEY_SIZE);
    open.has_lease_key = true;
  }
  if (parent_lease_key != nullptr) {
    std::memcpy(open.parent_lease_key, parent_lease_key, SMB_LEASE_KEY_SIZE);
    open.has_parent_lease_key = true;
  }

  // The open enters the table before the file is emptied, so that an open
  // another client made since the checks above can no longer lose its data
  // to this one. The id is only taken once the open is handed out; a
  // failure below drops the registration with the record.
  const uint64_t file_id = conn->next_file_id;
  if (smb_register_open(conn, &open, file_id) != SmbOpenCheck::REGISTERED) {
    conn->trace(str("create share conflict"), SMB2_CREATE, STATUS_SHARING_VIOLATION,
                SmbTraceDetail{desired, req.share_access, options, disposition});
    return STATUS_SHARING_VIOLATION;
  }

  if (present && action == SMB2_FILE_OVERWRITTEN) {
    SmbSetAttrs empty;
    empty.valid = SMB_SETATTR_SIZE;
    empty.size = 0;
    SmbVfsStatus emptied = vfs->setattr(at.node, empty);
    if (emptied != SMB_VFS_OK) return smb_status_from_vfs(emptied);
    smb_notify_changed(conn, smb_notify_dir_of(conn, open), FILE_ACTION_MODIFIED, at.leaf,
                       FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    vfs->getattr(at.node, &open.info);
    dos_attr_on_create(vfs, at.node, req.file_attributes, &open.info);
  }

  if (!open.is_dir) {
    for (const Smb2CreateContext& context : req.contexts) {
      if (context_named(context, "AlSi") && context.data.size >= ALLOCATION_SIZE_CONTEXT_BYTES) {
        open.allocation_floor = smb_load_u64(context.data.data);
      }
    }
  }
  // A link opened as itself has no data to read or write, and opening it
  // through the file system could follow it.
  bool link = (open.info.attributes & SMB_FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!open.is_dir && !link) {
    SmbVfsStatus opened = vfs->open(at.node, open.writable, false, &open.handle);
    if (opened != SMB_VFS_OK) return smb_status_from_vfs(opened);
    open.has_handle = true;
  }

  uint64_t allocation_size = open.is_dir ? 0 : std::max(open.info.allocation_size, open.allocation_floor);
  uint64_t end_of_file = open.is_dir ? 0 : open.info.end_of_file;
  return smb_create_keep_and_answer(conn, std::move(open), file_id, action, allocation_size, end_of_file, req, path,
                                    out);
}

uint32_t smb_create_keep_and_answer(SmbConnection* conn, SmbOpenFile&& open, uint64_t file_id, uint32_t action,
                                    uint64_t allocation_size, uint64_t end_of_file, const Smb2CreateRequest& request,
                                    ConstArray<char> path, Smb2Writer* out) {
  conn->next_file_id = file_id + 1;
  open.file_id = file_id;
  SmbOpenFile& kept = conn->opens[file_id] = std::move(open);
  conn->related_file_id = file_id;
  conn->related_file_id_set = true;

  Smb2CreateResponse response;
  response.create_action = action;
  response.creation_time = kept.info.creation_time;
  response.last_access_time = kept.info.last_access_time;
  response.last_write_time = kept.info.last_write_time;
  response.change_time = kept.info.change_time;
  response.allocation_size = allocation_size;
  response.end_of_file = end_of_file;
  response.file_attributes = kept.info.attributes;
  response.file_id_persistent = file_id;
  response.file_id_volatile = file_id;
  smb_add_create_contexts(conn, request, &kept, path, &response);
  smb2_encode_create_response(out, response);
  return STATUS_SUCCESS;
}
