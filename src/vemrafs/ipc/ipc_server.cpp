#include "vemrafs/ipc/ipc_server.h"
#include "vemrafs/ipc/xpc/xpc_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/types/ipc_messages.h"
#include "abstract/utils/log_text.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/net/websocket_server.h"
#include "common/os/os_random.h"
#include "common/os/process.h"
#include "common/os/process_inspection.h"
#include "common/os/socket_owner.h"
#include "vemrafs/commands/command_line_for_log.h"
#include "vemrafs/commands/command_protocol.h"
#include "vemrafs/global.h"
#include "vemrafs/ipc/daemon_lock.h"
#include "vemrafs/ipc/ipc_client.h"

namespace {

std::shared_ptr<spdlog::logger> logger = create_logger("ipc");

// Each call slot's arena keeps this much inside the slot; events are built
// in a stack arena of the same size.
constexpr size_t CALL_ARENA_SIZE = 1024;
constexpr size_t EVENT_ARENA_SIZE = 1024;
// A stored daemon's executable must end in this to be signalled.
constexpr std::string_view DAEMON_EXECUTABLE_SUFFIX = "/vemrafs";
// The desktop application is woken only once the daemon has run this long,
// and at most once in this interval.
constexpr int64_t WAKE_UP_MIN_UPTIME_MS = 29999;
constexpr int64_t WAKE_UP_INTERVAL_MS = 86399999;

struct IPCServerContext;

void forward_event(ConstArray<unsigned char> payload, void* user_data);

// One subscription of a client to an event id.
struct ListenerRecord {
  int32_t connection_id;
  uint8_t event_type;
  int event_listener_id;  // the event bus's id, to remove it
  int32_t listener_id;    // the client's
  // The connection's logger; null for the command line, which is not
  // logged about.
  std::shared_ptr<spdlog::logger> connection_logger;
};

// The forwarding function runs on whatever thread dispatches an event,
// while the main loop adds and removes subscriptions. The event bus is
// handed a serial number that is never reused, not a record's address: a
// dispatch that still holds the serial of a removed subscription finds
// nothing under it and sends nothing, so no freed record is ever reached.
std::mutex forwarding_mutex;
std::map<uint64_t, ListenerRecord> live_listeners;  // guarded by forwarding_mutex
uint64_t next_listener_serial = 1;                  // guarded by forwarding_mutex
// Written under forwarding_mutex; the main loop reads it without.
IPCServerContext* ipc_server_ctx = nullptr;

// Main loop only: when the desktop application was last woken (wall-clock
// ms).
int64_t last_wake_up_ms = 0;

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct IPCConnection {
  std::string host_name;
  std::string executable_path;
  std::vector<uint64_t> listener_serials;  // in the order added
  std::shared_ptr<spdlog::logger> logger;  // "ipc:<host name>"

  bool is_cli() const { return str(host_name) == IPC::HOST_NAME_CLI; }
};

// One call in flight; reused once answered. Free when request_id is 0.
class IPCCommandCallback final : public ICommandCallback {
 public:
  void operator()(bool aborted, const CommandResult& result) override;

  IPCServerContext* server = nullptr;
  int32_t connection_id = -1;
  uint32_t request_id = 0;
  // Everything of one call: the words, the options, the command, its
  // results.
  AllocatorFixed<CALL_ARENA_SIZE> arena;
};

struct IPCServerContext final : public IWebsocketServerDelegate {
  explicit IPCServerContext(DriveDB* db_in) : db(db_in) {}
  IPCServerContext(const IPCServerContext&) = delete;
  IPCServerContext& operator=(const IPCServerContext&) = delete;

  void on_open(int id, Message::Protocol) override;
  void on_message(int id, const Message* message, ConstArray<uint8_t> bytes) override;
  void on_close(int id, int code, ConstArray<char> reason) override;
  void on_conn_error(int id) override;
  void on_error() override { logger->critical("error"); }
  void on_stopped() override {
    logger->info("stopped");
    running = false;
  }
  bool accept_handshake(const WebsocketHandshake& handshake) override;

