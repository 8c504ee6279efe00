/*
 * Drives client and listener connections over real Unix sockets in a scratch directory and checks
 * what each side's handler receives. Events are delivered on one queue for the service and another
 * for the clients, and pass into mutex-guarded recorders on which the test thread waits with a
 * time limit. A typical test starts a service, connects a client, sends, waits for a count or an
 * error, then compares. Some tests write raw frames to a socket instead, and the last two fork a
 * child that runs as another user. Handlers point back into objects on the test's stack, so
 * teardown must cancel first and then drain the queue.
 */
#include "common/os/xpc_connection.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/os/xpc_service_directory.h"
#include "support/require_root.h"
#include "support/scratch_directory.h"

namespace {

using namespace std::chrono_literals;

// Long enough for anything these tests wait for; a timeout is a lost event.
constexpr auto XPC_CONNECTION_WAIT_LIMIT = 10s;
// The user the credential tests switch to (nobody).
constexpr uid_t OTHER_USER = 65534;

// Events of one or more connections, in delivery order.
class XpcConnectionRecorder {
 public:
  OSXPCHandler handler() {
    return [this](OSXPCEvent& event) { add(std::move(event)); };
  }
  void add(OSXPCEvent event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    // Every event wakes the waiters, because they test different conditions, a count or an error,
    // on the same variable.
    changed_.notify_all();
  }
  // Counts events of all kinds since the recorder was made. Nothing is ever removed, so a test
  // that waits twice must pass the running total, not the number of new events. Returns false on a
  // timeout.
  bool wait_for_count(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, XPC_CONNECTION_WAIT_LIMIT, [&] { return events_.size() >= count; });
  }
  // The first error delivered, OS_XPC_ERROR_NONE when none came in time.
  OSXPCError wait_for_error() {
    std::unique_lock<std::mutex> lock(mutex_);
    OSXPCError error = OS_XPC_ERROR_NONE;
    // Each wake scans from the oldest event, so an error that came before the call is found at
    // once and repeated calls return the same first error.
    changed_.wait_for(lock, XPC_CONNECTION_WAIT_LIMIT, [&] {
      for (const OSXPCEvent& event : events_) {
        if (event.kind == OS_XPC_EVENT_ERROR) {
          error = event.error;
          return true;
        }
      }
      return false;
    });
    return error;
  }
  size_t count(OSXPCEventKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const OSXPCEvent& event : events_) n += event.kind == kind;
    return n;
  }
  std::vector<int64_t> sequence_numbers() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int64_t> numbers;
    for (const OSXPCEvent& event : events_) {
      int64_t seq;
      // The kind is tested first so that only message events have their dictionary read. Messages
      // without "seq" are left out, which can make the result shorter than the message count.
      if (event.kind == OS_XPC_EVENT_MESSAGE && os_xpc_dictionary_get_int64(event.message, "seq", &seq)) {
        numbers.push_back(seq);
      }
    }
    return numbers;
  }
  OSXPCDictionary message(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The index runs over events of every kind, so it equals the message number only while nothing
    // else was delivered earlier. at() throws when the index is past the end.
    return events_.at(index).message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<OSXPCEvent> events_;
};

// Waits until every block queued on queue so far has run.
void drain(const OSDispatchQueueRef& queue) {
  // The block is queued last, so once it runs the earlier ones have run too. Call this from
  // outside the queue: on it, the wait would hold up the very block that ends it. A failed ASSERT
  // leaves only this function, and the caller carries on.
  std::promise<void> done;
  os_dispatch_async(queue, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(XPC_CONNECTION_WAIT_LIMIT), std::future_status::ready);
}

// The path and its terminator must fit in sun_path; callers build it from the scratch directory
// and a short service name.
sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  return address;
}

