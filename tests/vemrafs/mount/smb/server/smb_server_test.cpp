// The server over real loopback sockets, driven by the raw test client:
// where it listens, how connections are served and closed, what their
// threads report (with a test clock and shortened tunings), wake-ups of
// parked requests, the joining of finished threads, stop, and the refusal
// of peers that run as another user.

#include "vemrafs/mount/smb/server/smb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "support/log_capture.h"
#include "support/require_root.h"
#include "support/smb_test_client.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_async_router.h"
#include "vemrafs/mount/smb/server/smb_connection.h"

namespace {

constexpr uint64_t kSmbServerSecond = 1'000'000;
// How long a test waits for the server to do what it must before failing.
constexpr auto kWait = std::chrono::seconds(10);
constexpr uint32_t SMB2_FLAGS_ASYNC = 0x2;

struct StallSeen {
  uint64_t conn;
  std::string why;
  uint64_t owed;
  uint64_t faults;
  uint32_t client_credits;
  uint16_t oldest_cmd;
  uint64_t oldest_mid;
};

struct CloseSeen {
  uint64_t conn;
  std::string reason;
  uint32_t detail;
  uint64_t frames;
};

// Everything the hooks reported, in order, as one list of event texts plus
// the details tests look at.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<StallSeen> stalls;
  std::vector<CloseSeen> closes;
  std::vector<SmbConnReport> summaries;
  std::vector<uint64_t> opens;
  std::vector<uint64_t> recent_sizes;

  template <typename Predicate>
  bool wait_for(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return predicate(); });
  }
};

class SmbServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.clock_us = [this] {
      clock_reads_.fetch_add(1);
      return now_.load();
    };
    server_.tuning.tick_us = 2'000;  // passes of the loop come quickly; the test clock decides quiet times
    server_.on_conn_open = [this](uint64_t conn) {
      record([&] {
        reports_.opens.push_back(conn);
      });
    };
    server_.on_conn_close = [this](uint64_t conn, uint8_t reason, uint32_t detail, const SmbConnReport& report) {
      record([&] {
        reports_.closes.push_back(CloseSeen{conn, smb_close_reason_name(reason), detail, report.frames});
        reports_.events.push_back("close " + std::string(smb_close_reason_name(reason)));
      });
    };
    server_.on_recent = [this](uint64_t, ConstArray<char> why, const RecordRing<SmbFrameRecord>& ring) {
      record([&] {
        reports_.recent_sizes.push_back(ring.held());
        reports_.events.push_back("recent " + std::string(why.data, why.size));
      });
    };
    server_.on_stall = [this](const SmbStallReport& report) {
      record([&] {
        reports_.stalls.push_back(StallSeen{report.conn, std::string(report.why.data, report.why.size), report.owed,
                                            report.faults, report.client_credits, report.oldest_cmd,
                                            report.oldest_mid});
        reports_.events.push_back("stall " + std::string(report.why.data, report.why.size));
      });
    };
    server_.on_summary = [this](const SmbConnReport& report) {
      record([&] {
        reports_.summaries.push_back(report);
        reports_.events.push_back("summary");
      });
    };
  }

  void TearDown() override { stop(); }

  void start() {
    ASSERT_TRUE(server_.start(0));
    serve_thread_ = std::thread([this] { server_.serve(); });
  }

  void stop() {
    server_.stop();
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  template <typename Change>
  void record(Change change) {
    {
      std::lock_guard<std::mutex> lock(reports_.mutex);
      change();
    }
    reports_.changed.notify_all();
  }

  // Moves the test clock on.
  void advance(uint64_t us) { now_.fetch_add(us); }

  // Waits until every connection loop has been round a few more times:
  // each pass reads the clock at least once.
  void let_loops_run(uint64_t reads = 20) {
    uint64_t target = clock_reads_.load() + reads;
    auto give_up = std::chrono::steady_clock::now() + kWait;
    while (clock_reads_.load() < target && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(clock_reads_.load(), target) << "the connection loop stopped going round";
  }

  size_t count_stalls(const char* why) {
    std::lock_guard<std::mutex> lock(reports_.mutex);
    size_t n = 0;
    for (const StallSeen& stall : reports_.stalls) n += stall.why == why;
    return n;
  }

  size_t closes() {
    std::lock_guard<std::mutex> lock(reports_.mutex);
    return reports_.closes.size();
  }

  // Outlives the server's connections, which use it until they end.
  SmbCommandTable table_ = smb_default_command_table();
  SmbServer server_;
  std::thread serve_thread_;
  std::atomic<uint64_t> now_{1000 * kSmbServerSecond};
  std::atomic<uint64_t> clock_reads_{0};
  Reports reports_;
};

SmbTestMessage negotiate(uint64_t message_id) {
  SmbTestMessage message;
  message.command = SMB2_NEGOTIATE;
  message.message_id = message_id;
  message.body = {36, 0, 0, 0};
  return message;
}

// A NEGOTIATE handler that parks its request: an interim answer now, the
// final one owed by the router.
std::mutex g_parked_mutex;
SmbIoContext g_parked;
std::atomic<uint64_t> g_retries{0};

uint32_t parking_handler(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer*) {
  std::lock_guard<std::mutex> lock(g_parked_mutex);
  g_parked = conn->make_io_context(request);
  return STATUS_PENDING;
}

// Retrying answers the parked request.
void answering_retry(SmbConnection* conn) {
  g_retries.fetch_add(1);
  SmbIoContext parked;
  {
    std::lock_guard<std::mutex> lock(g_parked_mutex);
    if (g_parked.conn != conn->conn_id || g_parked.message_id == 0) return;
    parked = g_parked;
    g_parked = SmbIoContext{};
  }
  conn->router->deliver_error(parked, STATUS_ACCESS_DENIED);
}

uint64_t parked_connection() {
  std::lock_guard<std::mutex> lock(g_parked_mutex);
  return g_parked.conn;
}

int failing_pipe(int[2]) {
  errno = EMFILE;
  return -1;
}

// Reads /proc/net/tcp and tcp6: the local addresses ("0100007F:1F90")
// of every listening socket on the port.
std::vector<std::string> listening_addresses(uint16_t port) {
  std::vector<std::string> found;
  char port_hex[8];
  std::snprintf(port_hex, sizeof(port_hex), "%04X", port);
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
      char local[64] = {};
      char remote[64] = {};
      unsigned state = 0;
      if (std::sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) != 3) continue;
      std::string address = local;
      if (state == 0x0A && address.size() > 5 && address.substr(address.size() - 4) == port_hex) {
        found.push_back(address);
      }
    }
  }
  return found;
}

TEST_F(SmbServerTest, ListensOnLoopbackOnlyAndAnswersAnEchoWithoutASession) {
  start();
  ASSERT_NE(server_.port, 0);
  EXPECT_EQ(listening_addresses(server_.port), (std::vector<std::string>{"0100007F:" + [&] {
              char hex[8];
              std::snprintf(hex, sizeof(hex), "%04X", server_.port);
              return std::string(hex);
            }()}));

  SmbTestClient client(server_.port);
  ASSERT_TRUE(client.connected());
  SmbTestMessage echo;
  echo.message_id = 5;
  SmbTestReply reply;
  ASSERT_TRUE(client.round_trip(echo, &reply));
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.command, SMB2_ECHO);
  EXPECT_EQ(reply.message_id, 5u);
  EXPECT_EQ(reply.flags & 0x1, 0x1u);  // server to client

  // A second start changes nothing.
  uint16_t port = server_.port;
  EXPECT_TRUE(server_.start(0));
  EXPECT_EQ(server_.port, port);
}

// Both handlers must be inside at the same time for either to succeed.
std::mutex g_meeting_mutex;
std::condition_variable g_meeting;
int g_inside = 0;
std::vector<std::thread::id> g_handler_threads;