  void register_host(int id, const MessageIPCHostRegister* message);
  void handle_call(int id, IPCConnection& connection, const MessageIPCReqRemoteProcedureCall* message);
  void add_listener(int id, IPCConnection& connection, const MessageIPCEventAddListener* message);
  void remove_listener(IPCConnection& connection, int32_t listener_id);
  // Takes one subscription off the event bus and forgets it.
  void drop_listener(IPCConnection& connection, uint64_t serial);
  void drop_all_listeners(IPCConnection& connection);
  // A connection that closed or failed: its listeners dropped,
  // IPC_HOST_DISCONNECTED raised, its record removed.
  void forget_connection(int id);
  IPCCommandCallback* take_slot();
  // Closes the connections that have not registered in time and arms the
  // timer for the next one.
  void close_late_registrations();
  void arm_registration_timer();

  uint16_t port = 0;
  DriveDB* db;
  WebsocketServer* wss = nullptr;
  std::map<int32_t, IPCConnection> connections;
  std::vector<std::unique_ptr<IPCCommandCallback>> slots;
  std::atomic<bool> running{false};
  // Connections through the websocket handshake that have not registered
  // yet, by the time by which they must have.
  std::map<int32_t, std::chrono::steady_clock::time_point> unregistered;
  std::unique_ptr<asio::steady_timer> registration_timer;
};

void IPCServerContext::on_open(int id, Message::Protocol) {
  // Any local process of this user may connect; one that never registers
  // must not hold a connection for good, nor may many of them crowd out
  // the command line.
  if (unregistered.size() >= IPC::UNREGISTERED_CONNECTIONS_MAX) {
    logger->warn("refused connection {}: {} connections have not registered yet", id, unregistered.size());
    websocket_server_close(wss, id);
    return;
  }
  unregistered[id] = std::chrono::steady_clock::now() + IPC::registration_timeout;
  arm_registration_timer();
}

void IPCServerContext::arm_registration_timer() {
  if (unregistered.empty()) return;
  auto earliest = unregistered.begin()->second;
  for (const auto& [id, deadline] : unregistered) earliest = std::min(earliest, deadline);
  if (!registration_timer) registration_timer = std::make_unique<asio::steady_timer>(context);
  registration_timer->expires_at(earliest);
  registration_timer->async_wait([this](const asio::error_code& error) {
    if (!error && running) close_late_registrations();
  });
}

void IPCServerContext::close_late_registrations() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = unregistered.begin(); it != unregistered.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    logger->warn("closed connection {}: no registration within {} ms", it->first, IPC::registration_timeout.count());
    websocket_server_close(wss, it->first);
    it = unregistered.erase(it);
  }
  arm_registration_timer();
}

void IPCCommandCallback::operator()(bool aborted, const CommandResult& result) {
  VEMRAFS_ASSERT_MSG(ipc_server_ctx, "ipc_server_ctx");
  VEMRAFS_ASSERT_MSG(!aborted, "!aborted");
  AllocatorFixed<CALL_ARENA_SIZE> local;
  auto* answer =
      MessageIPCResRemoteProcedureCall::build(&local, request_id, result.code, result.binary, result.message);
  if (answer == nullptr) {
    // Larger than a message can carry: the caller learns why instead of
    // waiting for an answer that cannot come.
    logger->error("result of {} bytes is too large for an answer", result.message.size);
    CommandResult refusal = CommandResult::error(&local, 1, "Result too large (", result.message.size, " bytes)");
    answer = MessageIPCResRemoteProcedureCall::build(&local, request_id, refusal.code, false, refusal.message);
  }
  // A client that left meanwhile is logged and skipped by the server.
  websocket_server_send_message(server->wss, connection_id, reinterpret_cast<const Message*>(answer));
  connection_id = -1;
  request_id = 0;
  arena.reset();
}

