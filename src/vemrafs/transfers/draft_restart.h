// Restarting the upload of a local draft: the file that shows the draft
// moves to a new draft id by a patch, and the new id gets a record and a
// cache file of its own, which the transfer engine then uploads like any
// other draft.
//
// reset-transfer restarts the drafts it is given (make_restarted_draft,
// hash_restarted_draft, store_restarted_draft).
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
#include <functional>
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
  ABORTED = 5,        // the hasher stopped (the daemon is stopping) before the hash ended
};

// A new draft made to restart an upload, from its making to its storing:
// its cache file, held open meanwhile so that no cache clean takes it, and
// its record once known. Plain data: the steps below fill it in and give
// the reference back.
struct RestartedDraft {
  BlobId old_id{};
  BlobId new_id{};
  uint64_t ino = 0;
  CacheFileRef new_ref;
  uint64_t file_size = 0;
  // The record to store; null while a fresh one waits for its hash.
  const BlobDraft* record = nullptr;
  // What the cache files had written when the new one was made: a write
  // since means the bytes hashed are not the draft's.
  uint64_t old_writes = 0;
  uint64_t new_writes = 0;
};

// Makes new_id's cache file for the file ino (txn tells its name, which
// the new meta takes) that shows old_id (old_ref its open cache file, or
// empty when it cannot be opened). kept is the record to store as it is
// (reset-transfer's modes that keep chunk hashes or states, copied by the
// caller); null asks for a fresh one, sized like the file: frozen with
// every chunk hash once hash_restarted_draft has run, or, when the cache
// lacks some of its bytes, unfrozen at once for the transfer engine to
// fetch and hash. The new cache file is a writable draft over the old one,
// except for a fresh record of a draft over an outside file: that one is a
// new external file over the outside file as it is now (its size and stamp
// of now), so that a file changed outside is hashed and uploaded as it is.
// CREATE_FAILED also when the old file is needed and old_ref is empty;
// out holds no reference then.
DraftRestartResult make_restarted_draft(DriveDB::Txn txn, Allocator* allocator, const BlobId& old_id,
                                        const CacheFileRef& old_ref, const BlobId& new_id, const BlobDraft* kept,
                                        uint64_t ino, RestartedDraft* out);

// Hashes the fresh record of a made draft on the hasher thread, with no
// transaction open; done(OK, READ_FAILED, CHANGED or ABORTED) on the main
// loop, the record then in the allocator. A draft whose record is known is
// done at once, on the caller's thread.
void hash_restarted_draft(RestartedDraft* draft, Allocator* allocator, std::function<void(DraftRestartResult)> done);

// In txn, the short last step: CHANGED when a cache file was written since
// the draft was made or its outside file changed since, else the record
// stored (INSERT_FAILED when it was not). The reference stays held: the
// caller gives it back once its transaction is committed
// (release_restarted_draft), or deletes the files (discard_restarted_draft).
DraftRestartResult store_restarted_draft(DriveDB::Txn txn, const RestartedDraft& draft);
void release_restarted_draft(RestartedDraft* draft);
// Gives the reference back and deletes the new draft's files, which no
// record names: what a failed restart made.
void discard_restarted_draft(RestartedDraft* draft);

// The outside file of old_id, a draft of this machine, changed since its
// import (change says how). The file that shows it moves to a fresh draft
// over the outside file as it is now: the new cache file is made and
// hashed on the hasher thread with no transaction open, then one short
// write transaction of global::db checks that the file still shows old_id
// and the outside file did not change again, and stores the draft and the
// patch (the drive's local state, its mount and INODES_CHANGE); the new
// draft gets its transfer and a note for `status`. done(true) then, on the
// main loop; done(false) when old_id is no longer the draft of exactly one
// file (restarted already, or the file is gone) or a step fails (logged;
// nothing is stored and the new files are deleted).
void restart_changed_outside_draft(const BlobId& old_id, FileIO::OutsideChange change,
                                   std::function<void(bool restarted)> done);

// Asks for restart_changed_outside_draft on a later turn of the main loop,
// outside the pipeline pass that found the change (and its read
// transaction); a draft already asked for is asked once until its restart
// ends.
void queue_outside_draft_restart(const BlobId& old_id, FileIO::OutsideChange change);

// The notes of the drive for `status`, one line each without a line end:
// "<path>: changed outside since its import (<what changed>); its upload
// started again", for the restarted drafts whose new upload is under way
// (a transfer of this machine, linked and not finished). The notes of the
// others are dropped.
std::vector<std::string> outside_change_notes(uint32_t drive_number);
// Drops every note (tests, and the transfers manager's teardown).
void forget_outside_change_notes();
