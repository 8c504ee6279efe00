// Log shipping: the daemon's log records copied, as they are written, to
// the outside log-ingestion service. A sink on every named logger hands
// each record to AxiomLogger::queue_log, which copies it onto a queue; one
// sender thread takes batches of up to AXIOM_BATCH_LIMIT records at most
// once per AXIOM_SEND_INTERVAL, turns them into JSON objects (log_to_json)
// and POSTs each batch to the ingest endpoint (send_batch). A failed batch
// is not retried; the sender then backs off (rate_limit_state.h), and the
// batches it takes while the backoff lasts are dropped. Stopping sends
// what is left at once.
//
// Monitoring::start and Monitoring::stop (monitoring.h) run all of this for
// the program; tests drive an AxiomLogger of their own with a clock they
// step by hand.
//
// Thread safety: queue_log may be called from any thread at any time; start
// and stop from one controlling thread. The queue is guarded by a mutex
// that is never held while JSON is built or a request is sent. Everything
// the shipping code reports about itself goes to the logger "axiom_unsafe",
// which never gets the shipping sink, so nothing it says is shipped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/net_monitoring/axiom_config.h"
#include "common/net_monitoring/rate_limit_state.h"
#include "common/net_monitoring/shipping_clock.h"

// Records below this level are not shipped; the shipping sink has it too.
inline constexpr spdlog::level::level_enum axiom_log_level = spdlog::level::debug;

// A record is queued only while fewer than this many wait, and only while
// the waiting records' texts (message and logger name) and it stay within
// this many bytes: records of outside text can be long.
inline constexpr size_t AXIOM_QUEUE_LIMIT = 100000;
inline constexpr size_t AXIOM_QUEUE_BYTE_LIMIT = 64u << 20;
// A producer wakes the sender whenever the queue holds this many after its
// append (and for every error or critical record).
inline constexpr size_t AXIOM_WAKE_THRESHOLD = 4500;
// Records taken from the queue for one batch.
inline constexpr size_t AXIOM_BATCH_LIMIT = 5000;
// Least time between two sends, and the longest single wait of the sender.
inline constexpr std::chrono::seconds AXIOM_SEND_INTERVAL{1};
// A record's estimated share of a body: its message and logger name plus
// this many bytes.
inline constexpr size_t AXIOM_RECORD_OVERHEAD = 500;
// The estimated size of one batch stays at or below this.
inline constexpr size_t AXIOM_ESTIMATE_CAP = 41943040;  // 40 MiB
// A serialised body above this is dropped without being sent.
inline constexpr size_t AXIOM_BODY_CAP = 52428800;  // 50 MiB
// Limits of one POST: the whole transfer, the connection, and TCP
// keep-alive (idle time before probes, time between probes).
inline constexpr std::chrono::seconds AXIOM_SEND_TIMEOUT{60};
inline constexpr std::chrono::seconds AXIOM_CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds AXIOM_KEEPALIVE_IDLE{30};
inline constexpr std::chrono::seconds AXIOM_KEEPALIVE_INTERVAL{15};

// The logger that the shipping code reports on; never shipped.
inline constexpr char AXIOM_UNSAFE_LOGGER_NAME[] = "axiom_unsafe";
extern std::shared_ptr<spdlog::logger> unsafe_axiom_logger;

// One queued record, copied out of the logging library's message.
struct ThreadSafeLog {
  int level = 0;                               // the library's level: 0 trace ... 5 critical
  std::chrono::system_clock::time_point time;  // when the record was made
  std::string logger_name;
  std::string message;   // the formatted text
  std::string trace_id;  // of the writing thread's context; always empty here
                         // (see log_to_json)
  std::string span_id;
};

// The JSON object of one record: "_time" (UTC, nanoseconds, e.g.
// "1970-01-01T00:00:01.500000000Z"), "severity", "logger", "message",
// "user_id", "version", "platform", "app_session_id", and "trace_id" and
// "span_id" when trace_id is not empty. The logging library keeps no
// per-thread context, so trace_id is never set and neither member appears.
nlohmann::json log_to_json(const ThreadSafeLog& record, const std::string& user_id, const std::string& session_id);