bool IPCServerContext::accept_handshake(const WebsocketHandshake& handshake) {
  // Loopback alone admits every local user, and a page in a browser: only
  // this user's programs, and no browser page unless its origin is listed.
  uint32_t uid = 0;
  if (!tcp_socket_owner(handshake.peer, handshake.server, &uid)) {
    logger->warn("refused a peer whose user is unknown (port {})", handshake.peer.port);
    return false;
  }
  if (uid != current_user_id()) {
    logger->warn("refused a peer of user {} (port {})", uid, handshake.peer.port);
    return false;
  }
  if (!handshake.has_origin) return true;
  for (const std::string& allowed : IPC::allowed_origins) {
    if (str(allowed) == handshake.origin) return true;
  }
  logger->warn("refused a handshake from origin '{}'", text_for_log(to_string_view(handshake.origin)));
  return false;
}

void IPCServerContext::on_message(int id, const Message* message, ConstArray<uint8_t>) {
  uint8_t type = Message::type_of(message);
  auto found = connections.find(id);
  if (found == connections.end()) {
    if (type != Message::TYPE_IPC_HOST_REGISTER) {
      logger->critical("received message from an unregistered host, ignoring...");
      return;
    }
    register_host(id, reinterpret_cast<const MessageIPCHostRegister*>(message));
    return;
  }
  IPCConnection& connection = found->second;
  switch (type) {
    case Message::TYPE_IPC_RPC_REQ:
      handle_call(id, connection, reinterpret_cast<const MessageIPCReqRemoteProcedureCall*>(message));
      break;
    case Message::TYPE_IPC_EVENT_ADD_LISTENER:
      add_listener(id, connection, reinterpret_cast<const MessageIPCEventAddListener*>(message));
      break;
    case Message::TYPE_IPC_EVENT_REMOVE_LISTENER:
      remove_listener(connection, reinterpret_cast<const MessageIPCEventRemoveListener*>(message)->listener_id);
      break;
    default:
      connection.logger->warn("received unsupported message type {}, ignoring...", type);
  }
}

void IPCServerContext::register_host(int id, const MessageIPCHostRegister* message) {
  unregistered.erase(id);
  IPCConnection& connection = connections[id];
  connection.host_name = std::string(to_string_view(message->host_name.get()));
  connection.executable_path = std::string(to_string_view(message->executable_path.get()));
  connection.logger = logger->clone(fmt::format("ipc:{}", connection.host_name));
  if (!connection.is_cli()) connection.logger->info("connected");

  IPCHostEvent event{id, str(connection.host_name)};
  EventEmitter<IPC_HOST_CONNECTED, IPCHostEvent>::dispatch_event(event);

  MessageIPCHostAccepted accepted;
  MessageIPCHostAccepted::build(&accepted);
  websocket_server_send_message(wss, id, reinterpret_cast<const Message*>(&accepted));
}

IPCCommandCallback* IPCServerContext::take_slot() {
  for (auto& slot : slots) {
    if (slot->request_id == 0) return slot.get();
  }
  slots.push_back(std::make_unique<IPCCommandCallback>());
  return slots.back().get();
}

void IPCServerContext::handle_call(int id, IPCConnection& connection, const MessageIPCReqRemoteProcedureCall* message) {
  if (message->request_id == 0) {
    connection.logger->critical("received exec command request without request_id, ignoring...");
    return;
  }
  IPCCommandCallback* slot = take_slot();
  slot->server = this;
  slot->connection_id = id;
  slot->request_id = message->request_id;
  slot->arena.reset();

  // Copied into the call's arena: the message is gone when this handler
  // returns, and a command may complete later.
  Allocator* arena = &slot->arena;
  Array<ConstArray<char>> words = arena->alloc_array<ConstArray<char>>(message->arguments.size);
  for (uint64_t i = 0; i < words.size; ++i) words[i] = arena->copy_string(message->arguments[i].get());
  ConstArray<char> host_name = arena->copy_string(str(connection.host_name));
  connection.logger->debug("running: {}", command_line_for_log(words));

  CommandCaller caller{host_name, id, IPC_RULES};
  run_command_line(arena, words, caller, db, slot);
}

