#include "vemrafs/mount/smb/server/smb_query_directory.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_info_codec.h"
#include "vemrafs/mount/smb/proto/smb2_query_directory_codec.h"
#include "vemrafs/mount/smb/proto/smb_aapl.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_create.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_streams.h"
#include "vemrafs/mount/smb/server/smb_write_time.h"
#include "vemrafs/mount/smb/smb_path.h"

namespace {

constexpr uint32_t ATTR_READONLY = 0x01;
constexpr uint32_t ATTR_DIRECTORY = 0x10;
constexpr uint32_t ATTR_ARCHIVE = 0x20;
constexpr uint32_t ATTR_NORMAL = 0x80;
// The maximum access an AAPL entry reports: FILE_GENERIC_READ for a
// read-only file, FILE_ALL_ACCESS for everything else.
constexpr uint32_t MAX_ACCESS_READ_ONLY = 0x00120089;
constexpr uint32_t MAX_ACCESS_FULL = 0x001F01FF;
// An AFP_AfpInfo record: "AFP" and a zero byte, version, reserved, backup
// time, then the 32 bytes of Finder information.
constexpr uint64_t AFP_INFO_HEADER_SIZE = 16;
constexpr uint64_t FINDER_INFO_SIZE = 32;

bool is_dot_name(const std::string& name) { return name == "." || name == ".."; }

// The attributes a listed entry reports: the stored DOS bits as the
// listing carried them, else as read from the node; the same rules as
// dos_attr_overlay either way, so a link keeps its reparse-point bit.
void correct_attributes(SmbVfs* vfs, SmbDirEntry* entry) {
  FsccFileInfo& info = entry->info;
  if (!entry->has_derived) {
    dos_attr_overlay(vfs, entry->ino, &info);
    return;
  }
  if (entry->has_dos_attributes) {
    uint32_t bits = entry->dos_attributes & ~ATTR_DIRECTORY;
    if (info.directory) bits |= ATTR_DIRECTORY;
    if (bits == 0) bits = ATTR_NORMAL;
    info.attributes = bits | (info.attributes & SMB_FILE_ATTRIBUTE_REPARSE_POINT);
  } else if (!info.directory && (info.attributes & ATTR_NORMAL)) {
    info.attributes = (info.attributes & ~(ATTR_NORMAL | ATTR_ARCHIVE)) | ATTR_ARCHIVE;
  }
}

SmbDirEntry dot_entry(const char* name, const SmbOpenFile& open) {
  SmbDirEntry entry;
  entry.name = name;
  entry.info = open.info;
  entry.ino = open.node;
  return entry;
}

// Starts a new enumeration with the request's pattern. Leaves the listing
// marked as not taken when the file system fails, so that the next
// request tries again.
uint32_t take_listing(SmbVfs* vfs, SmbOpenFile* open, ConstArray<char> pattern) {
  open->dir_pattern = pattern.size == 0 ? std::string("*") : std::string(pattern.data, pattern.size);
  open->dir_entries.clear();
  open->dir_cursor = 0;
  open->dir_listed = false;
  const std::string& wanted = open->dir_pattern;
  // Taken before the listing, so that a change that races with it moves
  // the epoch past this value and the next request re-checks.
  uint64_t epoch = smb_namespace_epoch();

  if (smb_pattern_is_literal(str(wanted))) {
    if (is_dot_name(wanted)) {
      open->dir_entries.push_back(dot_entry(wanted.c_str(), *open));
    } else {
      SmbDirEntry entry;
      SmbVfsStatus status = vfs->lookup(open->node, str(wanted), &entry.ino, &entry.info);
      if (status != SMB_VFS_OK && status != SMB_VFS_NOT_FOUND) return smb_status_from_vfs(status);
      if (status == SMB_VFS_OK) {
        // The client's spelling, also when the file system found the name
        // in another letter case.
        entry.name = wanted;
        dos_attr_overlay(vfs, entry.ino, &entry.info);
        open->dir_entries.push_back(std::move(entry));
      }
    }
  } else {
    std::vector<SmbDirEntry> listed;
    SmbVfsStatus status = vfs->list(open->node, &listed);
    if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
    open->dir_entries.reserve(listed.size() + 2);
    for (const char* dot : {".", ".."}) {
      if (!smb_match_pattern(str(wanted), {std::strlen(dot), dot})) continue;
      SmbDirEntry entry = dot_entry(dot, *open);
      correct_attributes(vfs, &entry);
      open->dir_entries.push_back(std::move(entry));
    }
    for (SmbDirEntry& entry : listed) {
      if (!smb_match_pattern(str(wanted), str(entry.name))) continue;
      correct_attributes(vfs, &entry);
      open->dir_entries.push_back(std::move(entry));
    }
  }
  open->dir_listed = true;
  open->dir_epoch = epoch;
  return open->dir_entries.empty() ? STATUS_NO_SUCH_FILE : STATUS_SUCCESS;
}

// Names changed since the listing was taken or last checked: drops the
// entries not yet returned whose names are gone. New names are not added
// and kept entries keep their facts; a failing list changes nothing.
void recheck_listing(SmbVfs* vfs, SmbOpenFile* open) {
  uint64_t epoch = smb_namespace_epoch();
  std::vector<SmbDirEntry> listed;
  if (vfs->list(open->node, &listed) == SMB_VFS_OK) {
    std::unordered_set<std::string> names;
    names.reserve(listed.size());
    for (SmbDirEntry& entry : listed) names.insert(std::move(entry.name));
    auto first = open->dir_entries.begin() + static_cast<std::ptrdiff_t>(open->dir_cursor);
    open->dir_entries.erase(std::remove_if(first, open->dir_entries.end(),
                                           [&names](const SmbDirEntry& entry) {
                                             return !is_dot_name(entry.name) && names.count(entry.name) == 0;
                                           }),
                            open->dir_entries.end());
  }
  open->dir_epoch = epoch;
}

bool wants_aapl_attributes(const SmbConnection& conn) {
  return conn.aapl_negotiated && (conn.aapl_client_caps & AAPL_SERVER_CAP_READ_DIR_ATTR) != 0 &&
         (conn.config.aapl_server_caps & AAPL_SERVER_CAP_READ_DIR_ATTR) != 0;
}

// Packs entries from the cursor on into the answer.
uint32_t pack_entries(SmbConnection* conn, SmbOpenFile* open, const Smb2QueryDirectoryRequest& query,
                      Smb2Writer* out) {
  if (open->dir_cursor >= open->dir_entries.size()) return STATUS_NO_MORE_FILES;
  uint64_t room = std::min<uint64_t>(query.output_buffer_length, SMB_QUERY_DIRECTORY_MAX_OUTPUT);
  bool single = (query.flags & SMB2_RETURN_SINGLE_ENTRY) != 0;
  bool aapl = wants_aapl_attributes(*conn);

  // The entries are built apart from the response and copied into it
  // once: a heap-backed arena of their own, released on return.
  Allocator scratch;
  Smb2Writer entries(&scratch);
  entries.reserve(std::min<uint64_t>(room, 65536));
  uint64_t last_start = 0;
  bool wrote = false;
  while (open->dir_cursor < open->dir_entries.size()) {
    const SmbDirEntry& entry = open->dir_entries[open->dir_cursor];
    bool last = single || open->dir_cursor + 1 == open->dir_entries.size();
    FsccAaplDirAttr attr;
    if (aapl) attr = smb_aapl_attr_for(conn, entry);
    uint64_t start = entries.size;
    if (!fscc_write_dir_entry(&entries, query.info_class, entry.info, str(entry.name), 0, last, room - start,
                              aapl ? &attr : nullptr)) {
      break;
    }
    last_start = start;
    wrote = true;
    ++open->dir_cursor;
    if (single) break;
  }
  if (!wrote) return STATUS_INFO_LENGTH_MISMATCH;
  // The entry that turned out to be the last keeps its padding.
  entries.patch_u32(last_start, 0);
  smb2_encode_buffer_response(out, entries.data, entries.size);
  return STATUS_SUCCESS;
}

}  // namespace

