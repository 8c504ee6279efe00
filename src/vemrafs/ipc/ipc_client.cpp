#include "vemrafs/ipc/ipc_client.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/types/ipc_messages.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/net/websocket.h"
#include "common/os/path.h"
#include "common/os/process_inspection.h"
#include "common/os/socket_owner.h"

namespace {

std::shared_ptr<spdlog::logger> client_logger = create_logger("ipc_client");

// The waiting thread looks at the done flag this often.
constexpr auto HANDSHAKE_WAIT_SLICE = std::chrono::milliseconds(10);
constexpr size_t URL_BUFFER_SIZE = 128;
// Room for a registration (the executable path may be long) or a call.
constexpr size_t MESSAGE_ARENA_SIZE = 1024;

// What a call that could not complete receives, with aborted true.
const CommandResult ABORTED_RESULT{0, false, {}};
// What a pending call receives when its answer cannot be read.
const CommandResult UNREADABLE_ANSWER_RESULT{1, false, str("Received an unreadable answer from the daemon")};
// What a call receives whose command line is too large for a message.
const CommandResult CALL_TOO_LARGE_RESULT{1, false, str("Command line too large")};

// The open client, published by the handshake. It owns the websocket.
class IPCClientContext final : public IWebsocketDelegate {
 public:
  enum State { OPEN = 0, CLOSING = 1, CLOSED = 2 };

  IPCClientContext(Websocket* websocket_in, IPC::IClientDelegate* delegate_in)
      : websocket(websocket_in), delegate(delegate_in) {}
  IPCClientContext(const IPCClientContext&) = delete;
  IPCClientContext& operator=(const IPCClientContext&) = delete;

  void on_open(Websocket*, Message::Protocol) override {}
  void on_message(Websocket*, const Message* message, ConstArray<uint8_t> bytes) override;
  void on_close(Websocket*, int code, ConstArray<char> reason) override;
  void on_error(Websocket*) override;

  // Calls every pending callback once, in ascending request id, with the
  // aborted result; the map is empty afterwards.
  void abort_pending();
  // A message that did not pass validation may be the answer a caller
  // waits for (one too large for its size field arrives cut short): the
  // call it names fails, or every pending call when it names none.
  // Messages of other types are only logged.
  void fail_unreadable_answer(const Message* message, ConstArray<uint8_t> bytes);

  State state = OPEN;
  Websocket* websocket;
  IPC::IClientDelegate* delegate;
  std::map<uint32_t, ICommandCallback*> pending;
  uint32_t next_request_id = 1;
};

// Main loop only (written by the handshake before start_client returns).
IPCClientContext* client_ctx = nullptr;

void IPCClientContext::abort_pending() {
  // Taken out first: a callback may start another call.
  std::map<uint32_t, ICommandCallback*> aborted;
  aborted.swap(pending);
  for (auto& [id, callback] : aborted) (*callback)(true, ABORTED_RESULT);
}

void IPCClientContext::fail_unreadable_answer(const Message* message, ConstArray<uint8_t> bytes) {
  if (bytes.size >= Message::HEADER_SIZE && Message::type_of(message) != Message::TYPE_IPC_RPC_RES) return;
  if (bytes.size >= sizeof(MessageIPCResRemoteProcedureCall)) {
    auto found = pending.find(reinterpret_cast<const MessageIPCResRemoteProcedureCall*>(message)->request_id);
    if (found == pending.end()) return;
    ICommandCallback* callback = found->second;
    pending.erase(found);
    (*callback)(false, UNREADABLE_ANSWER_RESULT);
    return;
  }
  // Not even the request id arrived. Taken out first: a callback may start
  // another call.
  std::map<uint32_t, ICommandCallback*> failed;
  failed.swap(pending);
  for (auto& [id, callback] : failed) (*callback)(false, UNREADABLE_ANSWER_RESULT);
}

void IPCClientContext::on_message(Websocket*, const Message* message, ConstArray<uint8_t> bytes) {
  if (!Message::is_valid(message, Message::PROTOCOL_HOST_IPC, bytes)) {
    client_logger->critical("received malformed message, ignoring...");
    // Waiting on for an answer that came unreadable would never end.
    if (state == OPEN) fail_unreadable_answer(message, bytes);
    return;
  }
  if (state != OPEN) {
    client_logger->critical("received message when in bad state?");
    return;
  }
  uint8_t type = Message::type_of(message);
  if (type != Message::TYPE_IPC_RPC_RES) {
    client_logger->critical("received unsupported message type: {}", type);
    return;
  }
  auto* result = reinterpret_cast<const MessageIPCResRemoteProcedureCall*>(message);
  auto found = pending.find(result->request_id);
  if (found == pending.end()) {
    client_logger->critical("unrecognised request id: {}", result->request_id);
    return;
  }
  ICommandCallback* callback = found->second;
  pending.erase(found);
  (*callback)(false, CommandResult{result->code, result->binary != 0, result->payload.get()});
}

void IPCClientContext::on_close(Websocket*, int code, ConstArray<char> reason) {
  abort_pending();
  state = CLOSED;
  delegate->on_close(code, reason);
}

void IPCClientContext::on_error(Websocket*) {
  abort_pending();
  state = CLOSED;
  delegate->on_error();
}

// True when the server's end of the connection is a socket of this
// process's user: the server's own lookup of its peer, ends swapped.
bool server_runs_as_this_user(Websocket* websocket) {
  TcpEndpoint own, server;
  uint32_t uid = 0;
  if (!websocket_tcp_ends(websocket, &own, &server) || !tcp_socket_owner(server, own, &uid)) {
    client_logger->warn("refused a server whose user is unknown (port {})", server.port);
    return false;
  }
  if (uid != current_user_id()) {
    client_logger->warn("refused a server of user {} (port {})", uid, server.port);
    return false;
  }
  return true;
}

// Lives only during the handshake. Its callbacks run on the websocket's own
// thread and hand the outcome over through the mutex.
class HandshakeDelegate final : public IWebsocketDelegate {
 public:
  HandshakeDelegate(IPC::IClientDelegate* delegate, bool probe) : delegate_(delegate), probe_(probe) {}

