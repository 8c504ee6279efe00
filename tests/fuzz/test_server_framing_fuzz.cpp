// libFuzzer target: what the test server reads from a peer before any
// check of who it is: an HTTP request head, and websocket frames. Each
// input is parsed as a request head, then read as the frames of a
// websocket whose peer sent exactly the input and stopped (a socket pair
// stands in for the TCP connection). Built only with clang and
// -DVEMRAFS_FUZZ=ON (scripts/fuzz).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http_server.h"
#include "websocket_framing.h"

namespace {

// Inputs beyond this are skipped: the server's answers (pongs, closes)
// must fit the socket pair's buffer, nobody reads them.
constexpr size_t kMaxInputBytes = 16 * 1024;

void parse_head(std::string_view bytes) {
  test_server::HttpRequest request;
  if (!test_server::parse_http_head(bytes, &request)) return;
  request.query_param("to");
  request.header("content-length");
}

void read_frames(std::string_view bytes, bool before_connect) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
  ::shutdown(fds[1], SHUT_WR);  // the peer has sent everything
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  {
    test_server::WebsocketConnection ws(&socket, std::string(bytes));
    test_server::WebsocketLimits limits;
    if (before_connect) limits.max_message_bytes = test_server::kMaxWebsocketBytesBeforeConnect;
    ws.set_limits(limits);
    test_server::WsMessage message;
    uint16_t close_code = 0;
    while (ws.read_message(&message, &close_code)) {
    }
  }
  socket.close(ec);
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInputBytes) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  parse_head(bytes);
  // The first byte picks the limit, the rest are the frames.
  if (size > 0) read_frames(bytes.substr(1), data[0] & 1);
  return 0;
}