uint32_t meeting_handler(SmbConnection*, const Smb2PacketView&, Smb2Writer* out) {
  std::unique_lock<std::mutex> lock(g_meeting_mutex);
  ++g_inside;
  g_handler_threads.push_back(std::this_thread::get_id());
  g_meeting.notify_all();
  bool met = g_meeting.wait_for(lock, kWait, [] { return g_inside >= 2; });
  if (!met) return STATUS_ACCESS_DENIED;
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}

TEST_F(SmbServerTest, TwoClientsAreServedAtOnceOnTwoThreads) {
  table_.handlers[SMB2_NEGOTIATE] = meeting_handler;
  server_.commands = &table_;
  start();

  SmbTestClient first(server_.port);
  SmbTestClient second(server_.port);
  ASSERT_TRUE(first.send_frame(smb_test_message(negotiate(1))));
  ASSERT_TRUE(second.send_frame(smb_test_message(negotiate(1))));
  for (SmbTestClient* client : {&first, &second}) {
    std::vector<uint8_t> payload;
    ASSERT_EQ(client->read_frame(&payload), SmbTestRead::FRAME);
    std::vector<SmbTestReply> replies;
    ASSERT_TRUE(smb_test_parse_replies(payload, &replies));
    EXPECT_EQ(replies[0].status, STATUS_SUCCESS);
  }
  std::lock_guard<std::mutex> lock(g_meeting_mutex);
  ASSERT_EQ(g_handler_threads.size(), 2u);
  EXPECT_NE(g_handler_threads[0], g_handler_threads[1]);
}

TEST_F(SmbServerTest, ConnectionsEndWithTheirReasonAndDetail) {
  start();
  std::vector<uint8_t> smb1(64, 0);
  smb1[0] = 0xFF;
  smb1[1] = 'S';
  smb1[2] = 'M';
  smb1[3] = 'B';
  std::vector<uint8_t> truncated = {0, 0, 0, 200};
  truncated.resize(4 + 100, 0xAB);
  struct Case {
    const char* name;
    bool echo_first;
    std::vector<uint8_t> bytes;  // sent raw, then the client closes
    const char* reason;
    uint32_t detail;
    bool recent;  // the recent frames are shown before the close
  };
  const std::vector<Case> cases = {
      {"client close", true, {}, "client_closed", 0, false},
      {"cut inside a frame", true, truncated, "frame_truncated", 100, true},
      {"cut inside the prefix", false, {0, 0}, "frame_truncated", 2, false},
      {"SMB1", false, [&] {
         std::vector<uint8_t> frame = {0, 0, 0, 64};
         frame.insert(frame.end(), smb1.begin(), smb1.end());
         return frame;
       }(),
       "handler_failed", 0x424D53FF, false},
      {"SMB1 after an echo", true, [&] {
         std::vector<uint8_t> frame = {0, 0, 0, 64};
         frame.insert(frame.end(), smb1.begin(), smb1.end());
         return frame;
       }(),
       "handler_failed", 0x424D53FF, true},
      {"too long", false, {0, 0x90, 0, 0}, "bad_frame_length", 0x900000, false},
      {"too short", true, {0, 0, 0, 63}, "bad_frame_length", 63, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t closes_before = closes();
    {
      std::lock_guard<std::mutex> lock(reports_.mutex);
      reports_.events.clear();
    }
    SmbTestClient client(server_.port);
    ASSERT_TRUE(client.connected());
    SmbTestReply reply;
    if (c.echo_first) {
      ASSERT_TRUE(client.round_trip(SmbTestMessage{}, &reply));
    }
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client.send_raw(c.bytes));
    }
    if (std::string(c.reason) == "client_closed" || std::string(c.reason) == "frame_truncated") {
      shutdown(client.fd(), SHUT_WR);
    }
    EXPECT_TRUE(client.wait_closed()) << "the server answered or kept the connection";
    ASSERT_TRUE(reports_.wait_for([&] { return reports_.closes.size() > closes_before; }));
    std::lock_guard<std::mutex> lock(reports_.mutex);
    const CloseSeen& close = reports_.closes.back();
    EXPECT_EQ(close.reason, c.reason);
    EXPECT_EQ(close.detail, c.detail);
    // A whole frame counts even when it ends the connection.
    uint64_t whole_frames = (c.echo_first ? 1 : 0) + (std::string(c.reason) == "handler_failed" ? 1 : 0);
    EXPECT_EQ(close.frames, whole_frames);
    std::vector<std::string> expected;
    if (c.recent) expected.push_back("recent " + std::string(c.reason));
    expected.push_back("close " + std::string(c.reason));
    EXPECT_EQ(reports_.events, expected);
  }
}

