/*
 * Drives the FUSE-style calls that serve a mount over SMB, from parsing the command line to
 * unmounting. Shell scripts written to a scratch directory act as the mount and unmount programs,
 * and the tests read the effects from the log, a record file and the server's table of shares. The
 * server, its mount command, host and VFS operations are shared by the whole process, so the
 * fixture sets and restores them around each test. The tests outside the fixture start no server:
 * they cover names and arguments, the call table, reply buffers and the namespace epoch.
 */
#include "vemrafs/mount/smb/smb_fuse_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/scratch_directory.h"
#include "vemrafs/mount/smb/smb_fuse_request.h"
#include "vemrafs/mount/smb/smb_server_instance.h"

namespace {

// Operations for the sessions' file systems: nothing is ever called.
const FuseOpsVfsOps no_ops{};

std::string write_script(const ScratchDirectory& dir, const std::string& name, const std::string& body) {
  std::string path = dir.file(name);
  // The temporary stream is destroyed at the end of this statement, so the script is written and
  // closed before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// Gives an empty string when the file cannot be opened, so a script that never ran shows up as a
// mismatch in the caller's comparison.
std::string smb_fuse_calls_read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the mount code's sequence for one mount point up to the session
// loop, as the mount thread calls it.
struct MountRun {
  explicit MountRun(const std::string& mount_point_in) : mount_point(mount_point_in) {
    words = {"vemrafs", mount_point, "-o", "fsname=x"};
    // argv points into the strings of words, so words must be complete before this loop and
    // unchanged after it. A copied MountRun would still point into the original's strings.
    for (std::string& word : words) argv.push_back(word.data());
    args = FUSE_ARGS_INIT(static_cast<int>(words.size()), argv.data());
  }
  // The parsed mount point belongs to the caller of the parse function. It is null until parsing
  // fills it, which free accepts.
  ~MountRun() { std::free(parsed); }

  // True when the channel was made.
  bool mount() {
    if (smb_fuse_parse_cmdline(&args, &parsed, nullptr, nullptr) != 0) return false;
    channel = smb_fuse_mount(parsed, &args);
    if (channel == nullptr) return false;
    session = smb_fuse_lowlevel_new(&args, &ops, sizeof(ops), this);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns bool.
    EXPECT_EQ(smb_fuse_set_signal_handlers(session), 0);
    smb_fuse_session_add_chan(session, channel);
    return true;
  }
  void finish() {
    // Undoes mount() step by step: the channel leaves the session before the session is destroyed
    // and is handed to the unmount afterwards. Call this only when mount() returned true and the
    // session loop has ended.
    smb_fuse_session_remove_chan(channel);
    smb_fuse_remove_signal_handlers(session);
    smb_fuse_session_destroy(session);
    smb_fuse_unmount(parsed, channel);
    smb_fuse_opt_free_args(&args);
  }

  std::string mount_point;
  std::vector<std::string> words;
  std::vector<char*> argv;
  struct fuse_args args {};
  char* parsed = nullptr;
  struct fuse_lowlevel_ops ops {};
  struct fuse_chan* channel = nullptr;
  struct fuse_session* session = nullptr;
};

SmbVfs* published(const char* share) {
  std::lock_guard<std::mutex> lock(g_server_mutex);
  // The key is a length and a pointer, and an unlisted share gives null. Callers hold the result
  // after the lock is released; an ended session's file system is kept until the server stops, so
  // the pointer can still be compared then.
  return g_server.shares.find({std::strlen(share), share});
}

class SmbFuseCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_command = smb_mount_command();
    smb_fuse_set_vfs_ops(&no_ops);
    ASSERT_TRUE(smb_server_start());
  }
  void TearDown() override {
    // The server stops while the VFS operations are still set, and their pointer is cleared last.
    // GoogleTest runs TearDown even when the ASSERT in SetUp failed.
    smb_server_stop();
    smb_set_mount_command(saved_command);
    smb_set_mount_host("localhost");
    smb_fuse_set_vfs_ops(nullptr);
  }

