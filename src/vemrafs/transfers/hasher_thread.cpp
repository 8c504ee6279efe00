#include "vemrafs/transfers/hasher_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "abstract/base/allocator.h"
#include "abstract/base/assert.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/crypto/md5.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/machine_id.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/profiler.h"

namespace {

std::shared_ptr<spdlog::logger>& hasher_logger() {
  static std::shared_ptr<spdlog::logger> instance = create_logger("hasher_thread");
  return instance;
}

// The values of the read request status byte that the hasher tells apart.
constexpr uint8_t REQUEST_INITIAL = 0;
constexpr uint8_t REQUEST_PEER_UPLOAD_PENDING = 1;
constexpr uint8_t REQUEST_QUEUED = 2;
constexpr uint8_t REQUEST_ACTIVE = 3;
constexpr uint8_t REQUEST_SUCCESS = 4;
constexpr uint8_t REQUEST_FIRST_ERROR = 5;
constexpr uint8_t REQUEST_LAST_ERROR = 16;

// async_read_status values.
constexpr int READ_WAITING = 0;
constexpr int READ_FAILED_STATUS = 1;
constexpr int READ_SUCCEEDED = 2;

std::atomic<HasherThread::Status> hasher_status{HasherThread::STOPPED};
std::unique_ptr<asio::io_context> hasher_context;
std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> hasher_work;
std::thread hasher_thread;
HasherReadRequests* read_requests = nullptr;
int change_listener = 0;

// The hand-over of the one outstanding HASHER read between the hasher
// thread (waits) and the main loop (answers).
std::mutex async_read_mutex;
std::condition_variable async_read_cv;
int64_t async_read_req_id = -1;  // -1: none awaited (abandoned)
int async_read_status = READ_WAITING;

// Chunk reads go through this one buffer; one job runs at a time.
uint8_t chunk_buffer[HasherThread::PIECE_SIZE];

// One job, shared by the posting side and the two handlers. A job dropped
// without completion (its loop stopped) gives its reference back when the
// last holder lets go.
struct Job {
  CacheFileRef cf_ref;
  uint32_t drive_number = 0;
  int chunk_index = 0;
  HasherThread::ChunkCallback chunk_callback = nullptr;
  HasherThread::FingerprintCallback fingerprint_callback = nullptr;
  HasherThread::Result result = HasherThread::HASHED;
  Hash16 md5{};
  AllocatorFixed<512> fingerprint_allocator;
  const BlobFingerprint* fingerprint = nullptr;

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (cf_ref) FileIO::unref(&cf_ref, FileIO::NO_LOCK);
  }
};

std::string short_text(const BlobId& id) {
  AllocatorFixed<256> allocator;
  return std::string(to_string_view(BlobId::to_string_short(&allocator, id)));
}

int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_draft_of_this_machine(const BlobId& id) { return BlobId::is_draft(id) && MachineId::equal(id.hash, global::machine_id); }

// Waits for the answer to the awaited request. True when it succeeded.
// *aborted is set when the thread was stopped during the wait; *abandoned
// when the wait ended without an answer (stopped or timed out), so that
// the request is still listed and must be withdrawn.
bool wait_for_read_answer(bool* aborted, bool* abandoned) {
  ProfileScope scope("sleep");
  std::unique_lock<std::mutex> lock(async_read_mutex);
  const auto begin = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(HasherThread::read_wait_limit_ms);
  while (async_read_status == READ_WAITING) {
    if (hasher_status.load() == HasherThread::STOPPING) {
      // Nobody would take the answer: give the request up now instead of
      // holding the shutdown for the whole wait.
      async_read_req_id = -1;
      *aborted = true;
      *abandoned = true;
      return false;
    }
    const auto waited = std::chrono::steady_clock::now() - begin;
    if (waited >= limit) {
      hasher_logger()->warn("hasher: async read timed out after {}ms, treating as read failure",
                     HasherThread::read_wait_limit_ms);
      async_read_status = READ_FAILED_STATUS;
      async_read_req_id = -1;
      *abandoned = true;
      break;
    }
    const auto slice = std::chrono::milliseconds(HasherThread::read_wait_slice_ms);
    async_read_cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(slice, limit - waited));
  }
  return async_read_status == READ_SUCCEEDED;
}