// True when the other end closes fd within the wait limit without sending
// anything (async-signal-safe, for forked children too).
bool closed_by_peer(int fd) {
  pollfd readable{fd, POLLIN, 0};
  // The 10000 ms equal XPC_CONNECTION_WAIT_LIMIT. poll also reports a hangup although only POLLIN
  // is asked for, so a close wakes it.
  if (poll(&readable, 1, 10000) != 1) return false;
  char byte;
  ssize_t n = read(fd, &byte, 1);
  // Zero is an orderly end of stream. A reset counts as closed too, since the other end may close
  // with our bytes still unread. One byte read means that it sent something, which gives false.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

OSXPCDictionary sequence_message(int64_t seq) {
  OSXPCDictionary message;
  os_xpc_dictionary_set_int64(&message, "seq", seq);
  return message;
}

// A listener that takes every peer and records all peers' events in one
// recorder. A message holding "flood" makes the peer send that many
// numbered messages back, each with "pad" bytes of data when it holds that
// too; with echo set every other message is sent back.
class TestService {
 public:
  TestService(const char* name, OSDispatchQueueRef queue, bool echo) : queue_(std::move(queue)), echo_(echo) {
    // Uses the member because the parameter has already been moved from. When creation fails
    // listener_ stays null, started() reports it, and the destructor still works with no listener
    // and no peers.
    listener_ = os_xpc_connection_create_mach_service(name, queue_, OS_XPC_CONNECTION_MACH_SERVICE_LISTENER);
    if (!listener_) return;
    os_xpc_connection_set_event_handler(listener_, [this](OSXPCEvent& event) {
      if (event.kind != OS_XPC_EVENT_PEER) return;
      OSXPCConnectionRef peer = event.peer;
      EXPECT_TRUE(os_dispatch_queue_is_current(queue_)) << "peers arrive on the listener's queue";
      // The handler belongs to the peer itself, so capturing a shared pointer to it would make a
      // cycle that keeps the peer alive. The weak pointer avoids that.
      os_xpc_connection_set_event_handler(
          peer, [this, weak = std::weak_ptr(peer)](OSXPCEvent& peer_event) { on_peer_event(weak, peer_event); });
      {
        // peers_ grows on the service queue while the test thread reads it through peers().
        std::lock_guard<std::mutex> lock(mutex_);
        peers_.push_back(peer);
      }
      // Resumed last, so the handler and the entry in peers_ are in place before the peer's first
      // event.
      os_xpc_connection_resume(peer);
    });
    os_xpc_connection_resume(listener_);
  }
  // The listener goes first so that it brings no new peers while the known ones are cancelled. The
  // drain then lets a handler still running finish before the members it uses are destroyed.
  ~TestService() {
    stop();
    for (const OSXPCConnectionRef& peer : peers()) os_xpc_connection_cancel(peer);
    drain(queue_);
  }

  bool started() const { return listener_ != nullptr; }
  // Can be called more than once: a test may stop the service itself, and the destructor calls
  // this again.
  void stop() {
    if (listener_) os_xpc_connection_cancel(listener_);
  }
  std::vector<OSXPCConnectionRef> peers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_;
  }

  XpcConnectionRecorder events;

 private:
  // Replies before recording, because recording moves the event away. A test that has seen a
  // message in events therefore knows its replies were already handed to the connection. If the
  // peer is gone the event is still recorded, without a reply.
  void on_peer_event(const std::weak_ptr<OSXPCConnection>& weak, OSXPCEvent& event) {
    EXPECT_TRUE(os_dispatch_queue_is_current(queue_));
    OSXPCConnectionRef peer = weak.lock();
    int64_t flood = 0;
    if (peer && event.kind == OS_XPC_EVENT_MESSAGE) {
      // A flood request takes this branch even when echo is set, so it is never sent back itself.
      if (os_xpc_dictionary_get_int64(event.message, "flood", &flood)) {
        int64_t pad = 0;
        // The result is not checked: without the key the getter leaves pad at 0, and the messages
        // then carry no data.
        os_xpc_dictionary_get_int64(event.message, "pad", &pad);
        const std::vector<uint8_t> padding(static_cast<size_t>(pad), 'p');
        for (int64_t i = 0; i < flood; ++i) {
          OSXPCDictionary message = sequence_message(i);
          if (pad > 0) os_xpc_dictionary_set_data(&message, "pad", {padding.size(), padding.data()});
          os_xpc_connection_send_message(peer, message);
        }
      } else if (echo_) {
        os_xpc_connection_send_message(peer, event.message);
      }
    }
    events.add(std::move(event));
  }

  OSDispatchQueueRef queue_;
  bool echo_;
  OSXPCConnectionRef listener_;
  std::mutex mutex_;
  std::vector<OSXPCConnectionRef> peers_;
};

