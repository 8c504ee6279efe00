// The connection object and its status machine: connecting, closing,
// reconnect backoff, the handshake timeout, drive-token changes and the
// message interceptors.

#include <algorithm>
#include <chrono>
#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/base/profiler_hooks.h"
#include "common/db/drive_db.h"
#include "common/event_emitter.h"
#include "common/logging.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/drive/connection_blob_sync.h"
#include "vemrafs/drive/drive_connection_impl.h"
#include "vemrafs/drive/drive_offline.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/transfers_manager.h"

namespace {

std::shared_ptr<spdlog::logger> drive_conn_logger = create_logger("drive_conn");

// Listener trampolines; the user data is the connection.
void on_auth_token_change_event(ConstArray<unsigned char> payload, void* user_data) {
  auto* connection = static_cast<DriveConnectionImpl*>(user_data);
  // A minimum rather than an exact size, because the event carries a token or key of variable
  // length behind its header.
  VEMRAFS_ASSERT_MSG(payload.size >= AuthTokenChangeEvent::HEADER_SIZE, "event != nullptr");
  connection->on_auth_token_change(reinterpret_cast<const AuthTokenChangeEvent*>(payload.data));
}

// Takes the callbacks of websockets a connection has given up.
class IgnoringDelegate final : public IWebsocketDelegate {
 public:
  void on_open(Websocket*, Message::Protocol) override {}
  void on_message(Websocket*, const Message*, ConstArray<uint8_t>) override {}
  void on_close(Websocket*, int, ConstArray<char>) override {}
  void on_error(Websocket*) override {}
};
// One static, stateless object serves all connections: it must outlive each of them, since a
// websocket that was given up may still call it after its connection is deleted.
IgnoringDelegate ignoring_delegate;

// The read-only transaction of one step, aborted when the step ends.
struct ReadTxn {
  DriveDB::Txn txn;
  explicit ReadTxn(DriveDB* db) : txn(DriveDB::txn_begin(db, DriveDB::Txn::READONLY)) {}
  ~ReadTxn() { DriveDB::txn_abort(&txn); }
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
};

}  // namespace

// --- ArmedTimer ---

void DriveConnectionImpl::ArmedTimer::arm(int64_t delay_ms, std::function<void()> handler) {
  // Arming an armed timer changes nothing and the first deadline stands: armed for 10 s and again
  // 4 s later, it still fires 10 s after the first call, with the first handler.
  if (armed) return;
  armed = true;
  timer->start(delay_ms, [this, handler = std::move(handler)] {
    // Cleared before the handler runs, so that the handler can arm the same timer again. The
    // reconnect tick needs this when its attempt fails at once.
    armed = false;
    handler();
  });
}

void DriveConnectionImpl::ArmedTimer::cancel() {
  armed = false;
  timer->cancel();
}

// --- DriveConnection face ---

const char* DriveConnection::status_name(uint8_t status) {
  switch (status) {
    case Status::INITIAL: return "INITIAL";
    case Status::PENDING_AUTH: return "PENDING_AUTH";
    case Status::CONNECTING: return "CONNECTING";
    case Status::DISCONNECTING: return "DISCONNECTING";
    case Status::HANDSHAKE: return "HANDSHAKE";
    case Status::IDLE: return "IDLE";
    case Status::PULLING: return "PULLING";
    case Status::PUSHING: return "PUSHING";
    case Status::CONNECTION_TEMP_LOST: return "CONNECTION_TEMP_LOST";
    case Status::ERROR_NETWORK: return "ERROR_NETWORK";
    case Status::ERROR_AUTH: return "ERROR_AUTH";
    case Status::ERROR_FATAL: return "ERROR_FATAL";
    default: return "unknown";
  }
}

DriveConnection* DriveConnection::init(uint32_t drive_number, const DriveConnectionOptions& options) {
  ProfileScope scope("DriveConnection::init");
  auto* connection = new DriveConnectionImpl(drive_number, options);
  connection->logger->info("init");
  return connection;
}

