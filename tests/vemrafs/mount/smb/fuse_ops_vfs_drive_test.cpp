// The drive's own FUSE operations behind FuseOpsVfs, served by the SMB
// server over loopback, with a real database and cache: what one client
// does to the others and to the main loop when it reads a file whose bytes
// are cached.

#include "vemrafs/mount/smb/fuse_ops_vfs.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vemrafs/mount/async_read_fixture.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_file_frames.h"
#include "vemrafs/mount/smb/server/smb_io_frames.h"
#include "vemrafs/mount/smb/server/smb_login_frames.h"
#include "vemrafs/mount/smb/server/smb_server.h"
#include "vemrafs/mount/smb/smb_fuse_calls.h"
#include "vemrafs/mount/smb/smb_fuse_request.h"
#include "vemrafs/mount/smb_calls.h"

namespace {

constexpr uint64_t MIB = 1048576;
// The cached head of "big": far more than the loopback socket buffers of a
// client that reads nothing hold.
constexpr uint64_t kCachedBytes = 12 * MIB;
// Long enough that a reader held by the stalled send is seen as held.
constexpr uint64_t kSendDeadlineUs = 5'000'000;
// What a client or the main loop may take while another client stalls.
constexpr auto kUnheldLimit = std::chrono::seconds(1);
// The size of each of the second client's two reads, one after the other
// from the start of the file.
constexpr uint32_t kOtherRead = 256 * 1024;
// How long the bytes queued for a client must stay the same before its
// connection counts as stuck in a send.
constexpr auto kQuietFor = std::chrono::milliseconds(300);

using Clock = std::chrono::steady_clock;

class FuseOpsVfsDriveTest : public AsyncReadTest {
 protected:
  void SetUp() override {
    AsyncReadTest::SetUp();
    former_driver = MountContext::driver.load();
    smb_calls_install(&smb_fuse_calls());
    MountContext::driver = MountContext::DRIVER_SMB;
    smb_fuse_allow_blocked_waiters();
    session.userdata = &mount;
    server.shares.add({5, "drive"}, &vfs);
    server.tuning.send_deadline_us = kSendDeadlineUs;
    ASSERT_TRUE(server.start(0));
    serving = std::thread([this] { server.serve(); });
  }

  void TearDown() override {
    server.stop();
    if (serving.joinable()) serving.join();
    MountContext::driver = former_driver;
    smb_calls_install(nullptr);
    AsyncReadTest::TearDown();
  }

  // A client logged in with the tree of the share and credits for reads
  // of 1 MiB.
  struct Client {
    explicit Client(uint16_t port) : loopback(port) {}

    bool connect() {
      tree = loopback.log_in_and_connect("\\\\127.0.0.1\\drive");
      if (tree == 0) return false;
      TestRequest echo;
      echo.credit_request = 64;
      return call(echo).size() == 1;
    }
    TestRequest request(uint16_t command, std::vector<uint8_t> body) {
      TestRequest r;
      r.command = command;
      r.session_id = loopback.session_id;
      r.tree_id = tree;
      r.body = std::move(body);
      return r;
    }
    std::vector<TestResponse> call(const TestRequest& r) { return loopback.call(r); }
    // The file id of path opened for reading; 0 when the open failed.
    uint64_t open(const std::string& path) {
      std::vector<TestResponse> r =
          call(request(SMB2_CREATE, smb_file_frames::create_body(path, smb_file_frames::OPEN,
                                                                  smb_file_frames::READ_DATA)));
      if (r.size() != 1 || r[0].status != STATUS_SUCCESS) return 0;
      return test_get(r[0].body, 64, 8);
    }
    TestRequest read(uint64_t file_id, uint64_t offset, uint32_t length = MIB) {
      TestRequest r = request(SMB2_READ, io_read_body(file_id, offset, length));
      r.credit_charge = static_cast<uint16_t>((length + 65535) / 65536);
      r.credit_request = r.credit_charge;
      return r;
    }

    LoopbackClient loopback;
    uint32_t tree = 0;
  };

  int former_driver = 0;
  SmbFuseSession session;
  FuseOpsVfs vfs{&session, "drive"};
  SmbServer server;
  std::thread serving;
};

// A client that asks for a cached file and then reads nothing holds its
// connection in a send until the deadline. Meanwhile a second client
// reads the same file and the main loop writes a page of it, as a download
// does: neither waits for the stalled client.
TEST_F(FuseOpsVfsDriveTest, AClientThatStopsReadingACachedFileHoldsNeitherOtherReadersNorTheMainLoop) {
  fetch(blob_of("big"), 0, kCachedBytes);

  Client stalled(server.port);
  // A small receive buffer: the server's sends fill it after a few reads.
  int small = 64 * 1024;
  ASSERT_EQ(setsockopt(stalled.loopback.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  ASSERT_TRUE(stalled.connect());
  uint64_t stalled_file = stalled.open("big");
  ASSERT_NE(stalled_file, 0u);
  for (uint64_t offset = 0; offset < kCachedBytes; offset += MIB) {
    TestRequest read = stalled.read(stalled_file, offset);
    read.message_id = stalled.loopback.next_message_id++;
    ASSERT_TRUE(stalled.loopback.send_bytes(test_message(read)));
  }
  // The server is stuck in a send once the bytes waiting for the client
  // stop growing.
  int queued = -1;
  Clock::time_point quiet_since = Clock::now();
  Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < give_up && (queued <= 0 || Clock::now() - quiet_since < kQuietFor)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now_queued = 0;
    ASSERT_EQ(ioctl(stalled.loopback.fd, FIONREAD, &now_queued), 0);
    if (now_queued != queued) {
      queued = now_queued;
      quiet_since = Clock::now();
    }
  }
  ASSERT_GT(queued, 0) << "the stalled client was sent nothing";

  Client other(server.port);
  // A read held past the limit still ends (at the send deadline).
  timeval limit{30, 0};
  setsockopt(other.loopback.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ASSERT_TRUE(other.connect());
  Clock::duration other_took{};
  std::vector<uint32_t> other_statuses;
  bool other_bytes_right = false;
  std::thread other_reader([&] {
    Clock::time_point start = Clock::now();
    uint64_t file = other.open("big");
    for (uint64_t offset = 0; file != 0 && offset < 2 * kOtherRead; offset += kOtherRead) {
      std::vector<TestResponse> r = other.call(other.read(file, offset, kOtherRead));
      other_statuses.push_back(r.size() == 1 ? r[0].status : 0xFFFFFFFF);
      // The data follows the 16 fixed bytes of the READ response.
      if (offset == kOtherRead && r.size() == 1 && r[0].body.size() == 16 + kOtherRead) {
        other_bytes_right =
            std::string(r[0].body.begin() + 16, r[0].body.end()) == content(offset, offset + kOtherRead);
      }
    }
    if (file == 0) other_statuses.push_back(0xFFFFFFFF);
    other_took = Clock::now() - start;
  });

  Clock::time_point start = Clock::now();
  // A page beyond the cached head arrives.
  fetch(blob_of("big"), kCachedBytes, kCachedBytes + CACHE_PAGE_SIZE);
  Clock::duration main_loop_took = Clock::now() - start;
  other_reader.join();

  EXPECT_LT(main_loop_took, kUnheldLimit) << "the main loop waited for the stalled client";
  EXPECT_LT(other_took, kUnheldLimit) << "the other client waited for the stalled client";
  EXPECT_EQ(other_statuses, std::vector<uint32_t>(2, STATUS_SUCCESS));
  EXPECT_TRUE(other_bytes_right);
}

}  // namespace