// A resumed client recording its events; cancelled when it goes, before
// its recorder does.
struct TestClient {
  TestClient(const char* name, OSDispatchQueueRef queue_in) : queue(std::move(queue_in)) {
    connection = os_xpc_connection_create_mach_service(name, queue, 0);
    EXPECT_TRUE(connection);
    // Without a connection the object stays usable for destruction only; send() needs one.
    if (!connection) return;
    os_xpc_connection_set_event_handler(connection, [this](OSXPCEvent& event) {
      EXPECT_TRUE(os_dispatch_queue_is_current(queue));
      events.add(std::move(event));
    });
    os_xpc_connection_resume(connection);
  }
  ~TestClient() {
    if (connection) os_xpc_connection_cancel(connection);
    // Waits out a handler call still in progress, which would otherwise write into the recorder
    // while it is being destroyed.
    drain(queue);
  }
  void send(const OSXPCDictionary& message) { os_xpc_connection_send_message(connection, message); }

  OSDispatchQueueRef queue;
  OSXPCConnectionRef connection;
  XpcConnectionRecorder events;
};

class XPCConnection : public ::testing::Test {
 protected:
  // True keeps the directory checks on, which UnsafeServiceDirectoryIsRefused depends on.
  // XPCPeerCredentials later sets the same directory again with false.
  void SetUp() override { os_xpc_set_service_directory_for_testing(directory_.path(), true); }
  void TearDown() override { os_xpc_set_service_directory_for_testing("", true); }

  std::unique_ptr<TestClient> connect_client(const char* name) { return std::make_unique<TestClient>(name, client_queue_); }

  ScratchDirectory directory_;
  // With a queue for each side, the handlers' current-queue checks can tell a service delivery
  // from a client one.
  OSDispatchQueueRef service_queue_ = os_dispatch_queue_create("inc.vemra.test.service");
  OSDispatchQueueRef client_queue_ = os_dispatch_queue_create("inc.vemra.test.client");
};

TEST_F(XPCConnection, MessagesArriveInOrderBothWays) {
  constexpr int64_t MESSAGE_COUNT = 1000;
  TestService service(OS_XPC_RELAY_SERVICE_NAME, service_queue_, true);
  ASSERT_TRUE(service.started());
  std::unique_ptr<TestClient> client = connect_client(OS_XPC_RELAY_SERVICE_NAME);
  XpcConnectionRecorder& replies = client->events;

  for (int64_t i = 0; i < MESSAGE_COUNT; ++i) client->send(sequence_message(i));
  // Then a large one: 10,000 records of 112 bytes.
  std::vector<uint8_t> payload(1120000);
  // The second term keeps the pattern from repeating every 256 bytes: i * 7 alone gives 0 at both
  // 0 and 256, while the sum gives 0 and 2. A chunk put back in the wrong place is then more
  // likely to show in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 112);
  OSXPCDictionary large = sequence_message(MESSAGE_COUNT);
  os_xpc_dictionary_set_data(&large, "payload", {payload.size(), payload.data()});
  client->send(large);

  // Both sides expect 1001 events: the numbered messages 0 to 999 and the large one, numbered
  // 1000.
  ASSERT_TRUE(service.events.wait_for_count(MESSAGE_COUNT + 1));
  ASSERT_TRUE(replies.wait_for_count(MESSAGE_COUNT + 1));
  std::vector<int64_t> expected(MESSAGE_COUNT + 1);
  for (int64_t i = 0; i <= MESSAGE_COUNT; ++i) expected[i] = i;
  EXPECT_EQ(service.events.sequence_numbers(), expected);
  EXPECT_EQ(replies.sequence_numbers(), expected);
  ConstArray<uint8_t> echoed;
  // Index 1000 is the large message because only messages were delivered before it. The copy is
  // kept in a variable since echoed is a view that does not own its bytes.
  OSXPCDictionary last = replies.message(MESSAGE_COUNT);
  ASSERT_TRUE(os_xpc_dictionary_get_data(last, "payload", &echoed));
  ASSERT_EQ(echoed.size, payload.size());
  EXPECT_EQ(std::memcmp(echoed.data, payload.data(), payload.size()), 0);
  EXPECT_EQ(service.peers().size(), 1u);
}