  int desired_thread() const override { return 0; }

  void on_open(Websocket* websocket, Message::Protocol) override {
    // Whatever listens on the stored port gets the command line's words,
    // secrets among them: only a server of this user is spoken to, as the
    // server admits only clients of its user.
    if (!server_runs_as_this_user(websocket)) {
      // Over at once: the waiter frees the websocket, which drops the
      // connection without a word.
      std::lock_guard<std::mutex> lock(mutex_);
      foreign_ = true;
      failed_ = true;
      done_ = true;
      done_signal_.notify_all();
      return;
    }
    AllocatorFixed<MESSAGE_ARENA_SIZE> arena;
    OSPath executable = OSPath::get_executable_path(&arena);
    auto* message = MessageIPCHostRegister::build(&arena, delegate_->get_host_name(), executable);
    websocket_send_message_from_websocket_thread(websocket, reinterpret_cast<const Message*>(message));
  }

  void on_message(Websocket* websocket, const Message* message, ConstArray<uint8_t>) override {
    if (Message::type_of(message) != Message::TYPE_IPC_HOST_ACCEPTED) {
      spdlog::critical("unexpected message");
      websocket_close_from_websocket_thread(websocket);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The waiter gave up and frees the websocket: nothing may be published.
    if (abandoned_) return;
    failed_ = false;
    if (probe_) {
      // done follows from the close.
      websocket_close_from_websocket_thread(websocket);
      return;
    }
    client_ctx = new IPCClientContext(websocket, delegate_);
    websocket_replace_delegate(websocket, client_ctx);
    done_ = true;
    // Notified under the lock: the waiter cannot return (and destroy this
    // object) before the lock is released.
    done_signal_.notify_all();
  }

  void on_close(Websocket*, int, ConstArray<char>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    if (!probe_) failed_ = true;
    done_signal_.notify_all();
  }

  void on_error(Websocket* websocket) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
    }
    on_close(websocket, -1, str("Websocket error"));
  }

  // Waits until the handshake is over or the time is up. True when it is
  // over (failed() then tells how); false when the time ran out, after
  // which no callback acts any more.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        abandoned_ = true;
        return false;
      }
      done_signal_.wait_for(lock, HANDSHAKE_WAIT_SLICE);
    }
    return true;
  }

  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  // The server's socket belongs to another user (or to nobody known).
  bool foreign() {
    std::lock_guard<std::mutex> lock(mutex_);
    return foreign_;
  }

 private:
  IPC::IClientDelegate* delegate_;
  const bool probe_;
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;       // guarded by mutex_
  bool failed_ = true;      // guarded by mutex_
  bool abandoned_ = false;  // guarded by mutex_
  bool foreign_ = false;    // guarded by mutex_
};

// The probe's own identity.
class ProbeDelegate final : public IPC::IClientDelegate {
 public:
  ConstArray<char> get_host_name() override { return IPC::HOST_NAME_PROBE; }
  void on_close(int, ConstArray<char>) override {}
  void on_error() override {}
};

