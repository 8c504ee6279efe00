// Stand-ins for the commands that reach the cache manager, for tests and
// the mount fixture (--pin) until the daemon's commands come: what the pin
// command does (the pins row added or removed in one write transaction,
// PINS_CHANGE dispatched after the commit) and what the cache command asks
// the cache manager about a file. The pin command's issue replaces them
// with the command's own body and deletes this file.
//
// Thread safety: main event loop (PINS_CHANGE is dispatched synchronously,
// and the cache manager is read in place).
#pragma once

#include <cstdint>
#include <string>

#include "abstract/base/allocator.h"
#include "abstract/model/derive.h"
#include "abstract/types/path.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter.h"
#include "vemrafs/cache/cache_manager.h"

namespace command_stand_ins {

// Pins (or unpins) ino: the row goes in (or out) in one write transaction;
// PINS_CHANGE follows once it is committed. Unpinning an ino that has no
// row changes nothing but still dispatches. False, with nothing
// dispatched, when the transaction fails.
inline bool pin(DriveDB* db, uint64_t ino, bool pinned) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READWRITE);
  bool ok = pinned ? DriveDB::add_pin(txn, ino) : (DriveDB::remove_pin(txn, ino), true);
  ok = ok && DriveDB::txn_commit(&txn);
  DriveDB::txn_abort(&txn);
  if (ok) EventEmitterBase::get(PINS_CHANGE)->dispatch_event({});
  return ok;
}

// The inode at path ('/' between names; empty for the root) on the drive;
// 0 when the drive or a name is missing.
inline uint64_t ino_at_path(DriveDB* db, uint32_t drive, const std::string& path) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  uint64_t ino = 0;
  {
    Allocator allocator;
    const DriveState* state = DriveDB::lookup_drive(txn, drive, &allocator);
    DriveDBDelegate delegate(txn);
    const Path* components = Path::from_c_string(&allocator, path.c_str(), '/');
    if (state == nullptr || state->root_ino == 0 ||
        derive_ino(delegate, state->root_ino, components, &ino, false) != ModelResult::SUCCESS) {
      ino = 0;
    }
  }
  DriveDB::txn_abort(&txn);
  return ino;
}

// What the cache command shows of a file's cache file.
struct CacheFileFlags {
  bool pinned;
  bool in_transfers;
  bool busy;  // a pin read of it is outstanding
};

inline CacheFileFlags cache_file_flags(const BlobId& blob) {
  return {CacheState::is_pinned(CacheManager::state, blob), CacheState::is_in_transfers(CacheManager::state, blob),
          CacheManager::has_active_read(blob)};
}

}  // namespace command_stand_ins
