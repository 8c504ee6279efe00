// The stages of the upload pipeline that the transfer set hands work to:
// the pipeline pass (hashing, presigning and uploading chunks), the queue
// of drafts waiting to be frozen, the cleanup of finished transfers, the
// inode-change timer and the pipeline's own read requests.
//
// Each is a replaceable function that does nothing until its stage is
// built; the stages install their own, and tests install probes.
//
// Thread safety: main event loop only.
#pragma once

#include "abstract/base/array.h"
#include "abstract/types/blob_id.h"
#include "common/db/drive_db.h"

struct CacheFileRef;
struct INodesChangeEvent;

namespace transfers_stages {

// One pass over the transfer set; true when it changed the set. cf_ref,
// when given, is an open reference to a file the pass may work from.
inline bool (*pipeline_pass)(CacheFileRef* cf_ref) = [](CacheFileRef*) { return false; };
// Drops what the presign and upload stages keep for a chunk that was
// written again (a presigned address, a queued upload).
inline void (*clear_additional_chunk_state)(const BlobId& blob_id, int chunk_index) = [](const BlobId&, int) {};
// Forgets the pending freeze of the draft (a writer holds its file again).
inline void (*freezing_queue_remove)(const BlobId& blob_id) = [](const BlobId&) {};
// The cleanup of the transfer set at the end of a pipeline pass, in the
// pass's read transaction; true when it changed the set.
inline bool (*cleanup_transfers_set)(DriveDB::Txn txn) = [](DriveDB::Txn) { return false; };
// Freezes the queued drafts that are due (the freeze timer fired).
inline void (*run_due_freezes)() = [] {};
// The cleanup of finished, unlinked and parked transfers (its timer fired).
inline void (*cleanup)() = [] {};
// Listener of INODES_CHANGE.
inline void (*on_inodes_did_change)(const INodesChangeEvent* event) = [](const INodesChangeEvent*) {};
// Looks at the inodes changed since the last run (the inode-change timer
// fired).
inline void (*run_inode_changes)() = [] {};
// Listener of READ_REQUEST_CHANGE for the pipeline's UPLOADER requests;
// the payload is the request record.
inline void (*on_upload_read_request_change)(ConstArray<unsigned char> payload) = [](ConstArray<unsigned char>) {};
// Ends the work in flight when the manager stops: the uploads are aborted
// and the cache files they hold given back, since their completions will
// not come any more.
inline void (*drop_in_flight)() = [] {};

}  // namespace transfers_stages
