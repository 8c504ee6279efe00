// vemrafs-xpc-service: the relay service "inc.vemra.xpc" between running
// daemons and Finder extensions (relay.h). Takes no arguments and serves
// until it is killed; exits 1 when it cannot listen. For tests,
// VEMRAFS_XPC_MAX_QUEUED_BYTES and VEMRAFS_XPC_MAX_TOTAL_QUEUED_BYTES lower
// what it queues for one peer and for all (xpc_connection.h),
// VEMRAFS_XPC_MAX_OPEN_CALLS and VEMRAFS_XPC_MAX_REQUEST_ID_BYTES what it
// remembers of a client's calls (relay.h), and VEMRAFS_XPC_LOG_LIMIT_BYTES
// the size at which its log rotates (relay_log.h).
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
  relay_log_capture_layer();
  // What the relay holds for a peer that does not read, and for all of
  // them together; tests lower both.
  os_xpc_set_max_queued_bytes(
      relay_limit_from_environment("VEMRAFS_XPC_MAX_QUEUED_BYTES", OS_XPC_MAX_QUEUED_BYTES_DEFAULT));
  os_xpc_set_max_total_queued_bytes(
      relay_limit_from_environment("VEMRAFS_XPC_MAX_TOTAL_QUEUED_BYTES", OS_XPC_MAX_TOTAL_QUEUED_BYTES_DEFAULT));

  ConstArray<char> revision = global::get_revision();
  log_message("INFO", "%s", kBannerRule);
  log_message("INFO", "%s v%s (build %.*s)", kServiceTitle, short_version().c_str(), static_cast<int>(revision.size),
              revision.data);
  log_message("INFO", "Service: %s", OS_XPC_RELAY_SERVICE_NAME);
  log_message("INFO", "%s", kBannerRule);

  RelayLimits limits;
  limits.max_open_calls_per_client =
      relay_limit_from_environment("VEMRAFS_XPC_MAX_OPEN_CALLS", limits.max_open_calls_per_client);
  limits.max_request_id_bytes =
      relay_limit_from_environment("VEMRAFS_XPC_MAX_REQUEST_ID_BYTES", limits.max_request_id_bytes);
  OSXPCConnectionRef listener = relay_listen(limits);
  if (!listener) {
    log_message("ERROR", "Failed to create Mach service listener");
    return 1;
  }
  log_message("INFO", "XPC service running");
  os_dispatch_main();
  return 0;
}
