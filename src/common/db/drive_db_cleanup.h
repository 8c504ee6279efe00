// Periodic garbage removal from the drive database: sibling commits that
// branched off next to a drive's local history and that nothing builds on
// any more (with the trees only they use), and tombstone inodes of removed
// nodes that no local patch names any more.
//
// The daemon's cleanup timer calls drive_db_cleanup with every option inside
// a read-write transaction of its own and commits only when it returns true.
//
// Thread safety: runs on the thread that owns the transaction; keeps no
// state between calls.
#pragma once

#include <cstdint>

#include "common/db/drive_db.h"

enum CleanupOption : uint32_t {
  CLEANUP_COMMITS = 1,
  CLEANUP_INODES = 2,
  CLEANUP_BLOBS = 4,  // accepted; committed-blob records are never removed here
  CLEANUP_ALL = 7,
};

inline CleanupOption operator|(CleanupOption a, CleanupOption b) {
  return static_cast<CleanupOption>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// Running totals of one call.
struct DeleteStats {
  uint64_t bytes = 0;  // estimated database bytes freed
  int32_t objects = 0;
  int32_t inodes = 0;
  int32_t blobs = 0;  // always 0
};

// A commit is old, and may go when nothing else keeps it, once this much
// time has passed since its creation: ten minutes or more.
constexpr int64_t CLEANUP_COMMIT_AGE_LIMIT_MS = 599999;
// What one removed inode is counted as beyond its record's length: the
// row's share of LMDB's page and node overhead.
constexpr uint64_t CLEANUP_INODE_ROW_OVERHEAD = 24;

// Runs the passes the options select, in the order commits, inodes, blobs.
// Deletions go into txn; the caller commits or aborts it. Returns false when
// a pass failed (the deletions made before the failure are still in txn).
// A malformed drive record fails the commit pass before anything is deleted
// (logged with its drive number): that drive's heads could not be spared.
// The totals go to stats_out when it is given. The clock is
// DriveDB::system_time_ms.
// REQUIRES: txn is an open READWRITE transaction.
bool drive_db_cleanup(DriveDB::Txn txn, CleanupOption options, DeleteStats* stats_out = nullptr);