void DriveConnection::destroy(DriveConnection* connection) {
  ProfileScope scope("DriveConnection::destroy");
  DriveConnectionImpl* impl = DriveConnectionImpl::from(connection);
  // The connection must be back in INITIAL first. After a close with DISCONNECTING and an open
  // websocket, that happens only once on_close has run and handle_connection_lost has called
  // reset().
  VEMRAFS_ASSERT_MSG(impl->status == Status::INITIAL, "ctx->status == Status::INITIAL");
  // By listener id: a listener of an earlier connection at the same
  // address may still be in the lists, inactive, and must not be taken
  // for this one's.
  if (impl->inodes_change_listener) EventEmitterBase::get(INODES_CHANGE)->remove_listener(impl->inodes_change_listener);
  if (impl->auth_token_change_listener) {
    EventEmitterBase::get(AUTH_TOKEN_CHANGE)->remove_listener(impl->auth_token_change_listener);
  }
  if (impl->local_head_commit_listener) {
    EventEmitterBase::get(LOCAL_HEAD_COMMIT)->remove_listener(impl->local_head_commit_listener);
  }
  delete impl;
}

DriveConnection::Status DriveConnection::status() const { return DriveConnectionImpl::from(this)->status; }
uint32_t DriveConnection::drive_number() const { return DriveConnectionImpl::from(this)->drive_number; }

bool DriveConnection::connect() {
  ProfileScope scope("DriveConnection::connect");
  DriveConnectionImpl* impl = DriveConnectionImpl::from(this);
  if (impl->DriveConnection::is_online()) return true;
  // Restarts a failed or waiting connection from scratch. The reset also disarms a pending
  // reconnect timer; with it still armed, on_auth_token_change below would leave the opening to
  // that timer.
  if (impl->status != Status::INITIAL) impl->reset();

  ReadTxn read(impl->db);
  AllocatorFixed<1024> copies;
  const DriveState* drive = DriveDB::lookup_drive(read.txn, impl->drive_number, &copies);
  if (drive == nullptr) {
    impl->fatal_error("Drive not found in DB");
    return false;
  }
  // Has to be set before on_auth_token_change runs, because that compares the uri of the event
  // with it and ignores events for other drives.
  impl->remote_uri = std::string(to_string_view(drive->remote_uri.get()));
  if (impl->remote_uri.empty()) {
    impl->fatal_error("No remote_uri configured for drive");
    return false;
  }

  // Registered once and kept across resets and reconnects until destroy(). The auth listener's id
  // stands for the whole set, since register_listeners always adds that one.
  if (impl->auth_token_change_listener == 0) impl->register_listeners();

  const Token* token = nullptr;
  if (Auth::get_drive_token(read.txn, impl->drive_number, &token)) {
    VEMRAFS_ASSERT_MSG(token != nullptr && !Token::is_encrypted(token), "token != nullptr && !Token::is_encrypted(token)");
    AllocatorFixed<2048> scratch;
    // A stored token is wrapped in an event, so that it takes the same path as one that arrives
    // later. The event lives in scratch, which is enough because the handler is called directly.
    AuthTokenChangeEvent* event = AuthTokenChangeEvent::build_success(&scratch, token);
    impl->on_auth_token_change(event);
  } else {
    // Not a failure: the auth listener is in place and opens the websocket when a token for this
    // drive arrives. The true result therefore means that the attempt is under way, not that the
    // drive is online.
    impl->set_status(Status::PENDING_AUTH);
  }
  return true;
}

void DriveConnection::close(Status status) {
  ProfileScope scope("DriveConnection::close");
  DriveConnectionImpl* impl = DriveConnectionImpl::from(this);
  impl->commit_timer.cancel();
  impl->handshake_timer.cancel();
  impl->request_timer.cancel();
  if (impl->ws != nullptr) {
    // Set before the websocket closes, because handle_connection_lost decides by the status
    // whether to reset, reconnect or stay put.
    impl->set_status(status);
    websocket_close(impl->ws);
  } else {
    // With no websocket there is no on_close to wait for, so the reset to INITIAL happens at once.
    impl->reset();
  }
}

