// The conversion from the network library's TCP endpoint to TcpEndpoint
// (common/os/socket_owner.h), shared by the websocket client and server,
// which look up who owns the other end of a loopback connection.
//
// Thread safety: a pure function.
#pragma once

#include <sys/socket.h>

#include <cstring>

#include <asio/ip/tcp.hpp>

#include "common/os/socket_owner.h"

inline TcpEndpoint to_tcp_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  TcpEndpoint out;
  asio::ip::address address = endpoint.address();
  out.port = endpoint.port();
  if (address.is_v4()) {
    out.family = AF_INET;
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(out.address, bytes.data(), bytes.size());
  } else {
    out.family = AF_INET6;
    auto bytes = address.to_v6().to_bytes();
    std::memcpy(out.address, bytes.data(), bytes.size());
  }
  return out;
}
