// Restarting the upload of a local draft: the file that shows the draft
// moves to a new draft id by a patch, and the new id gets a record and a
// cache file of its own, which the transfer engine then uploads like any
// other draft.
//
// reset-transfer restarts the drafts it is given (store_restarted_draft).
// The upload pipeline restarts by itself a draft that reads an outside
// file (an imported file) once that file changed after its import
// (restart_changed_outside_draft): the chunks it hashed or presigned no
// longer match the bytes the server would receive, so its upload could
// never end. The file is hashed and uploaded afresh as it is now, the
// volume shows its new size and bytes, and `status` names it while its
// upload is under way again (outside_change_notes).
//
// Thread safety: main event loop only (database writes of global::db,
// global::transfers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "common/db/drive_db.h"
#include "common/file_io/file_io.h"

enum class DraftRestartResult : uint8_t {
  OK = 0,
  INSERT_FAILED = 1,  // the new record was not stored
  CREATE_FAILED = 2,  // the new cache file was not made
  READ_FAILED = 3,    // the new draft's bytes could not be read to hash them
  CHANGED = 4,        // its bytes changed while they were hashed
};

// Stores new_id's record and makes its cache file, for the file ino that
// shows old_id (old_ref its open cache file, or empty when it cannot be
// opened; the new meta is named after the file). kept is the
// record to store as it is (reset-transfer's modes that keep chunk hashes
// or states); null stores a fresh one, sized like the file and hashed here
// from the new cache file's bytes: frozen with every chunk hash, or, when
// the cache lacks some of its bytes, unfrozen for the transfer engine to
// fetch and hash. The hashing runs on the caller's thread, inside txn. The new cache file is a writable draft over the old one, except
// for a fresh record of a draft over an outside file: that one is a new
// external file over the outside file as it is now (its size and stamp of
// now), so that a file changed outside is hashed and uploaded as it is.
// CREATE_FAILED also when the old file is needed and old_ref is empty.
DraftRestartResult store_restarted_draft(DriveDB::Txn txn, const BlobId& old_id, const CacheFileRef& old_ref,
                                         const BlobId& new_id, const BlobDraft* kept, uint64_t ino);

// The outside file of old_id, a draft of this machine, changed since its
// import (change says how): in one write transaction of global::db the
// file that shows it moves to a fresh draft (store_restarted_draft), the
// patch goes to the drive's local state, its mount and INODES_CHANGE; the
// new draft gets its transfer and a note for `status`. False when old_id
// is no longer the draft of exactly one file (restarted already, or the
// file is gone) or a step fails (logged; nothing is stored then).
bool restart_changed_outside_draft(const BlobId& old_id, FileIO::OutsideChange change);

// Asks for restart_changed_outside_draft on a later turn of the main loop,
// outside the pipeline pass that found the change (and its read
// transaction); a draft already asked for is asked once.
void queue_outside_draft_restart(const BlobId& old_id, FileIO::OutsideChange change);

// The notes of the drive for `status`, one line each without a line end:
// "<path>: changed outside since its import (<what changed>); its upload
// started again", for the restarted drafts whose new upload is under way
// (a transfer of this machine, linked and not finished). The notes of the
// others are dropped.
std::vector<std::string> outside_change_notes(uint32_t drive_number);
// Drops every note (tests, and the transfers manager's teardown).
void forget_outside_change_notes();