int connect_and_register(DriveDB::Txn txn, IPC::IClientDelegate* delegate, bool probe) {
  VEMRAFS_ASSERT_MSG(delegate, "delegate");
  uint16_t port = 0;
  ConstArray<char> subprotocol;
  // No address and no answer are how a stopped daemon looks: the caller
  // tells the user so in its own words, so the log keeps these at info
  // level (the command line shows warnings on the terminal).
  if (!DriveDB::get_ipc_address(txn, &port, &subprotocol)) {
    spdlog::info("[ipc_client] get_ipc_address failed: no IPC address in database");
    return IPC::CLIENT_NO_ADDRESS;
  }
  spdlog::debug("[ipc_client] found IPC address: port={}, subprotocol={}", port, to_string_view(subprotocol));
  if (Message::protocol_from_string(subprotocol) != Message::PROTOCOL_HOST_IPC) {
    return IPC::CLIENT_WRONG_SUBPROTOCOL;
  }

  char url[URL_BUFFER_SIZE];
  int length = std::snprintf(url, sizeof(url), "ws://localhost:%u", static_cast<unsigned>(port));
  HandshakeDelegate handshake(delegate, probe);
  Websocket* websocket = websocket_open(&handshake, {static_cast<uint64_t>(length), url},
                                        {Message::PROTOCOL_HOST_IPC});
  if (!websocket) return IPC::CLIENT_UNRESPONSIVE;

  if (!handshake.wait(IPC::handshake_timeout)) {
    spdlog::info("[ipc_client] no answer from port {} within {} ms", port, IPC::handshake_timeout.count());
    websocket_free(&websocket);
    return IPC::CLIENT_UNRESPONSIVE;
  }
  bool failed = handshake.failed();
  if (!probe && !failed) return IPC::CLIENT_CONNECTED;  // the websocket is the client's now
  websocket_free(&websocket);
  if (handshake.foreign()) return IPC::CLIENT_FOREIGN_SERVER;
  return failed ? IPC::CLIENT_UNRESPONSIVE : IPC::CLIENT_CONNECTED;
}

}  // namespace

namespace IPC {

int start_client(DriveDB::Txn txn, IClientDelegate* delegate) {
  return connect_and_register(txn, delegate, false);
}

int probe_server_liveness(DriveDB::Txn txn) {
  ProbeDelegate delegate;
  return connect_and_register(txn, &delegate, true);
}

void remote_procedure_call(ConstArray<ConstArray<char>> words, ICommandCallback* callback) {
  // A client whose connection has ended cannot answer either.
  if (!client_ctx || client_ctx->state != IPCClientContext::OPEN) {
    (*callback)(true, ABORTED_RESULT);
    return;
  }
  uint32_t request_id = client_ctx->next_request_id++;
  AllocatorFixed<MESSAGE_ARENA_SIZE> arena;
  auto* message = MessageIPCReqRemoteProcedureCall::build(&arena, request_id, words);
  if (message == nullptr) {
    (*callback)(false, CALL_TOO_LARGE_RESULT);
    return;
  }
  client_ctx->pending.emplace(request_id, callback);
  websocket_send_message(client_ctx->websocket, reinterpret_cast<const Message*>(message));
}

void remote_procedure_call(std::initializer_list<ConstArray<char>> words, ICommandCallback* callback) {
  remote_procedure_call(ConstArray<ConstArray<char>>{words.size(), words.begin()}, callback);
}

void remote_procedure_call(std::initializer_list<const char*> words, ICommandCallback* callback) {
  std::vector<ConstArray<char>> measured;
  measured.reserve(words.size());
  for (const char* word : words) measured.push_back(str(word));
  remote_procedure_call(ConstArray<ConstArray<char>>{measured.size(), measured.data()}, callback);
}

bool run_until_answered(const bool& done) {
  // The timer lives on this stack: its handler must have run, cancelled or
  // not, before this returns.
  bool timer_ran = false;
  bool expired = false;
  asio::steady_timer timer(context, call_timeout);
  timer.async_wait([&](const std::error_code& error) {
    timer_ran = true;
    expired = !error;
  });
  while (!done && !timer_ran) io_context_run_one();
  if (!timer_ran) timer.cancel();
  while (!timer_ran) io_context_run_one();
  if (done) return true;
  if (expired) client_logger->error("no answer within {} ms", call_timeout.count());
  if (client_ctx) client_ctx->abort_pending();
  return false;
}

void close_client() {
  if (!client_ctx) return;
  if (client_ctx->state == IPCClientContext::OPEN) {
    client_ctx->abort_pending();
    websocket_close(client_ctx->websocket);
    client_ctx->state = IPCClientContext::CLOSING;
  }
  while (client_ctx->state != IPCClientContext::CLOSED) io_context_run_one();
  websocket_free(&client_ctx->websocket);
  delete client_ctx;
  client_ctx = nullptr;
}

}  // namespace IPC