FsccAaplDirAttr smb_aapl_attr_for(SmbConnection* conn, const SmbDirEntry& entry) {
  FsccAaplDirAttr attr;
  bool read_only = (entry.info.attributes & ATTR_READONLY) != 0 && (entry.info.attributes & ATTR_DIRECTORY) == 0;
  attr.max_access = read_only ? MAX_ACCESS_READ_ONLY : MAX_ACCESS_FULL;
  if (entry.has_derived) {
    std::memcpy(attr.finder_info, entry.finder_info, sizeof(attr.finder_info));
    attr.resource_fork_size = entry.resource_fork_size;
    return attr;
  }
  SmbVfs* vfs = conn->vfs;
  if (vfs == nullptr) return attr;
  AllocatorFixed<128> arena;
  DynamicArray<uint8_t> value(&arena);
  if (vfs->getxattr(entry.ino, {std::strlen(SMB_FINDER_INFO_XATTR), SMB_FINDER_INFO_XATTR}, &value) == SMB_VFS_OK) {
    uint64_t skip = 0;
    if (value.size >= FINDER_INFO_SIZE && std::memcmp(value.data, "AFP\0", 4) == 0) skip = AFP_INFO_HEADER_SIZE;
    if (value.size >= skip + FINDER_INFO_SIZE) {
      const uint8_t* info = value.data + skip;
      std::memcpy(attr.finder_info, info, 8);       // file type and creator
      std::memcpy(attr.finder_info + 8, info + 8, 2);   // Finder flags
      std::memcpy(attr.finder_info + 10, info + 24, 2);  // extended Finder flags
      // The last four bytes stay zero.
    }
  }
  value.clear();
  if (vfs->getxattr(entry.ino, {std::strlen(SMB_RESOURCE_FORK_XATTR), SMB_RESOURCE_FORK_XATTR}, &value) ==
      SMB_VFS_OK) {
    attr.resource_fork_size = value.size;
  }
  return attr;
}

uint32_t smb_on_query_directory(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  SmbVfs* vfs = conn->vfs;
  if (vfs == nullptr) return STATUS_NOT_SUPPORTED;
  Smb2QueryDirectoryRequest query;
  if (!smb2_decode_query_directory(&conn->frame_arena, request, &query)) return STATUS_INVALID_PARAMETER;
  SmbOpenFile* open = smb_find_open(conn, Smb2FileId{query.file_id_persistent, query.file_id_volatile}, nullptr);
  if (open == nullptr) return STATUS_FILE_CLOSED;
  if (!open->is_dir) return STATUS_INVALID_PARAMETER;

  smb_write_time_settle(conn, open);
  if (query.flags & (SMB2_RESTART_SCANS | SMB2_REOPEN)) {
    open->dir_listed = false;
    open->dir_cursor = 0;
  }
  if (!open->dir_listed) {
    uint32_t status = take_listing(vfs, open, query.pattern);
    if (status != STATUS_SUCCESS) return status;
  } else if (open->dir_cursor < open->dir_entries.size() && open->dir_epoch != smb_namespace_epoch()) {
    recheck_listing(vfs, open);
  }
  return pack_entries(conn, open, query, out);
}