TEST_F(SmbServerTest, OwedAnswersGiveOneStallReportAndTheNextOnlyWhenTheyDouble) {
  table_.handlers[SMB2_NEGOTIATE] = parking_handler;
  server_.commands = &table_;
  start();
  SmbTestClient client(server_.port);

  // Parks one more request and lets a quiet period longer than the stall
  // time go by.
  uint64_t parked = 0;
  auto park_and_wait = [&] {
    ++parked;
    ASSERT_TRUE(client.send_frame(smb_test_message(negotiate(parked))));
    std::vector<uint8_t> interim;
    ASSERT_EQ(client.read_frame(&interim), SmbTestRead::FRAME);
    std::vector<SmbTestReply> replies;
    ASSERT_TRUE(smb_test_parse_replies(interim, &replies));
    ASSERT_EQ(replies[0].status, STATUS_PENDING);
    let_loops_run();
    advance(server_.tuning.stall_quiet_us + kSmbServerSecond);
    let_loops_run();
    advance(kSmbServerSecond);
    let_loops_run();
  };

  park_and_wait();  // owed 1: reported
  EXPECT_EQ(count_stalls("stall"), 1u);
  park_and_wait();  // owed 2: twice 1, reported
  EXPECT_EQ(count_stalls("stall"), 2u);
  park_and_wait();  // owed 3: below twice 2
  EXPECT_EQ(count_stalls("stall"), 2u);
  park_and_wait();  // owed 4
  EXPECT_EQ(count_stalls("stall"), 3u);

  std::lock_guard<std::mutex> lock(reports_.mutex);
  ASSERT_EQ(reports_.stalls.size(), 3u);
  EXPECT_EQ(reports_.stalls[0].owed, 1u);
  EXPECT_EQ(reports_.stalls[1].owed, 2u);
  EXPECT_EQ(reports_.stalls[2].owed, 4u);
  EXPECT_EQ(reports_.stalls[2].oldest_mid, 1u);
  EXPECT_EQ(reports_.stalls[2].oldest_cmd, SMB2_NEGOTIATE);
  // Each report shows the recent frames.
  EXPECT_EQ(reports_.recent_sizes, (std::vector<uint64_t>{1, 2, 4}));
}

uint32_t spending_handler(SmbConnection* conn, const Smb2PacketView&, Smb2Writer* out) {
  conn->credit_balance = 0;  // as if every credit were tied up elsewhere
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}

TEST_F(SmbServerTest, AClientWithoutCreditsIsReportedOnce) {
  table_.handlers[SMB2_NEGOTIATE] = spending_handler;
  server_.commands = &table_;
  start();
  SmbTestClient client(server_.port);
  SmbTestReply reply;
  ASSERT_TRUE(client.round_trip(negotiate(1), &reply));

  advance(server_.tuning.stall_quiet_us + kSmbServerSecond);
  let_loops_run();
  EXPECT_EQ(count_stalls("credits"), 0u);
  advance(server_.tuning.credit_stall_quiet_us);
  let_loops_run();
  advance(10 * kSmbServerSecond);
  let_loops_run();
  EXPECT_EQ(count_stalls("credits"), 1u);
  std::lock_guard<std::mutex> lock(reports_.mutex);
  ASSERT_EQ(reports_.stalls.size(), 1u);
  EXPECT_EQ(reports_.stalls[0].client_credits, 0u);
  EXPECT_EQ(reports_.stalls[0].owed, 0u);
}

// Answers NEGOTIATE with the status named by the request's message id.
uint32_t status_handler(SmbConnection*, const Smb2PacketView& request, Smb2Writer*) {
  return static_cast<uint32_t>(request.message_id() >> 32);
}