// Cancels clients while the service floods them, from the test thread at
// varying points and from inside the handler. A block queued on the client
// queue after the cancel runs after any handler call still in progress;
// no call may come after it.
TEST_F(XPCConnection, CancelledHandlerIsNeverCalledAgain) {
  constexpr int ROUNDS = 20;
  constexpr int64_t FLOOD = 2000;
  TestService service("inc.vemra.test.flood", service_queue_, false);
  ASSERT_TRUE(service.started());

  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    // True in rounds 3, 7, 11, 15 and 19; in the others the test thread cancels.
    const bool cancel_inside = round % 4 == 3;
    // Spreads the cancel over calls 1 to 1000: round 0 gives 1, round 10 gives 971, round 11 wraps
    // to 68. Staying within the first half of the flood leaves at least 1000 messages unhandled at
    // that call.
    const int64_t cancel_after = 1 + (round * 97) % (FLOOD / 2);
    std::atomic<int64_t> calls{0};
    std::atomic<bool> fenced{false};
    std::atomic<bool> late_call{false};
    std::promise<void> reached;
    std::atomic<bool> reached_set{false};

    OSXPCConnectionRef client = os_xpc_connection_create_mach_service("inc.vemra.test.flood", client_queue_, 0);
    ASSERT_TRUE(client);
    os_xpc_connection_set_event_handler(client, [&, weak = std::weak_ptr(client)](OSXPCEvent&) {
      if (fenced) late_call = true;
      if (++calls == cancel_after) {
        // The lock succeeds because the test's own reference to the client lasts for the whole
        // round.
        if (cancel_inside) os_xpc_connection_cancel(weak.lock());
        if (!reached_set.exchange(true)) reached.set_value();
      }
    });
    os_xpc_connection_resume(client);
    OSXPCDictionary request;
    os_xpc_dictionary_set_int64(&request, "flood", FLOOD);
    os_xpc_connection_send_message(client, request);

    ASSERT_EQ(reached.get_future().wait_for(XPC_CONNECTION_WAIT_LIMIT), std::future_status::ready);
    // The flood goes on while this thread wakes up, so the handler may have run well past
    // cancel_after by now. That is why the general check below uses the count taken at the fence.
    if (!cancel_inside) os_xpc_connection_cancel(client);
    int64_t calls_at_fence = -1;
    std::promise<void> fence_done;
    // The count is taken on the client queue itself, where no handler call can be halfway through,
    // and fenced marks every later call as late.
    os_dispatch_async(client_queue_, [&] {
      fenced = true;
      calls_at_fence = calls;
      fence_done.set_value();
    });
    ASSERT_EQ(fence_done.get_future().wait_for(XPC_CONNECTION_WAIT_LIMIT), std::future_status::ready);
    // Give messages still in flight time to arrive; none may reach the
    // handler.
    std::this_thread::sleep_for(20ms);
    // Flushes whatever was queued during the sleep, so a wrong late call is counted before the
    // checks and before the round's locals, which the handler refers to, go away.
    drain(client_queue_);
    EXPECT_FALSE(late_call);
    EXPECT_EQ(calls, calls_at_fence);
    if (cancel_inside) {
      // A cancel from inside the handler takes effect with that very call, so here the count is
      // exact.
      EXPECT_EQ(calls, cancel_after);
    }
  }
}