// Reads [min, max) of the file into out. A cache miss asks the downloader
// for the bytes with a HASHER read request and waits for its answer without
// holding the file's lock. ASYNC_FAILED when the bytes cannot be had (this
// machine's own draft lacks them, the request failed or timed out, they
// are still missing after success); ASYNC_ABORTED when the thread stops.
FileIOResult async_read_blocking(CacheFileRef& cf_ref, uint32_t drive_number, uint64_t min, uint64_t max,
                                 uint8_t* out, uint64_t* out_count) {
  ProfileScope scope("async_read_blocking");
  CacheFileLock lock = FileIO::acquire(cf_ref);
  FileIOResult result = FileIO::read(lock, min, max, out, out_count);
  if (result != FileIOResult::CACHE_MISS) {
    FileIO::release(&lock);
    return result;
  }
  hasher_logger()->info("cache miss on [{}-{}]", min, max);
  AllocatorFixed<1024> allocator;
  DynamicArray<MissingRange> missing(&allocator);
  FileIO::identify_missing_ranges(&missing, cf_ref, lock, min, std::min(max, FileIO::get_file_size(lock)));
  FileIO::release(&lock);
  if (missing.size > 0 && is_draft_of_this_machine(missing[0].blob_id)) {
    AllocatorFixed<256> text;
    hasher_logger()->error("cache miss on [{}-{}] sources from un-uploaded local draft blob:{}, unrecoverable", min, max,
                    to_string_view(BlobId::to_string_short(&text, missing[0].blob_id, true)));
    return FileIOResult::ASYNC_FAILED;
  }
  if (read_requests == nullptr) return FileIOResult::ASYNC_FAILED;

  const uint32_t id = read_requests->next_request_id();
  const int64_t now = wall_now_ms();
  {
    std::lock_guard<std::mutex> guard(async_read_mutex);
    async_read_status = READ_WAITING;
    async_read_req_id = id;
  }
  read_requests->start_request(id, drive_number, FileIO::get_blob_id(cf_ref), min, max, now,
                               now + HasherThread::read_wait_limit_ms);
  bool aborted = false;
  bool abandoned = false;
  const bool succeeded = wait_for_read_answer(&aborted, &abandoned);
  if (abandoned) read_requests->withdraw_request(id);
  if (aborted) return FileIOResult::ASYNC_ABORTED;
  if (!succeeded) return FileIOResult::ASYNC_FAILED;

  CacheFileLock again = FileIO::acquire(cf_ref);
  result = FileIO::read(again, min, max, out, out_count);
  FileIO::release(&again);
  return result == FileIOResult::CACHE_MISS ? FileIOResult::ASYNC_FAILED : result;
}

// The job's result for a failed or short read.
HasherThread::Result result_of_read(FileIOResult read, uint64_t count, uint64_t asked) {
  switch (read) {
    case FileIOResult::SUCCESS:
      return count < asked ? HasherThread::CHUNK_CHANGED : HasherThread::HASHED;
    case FileIOResult::READ_OUT_OF_BOUNDS_ERROR:
      return HasherThread::CHUNK_CHANGED;
    case FileIOResult::ASYNC_ABORTED:
      return HasherThread::ABORTED;
    default:
      return HasherThread::READ_FAILED;
  }
}

uint64_t file_size_of(CacheFileRef& cf_ref) {
  CacheFileLock lock = FileIO::acquire(cf_ref);
  const uint64_t size = FileIO::get_file_size(lock);
  FileIO::release(&lock);
  return size;
}

