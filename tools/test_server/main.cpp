// vemrafs-test-server: the loopback stand-in for the drive server's
// authentication endpoints and blob storage (see test_server.h).
//
// Prints "listening on http://127.0.0.1:<port>" on its first output line
// once it accepts connections, then serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "test_server.h"

namespace {

constexpr const char kUsage[] =
    "usage: %s --root DIR [--port N] [--config FILE] [--fault JSON]...\n"
    "  --root DIR     keeps blobs, chunks and the signing secret (created if missing)\n"
    "  --port N       port on 127.0.0.1 (default 0: any free port)\n"
    "  --config FILE  users and settings (default DIR/config.json when present)\n"
    "  --fault JSON   a fault rule applied from the start (may repeat)\n";

bool parse_port(const char* text, uint16_t* out) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  test_server::TestServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::printf(kUsage, argv[0]);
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
    } else if (arg == "--fault" && has_value) {
      test_server::FaultRule rule;
      std::string error;
      nlohmann::json value = nlohmann::json::parse(argv[++i], nullptr, false);
      if (!test_server::parse_fault_rule(value, &rule, &error)) {
        std::fprintf(stderr, "invalid fault rule %s: %s\n", argv[i], error.c_str());
        return 1;
      }
      options.faults.push_back(std::move(rule));
    } else {
      std::fprintf(stderr, kUsage, argv[0]);
      return 1;
    }
  }
  if (options.root.empty()) {
    std::fprintf(stderr, kUsage, argv[0]);
    return 1;
  }

  // The signals are taken by sigwait below; block them before any thread
  // starts so that no server thread receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  test_server::TestServer server(options);
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "vemrafs-test-server: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.origin().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.stop();
  return 0;
}
