/*
 * Checks two sides of the SMB server: the functions that turn report structs into log lines, and
 * starting and stopping the one global g_server. The formatter test needs no running server; it
 * fills structs by hand and compares the text. The life-cycle tests share g_server, so each stops
 * it before returning. Two helpers show what a stop does: ProbeVfs samples the thread count as it
 * is destroyed, and hanging_ops parks a read in held, under held_mutex, until the test answers it.
 */
#include "vemrafs/mount/smb/smb_server_instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "vemrafs/mount/smb/fuse_ops_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/smb_fuse_request.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

ConstArray<char> smb_server_instance_text(const char* s) { return {std::strlen(s), s}; }

// A file system that records, when destroyed, how many connection threads
// the server still held.
class ProbeVfs final : public SmbVfs {
 public:
  explicit ProbeVfs(std::atomic<int64_t>* threads_at_destruction) : out_(threads_at_destruction) {}
  // The count goes to an atomic owned by the test, because this object no longer exists when the
  // test checks it.
  ~ProbeVfs() override { out_->store(static_cast<int64_t>(g_server.thread_count())); }
  uint64_t root() override { return 1; }
  SmbVfsStatus lookup(uint64_t, ConstArray<char>, uint64_t*, FsccFileInfo*) override { return SMB_VFS_NOT_FOUND; }
  SmbVfsStatus getattr(uint64_t, FsccFileInfo*) override { return SMB_VFS_OK; }
  SmbVfsStatus setattr(uint64_t, const SmbSetAttrs&) override { return SMB_VFS_OK; }
  SmbVfsStatus create(uint64_t, ConstArray<char>, bool, uint64_t*, FsccFileInfo*) override { return SMB_VFS_IO_ERROR; }
  SmbVfsStatus remove(uint64_t, ConstArray<char>, bool) override { return SMB_VFS_IO_ERROR; }
  SmbVfsStatus rename(uint64_t, ConstArray<char>, uint64_t, ConstArray<char>) override { return SMB_VFS_IO_ERROR; }
  SmbVfsStatus open(uint64_t, bool, bool, uint64_t*) override { return SMB_VFS_IO_ERROR; }
  SmbVfsStatus release(uint64_t, bool) override { return SMB_VFS_INVALID; }
  SmbVfsStatus flush(uint64_t, bool) override { return SMB_VFS_INVALID; }
  SmbVfsStatus flush_metadata(uint64_t) override { return SMB_VFS_INVALID; }
  SmbVfsStatus read(uint64_t, uint64_t, uint64_t, SmbReadSink, void*, uint64_t*, const SmbIoContext&) override {
    return SMB_VFS_INVALID;
  }
  SmbVfsStatus write(uint64_t, uint64_t, const uint8_t*, uint64_t, uint64_t*, const SmbIoContext&) override {
    return SMB_VFS_INVALID;
  }
  SmbVfsStatus symlink(uint64_t, ConstArray<char>, ConstArray<char>, uint64_t*, FsccFileInfo*) override {
    return SMB_VFS_IO_ERROR;
  }
  SmbVfsStatus readlink(Allocator*, uint64_t, ConstArray<char>*) override { return SMB_VFS_INVALID; }
  SmbVfsStatus getxattr(uint64_t, ConstArray<char>, DynamicArray<uint8_t>*) override { return SMB_VFS_NOT_FOUND; }
  SmbVfsStatus setxattr(uint64_t, ConstArray<char>, ConstArray<uint8_t>) override { return SMB_VFS_IO_ERROR; }
  SmbVfsStatus removexattr(uint64_t, ConstArray<char>) override { return SMB_VFS_NOT_FOUND; }
  SmbVfsStatus listxattr(uint64_t, DynamicArray<ConstArray<char>>*) override { return SMB_VFS_OK; }
  SmbVfsStatus list(uint64_t, std::vector<SmbDirEntry>*) override { return SMB_VFS_OK; }
  FsccVolumeInfo volume_info() override { return {}; }

