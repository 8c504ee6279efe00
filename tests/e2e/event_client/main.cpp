// vemrafs-e2e-events: a small IPC client of the end-to-end tests that
// subscribes to events of a running daemon and prints each one, one line an
// event, so that a test script can wait for and compare them.
//
//   vemrafs-e2e-events -d DB [EVENT_ID...]      (default: 23)
//
// It finds the daemon through the database's IPC address, registers on the
// daemon's loopback websocket, adds one listener per event id (the
// listener id is the event id), then asks the daemon for its status and
// prints "listening" once that answer arrives: the daemon handles a
// connection's messages in order, so from then on every event is sent.
// Known payloads are decoded:
//   23 (unsafe name):   unsafe name warning drive=<n> op="<op>"
//                       basename="<name>" parent_path="<path>"
//   2 (mount state):    mount state <status> drive=<n>
// any other as "event <id> <payload in hex>". It exits 0 when the daemon
// closes the connection (the daemon stopped) and 1 when it cannot connect.
//
// Thread safety: every websocket callback runs on the socket's own thread
// and writes standard output there; the main thread only waits.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "abstract/types/ipc_messages.h"
#include "common/db/drive_db.h"
#include "common/io_context.h"
#include "common/net/websocket.h"
#include "common/os/path.h"
#include "common/types/unsafe_name_warning_event.h"

