#include "vemrafs/transfers/hasher_thread.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

std::atomic<HasherThread::Status> hasher_status{HasherThread::STOPPED};
std::unique_ptr<asio::io_context> hasher_context;
std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> hasher_work;
std::thread hasher_thread;
HasherReadRequests* read_requests = nullptr;
int change_listener = 0;

// The blocking read of the hasher's jobs; its requests are HASHER reads.
BlockingRead hasher_read;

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

// Reads [min, max) of the file into out through the blocking read (see
// BlockingRead::read), taking the file's lock for the call.
FileIOResult read_locked(BlockingRead* read, CacheFileRef& cf_ref, uint32_t drive_number, uint64_t min,
                         uint64_t max, uint8_t* out, uint64_t* out_count) {
  CacheFileLock lock = FileIO::acquire(cf_ref);
  FileIOResult result = read->read(cf_ref, &lock, drive_number, min, max, out, out_count);
  FileIO::release(&lock);
  return result;
}

// The hasher's blocking read, with the wait's limits as they are now:
// tests shorten them while the thread runs.
BlockingRead* hasher_read_now() {
  hasher_read.wait_limit_ms = HasherThread::read_wait_limit_ms;
  hasher_read.wait_slice_ms = HasherThread::read_wait_slice_ms;
  return &hasher_read;
}

// The same through the hasher's own blocking read.
FileIOResult async_read_blocking(CacheFileRef& cf_ref, uint32_t drive_number, uint64_t min, uint64_t max,
                                 uint8_t* out, uint64_t* out_count) {
  return read_locked(hasher_read_now(), cf_ref, drive_number, min, max, out, out_count);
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
  return HasherThread::hash_chunk(job->cf_ref, job->drive_number, job->chunk_index, hasher_read_now(),
                                  chunk_buffer, &job->md5);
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
    case HasherThread::OUTSIDE_CHANGED:
      hasher_logger()->warn("aborted blob:{}[{}] (its outside file changed)", blob, job->chunk_index);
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
    case HasherThread::OUTSIDE_CHANGED:  // chunk jobs only
      hasher_logger()->error("compute bfp failed blob:{} (read error)", blob);
      break;
  }
  io_context_post([job] { complete_fingerprint_job(job); });
}

// A whole frozen draft to hash (compute_frozen_draft), shared by the
// posting side and the two handlers. One dropped unanswered (the loop
// stopped before it ran) answers ABORTED from its destructor.
struct DraftJob {
  CacheFileRef cf_ref;
  uint64_t size = 0;
  HasherThread::DraftCallback callback;
  HasherThread::Result result = HasherThread::ABORTED;
  Allocator allocator;
  const BlobDraft* draft = nullptr;
  bool answered = false;

  DraftJob() = default;
  DraftJob(const DraftJob&) = delete;
  DraftJob& operator=(const DraftJob&) = delete;
  ~DraftJob() {
    if (cf_ref) FileIO::unref(&cf_ref, FileIO::NO_LOCK);
    if (!answered) {
      io_context_post([callback = std::move(callback)] { callback(HasherThread::ABORTED, nullptr); });
    }
  }
};

void complete_frozen_draft_job(const std::shared_ptr<DraftJob>& job) {
  job->answered = true;
  const HasherThread::Status status = hasher_status.load();
  const bool running = status == HasherThread::BUSY || status == HasherThread::WAITING_FOR_WORK;
  if (!running || job->result != HasherThread::HASHED) {
    job->callback(running ? job->result : HasherThread::ABORTED, nullptr);
    return;
  }
  job->callback(HasherThread::HASHED, job->draft);
}

void run_frozen_draft_job(const std::shared_ptr<DraftJob>& job) {
  ProfileScope scope("compute_frozen_draft_inner");
  const std::string blob = short_text(FileIO::get_blob_id(job->cf_ref));
  hasher_logger()->debug("hashing draft blob:{} ({} bytes)", blob, job->size);
  job->result = HasherThread::hash_frozen_draft(&job->allocator, job->cf_ref, job->size, &job->draft);
  if (job->result != HasherThread::HASHED) {
    hasher_logger()->warn("hashing draft blob:{} ended without its chunk ids (result {})", blob, int(job->result));
  }
  // Given back before the answer: a caller that refuses the draft deletes
  // its files, which an open reference would keep.
  FileIO::unref(&job->cf_ref, FileIO::NO_LOCK);
  io_context_post([job] { complete_frozen_draft_job(job); });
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
  hasher_read.requests = read_requests;
  hasher_read.requester = HASHER_REQUESTER;
  hasher_read.priority = HASHER_READ_PRIORITY;
  hasher_read.stamp_times = true;
  hasher_read.logger = hasher_logger();
  hasher_read.miss_prefix = "";
  hasher_read.wait_prefix = "hasher: ";
  hasher_read.progress_level = spdlog::level::info;
  hasher_read.stopping = [] { return hasher_status.load() == STOPPING; };
  hasher_read.reset();
  hasher_thread = std::thread(hasher_thread_run, hasher_context.get());
  if (read_requests != nullptr) change_listener = read_requests->add_change_listener();
}

