// The transport of the SMB2 server: the listening socket on the loopback
// interface, the accept loop, and one thread per connection that reads
// frames, hands them to the connection's dispatcher, sends the answers,
// wakes up for work that finished elsewhere, watches for stalled clients
// and reports what it sees through the hooks.
//
// Every mounted drive is reached through the share table; the platform's
// SMB client and the tests connect as the daemon's own user. A connection
// whose peer socket belongs to another user is refused before a byte is
// read: the server logs in every client as a guest with full rights.
//
// Thread safety: start, stop and serve may be called from different
// threads (serve on its own). Configuration, hooks, tuning and the seams
// below are set before start and only read afterwards. The share table
// locks for itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "vemrafs/mount/smb/server/smb_command_table.h"
#include "vemrafs/mount/smb/server/smb_conn_watch.h"
#include "vemrafs/mount/smb/server/smb_reports.h"
#include "vemrafs/mount/smb/server/smb_server_config.h"
#include "vemrafs/mount/smb/server/smb_share_table.h"

class SmbAsyncRouter;
struct SmbConnection;
class SmbVfs;

// The steps of a connection's life that other parts of the server own. The
// defaults do nothing; each part puts its own in when it exists.
struct SmbServerSteps {
  // Re-runs the connection's parked requests after a wake-up.
  void (*retry_parked)(SmbConnection* conn);
  // Closes every open of an ending connection.
  void (*close_all_opens)(SmbConnection* conn);
  // Forgets an ended connection's leases and byte-range locks and delivers
  // the lock grants this frees.
  void (*forget_connection)(uint64_t conn);
  // Change-notify watches the connection holds on trees.
  uint64_t (*tree_watches_for)(uint64_t conn);
};

const SmbServerSteps& smb_default_server_steps();

// Makes a pipe (both ends non-blocking); 0 or -1 with errno, like pipe2.
using SmbPipeCall = int (*)(int fds[2]);

class SmbServer {
 public:
  SmbServer();
  // Closes a listening socket left open. REQUIRES: serve has returned.
  ~SmbServer();
  SmbServer(const SmbServer&) = delete;
  SmbServer& operator=(const SmbServer&) = delete;

  // Listens on 127.0.0.1 at port (0: the kernel chooses); the bound port is
  // kept in port. False when the socket cannot be made, bound or listened
  // on.
  bool start(uint16_t port_wanted);
  // Makes serve and every connection loop end. Does not wait.
  void stop();
  // The accept loop, one thread per connection. Returns after stop, once
  // every connection thread has ended.
  void serve();
  // Serves one accepted socket until the connection is finished. The
  // caller closes the socket.
  void serve_connection(int socket);
  // Connection threads the server holds (running, or finished but not yet
  // joined).
  uint64_t thread_count();

  SmbServerConfig config;
  SmbShareTable shares;
  // The one file system served without a share table; null when the share
  // table is used.
  SmbVfs* vfs = nullptr;
  // Connection ids in accept order, never reused.
  std::atomic<uint64_t> next_conn_id{1};
  // The bound port, host byte order.
  uint16_t port = 0;

  SmbTraceHook on_trace;
  SmbSummaryHook on_summary;
  SmbStallHook on_stall;
  SmbRefusalHook on_refusal;
  SmbRecentHook on_recent;
  SmbConnOpenHook on_conn_open;
  SmbConnCloseHook on_conn_close;

  SmbServerTuning tuning;

  std::atomic<int> listen_fd{-1};
  std::atomic<bool> stopping{false};

  // Seams; tests replace them. The handlers every connection uses.
  const SmbCommandTable* commands = &smb_default_command_table();
  SmbServerSteps steps = smb_default_server_steps();
  // Monotonic microseconds; null: the steady clock.
  std::function<uint64_t()> clock_us;
  // The waker pipe's maker; null: pipe2 with O_NONBLOCK.
  SmbPipeCall pipe_call = nullptr;

 private:
  struct ConnThread {
    std::thread thread;
    int fd = -1;  // -1 once the connection no longer needs shutting down
    bool finished = false;
  };

  void run_connection_thread(std::list<ConnThread>::iterator entry, int socket);
  // Joins the threads of connections that have ended.
  void join_finished();
  // Whether the peer of socket runs as this process's user; logs a refusal.
  bool peer_is_own_user(uint64_t conn_id, int socket);

  // Guards the connection list and which thread closes the listening
  // socket.
  std::mutex conns_mutex_;
  std::list<ConnThread> threads_;
  bool serving_ = false;
  // Connections closed at once because max_connections were served.
  uint64_t refused_at_cap_ = 0;
  int listen_fd_to_close_ = -1;
};
