// How transfers are created and their chunk states kept in step with the
// user's files.
//
// The transfer set is never stored: at start it is rebuilt from the inodes
// table, the stored drafts and the cache files (rebuild_transfers_set).
// Afterwards every CACHE_FILE_CHANGE of a local draft rewrites the draft,
// dropping the hashes of the rewritten chunks, and recomputes the chunk
// states of its transfer, creating the transfer when the blob has none
// (on_cache_file_changed).
//
// Chunk states set here: every chunk of an unfrozen draft starts
// READY_TO_HASH; of a frozen draft, uploaded chunks start UPLOAD_DONE and
// hashed ones READY_TO_PRESIGN. A chunk rewritten while a writer holds
// the file turns DIRTY, and so does the last chunk while a writer holds it;
// a later event moves DIRTY chunks to READY_TO_HASH.
//
// Thread safety: main event loop only, like global::transfers.
#pragma once

#include <string>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/path.h"
#include "common/file_io/cache_file_events.h"
#include "common/types/blob_transfer_state.h"
#include "common/types/chunk_state.h"

// The hashing_failed count that parks a transfer for good.
inline constexpr uint64_t TRANSFER_PARKED_FOR_GOOD = 10;

// Rebuilds global::transfers from global::db and the cache files in one
// read-write transaction: one transfer per draft of this machine referenced
// by a file inode (the first in ino order). Drafts whose cache file is
// gone or empty against a non-empty draft are parked (ERR_CACHE_FILE);
// an unfrozen draft whose size matches its cache file keeps its hashes and
// uploaded bits, one whose size differs takes the size on disk, unhashed;
// both stay unfrozen and hash every chunk again, so that bytes written just
// before a crash are never frozen under a stale hash. A malformed inode
// record is skipped (counted, logged). A draft of this machine that the
// tree names but that gets no transfer (its inode skipped, its path not
// derivable) is noted for status (drafts_without_upload.h). False when the
// inode cursor cannot be opened or the commit fails.
bool rebuild_transfers_set();

// The name of a transfer: the file's path in its drive, '/'-separated.
std::string transfer_name(const Path* path, Allocator* allocator);

// The initial chunk states of a transfer of draft: none for a finished
// draft; else one READY_TO_HASH per chunk, and for a frozen draft
// UPLOAD_DONE for uploaded chunks and, unless just_frozen, READY_TO_PRESIGN
// for hashed ones. A draft without uploaded bits has none uploaded.
Array<ChunkState> init_chunk_states(Allocator* allocator, const BlobDraft* draft, bool just_frozen);

// Inserts a fresh transfer of this machine's draft into global::transfers:
// NOT_OPEN, linked, the draft's size and initial chunk states, named by the
// file's path in the drive. Returns the stored record.
const BlobTransferState* add_local_transfer(const BlobId& blob, uint32_t drive_number, const Path* path,
                                            const BlobDraft* draft);

// Inserts a transfer that follows another machine's draft: NOT_OPEN, not
// local, linked, without chunk states or size, named by the file's path.
// The drive connection opens it on the server, which answers with the
// draft as it stands; its chunk states then tell the downloader which
// chunks can be fetched and which must be asked of the draft's machine.
// Returns the stored record.
const BlobTransferState* add_following_transfer(const BlobId& blob, uint32_t drive_number, const Path* path);

// The change events of one turn of the main loop, in their order (see the
// header comment): the drafts of distinct blobs are rewritten in one
// transaction, a repeated blob starting the next; then their transfers are
// updated, and one pipeline pass and one TRANSFERS_CHANGE follow when the
// set changed. A failed write loses the rewrites of its transaction
// (logged), as a failed event did alone.
void on_cache_file_changes(ConstArray<const CacheFileChangeEvent*> events);
// The same for one event.
void on_cache_file_changed(const CacheFileChangeEvent* event);

// "file_size: N, mutable_ref_count: N, dirty chunks: { 0, 2 }", zero-
// terminated, in the allocator.
ConstArray<char> cache_file_change_event_to_string(Allocator* allocator, const CacheFileChangeEvent* event);