TEST_F(XPCConnection, NoListenerGivesConnectionInvalid) {
  // Creating the client succeeds even with no listener, as TestClient expects; the failure arrives
  // as an event.
  std::unique_ptr<TestClient> client = connect_client("inc.vemra.test.nobody");
  EXPECT_EQ(client->events.wait_for_error(), OS_XPC_ERROR_CONNECTION_INVALID);
  EXPECT_EQ(client->events.count(OS_XPC_EVENT_ERROR), 1u);
}

TEST_F(XPCConnection, StoppedListenerInterruptsClientsAndARestartedOneServes) {
  // Declared outside the block so that the client outlives the service and can be checked after it
  // is gone.
  std::unique_ptr<TestClient> first;
  {
    TestService service(OS_XPC_RELAY_SERVICE_NAME, service_queue_, true);
    ASSERT_TRUE(service.started());
    first = connect_client(OS_XPC_RELAY_SERVICE_NAME);
    first->send(sequence_message(1));
    // The echo proves that the service has a live peer before the stop; without one nobody on its
    // side would hear of the shutdown.
    ASSERT_TRUE(first->events.wait_for_count(1));

    service.stop();
    // The service's side of the connection hears that it is shutting down,
    // the client that its peer went away; messages sent now go nowhere.
    EXPECT_EQ(service.events.wait_for_error(), OS_XPC_ERROR_TERMINATION_IMMINENT);
    EXPECT_EQ(first->events.wait_for_error(), OS_XPC_ERROR_CONNECTION_INTERRUPTED);
    first->send(sequence_message(2));
  }
  // The one message is the echo of 1. Sending 2 into the dead connection brought neither a reply
  // nor a second error.
  EXPECT_EQ(first->events.count(OS_XPC_EVENT_MESSAGE), 1u);
  EXPECT_EQ(first->events.count(OS_XPC_EVENT_ERROR), 1u);
  struct stat st;
  EXPECT_NE(lstat(directory_.file(OS_XPC_RELAY_SERVICE_NAME).c_str(), &st), 0) << "the socket file is removed";

  TestService restarted(OS_XPC_RELAY_SERVICE_NAME, service_queue_, true);
  ASSERT_TRUE(restarted.started());
  std::unique_ptr<TestClient> second = connect_client(OS_XPC_RELAY_SERVICE_NAME);
  second->send(sequence_message(3));
  ASSERT_TRUE(second->events.wait_for_count(1));
  EXPECT_EQ(second->events.sequence_numbers(), std::vector<int64_t>{3});
}

TEST_F(XPCConnection, ListenerReplacesOnlyASocketNobodyAnswersOn) {
  const std::string path = directory_.file("inc.vemra.test.leftover");
  {
    TestService live("inc.vemra.test.leftover", service_queue_, false);
    ASSERT_TRUE(live.started());
    // The live listener still answers on the socket, so a second one under the same name is
    // refused and gets no connection.
    EXPECT_FALSE(os_xpc_connection_create_mach_service("inc.vemra.test.leftover", service_queue_,
                                                       OS_XPC_CONNECTION_MACH_SERVICE_LISTENER));
  }

  // A socket file left by a listener that died without removing it.
  int dead = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = socket_address(path);
  // bind creates the file and close leaves it behind. As listen was never called, a connect to it
  // is refused. The bind itself also needs the first listener's file to be gone, since it fails on
  // an existing path.
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(dead);
  TestService replacing("inc.vemra.test.leftover", service_queue_, true);
  ASSERT_TRUE(replacing.started());
  std::unique_ptr<TestClient> client = connect_client("inc.vemra.test.leftover");
  client->send(sequence_message(5));
  ASSERT_TRUE(client->events.wait_for_count(1));
  EXPECT_EQ(client->events.sequence_numbers(), std::vector<int64_t>{5});

  // A file of another kind is never removed.
  EXPECT_EQ(close(creat(directory_.file("inc.vemra.test.file").c_str(), 0600)), 0);
  EXPECT_FALSE(os_xpc_connection_create_mach_service("inc.vemra.test.file", service_queue_,
                                                     OS_XPC_CONNECTION_MACH_SERVICE_LISTENER));
}

