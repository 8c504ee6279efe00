// The finished hashes and uploads of chunks, kept from their completion
// until the next pipeline pass stores them, all in one write transaction.
//
// A completion (hasher_done, upload_done) that has something to store
// queues it here and leaves its chunk HASHING or UPLOADING; the pass it
// asks for stores the whole queue in arrival order before it hands out
// work (store_chunk_results), so that the results of one turn of the main
// loop cost one commit rather than one each. Hash results may also wait,
// briefly, for the result of the chunk the hasher works on (see
// chunk_results_may_wait): the hasher takes one chunk at a time, so each
// of its results would otherwise come alone and cost a commit of its own.
// Only then do the chunks move
// on: a hashed chunk becomes READY_TO_PRESIGN, so nothing is presigned
// before its id is on disk; an uploaded one becomes UPLOAD_DONE.
//
// A result whose chunk was written or cut off meanwhile (it left the state
// the result was queued in, or its transfer left the set, or it is handed
// to the hasher again) is dropped. A
// draft write that fails sends only its chunk back: a hashed chunk to
// READY_TO_HASH ("failed to insert updated blob"), an uploaded one to
// READY_TO_PRESIGN ("blob:{}[{}] upload done but db write failed,
// re-driving chunk"); a failed commit sends back every chunk written in
// it the same way.
//
// Thread safety: main event loop only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"

struct ChunkResult {
  enum Kind : uint8_t {
    HASHED,    // md5 is the chunk's new id
    UPLOADED,  // the chunk's PUT succeeded
  };
  Kind kind = HASHED;
  BlobId blob_id;
  int32_t chunk_idx = 0;
  Hash16 md5;
};

// How many hash results wait together at most, and how long the first of
// them waits at most, before they are stored.
inline constexpr size_t CHUNK_RESULTS_BURST = 32;
inline constexpr int64_t CHUNK_RESULTS_WAIT_MS = 20;
// Hash results that come less than this after the last store wait for the
// rest of it even with the hasher idle: small files closed one after
// another are hashed one at a time, and each result would otherwise cost
// a commit of its own. Tests on a clock of their own set
// chunk_results_gap_ms to 0.
inline constexpr int64_t CHUNK_RESULTS_GAP_MS = 20;
inline int64_t chunk_results_gap_ms = CHUNK_RESULTS_GAP_MS;

// Adds a result at the end of the queue. The first one of an empty queue
// starts the wait (uploader_clock).
void queue_chunk_result(const ChunkResult& result);

// Whether the queue may wait for further hash results before it is
// stored: it holds only hash results, fewer than CHUNK_RESULTS_BURST, the
// first queued less than CHUNK_RESULTS_WAIT_MS ago. How long it may still
// wait goes to wait_left_ms unless that is null. The caller stores the
// queue at once unless the hasher works on a chunk whose result will come.
bool chunk_results_may_wait(int64_t* wait_left_ms);

// Whether the queue came within chunk_results_gap_ms of the last store;
// how long the gap still lasts goes to gap_left_ms.
bool chunk_results_within_gap(int64_t* gap_left_ms);

// The results waiting to be stored.
size_t queued_chunk_results();

// Stores the queued results (see the header comment) and empties the
// queue; true when a chunk state changed. Nothing, and no transaction,
// when the queue is empty.
// REQUIRES: global::db open; no write transaction open on this thread.
bool store_chunk_results();

// Drops the queued results of the chunk: it is handed out again (written
// since), so they describe bytes it no longer holds.
void forget_chunk_results(const BlobId& blob_id, int32_t chunk_idx);

// Empties the queue without storing it.
void drop_chunk_results();