void IPCServerContext::add_listener(int id, IPCConnection& connection, const MessageIPCEventAddListener* message) {
  uint64_t serial;
  {
    std::lock_guard<std::mutex> lock(forwarding_mutex);
    serial = next_listener_serial++;
    live_listeners[serial] = ListenerRecord{id, message->event_type, 0, message->listener_id,
                                            connection.is_cli() ? nullptr : connection.logger};
  }
  int event_listener_id = EventEmitterBase::get(message->event_type)
                              ->add_listener(message->parameter.get(), &forward_event,
                                             reinterpret_cast<void*>(static_cast<uintptr_t>(serial)));
  {
    std::lock_guard<std::mutex> lock(forwarding_mutex);
    live_listeners[serial].event_listener_id = event_listener_id;
  }
  connection.listener_serials.push_back(serial);
  if (!connection.is_cli()) connection.logger->debug("added listener for event type {}", message->event_type);
}

void IPCServerContext::drop_listener(IPCConnection& connection, uint64_t serial) {
  ListenerRecord record;
  {
    std::lock_guard<std::mutex> lock(forwarding_mutex);
    auto found = live_listeners.find(serial);
    if (found == live_listeners.end()) return;
    record = std::move(found->second);
    live_listeners.erase(found);
  }
  EventEmitterBase::get(record.event_type)->remove_listener(record.event_listener_id);
  if (!connection.is_cli()) connection.logger->debug("removed listener for event type {}", record.event_type);
}

void IPCServerContext::remove_listener(IPCConnection& connection, int32_t listener_id) {
  for (auto it = connection.listener_serials.begin(); it != connection.listener_serials.end(); ++it) {
    bool matches;
    {
      std::lock_guard<std::mutex> lock(forwarding_mutex);
      matches = live_listeners.at(*it).listener_id == listener_id;
    }
    if (!matches) continue;
    drop_listener(connection, *it);
    connection.listener_serials.erase(it);
    return;
  }
}

void IPCServerContext::drop_all_listeners(IPCConnection& connection) {
  for (uint64_t serial : connection.listener_serials) drop_listener(connection, serial);
  connection.listener_serials.clear();
}

void IPCServerContext::on_close(int id, int, ConstArray<char>) {
  unregistered.erase(id);
  auto found = connections.find(id);
  if (found == connections.end()) return;
  if (!found->second.is_cli()) found->second.logger->info("disconnected");
  forget_connection(id);
}

void IPCServerContext::on_conn_error(int id) {
  unregistered.erase(id);
  auto found = connections.find(id);
  if (found == connections.end()) return;
  found->second.logger->critical("conn_error");
  forget_connection(id);
}

void IPCServerContext::forget_connection(int id) {
  auto found = connections.find(id);
  if (found == connections.end()) return;
  IPCConnection& connection = found->second;
  drop_all_listeners(connection);
  // Whoever keeps state per host (watch lists, mounts of a caller) learns
  // that it left, however the connection ended.
  IPCHostEvent event{id, str(connection.host_name)};
  EventEmitter<IPC_HOST_DISCONNECTED, IPCHostEvent>::dispatch_event(event);
  // Calls still running keep their slots; their answers find no connection.
  connections.erase(id);
}

}  // namespace

namespace {

// The event bus's listener for every subscription; user_data carries the
// subscription's serial.
void forward_event(ConstArray<unsigned char> payload, void* user_data) {
  uint64_t serial = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user_data));
  std::lock_guard<std::mutex> lock(forwarding_mutex);
  if (!ipc_server_ctx || !ipc_server_ctx->running || !ipc_server_ctx->wss) return;
  auto found = live_listeners.find(serial);
  if (found == live_listeners.end()) return;  // removed while this dispatch ran
  const ListenerRecord& record = found->second;
  AllocatorFixed<EVENT_ARENA_SIZE> arena;
  auto* message = MessageIPCEvent::build(&arena, record.event_type, record.listener_id, payload);
  if (message == nullptr) {
    logger->error("event {} of {} bytes is too large to forward, dropped", record.event_type, payload.size);
    return;
  }
  websocket_server_send_message(ipc_server_ctx->wss, record.connection_id, reinterpret_cast<const Message*>(message));
  if (record.connection_logger) {
    record.connection_logger->debug("sending event ({} bytes)", Message::size_of(reinterpret_cast<const Message*>(message)));
  }
}

