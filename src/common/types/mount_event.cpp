#include "common/types/mount_event.h"

namespace {

constexpr const char* UNKNOWN_TYPE_NAME = "???";

// Indexed by type. Number 12 was never given an operation; it keeps its
// slot so that every later number stays where stored streams expect it.
constexpr const char* TYPE_NAMES[MountEvent::TYPE_LAST + 1] = {
    "-",            "lookup",     "getattr",    "setattr",     "mkdir",        "unlink",
    "rename",       "open",       "read",       "write",       "flush",        "release",
    UNKNOWN_TYPE_NAME, "fsync",   "opendir",    "readdir",     "releasedir",   "fsyncdir",
    "statfs",       "setxattr",   "getxattr",   "listxattr",   "removexattr",  "create",
    "getxtimes",    "readlink",   "setvolname", "forget",      "truncate",     "reply",
    "reply_xtimes", "reply_entry", "reply_create", "reply_attr", "reply_open", "reply_write",
    "reply_buf",    "reply_data", "reply_statfs", "reply_xattr",
};

}  // namespace

const char* MountEvent::type_name(uint8_t type) {
  if (type > TYPE_LAST) return UNKNOWN_TYPE_NAME;
  return TYPE_NAMES[type];
}