// POSTs the objects as one JSON array to the config's ingest URL. True when
// the service accepted them (status 200 to 299) or there were none. False,
// without a request, while rate_limit's backoff lasts, when a text is not
// valid UTF-8 or when the body exceeds AXIOM_BODY_CAP (neither counts as a
// failure); false after a transfer error or another status, which counts
// as a failure and opens the backoff. Reports on unsafe_axiom_logger.
bool send_batch(const std::vector<nlohmann::json>& objects, const AxiomConfig& config,
                RateLimitState& rate_limit = rate_limit_state);

// A new session id: 32 random lower-case hexadecimal digits in the
// 8-4-4-4-12 grouping. Not thread-safe: Monitoring::start calls it.
std::string generate_session_id();

class AxiomLogger {
 public:
  // Sends are spaced and backed off on clock, with rate_limit's state;
  // both must outlive the logger.
  explicit AxiomLogger(ShippingClock& clock = steady_shipping_clock(), RateLimitState& rate_limit = rate_limit_state);
  // Ends a sender still running (it first sends what is queued).
  ~AxiomLogger();

  AxiomLogger(const AxiomLogger&) = delete;
  AxiomLogger& operator=(const AxiomLogger&) = delete;

  // Where batches go and the ids every record carries.
  // REQUIRES: the sender is not running.
  void configure(const AxiomConfig& config, const std::string& session_id, const std::string& user_id);

  // Starts the sender thread; does nothing when it runs already.
  void start();

  // Stops the sender: it sends what is queued, batch after batch without
  // the interval, and ends; then whatever is still queued is sent from the
  // calling thread (flush_remaining_logs). Records written from now on are
  // dropped. Safe without a start.
  void stop();

  // The producer side, called by the shipping sink on the thread that
  // logs: copies the record, its private text replaced (shipped_text in
  // common/logging.h), onto the queue unless stopping, the record is
  // below axiom_log_level, or AXIOM_QUEUE_LIMIT records wait. Records
  // written while a batch is being sent are queued like any other.
  void queue_log(const spdlog::details::log_msg& record);

  // Sends everything still queued from the calling thread, in batches of
  // AXIOM_BATCH_LIMIT; results are ignored. REQUIRES: the sender has ended.
  void flush_remaining_logs();

  bool running() const { return sender_thread_.joinable(); }
  const std::string& session_id() const { return session_id_; }
  const std::string& user_id() const { return user_id_; }

 private:
  // The sender thread's body.
  void run();
  // Waits until stop is asked, a producer wakes the sender, or
  // AXIOM_SEND_INTERVAL has passed since the wait began.
  void wait_for_work(std::unique_lock<std::mutex>& lock);
  // Moves up to AXIOM_BATCH_LIMIT records from the front of the queue.
  void take_batch(std::vector<ThreadSafeLog>* batch);
  // Turns the batch into objects while the estimated size allows; the
  // records left out go back to the end of the queue.
  void build_objects(std::vector<ThreadSafeLog>* batch, std::vector<nlohmann::json>* objects);

  AxiomConfig config_;
  std::string session_id_;
  std::string user_id_;
  std::thread sender_thread_;

  ShippingClock& clock_;
  RateLimitState& rate_limit_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ThreadSafeLog> queue_;  // guarded by mutex_; oldest first
  size_t queued_bytes_ = 0;          // guarded by mutex_; the queued records' texts
  bool wake_requested_ = false;      // guarded by mutex_; a producer asked the sender to look
  std::atomic<bool> should_stop_{false};
};

// The program's shipping instance, made on first use with a default
// config and the steady clock.
AxiomLogger* get_axiom_logger();
// The same instance, for holders that may outlive the first caller (the
// shipping sink on every logger).
std::shared_ptr<AxiomLogger> get_shared_axiom_logger();