TEST_F(SmbServerTest, ThirtyTwoFailuresInAWindowGiveOneErrorsReportAndNormalMissesNone) {
  table_.handlers[SMB2_NEGOTIATE] = status_handler;
  server_.commands = &table_;
  start();
  SmbTestClient client(server_.port);
  uint64_t low = 0;
  auto send_status = [&](uint32_t status) {
    SmbTestReply reply;
    ASSERT_TRUE(client.round_trip(negotiate((uint64_t{status} << 32) | ++low), &reply));
    ASSERT_EQ(reply.status, status);
  };

  const uint32_t normal[] = {STATUS_NO_SUCH_FILE, STATUS_END_OF_FILE, STATUS_MORE_PROCESSING_REQUIRED,
                             STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND};
  for (int round = 0; round < 8; ++round) {
    for (uint32_t status : normal) send_status(status);
  }
  EXPECT_EQ(count_stalls("errors"), 0u);

  for (int i = 0; i < 31; ++i) send_status(STATUS_ACCESS_DENIED);
  EXPECT_EQ(count_stalls("errors"), 0u);
  send_status(STATUS_ACCESS_DENIED);
  EXPECT_EQ(count_stalls("errors"), 1u);
  send_status(STATUS_ACCESS_DENIED);
  EXPECT_EQ(count_stalls("errors"), 1u);
  {
    std::lock_guard<std::mutex> lock(reports_.mutex);
    EXPECT_EQ(reports_.stalls[0].faults, 32u);
  }

  // A new window may report again.
  advance(server_.tuning.summary_window_us);
  send_status(STATUS_ACCESS_DENIED);
  for (int i = 0; i < 32; ++i) send_status(STATUS_ACCESS_DENIED);
  EXPECT_EQ(count_stalls("errors"), 2u);
}

// The test clock, for handlers that take long.
std::atomic<uint64_t>* g_test_clock = nullptr;

uint32_t slow_handler(SmbConnection*, const Smb2PacketView&, Smb2Writer* out) {
  g_test_clock->fetch_add(3 * kSmbServerSecond);
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}

TEST_F(SmbServerTest, ASlowFrameIsReportedOncePerWindow) {
  g_test_clock = &now_;
  table_.handlers[SMB2_NEGOTIATE] = slow_handler;
  server_.commands = &table_;
  start();
  SmbTestClient client(server_.port);
  SmbTestReply reply;
  ASSERT_TRUE(client.round_trip(SmbTestMessage{}, &reply));
  EXPECT_EQ(count_stalls("slow_frame"), 0u);
  ASSERT_TRUE(client.round_trip(negotiate(1), &reply));
  ASSERT_TRUE(client.round_trip(negotiate(2), &reply));
  EXPECT_EQ(count_stalls("slow_frame"), 1u);
  advance(server_.tuning.summary_window_us);
  ASSERT_TRUE(client.round_trip(negotiate(3), &reply));  // closes the window
  ASSERT_TRUE(client.round_trip(negotiate(4), &reply));
  EXPECT_EQ(count_stalls("slow_frame"), 2u);
}

TEST_F(SmbServerTest, OnlyAWindowThatHadAFrameGivesASummary) {
  start();
  SmbTestClient client(server_.port);
  SmbTestReply reply;
  ASSERT_TRUE(client.round_trip(SmbTestMessage{}, &reply));

  advance(server_.tuning.summary_window_us + kSmbServerSecond);
  let_loops_run();
  {
    std::lock_guard<std::mutex> lock(reports_.mutex);
    EXPECT_TRUE(reports_.summaries.empty());
  }

  SmbTestMessage stranger;  // fails: no such session
  stranger.session_id = 77;
  ASSERT_TRUE(client.round_trip(stranger, &reply));
  ASSERT_TRUE(reports_.wait_for([&] { return !reports_.summaries.empty(); }));
  advance(server_.tuning.summary_window_us + kSmbServerSecond);
  let_loops_run();

  std::lock_guard<std::mutex> lock(reports_.mutex);
  ASSERT_EQ(reports_.summaries.size(), 1u);
  const SmbConnReport& summary = reports_.summaries[0];
  EXPECT_EQ(summary.frames, 2u);
  EXPECT_EQ(summary.commands[SMB2_ECHO].n, 2u);
  EXPECT_EQ(summary.commands[SMB2_ECHO].fail, 1u);
  EXPECT_EQ(summary.window_us, server_.tuning.summary_window_us + kSmbServerSecond);
  EXPECT_EQ(summary.idle_us, server_.tuning.summary_window_us + kSmbServerSecond);
  EXPECT_EQ(summary.credits_granted, 2u);
  EXPECT_EQ(summary.credits_consumed, 2u);
}