TEST_F(XPCConnection, OversizedOrMalformedFrameEndsTheConnectionAsInvalid) {
  TestService service("inc.vemra.test.frames", service_queue_, false);
  ASSERT_TRUE(service.started());
  const std::string path = directory_.file("inc.vemra.test.frames");

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Goes out low byte first: for a limit of 16 MiB, 0x1000001 becomes 1, 0, 0, 1. No body follows,
  // so the service must refuse on the length alone. The other case has a correct length of 5 and
  // fails on its contents.
  const uint32_t over = OS_XPC_MAX_FRAME_BODY + 1;
  const Case cases[] = {
      {"length over 16 MiB",
       {static_cast<uint8_t>(over), static_cast<uint8_t>(over >> 8), static_cast<uint8_t>(over >> 16),
        static_cast<uint8_t>(over >> 24)}},
      {"unknown value kind", {5, 0, 0, 0, 9, 1, 0, 'k', 0}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = socket_address(path);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(write(fd, cases[i].bytes.data(), cases[i].bytes.size()), static_cast<ssize_t>(cases[i].bytes.size()));
    // All raw peers share one recorder, and each bad frame adds exactly one event, an error, so
    // the expected total is i + 1.
    ASSERT_TRUE(service.events.wait_for_count(i + 1));
    EXPECT_EQ(service.events.count(OS_XPC_EVENT_ERROR), i + 1);
    EXPECT_EQ(service.events.count(OS_XPC_EVENT_MESSAGE), 0u);
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);
  }
  EXPECT_EQ(service.events.wait_for_error(), OS_XPC_ERROR_CONNECTION_INVALID);

  // A message too large to frame ends the sender's connection the same way;
  // the service sees its peer go.
  std::unique_ptr<TestClient> client = connect_client("inc.vemra.test.frames");
  client->send(sequence_message(1));
  // Waits for the first message so that the connection is known to work before the oversized one.
  // The total is 3 here, two errors and a message, and 4 once the peer's end is reported.
  ASSERT_TRUE(service.events.wait_for_count(std::size(cases) + 1));
  OSXPCDictionary huge;
  // The data alone fills the limit, so its entry header pushes the body over it.
  std::vector<uint8_t> bytes(OS_XPC_MAX_FRAME_BODY);
  os_xpc_dictionary_set_data(&huge, "payload", {bytes.size(), bytes.data()});
  client->send(huge);
  EXPECT_EQ(client->events.wait_for_error(), OS_XPC_ERROR_CONNECTION_INVALID);
  ASSERT_TRUE(service.events.wait_for_count(std::size(cases) + 2));
  EXPECT_EQ(service.events.count(OS_XPC_EVENT_ERROR), std::size(cases) + 1);
}