// The completion on the main loop. A completion that arrives once the
// thread is being stopped (or already is) reports ABORTED and leaves the
// status alone.
void complete_chunk_job(const std::shared_ptr<Job>& job) {
  if (hasher_status.load() != HasherThread::BUSY) {
    job->chunk_callback(HasherThread::ABORTED, std::move(job->cf_ref), job->chunk_index, CHUNK_NONE);
    return;
  }
  hasher_status = HasherThread::WAITING_FOR_WORK;
  job->chunk_callback(job->result, std::move(job->cf_ref), job->chunk_index, job->md5);
}

void complete_fingerprint_job(const std::shared_ptr<Job>& job) {
  if (hasher_status.load() != HasherThread::BUSY) {
    job->fingerprint_callback(HasherThread::ABORTED, std::move(job->cf_ref), nullptr);
    return;
  }
  hasher_status = HasherThread::WAITING_FOR_WORK;
  job->fingerprint_callback(job->result, std::move(job->cf_ref),
                            job->result == HasherThread::HASHED ? job->fingerprint : nullptr);
}

HasherThread::Result hash_chunk(Job* job) {
  const uint64_t size = file_size_of(job->cf_ref);
  const uint64_t begin = uint64_t(job->chunk_index) * BlobDraft::CHUNK_SIZE;
  const uint64_t end = std::min(size, begin + BlobDraft::CHUNK_SIZE);
  if (begin >= end) return HasherThread::CHUNK_CHANGED;

  MD5 md5;
  MD5::init(&md5);
  for (uint64_t offset = begin; offset < end; offset += HasherThread::PIECE_SIZE) {
    if (hasher_status.load() == HasherThread::STOPPING) return HasherThread::ABORTED;
    const uint64_t piece_end = std::min(end, offset + HasherThread::PIECE_SIZE);
    uint64_t count = 0;
    FileIOResult read = async_read_blocking(job->cf_ref, job->drive_number, offset, piece_end, chunk_buffer, &count);
    HasherThread::Result result = result_of_read(read, count, piece_end - offset);
    if (result != HasherThread::HASHED) return result;
    ProfileScope update_scope("MD5::update");
    MD5::update(&md5, chunk_buffer, count);
  }
  MD5::finalize(&md5, &job->md5);
  return HasherThread::HASHED;
}

// A job runs while BUSY, or while STOPPING when the stop began after the
// job was handed over but before this thread picked it up; the job then
// ends as aborted at its first check.
bool running_status_ok() {
  const HasherThread::Status status = hasher_status.load();
  return status == HasherThread::BUSY || status == HasherThread::STOPPING;
}

void run_chunk_job(const std::shared_ptr<Job>& job) {
  VEMRAFS_ASSERT_MSG(running_status_ok(), "hasher_status == BUSY || hasher_status == STOPPING");
  VEMRAFS_ASSERT_MSG(static_cast<bool>(job->cf_ref), "job->cf_ref");
  ProfileScope scope("compute_chunk_hash_inner");
  const BlobId blob_id = FileIO::get_blob_id(job->cf_ref);
  const std::string blob = short_text(blob_id);
  hasher_logger()->debug("hashing blob:{}[{}]", blob, job->chunk_index);
  job->result = hash_chunk(job.get());
  switch (job->result) {
    case HasherThread::HASHED: {
      AllocatorFixed<64> text;
      hasher_logger()->debug("success blob:{}[{}] = {}", blob, job->chunk_index,
                      to_string_view(Hash16::to_string(&text, job->md5)));
      break;
    }
    case HasherThread::ABORTED:
      hasher_logger()->error("aborted blob:{}[{}] (request aborted)", blob, job->chunk_index);
      break;
    case HasherThread::CHUNK_CHANGED:
      hasher_logger()->error("aborted blob:{}[{}] (data in chunk changed)", blob, job->chunk_index);
      break;
    case HasherThread::READ_FAILED:
      hasher_logger()->error("failed blob:{}[{}] (read error)", blob, job->chunk_index);
      break;
  }
  if (job->result != HasherThread::HASHED) job->md5 = CHUNK_NONE;
  io_context_post([job] { complete_chunk_job(job); });
}

