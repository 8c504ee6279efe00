/*
 * Follows a log record from its JSON form, through a single HTTP post, to the background sender
 * that batches and spaces the posts. A local capture server records what arrives, and a manual
 * clock stands in for time, so waits can be checked to the nanosecond. SendBatchTest calls
 * send_batch directly; AxiomLoggerTest adds a shipper that shares its clock, rate limit state and
 * config. The shipper tests mostly start the sender, queue records, move the clock, wait until the
 * sender waits again, and only then read the server's requests.
 */
#include "common/net_monitoring/axiom_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/net_monitoring/crash_child.h"
#include "common/net_monitoring/crash_report.h"
#include "common/net_monitoring/manual_clock.h"
#include "common/net_monitoring/rate_limit_state.h"
#include "support/log_capture.h"

namespace {

using crash_test::CaptureServer;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A server that never answers in time is a failed test, not a hung one.
constexpr auto REQUEST_WAIT_LIMIT = std::chrono::seconds(30);

// Logger name and message are fixed so that tests can spell out the whole JSON. The cast is needed
// because the system clock's own duration type need not be nanoseconds.
ThreadSafeLog record_at(nanoseconds since_epoch, int level = spdlog::level::info) {
  ThreadSafeLog record;
  record.level = level;
  record.time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  record.logger_name = "drive";
  record.message = "drive-3 mounted";
  return record;
}

TEST(LogToJson, OneObjectWithSortedMembersAndNanosecondTime) {
  std::string version = get_version_string();
  // 1500 ms must come out as second 01 with nine decimals, and spdlog's warn as "warning". The
  // exact text also shows that a record without a trace id has no trace members.
  EXPECT_EQ(log_to_json(record_at(milliseconds(1500), spdlog::level::warn), "user-7", "session-1").dump(),
            R"({"_time":"1970-01-01T00:00:01.500000000Z","app_session_id":"session-1","logger":"drive",)"
            R"("message":"drive-3 mounted","platform":"linux","severity":"warning","user_id":"user-7","version":")" +
                version + R"("})");

  // The times cover the epoch itself, a single nanosecond that needs eight leading zeros, and the
  // last nanosecond of 29 February 2000, a leap day in a century year.
  struct Case {
    nanoseconds since_epoch;
    const char* time;
  } times[] = {
      {nanoseconds(0), "1970-01-01T00:00:00.000000000Z"},
      {seconds(1797228436) + nanoseconds(1), "2026-12-14T06:07:16.000000001Z"},
      {seconds(951868799) + nanoseconds(999999999), "2000-02-29T23:59:59.999999999Z"},
  };
  for (const Case& c : times) {
    EXPECT_EQ(log_to_json(record_at(c.since_epoch), "", "")["_time"], c.time);
  }
  // Indexed by spdlog's numeric level, from trace = 0 to critical = 5.
  const char* severities[] = {"trace", "debug", "info", "warning", "error", "critical"};
  for (int level = 0; level < 6; ++level) {
    EXPECT_EQ(log_to_json(record_at(nanoseconds(0), level), "", "")["severity"], severities[level]);
  }

  // With a trace id, the span id comes along even when empty.
  ThreadSafeLog traced = record_at(nanoseconds(0));
  traced.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  json object = log_to_json(traced, "", "");
  EXPECT_EQ(object["trace_id"], traced.trace_id);
  EXPECT_EQ(object["span_id"], "");
  EXPECT_FALSE(log_to_json(record_at(nanoseconds(0)), "", "").contains("span_id"));
}

// The process's environment must not send the test's requests elsewhere.
void clear_proxy_variables() {
  for (const char* name : crash_test::CLEARED_VARIABLES) unsetenv(name);
}

// The messages of one captured batch, in order.
std::vector<std::string> messages(const CaptureServer::Request& request) {
  std::vector<std::string> texts;
  // Parsing the whole body means that a body which is not valid JSON throws and fails the test.
  for (const json& object : json::parse(request.body)) texts.push_back(object["message"].get<std::string>());
  return texts;
}

class SendBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxy_variables();
    ASSERT_TRUE(server_.start());
    config_.token = "test-token";
    config_.dataset = "vemrafs-dev";
    // Read only after start() has succeeded, when the server has its address.
    config_.endpoint = server_.endpoint();
  }

  // Every record gets the same time and ids, so two calls with the same texts give equal objects.
  // The check of the exact request body relies on that.
  std::vector<json> batch(std::vector<std::string> texts) {
    std::vector<json> objects;
    for (std::string& text : texts) {
      ThreadSafeLog record = record_at(seconds(1));
      record.message = std::move(text);
      objects.push_back(log_to_json(record, "user-7", "session-1"));
    }
    return objects;
  }

  bool send(const std::vector<std::string>& texts) { return send_batch(batch(texts), config_, rate_limit_); }

  // Time until the backoff lets the next batch through.
  nanoseconds backoff_left() const {
    // Both values are ticks of the manual clock, so real time plays no part. The result is zero or
    // negative once the wait is over.
    return nanoseconds(rate_limit_.next_allowed.load() - clock_.now().time_since_epoch().count());
  }

  CaptureServer server_{204};
  ManualClock clock_;
  // Built from clock_, so it must stay declared after it: members are initialised in declaration
  // order.
  RateLimitState rate_limit_{clock_};
  AxiomConfig config_;
  // send_batch reports its own outcome on this logger, which lets tests check drops and refusals
  // that never reach the server.
  LogCapture unsafe_{spdlog::get("axiom_unsafe")};
};

TEST_F(SendBatchTest, PostsOneArrayToTheIngestUrl) {
  EXPECT_TRUE(send_batch({}, config_, rate_limit_));  // nothing to send, nothing sent
  ASSERT_TRUE(send({"first", "second"}));
  // A trailing slash on the endpoint must not lead to a double slash: both requests are expected
  // to have the same target.
  config_.endpoint += "/";
  ASSERT_TRUE(send({"third"}));

  std::vector<CaptureServer::Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const CaptureServer::Request& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/datasets/vemrafs-dev/ingest");
    ASSERT_NE(request.header("authorization"), nullptr);
    EXPECT_EQ(*request.header("authorization"), "Bearer test-token");
    ASSERT_NE(request.header("content-type"), nullptr);
    EXPECT_EQ(*request.header("content-type"), "application/json");
  }
  EXPECT_EQ(messages(requests[0]), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(requests[0].body, json(batch({"first", "second"})).dump());  // compact
  // The last send was "third" alone, hence 1 log. Its body is far below 1024 bytes, which the
  // message rounds down to 0KB.
  EXPECT_EQ(unsafe_.messages(spdlog::level::trace).back(), "[axiom] Successfully sent batch of 1 logs (0KB)");
}