void HasherThread::stop_thread() {
  if (hasher_status.load() == STOPPED && !hasher_thread.joinable()) return;
  hasher_status = STOPPING;
  hasher_read.wake();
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

void HasherThread::compute_frozen_draft(CacheFileRef cf_ref, uint64_t size, DraftCallback callback) {
  VEMRAFS_ASSERT_MSG(static_cast<bool>(cf_ref), "cf_ref");
  VEMRAFS_ASSERT_MSG(callback != nullptr, "callback != nullptr");
  auto job = std::make_shared<DraftJob>();
  job->cf_ref = std::move(cf_ref);
  job->size = size;
  job->callback = std::move(callback);
  const Status status = hasher_status.load();
  if (status == STOPPED || status == STOPPING || hasher_context == nullptr) {
    // Answered ABORTED on a later turn of the main loop (the destructor).
    return;
  }
  asio::post(*hasher_context, [job] { run_frozen_draft_job(job); });
}

void HasherThread::on_read_request_change(uint8_t requester, uint32_t id, uint8_t status) {
  hasher_read.on_change(requester, id, status);
}

// Before a chunk is hashed and once it is: bytes read while an outside
// file changed belong to neither its old nor its new content.
namespace {
bool outside_file_changed(CacheFileRef& cf_ref) {
  return FileIO::is_external(cf_ref) &&
         FileIO::check_outside_file(FileIO::get_blob_id(cf_ref)) != FileIO::OutsideChange::NONE;
}
}  // namespace

HasherThread::Result HasherThread::hash_chunk(CacheFileRef& cf_ref, uint32_t drive_number, int chunk_index,
                                              BlockingRead* read, uint8_t* buffer, Hash16* md5_out) {
  const uint64_t size = file_size_of(cf_ref);
  const uint64_t begin = uint64_t(chunk_index) * BlobDraft::CHUNK_SIZE;
  const uint64_t end = std::min(size, begin + BlobDraft::CHUNK_SIZE);
  if (begin >= end) return CHUNK_CHANGED;
  if (outside_file_changed(cf_ref)) return OUTSIDE_CHANGED;

  MD5 md5;
  MD5::init(&md5);
  for (uint64_t offset = begin; offset < end; offset += PIECE_SIZE) {
    if (read->stopping && read->stopping()) return ABORTED;
    const uint64_t piece_end = std::min(end, offset + PIECE_SIZE);
    uint64_t count = 0;
    FileIOResult result = read_locked(read, cf_ref, drive_number, offset, piece_end, buffer, &count);
    Result piece = result_of_read(result, count, piece_end - offset);
    if (piece != HASHED) return piece;
    ProfileScope update_scope("MD5::update");
    MD5::update(&md5, buffer, count);
  }
  if (outside_file_changed(cf_ref)) return OUTSIDE_CHANGED;
  MD5::finalize(&md5, md5_out);
  return HASHED;
}

HasherThread::Result HasherThread::hash_frozen_draft(Allocator* allocator, CacheFileRef& cf_ref, uint64_t size,
                                                     const BlobDraft** out) {
  if (file_size_of(cf_ref) != size) return CHUNK_CHANGED;
  // No sink: a byte the cache lacks fails the read at once.
  BlockingRead read;
  read.logger = hasher_logger();
  // On the hasher thread a stop ends the hash at its next piece.
  read.stopping = [] { return hasher_status.load() == STOPPING; };
  std::vector<uint8_t> buffer(PIECE_SIZE);
  BlobDraftBuilder draft(allocator, false, {});
  draft.set_flags(BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN);
  draft.set_file_size(size);
  const uint64_t chunks = BlobDraft::num_chunks(size);
  for (uint64_t i = 0; i < chunks; ++i) {
    if (frozen_draft_chunk_hook) frozen_draft_chunk_hook(FileIO::get_blob_id(cf_ref), i);
    Hash16 id{};
    Result result = hash_chunk(cf_ref, 0, static_cast<int>(i), &read, buffer.data(), &id);
    if (result != HASHED) return result;
    draft.set_chunk(static_cast<int>(i), id, false);
  }
  if (file_size_of(cf_ref) != size) return CHUNK_CHANGED;
  *out = draft.finish();
  return HASHED;
}
