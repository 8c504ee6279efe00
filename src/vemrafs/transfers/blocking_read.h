// BlockingRead: reads a byte range of a cache file on a worker thread,
// fetching the bytes the cache lacks through one read request and waiting
// for the downloader's final answer. The hasher thread and the fingerprint
// command's worker each own one.
//
// A read that misses the cache drops the file's lock, raises one request
// (READ_REQUEST_START through a ReadRequestSink), and waits in slices of
// wait_slice_ms until the owner's READ_REQUEST_CHANGE listener hands the
// final status to on_change, the owner's stopping() turns true, or
// wait_limit_ms passes; then it takes the lock again and reads once more.
// A request given up (stopped or timed out) is withdrawn so that it does
// not hold a download slot.
//
// Thread safety: read runs on one worker thread at a time; on_change and
// wake on any thread (the main loop). The pending request and its state
// are guarded by the object's mutex. Configure the fields before the
// worker starts, or on the worker between reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "abstract/types/blob_id.h"
#include "common/file_io/file_io.h"
#include "vemrafs/network/read_request.h"

// Where a blocking read's requests go: fresh ids, the start of a request
// and the withdrawal of one given up. The daemon's is the downloader's
// (downloader_read_requests); tests install scripted ones.
//
// Thread safety: every method may be called from any thread.
class ReadRequestSink {
 public:
  virtual ~ReadRequestSink() = default;
  // A fresh request id, never 0.
  virtual uint32_t next_request_id() = 0;
  // Dispatches READ_REQUEST_START (asynchronously) for the request.
  virtual void start_request(const ReadRequest& request) = 0;
  // Withdraws a request nobody waits for any more.
  virtual void withdraw_request(uint32_t id) = 0;
};

// The downloader's sink: ids from Downloader::get_next_read_request_id,
// READ_REQUEST_START dispatched asynchronously, withdrawals posted to the
// main loop as Downloader::abort.
ReadRequestSink* downloader_read_requests();

class BlockingRead {
 public:
  // The values of the request status byte the read tells apart.
  static constexpr uint8_t STATUS_INITIAL = 0;
  static constexpr uint8_t STATUS_PEER_UPLOAD_PENDING = 1;
  static constexpr uint8_t STATUS_QUEUED = 2;
  static constexpr uint8_t STATUS_ACTIVE = 3;
  static constexpr uint8_t STATUS_SUCCESS = 4;
  static constexpr uint8_t STATUS_FIRST_ERROR = 5;
  static constexpr uint8_t STATUS_LAST_ERROR = 16;

  // --- Configuration (before the worker starts) ---------------------------
  ReadRequestSink* requests = nullptr;  // null: a miss fails at once
  uint8_t requester = 0;
  uint8_t priority = 1;
  // Stamp the request with now and a deadline of now + wait_limit_ms;
  // otherwise both times stay 0.
  bool stamp_times = false;
  std::shared_ptr<spdlog::logger> logger;
  // Put before the cache-miss line and before the wait's own messages.
  const char* miss_prefix = "";
  const char* wait_prefix = "";
  // The level of the live statuses (peer upload pending, queued, active,
  // succeeded).
  spdlog::level::level_enum progress_level = spdlog::level::info;
  int64_t wait_limit_ms = 60000;
  int64_t wait_slice_ms = 500;
  // True when the owner is going away; the wait then ends at once.
  std::function<bool()> stopping;

  // Forgets any pending request (before a worker starts).
  void reset();

  // Reads [min, max) of the file into out, *lock held on entry and on
  // return. On a cache miss: ASYNC_FAILED when the bytes come from this
  // machine's own draft (nobody can supply them), when there is no sink,
  // the request failed or timed out, or the bytes are still missing after
  // success; ASYNC_ABORTED when stopping() turned true during the wait.
  // Any other result of FileIO::read is returned unchanged.
  FileIOResult read(CacheFileRef& cf_ref, CacheFileLock* lock, uint32_t drive_number, uint64_t min, uint64_t max,
                    uint8_t* out, uint64_t* out_count);

  // A READ_REQUEST_CHANGE as the owner's listener received it. Other
  // requesters are ignored; an id that is not the pending one is logged as
  // unknown. SUCCESS wakes the read with success, every error status (5
  // to 16) with failure; INITIAL is a programming error.
  void on_change(uint8_t request_requester, uint32_t id, uint8_t status);

  // Wakes a waiting read so that it checks stopping() now.
  void wake();

 private:
  enum State : int { WAITING = 0, FAILED = 1, SUCCEEDED = 2 };

  // Waits for the pending request's answer. True on success; *aborted
  // when stopping, *abandoned when no answer came (the request must be
  // withdrawn).
  bool wait_for_answer(bool* aborted, bool* abandoned);

  std::mutex mutex_;
  std::condition_variable answered_;
  int64_t request_id_ = -1;  // -1: none awaited
  State state_ = WAITING;
};
