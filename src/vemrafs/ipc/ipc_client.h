// The command line's side of the daemon's IPC: it finds the running daemon
// through the drive database, makes sure that what answers on the stored
// port is a socket of its own user (as the daemon checks its peers),
// registers on its loopback websocket and sends command lines as remote
// procedure calls. The same handshake, closed right
// after the daemon accepted it, is the liveness probe with which the daemon
// and the start command find out whether a daemon serves a database.
//
// There is at most one client per process. The handshake runs on the
// websocket's own thread while start_client waits; after the hand-over
// every client callback is posted to the main event loop, so answers arrive
// only while the caller runs that loop.
//
// Thread safety: start_client and probe_server_liveness block the calling
// thread, which must not be the one the server under probe needs (a daemon
// never probes itself). remote_procedure_call and close_client run on the
// main event loop's thread.
#pragma once

#include <chrono>
#include <initializer_list>

#include "abstract/base/array.h"
#include "common/db/drive_db.h"
#include "vemrafs/commands/command.h"

namespace IPC {

// What the owner of a client supplies.
class IClientDelegate {
 public:
  // The name sent in the registration.
  virtual ConstArray<char> get_host_name() = 0;
  // The connection ended (after every pending call was aborted).
  virtual void on_close(int code, ConstArray<char> reason) = 0;
  // The connection failed (after every pending call was aborted).
  virtual void on_error() = 0;

 protected:
  ~IClientDelegate() = default;
};

// The host name of the command line.
inline constexpr ConstArray<char> HOST_NAME_CLI{23, "dev.vemrafs.VemraFS-CLI"};
// The host name of the liveness probe.
inline constexpr ConstArray<char> HOST_NAME_PROBE{7, "VemraFS"};

// Results of start_client and probe_server_liveness.
inline constexpr int CLIENT_CONNECTED = 0;
inline constexpr int CLIENT_NO_ADDRESS = 1;
inline constexpr int CLIENT_UNRESPONSIVE = 2;  // not reachable, not accepted or no answer in time
inline constexpr int CLIENT_WRONG_SUBPROTOCOL = 4;
inline constexpr int CLIENT_FOREIGN_SERVER = 5;  // what listens there runs as another user

// How long the handshake may take from the connect to the acceptance. A
// port that a stranger holds, or a daemon whose loop is blocked, would
// otherwise hang every command line. Tests shorten it before they connect.
inline constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT_DEFAULT{5000};
inline std::chrono::milliseconds handshake_timeout = HANDSHAKE_TIMEOUT_DEFAULT;

// Reads the daemon's address through txn (only read; the caller still owns
// it), connects to "ws://localhost:<port>" with the subprotocol
// "vemrafs-host-v1", registers under delegate's host name and waits for
// the acceptance. 0: the client is open; 1: no address stored; 2: nothing
// answered, the daemon did not accept, or not within handshake_timeout;
// 4: the stored subprotocol is not "vemrafs-host-v1"; 5: the socket that
// answered belongs to another user (looked up as the server looks up its
// peers), which is told nothing, not even the registration. Only 0 leaves
// a client (and an open websocket) behind.
// REQUIRES: delegate != nullptr, no client open.
int start_client(DriveDB::Txn txn, IClientDelegate* delegate);

// The same handshake under the host name "VemraFS", closed right after the
// acceptance: 0 when a daemon accepted, else as start_client. No client
// remains.
int probe_server_liveness(DriveDB::Txn txn);

// Sends the words (the arguments after the program name) as a command line
// to run in the daemon. callback runs exactly once, on the main loop: with
// the daemon's result, or with aborted true and {0, not binary, empty} when
// there is no open client (at once) or the connection ends first. The
// result's bytes are valid only during the call.
void remote_procedure_call(ConstArray<ConstArray<char>> words, ICommandCallback* callback);
void remote_procedure_call(std::initializer_list<ConstArray<char>> words, ICommandCallback* callback);
void remote_procedure_call(std::initializer_list<const char*> words, ICommandCallback* callback);

// How long the command line waits for the answer to a call at most: a
// daemon that took a call and never answers must not hold it forever.
// Tests shorten it.
inline constexpr std::chrono::milliseconds CALL_TIMEOUT_DEFAULT{std::chrono::minutes(30)};
inline std::chrono::milliseconds call_timeout = CALL_TIMEOUT_DEFAULT;

// Runs the main loop until done is true, or until call_timeout has passed;
// then every pending call is aborted (its callback runs with aborted true).
// True when done became true in time.
bool run_until_answered(const bool& done);

// Aborts what is pending, closes the connection and returns once it has
// closed, running the main loop meanwhile; then no client remains. Nothing
// when there is no client.
void close_client();

}  // namespace IPC
