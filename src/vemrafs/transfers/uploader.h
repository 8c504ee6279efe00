// The upload pipeline pass: moves the chunks of the transfer set forward.
//
// One pass (transfers_manager_tick), in order: drops presigned URLs older
// than 30 minutes; aborts presigns, PUTs and data fetches whose chunk no
// longer needs them, and PUTs that stalled for 90 s or ran 300 s (the
// watchdog); starts hashing, presigns and uploads for the chunks peers
// asked for (priority 3); releases failed chunks whose retry time has
// come; starts the same work for every other chunk (priority 1); queues
// drafts whose chunks are all uploaded for freezing. Limits: one chunk
// hashing at a time, presigns within the presign window (the upload
// window, at least 2: upload_requests.h), uploads within the adaptive
// upload concurrency and never while the uploads are rate limited or the
// manager stops. Many small files, one chunk each, so go up side by side
// as far as the upload slots allow.
//
// A chunk that a failed upload sent back to be hashed again is not hashed
// before its retry time either (upload_requests.h), so that a server
// refusing it is not asked again as fast as the loop turns.
//
// A chunk whose bytes are not all in the cache is fetched first with an
// UPLOADER read request (the URL is kept for the upload after it). A
// transfer whose cache file cannot be opened, or whose missing bytes only
// this machine's never-uploaded draft had, is parked (ERR_CACHE_FILE).
//
// The pass runs every 5 s and after every event that can unblock work
// (the completions below, the transfers manager's listeners). It writes
// nothing to the database itself but the results queued since the last
// pass (chunk_results.h), which it stores first, in one transaction.
//
// Thread safety: main event loop only.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"
#include "abstract/types/hash.h"
#include "common/db/drive_db.h"
#include "common/file_io/file_io.h"
#include "common/types/blob_transfer_state.h"
#include "vemrafs/transfers/hasher_thread.h"

// Installs the pipeline into the transfers manager's stages and the
// downloader's read requests into the hasher. Before TransfersManager::init.
void install_upload_pipeline();

// One pass; true when it changed the set, a chunk state or the work in
// flight. Takes over *cf_ref (may be null or empty) and gives it back when
// no work item took it.
bool transfers_manager_tick(CacheFileRef* cf_ref);

// The finders, for one priority; true when something started or changed.
bool find_hasher_tasks_to_start(DriveDB::Txn txn, uint8_t priority, CacheFileRef* cf_ref);
bool find_presign_tasks_to_start(DriveDB::Txn txn, uint8_t priority);
bool find_upload_tasks_to_start(DriveDB::Txn txn, uint8_t priority, CacheFileRef* cf_ref);

// Completion of a chunk hash (HasherThread::compute_chunk_hash): a hash
// of a chunk still HASHING is queued for the next pass to store, a failure
// sends the chunk back at once; either way a pass is asked for.
void hasher_done(HasherThread::Result result, CacheFileRef cf_ref, int chunk_index, const Hash16& md5);
// Listener of READ_REQUEST_CHANGE for the pipeline's UPLOADER requests.
void on_upload_read_request_change(ConstArray<unsigned char> payload);

// Parks a transfer: ERR_CACHE_FILE, one more hash failure, its kept state
// dropped.
void park_transfer(BlobTransferState* transfer);

// Whether the blob's cache file is open with a writer now.
bool cache_file_has_writer(const BlobId& blob_id);
// The write count of the blob's cache file; 0 when it has none.
uint64_t cache_file_write_count(const BlobId& blob_id);

// Runs a pass with cf_ref and announces TRANSFERS_CHANGE when the pass or
// the caller (changed) changed something.
void run_pass_and_announce(CacheFileRef* cf_ref, bool changed);
