/*
 * Ships log records to the log service as JSON batches from a background thread. queue_log copies
 * a record into a bounded queue under mutex_; run waits for the interval or a wake-up, takes a
 * batch, and releases the lock before building and posting it. A batch that fails to send is
 * dropped, not queued again. configure must come before start, because the sender reads the
 * settings without a lock. stop ends the thread and then sends whatever is left from the calling
 * thread.
 */
#include "common/net_monitoring/axiom_logger.h"

#include <curl/curl.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <utility>

#include "abstract/base/defer.h"
#include "common/logging.h"
#include "common/net_monitoring/axiom_ingest.h"
#include "common/net_monitoring/crash_report.h"
#include "common/private_log_text.h"

std::shared_ptr<spdlog::logger> unsafe_axiom_logger = create_logger(AXIOM_UNSAFE_LOGGER_NAME);

namespace {

using nlohmann::json;

constexpr int64_t NANOS_PER_SECOND = 1000000000;
constexpr size_t BYTES_PER_MIB = 1048576;
constexpr size_t BYTES_PER_KIB = 1024;

std::string format_time(std::chrono::system_clock::time_point time) {
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Division truncates towards zero, so times before 1970 need the correction below. For
  // -1500000000 ns it gives -1 s and -500000000 ns, corrected to -2 s and 500000000 ns:
  // 1969-12-31T23:59:58.500000000Z.
  int64_t seconds = nanos / NANOS_PER_SECOND;
  int64_t fraction = nanos % NANOS_PER_SECOND;
  if (fraction < 0) {  // before the epoch: whole seconds round down
    fraction += NANOS_PER_SECOND;
    --seconds;
  }
  time_t whole = static_cast<time_t>(seconds);
  struct tm utc;
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(fraction));
  return text;
}

// libcurl's write callback, which may run several times for one response. Returning anything but
// the full byte count would make libcurl abort the transfer.
size_t append_to_string(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Chooses only the wording of the log line in send_batch. A transfer that got no HTTP answer has
// status 0 and so does not count here.
bool is_server_trouble(long status) { return status == 429 || status >= 500; }

// POSTs body to url; the response body goes into *response. Returns the
// transfer's result and, in *status, the HTTP status (0 without one).
CURLcode post_body(CURL* curl, const std::string& url, curl_slist* headers, const std::string& body,
                   std::string* response, long* status) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so body must outlive the transfer. The explicit
  // size below spares it from looking for a terminating zero.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(AXIOM_SEND_TIMEOUT.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(AXIOM_CONNECT_TIMEOUT.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(AXIOM_KEEPALIVE_IDLE.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(AXIOM_KEEPALIVE_INTERVAL.count()));
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  // The sender is one thread of many: the library must not touch signals.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode result = curl_easy_perform(curl);
  *status = 0;
  if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  return result;
}

// What a queued record counts against AXIOM_QUEUE_BYTE_LIMIT.
size_t record_bytes(const ThreadSafeLog& record) { return record.message.size() + record.logger_name.size(); }

}  // namespace

json log_to_json(const ThreadSafeLog& record, const std::string& user_id, const std::string& session_id) {
  spdlog::string_view_t severity = spdlog::level::to_string_view(static_cast<spdlog::level::level_enum>(record.level));
  json object = {{"_time", format_time(record.time)},
                 {"severity", std::string(severity.data(), severity.size())},
                 {"logger", record.logger_name},
                 {"message", record.message},
                 {"user_id", user_id},
                 {"version", get_version_string()},
                 {"platform", get_os_name()},
                 {"app_session_id", session_id}};
  // Records from queue_log carry no trace id, so both fields are left out rather than sent empty.
  if (!record.trace_id.empty()) {
    object["trace_id"] = record.trace_id;
    object["span_id"] = record.span_id;
  }
  return object;
}