// Whether pid is verifiably a daemon of this database left over from a
// crash: not this process, its executable ends in "/vemrafs", it runs as
// this user and it holds the database's data file open. A process id
// stored by a daemon that crashed may since belong to anything.
bool is_stale_daemon(uint64_t pid, const DriveDB* db) {
  if (pid == current_process_id()) return false;
  std::string executable;
  if (!process_executable_path(pid, &executable)) return false;
  if (executable.size() < DAEMON_EXECUTABLE_SUFFIX.size() || !executable.ends_with(DAEMON_EXECUTABLE_SUFFIX)) {
    return false;
  }
  if (!process_runs_as_current_user(pid)) return false;
  return process_has_file_open(pid, std::string(to_string_view(db->data_path)));
}

// Stops and releases a server object whose start failed; no callback can
// reach it afterwards (the loop has not run since the server started).
void release_failed_start(std::unique_ptr<IPCServerContext> server) {
  if (server->wss) {
    websocket_server_stop(server->wss);
    websocket_server_destroy(&server->wss);
  }
}

}  // namespace

namespace IPC {

int lock_server(DriveDB::Txn txn, uint64_t* holder) {
  VEMRAFS_ASSERT_MSG(txn.type == DriveDB::Txn::READWRITE, "txn.type == DriveDB::Txn::READWRITE");
  uint64_t holder_pid = 0;
  FileLockClaim claim = DaemonLock::claim(OSPath::parent(txn.db->data_path), &holder_pid);
  if (holder) *holder = holder_pid;
  if (claim == FileLockClaim::HELD) return SERVER_ALREADY_RUNNING;
  if (claim == FileLockClaim::FAILED) return SERVER_LOCK_FAILED;

  // The lock is ours: no live daemon serves the database, and an address
  // still stored was left by one that died. Addresses of another protocol
  // are left for the start to overwrite.
  uint16_t port = 0;
  ConstArray<char> subprotocol;
  if (!DriveDB::get_ipc_address(txn, &port, &subprotocol) ||
      Message::protocol_from_string(subprotocol) != Message::PROTOCOL_HOST_IPC) {
    return SERVER_STARTED;
  }
  uint64_t pid = 0;
  if (DriveDB::get_client_pid(txn, &pid) && pid != 0) {
    if (is_stale_daemon(pid, txn.db) && terminate_process(pid)) {
      logger->warn("Killed stale VemraFS process (PID: {})", pid);
    } else {
      logger->warn("Stale PID {} is not a VemraFS process, skipping kill", pid);
    }
  }
  if (!DriveDB::del_ipc_address(txn)) return SERVER_DB_FAILED;
  DriveDB::del_client_pid(txn);
  return SERVER_STARTED;
}

int start_server(DriveDB::Txn* txn, uint64_t* holder) {
  VEMRAFS_ASSERT_MSG(txn != nullptr && txn->txn != nullptr, "txn != nullptr && txn->txn != nullptr");
  VEMRAFS_ASSERT_MSG(ipc_server_ctx == nullptr, "ipc_server_ctx == nullptr");
  int locked = lock_server(*txn, holder);
  if (locked != SERVER_STARTED) {
    if (locked != SERVER_ALREADY_RUNNING) DaemonLock::release();
    return locked;
  }

  auto server = std::make_unique<IPCServerContext>(txn->db);
  uint32_t seed = 0;
  random_bytes(&seed, sizeof(seed));
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> ports(SERVER_PORT_MIN, SERVER_PORT_MAX);
  for (int attempt = 0; attempt < SERVER_PORT_TRIES && !server->wss; ++attempt) {
    server->port = static_cast<uint16_t>(ports(generator));
    server->wss = websocket_server_start(server.get(), server->port, {Message::PROTOCOL_HOST_IPC});
  }
  if (!server->wss) {
    DaemonLock::release();
    return SERVER_NO_PORT;
  }
  server->running = true;

  bool stored = DriveDB::set_ipc_address(*txn, server->port, Message::protocol_to_string(Message::PROTOCOL_HOST_IPC)) &&
                DriveDB::set_client_pid(*txn, current_process_id()) && DriveDB::txn_commit(txn);
  if (!stored) {
    release_failed_start(std::move(server));
    DaemonLock::release();
    return SERVER_DB_FAILED;
  }
  {
    std::lock_guard<std::mutex> lock(forwarding_mutex);
    ipc_server_ctx = server.release();
  }
  // The relay's clients reach the daemon once it answers its own.
  XPCHost::init(OSPath::parent(ipc_server_ctx->db->data_path));
  return SERVER_STARTED;
}

void stop_server() {
  VEMRAFS_ASSERT_MSG(ipc_server_ctx != nullptr, "ipc_server_ctx != nullptr");
  IPCServerContext* server = ipc_server_ctx;
  XPCHost::destroy();

  DriveDB::Txn txn = DriveDB::txn_begin(server->db, DriveDB::Txn::READWRITE);
  uint64_t owner = 0;
  if (DriveDB::get_client_pid(txn, &owner) && owner != current_process_id()) {
    logger->warn("Another instance owns the DB (PID: {}), skipping cleanup", owner);
  } else {
    DriveDB::del_client_pid(txn);
    if (!DriveDB::del_ipc_address(txn) || !DriveDB::txn_commit(&txn)) logger->critical("failed to clear IPC address");
  }
  DriveDB::txn_abort(&txn);

  if (server->registration_timer) server->registration_timer->cancel();
  websocket_server_stop(server->wss);
  while (server->running) io_context_run_one();
  {
    std::lock_guard<std::mutex> lock(forwarding_mutex);
    ipc_server_ctx = nullptr;
  }
  websocket_server_destroy(&server->wss);
  delete server;
  DaemonLock::release();
}

bool republish_server_address() {
  if (ipc_server_ctx == nullptr || !ipc_server_ctx->running) return false;
  DriveDB::Txn txn = DriveDB::txn_begin(ipc_server_ctx->db, DriveDB::Txn::READWRITE);
  uint64_t owner = 0;
  if (DriveDB::get_client_pid(txn, &owner)) {
    // Someone else stored theirs meanwhile: the pid check decides.
    DriveDB::txn_abort(&txn);
    return owner == current_process_id();
  }
  bool stored = DriveDB::set_ipc_address(txn, ipc_server_ctx->port,
                                         Message::protocol_to_string(Message::PROTOCOL_HOST_IPC)) &&
                DriveDB::set_client_pid(txn, current_process_id()) && DriveDB::txn_commit(&txn);
  if (!stored) DriveDB::txn_abort(&txn);
  if (stored) logger->warn("the daemon's address was removed from the database; published it again");
  return stored;
}

bool wake_up_host_application(DriveDB::Txn txn) {
  ConstArray<char> executable;
  if (!DriveDB::get_host_executable(txn, &executable)) return false;
  if (ipc_server_ctx) {
    for (const auto& [id, connection] : ipc_server_ctx->connections) {
      if (str(connection.executable_path) == executable) return true;
    }
  }
  int64_t now = wall_clock_ms();
  if (now - global::time_started > WAKE_UP_MIN_UPTIME_MS && now - last_wake_up_ms > WAKE_UP_INTERVAL_MS) {
    last_wake_up_ms = now;
    logger->info("waking up host application...");
    AllocatorFixed<CALL_ARENA_SIZE> arena;
    return start_process(OSPath::from_string(&arena, executable), {});
  }
  return false;
}

}  // namespace IPC