TEST_F(SendBatchTest, BackoffDoublesAfterEachFailureAndASuccessResetsIt) {
  server_.set_reply(503);
  // Each round fails once, then tries again one nanosecond early and is held back. The last
  // nanosecond opens the way for the next round, so the waits are 1, 2 and 4 s.
  for (seconds wait : {seconds(1), seconds(2), seconds(4)}) {
    SCOPED_TRACE(wait.count());
    size_t sent_before = server_.requests().size();
    EXPECT_FALSE(send({"record"}));
    ASSERT_EQ(server_.requests().size(), sent_before + 1);
    EXPECT_EQ(backoff_left(), wait);
    // Nothing goes out until the wait is over.
    clock_.advance(wait - nanoseconds(1));
    // An attempt held back by the backoff returns false but is not a new failure; if it were, the
    // next wait would grow by more than a doubling.
    EXPECT_FALSE(send({"record"}));
    EXPECT_EQ(server_.requests().size(), sent_before + 1);
    clock_.advance(nanoseconds(1));
  }
  EXPECT_EQ(unsafe_.messages(spdlog::level::warn),
            (std::vector<std::string>{"[axiom] Rate limited or server error: curl=0 http=503, backing off",
                                      "[axiom] Skipping send due to rate limiting backoff",
                                      "[axiom] Rate limited or server error: curl=0 http=503, backing off",
                                      "[axiom] Skipping send due to rate limiting backoff",
                                      "[axiom] Rate limited or server error: curl=0 http=503, backing off",
                                      "[axiom] Skipping send due to rate limiting backoff"}));

  server_.set_reply(200);
  // The loop ended exactly when the 4 s wait ran out, so this batch is let through.
  EXPECT_TRUE(send({"record"}));
  EXPECT_EQ(rate_limit_.consecutive_failures.load(), 0);
  server_.set_reply(429);
  EXPECT_FALSE(send({"record"}));
  // A fourth failure in a row would have meant 8 s; after the success the count starts again at 1
  // s.
  EXPECT_EQ(backoff_left(), seconds(1));

  // The whole schedule: doubling up to 32 s, then 60 s for good.
  const int schedule[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  // Sets the count directly rather than failing nine times. The sixth failure gives 32 s; the
  // seventh gives 60 s, not 64.
  for (int n = 1; n <= 9; ++n) {
    rate_limit_.consecutive_failures = n;
    EXPECT_EQ(rate_limit_.get_backoff_delay(), seconds(schedule[n - 1])) << n;
  }
}

TEST_F(SendBatchTest, RefusedBatchLogsTheAnswerAndBacksOff) {
  std::string closed_endpoint;
  {
    // Lives only in this block: once it is destroyed, its endpoint is one where connections are
    // refused. curl reports that as error 7, with HTTP status 0 because no answer came.
    CaptureServer closed;
    ASSERT_TRUE(closed.start());
    closed_endpoint = closed.endpoint();
  }
  struct Case {
    const char* name;
    bool reachable;
    std::string error;
  } cases[] = {
      {"client error", true, R"([axiom] batch send failed: curl=0 http=400 resp={"message":"invalid dataset"})"},
      {"connection refused", false, "[axiom] batch send failed: curl=7 http=0 resp="},
  };
  server_.set_reply(400, R"({"message":"invalid dataset"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsafe_.clear();
    // Clears the failure left by the case before. Without both lines its 1 s backoff would hold
    // this case's batch back, and the expected error would not be logged.
    rate_limit_.record_success();
    rate_limit_.next_allowed = clock_.now().time_since_epoch().count();
    // The endpoint is not put back afterwards, so the unreachable case has to come last.
    if (!c.reachable) config_.endpoint = closed_endpoint;
    EXPECT_FALSE(send({"record"}));
    EXPECT_EQ(unsafe_.messages(spdlog::level::err), (std::vector<std::string>{c.error}));
    std::vector<std::string> debug = unsafe_.messages(spdlog::level::debug);
    ASSERT_EQ(debug.size(), 1u);
    // The size itself is not compared, as the body contains the version string, whose length can
    // differ between builds.
    EXPECT_EQ(debug[0].rfind("[axiom] payload_size=", 0), 0u) << debug[0];
    EXPECT_NE(debug[0].find("B dataset=vemrafs-dev url=" + config_.endpoint + "/v1/datasets/vemrafs-dev/ingest"),
              std::string::npos)
        << debug[0];
    EXPECT_EQ(rate_limit_.consecutive_failures.load(), 1);
    EXPECT_EQ(backoff_left(), seconds(1));
  }
}

TEST_F(SendBatchTest, UnsendableBatchDroppedWithoutBackoff) {
  // The first text alone is as long as the cap, so the JSON around it takes the body over. In the
  // second, the bytes 0xff and 0xfe can never occur in UTF-8.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"body above 50 MiB", std::string(AXIOM_BODY_CAP, 'x'), "[axiom] Payload too large: 50MB, dropping batch"},
      {"invalid UTF-8", "drive \xff\xfe", "failed to serialize payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsafe_.clear();
    EXPECT_FALSE(send({c.text}));
    EXPECT_EQ(unsafe_.messages(spdlog::level::err), (std::vector<std::string>{c.error}));
    // The fault lies in the batch and not in the service, so no failure is counted and the next
    // batch may go at once.
    EXPECT_EQ(rate_limit_.consecutive_failures.load(), 0);
    EXPECT_TRUE(rate_limit_.should_send());
  }
  EXPECT_TRUE(server_.requests().empty());
}

// A shipping instance of the test's own, on a clock the test moves.
class AxiomLoggerTest : public SendBatchTest {
 protected:
  void SetUp() override {
    // The base must run first: it starts the server and fills in the config that is passed to the
    // shipper here.
    SendBatchTest::SetUp();
    shipper_ = std::make_unique<AxiomLogger>(clock_, rate_limit_);
    shipper_->configure(config_, "session-1", "user-7");
  }
  // Destroys the shipper while the clock, rate limit state and server it works with still exist.
  void TearDown() override { shipper_.reset(); }

  // Starts the sender and returns once it waits: its spacing counts from
  // the clock's time then.
  void start() {
    shipper_->start();
    ASSERT_TRUE(clock_.await_sender_waiting());
  }

  void log(const std::string& text, spdlog::level::level_enum level = spdlog::level::info) {
    // A log_msg only views its text, and many callers pass a temporary, so the text is valid just
    // for the duration of this call.
    shipper_->queue_log(spdlog::details::log_msg("drive", level, text));
  }

  // Lets time pass and returns once the sender has done what was due.
  void advance(nanoseconds step) {
    clock_.advance(step);
    ASSERT_TRUE(clock_.await_sender_waiting());
  }

  std::vector<size_t> batch_sizes() {
    std::vector<size_t> sizes;
    for (const CaptureServer::Request& request : server_.requests()) sizes.push_back(json::parse(request.body).size());
    return sizes;
  }

  // Every message received, in order.
  std::vector<std::string> received() {
    // Requests that the server answered with an error count too: a message refused with 503 still
    // appears here.
    std::vector<std::string> all;
    for (const CaptureServer::Request& request : server_.requests()) {
      for (std::string& text : messages(request)) all.push_back(std::move(text));
    }
    return all;
  }

  std::unique_ptr<AxiomLogger> shipper_;
};

// Each text is different, so a comparison with received() shows a lost, repeated or reordered
// record.
std::vector<std::string> numbered(int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back("record " + std::to_string(i));
  return texts;
}

TEST_F(AxiomLoggerTest, BatchesOfFiveThousandOneSecondApart) {
  start();
  // 12000 records make batches of 5000, 5000 and 2000, expected at 1, 2 and 3 s on the manual
  // clock.
  for (const std::string& text : numbered(12000)) log(text);
  ASSERT_TRUE(clock_.await_sender_waiting());  // woken by the full queue, nothing sent yet
  EXPECT_TRUE(server_.requests().empty());

  advance(seconds(1));
  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{5000}));
  // At 1.999 s, one millisecond short of the spacing, the second batch must still be held.
  advance(milliseconds(999));
  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{5000}));
  advance(milliseconds(1));
  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{5000, 5000}));
  advance(seconds(1));
  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{5000, 5000, 2000}));
  EXPECT_EQ(received(), numbered(12000));
}

