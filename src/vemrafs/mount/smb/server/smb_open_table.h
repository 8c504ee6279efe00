// The process-wide registry of every SMB open. Each connection keeps its
// own opens, but share modes and pending deletions must hold across all
// clients, connections and shares of the process; this table answers the
// questions that CREATE, CLOSE and SET INFO ask of all opens together:
// does a new open conflict with the share modes of the existing ones, is a
// file or stream marked for deletion, is this the last open of a stream or
// file, which opens lie below a directory, and does another client still
// have a stream open.
//
// Opens are keyed by {share's SmbVfs, node, stream}. Entries are copied in
// (ancestor chains included), so no question needs a connection's data.
// The table holds no file-system state and calls nothing outside itself.
//
// A CREATE must decide and register in one step: check_and_register tests
// the share modes and enters the open under one lock, so two clients that
// open the same file at the same moment cannot both pass the test with
// conflicting modes. A CREATE that fails after that step undoes its
// registration with remove. The separate queries (conflict_on and
// delete_conflict_on_file) remain for deciding whether to wait for other
// clients to give up cached handles; their answer may be stale by the
// time the caller acts on it.
//
// Thread safety: every member locks the table's mutex for its whole call
// and calls nothing outside the table while holding it, so there is no
// lock order to respect. Any thread may call any member.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "abstract/base/array.h"

class SmbVfs;

// Access-mask bits that share modes and delete checks look at.
inline constexpr uint32_t SMB_ACCESS_READ_DATA = 0x00000001;
inline constexpr uint32_t SMB_ACCESS_WRITE_DATA = 0x00000002;
inline constexpr uint32_t SMB_ACCESS_APPEND_DATA = 0x00000004;
inline constexpr uint32_t SMB_ACCESS_EXECUTE = 0x00000020;
inline constexpr uint32_t SMB_ACCESS_READ_ATTRIBUTES = 0x00000080;
inline constexpr uint32_t SMB_ACCESS_WRITE_ATTRIBUTES = 0x00000100;
inline constexpr uint32_t SMB_ACCESS_DELETE = 0x00010000;
inline constexpr uint32_t SMB_ACCESS_READ_CONTROL = 0x00020000;
inline constexpr uint32_t SMB_ACCESS_SYNCHRONIZE = 0x00100000;
inline constexpr uint32_t SMB_ACCESS_MAXIMUM_ALLOWED = 0x02000000;
inline constexpr uint32_t SMB_ACCESS_GENERIC_ALL = 0x10000000;
inline constexpr uint32_t SMB_ACCESS_GENERIC_EXECUTE = 0x20000000;
inline constexpr uint32_t SMB_ACCESS_GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t SMB_ACCESS_GENERIC_READ = 0x80000000;
// Every specific and standard right of a file.
inline constexpr uint32_t SMB_ACCESS_FILE_ALL = 0x001F01FF;
// What GENERIC_READ stands for on a file.
inline constexpr uint32_t SMB_ACCESS_FILE_GENERIC_READ = 0x00120089;

// The bits that take part in share modes, and the two halves of them that
// count as reading and as writing. DELETE is data access too.
inline constexpr uint32_t SMB_ACCESS_DATA_MASK = 0x00010027;
inline constexpr uint32_t SMB_ACCESS_READING_MASK = SMB_ACCESS_READ_DATA | SMB_ACCESS_EXECUTE;
inline constexpr uint32_t SMB_ACCESS_WRITING_MASK = SMB_ACCESS_WRITE_DATA | SMB_ACCESS_APPEND_DATA;
// Any bit outside this mask makes an open more than a look at attributes.
inline constexpr uint32_t SMB_ACCESS_NOT_STAT_ONLY_MASK = 0xFFEDFE7F;

// Share-access bits of an open.
inline constexpr uint32_t SMB_SHARE_READ = 0x1;
inline constexpr uint32_t SMB_SHARE_WRITE = 0x2;
inline constexpr uint32_t SMB_SHARE_DELETE = 0x4;

inline constexpr uint64_t SMB_LEASE_KEY_SIZE = 16;

// Who holds an open: the connection and that connection's file id. A query
// for an open that is not registered yet passes file id 0, which never
// names an open, so all registered opens count as someone else's,
// including the connection's own earlier ones.
struct SmbOpenOwner {
  uint64_t conn_id = 0;
  uint64_t file_id = 0;
};
inline bool operator==(const SmbOpenOwner& a, const SmbOpenOwner& b) {
  return a.conn_id == b.conn_id && a.file_id == b.file_id;
}

// One stream of one file of one share. stream is the extended-attribute
// name of a named stream, empty for the unnamed data stream and for
// directories. Keys order by vfs, node, then stream byte-wise, so the
// streams of a file are adjacent and its unnamed stream comes first.
struct SmbOpenKey {
  SmbVfs* vfs = nullptr;
  uint64_t node = 0;
  std::string stream;
};
bool operator<(const SmbOpenKey& a, const SmbOpenKey& b);

// One open of a stream, as copied into the table.
struct SmbOpenEntry {
  SmbOpenOwner owner;
  uint32_t tree_id = 0;
  uint64_t session_id = 0;
  uint32_t access = 0;  // as the client sent it: generic rights not mapped
  uint32_t share = 0;   // SMB_SHARE_* bits
  bool is_dir = false;
  std::vector<uint64_t> ancestors;  // directory nodes from the share root down to the parent
  uint8_t lease_key[SMB_LEASE_KEY_SIZE] = {};
  bool has_lease_key = false;
};

// Everything known about one key. Exists only while it has an entry.
struct SmbOpenState {
  std::vector<SmbOpenEntry> entries;  // in registration order
  bool delete_pending = false;        // delete the stream when its last open goes
};

