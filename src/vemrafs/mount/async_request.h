// Asynchronous FUSE requests: a read whose bytes are not in the cache file,
// or a write whose partially covered first or last page lacks its old
// bytes, never blocks its FUSE thread. It parks as an AsyncRequest in its
// mount's async_requests list, asks the downloader for the missing ranges
// with one or two ReadRequests (requester MOUNT) and returns. The mount's
// READ_REQUEST_CHANGE listener (MountContext::on_read_request_change)
// finds the entry by read request id on the main loop and answers it once
// its requests succeeded (reading or writing the cache file again), asks
// again after a transient download error or when pages are still missing,
// or answers EIO. A request the kernel interrupts is withdrawn from the
// list and answered EINTR; a drive cut off from its server ends the wait
// early (offline_read_give_up_time).
//
// Ownership: an entry and its data buffer move as one value.
// async_request_start takes the caller's entry into the list and leaves
// the caller's variable empty; whoever takes an entry out of the list owns
// it. Entries still waiting when a mount ends are dropped unanswered (the
// FUSE session is gone by then), their buffers with them.
//
// Thread safety: async_requests is touched only under the mount's
// async_requests_mutex (the held lock is named lock_async_reqs where a
// function requires it). It is taken after a cache file's lock, never
// before: the listener releases the mutex before it locks a cache file.
// READ_REQUEST_START is queued for the main loop, so dispatching under the
// mutex cannot re-enter the listener. async_request_start and
// prepare_read_requests_for_cache_misses run on any thread; the listener
// on the main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "common/file_io/file_io.h"
#include "vemrafs/network/read_request.h"

struct MountContext;
// The FUSE library's request handle (fuse_api.h), declared here so that
// the mount's header does not pull in the library's headers.
struct fuse_req;
typedef struct fuse_req* fuse_req_t;  // NOLINT: the library's own spelling

// The kinds of waiting request.
inline constexpr uint32_t ASYNC_READ = 0;   // answered with bytes
inline constexpr uint32_t ASYNC_WRITE = 1;  // applied, then answered with its size
// Read requests one entry may wait for.
inline constexpr int ASYNC_REQUEST_MAX_READS = 2;
// How often the missing pages are asked for again after a read request
// succeeded without making them present.
inline constexpr int32_t MAX_CACHE_MISS_REDISPATCHES = 3;
// The priority of a request made again (after an error or a miss).
inline constexpr Priority ASYNC_REQUEST_RETRY_PRIORITY = 4;

// One pending FUSE request. A default-made entry is all zeroes.
struct AsyncRequest {
  uint32_t type = ASYNC_READ;
  uint64_t handle_id = 0;  // the open-file handle's fh; fetched again at completion
  uint32_t read_request_ids[ASYNC_REQUEST_MAX_READS] = {};  // 0: free slot
  fuse_req_t req = nullptr;
  uint64_t size = 0;    // bytes to read or write
  uint64_t offset = 0;  // file offset of the first byte
  int32_t http_retries = 0;  // read requests replaced after a transient error
  int32_t redispatches = 0;  // bounded by MAX_CACHE_MISS_REDISPATCHES
  std::unique_ptr<uint8_t[]> data;  // ASYNC_WRITE: the size bytes to write
};

// The caller's hold on a mount's async_requests_mutex.
using AsyncRequestsLock = std::unique_lock<std::mutex>;

// Dispatches one more read request for an entry already in the list: a
// copy of read_req with a new id, status INITIAL and requester MOUNT, its
// id stored in the entry's first free slot.
// REQUIRES: lock_async_reqs owns the mount's async_requests_mutex; the
// entry has a free slot (assertions).
void async_request_dispatch_read(AsyncRequest* request, const ReadRequest& read_req,
                                 const AsyncRequestsLock& lock_async_reqs);

// Appends one read request per missing range to out: the mount's drive,
// the range's blob and bounds, priority, time_created as given and a
// deadline fuse_read_error_timeout_ms from now; every other field 0.
void prepare_read_requests_for_cache_misses(const MountContext* ctx, ConstArray<MissingRange> misses,
                                            int64_t time_created, Priority priority, DynamicArray<ReadRequest>* out);

// While drive's connection is cut off from its server (drive_offline.h), the
// moment reads of missing bytes stop waiting: fuse_read_offline_grace_ms
// after the cut-off. 0 while the connection is not cut off. From then on a
// transient download error answers the waiting request EIO, and a new miss
// is answered EIO at once rather than parked. Any thread.
int64_t offline_read_give_up_time(uint32_t drive_number);
// Whether now (async_request_clock) is at or past that moment.
bool offline_read_gives_up(uint32_t drive_number, int64_t now);

// The wall clock of the waiting requests, in milliseconds since the epoch
// (time_created, deadlines and the error time-out). Tests install their
// own before other threads read it.
int64_t async_request_clock_default();
inline int64_t (*async_request_clock)() = async_request_clock_default;