// Reads the fingerprint's windows through the blocking read, remembering
// why the first failed read failed.
class FingerprintReader final : public BlobFingerprint::ReadDelegate {
 public:
  explicit FingerprintReader(Job* job) : job_(job) {}
  bool read(uint64_t start, uint64_t end, uint8_t* buffer) override {
    uint64_t count = 0;
    FileIOResult read = async_read_blocking(job_->cf_ref, job_->drive_number, start, end, buffer, &count);
    HasherThread::Result result = result_of_read(read, count, end - start);
    if (result == HasherThread::HASHED) return true;
    job_->result = result;
    return false;
  }

 private:
  Job* job_;
};

void run_fingerprint_job(const std::shared_ptr<Job>& job) {
  VEMRAFS_ASSERT_MSG(running_status_ok(), "hasher_status == BUSY || hasher_status == STOPPING");
  VEMRAFS_ASSERT_MSG(static_cast<bool>(job->cf_ref), "job->cf_ref");
  ProfileScope scope("compute_blob_fingerprint_inner");
  const std::string blob = short_text(FileIO::get_blob_id(job->cf_ref));
  hasher_logger()->debug("compute bfp blob:{}", blob);
  const uint64_t size = file_size_of(job->cf_ref);
  FingerprintReader reader(job.get());
  job->result = HasherThread::HASHED;
  {
    ProfileScope compute_scope("BlobFingerprint::compute_v1");
    job->fingerprint = BlobFingerprint::compute_v1(&job->fingerprint_allocator, size, reader);
  }
  if (job->result == HasherThread::HASHED && job->fingerprint == nullptr) job->result = HasherThread::READ_FAILED;
  switch (job->result) {
    case HasherThread::HASHED: {
      AllocatorFixed<256> text;
      hasher_logger()->debug("compute bfp success blob:{} = {}", blob,
                      to_string_view(BlobFingerprint::to_string(&text, job->fingerprint)));
      break;
    }
    case HasherThread::ABORTED:
      hasher_logger()->error("compute bfp aborted blob:{} (request aborted)", blob);
      break;
    case HasherThread::CHUNK_CHANGED:
      hasher_logger()->error("compute bfp aborted blob:{} (data in chunk changed)", blob);
      break;
    case HasherThread::READ_FAILED:
      hasher_logger()->error("compute bfp failed blob:{} (read error)", blob);
      break;
  }
  io_context_post([job] { complete_fingerprint_job(job); });
}

void hasher_thread_run(asio::io_context* loop) {
  // start_thread has set WAITING_FOR_WORK already: setting it here again
  // could overwrite the BUSY of a job handed out before the thread ran.
  profiler_thread_begin("hasher_thread");
  // The loop reports errors only by throwing; a failing hasher cannot be
  // recovered from.
  try {
    loop->run();
  } catch (const std::exception& error) {
    hasher_logger()->critical("hasher event loop failed: {}", error.what());
    VEMRAFS_ASSERT_MSG(false, "0");
  }
  hasher_status = HasherThread::STOPPED;
  profiler_thread_end();
}

// The checks and the stopping answer shared by the two job kinds. False
// when the job was answered here (stopping).
bool accept_job(const CacheFileRef& cf_ref, uint32_t drive_number, bool has_callback) {
  VEMRAFS_ASSERT_MSG(static_cast<bool>(cf_ref), "cf_ref");
  VEMRAFS_ASSERT_MSG(drive_number != 0, "drive_num != 0");
  VEMRAFS_ASSERT_MSG(has_callback, "callback != nullptr");
  if (hasher_status.load() == HasherThread::STOPPING) return false;
  VEMRAFS_ASSERT_MSG(hasher_status.load() == HasherThread::WAITING_FOR_WORK, "hasher_status == WAITING_FOR_WORK");
  hasher_status = HasherThread::BUSY;
  return true;
}

}  // namespace

