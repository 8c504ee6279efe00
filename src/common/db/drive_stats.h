// Drive storage statistics: how many file contents a drive holds and how
// many bytes they make up. The mount's statfs, the global query of the
// commands and the addon ask for the full count over the inodes table; the
// incremental form carries counts taken at an earlier commit forward to the
// drive's current local head by diffing the two commits' trees.
//
// Every file inode counts on its own: a blob that several files share is
// counted once per file. Drafts (contents written but not yet committed),
// files without a blob and no-sync inodes are not counted.
//
// Thread safety: read-only; runs in the caller's transaction on its thread.
#pragma once

#include <cstdint>

#include "common/db/drive_db.h"

// Walks every inode of the table and counts the drive's files with
// committed contents. True when the table could be walked (the outputs are
// written; a walk that stops early at a malformed record still counts, with
// the totals reached), false when no cursor could be opened (outputs left
// untouched).
bool compute_drive_stats(DriveDB::Txn txn, uint32_t drive, uint64_t* total_num_blobs, uint64_t* total_size);

// On entry the outputs hold the drive's statistics at commit since; on
// success they hold those at the drive's current local head. since =
// OBJECT_NONE gives the full computation; since equal to the head returns
// true at once. False when either commit is missing or not a commit. When
// the trees cannot be diffed, the full computation answers instead. The
// totals never go below 0.
bool compute_drive_stats(DriveDB::Txn txn, uint32_t drive, const ObjectIdV1& since, uint64_t* total_num_blobs,
                         uint64_t* total_size);