DriveConnectionState* DriveConnection::fetch_state(Allocator* allocator) const {
  const DriveConnectionImpl* impl = DriveConnectionImpl::from(this);
  // One block holds the header, then the uri, then the error text, without terminators. With a
  // 20-byte uri and a 10-byte error the block is the header plus 30 bytes, and the error starts 20
  // bytes behind the header.
  uint64_t size = sizeof(DriveConnectionState) + impl->remote_uri.size() + impl->last_error.size();
  auto* state = static_cast<DriveConnectionState*>(allocator->alloc(size));
  std::memset(static_cast<void*>(state), 0, size);
  state->record_size = static_cast<uint32_t>(size);
  state->status = impl->status;
  state->drive_number = impl->drive_number;
  char* bytes = reinterpret_cast<char*>(state + 1);
  std::memcpy(bytes, impl->remote_uri.data(), impl->remote_uri.size());
  state->remote_uri.set(ConstArray<char>{impl->remote_uri.size(), bytes});
  bytes += impl->remote_uri.size();
  std::memcpy(bytes, impl->last_error.data(), impl->last_error.size());
  state->error_message.set(ConstArray<char>{impl->last_error.size(), bytes});
  return state;
}

bool DriveConnection::send_message(const Message* message) {
  DriveConnectionImpl* impl = DriveConnectionImpl::from(this);
  if (!is_online()) return false;
  return impl->send_raw(message);
}

void DriveConnection::attach_message_interceptor(IMessageInterceptor* interceptor) {
  DriveConnectionImpl* impl = DriveConnectionImpl::from(this);
  // Added before handle_end may be called below, so the interceptor can detach itself from inside
  // that call. Attached while offline, it is ended at once, because the change to offline that
  // would have told it has already passed.
  impl->message_interceptors.push_back({interceptor, true});
  if (!is_online()) interceptor->handle_end();
}

void DriveConnection::detach_message_interceptor(IMessageInterceptor* interceptor) {
  DriveConnectionImpl* impl = DriveConnectionImpl::from(this);
  for (auto& entry : impl->message_interceptors) {
    if (entry.active && entry.interceptor == interceptor) {
      // Only marked, not erased: set_status may be walking the list by index, and erasing would
      // shift the entries behind this one. compact_interceptors removes it later. One call undoes
      // one attach of the same interceptor.
      entry.active = false;
      entry.interceptor = nullptr;
      return;
    }
  }
}

// --- DriveConnectionImpl ---

DriveConnectionImpl::DriveConnectionImpl(uint32_t drive_number_in, const DriveConnectionOptions& options)
    : drive_number(drive_number_in),
      request_timeout_ms(options.request_timeout_ms),
      push_send_window_bytes(options.push_send_window_bytes),
      pull_store_batch_objects(options.pull_store_batch_objects),
      db(options.db ? options.db : global::db),
      machine_id(options.machine_id ? *options.machine_id : global::machine_id),
      reconnect_delay_ms(options.reconnect_delay_initial_ms),
      reconnect_delay_initial_ms(options.reconnect_delay_initial_ms),
      reconnect_delay_max_ms(options.reconnect_delay_max_ms),
      reconnect_delay_factor(options.reconnect_delay_factor),
      commit_delay_ms(options.commit_delay_ms),
      commit_early_patch_bytes(options.commit_early_patch_bytes),
      handshake_timeout_ms(options.handshake_timeout_ms) {
  DriveTimerFactory* timers = options.timers ? options.timers : main_loop_timer_factory();
  reconnect_timer.timer = timers->create_timer();
  commit_timer.timer = timers->create_timer();
  handshake_timer.timer = timers->create_timer();
  request_timer.timer = timers->create_timer();
  logger = drive_conn_logger->clone(fmt::format("drive_conn:{}", drive_number));
  // Created last, because its constructor reads drive_number, db and logger from this object. It
  // gets the timers as given, possibly null, and not the fallback chosen above.
  blob_sync = std::make_unique<ConnectionBlobSync>(this, options.timers);
}

