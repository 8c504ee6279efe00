// vemrafs-test-server: the loopback stand-in for the drive server's
// authentication endpoints and blob storage (see test_server.h).
//
// Prints "listening on http://127.0.0.1:<port>" on its first output line
// once it accepts connections, then serves until SIGINT or SIGTERM.
//
// "vemrafs-test-server import --root DIR DRIVE_URI SOURCE_DIR" seeds a drive
// with a directory's files (drive_import.h) and exits.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive_import.h"
#include "signing.h"
#include "test_server.h"

namespace {

// The text is a printf format with two %s, one for each command form, so each caller passes
// argv[0] twice. Adding a placeholder means changing those calls, and a literal percent sign must
// be doubled.
constexpr const char kUsage[] =
    "usage: %s --root DIR [--port N] [--config FILE] [--fault JSON]... [--lenient-frozen]\n"
    "  --root DIR     keeps blobs, chunks and the signing secret (created if missing)\n"
    "  --port N       port on 127.0.0.1 (default 0: any free port)\n"
    "  --config FILE  users and settings (default DIR/config.json when present)\n"
    "  --fault JSON   a fault rule applied from the start (may repeat)\n"
    "  --lenient-frozen  a frozen draft may still learn the ids of chunks it had\n"
    "                 none for (by default it learns only uploads, as on the drive server)\n"
    "   or: %s import --root DIR DRIVE_URI SOURCE_DIR\n"
    "  seeds the drive with the files of SOURCE_DIR in one commit\n";

// Accepts a whole decimal number from 0 to 65535 and leaves *out untouched on failure. "80x" fails
// because parsing stops at the x, and "" because no digit was consumed. A number too large for
// long needs no errno check: strtol clamps it to the limits of long, which the range test rejects.
bool parse_port(const char* text, uint16_t* out) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

int run_import(int argc, char** argv) {
  std::string root;
  std::vector<std::string> positional;
  // Starts at 2 because argv[1] is the word "import". Options and positionals may mix in any
  // order, and a later --root replaces an earlier one.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else {
      positional.push_back(arg);
    }
  }
  std::string drive;
  // The count is tested before positional[0] is read, so the order of these conditions matters.
  // The last one also fills drive.
  if (root.empty() || positional.size() != 2 || !test_server::drive_path_of_uri(positional[0], &drive)) {
    std::fprintf(stderr, kUsage, argv[0], argv[0]);
    return 1;
  }
  test_server::DriveStore drives(root);
  test_server::BlobStore blobs(root);
  test_server::ImportResult result;
  std::string error;
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (!test_server::import_directory(&drives, &blobs, drive, positional[1], now_ms, &result, &error)) {
    std::fprintf(stderr, "vemrafs-test-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("imported %llu files, %llu directories, %llu bytes into \"%s\": commit %s\n",
              static_cast<unsigned long long>(result.files), static_cast<unsigned long long>(result.directories),
              static_cast<unsigned long long>(result.bytes), drive.c_str(),
              test_server::hex_lower(result.commit.bytes, sizeof result.commit.bytes).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument selects the import. It returns before the signals are blocked below,
  // so Ctrl-C still interrupts an import in the usual way.
  if (argc > 1 && std::strcmp(argv[1], "import") == 0) return run_import(argc, argv);
  test_server::TestServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last without its value matches no branch and ends in the usage message. A
    // value is taken as it is, even when it starts with dashes.
    bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::printf(kUsage, argv[0], argv[0]);
      return 0;
    } else if (arg == "--root" && has_value) {
      options.root = argv[++i];
    } else if (arg == "--port" && has_value) {
      if (!parse_port(argv[++i], &options.port)) {
        std::fprintf(stderr, "invalid port: %s\n", argv[i]);
        return 1;
      }
    } else if (arg == "--config" && has_value) {
      options.config_path = argv[++i];
    } else if (arg == "--lenient-frozen") {
      options.frozen_learns_chunk_ids = true;
    } else if (arg == "--fault" && has_value) {
      test_server::FaultRule rule;
      std::string error;
      // With exceptions turned off, malformed JSON gives a discarded value instead of throwing,
      // and parse_fault_rule receives that value.
      nlohmann::json value = nlohmann::json::parse(argv[++i], nullptr, false);
      if (!test_server::parse_fault_rule(value, &rule, &error)) {
        std::fprintf(stderr, "invalid fault rule %s: %s\n", argv[i], error.c_str());
        return 1;
      }
      options.faults.push_back(std::move(rule));
    } else {
      std::fprintf(stderr, kUsage, argv[0], argv[0]);
      return 1;
    }
  }
  if (options.root.empty()) {
    std::fprintf(stderr, kUsage, argv[0], argv[0]);
    return 1;
  }

  // The signals are taken by sigwait below; block them before any thread
  // starts so that no server thread receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit this mask from their creator. A signal that arrives during startup stays
  // pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  test_server::TestServer server(options);
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "vemrafs-test-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.origin().c_str());
  // Stdout to a pipe is fully buffered, so without the flush a parent process waiting for this
  // line would wait while main blocks below.
  std::fflush(stdout);

  int signal_number = 0;
  // Shutdown runs on the main thread after sigwait returns, not inside a signal handler, so it may
  // take locks and join threads.
  sigwait(&stop_signals, &signal_number);
  server.stop();
  return 0;
}