// Each peer's own limit would let many peers that do not read take it
// each. Together they hold at most the process's total: past it the
// connection holding most ends, and a peer that reads is served on.
TEST_F(XPCConnection, PeersThatDoNotReadShareTheTotal) {
  os_xpc_set_max_total_queued_bytes(4 << 20);
  // The total applies to the whole process, so a destructor puts it back even when an ASSERT
  // returns early. Declared before the service, it runs after the service is gone.
  struct RestoreTotal {
    ~RestoreTotal() { os_xpc_set_max_total_queued_bytes(OS_XPC_MAX_TOTAL_QUEUED_BYTES_DEFAULT); }
  } restore;
  TestService service("inc.vemra.test.total", service_queue_, false);
  ASSERT_TRUE(service.started());
  const auto flood = [](int64_t count) {
    OSXPCDictionary message;
    os_xpc_dictionary_set_int64(&message, "flood", count);
    os_xpc_dictionary_set_int64(&message, "pad", 64 << 10);
    return message;
  };

  // Three peers that never read ask for 2.5 MiB each.
  std::vector<int> stalled;
  std::vector<uint8_t> frame;
  // 40 messages of 64 KiB are 2.5 MiB, below the 4 MiB total for one peer, but three peers ask for
  // 7.5 MiB. The same encoded request serves all of them.
  ASSERT_TRUE(os_xpc_dictionary_encode_frame(flood(40), &frame));
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = socket_address(directory_.file("inc.vemra.test.total"));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    stalled.push_back(fd);
  }
  EXPECT_EQ(service.events.wait_for_error(), OS_XPC_ERROR_CONNECTION_INVALID);

  std::unique_ptr<TestClient> reader = connect_client("inc.vemra.test.total");
  // Asks for 640 KiB and reads it as it comes, so it must get all ten messages although stalled
  // peers still hold queued data.
  reader->send(flood(10));
  ASSERT_TRUE(reader->events.wait_for_count(10));
  EXPECT_EQ(reader->events.count(OS_XPC_EVENT_MESSAGE), 10u);
  EXPECT_EQ(reader->events.count(OS_XPC_EVENT_ERROR), 0u);
  // Kept open until now, so that the service dealt with peers that do not read, not with peers
  // that had left.
  for (int fd : stalled) close(fd);
}

TEST_F(XPCConnection, UnsafeServiceDirectoryIsRefused) {
  // Access for group and others is enough for the directory to be refused. The listener then fails
  // at creation, while the client is created and gets its refusal as an error event.
  ASSERT_EQ(chmod(directory_.path().c_str(), 0755), 0);
  EXPECT_FALSE(os_xpc_connection_create_mach_service(OS_XPC_RELAY_SERVICE_NAME, service_queue_,
                                                     OS_XPC_CONNECTION_MACH_SERVICE_LISTENER));
  std::unique_ptr<TestClient> client = connect_client(OS_XPC_RELAY_SERVICE_NAME);
  EXPECT_EQ(client->events.wait_for_error(), OS_XPC_ERROR_CONNECTION_INVALID);

  // A name that would lead out of the directory is refused at creation, even for a client.
  EXPECT_FALSE(os_xpc_connection_create_mach_service("../escape", service_queue_, 0));
  EXPECT_FALSE(os_xpc_connection_create_mach_service("", service_queue_, OS_XPC_CONNECTION_MACH_SERVICE_LISTENER));
}

// The tests below switch a child process to another user.

// In a forked child: becomes OTHER_USER; false when it cannot.
bool become_other_user() {
  // The order matters: after setuid the process no longer has the privilege to change its groups.
  return setgroups(0, nullptr) == 0 && setgid(OTHER_USER) == 0 && setuid(OTHER_USER) == 0;
}