DriveConnectionImpl::~DriveConnectionImpl() { release_websocket(); }

void DriveConnectionImpl::release_websocket() {
  // Remembered first, since websocket_free gets the address of ws while the redirect below still
  // needs the old pointer.
  Websocket* old = ws;
  websocket_free(&ws);
  // Its thread has ended, but callbacks it queued on the main loop before
  // that still run, and the connection may be gone by then (a failure is
  // reported by on_error and again by on_close). The socket object lives
  // until behind those callbacks, so they can still be redirected.
  if (old != nullptr) websocket_replace_delegate(old, &ignoring_delegate);
}

void DriveConnectionImpl::register_listeners() {
  // Without the auto-commit flag the listener id stays 0, which destroy() takes as nothing to
  // remove.
  if (global::run_flags & global::RUN_FLAG_AUTO_COMMIT) {
    inodes_change_listener = EventEmitterBase::get(INODES_CHANGE)
        ->add_listener({}, [](ConstArray<unsigned char>, void* user) { static_cast<DriveConnectionImpl*>(user)->on_inodes_change(); },
                       this);
  }
  auth_token_change_listener = EventEmitterBase::get(AUTH_TOKEN_CHANGE)->add_listener({}, &on_auth_token_change_event, this);
  local_head_commit_listener = EventEmitterBase::get(LOCAL_HEAD_COMMIT)
      ->add_listener({},
                     [](ConstArray<unsigned char> payload, void* user) {
                       VEMRAFS_ASSERT_MSG(payload.size == sizeof(LocalHeadCommitEvent),
                                          "payload.size == sizeof(Payload_t)");
                       LocalHeadCommitEvent event;
                       // Copied out rather than cast, so the payload bytes need not be aligned for
                       // the event type.
                       std::memcpy(static_cast<void*>(&event), payload.data, sizeof event);
                       static_cast<DriveConnectionImpl*>(user)->on_local_head_commit(event);
                     },
                     this);
}

