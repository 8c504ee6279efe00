// This machine's drafts that a file of a drive's tree shows but that no
// transfer uploads. Nothing else would ever send such a draft to the server,
// so the commits that name it stay unreadable for every other machine; the
// status command counts them rather than claim every change uploaded.
//
// A draft is noted where a file's draft is passed over without a transfer:
// the start-up rebuild (a file whose path cannot be derived; after a walk
// that skipped malformed or underivable inode records, every unfinished
// draft of this machine without a transfer that an inode's references still
// name) and the inode-change timer (a file whose draft record is missing or
// whose path cannot be derived). A note is only a lead: the query checks
// each again and drops those that no longer hold, so that the usual ways
// out (a later change creating the transfer, the file deleted, the draft
// finished) need no hook here. The set is empty unless something is
// damaged, so the query costs nothing in the usual case.
//
// Thread safety: main event loop only, like global::transfers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abstract/types/blob_id.h"
#include "common/db/drive_db.h"

// The drive of a draft whose file's inode record cannot be read.
inline constexpr uint32_t DRIVE_NOT_KNOWN = 0;

struct DraftWithoutUpload {
  BlobId blob = BLOB_NONE;
  uint32_t drive_number = DRIVE_NOT_KNOWN;
  std::string path;  // the file's path in its drive; empty when not derivable
};

// Notes a draft, replacing an earlier note of it.
void note_draft_without_upload(const BlobId& blob, uint32_t drive_number, std::string path);
// Drops every note (the transfer set is being rebuilt).
void forget_drafts_without_upload();
// Notes every draft of this machine in the blobs table that is not
// finished, has no transfer, and that some inode's references name, with
// the drive and path of the first such inode that can be read. For a walk
// of the inodes that skipped records: the draft such a record names cannot
// be read from it. Reads only drafts, not the whole table.
void note_drafts_no_walk_reached(DriveDB::Txn txn);
// The noted drafts that still hold, in blob id order: no transfer, the
// draft record not finished (a missing or unreadable one is not), and a
// file of the noted drive (of any drive when it is not known) shows it.
// Drops the notes that no longer hold.
std::vector<DraftWithoutUpload> drafts_without_upload(DriveDB::Txn txn);