namespace {

constexpr char kHostName[] = "vemrafs-e2e-events";
constexpr unsigned char kUnsafeNameWarning = 23;
constexpr unsigned char kMountStateChange = 2;
// The status call that tells the listeners are in place.
constexpr uint32_t kStatusRequest = 1;
// How long the connection may take to be accepted.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr size_t kArenaSize = 4096;

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string text_of(const UnsafeNameWarningEvent* event, size_t index) {
  ConstArray<char> text = event->texts[index].get();
  return std::string(text.data, text.size);
}

// The line for one event's payload.
std::string describe(unsigned char type, ConstArray<unsigned char> payload) {
  if (type == kUnsafeNameWarning) {
    // The payload's bytes need not be aligned for the record.
    std::vector<uint64_t> aligned((payload.size + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1);
    std::memcpy(aligned.data(), payload.data, payload.size);
    const auto* event = reinterpret_cast<const UnsafeNameWarningEvent*>(aligned.data());
    ConstArray<unsigned char> bytes{payload.size, reinterpret_cast<const unsigned char*>(aligned.data())};
    if (payload.size < sizeof(UnsafeNameWarningEvent) || !UnsafeNameWarningEvent::is_valid(event, bytes)) {
      return "unsafe name warning (invalid record)";
    }
    return "unsafe name warning drive=" + std::to_string(event->drive_number) + " op=\"" +
           text_of(event, UnsafeNameWarningEvent::OP) + "\" basename=\"" +
           text_of(event, UnsafeNameWarningEvent::BASENAME) + "\" parent_path=\"" +
           text_of(event, UnsafeNameWarningEvent::PARENT_PATH) + "\"";
  }
  if (type == kMountStateChange && payload.size == 8) {
    uint32_t drive = 0;
    std::memcpy(&drive, payload.data, sizeof drive);
    return "mount state " + std::to_string(payload.data[4]) + " drive=" + std::to_string(drive);
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string line = "event " + std::to_string(type) + " ";
  for (size_t i = 0; i < payload.size; ++i) {
    line += kDigits[payload.data[i] >> 4];
    line += kDigits[payload.data[i] & 0xf];
  }
  return line;
}

class EventPrinter final : public IWebsocketDelegate {
 public:
  explicit EventPrinter(std::vector<unsigned char> events) : events_(std::move(events)) {}

  int desired_thread() const override { return 0; }

  void on_open(Websocket* websocket, Message::Protocol) override {
    AllocatorFixed<kArenaSize> arena;
    OSPath executable = OSPath::get_executable_path(&arena);
    send(websocket, MessageIPCHostRegister::build(&arena, {sizeof kHostName - 1, kHostName}, executable));
  }

  void on_message(Websocket* websocket, const Message* message, ConstArray<uint8_t> bytes) override {
    if (!Message::is_valid(message, Message::PROTOCOL_HOST_IPC, bytes)) return;
    switch (Message::type_of(message)) {
      case Message::TYPE_IPC_HOST_ACCEPTED:
        subscribe(websocket);
        break;
      case Message::TYPE_IPC_RPC_RES:
        if (reinterpret_cast<const MessageIPCResRemoteProcedureCall*>(message)->request_id == kStatusRequest) {
          print_line("listening");
        }
        break;
      case Message::TYPE_IPC_EVENT: {
        const auto* event = reinterpret_cast<const MessageIPCEvent*>(message);
        print_line(describe(event->event_type, event->payload.get()));
        break;
      }
      default:
        break;
    }
  }

  void on_close(Websocket*, int, ConstArray<char>) override { finish(0); }
  void on_error(Websocket*) override { finish(accepted_ ? 0 : 1); }

  bool accepted() const { return accepted_; }
  bool finished() const { return finished_; }
  int status() const { return status_; }

 private:
  template <typename T>
  static void send(Websocket* websocket, const T* message) {
    websocket_send_message_from_websocket_thread(websocket, reinterpret_cast<const Message*>(message));
  }

  void subscribe(Websocket* websocket) {
    accepted_ = true;
    for (unsigned char type : events_) {
      AllocatorFixed<kArenaSize> arena;
      send(websocket, MessageIPCEventAddListener::build(&arena, type, type, {}));
    }
    AllocatorFixed<kArenaSize> arena;
    ConstArray<char> word = str("status");
    send(websocket, MessageIPCReqRemoteProcedureCall::build(&arena, kStatusRequest, {1, &word}));
  }

  void finish(int status) {
    status_ = status;
    finished_ = true;
  }

  const std::vector<unsigned char> events_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> status_{0};
};

// Frees the websocket; its deletion is posted to the main loop, which this
// program runs only here.
void free_websocket(Websocket** websocket) {
  websocket_free(websocket);
  while (io_context_poll_one() != 0) {
  }
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s -d DB [EVENT_ID...]\n", program);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "-d") != 0) return usage(argv[0]);
  std::string directory = argv[2];
  std::vector<unsigned char> events;
  for (int i = 3; i < argc; ++i) {
    char* end = nullptr;
    long id = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || id < 0 || id > 255) return usage(argv[0]);
    events.push_back(static_cast<unsigned char>(id));
  }
  if (events.empty()) events.push_back(kUnsafeNameWarning);

  DriveDB db;
  if (DriveDB::open(OSPath(directory.size(), directory.c_str()), DriveDB::OPEN_KIND_DEFAULT, &db) !=
      GenericDB::SUCCESS) {
    std::fprintf(stderr, "vemrafs-e2e-events: cannot open the database at %s\n", directory.c_str());
    return 1;
  }
  uint16_t port = 0;
  ConstArray<char> subprotocol;
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  bool found = DriveDB::get_ipc_address(txn, &port, &subprotocol);
  DriveDB::txn_abort(&txn);
  GenericDB::close(&db);
  if (!found) {
    std::fprintf(stderr, "vemrafs-e2e-events: no daemon serves %s\n", directory.c_str());
    return 1;
  }

  EventPrinter printer(std::move(events));
  std::string url = "ws://localhost:" + std::to_string(port);
  Websocket* websocket = websocket_open(&printer, {url.size(), url.c_str()}, {Message::PROTOCOL_HOST_IPC});
  if (websocket == nullptr) {
    std::fprintf(stderr, "vemrafs-e2e-events: cannot connect to %s\n", url.c_str());
    return 1;
  }
  // A daemon that never accepts must not keep the client waiting.
  auto deadline = std::chrono::steady_clock::now() + kHandshakeLimit;
  while (!printer.finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!printer.accepted() && std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "vemrafs-e2e-events: the daemon at %s did not accept\n", url.c_str());
      free_websocket(&websocket);
      return 1;
    }
  }
  free_websocket(&websocket);
  return printer.status();
}