void HasherThread::set_read_requests(HasherReadRequests* requests) { read_requests = requests; }

void HasherThread::start_thread() {
  VEMRAFS_ASSERT_MSG(hasher_status.load() == STOPPED, "hasher_status == STOPPED");
  hasher_status = WAITING_FOR_WORK;
  hasher_context = std::make_unique<asio::io_context>();
  hasher_work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      asio::make_work_guard(*hasher_context));
  {
    std::lock_guard<std::mutex> guard(async_read_mutex);
    async_read_req_id = -1;
    async_read_status = READ_WAITING;
  }
  hasher_thread = std::thread(hasher_thread_run, hasher_context.get());
  if (read_requests != nullptr) change_listener = read_requests->add_change_listener();
}

void HasherThread::stop_thread() {
  if (hasher_status.load() == STOPPED && !hasher_thread.joinable()) return;
  hasher_status = STOPPING;
  {
    std::lock_guard<std::mutex> guard(async_read_mutex);
    async_read_cv.notify_all();
  }
  hasher_work.reset();
  hasher_context->stop();
  hasher_thread.join();
  // Jobs still queued are dropped here; each gives its reference back.
  hasher_context.reset();
  hasher_status = STOPPED;
  if (read_requests != nullptr && change_listener != 0) read_requests->remove_change_listener(change_listener);
  change_listener = 0;
}

bool HasherThread::is_waiting_for_work() { return hasher_status.load() == WAITING_FOR_WORK; }

HasherThread::Status HasherThread::status() { return hasher_status.load(); }

void HasherThread::compute_chunk_hash(CacheFileRef cf_ref, uint32_t drive_number, int chunk_index,
                                      ChunkCallback callback) {
  if (!accept_job(cf_ref, drive_number, callback != nullptr)) {
    callback(ABORTED, std::move(cf_ref), chunk_index, CHUNK_NONE);
    return;
  }
  auto job = std::make_shared<Job>();
  job->cf_ref = std::move(cf_ref);
  job->drive_number = drive_number;
  job->chunk_index = chunk_index;
  job->chunk_callback = callback;
  asio::post(*hasher_context, [job] { run_chunk_job(job); });
}

void HasherThread::compute_blob_fingerprint(CacheFileRef cf_ref, uint32_t drive_number,
                                            FingerprintCallback callback) {
  if (!accept_job(cf_ref, drive_number, callback != nullptr)) {
    callback(ABORTED, std::move(cf_ref), nullptr);
    return;
  }
  auto job = std::make_shared<Job>();
  job->cf_ref = std::move(cf_ref);
  job->drive_number = drive_number;
  job->fingerprint_callback = callback;
  asio::post(*hasher_context, [job] { run_fingerprint_job(job); });
}

void HasherThread::on_read_request_change(uint8_t requester, uint32_t id, uint8_t status) {
  if (requester != HASHER_REQUESTER) return;
  std::lock_guard<std::mutex> guard(async_read_mutex);
  if (int64_t{id} != async_read_req_id) {
    hasher_logger()->warn("received read request change for unknown request id {}", id);
    return;
  }
  switch (status) {
    case REQUEST_INITIAL:
      VEMRAFS_ASSERT_MSG(false, "0");
      return;
    case REQUEST_PEER_UPLOAD_PENDING:
      hasher_logger()->info("request peer upload pending");
      return;
    case REQUEST_QUEUED:
      hasher_logger()->info("request queued");
      return;
    case REQUEST_ACTIVE:
      hasher_logger()->info("request active");
      return;
    case REQUEST_SUCCESS:
      hasher_logger()->info("request succeeded");
      async_read_status = READ_SUCCEEDED;
      async_read_cv.notify_all();
      return;
    default:
      if (status >= REQUEST_FIRST_ERROR && status <= REQUEST_LAST_ERROR) {
        async_read_status = READ_FAILED_STATUS;
        async_read_cv.notify_all();
      }
      return;
  }
}
