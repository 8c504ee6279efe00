#include "common/os/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The answer to one exact lookup: a message header and one record, or an
// error; room for both with attributes.
constexpr size_t REPLY_BUFFER_SIZE = 8192;
// Receives wait at most this long for the kernel's answer.
constexpr int REPLY_TIMEOUT_SECONDS = 2;

// NLMSG_OK, without the macro's comparison of the signed remaining length
// with the unsigned message length (the first test makes it non-negative).
bool netlink_message_fits(const nlmsghdr* header, int remaining) {
  return remaining >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         header->nlmsg_len <= static_cast<unsigned>(remaining);
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

void copy_endpoint(const TcpEndpoint& endpoint, __be32* address, __be16* port) {
  std::memcpy(address, endpoint.address, endpoint.family == AF_INET ? 4 : 16);
  *port = htons(endpoint.port);
}

}  // namespace

bool tcp_socket_owner(const TcpEndpoint& local, const TcpEndpoint& remote, uint32_t* uid) {
  if (local.family != remote.family || (local.family != AF_INET && local.family != AF_INET6)) return false;
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  timeval timeout{REPLY_TIMEOUT_SECONDS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  DiagRequest message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<uint8_t>(local.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The exact form: the socket's own end is the source.
  copy_endpoint(local, message.request.id.idiag_src, &message.request.id.idiag_sport);
  copy_endpoint(remote, message.request.id.idiag_dst, &message.request.id.idiag_dport);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
      static_cast<ssize_t>(sizeof(message))) {
    alignas(nlmsghdr) char buffer[REPLY_BUFFER_SIZE];
    ssize_t length;
    do {
      length = recv(fd, buffer, sizeof(buffer), 0);
    } while (length < 0 && errno == EINTR);
    int remaining = static_cast<int>(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); length > 0 && netlink_message_fits(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error or the end
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      auto* record = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      *uid = record->idiag_uid;
      found = true;
      break;
    }
  }
  close(fd);
  return found;
}