// A parked request is retried through the connection's wake pipe, and
// without a pipe on every receive time-out; the retry answers it.
TEST_F(SmbServerTest, ParkedRequestsAreRetriedWhenWokenOrWithoutAWakerOnTimeOuts) {
  table_.handlers[SMB2_NEGOTIATE] = parking_handler;
  server_.commands = &table_;
  server_.steps.retry_parked = answering_retry;

  for (bool with_waker : {true, false}) {
    SCOPED_TRACE(with_waker ? "with a waker" : "without a waker");
    server_.pipe_call = with_waker ? nullptr : failing_pipe;
    {
      std::lock_guard<std::mutex> lock(g_parked_mutex);
      g_parked = SmbIoContext{};
    }
    g_retries = 0;
    start();
    SmbTestClient client(server_.port);
    ASSERT_TRUE(client.send_frame(smb_test_message(negotiate(9))));
    std::vector<uint8_t> frame;
    std::vector<SmbTestReply> replies;
    ASSERT_EQ(client.read_frame(&frame), SmbTestRead::FRAME);
    ASSERT_TRUE(smb_test_parse_replies(frame, &replies));
    ASSERT_EQ(replies[0].status, STATUS_PENDING);
    uint64_t async_id = replies[0].async_id;
    uint64_t conn = parked_connection();

    if (with_waker) {
      let_loops_run();
      EXPECT_EQ(g_retries.load(), 0u) << "retried without being woken";
      EXPECT_TRUE(SmbAsyncRouter::instance().wake(conn));
    }
    ASSERT_EQ(client.read_frame(&frame), SmbTestRead::FRAME);
    ASSERT_TRUE(smb_test_parse_replies(frame, &replies));
    EXPECT_EQ(replies[0].status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(replies[0].message_id, 9u);
    EXPECT_EQ(replies[0].flags & SMB2_FLAGS_ASYNC, SMB2_FLAGS_ASYNC);
    EXPECT_EQ(replies[0].async_id, async_id);
    client.close();
    stop();
  }
}

TEST_F(SmbServerTest, FinishedConnectionThreadsAreJoinedAtTheNextAccept) {
  start();
  for (int i = 0; i < 200; ++i) {
    SmbTestClient client(server_.port);
    SmbTestReply reply;
    ASSERT_TRUE(client.round_trip(SmbTestMessage{}, &reply)) << i;
    client.close();
    ASSERT_TRUE(reports_.wait_for([&] { return reports_.closes.size() == static_cast<size_t>(i) + 1; })) << i;
  }
  SmbTestClient last(server_.port);
  SmbTestReply reply;
  ASSERT_TRUE(last.round_trip(SmbTestMessage{}, &reply));
  // The live connection, and the few before it whose threads were still
  // tearing down when the next one was accepted (on a slow machine, under
  // ThreadSanitizer, a handful); never the 200 of the past.
  EXPECT_LE(server_.thread_count(), 10u);
}

// Holds NEGOTIATE until the test lets go.
std::atomic<bool> g_release{false};
std::atomic<int> g_held{0};

uint32_t holding_handler(SmbConnection*, const Smb2PacketView&, Smb2Writer* out) {
  g_held.fetch_add(1);
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}

TEST_F(SmbServerTest, StopReturnsOnlyAfterEveryConnectionThreadEnded) {
  table_.handlers[SMB2_NEGOTIATE] = holding_handler;
  server_.commands = &table_;
  start();
  std::vector<std::unique_ptr<SmbTestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<SmbTestClient>(server_.port));
    SmbTestReply reply;
    ASSERT_TRUE(clients.back()->round_trip(SmbTestMessage{}, &reply));
  }
  g_release = false;
  g_held = 0;
  ASSERT_TRUE(clients[0]->send_frame(smb_test_message(negotiate(1))));
  while (g_held.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<bool> serve_returned{false};
  server_.stop();
  std::thread joiner([&] {
    serve_thread_.join();
    serve_returned = true;
  });
  // The other connections end at once; serve must still wait for the one
  // whose handler runs.
  ASSERT_TRUE(reports_.wait_for([&] { return reports_.closes.size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(serve_returned.load()) << "serve returned while a handler still ran";
  g_release = true;
  joiner.join();
  EXPECT_EQ(closes(), 3u);
  EXPECT_EQ(server_.thread_count(), 0u);
  EXPECT_EQ(server_.listen_fd.load(), -1);
  SmbTestClient late(server_.port);
  EXPECT_FALSE(late.connected());
}

// The final answer of a parked request on a connection, as the main loop
// delivers it.
SmbIoContext parked_echo(uint64_t conn, uint64_t message_id) {
  SmbIoContext context;
  context.conn = conn;
  context.message_id = message_id;
  context.async_id = message_id;
  context.command = SMB2_ECHO;
  return context;
}

// A client that reads nothing holds back no other thread: the thread that
// delivers its late answers (the main loop) hands them over and goes on to
// the next connection's, that connection is served as usual, and the
// stalled one ends once a frame has waited past the send deadline.
TEST_F(SmbServerTest, AClientThatReadsNothingStallsNeitherTheDeliveringThreadNorOthers) {
  server_.tuning.send_deadline_us = 300'000;
  start();
  SmbTestClient stalled(server_.port);
  ASSERT_TRUE(reports_.wait_for([&] { return reports_.opens.size() == 1; }));
  SmbTestClient other(server_.port);
  ASSERT_TRUE(reports_.wait_for([&] { return reports_.opens.size() == 2; }));
  uint64_t stalled_conn = 0;
  uint64_t other_conn = 0;
  {
    std::lock_guard<std::mutex> lock(reports_.mutex);
    stalled_conn = reports_.opens[0];
    other_conn = reports_.opens[1];
  }

  // Far more than the loopback socket buffers hold.
  std::vector<uint8_t> megabyte(1 << 20, 0x5A);
  std::atomic<bool> delivered{false};
  std::thread main_loop([&] {
    for (uint64_t i = 0; i < 32; ++i) {
      SmbIoContext context = parked_echo(stalled_conn, 100 + i);
      context.read_length = static_cast<uint32_t>(megabyte.size());
      SmbAsyncRouter::instance().deliver_read(context, megabyte.data(), megabyte.size());
    }
    SmbAsyncRouter::instance().deliver_error(parked_echo(other_conn, 7), STATUS_CANCELLED);
    delivered = true;
  });

  std::vector<uint8_t> frame;
  std::vector<SmbTestReply> replies;
  // No ASSERT before the join below: the delivering thread must be let go.
  EXPECT_EQ(other.read_frame(&frame), SmbTestRead::FRAME) << "the other connection's answer was held up";
  if (smb_test_parse_replies(frame, &replies)) {
    EXPECT_EQ(replies[0].message_id, 7u);
    EXPECT_EQ(replies[0].status, STATUS_CANCELLED);
  }
  SmbTestReply reply;
  EXPECT_TRUE(other.round_trip(SmbTestMessage{}, &reply));

  bool ended = reports_.wait_for([&] { return !reports_.closes.empty(); });
  // Lets a delivering thread stuck in a send go, so that a failure cannot
  // hang the test.
  stalled.close();
  main_loop.join();
  EXPECT_TRUE(delivered.load());
  ASSERT_TRUE(ended) << "the stalled connection was kept";
  std::lock_guard<std::mutex> lock(reports_.mutex);
  EXPECT_EQ(reports_.closes[0].conn, stalled_conn);
  EXPECT_EQ(reports_.closes[0].reason, "write_failed");
}

// A stop ends a connection whose client reads nothing while its frames
// are being written, and returns.
TEST_F(SmbServerTest, StopEndsAConnectionStuckInWritingToAClientThatReadsNothing) {
  start();
  SmbTestClient stalled(server_.port);
  ASSERT_TRUE(reports_.wait_for([&] { return reports_.opens.size() == 1; }));
  uint64_t conn = 0;
  {
    std::lock_guard<std::mutex> lock(reports_.mutex);
    conn = reports_.opens[0];
  }
  std::vector<uint8_t> megabyte(1 << 20, 0x5A);
  for (uint64_t i = 0; i < 16; ++i) {
    SmbIoContext context = parked_echo(conn, 100 + i);
    context.read_length = static_cast<uint32_t>(megabyte.size());
    SmbAsyncRouter::instance().deliver_read(context, megabyte.data(), megabyte.size());
  }
  std::atomic<bool> served{false};
  std::thread stopper([&] {
    stop();
    served = true;
  });
  bool returned = reports_.wait_for([&] { return !reports_.closes.empty(); });
  stalled.close();
  stopper.join();
  EXPECT_TRUE(returned) << "stop waited for the client";
  EXPECT_TRUE(served.load());
}

// Clients that send a length and nothing more are closed: those beyond
// the cap at once, the others when their frame's deadline passes; then a
// fresh client is served.
TEST_F(SmbServerTest, ClientsThatSendOnlyALengthAreClosedAndAFreshClientIsServed) {
  server_.tuning.frame_deadline_us = 300'000;
  server_.tuning.max_connections = 64;
  start();
  std::vector<std::unique_ptr<SmbTestClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<SmbTestClient>(server_.port));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // A client refused at once may see its send fail.
    clients.back()->send_raw({0, 0x81, 0, 0});
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i]->wait_closed()) << i;
  }
  ASSERT_TRUE(reports_.wait_for([&] { return reports_.closes.size() == reports_.opens.size(); }));
  {
    std::lock_guard<std::mutex> lock(reports_.mutex);
    EXPECT_GE(reports_.opens.size(), 1u);
    EXPECT_LE(reports_.opens.size(), 200u);
    for (const CloseSeen& close : reports_.closes) EXPECT_EQ(close.reason, "frame_stalled");
  }
  SmbTestClient fresh(server_.port);
  SmbTestReply reply;
  EXPECT_TRUE(fresh.round_trip(SmbTestMessage{}, &reply));
}

