// The SMB server behind the share tool's listener interface, in-process:
// it listens where the tool says, answers a client, and its stop ends the
// accept loop and the connections.

#include "smb_share.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "support/memory_smb_vfs.h"
#include "support/smb_test_client.h"

namespace {

constexpr uint16_t SMB_SHARE_LISTENER_SMB2_ECHO_COMMAND = 13;

TEST(SmbShareListenerTest, AnswersAnEchoAndStopEndsServeAndItsConnections) {
  MemorySmbVfs vfs;
  std::unique_ptr<SmbShareListener> listener = smb_share_make_listener();
  listener->add_share("Data", &vfs);
  ASSERT_TRUE(listener->start(0));
  uint16_t port = listener->port();
  ASSERT_NE(port, 0);
  std::thread serving([&] { listener->serve(); });

  SmbTestClient client(port);
  ASSERT_TRUE(client.connected());
  SmbTestMessage echo;
  echo.message_id = 3;
  SmbTestReply reply;
  ASSERT_TRUE(client.round_trip(echo, &reply));
  EXPECT_EQ(reply.status, 0u);
  EXPECT_EQ(reply.command, SMB_SHARE_LISTENER_SMB2_ECHO_COMMAND);
  EXPECT_EQ(reply.message_id, 3u);

  // The client stays connected: stop must end its connection too, or serve
  // would never return.
  listener->stop();
  serving.join();
  EXPECT_TRUE(client.wait_closed());
}

TEST(SmbShareListenerTest, APortTakenByAnotherListenerIsAFailedStart) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);

  std::unique_ptr<SmbShareListener> listener = smb_share_make_listener();
  EXPECT_FALSE(listener->start(ntohs(address.sin_port)));
  close(taken);
}

}  // namespace
