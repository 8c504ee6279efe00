// Where the local XPC services listen: one Unix-domain stream socket per
// service, named after the service, in a per-user directory:
//
//   $XDG_RUNTIME_DIR/vemrafs       when XDG_RUNTIME_DIR is set
//   /tmp/vemrafs-<uid>             otherwise (uid: the effective user id)
//
// The directory is what keeps other users away from the services, so it is
// trusted only when it is a real directory (not a symbolic link), owned by
// the effective user and closed to group and others (no bit of 077). A
// listener creates it with mode 0700 when it is missing; a client never
// creates it. The peer credential check on every connection
// (xpc_connection.h) stands behind this one.
//
// Tests may point the services at a directory of their own, checked like
// the real one or, for the tests that let another user reach a socket, not
// at all.
//
// Thread safety: any thread may call these; the directory setting is
// process-wide and guarded.
#pragma once

#include <cstdint>
#include <string>

enum OSXPCDirectoryStatus : int32_t {
  OS_XPC_DIRECTORY_OK = 0,
  // The directory does not exist (and was not to be created).
  OS_XPC_DIRECTORY_MISSING = 1,
  // A symbolic link, not a directory, another owner or open to others.
  OS_XPC_DIRECTORY_UNSAFE = 2,
  // The system refused to create or inspect it; errno tells why.
  OS_XPC_DIRECTORY_FAILED = 3,
};

// The per-user directory above, for the calling process.
std::string os_xpc_default_service_directory();

// Checks directory as described above; when it is missing and create is
// set, creates it (one level, mode 0700) first.
OSXPCDirectoryStatus os_xpc_check_service_directory(const std::string& directory, bool create);

// The socket path of a service after checking (and, with create, making)
// its directory. A service name that is empty, ".", "..", holds a '/' or
// makes a path too long for a socket address gives OS_XPC_DIRECTORY_FAILED
// with errno EINVAL or ENAMETOOLONG.
OSXPCDirectoryStatus os_xpc_service_socket_path(const char* service_name, bool create, std::string* path);

// True when the name can be a service name (see os_xpc_service_socket_path).
bool os_xpc_service_name_is_valid(const char* service_name);

// Replaces the per-user directory for this process; with check false the
// directory is used as it is, without the ownership and mode checks. An
// empty directory restores the default. For tests only.
void os_xpc_set_service_directory_for_testing(const std::string& directory, bool check);