 private:
  std::atomic<int64_t>* out_;
};

// Needs a started server, whose port it reads. A failed connect is recorded but the descriptor is
// still returned; the caller closes it.
int connect_to_server() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(g_server.port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  return fd;
}

// A read that never replies: the request is kept for a late reply.
std::mutex held_mutex;
std::condition_variable held_changed;
fuse_req_t held = nullptr;

// Operations left unset stay null. open answers at once so that a handle exists, while read only
// stores its request and wakes the waiter, leaving the reading thread blocked.
const FuseOpsVfsOps hanging_ops = [] {
  FuseOpsVfsOps ops{};
  ops.open = [](fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
    fi->fh = 9;
    smb_fuse_reply_open(req, fi);
  };
  ops.read = [](fuse_req_t req, fuse_ino_t, size_t, off_t, struct fuse_file_info*) {
    std::lock_guard<std::mutex> lock(held_mutex);
    held = req;
    held_changed.notify_all();
  };
  return ops;
}();

}  // namespace

TEST(SmbServerReports, CommandStatsAndLines) {
  SmbConnReport report;
  std::string stats;
  format_command_stats(report, &stats);
  EXPECT_EQ(stats, "(no frames)");
  // The values are the count, bytes, longest time in microseconds and the over-1-ms count, then
  // two counts that are zero and so do not print. 3200 becomes max_ms:3.2.
  report.commands[SMB2_READ] = {12, 419430, 3200, 2, 0, 0};
  stats.clear();
  format_command_stats(report, &stats);
  EXPECT_EQ(stats, "READ=n:12,mb:0.4,max_ms:3.2,gt1ms:2");
  report.commands[SMB2_CREATE] = {1, 0, 15000, 0, 1, 1};
  // The formatter appends, with a separating space after text already present. Commands come out
  // in code order, CREATE (5) before READ (8), not in the order they were filled.
  stats = "x";
  format_command_stats(report, &stats);
  EXPECT_EQ(stats, "x CREATE=n:1,mb:0.0,max_ms:15.0,gt10ms:1,fail:1 READ=n:12,mb:0.4,max_ms:3.2,gt1ms:2");

  report.conn = 4;
  report.frames = 13;
  report.dialect = 0x0300;
  report.window_us = 30'000'000;
  // 1500 us prints as idle_ms=2, so the value is rounded, not cut. The credit net below is signed:
  // 10 - 12 = -2.
  report.idle_us = 1'500;
  report.credits_granted = 10;
  report.credits_consumed = 12;
  EXPECT_EQ(smb_conn_close_line(4, SMB_CLOSE_FRAME_TRUNCATED, 17, report),
            "smb_conn_close conn=4 reason=frame_truncated detail=0x00000011 dialect=0x0300 frames=13 "
            "CREATE=n:1,mb:0.0,max_ms:15.0,gt10ms:1,fail:1 READ=n:12,mb:0.4,max_ms:3.2,gt1ms:2");
  EXPECT_EQ(smb_conn_close_line(4, 99, 0, SmbConnReport{}),
            "smb_conn_close conn=4 reason=unknown detail=0x00000000 dialect=0x0000 frames=0 (no frames)");
  EXPECT_EQ(smb_summary_line(report),
            "smb_summary conn=4 window_s=30.0 idle_ms=2 frames=13 credits_granted=10 credits_consumed=12 "
            "credit_net=-2 CREATE=n:1,mb:0.0,max_ms:15.0,gt10ms:1,fail:1 READ=n:12,mb:0.4,max_ms:3.2,gt1ms:2");

  SmbStallReport stall;
  stall.conn = 2;
  stall.why = smb_server_instance_text("credits");
  stall.quiet_us = 31'000'000;
  stall.granted = 5;
  stall.consumed = 5;
  EXPECT_EQ(smb_stall_line(stall), "smb_stall conn=2 why=credits quiet_s=31.0 client_credits=0 granted=5 consumed=5 "
                                   "notifies=0 -- the client is out of credits and cannot send");
  // With a reply owed, the line names the oldest unanswered command, its message id and its age in
  // place of the credit totals.
  stall.why = smb_server_instance_text("stall");
  stall.owed = 1;
  stall.oldest_cmd = SMB2_LOCK;
  stall.oldest_mid = 77;
  stall.oldest_age_us = 6'000'000;
  EXPECT_EQ(smb_stall_line(stall), "smb_stall conn=2 why=stall quiet_s=31.0 owed=1 oldest=LOCK oldest_mid=77 "
                                   "oldest_age_s=6.0 faults=0 notifies=0 tree=0 client_credits=0");

  SmbRefusalReport refusal{3, smb_server_instance_text("sharing"), SMB2_CREATE, 0xC0000043, 10, 2, smb_server_instance_text("a.txt")};
  // The expected name is bracketed by the bytes 0x0e and 0x0f. The literal is split after \x0e
  // because a hex escape swallows every hex digit that follows, and the a of a.txt is one.
  EXPECT_EQ(smb_refusal_line(refusal),
            "smb_refusal conn=3 why=\"sharing\" cmd=5 status=0xc0000043 node=10 holder=2 name=\"\x0e" "a.txt\x0f\"");
  // A client's name is cut and escaped: no line of its own, no 96 KiB.
  std::string long_name = "x\ny" + std::string(100'000, 'z');
  refusal.name = str(long_name);
  refusal.suppressed = 7;
  std::string line = smb_refusal_line(refusal);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The name alone is 100,003 bytes, so a line this short proves the cut, and the suppressed count
  // must survive it.
  EXPECT_LT(line.size(), 512u);
  EXPECT_NE(line.find("name=\"\x0ex^{0a}yzz"), std::string::npos) << line;
  EXPECT_NE(line.find(" suppressed=7"), std::string::npos) << line;

  SmbFrameRecord records[4] = {};
  // Each record gives message id, status, duration and send time in microseconds, command, flags,
  // credit charge and credits granted. The flags choose the wording: parked, sent direct, cancel,
  // or the plain form for none.
  records[0] = {1, 0, 2500, 100, SMB2_READ, SMB_RECORD_PARKED | SMB_RECORD_COMPOUNDED, 1, 8};
  records[1] = {2, 0, 1000, 500, SMB2_READ, SMB_RECORD_SENT_DIRECT, 1, 8};
  records[2] = {3, 0, 10, 0, SMB2_CANCEL, SMB_RECORD_CANCEL, 0, 0};
  records[3] = {4, 0xC0000034, 1234, 0, SMB2_CREATE, 0, 1, 9};
  RecordRing<SmbFrameRecord> ring{records, 3, 4};
  // A zero status is left out, so only mid=4 shows one. The parked line rounds to one decimal
  // (2500 us is 2.5ms), the others keep three (10 us is 0.010).
  EXPECT_EQ(smb_recent_lines(2, smb_server_instance_text("frame_truncated"), ring),
            (std::vector<std::string>{
                "smb_recent conn=2 why=frame_truncated frames=4 (oldest first)",
                "  mid=1 cmd=READ charge=1 granted=8 PARKED, answer owed by the router after 2.5ms (send 0.1ms) "
                "compounded",
                "  mid=2 cmd=READ charge=1 granted=8 sent direct from sink, dur_ms=1.000 send_ms=0.500",
                "  mid=3 cmd=CANCEL no reply expected (cancel), dur_ms=0.010",
                "  mid=4 cmd=CREATE status=0xc0000034 charge=1 granted=9 dur_ms=1.234",
            }));

  EXPECT_EQ(smb_trace_line(smb_server_instance_text("grant"), SMB2_CREATE, 7, SmbTraceDetail{}), "smb: grant cmd=5 value=7");
  EXPECT_EQ(smb_trace_line(smb_server_instance_text("grant"), SMB2_CREATE, 7, SmbTraceDetail{0x80, 0x7, 0, 1}),
            "smb: grant cmd=5 value=7 access=0x80 share=0x7 opts=0x0 disp=1");
  EXPECT_STREQ(smb_command_name(19), "UNKNOWN");
}

TEST(SmbServerLifecycle, StartsOnceStopsAndStartsAgain) {
  {
    // No sink takes trace lines: no trace hook, so none is ever formatted.
    ASSERT_TRUE(smb_server_start());
    EXPECT_FALSE(static_cast<bool>(g_server.on_trace));
    EXPECT_TRUE(static_cast<bool>(g_server.on_conn_open));
    EXPECT_TRUE(static_cast<bool>(g_server.on_recent));
    uint16_t port = g_server.port;
    EXPECT_NE(port, 0);
    int fd = g_server.listen_fd.load();
    ASSERT_TRUE(smb_server_start());
    EXPECT_EQ(g_server.port, port) << "a second start changes nothing";
    // The descriptor is compared as well as the port, since a new socket could be bound to the
    // same port.
    EXPECT_EQ(g_server.listen_fd.load(), fd);
    smb_server_stop();
    smb_server_stop();
    EXPECT_LT(g_server.listen_fd.load(), 0);
  }
  // The capture has to exist before the start, because the start is what decides whether to
  // install on_trace.
  LogCapture capture(spdlog::get("smb"));  // takes trace lines
  ASSERT_TRUE(smb_server_start());
  EXPECT_TRUE(static_cast<bool>(g_server.on_trace));
  EXPECT_EQ(capture.messages(spdlog::level::info),
            (std::vector<std::string>{"smb: listening on localhost:" + std::to_string(g_server.port)}));
  smb_server_stop();
}

TEST(SmbServerLifecycle, RetiredFileSystemsOutliveTheConnections) {
  ASSERT_TRUE(smb_server_start());
  // connect can return before the server has accepted, so the loop below waits for the
  // connection's thread. Without it the final count could be 0 merely because no thread had
  // started.
  int fd = connect_to_server();
  while (g_server.thread_count() == 0) std::this_thread::yield();
  // -1 is no possible thread count, so the check also fails if the file system is never destroyed.
  std::atomic<int64_t> threads_at_destruction{-1};
  {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    // Ownership passes to the server: the test never deletes the object, and the stop below has to
    // destroy it, but only once the connection threads are gone.
    smb_retire_vfs(new ProbeVfs(&threads_at_destruction));
  }
  smb_server_stop();
  EXPECT_EQ(threads_at_destruction.load(), 0);
  ::close(fd);
}

TEST(SmbServerLifecycle, StopReleasesABlockedRead) {
  ASSERT_TRUE(smb_server_start());
  SmbFuseSession session;
  FuseOpsVfs vfs(&session, "s", hanging_ops);
  uint64_t handle = 0;
  ASSERT_EQ(vfs.open(2, false, false, &handle), SMB_VFS_OK);
  {
    std::lock_guard<std::mutex> lock(held_mutex);
    // Cleared so that the wait below cannot be satisfied by a request from an earlier run of the
    // test.
    held = nullptr;
  }
  std::atomic<int> status{-1};
  std::thread reader([&] {
    uint64_t count = 0;
    status = vfs.read_blocking(handle, 0, 10, nullptr, nullptr, &count);
  });
  {
    std::unique_lock<std::mutex> lock(held_mutex);
    // Stopping before the read has arrived would not test a blocked reader. The predicate covers a
    // notification sent before the wait began and spurious wakeups.
    held_changed.wait(lock, [] { return held != nullptr; });
  }
  smb_server_stop();
  // This join returns only if the stop woke the reader, since no reply has been sent yet.
  reader.join();
  EXPECT_EQ(status.load(), SMB_VFS_DEVICE_ERROR);
  EXPECT_EQ(smb_status_from_vfs(SMB_VFS_DEVICE_ERROR), STATUS_IO_DEVICE_ERROR);
  // The operation's late reply frees the request the reader left behind.
  smb_fuse_reply_err(held, EIO);
}
