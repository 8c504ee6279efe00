/*
 * Turns the requester and status enums into fixed names for display, using the enum value as a
 * table index and a fallback text for values past the table's end.
 */
#include "vemrafs/network/read_request.h"

#include <array>

namespace {

constexpr std::array<const char*, 5> kRequesterNames = {"MOUNT", "PREFETCHER", "HASHER", "PINNING", "UPLOADER"};

// Entries must stand in the numeric order of RequestStatus: ERR is 5, so index 5 holds "ERR". A
// missing entry would still compile and leave a null pointer at the end.
constexpr std::array<const char*, 17> kStatusNames = {
    "INITIAL",           "PEER_UPLOAD_PENDING",     "QUEUED",
    "ACTIVE",            "SUCCESS",                 "ERR",
    "ERR_TIMED_OUT",     "ERR_STALE_INO",           "ERR_HTTP_NETWORK_FAILED",
    "ERR_HTTP_ABORTED",  "ERR_HTTP_STATUS_CODE_WRONG", "ERR_HTTP_NOT_FOUND",
    "ERR_HTTP_CONTENT_WRONG", "ERR_CACHE_FILE_OPEN", "ERR_CACHE_FILE_WRITE",
    "ERR_PEER",          "ERR_DRIVE_CONN_OFFLINE"};

}  // namespace

const char* RequesterToString(Requester requester) {
  auto index = static_cast<size_t>(requester);
  return index < kRequesterNames.size() ? kRequesterNames[index] : "UNKNOWN_REQUESTER";
}

const char* RequestStatusToString(RequestStatus status) {
  auto index = static_cast<size_t>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : "UNKNOWN_STATUS";
}
