// One open handle of one SMB connection, and how requests find it.
//
// CREATE is the only way a client gets a handle: it builds an SmbOpenFile,
// enters it in the process-wide open table (smb_open_table.h) and keeps it
// in the connection's map under a file id. Every later command of the open
// (close, query and set info, directory listing, read, write, lock, IOCTL,
// change notify) finds it again through smb_find_open.
//
// File ids are per connection: they start at 1, grow by one for every open
// handed out, and are never reused on the connection. A FileId carries the
// same value in both halves; the all-ones FileId stands for the open of the
// previous message only inside a related compound chain.
//
// A record owns its registration in the open table: moving it hands the
// registration over, and destroying it removes the entry. Neither gives
// the file system's handle back; ending an open does that.
//
// Thread safety: a connection's opens are used by its connection thread
// only. The open table locks itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abstract/base/array.h"
#include "vemrafs/mount/smb/server/smb_open_table.h"
#include "vemrafs/mount/smb/smb_vfs.h"

struct SmbConnection;

// The 16-byte FileId of a request.
struct Smb2FileId {
  uint64_t persistent = 0;
  uint64_t volatile_id = 0;
};

// The FileId that names the current open of a related compound chain.
inline constexpr uint64_t SMB2_FILE_ID_CHAIN = 0xFFFFFFFFFFFFFFFFULL;

inline constexpr uint64_t SMB_RESUME_KEY_SIZE = 24;

// Everything an open carries. Kept apart from SmbOpenFile so that moving a
// record can move the fields wholesale and handle only the registration.
struct SmbOpenFileFields {
  uint64_t node = 0;
  uint32_t tree_id = 0;  // only requests on this tree find the open
  // The directory that holds the name; the root itself for the share root.
  uint64_t parent = 0;
  // The last component as resolved (UTF-8, private-use characters
  // decoded); empty for the share root.
  std::string name;
  // The share-relative path as the request named it, before any stream
  // suffix, with its own separators.
  std::string path;
  // The extended attribute that stores the open's named stream; empty for
  // the unnamed data stream and for directories.
  std::string stream;
  uint32_t access = 0;  // desired access as requested, generic rights not mapped
  uint32_t share = 0;   // SMB_SHARE_* bits as requested
  uint64_t session_id = 0;
  bool is_dir = false;
  // Opened for writing: asked for (or given by MAXIMUM_ALLOWED or
  // GENERIC_ALL), or the create made or emptied the file.
  bool writable = false;
  uint8_t oplock_level = 0;
  uint8_t lease_key[SMB_LEASE_KEY_SIZE] = {};
  bool has_lease_key = false;
  uint8_t parent_lease_key[SMB_LEASE_KEY_SIZE] = {};
  bool has_parent_lease_key = false;
  bool lease_granted = false;
  bool delete_on_close = false;
  uint8_t resume_key[SMB_RESUME_KEY_SIZE] = {};
  bool has_resume_key = false;
  uint32_t mode = 0;  // the create options' mode bits, for FileModeInformation
  // The allocation size a client asked for at create; the reported
  // allocation never goes below it.
  uint64_t allocation_floor = 0;
  uint64_t position = 0;
  // When a write's time is published to the file system.
  bool write_pending = false;
  bool write_time_armed = false;
  bool write_time_armed_once = false;
  bool write_time_frozen = false;
  uint64_t write_time_armed_at_ms = 0;
  // The file system's handle; only files of the unnamed data stream hold
  // one.
  uint64_t handle = 0;
  bool has_handle = false;
  // The directories from the share root down to parent (empty for the
  // root), for finding the opens below a directory.
  std::vector<uint64_t> ancestors;
  // The registration in the open table.
  SmbOpenKey key;
  SmbOpenOwner owner;
  bool registered = false;
  // The facts as the create left them; for a named stream its length.
  FsccFileInfo info;
  // Directory enumeration.
  std::vector<SmbDirEntry> dir_entries;
  uint64_t dir_cursor = 0;
  bool dir_listed = false;
  std::string dir_pattern = "*";
  uint64_t dir_epoch = 0;
  // The open's file id and the share's file system it was made on.
  uint64_t file_id = 0;
  SmbVfs* vfs = nullptr;
};

struct SmbOpenFile : SmbOpenFileFields {
  SmbOpenFile() = default;
  ~SmbOpenFile();
  SmbOpenFile(SmbOpenFile&& other) noexcept;
  // Drops this record's own registration first, then takes over the
  // other's.
  SmbOpenFile& operator=(SmbOpenFile&& other) noexcept;
  SmbOpenFile(const SmbOpenFile&) = delete;
  SmbOpenFile& operator=(const SmbOpenFile&) = delete;

  // Removes the registration from the open table, when there is one.
  void unregister();
};

// The open a request's FileId names on the connection's current tree, or
// null. The all-ones FileId names the related file id, and only inside a
// related compound message; halves that differ name nothing. On success
// the id becomes the chain's related file id and is stored in *file_id
// (when not null).
SmbOpenFile* smb_find_open(SmbConnection* conn, const Smb2FileId& id, uint64_t* file_id);

// Enters the open in the process-wide open table under {the connection's
// current file system, node, stream} and owner {connection, file_id},
// after dropping any earlier registration of the record. The share modes
// and delete sharing of every other open are checked in the same step:
// on a conflict nothing is registered and the conflict is returned.
SmbOpenCheck smb_register_open(SmbConnection* conn, SmbOpenFile* open, uint64_t file_id);
