/*
 * Ties a connection's open records to the process-wide open table. smb_register_open copies a
 * record's access, sharing and lease facts into an entry and, once the table accepts it, stores
 * key and owner in the record. unregister passes exactly those two back to remove the entry, on
 * destruction, before a move assignment and before a new registration. smb_find_open turns a
 * request's FileId into a record.
 */
#include "vemrafs/mount/smb/server/smb_open_file.h"

#include <cstring>
#include <utility>

#include "vemrafs/mount/smb/server/smb_connection.h"

SmbOpenFile::~SmbOpenFile() { unregister(); }

SmbOpenFile::SmbOpenFile(SmbOpenFile&& other) noexcept : SmbOpenFileFields(std::move(other)) {
  // Moving the fields copies the flag as it was, so without this reset the moved-from record's
  // destructor could remove the entry that now belongs to the new one.
  other.registered = false;
}

SmbOpenFile& SmbOpenFile::operator=(SmbOpenFile&& other) noexcept {
  if (this == &other) return *this;
  unregister();
  SmbOpenFileFields::operator=(std::move(other));
  other.registered = false;
  return *this;
}

void SmbOpenFile::unregister() {
  if (!registered) return;
  SmbOpenTable::instance().remove(key, owner);
  registered = false;
}

SmbOpenFile* smb_find_open(SmbConnection* conn, const Smb2FileId& id, uint64_t* file_id) {
  uint64_t wanted = id.volatile_id;
  if (id.persistent == SMB2_FILE_ID_CHAIN && id.volatile_id == SMB2_FILE_ID_CHAIN) {
    if (!conn->message_related || !conn->related_file_id_set) return nullptr;
    wanted = conn->related_file_id;
  } else if (id.persistent != id.volatile_id) {
    return nullptr;
  }
  auto found = conn->opens.find(wanted);
  if (found == conn->opens.end() || found->second.tree_id != conn->tree_id) return nullptr;
  conn->related_file_id = wanted;
  conn->related_file_id_set = true;
  if (file_id != nullptr) *file_id = wanted;
  return &found->second;
}

SmbOpenCheck smb_register_open(SmbConnection* conn, SmbOpenFile* open, uint64_t file_id) {
  SmbOpenKey key{conn->vfs, open->node, open->stream};
  SmbOpenOwner owner{conn->conn_id, file_id};
  open->session_id = conn->session_id;
  SmbOpenEntry entry;
  entry.owner = owner;
  entry.tree_id = open->tree_id;
  entry.session_id = open->session_id;
  entry.access = open->access;
  entry.share = open->share;
  entry.is_dir = open->is_dir;
  entry.ancestors = open->ancestors;
  std::memcpy(entry.lease_key, open->lease_key, SMB_LEASE_KEY_SIZE);
  entry.has_lease_key = open->has_lease_key;

  // Removing every entry of an owner on a key would also take the new one
  // when key and owner stay the same, so the old registration goes first.
  open->unregister();
  SmbOpenCheck check = SmbOpenTable::instance().check_and_register(key, entry);
  // A refusal leaves the record unregistered, even if it held a registration before the call.
  if (check != SmbOpenCheck::REGISTERED) return check;
  open->key = std::move(key);
  open->owner = owner;
  open->registered = true;
  return check;
}