// Returns true only for an empty batch or a 2xx answer. Callers do not retry, so false means the
// batch is lost.
bool send_batch(const std::vector<json>& objects, const AxiomConfig& config, RateLimitState& rate_limit) {
  if (objects.empty()) return true;
  // A send skipped during the backoff is not recorded as another failure.
  if (!rate_limit.should_send()) {
    unsafe_axiom_logger->warn("[axiom] Skipping send due to rate limiting backoff");
    return false;
  }
  std::string url = axiom_ingest_url(config.endpoint, config.dataset);
  CURL* curl = curl_easy_init();
  if (!curl) {
    unsafe_axiom_logger->error("[axiom] curl_easy_init failed");
    rate_limit.record_failure();
    return false;
  }
  DEFER { curl_easy_cleanup(curl); };
  curl_slist* headers = axiom_ingest_headers(config.token);
  DEFER { curl_slist_free_all(headers); };

  std::string body;
  // A body that cannot be serialised or is too large is the batch's fault, not the service's, so
  // neither case touches the rate limit.
  if (!serialize_ingest_json(json(objects), &body)) {
    unsafe_axiom_logger->error("failed to serialize payload");
    return false;
  }
  if (body.size() > AXIOM_BODY_CAP) {
    unsafe_axiom_logger->error("[axiom] Payload too large: {}MB, dropping batch", body.size() / BYTES_PER_MIB);
    return false;
  }

  std::string response;
  long status = 0;
  CURLcode result = post_body(curl, url, headers, body, &response, &status);
  if (result == CURLE_OK && status >= 200 && status <= 299) {
    rate_limit.record_success();
    unsafe_axiom_logger->trace("[axiom] Successfully sent batch of {} logs ({}KB)", objects.size(),
                               body.size() / BYTES_PER_KIB);
    return true;
  }
  rate_limit.record_failure();
  if (is_server_trouble(status)) {
    unsafe_axiom_logger->warn("[axiom] Rate limited or server error: curl={} http={}, backing off",
                              static_cast<int>(result), status);
  } else {
    unsafe_axiom_logger->error("[axiom] batch send failed: curl={} http={} resp={}", static_cast<int>(result), status,
                               response);
  }
  unsafe_axiom_logger->debug("[axiom] payload_size={}B dataset={} url={}", body.size(), config.dataset, url);
  return false;
}

std::string generate_session_id() {
  static std::mt19937 engine{std::random_device{}()};
  static std::uniform_int_distribution<int> digit(0, 15);
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 32; ++i) {
    // i counts hex digits, not characters, which gives groups of 8-4-4-4-12: 32 digits and 4
    // hyphens fill the 36 reserved characters. All digits are random; none marks a UUID version.
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += HEX_DIGITS[digit(engine)];
  }
  return id;
}

// Both objects are only referenced, so they must outlive the logger and its thread.
AxiomLogger::AxiomLogger(ShippingClock& clock, RateLimitState& rate_limit) : clock_(clock), rate_limit_(rate_limit) {}

AxiomLogger::~AxiomLogger() {
  if (!running()) return;
  {
    // Setting the flag under the mutex closes the gap between the sender's check of it and its
    // going to sleep; otherwise the notification could fall in between and be missed.
    std::lock_guard<std::mutex> lock(mutex_);
    should_stop_ = true;
  }
  cv_.notify_all();
  // The sender drains the queue before it returns, so this can last for several sends.
  sender_thread_.join();
}

void AxiomLogger::configure(const AxiomConfig& config, const std::string& session_id, const std::string& user_id) {
  config_ = config;
  session_id_ = session_id;
  user_id_ = user_id;
}

void AxiomLogger::start() {
  if (running()) return;
  // Cleared so that a stopped logger can be started again.
  should_stop_ = false;
  sender_thread_ = std::thread([this] { run(); });
}

void AxiomLogger::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    should_stop_ = true;
  }
  cv_.notify_all();
  if (running()) sender_thread_.join();
  // Runs after the join, so no other thread is sending. It matters most when the sender was never
  // started and the queue is still full of records.
  flush_remaining_logs();
}

void AxiomLogger::queue_log(const spdlog::details::log_msg& record) {
  // An early exit before any copying; the flag is tested again under the lock because a stop may
  // come in between.
  if (should_stop_) return;
  if (record.level < axiom_log_level) return;
  ThreadSafeLog log;
  log.level = record.level;
  log.time = record.time;
  // The record's text views are valid only during this call, so the queue needs its own copies.
  log.logger_name.assign(record.logger_name.data(), record.logger_name.size());
  // Names and paths of the user's files stay on this machine.
  spdlog::string_view_t text = shipped_text(record);
  log.message.assign(text.data(), text.size());
  // trace_id and span_id stay empty: the logging library keeps no
  // per-thread context to take them from.
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t bytes = record_bytes(log);
    // A full queue drops the new record silently and keeps the older ones.
    if (should_stop_ || queue_.size() >= AXIOM_QUEUE_LIMIT || queued_bytes_ + bytes > AXIOM_QUEUE_BYTE_LIMIT) return;
    queued_bytes_ += bytes;
    queue_.push_back(std::move(log));
    wake = record.level > spdlog::level::warn || queue_.size() >= AXIOM_WAKE_THRESHOLD;
    if (wake) wake_requested_ = true;
  }
  if (wake) cv_.notify_one();
}