// The single place where a status change takes effect. The new status is stored first, so
// everything called from here already sees it; setting the current status again stops right after
// that and sends no event.
void DriveConnectionImpl::set_status(Status new_status) {
  Status old_status = status;
  status = new_status;
  if (old_status == new_status) return;
  // Read before drive_offline_note_status, which may clear it. Cut off before and no longer after
  // means the server is in touch again; INITIAL is excluded because a reset proves no contact.
  bool was_cut_off = drive_offline_since_ms(drive_number) != 0;
  drive_offline_note_status(drive_number, new_status,
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  bool back_in_touch = was_cut_off && drive_offline_since_ms(drive_number) == 0 && new_status != Status::INITIAL;
  // A pull request can be outstanding only in IDLE or PULLING; in another status its answer must
  // not be matched any more.
  if (new_status != Status::IDLE && new_status != Status::PULLING) sync_forget_request();
  // A push streams only while PUSHING; whatever ends that ends it.
  if (new_status != Status::PUSHING) push_stream.reset();
  if (new_status != Status::PULLING && new_status != Status::PUSHING) request_timer.cancel();
  const char* name = status_name(new_status);
  if (new_status == Status::ERROR_NETWORK || new_status == Status::ERROR_AUTH) {
    // Callers that move to an error status set last_error beforehand, as it is logged here.
    logger->error("status {}: {}", name, last_error);
  } else if (new_status == Status::ERROR_FATAL || new_status > Status::ERROR_FATAL) {
    logger->critical("status {}: {}", name, last_error);
  } else {
    logger->info("status {}", name);
  }
  if (new_status == Status::HANDSHAKE) {
    handshake_timer_set();
  } else if (handshake_timer.armed) {
    handshake_timer.cancel();
  }
  // Only the step from online to offline ends the interceptors; a move between two online
  // statuses, such as IDLE to PULLING, leaves them running.
  if (DriveConnection::is_online(old_status) && !DriveConnection::is_online(new_status)) {
    // A copy of the size: handle_end may attach more interceptors.
    size_t count = message_interceptors.size();
    // By index, since an interceptor attached inside handle_end can make the vector reallocate.
    // One attached there has already been ended by the attach itself, so leaving it out of count
    // misses nothing.
    for (size_t i = 0; i < count; ++i) {
      if (message_interceptors[i].active) message_interceptors[i].interceptor->handle_end();
    }
    compact_interceptors();
  }
  // Carries the old status only; a listener that wants the new one asks the connection.
  DriveConnStateChangeEvent event{drive_number, old_status, {0, 0, 0}};
  EventEmitterBase::get(DRIVE_CONN_STATE_CHANGE)
      ->dispatch_event({sizeof(event), reinterpret_cast<const unsigned char*>(&event)});
  // The uploads that failed while cut off wait for their backoff otherwise.
  if (back_in_touch) TransfersManager::on_server_reachable_again();
}

void DriveConnectionImpl::compact_interceptors() {
  std::erase_if(message_interceptors, [](const MessageInterceptorEntry& entry) { return !entry.active; });
}

// Puts the connection back to INITIAL and drops what it knew of the server. The grown reconnect
// delay is left as it is; on_open puts it back to the initial value.
void DriveConnectionImpl::reset() {
  ProfileScope scope("DriveConnection::reset");
  last_error.clear();
  server_head = ObjectIdV1{};
  commits_pull_head = ObjectIdV1{};
  awaiting_connect_response = false;
  sync_forget_request();
  blob_sync_on_reset();
  commit_timer.cancel();
  reconnect_timer.cancel();
  handshake_timer.cancel();
  request_timer.cancel();
  // Comes last, so that listeners of the state change find the error, the heads and the timers
  // already cleared.
  set_status(Status::INITIAL);
}

void DriveConnectionImpl::fatal_error(const std::string& message) {
  ProfileScope scope("DriveConnection::fatal_error");
  logger->critical("DRIVE CONN ERROR: {}", message);
  last_error = message;
  // When the websocket then reports its close, handle_connection_lost finds ERROR_FATAL and arms
  // no reconnect timer.
  close(Status::ERROR_FATAL);
}

void DriveConnectionImpl::on_auth_token_change(const AuthTokenChangeEvent* event) {
  ProfileScope scope("DriveConnection::on_auth_token_change");
  VEMRAFS_ASSERT_MSG(event != nullptr, "event != nullptr");
  VEMRAFS_ASSERT_MSG(event->record_offset != 0, "event->token != nullptr");
  bool success = event->result == static_cast<uint32_t>(AuthResult::SUCCESS);
  // The event holds one record, a token on success and a key otherwise; both name the type and uri
  // that the filter below needs. The emitter is shared, so events for other tokens arrive here
  // too.
  ConstArray<char> type = success ? event->token()->type.get() : event->key()->type.get();
  ConstArray<char> uri = success ? event->token()->uri.get() : event->key()->uri.get();
  if (to_string_view(type) != Auth::DRIVE_TOKEN_TYPE || to_string_view(uri) != remote_uri) return;

  if (!success) {
    // The later on_close finds PENDING_AUTH, moves to ERROR_NETWORK and arms the reconnect timer;
    // its tick returns to PENDING_AUTH if there is still no token.
    if (ws != nullptr) websocket_close(ws);
    set_status(Status::PENDING_AUTH);
    return;
  }
  // An existing websocket is kept and the connect message is sent on it. With a reconnect pending
  // nothing is done here, because the tick looks up the stored token itself and the backoff stays
  // in force.
  if (ws != nullptr) {
    send_message_connect();
  } else if (!reconnect_timer.armed) {
    open_websocket(event->token());
  }
}

void DriveConnectionImpl::open_websocket() {
  ProfileScope scope("DriveConnection::open_websocket[1]");
  ReadTxn read(db);
  const Token* token = nullptr;
  if (Auth::get_drive_token(read.txn, drive_number, &token)) {
    open_websocket(token);
  } else {
    set_status(Status::PENDING_AUTH);
  }
}

void DriveConnectionImpl::open_websocket(const Token* token) {
  ProfileScope scope("DriveConnection::open_websocket[2]");
  VEMRAFS_ASSERT_MSG(ws == nullptr, "this->ws == nullptr");
  VEMRAFS_ASSERT_MSG(token != nullptr, "token != nullptr");
  // During a retry CONNECTION_TEMP_LOST is kept, so the drive goes on counting as online and its
  // interceptors are not ended by a short break.
  if (status != Status::CONNECTION_TEMP_LOST) set_status(Status::CONNECTING);
  refusals = RefusalLogLimit(refusal_clock);
  ws = websocket_open(this, token->uri.get(), {Message::PROTOCOL_DRIVE_V1_2_37});
  if (ws == nullptr) {
    // Without a websocket no callback will ever come: treat it as a failed
    // attempt, so that the reconnect timer tries again.
    handle_connection_lost("Websocket could not be created");
  }
}

void DriveConnectionImpl::on_open(Websocket* websocket, Message::Protocol protocol_in) {
  ProfileScope scope("DriveConnection::on_open");
  VEMRAFS_ASSERT_MSG(protocol_in != Message::PROTOCOL_NONE, "protocol != Message::PROT_NONE");
  logger->info("using protocol: {}", to_string_view(Message::protocol_to_string(protocol_in)));
  ws = websocket;
  protocol = protocol_in;
  ReadTxn read(db);
  const Token* token = nullptr;
  if (Auth::get_drive_token(read.txn, drive_number, &token)) {
    send_message_connect(token, machine_id);
    // The backoff starts over as soon as a websocket opens and a token is at hand, before the
    // server has answered the connect message.
    reconnect_delay_ms = reconnect_delay_initial_ms;
  } else {
    set_status(Status::PENDING_AUTH);
    websocket_close(ws);
  }
}

void DriveConnectionImpl::on_close(Websocket* websocket, int code, ConstArray<char> reason) {
  ProfileScope scope("DriveConnection::on_close");
  if (websocket != ws) {
    // A callback of a websocket that was already given up.
    logger->debug("close of a websocket no longer in use");
    return;
  }
  // Must precede handle_connection_lost: the reconnect tick does nothing while ws is set, and
  // open_websocket asserts that it is null.
  release_websocket();
  awaiting_connect_response = false;
  if (code == 4040) logger->critical("received 4040 from websocket (drive not found)");
  blob_sync_on_close();
  handle_connection_lost(std::string(to_string_view(reason)));
}

// Treated as a close with code -1. The close callback that may follow for the same websocket does
// not start a second round, as on_close has let go of it by then.
void DriveConnectionImpl::on_error(Websocket* websocket) {
  ProfileScope scope("DriveConnection::on_error");
  static const char kReason[] = "Websocket error";
  on_close(websocket, -1, {sizeof(kReason) - 1, kReason});
}

// Chooses what follows a lost or failed websocket from the status it was lost in: retry, finish a
// requested close, or stay in the error.
void DriveConnectionImpl::handle_connection_lost(const std::string& reason) {
  switch (status) {
    case Status::INITIAL:
    case Status::PENDING_AUTH:
    case Status::CONNECTING:
      last_error = reason;
      set_status(Status::ERROR_NETWORK);
      reconnect_timer_set();
      break;
    // The close was asked for, so there is no retry; INITIAL is also what destroy() requires.
    case Status::DISCONNECTING:
      reset();
      break;
    case Status::HANDSHAKE:
      last_error = "Websocket close during handshake";
      // A close during the handshake is taken as a refusal of the token. With it deleted, the
      // reconnect tick goes to PENDING_AUTH unless a new token has arrived by then.
      Auth::del_token(str(Auth::DRIVE_TOKEN_TYPE), str(remote_uri));
      set_status(Status::ERROR_NETWORK);
      reconnect_timer_set();
      break;
    case Status::IDLE:
    case Status::PULLING:
    case Status::PUSHING:
      last_error = "Websocket close";
      set_status(Status::CONNECTION_TEMP_LOST);
      reconnect_timer_set();
      break;
    case Status::CONNECTION_TEMP_LOST:
      reconnect_timer_set();
      // The drive stops counting as online once the delay has reached its maximum, while the
      // retries go on. With 1000 ms, factor 2 and a maximum of 5000 ms, that is when the third
      // retry fails.
      if (reconnect_delay_ms == reconnect_delay_max_ms) set_status(Status::ERROR_NETWORK);
      break;
    // Reached, for example, after a handshake timeout during a reconnect, which sets this status
    // before it closes the websocket.
    case Status::ERROR_NETWORK:
      last_error = "Network error";
      reconnect_timer_set();
      break;
    // No timer here, since trying again with the same token would not help; on_auth_token_change
    // opens a websocket when a new one arrives.
    case Status::ERROR_AUTH:
      last_error = "Unauthenticated";
      break;
    case Status::ERROR_FATAL:
    default:
      break;
  }
}

void DriveConnectionImpl::reconnect_timer_set() {
  if (reconnect_timer.armed) return;
  logger->info("attempting reconnect in {} ms", reconnect_delay_ms);
  reconnect_timer.arm(reconnect_delay_ms, [this] { reconnect_timer_tick(); });
}

void DriveConnectionImpl::reconnect_timer_tick() {
  ProfileScope scope("DriveConnection::reconnect_timer_tick");
  // Grown at the tick and not when the timer is set, so the first wait is the initial delay. With
  // 1000 ms, factor 2 and a maximum of 5000 ms the waits are 1000, 2000, 4000, 5000 and then 5000
  // each time.
  reconnect_delay_ms = std::min(reconnect_delay_max_ms, reconnect_delay_factor * reconnect_delay_ms);
  if (ws != nullptr) return;
  bool have_token;
  {
    // The inner block ends this transaction before open_websocket() begins its own.
    ReadTxn read(db);
    const Token* token = nullptr;
    have_token = Auth::get_drive_token(read.txn, drive_number, &token);
  }
  if (have_token) {
    open_websocket();
  } else {
    set_status(Status::PENDING_AUTH);
  }
}

void DriveConnectionImpl::handshake_timer_set() {
  if (handshake_timer.armed) return;
  logger->debug("starting handshake timeout ({} ms)", handshake_timeout_ms);
  handshake_timer.arm(handshake_timeout_ms, [this] { handshake_timer_tick(); });
}

void DriveConnectionImpl::handshake_timer_tick() {
  // The status stays HANDSHAKE, so the on_close that follows deletes the token and arms the
  // reconnect timer.
  if (status == Status::HANDSHAKE) {
    logger->warn("handshake timeout - server did not respond, closing connection");
    if (ws != nullptr) websocket_close(ws);
  } else if (status == Status::CONNECTION_TEMP_LOST && awaiting_connect_response) {
    // A server that accepts the reconnect but never answers it: the drive
    // must not keep counting as online.
    logger->warn("handshake timeout - server did not respond, closing connection");
    last_error = "Handshake timeout";
    // Set before the close, so that on_close finds ERROR_NETWORK: it arms the reconnect timer and,
    // unlike the branch above, keeps the token.
    set_status(Status::ERROR_NETWORK);
    if (ws != nullptr) websocket_close(ws);
  }
}