TEST_F(AxiomLoggerTest, ErrorRecordWakesTheSenderButKeepsTheSpacing) {
  start();
  log("first");
  advance(seconds(1));
  ASSERT_EQ(server_.requests().size(), 1u);

  // Half a second after that send: the sender wakes at once (its next wait
  // runs from now), yet sends nothing before a second has passed.
  advance(milliseconds(500));
  log("failure", spdlog::level::err);
  ShippingClock::TimePoint deadline;
  ASSERT_TRUE(clock_.await_sender_waiting(&deadline));
  EXPECT_EQ(deadline, clock_.now() + seconds(1));
  // Now 2 s: the spacing has passed, but the sender woken at 1.5 s sleeps until 2.5 s, so there is
  // still one request.
  advance(milliseconds(500));
  EXPECT_EQ(server_.requests().size(), 1u);
  advance(milliseconds(500));
  EXPECT_EQ(received(), (std::vector<std::string>{"first", "failure"}));

  // Once the second has passed, an error record goes out at once; other
  // records wait for the sender's next look.
  advance(milliseconds(1200));
  log("note");
  ASSERT_TRUE(clock_.await_sender_waiting());
  EXPECT_EQ(server_.requests().size(), 2u);
  // Wakes the sender, which takes the waiting "note" along in the same batch, ahead of this
  // record.
  log("critical failure", spdlog::level::critical);
  ASSERT_TRUE(clock_.await_sender_waiting());
  EXPECT_EQ(received(), (std::vector<std::string>{"first", "failure", "note", "critical failure"}));
}

