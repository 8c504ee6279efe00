// The daemon's side of IPC: it claims the drive database for this daemon
// (the daemon lock, daemon_lock.h), listens on a random loopback port, publishes the address in the
// database, runs the command lines that registered clients send and
// forwards the event-bus events they subscribe to.
//
// Only peers that run as the daemon's user are admitted, and a handshake
// that carries an Origin header (a page in a browser) only when that origin
// is listed in allowed_origins.
//
// Thread safety: everything here runs on the main event loop's thread
// (stop_server pumps that loop itself). The event forwarding runs on the
// thread that dispatches an event and finds its subscription under a lock
// of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "abstract/base/array.h"
#include "common/db/drive_db.h"

// The payload of IPC_HOST_CONNECTED and IPC_HOST_DISCONNECTED, in process
// only. The name points into the connection and is valid only during the
// dispatch.
struct IPCHostEvent {
  int32_t connection_id;
  ConstArray<char> host_name;
};

namespace IPC {

// Results of start_server and lock_server.
inline constexpr int SERVER_STARTED = 0;
inline constexpr int SERVER_ALREADY_RUNNING = 3;  // another daemon holds the database's lock
inline constexpr int SERVER_NO_PORT = 5;
inline constexpr int SERVER_DB_FAILED = 6;
inline constexpr int SERVER_LOCK_FAILED = 7;  // the lock file could not be used

// The ports drawn for the server, and how many are tried.
inline constexpr uint16_t SERVER_PORT_MIN = 1024;
inline constexpr uint16_t SERVER_PORT_MAX = 49151;
inline constexpr int SERVER_PORT_TRIES = 20;

// A connection must register (its first message) within the registration
// timeout or it is closed; at most this many connections may wait for
// their registration at once, and a further one is closed at once. Tests
// shorten the timeout.
inline constexpr size_t UNREGISTERED_CONNECTIONS_MAX = 16;
inline constexpr std::chrono::milliseconds REGISTRATION_TIMEOUT_DEFAULT{10000};
inline std::chrono::milliseconds registration_timeout = REGISTRATION_TIMEOUT_DEFAULT;

// Origin header values admitted at the handshake; empty by default, so any
// handshake that carries an Origin is refused. Main loop only.
inline std::vector<std::string> allowed_origins;

// Claims the database: takes the daemon lock (daemon_lock.h) without
// waiting and keeps it. 3 when another process holds it (*holder, when
// given, its id; nobody is signalled); 7 when the lock file cannot be used.
// Once the lock is this process's, an address still stored is a dead
// daemon's: it is deleted, and the stored process signalled when it is
// verifiably a daemon of this database left over (it cannot hold the lock,
// this process does); 6 when it could not be deleted. 0 when the database
// is this process's. Nothing here waits for another daemon.
// REQUIRES: txn is READWRITE (the caller commits or aborts it).
int lock_server(DriveDB::Txn txn, uint64_t* holder = nullptr);

// Claims the database, starts the websocket server on a random port in
// SERVER_PORT_MIN..SERVER_PORT_MAX (SERVER_PORT_TRIES tries), stores the
// address and this process's id, and commits *txn. 0 started; 3 another
// daemon holds the database (*holder, when given, its id); 5 no port could
// be bound; 6 the database could not be updated; 7 the lock file could not
// be used. On failure no server remains and the lock is given up.
// REQUIRES: *txn is an open READWRITE transaction; no server runs.
int start_server(DriveDB::Txn* txn, uint64_t* holder = nullptr);

// Clears the stored address unless another daemon owns the database,
// closes every connection (code 1001) and returns once the server has
// stopped and is released; then gives the database's lock up.
// REQUIRES: a server runs; on the main loop's thread.
void stop_server();

// Stores the running server's address and this process's id again when
// the database holds no process id (another start removed both), so that
// command lines find this daemon. True when they are stored now; false
// when no server runs or the database could not be updated.
bool republish_server_address();

// Starts the desktop application (its registered executable) unless it is
// connected, the daemon has only just started, or it was woken in the last
// day. True when it is connected or was started.
bool wake_up_host_application(DriveDB::Txn txn);

}  // namespace IPC
