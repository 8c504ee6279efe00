// Who owns the other end of a loopback TCP connection: the daemon's IPC
// server admits only peers that run as its own user.
//
// The kernel's socket diagnostics (NETLINK_SOCK_DIAG) report the user that
// created a socket; the lookup names the socket by its four-tuple.
//
// Thread safety: reentrant; each call opens and closes its own netlink
// socket.
#pragma once

#include <cstdint>

// One end of a TCP connection. family is AF_INET (the address in the first
// four bytes) or AF_INET6; address bytes in network order, port in host
// order.
struct TcpEndpoint {
  int family = 0;
  uint8_t address[16] = {};
  uint16_t port = 0;
};

// The user id of the TCP socket whose own end is local and whose peer is
// remote. False when no such socket is found or the lookup fails.
bool tcp_socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote, uint32_t* uid);
