// The two model functions that answer with a promise: compareHeads diffs
// the trees of two heads of a drive and computeStorageStats counts and
// sizes a drive's committed files. Each checks its arguments on the script
// thread (throwing at once, without a promise, when they do not do), then
// queues a worker that reads the database in a READONLY transaction of its
// own on a thread of the host's worker pool. The promise settles on the
// script thread: resolved with the result, or rejected with a plain string
// (never an Error) on any failure, also when no transaction could begin.
//
// A worker counts itself on its DriveDB instance from its creation to its
// destruction, so the instance refuses close and open meanwhile.
//
// Thread safety: the two functions run on the script thread; a worker's
// Execute touches only its own transaction, arena and copied arguments.
#pragma once

#include <napi.h>

// model.compareHeads(drive_db, head_a, head_b): a promise of the patch
// that turns head_a's tree into head_b's.
Napi::Value CompareHeads(const Napi::CallbackInfo& info);

// model.computeStorageStats(drive_db, drive_num): a promise of
// {total_num_blobs, total_size}.
Napi::Value ComputeStorageStats(const Napi::CallbackInfo& info);