TEST_F(AxiomLoggerTest, RecordsWrittenDuringASendGoInTheNextBatch) {
  server_.set_reply(204, "", 2000);
  start();
  log("before");
  // Moves the clock directly: the fixture's advance() would also wait for the sender, and so
  // return only after the held request was over.
  clock_.advance(seconds(1));
  auto limit = std::chrono::steady_clock::now() + REQUEST_WAIT_LIMIT;
  // This wait runs on real time, since the manual clock stands still while the request is on its
  // way.
  while (server_.requests().empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(server_.requests().size(), 1u);
  log("during 1");  // the server holds the request for 2 s
  log("during 2", spdlog::level::warn);
  // The sender waits again only when the held request has been answered. The clock has not moved
  // since that send, so the two new records stay queued.
  ASSERT_TRUE(clock_.await_sender_waiting());

  // Ends the 2 s delay, so the second send is answered promptly.
  server_.set_reply(204);
  advance(seconds(1));
  std::vector<CaptureServer::Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(messages(requests[1]), (std::vector<std::string>{"during 1", "during 2"}));
}

TEST_F(AxiomLoggerTest, BatchesTakenDuringTheBackoffAreDiscarded) {
  server_.set_reply(503);
  start();
  log("refused");
  advance(seconds(1));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(unsafe_.messages(spdlog::level::err), (std::vector<std::string>{"Failed to send 1 logs"}));

  // Within the second of backoff an error record wakes the sender, which
  // may send again at once, but the batch is refused and dropped.
  server_.set_reply(204);
  advance(milliseconds(500));
  log("dropped 1");
  log("dropped 2", spdlog::level::err);
  ASSERT_TRUE(clock_.await_sender_waiting());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(unsafe_.messages(spdlog::level::err),
            (std::vector<std::string>{"Failed to send 1 logs", "Failed to send 2 logs"}));

  // Now 2 s, exactly when the backoff from the failure at 1 s ends.
  advance(milliseconds(500));
  log("accepted", spdlog::level::err);
  ASSERT_TRUE(clock_.await_sender_waiting());
  // "refused" is listed because it did reach the server; the two dropped records never did and are
  // not sent later.
  EXPECT_EQ(received(), (std::vector<std::string>{"refused", "accepted"}));
}

TEST_F(AxiomLoggerTest, StopSendsWhatIsLeftWithoutWaiting) {
  struct Case {
    const char* name;
    int status;
    std::vector<size_t> batches;
  } cases[] = {
      {"service reachable", 204, {5000, 5000, 2000}},
      // The first batch fails; the backoff then drops the others unsent.
      {"service failing", 503, {5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server, rate limit state and shipper, so a failure in one cannot hold
    // back another. The shipper is declared last and is therefore destroyed first.
    CaptureServer server(c.status);
    ASSERT_TRUE(server.start());
    config_.endpoint = server.endpoint();
    RateLimitState rate_limit(clock_);
    AxiomLogger shipper(clock_, rate_limit);
    shipper.configure(config_, "session-1", "user-7");
    unsafe_.clear();
    shipper.start();
    // The sender is already running, but with the clock at rest its first second never passes, so
    // all the records are still queued when stop() is called.
    for (const std::string& text : numbered(12000)) {
      shipper.queue_log(spdlog::details::log_msg("drive", spdlog::level::info, text));
    }
    shipper.stop();  // the clock never moves: nothing waits for it
    EXPECT_FALSE(shipper.running());
    std::vector<size_t> sizes;
    for (const CaptureServer::Request& request : server.requests()) sizes.push_back(json::parse(request.body).size());
    EXPECT_EQ(sizes, c.batches);
    EXPECT_TRUE(unsafe_.messages(spdlog::level::err).empty());  // no "Failed to send" while stopping

    // Stopped: later records are refused.
    shipper.queue_log(spdlog::details::log_msg("drive", spdlog::level::critical, "too late"));
    // Neither queueing a critical record nor flushing by hand may cause another request after the
    // stop.
    shipper.flush_remaining_logs();
    EXPECT_EQ(server.requests().size(), c.batches.size());
  }
}

TEST_F(AxiomLoggerTest, QueueKeepsAtMostItsLimitAndNoTraceRecords) {
  // The sender is not started yet: everything stays queued.
  log("trace record", spdlog::level::trace);
  // Five records more than the queue holds; they must be dropped rather than make it grow.
  for (size_t i = 0; i < AXIOM_QUEUE_LIMIT + 5; ++i) log("record");
  // Stopping a shipper that was never started still sends what is queued, split into batches of
  // the usual limit.
  shipper_->stop();
  size_t total = 0;
  std::vector<size_t> sizes = batch_sizes();
  for (size_t size : sizes) {
    EXPECT_LE(size, AXIOM_BATCH_LIMIT);
    total += size;
  }
  EXPECT_EQ(total, AXIOM_QUEUE_LIMIT);
  // The total alone would not show a trace record that had taken the place of another one.
  for (const CaptureServer::Request& request : server_.requests()) {
    EXPECT_EQ(request.body.find("trace record"), std::string::npos);
  }
}

TEST_F(AxiomLoggerTest, QueueKeepsAtMostItsByteLimit) {
  // Long records (a client's names run to 96 KiB): far fewer than the
  // record limit fill the bytes.
  std::string long_text(96 * 1024, 'n');
  // A record counts with its message and its logger name: 98304 + 5 = 98309 bytes. The division
  // rounds down, as a record that fits only in part is not kept.
  size_t fit = AXIOM_QUEUE_BYTE_LIMIT / (long_text.size() + std::string("drive").size());
  start();
  // The clock is at rest meanwhile, so no send frees space and the ten extra records find the
  // queue full.
  for (size_t i = 0; i < fit + 10; ++i) log(long_text);
  // The sender takes them in batches of at most the estimate cap.
  for (int i = 0; i < 4; ++i) advance(seconds(1));
  size_t total = 0;
  for (size_t size : batch_sizes()) total += size;
  EXPECT_EQ(total, fit);
}

TEST_F(AxiomLoggerTest, BatchCutWhereItsEstimatedSizePassesFortyMebibytes) {
  // Three records of 14 MiB: two fit under the estimate cap, the third
  // goes back to the queue and leaves with the next send.
  constexpr size_t kLarge = 14 * 1048576;
  start();
  // The sizes are chosen around the 40 MiB cap: two records make 28 MiB and fit, a third would
  // make 42 MiB.
  log(std::string(kLarge, 'a'));
  log(std::string(kLarge, 'b'));
  log(std::string(kLarge, 'c'));
  // Queued behind the third large record, it must not overtake it into the first batch, though it
  // would fit there.
  log("small");
  advance(seconds(1));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(unsafe_.messages(spdlog::level::debug),
            (std::vector<std::string>{"[axiom] Truncating batch at 2 logs due to size limit"}));
  advance(seconds(1));
  // The bodies are large: they are searched, not parsed.
  std::vector<CaptureServer::Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto count = [](const std::string& body, const std::string& text) {
    size_t found = 0;
    for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++found;
    return found;
  };
  // Counting the member name gives the number of records; the prefixes below tell which ones they
  // are.
  EXPECT_EQ(count(requests[0].body, R"("message":)"), 2u);
  EXPECT_EQ(count(requests[0].body, R"("message":"aaa)"), 1u);
  EXPECT_EQ(count(requests[0].body, R"("message":"bbb)"), 1u);
  EXPECT_EQ(count(requests[1].body, R"("message":)"), 2u);
  // Matches the full 14 MiB text up to its closing quote: the record that went back to the queue
  // was neither cut nor sent twice.
  EXPECT_EQ(count(requests[1].body, R"("message":")" + std::string(kLarge, 'c') + '"'), 1u);
  EXPECT_EQ(count(requests[1].body, R"("message":"small")"), 1u);
}

}  // namespace