TEST_F(SmbServerTest, APeerOfAnotherUserIsClosedUnansweredAndLogged) {
  VEMRAFS_REQUIRE_ROOT();
  // Before any server thread exists: sinks are not added under a lock.
  LogCapture capture(create_logger("smb"));
  start();
  std::vector<uint8_t> frame = {0, 0, 0, 68};
  std::vector<uint8_t> echo = smb_test_message(SmbTestMessage{});
  frame.insert(frame.end(), echo.begin(), echo.end());
  uint16_t port = server_.port;

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: exit 0 when the server closed the
    // connection without a byte, 1 when it answered, 2 when something else
    // went wrong.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(2);
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) _exit(0);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    uint8_t byte = 0;
    ssize_t n = recv(fd, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) _exit(0);
    _exit(n > 0 ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the server answered the other user";

  // The refusal happens before the connection is set up: no open, no close.
  SmbTestClient own(server_.port);
  SmbTestReply reply;
  ASSERT_TRUE(own.round_trip(SmbTestMessage{}, &reply));
  std::vector<std::string> warnings = capture.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "smb_conn_refused conn=1 uid=65534 -- the peer runs as another user");
  std::lock_guard<std::mutex> lock(reports_.mutex);
  EXPECT_EQ(reports_.opens, (std::vector<uint64_t>{2}));
}

}  // namespace