// Exit status of a child, or -1 when it did not exit normally.
int wait_for_exit(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Needs root to hand over the directory and switch users. open_directory() must run before any
// connection is created, and the base TearDown turns the checks on again.
class XPCPeerCredentials : public XPCConnection {
 protected:
  // The directory is opened to everyone (and with for_other_user handed to
  // the other user) and used without the directory checks, so that only
  // the credential check stands between the two users.
  void open_directory(bool for_other_user) {
    ASSERT_EQ(chmod(directory_.path().c_str(), 0755), 0);
    if (for_other_user) {
      ASSERT_EQ(chown(directory_.path().c_str(), OTHER_USER, OTHER_USER), 0);
    }
    os_xpc_set_service_directory_for_testing(directory_.path(), false);
  }
};

TEST_F(XPCPeerCredentials, ListenerNeverDeliversAPeerOfAnotherUser) {
  VEMRAFS_REQUIRE_ROOT();
  open_directory(false);
  std::atomic<int> peers{0};
  OSXPCConnectionRef listener =
      os_xpc_connection_create_mach_service("inc.vemra.test.cred", service_queue_, OS_XPC_CONNECTION_MACH_SERVICE_LISTENER);
  ASSERT_TRUE(listener);
  os_xpc_connection_set_event_handler(listener, [&](OSXPCEvent& event) {
    if (event.kind == OS_XPC_EVENT_PEER) ++peers;
  });
  os_xpc_connection_resume(listener);
  // The socket file exists once the listener is created. Connecting needs write permission on it,
  // so it is opened up or the other user would fail before reaching the credential check.
  ASSERT_EQ(chmod(directory_.file("inc.vemra.test.cred").c_str(), 0777), 0);

  std::vector<uint8_t> frame;
  // The frame and the address are prepared before the fork, which leaves the child little more
  // than plain system calls. It has only the forking thread, and a lock held by another thread
  // would never be released there.
  ASSERT_TRUE(os_xpc_dictionary_encode_frame(sequence_message(1), &frame));
  sockaddr_un address = socket_address(directory_.file("inc.vemra.test.cred"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each step has its own exit code, so a failure names the step. _exit skips the exit handlers
    // inherited from the test process.
    if (!become_other_user()) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(3);
    // The listener may have closed already: that is a refusal too.
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 4);
    _exit(closed_by_peer(fd) ? 0 : 5);
  }
  EXPECT_EQ(wait_for_exit(child), 0) << "the listener closes the other user's connection at once";
  // Had a peer event been queued for the child, it would have run by the end of this, so the zero
  // below is meaningful.
  drain(service_queue_);
  EXPECT_EQ(peers, 0);

  // Our own user is delivered by the same listener.
  std::unique_ptr<TestClient> client = connect_client("inc.vemra.test.cred");
  // Up to 1000 sleeps of 10 ms, about the usual 10 seconds; the plain counter has nothing to wait
  // on.
  for (int i = 0; i < 1000 && peers == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peers, 1);
  // The handler refers to the local counter, so it must be finished before the test returns.
  os_xpc_connection_cancel(listener);
  drain(service_queue_);
}

TEST_F(XPCPeerCredentials, ClientRefusesAListenerOfAnotherUser) {
  VEMRAFS_REQUIRE_ROOT();
  open_directory(true);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(os_xpc_dictionary_encode_frame(sequence_message(1), &frame));
  sockaddr_un address = socket_address(directory_.file("inc.vemra.test.cred"));
  // The child reports through this pipe once it is listening. A client that connected sooner would
  // get the same invalid error as for a missing listener, and the test would pass without any
  // credential check.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    if (!become_other_user()) _exit(2);
    int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(3);
    if (chmod(address.sun_path, 0777) != 0 || listen(listening, 4) != 0) _exit(4);
    if (write(ready[1], "r", 1) != 1) _exit(5);
    pollfd incoming{listening, POLLIN, 0};
    // Bounds the wait for the client, so the child does not block in accept forever when nobody
    // connects.
    if (poll(&incoming, 1, 10000) != 1) _exit(6);
    int fd = accept(listening, nullptr, nullptr);
    // What a listener would say first; the client must not deliver it.
    if (fd < 0) _exit(7);
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 8);
    _exit(closed_by_peer(fd) ? 0 : 9);
  }
  // With this copy of the write end closed, a child that dies early makes the read return 0 and
  // the test fail, where it would otherwise hang.
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  std::unique_ptr<TestClient> client = connect_client("inc.vemra.test.cred");
  EXPECT_EQ(client->events.wait_for_error(), OS_XPC_ERROR_CONNECTION_INVALID);
  EXPECT_EQ(wait_for_exit(child), 0) << "the client closes the connection at once";
  // A wrongly delivered message still on the queue is recorded before the count is read.
  drain(client_queue_);
  EXPECT_EQ(client->events.count(OS_XPC_EVENT_MESSAGE), 0u);
}

}  // namespace