// The caller holds the lock. The loop rechecks its conditions after each wake-up, so a spurious
// one does not end the wait; clearing the request makes each one count once.
void AxiomLogger::wait_for_work(std::unique_lock<std::mutex>& lock) {
  ShippingClock::TimePoint deadline = clock_.now() + AXIOM_SEND_INTERVAL;
  while (!should_stop_ && !wake_requested_ && clock_.now() < deadline) clock_.wait_until(cv_, lock, deadline);
  wake_requested_ = false;
}

void AxiomLogger::take_batch(std::vector<ThreadSafeLog>* batch) {
  while (batch->size() < AXIOM_BATCH_LIMIT && !queue_.empty()) {
    queued_bytes_ -= record_bytes(queue_.front());
    batch->push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void AxiomLogger::build_objects(std::vector<ThreadSafeLog>* batch, std::vector<json>* objects) {
  size_t estimate = 0;
  size_t taken = 0;
  for (; taken < batch->size(); ++taken) {
    const ThreadSafeLog& record = (*batch)[taken];
    size_t size = record.message.size() + record.logger_name.size() + AXIOM_RECORD_OVERHEAD;
    // The first record is always taken, even above the cap; otherwise it would be requeued
    // forever. With a cap of 100 and sizes 60, 30 and 20, the sum reaches 90, the third would make
    // 110, and it goes back to the queue.
    if (estimate + size > AXIOM_ESTIMATE_CAP && !objects->empty()) {
      unsafe_axiom_logger->debug("[axiom] Truncating batch at {} logs due to size limit", objects->size());
      break;
    }
    estimate += size;
    objects->push_back(log_to_json(record, user_id_, session_id_));
  }
  if (taken == batch->size()) return;
  // The rest goes behind whatever was queued meanwhile, even past the
  // queue limit: it was admitted once already.
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = taken; i < batch->size(); ++i) {
    queued_bytes_ += record_bytes((*batch)[i]);
    queue_.push_back(std::move((*batch)[i]));
  }
}

void AxiomLogger::run() {
  std::vector<ThreadSafeLog> batch;
  std::vector<json> objects;
  batch.reserve(AXIOM_BATCH_LIMIT);
  objects.reserve(AXIOM_BATCH_LIMIT);
  ShippingClock::TimePoint last_send = clock_.now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wait_for_work(lock);
    // Stopping alone does not end the thread: batches are still taken until the queue is empty.
    if (should_stop_ && queue_.empty()) return;
    ShippingClock::TimePoint now = clock_.now();
    // A wake-up sends early only if a full interval has passed since the last success. With an
    // interval of 10 s and a success at 100, an error queued at 103 is not sent yet and the wait
    // restarts until 113; one queued at 113 after an idle spell goes out at once.
    if (queue_.empty() || (now - last_send < AXIOM_SEND_INTERVAL && !should_stop_)) continue;
    take_batch(&batch);
    // Sending may block on the network, so the lock is released to let queue_log go on.
    lock.unlock();

    build_objects(&batch, &objects);
    bool sent = send_batch(objects, config_, rate_limit_);
    if (sent) {
      if (!should_stop_) unsafe_axiom_logger->trace("[axiom] Successfully processed {} logs in batch", objects.size());
      last_send = now;
    } else {
      // The batch is dropped; the next one may be taken at once (and is
      // dropped too while the backoff lasts).
      if (!should_stop_) unsafe_axiom_logger->error("Failed to send {} logs", objects.size());
      last_send = now - AXIOM_SEND_INTERVAL;
    }
    batch.clear();
    objects.clear();
    lock.lock();
  }
}

void AxiomLogger::flush_remaining_logs() {
  std::deque<ThreadSafeLog> remaining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the queue in one step, so the sends below run without the lock.
    remaining.swap(queue_);
    queued_bytes_ = 0;
  }
  std::vector<json> objects;
  objects.reserve(AXIOM_BATCH_LIMIT);
  for (const ThreadSafeLog& record : remaining) {
    objects.push_back(log_to_json(record, user_id_, session_id_));
    if (objects.size() == AXIOM_BATCH_LIMIT) {
      send_batch(objects, config_, rate_limit_);
      objects.clear();
    }
  }
  // Sends the incomplete last batch. With a limit of 100, 250 records go out as 100, 100 and 50;
  // if nothing is left over, send_batch returns at once for the empty list.
  send_batch(objects, config_, rate_limit_);
}

std::shared_ptr<AxiomLogger> get_shared_axiom_logger() {
  static std::shared_ptr<AxiomLogger> instance = std::make_shared<AxiomLogger>();
  return instance;
}

// The plain pointer does not extend the logger's life; a caller that may outlast the static
// instance should hold the shared pointer instead.
AxiomLogger* get_axiom_logger() { return get_shared_axiom_logger().get(); }