  SmbMountCommand saved_command;
  ScratchDirectory dir;
};

}  // namespace

TEST(SmbFuseNames, SharesUrlsAndArguments) {
  EXPECT_EQ(smb_share_name_of("/m/My Drive"), "My Drive");
  EXPECT_EQ("/" + smb_url_encode(smb_share_name_of("/m/My Drive")), "/My%20Drive");
  // A trailing slash leaves no last component, so the share falls back to the name "drive".
  EXPECT_EQ(smb_share_name_of("/m/x/"), "drive");
  // The slash is escaped too, which keeps a share name a single URL component, and the two UTF-8
  // bytes of the accented letter are escaped one by one.
  EXPECT_EQ(smb_url_encode("a-b.c_d~e/f\xC3\xA9"), "a-b.c_d~e%2Ff%C3%A9");
  // Only the URL form is percent-encoded; the UNC form keeps the space. The mount point itself
  // contains "{url}" and comes out untouched, so inserted text is not expanded again.
  std::vector<std::string> filled =
      smb_mount_arguments({"-N", "{url}", "{unc}", "port={port},guest", "{mount_point}"}, "localhost", 4455,
                          "My Drive", "/m/{url}");
  EXPECT_EQ(filled, (std::vector<std::string>{"-N", "//GUEST:@localhost:4455/My%20Drive", "//localhost/My Drive",
                                              "port=4455,guest", "/m/{url}"}));

  // The mount point is the first argument at an odd position that is no
  // option.
  std::vector<std::string> words = {"vemrafs", "-o", "x", "/mnt/a", "y"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  struct fuse_args args = FUSE_ARGS_INIT(5, argv.data());
  char* mount_point = nullptr;
  int multithreaded = 0;
  int foreground = 0;
  ASSERT_EQ(smb_fuse_parse_cmdline(&args, &mount_point, &multithreaded, &foreground), 0);
  EXPECT_STREQ(mount_point, "/mnt/a");
  EXPECT_EQ(multithreaded, 1);
  EXPECT_EQ(foreground, 1);
  std::free(mount_point);
  // With three words left, position 1 is the only odd one and holds an option, so no mount point
  // is found.
  args.argc = 3;
  EXPECT_EQ(smb_fuse_parse_cmdline(&args, &mount_point, nullptr, nullptr), -1);
  EXPECT_EQ(smb_fuse_parse_cmdline(&args, nullptr, nullptr, nullptr), -1);
}

TEST(SmbFuseNames, TableIsComplete) {
  const SmbCalls& table = smb_fuse_calls();
  // Reads the table as an array of pointers, which works only while every member of SmbCalls is a
  // single pointer. An entry added without a value is then reported by its index.
  const void* const* slot = reinterpret_cast<const void* const*>(&table);
  for (size_t i = 0; i < sizeof(SmbCalls) / sizeof(void*); ++i) EXPECT_NE(slot[i], nullptr) << "slot " << i;
}

TEST_F(SmbFuseCallsTest, HostOffLoopbackFailsTheMountBeforeAnythingIsPublished) {
  smb_set_mount_host("192.0.2.1");
  LogCapture capture(spdlog::get("smb"));
  MountRun run(dir.file("share"));
  // mount() gives up at the null channel, so there is no session and finish() must not be called;
  // the destructor still frees the parsed mount point.
  EXPECT_FALSE(run.mount());
  EXPECT_EQ(published("share"), nullptr);
  EXPECT_EQ(capture.messages(spdlog::level::err),
            (std::vector<std::string>{"smb: '192.0.2.1' does not resolve to loopback. The installer adds it to "
                                      "/etc/hosts alongside the [192.0.2.1] section in /etc/nsmb.conf."}));
}

TEST_F(SmbFuseCallsTest, FailingMountProgramStopsTheChannel) {
  SmbMountCommand command;
  // Prints one line and exits with 64. The log must carry the output, then the exit status, then
  // the summary with mount point and port.
  command.program = write_script(dir, "mount", "echo \"no route to share\"\nexit 64\n");
  command.arguments = {"{url}"};
  smb_set_mount_command(command);
  std::string mount_point = dir.file("work");
  ::mkdir(mount_point.c_str(), 0755);
  LogCapture capture(spdlog::get("smb"));
  MountRun run(mount_point);
  // The program's failure is not part of this result: it surfaces while the session loop runs, and
  // by the time the loop returns the share is withdrawn.
  ASSERT_TRUE(run.mount());
  EXPECT_NE(published("work"), nullptr);
  // Returns once the mount thread failed and stopped the channel.
  EXPECT_EQ(smb_fuse_session_loop_mt(run.session), 0);
  EXPECT_EQ(published("work"), nullptr);
  std::string port = std::to_string(g_server.port);
  EXPECT_EQ(capture.messages(spdlog::level::err),
            (std::vector<std::string>{"smb: mount_smbfs said: no route to share", "smb: mount_smbfs exited with 64",
                                      "smb: mount_smbfs failed for " + mount_point + " on port " + port}));
  EXPECT_EQ(capture.messages(spdlog::level::info).front(),
            "smb: serving " + mount_point + " as //localhost:" + port + "/work");
  run.finish();
}

TEST_F(SmbFuseCallsTest, MountedShareIsUnmountedWithoutAShell) {
  std::string record = dir.file("unmount-args");
  SmbMountCommand command;
  command.program = write_script(dir, "mount", "exit 0\n");
  // Writes the argument count, then each argument on a line of its own. The expected record starts
  // with 1, so the path arrived as one unsplit argument.
  command.unmount_program = write_script(dir, "umount", "printf '%s\\n' \"$#\" \"$@\" > '" + record + "'\n");
  command.unmount_arguments = {"{mount_point}"};
  smb_set_mount_command(command);
  // A shell would split or interpret this name at the quote, the semicolon and the spaces.
  std::string mount_point = dir.file("a'b; touch pwned");
  ::mkdir(mount_point.c_str(), 0755);
  MountRun run(mount_point);
  ASSERT_TRUE(run.mount());
  // The loop blocks until the channel is stopped, so it gets its own thread while this one does
  // the stopping.
  std::thread loop([&] { EXPECT_EQ(smb_fuse_session_loop_mt(run.session), 0); });
  // Stopping twice is harmless.
  while (!smb_fuse_channel_of(run.channel)->mounted) std::this_thread::yield();
  smb_fuse_stop(run.channel);
  smb_fuse_stop(run.channel);
  // The loop uses the session that finish() destroys, so it has to return first.
  loop.join();
  run.finish();
  EXPECT_EQ(smb_fuse_calls_read_file(record), "1\n" + mount_point + "\n");
  EXPECT_NE(::access(dir.file("pwned").c_str(), F_OK), 0);
}

TEST_F(SmbFuseCallsTest, WithoutAClientTheShareStaysPublishedUntilStopped) {
  smb_set_mount_command(SmbMountCommand{});
  MountRun run(dir.file("plain"));
  ASSERT_TRUE(run.mount());
  SmbVfs* vfs = published("plain");
  ASSERT_NE(vfs, nullptr);
  EXPECT_EQ(std::string(vfs->volume_info().label.data), "plain");
  std::thread loop([&] { EXPECT_EQ(smb_fuse_session_loop_mt(run.session), 0); });
  // Nothing waits for the loop to begin, so the stop may arrive first; the loop has to return in
  // either order.
  smb_fuse_stop(run.channel);
  loop.join();
  EXPECT_EQ(published("plain"), nullptr);
  EXPECT_FALSE(smb_fuse_channel_of(run.channel)->mounted);
  run.finish();
  // Taken only after the last published() call, which locks the same non-recursive mutex. It is
  // released at the end of the test body, before TearDown stops the server.
  std::lock_guard<std::mutex> lock(g_server_mutex);
  ASSERT_EQ(g_retired_vfs.size(), 1u) << "the ended session's file system waits for the server's stop";
  EXPECT_EQ(g_retired_vfs[0], vfs);
}

// The SMB side of a reply from a buffer vector: the bytes the FUSE library
// would send, read from descriptors at their positions.
TEST(SmbFuseReplyData, GathersMemoryAndDescriptorBuffersFromTheVectorsPlace) {
  ScratchDirectory dir;
  const std::string path = dir.file("data");
  std::ofstream(path) << "0123456789";
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char memory[] = "abcdef";
  // Without seek the buffer carries no position of its own, and the read answers EINVAL instead of
  // using the descriptor's current offset.
  auto file_buf = [&](size_t size, off_t pos, bool seek) {
    struct fuse_buf buf {};
    buf.size = size;
    buf.flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | (seek ? FUSE_BUF_FD_SEEK : 0));
    buf.fd = fd;
    buf.pos = pos;
    return buf;
  };
  struct fuse_buf memory_buf {};
  memory_buf.size = 6;
  memory_buf.mem = memory;
  struct Case {
    const char* what;
    std::vector<struct fuse_buf> bufs;
    // idx is the buffer to start in and off the bytes to skip in that buffer alone: with 0 and 4,
    // "abcdef" gives "ef" and the next buffer is read whole, for "ef01". A descriptor that ends
    // early ends the reply: 4 bytes asked at position 8 of 10 give "89", and the memory buffer
    // after it is left out.
    size_t idx, off;
    int error;
    std::string bytes;
  } cases[] = {
      {"a descriptor at its position", {file_buf(4, 3, true)}, 0, 0, 0, "3456"},
      {"past the end: what is there", {file_buf(8, 6, true)}, 0, 0, 0, "6789"},
      {"the vector's offset skips bytes", {file_buf(4, 3, true)}, 0, 1, 0, "456"},
      {"memory, then a descriptor", {memory_buf, file_buf(2, 0, true)}, 0, 4, 0, "ef01"},
      {"from the vector's buffer on", {memory_buf, file_buf(2, 8, true)}, 1, 0, 0, "89"},
      {"a short read ends the bytes", {file_buf(4, 8, true), memory_buf}, 0, 0, 0, "89"},
      {"a descriptor without a position", {file_buf(4, 0, false)}, 0, 0, EINVAL, ""},
  };
  for (Case& c : cases) {
    // The struct ends in its array of buffers, so the storage adds room behind it for all entries
    // of the case.
    std::vector<uint8_t> storage(sizeof(struct fuse_bufvec) + c.bufs.size() * sizeof(struct fuse_buf));
    auto* vector = reinterpret_cast<struct fuse_bufvec*>(storage.data());
    vector->count = c.bufs.size();
    vector->idx = c.idx;
    vector->off = c.off;
    for (size_t i = 0; i < c.bufs.size(); ++i) vector->buf[i] = c.bufs[i];
    // The old content shows that the call replaces its output: even the EINVAL case must leave it
    // empty.
    std::vector<uint8_t> out = {'?'};
    EXPECT_EQ(smb_fuse_bufvec_read(vector, &out), c.error) << c.what;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.what;
  }
  ::close(fd);
}

TEST(SmbFuseNotices, NamesChangesAdvanceTheEpoch) {
  // The epoch may have moved in earlier tests, so this one counts from its current value. An
  // invalidated or deleted name adds one; an inode notice changes no name and adds nothing.
  uint64_t epoch = smb_namespace_epoch();
  EXPECT_EQ(smb_fuse_lowlevel_notify_inval_entry(nullptr, 1, "x", 1), 0);
  EXPECT_EQ(smb_namespace_epoch(), epoch + 1);
  EXPECT_EQ(smb_fuse_lowlevel_notify_delete(nullptr, 1, 5, "x", 1), 0);
  EXPECT_EQ(smb_namespace_epoch(), epoch + 2);
  EXPECT_EQ(smb_fuse_lowlevel_notify_inval_inode(nullptr, 5, 0, 0), 0);
  EXPECT_EQ(smb_namespace_epoch(), epoch + 2);
}
