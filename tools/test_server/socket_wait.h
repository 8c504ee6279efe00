// Waiting for a blocking socket of the test server with a time limit.
//
// The test server serves each connection on its own thread over blocking
// sockets; a peer that goes silent in the middle of a request or a frame
// must not hold that thread (and its memory) for ever, so every read that
// may wait is preceded by a bounded wait here.
//
// Thread safety: plain functions; a socket is read by one thread at a time.
#pragma once

#include <cstdint>

#include <asio.hpp>

namespace test_server {

// True when the socket has bytes to read, or an end or error to report,
// within timeout_ms milliseconds (a negative timeout waits without limit).
// False when the time ran out.
bool wait_readable(asio::ip::tcp::socket& socket, int64_t timeout_ms);

}  // namespace test_server
