// vemrafs-smb-share: serves one directory of this machine as an SMB share
// on the loopback interface, so that real SMB clients and benchmarks can
// talk to the SMB layer without a drive behind it.
//
//   vemrafs-smb-share --root DIR [--share NAME] [--port N] [--read-delay-ms N]
//                     [--capture-frames DIR]
//
// Prints "smb share //127.0.0.1:<port>/<name>" on its first output line
// once it listens, then serves until SIGINT or SIGTERM.
//
// The program's logic lives here, apart from the listener: SmbShareListener
// is what the tool needs of the SMB server (a share table, a loopback
// listening socket, the accept loop and its stop), so that the run can be
// tested with a stand-in and the program itself is a few lines binding the
// server to it.
//
// Thread safety: smb_share_run blocks SIGINT and SIGTERM in the calling
// thread and waits for them on a thread of its own; call it from the
// program's main thread before other threads start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "vemrafs/mount/smb/smb_vfs.h"

struct SmbShareOptions {
  std::string root;   // the served directory
  std::string share;  // the share name; the root's last component when not given
  uint16_t port = 0;  // 0: any free port
  // Every read answers pending and completes this much later (0: at once),
  // so that real clients meet the server's pending read path.
  uint32_t read_delay_ms = 0;
  // Where every request is captured for the fuzz seeds (smb_share_capture.h);
  // empty: nothing is captured.
  std::string capture_dir;
};

// Parses the command line (argv[0] is the program). False with a message
// in *error for a missing root, a bad or missing value, or an unknown
// argument.
bool smb_share_parse_options(int argc, const char* const* argv, SmbShareOptions* options, std::string* error);

// The usage text, naming the program.
std::string smb_share_usage(const char* program);

// The line printed once the share is served.
std::string smb_share_line(uint16_t port, const std::string& share);

struct SmbCommandTable;

// What the tool needs of the SMB server.
class SmbShareListener {
 public:
  virtual ~SmbShareListener() = default;
  // Publishes vfs under name (case-insensitive, as clients connect).
  virtual void add_share(const std::string& name, SmbVfs* vfs) = 0;
  // Serves with these handlers instead of the server's own (the break
  // switch of smb_share_break.h); before start. The table must outlive the
  // listener.
  virtual void set_commands(const SmbCommandTable* commands) = 0;
  // Listens on 127.0.0.1 at port (0: the kernel chooses); false on failure.
  virtual bool start(uint16_t port) = 0;
  // The port listened on, once started.
  virtual uint16_t port() const = 0;
  // Accepts and serves connections until stop; returns after every
  // connection has ended.
  virtual void serve() = 0;
  // Makes serve return; callable from any thread.
  virtual void stop() = 0;
};

// The SMB server behind SmbShareListener (smb_share_listener.cpp).
std::unique_ptr<SmbShareListener> smb_share_make_listener();

// Serves vfs with the listener as options say: prints the share line on
// out once listening, stops on SIGINT or SIGTERM. Returns the program's
// exit status (0 after a stop by signal, 1 when the listener cannot start).
int smb_share_run(const SmbShareOptions& options, SmbVfs* vfs, SmbShareListener* listener, std::FILE* out,
                  std::FILE* err);
