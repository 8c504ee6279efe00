// Commit: turns a drive's local patch into a new commit object on top of
// its local head. The patch is applied to the head's tree (new tree and
// file objects are stored), the commit object is written, every touched
// inode is rebound to its new object, and the local head moves to the new
// commit with no local patch. No inode number changes, the root's neither.
//
// When the caller allows it, a new commit may replace the head instead of
// following it (an amend): within two hours of the first commit of the
// series, by the same authors on the same machine, and after ten minutes
// only to finish uploads. The replaced head stays stored until the
// database cleanup finds it unreferenced.
//
// Thread safety: runs on the caller's thread inside the delegate's
// transaction.
#pragma once

#include <cstdint>

#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/hash.h"
#include "abstract/types/patch.h"

// Bit of local_head_commit's options: the new commit may replace the head.
inline constexpr uint8_t COMMIT_ALLOW_REWRITE = 1;
// How long after the first commit of a series it may still be replaced.
inline constexpr int64_t COMMIT_REWRITE_WINDOW_MS = 7200000;
// After this long, a replacement may only turn drafts into uploaded blobs.
inline constexpr int64_t COMMIT_REWRITE_EDIT_WINDOW_MS = 600000;

// Commits the drive's local patch. The commit's time is
// max(time, head's time + 1); it carries the machine id as
// "inc.vemra.machine-id" and, when it replaces the head (options bit
// COMMIT_ALLOW_REWRITE and can_rewrite), "inc.vemra.original-time-created"
// and the head's parent as its parent.
// REQUIRES (assertions): the drive has a local patch and a root ino.
// Results: LOCAL_HEAD_NOT_FOUND, OBJECT_NOT_FOUND (head commit missing),
// INVALID_DATA (the head is not a commit), failures of linking and applying
// the patch, PUT_OBJECT_FAILED, update_inodes' failures, PUT_BLOB_FAILED,
// PUT_LOCAL_HEAD_FAILED. The local head changes only on SUCCESS; other
// writes made before a failure stay for the caller's transaction to abort.
ModelResult local_head_commit(IModelDelegate& delegate, uint32_t drive, ConstArray<ConstArray<char>> authors,
                              const Hash& machine_id, int64_t time, uint8_t options);

// Whether a commit made at time by authors on the machine, holding patch,
// may replace head. On true *original_time receives the creation time of
// the first commit of the replaced series; on false it is not written.
// The head's "dev.vemrafs." machine id and original time are preferred to
// the "inc.vemra." ones; only values of the exact size count.
bool can_rewrite(int64_t time, ConstArray<ConstArray<char>> authors, const Hash& machine_id, const Patch& patch,
                 const ObjectCommit* head, int64_t* original_time);

// Blob reference counting for the patch's blob changes, done only when the
// build counts references (global::TARGET_FLAG_STANDALONE); otherwise
// SUCCESS without writing. Results: see patch_count_blob_refs.
ModelResult patch_apply_ref_counts(IModelDelegate& delegate, const Patch& patch);

// For every operation whose blob changes: one reference fewer for the
// blob before and one more for the blob after, skipping drafts and
// BLOB_NONE. A refused count is printed on standard output and gives
// PUT_BLOB_FAILED at once.
ModelResult patch_count_blob_refs(IModelDelegate& delegate, const Patch& patch);