// One file of one share.
struct SmbLinkKey {
  SmbVfs* vfs = nullptr;
  uint64_t node = 0;
};
bool operator<(const SmbLinkKey& a, const SmbLinkKey& b);

// The file's name is to be removed when its last open (on any stream)
// closes. Exists only while the file has an open.
struct SmbLinkDeleted {
  bool deleted = false;
  bool has_parent_key = false;
  uint8_t parent_key[SMB_LEASE_KEY_SIZE] = {};  // parent lease key of the open that asked
};

// What check_and_register decided.
enum class SmbOpenCheck : uint8_t {
  REGISTERED = 0,
  SHARE_CONFLICT = 1,   // conflict_on would answer true
  DELETE_CONFLICT = 2,  // delete_conflict_on_file would answer true
};

// The share-mode matrix of two opens: true when both have data access and
// one of them reads, writes or deletes without the other sharing that.
bool smb_share_conflict(uint32_t access1, uint32_t share1, uint32_t access2, uint32_t share2);
// True when the access only looks at attributes or the security
// descriptor (access 0 included); such an open never conflicts.
bool smb_open_is_stat_only(uint32_t access);

class SmbOpenTable {
 public:
  // The process's table, made on first use and dropped at exit.
  static SmbOpenTable& instance();

  SmbOpenTable() = default;
  ~SmbOpenTable();
  SmbOpenTable(const SmbOpenTable&) = delete;
  SmbOpenTable& operator=(const SmbOpenTable&) = delete;

  // Appends a copy of the entry to the key's state. Nothing is checked:
  // the caller has already decided that the open may exist.
  void add(const SmbOpenKey& key, const SmbOpenEntry& entry);
  // Under one lock: when delete_conflict_on_file or conflict_on would
  // answer true for the entry's access and share (entries of the entry's
  // own owner not counted), returns that conflict and changes nothing;
  // otherwise adds the entry and returns REGISTERED.
  SmbOpenCheck check_and_register(const SmbOpenKey& key, const SmbOpenEntry& entry);
  // Removes every entry of the owner on the key. When the key is left
  // without entries its state goes (delete_pending with it), and when the
  // file is left without entries on any stream its link record goes.
  void remove(const SmbOpenKey& key, const SmbOpenOwner& owner);

  // The stream's pending deletion. Setting it on a key without opens does
  // nothing; such a key reads false.
  void set_delete_pending(const SmbOpenKey& key, bool pending);
  bool delete_pending(const SmbOpenKey& key);

  // deleted false drops the file's link record. true records the deletion
  // (and the parent lease key, or none when null) only while the file has
  // an open on some stream; without one nothing is recorded.
  void set_link_deleted(SmbVfs* vfs, uint64_t node, bool deleted, const uint8_t* parent_key);
  bool link_deleted(SmbVfs* vfs, uint64_t node);
  // True when parent_key is given and the file's deletion was asked by an
  // open that carried the same 16-byte parent lease key.
  bool link_deleted_by_parent_key(SmbVfs* vfs, uint64_t node, const uint8_t* parent_key);

  // Some stream of the file has an entry of another owner.
  bool any_open_on_file(SmbVfs* vfs, uint64_t node, const SmbOpenOwner& owner);
  // The key has no entry of another owner (true also without a state).
  bool is_last_open(const SmbOpenKey& key, const SmbOpenOwner& owner);
  // The stream has an entry of another owner that is not stat-only and not
  // covered by lease_key (null: no key; entries without a key or with a
  // different key are not covered).
  bool any_other_lease_open_on_stream(SmbVfs* vfs, uint64_t node, ConstArray<char> stream,
                                      const SmbOpenOwner& owner, const uint8_t* lease_key);
  // Whether a new open (access, share) of one stream conflicts by share
  // mode with the opens of other owners. Access masks are taken as sent:
  // generic rights and MAXIMUM_ALLOWED are not data access here.
  bool conflict_on(SmbVfs* vfs, uint64_t node, ConstArray<char> stream, uint32_t access,
                   uint32_t share, const SmbOpenOwner& owner);
  // Whether a new open (access, share) conflicts by delete sharing with the
  // opens of other owners on any stream of the file: a file cannot be
  // opened for deletion while another open uses data of one of its streams
  // without sharing delete, and an open that refuses to share delete cannot
  // join one that holds DELETE on the file itself. Generic rights of the
  // new open are widened first.
  bool delete_conflict_on_file(SmbVfs* vfs, uint64_t node, ConstArray<char> stream,
                               uint32_t access, uint32_t share, const SmbOpenOwner& owner);
  // The nodes, each once and in key order, of opens of other owners on the
  // share whose ancestors include the directory.
  std::vector<uint64_t> nodes_open_below(SmbVfs* vfs, uint64_t directory,
                                         const SmbOpenOwner& owner);

 private:
  using OpenMap = std::map<SmbOpenKey, SmbOpenState>;

  // REQUIRES: mutex_ held.
  OpenMap::const_iterator first_key_of_file(SmbVfs* vfs, uint64_t node) const;
  bool conflict_on_locked(const SmbOpenKey& key, uint32_t access, uint32_t share,
                          const SmbOpenOwner& owner) const;
  bool delete_conflict_on_file_locked(SmbVfs* vfs, uint64_t node, bool unnamed_stream,
                                      uint32_t access, uint32_t share,
                                      const SmbOpenOwner& owner) const;
  bool file_has_entries_locked(SmbVfs* vfs, uint64_t node) const;

  std::mutex mutex_;
  OpenMap opens_;
  std::map<SmbLinkKey, SmbLinkDeleted> links_;
};
