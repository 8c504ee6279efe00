// vemrafs-xpc-service: the relay service "inc.vemra.xpc" between running
// daemons and Finder extensions (relay.h). Takes no arguments and serves
// until it is killed; exits 1 when it cannot listen.
#include <string>

#include "abstract/base/build_info.h"
#include "common/os/dispatch_queue.h"
#include "common/os/xpc_connection.h"
#include "vemrafs-xpc-service/relay.h"
#include "vemrafs-xpc-service/relay_log.h"

namespace {

constexpr const char* kServiceTitle = "VemraFS XPC Service";
constexpr const char* kBannerRule = "========================================";

// The release without its leading "v": "1.2.44".
std::string short_version() {
  ConstArray<char> version = global::get_version();
  std::string text(version.data, version.size);
  if (!text.empty() && text[0] == 'v') text.erase(0, 1);
  return text;
}

}  // namespace

int main() {
  relay_log_open();

  ConstArray<char> revision = global::get_revision();
  log_message("INFO", "%s", kBannerRule);
  log_message("INFO", "%s v%s (build %.*s)", kServiceTitle, short_version().c_str(), static_cast<int>(revision.size),
              revision.data);
  log_message("INFO", "Service: %s", OS_XPC_RELAY_SERVICE_NAME);
  log_message("INFO", "%s", kBannerRule);

  OSXPCConnectionRef listener = relay_listen();
  if (!listener) {
    log_message("ERROR", "Failed to create Mach service listener");
    return 1;
  }
  log_message("INFO", "XPC service running");
  os_dispatch_main();
  return 0;
}
