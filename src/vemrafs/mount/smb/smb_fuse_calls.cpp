/*
 * Implements the FUSE low-level session and channel calls on top of the in-process SMB server,
 * with the system's mount program attaching the share. Mounting makes a channel, adding it to a
 * session creates the file system and publishes the share, and the session loop starts a mount
 * thread and blocks until smb_fuse_stop sets the channel's flag. The session must be destroyed
 * before the unmount, which deletes the channel that the destroy still reads. g_server_mutex
 * guards the share table, the channel's own mutex its stop flag. Change notices from the daemon
 * turn into lease breaks and client notifications.
 */
#include "vemrafs/mount/smb/smb_fuse_calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "abstract/utils/log_text.h"
#include "common/logging.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_notify_table.h"
#include "vemrafs/mount/smb/server/smb_lock_table.h"
#include "vemrafs/mount/smb/server/smb_write_sweep.h"
#include "vemrafs/mount/smb/smb_server_instance.h"

extern char** environ;

namespace {

std::shared_ptr<spdlog::logger> smb_logger = create_logger("smb");

std::atomic<const FuseOpsVfsOps*> vfs_ops{nullptr};

// A function-local static, so the search for the programs runs once, on first use;
// smb_set_mount_command then overwrites the same object.
SmbMountCommand& mount_command_setting() {
  static SmbMountCommand command = smb_default_mount_command();
  return command;
}

// A program in one of the system's program directories, or empty.
std::string find_program(const char* name) {
  // The first hit wins, so a program in /sbin hides one of the same name in /usr/bin. PATH is not
  // consulted.
  for (const char* dir : {"/sbin", "/usr/sbin", "/bin", "/usr/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A line holds an optional "nodev", a tab and the name, so the text after the last tab is
// compared: "nodev\tcifs" gives "cifs". The kernel lists only registered file systems, so a cifs
// module that is not loaded counts as unknown, as does a list that cannot be opened.
bool kernel_knows_cifs() {
  std::ifstream filesystems("/proc/filesystems");
  std::string line;
  while (std::getline(filesystems, line)) {
    size_t tab = line.rfind('\t');
    std::string name = tab == std::string::npos ? line : line.substr(tab + 1);
    if (name == "cifs") return true;
  }
  return false;
}

// REQUIRES: from is not empty; an empty string is found at every position and the loop would not
// end.
void replace_all(std::string* text, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = text->find(from, at)) != std::string::npos) {
    text->replace(at, from.size(), to);
    // Continues behind the inserted text, so a replacement that itself contains the placeholder is
    // not expanded again.
    at += to.size();
  }
}

// Whether the host name's first IPv4 address is 127.0.0.1.
bool resolves_to_loopback(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool loopback = false;
  if (found->ai_family == AF_INET) {
    const auto* address = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
    loopback = ntohl(address->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  ::freeaddrinfo(found);
  return loopback;
}

// The pointers lead into the strings' own buffers, so words must outlive the result and stay
// unchanged while it is in use. The null at the end is how posix_spawn finds the end of the list.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits for the child; its exit code, -1 when a signal ended it, or false
// when waiting failed (logged).
bool wait_for(pid_t pid, int* code) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    // A signal handled by this thread can interrupt the wait while the child is still running;
    // that is no failure, so it waits again.
    if (errno == EINTR) continue;
    smb_logger->error("smb: waiting on mount_smbfs failed: {}", std::strerror(errno));
    return false;
  }
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

// Runs the mount program and logs what it says; true when it exited 0.
bool run_mount_program(const SmbMountCommand& command, SmbFuseChannel* channel, uint16_t port) {
  // The program's path also serves as argv[0]; the configured arguments follow with their
  // placeholders filled in.
  std::vector<std::string> words = {command.program};
  for (std::string& argument : smb_mount_arguments(command.arguments, smb_mount_host(), port, channel->share_name,
                                                   channel->mount_point)) {
    words.push_back(std::move(argument));
  }
  std::vector<char*> argv = argv_of(words);

  int fds[2];
  // Close-on-exec keeps the pipe out of programs spawned at the same time by other threads. The
  // child still gets its output, because the copies adddup2 makes on stdout and stderr do not
  // carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    smb_logger->error("smb: could not open a pipe for mount_smbfs: {}", std::strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with its effective user and group ids reset to this process's real ones.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_RESETIDS);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  // posix_spawn returns the error number instead of setting errno, so the message is made from the
  // return value.
  if (spawned != 0) {
    ::close(fds[0]);
    smb_logger->error("smb: could not run mount_smbfs: {}", std::strerror(spawned));
    return false;
  }
  std::string output;
  char chunk[256];
  // The output is read to its end before waiting for the child: a child that filled the pipe would
  // block in its write and never exit. The end of file comes once no write end is left open, which
  // is why the parent closed its own copy right after the spawn.
  for (;;) {
    ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
    if (n > 0) {
      output.append(chunk, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int code = 0;
  if (!wait_for(pid, &code)) return false;
  // Output of a successful run is dropped; it is logged only when the exit code is not 0.
  if (code == 0) {
    // Written on the mount thread and read by smb_fuse_unmount. The session loop joins the thread
    // before it returns, so an unmount made after the loop sees the final value.
    channel->mounted = true;
    smb_logger->info("smb: mounted {}", private_text(channel->mount_point));
    return true;
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (!output.empty()) smb_logger->error("smb: mount_smbfs said: {}", private_text(output));
  smb_logger->error("smb: mount_smbfs exited with {}", code);
  return false;
}

// The mount thread: gives the mount point to the daemon's user and mounts
// the share once; a failure stops the channel, which ends the session.
void mount_thread(SmbFuseChannel* channel, uint16_t port, SmbMountCommand command) {
  // A failed chown does not stop the mount: it is logged as a warning, or passed over when the
  // mount point does not exist.
  if (::chown(channel->mount_point.c_str(), ::getuid(), ::getgid()) != 0 && errno != ENOENT) {
    smb_logger->warn("smb: could not give {} to uid {}: {}", private_text(channel->mount_point), ::getuid(),
                     std::strerror(errno));
  }
  if (!run_mount_program(command, channel, port)) {
    smb_logger->error("smb: mount_smbfs failed for {} on port {}", private_text(channel->mount_point), port);
    // This wakes the session loop, which then joins this thread. smb_fuse_stop only sets the flag
    // and notifies, without joining, so calling it from here cannot deadlock.
    smb_fuse_stop(smb_fuse_chan_handle(channel));
  }
}

// Runs the unmount program without a shell, its output discarded.
void run_unmount_program(const SmbMountCommand& command, const std::string& mount_point) {
  std::vector<std::string> words = {command.unmount_program};
  // The port is 0 and the share empty here, so {mount_point} is the placeholder that carries a
  // useful value for an unmount.
  for (std::string& argument : smb_mount_arguments(command.unmount_arguments, smb_mount_host(), 0, "", mount_point)) {
    words.push_back(std::move(argument));
  }
  std::vector<char*> argv = argv_of(words);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, command.unmount_program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return;
  int status = 0;
  // Holds the caller until the unmount program has ended and reaps it, so no zombie stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Takes g_server_mutex itself, so a caller must not hold it. smb_fuse_session_destroy does hold it
// and therefore removes the share directly.
void remove_share(SmbFuseChannel* channel) {
  std::lock_guard<std::mutex> lock(g_server_mutex);
  g_server.shares.remove({channel->share_name.size(), channel->share_name.data()});
}

// Reads both answers, breaks every lease on the inode and says why when a
// client held something.
void break_node_for_remote_change(uint64_t ino) {
  // Both questions are asked before the break, so the log line shows what clients held when the
  // change arrived.
  bool write_cache = smb_node_has_write_cache(ino);
  bool locked = smb_node_has_byte_range_lock(ino);
  smb_break_leases_except_on_node(ino, nullptr, SMB2_LEASE_RWH);
  if (write_cache || locked) {
    smb_logger->debug("smb: pre-change break on ino {} (write_cache={} locked={})", ino, write_cache, locked);
  }
}

// Binds the table's entries to the functions here and in the server's other parts. A function
// added to SmbCalls needs its own assignment in this list, or its entry keeps the value from the
// empty table.
SmbCalls make_table() {
  SmbCalls table{};
  table.smb_fuse_add_direntry = smb_fuse_add_direntry;
  table.smb_fuse_lowlevel_new = smb_fuse_lowlevel_new;
  table.smb_fuse_lowlevel_notify_delete = smb_fuse_lowlevel_notify_delete;
  table.smb_fuse_lowlevel_notify_inval_entry = smb_fuse_lowlevel_notify_inval_entry;
  table.smb_fuse_lowlevel_notify_inval_inode = smb_fuse_lowlevel_notify_inval_inode;
  table.smb_fuse_mount = smb_fuse_mount;
  table.smb_fuse_opt_free_args = smb_fuse_opt_free_args;
  table.smb_fuse_parse_cmdline = smb_fuse_parse_cmdline;
  table.smb_fuse_remove_signal_handlers = smb_fuse_remove_signal_handlers;
  table.smb_fuse_reply_attr = smb_fuse_reply_attr;
  table.smb_fuse_reply_buf = smb_fuse_reply_buf;
  table.smb_fuse_reply_data = smb_fuse_reply_data;
  table.smb_fuse_reply_create = smb_fuse_reply_create;
  table.smb_fuse_reply_entry = smb_fuse_reply_entry;
  table.smb_fuse_reply_err = smb_fuse_reply_err;
  table.smb_fuse_reply_open = smb_fuse_reply_open;
  table.smb_fuse_reply_statfs = smb_fuse_reply_statfs;
  table.smb_fuse_reply_readlink = smb_fuse_reply_readlink;
  table.smb_fuse_reply_write = smb_fuse_reply_write;
  table.smb_fuse_reply_xattr = smb_fuse_reply_xattr;
  table.smb_fuse_req_ctx = smb_fuse_req_ctx;
  table.smb_fuse_req_userdata = smb_fuse_req_userdata;
  table.smb_fuse_session_add_chan = smb_fuse_session_add_chan;
  table.smb_fuse_session_destroy = smb_fuse_session_destroy;
  table.smb_fuse_session_loop_mt = smb_fuse_session_loop_mt;
  table.smb_fuse_session_remove_chan = smb_fuse_session_remove_chan;
  table.smb_fuse_set_signal_handlers = smb_fuse_set_signal_handlers;
  table.smb_fuse_unmount = smb_fuse_unmount;
  table.smb_fuse_reply_none = smb_fuse_reply_none;
  table.smb_fuse_req_interrupt_func = smb_fuse_req_interrupt_func;
  table.smb_fuse_req_interrupted = smb_fuse_req_interrupted;
  table.smb_fuse_direntry_set_derived = smb_fuse_direntry_set_derived;
  table.smb_fuse_stop = smb_fuse_stop;
  table.smb_server_start = smb_server_start;
  table.smb_server_stop = smb_server_stop;
  table.smb_timers_start = smb_timers_start;
  table.smb_timers_stop = smb_timers_stop;
  table.smb_node_has_write_cache = smb_node_has_write_cache;
  table.smb_node_has_byte_range_lock = smb_node_has_byte_range_lock;
  table.smb_break_node_for_remote_change = break_node_for_remote_change;
  return table;
}

}  // namespace

// The reference leads to the live setting, which smb_set_mount_command overwrites in place; the
// session loop takes a copy for its mount thread.
const SmbMountCommand& smb_mount_command() { return mount_command_setting(); }

void smb_set_mount_command(SmbMountCommand command) { mount_command_setting() = std::move(command); }

SmbMountCommand smb_default_mount_command() {
  SmbMountCommand command;
  std::string cifs = find_program("mount.cifs");
  // Both the helper program and the kernel's support are needed. Without either, the command goes
  // back with no program filled in, and the session loop mounts nothing when the program is empty.
  if (cifs.empty() || !kernel_knows_cifs()) return command;
  command.program = cifs;
  // With host "localhost", port 4450 and share "work" the first argument becomes
  // "//localhost/work" and the last "port=4450,guest,vers=3.0". The UNC form has no place for a
  // port, so it travels as an option.
  command.arguments = {"{unc}", "{mount_point}", "-o", "port={port},guest,vers=3.0"};
  command.unmount_program = find_program("umount");
  command.unmount_arguments = {"{mount_point}"};
  return command;
}

// "/mnt/work" gives "work". A path that ends in a slash, "/" itself and the empty path leave no
// last component and give "drive".
std::string smb_share_name_of(const std::string& mount_point) {
  size_t slash = mount_point.rfind('/');
  std::string name = slash == std::string::npos ? mount_point : mount_point.substr(slash + 1);
  return name.empty() ? "drive" : name;
}

// Works byte by byte and keeps only the characters a URL never needs to escape, so a slash is
// encoded too: "my drive" becomes "my%20drive". The unsigned char matters for bytes from 0x80 up,
// where a negative value would index outside HEX; the byte 0xC3 gives "%C3".
std::string smb_url_encode(const std::string& text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

// Only {url} carries the encoded share name; {unc} has it as it is. For "my drive" on
// localhost:4450 they are "//GUEST:@localhost:4450/my%20drive" and "//localhost/my drive". Each
// argument stays one word of the argv, so spaces need no quoting.
std::vector<std::string> smb_mount_arguments(const std::vector<std::string>& arguments, const std::string& host,
                                             uint16_t port, const std::string& share,
                                             const std::string& mount_point) {
  std::string url = "//GUEST:@" + host + ":" + std::to_string(port) + "/" + smb_url_encode(share);
  std::string unc = "//" + host + "/" + share;
  std::vector<std::string> out;
  // Taken by value: the replacements edit a copy and leave the configured arguments ready for the
  // next use.
  for (std::string argument : arguments) {
    // The mount point goes last: its text is never read as a placeholder.
    replace_all(&argument, "{url}", url);
    replace_all(&argument, "{unc}", unc);
    replace_all(&argument, "{port}", std::to_string(port));
    replace_all(&argument, "{mount_point}", mount_point);
    out.push_back(std::move(argument));
  }
  return out;
}

// Null brings back the drive's own operations. Only the pointer is stored, so the table must stay
// alive while a session may still add a channel; channels added earlier are not affected by a
// change.
void smb_fuse_set_vfs_ops(const FuseOpsVfsOps* ops) { vfs_ops.store(ops); }

// Both flags are set to 1 even when the call then fails with -1. On success the mount point is a
// strdup copy, which the caller has to free.
int smb_fuse_parse_cmdline(struct fuse_args* args, char** mount_point, int* multithreaded, int* foreground) {
  if (multithreaded != nullptr) *multithreaded = 1;
  if (foreground != nullptr) *foreground = 1;
  if (args == nullptr || mount_point == nullptr) return -1;
  // Steps by two because each option is expected to be followed by its value. In "prog -o ro
  // /mnt/work", index 1 is an option, index 2 is passed over as its value, and index 3 is the
  // mount point.
  for (int i = 1; i < args->argc; i += 2) {
    const char* argument = args->argv[i];
    if (argument != nullptr && argument[0] != '-') {
      *mount_point = ::strdup(argument);
      return 0;
    }
  }
  return -1;
}

// Nothing is mounted here: the call only prepares the channel, and the session loop mounts it
// later. The caller owns the returned handle until smb_fuse_unmount deletes it; when the host
// check fails, the unique_ptr frees the channel and the result is null.
struct fuse_chan* smb_fuse_mount(const char* mount_point, struct fuse_args*) {
  if (mount_point == nullptr) return nullptr;
  auto channel = std::make_unique<SmbFuseChannel>();
  channel->mount_point = mount_point;
  channel->share_name = smb_share_name_of(channel->mount_point);
  const std::string& host = smb_mount_host();
  if (!resolves_to_loopback(host)) {
    smb_logger->error(
        "smb: '{}' does not resolve to loopback. The installer adds it to /etc/hosts alongside the [{}] section in "
        "/etc/nsmb.conf.",
        host, host);
    return nullptr;
  }
  return smb_fuse_chan_handle(channel.release());
}

struct fuse_session* smb_fuse_lowlevel_new(struct fuse_args*, const struct fuse_lowlevel_ops* ops, size_t ops_size,
                                           void* userdata) {
  if (ops == nullptr) return nullptr;
  auto* session = new SmbFuseSession;
  // Copies the smaller of the two sizes: a caller with a shorter table is not read past its end,
  // and a longer one does not overrun the session's copy.
  std::memcpy(&session->ops, ops, std::min(ops_size, sizeof(session->ops)));
  session->userdata = userdata;
  return smb_fuse_session_handle(session);
}

// Installs nothing and reports success; the session loop waits for smb_fuse_stop, not for a
// signal.
int smb_fuse_set_signal_handlers(struct fuse_session*) { return 0; }

void smb_fuse_remove_signal_handlers(struct fuse_session*) {}

void smb_fuse_session_add_chan(struct fuse_session* session_handle, struct fuse_chan* channel_handle) {
  SmbFuseSession* session = smb_fuse_session_of(session_handle);
  SmbFuseChannel* channel = smb_fuse_channel_of(channel_handle);
  if (session == nullptr || channel == nullptr) return;
  const FuseOpsVfsOps* test_ops = vfs_ops.load();
  // A copy, so that statfs can be replaced below without touching the table it came from.
  // Operations set through smb_fuse_set_vfs_ops are used unchanged, their own statfs included.
  FuseOpsVfsOps ops = test_ops != nullptr ? *test_ops : fuse_ops_vfs_drive_ops();
  // The volume's statistics come from the session's own table.
  if (test_ops == nullptr) ops.statfs = session->ops.statfs;
  // The file system is complete and stored in the channel before the share is added below, because
  // a client may connect to the share as soon as it is in the table.
  channel->vfs = new FuseOpsVfs(session, channel->share_name, ops);
  session->channel = channel;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    // A negative descriptor means that no listener runs. The share is then not added and port
    // stays 0, which selects the error message below.
    if (g_server.listen_fd.load() >= 0) {
      g_server.shares.add({channel->share_name.size(), channel->share_name.data()}, channel->vfs);
      port = g_server.port;
    }
    channel->port = port;
  }
  if (port != 0) {
    smb_logger->info("smb: serving {} as //{}:{}/{}", private_text(channel->mount_point), smb_mount_host(), port,
                     private_text(channel->share_name));
  } else {
    smb_logger->error("smb: no SMB listener is running, cannot serve {}", private_text(channel->mount_point));
  }
}

int smb_fuse_session_loop_mt(struct fuse_session* session_handle) {
  SmbFuseSession* session = smb_fuse_session_of(session_handle);
  if (session == nullptr || session->channel == nullptr) return -1;
  SmbFuseChannel* channel = session->channel;
  SmbMountCommand command = smb_mount_command();
  std::thread mounter;
  // Without an SMB client nothing mounts the share: it stays published
  // until the mount is stopped.
  if (!command.program.empty()) mounter = std::thread(mount_thread, channel, channel->port, command);
  {
    std::unique_lock<std::mutex> lock(channel->mutex);
    // The condition also catches a stop made before this wait began, whose notification had no
    // listener, and it sends spurious wake-ups back to sleep.
    channel->stopped.wait(lock, [channel] { return channel->stop; });
  }
  // A stop can arrive while the mount program is still running. The thread uses the channel until
  // it ends, so the loop must not return earlier; destroying a std::thread that was not joined
  // would also terminate the process.
  if (mounter.joinable()) mounter.join();
  return 0;
}

void smb_fuse_session_remove_chan(struct fuse_chan* channel) { smb_fuse_stop(channel); }

// May run several times for one channel: from a failed mount, from smb_fuse_session_remove_chan
// and again from the unmount. The share is taken out before the loop is woken. The server's mutex
// is released before the channel's is taken, so the two are not nested here.
void smb_fuse_stop(struct fuse_chan* channel_handle) {
  SmbFuseChannel* channel = smb_fuse_channel_of(channel_handle);
  if (channel == nullptr) return;
  remove_share(channel);
  std::lock_guard<std::mutex> lock(channel->mutex);
  channel->stop = true;
  channel->stopped.notify_all();
}

// Leaves the channel itself alive, as smb_fuse_unmount still needs it for the mount point and the
// mounted flag.
void smb_fuse_session_destroy(struct fuse_session* session_handle) {
  SmbFuseSession* session = smb_fuse_session_of(session_handle);
  if (session == nullptr) return;
  SmbFuseChannel* channel = session->channel;
  if (channel != nullptr) {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    g_server.shares.remove({channel->share_name.size(), channel->share_name.data()});
    if (channel->vfs != nullptr) {
      // Connections may still hold it in their trees: the server frees it
      // when it stops.
      smb_retire_vfs(channel->vfs);
      // From here on, change notices that arrive with this channel find no file system and skip
      // the client notification.
      channel->vfs = nullptr;
    }
  }
  delete session;
}

void smb_fuse_unmount(const char* mount_point, struct fuse_chan* channel_handle) {
  SmbFuseChannel* channel = smb_fuse_channel_of(channel_handle);
  if (channel == nullptr) return;
  smb_fuse_stop(channel_handle);
  // Set only after the mount program exited with 0, so a share that was published but never
  // mounted runs no unmount program.
  if (channel->mounted) {
    const SmbMountCommand& command = smb_mount_command();
    if (!command.unmount_program.empty()) {
      run_unmount_program(command, mount_point != nullptr ? std::string(mount_point) : channel->mount_point);
    }
    channel->mounted = false;
  }
  // Ends the ownership that smb_fuse_mount handed out. The session loop must have returned by now,
  // since it still uses the channel's mutex when it wakes.
  delete channel;
}

// smb_fuse_parse_cmdline stores nothing in the arguments, so there is nothing to release.
void smb_fuse_opt_free_args(struct fuse_args*) {}

// Offset and length are ignored: a change of a few bytes breaks the leases on the whole inode.
// With a null channel, or after the session's destroy took the file system away, the leases are
// still broken and only the change notice is left out.
int smb_fuse_lowlevel_notify_inval_inode(struct fuse_chan* channel_handle, fuse_ino_t ino, off_t, off_t) {
  bool handle_cached = smb_handle_cached_on_node(ino, nullptr);
  smb_break_leases_except_on_node(ino, nullptr, SMB2_LEASE_RWH);
  if (handle_cached) smb_logger->debug("smb: remote-change break on ino {}", ino);
  SmbFuseChannel* channel = smb_fuse_channel_of(channel_handle);
  if (channel != nullptr && channel->vfs != nullptr) smb_notify_remote_change(channel->vfs, ino);
  return 0;
}

// Parent and name are not looked at; a change to a single entry is reported as a change of the
// namespace as a whole.
int smb_fuse_lowlevel_notify_inval_entry(struct fuse_chan*, fuse_ino_t, const char*, size_t) {
  smb_namespace_changed();
  return 0;
}

// Works from the child's inode alone, without the parent or the name. Lease breaks and the
// namespace change do not depend on the channel; only the deletion notice needs its file system.
int smb_fuse_lowlevel_notify_delete(struct fuse_chan* channel_handle, fuse_ino_t, fuse_ino_t child, const char*,
                                    size_t) {
  smb_break_leases_except_on_node(child, nullptr, SMB2_LEASE_RWH);
  smb_namespace_changed();
  SmbFuseChannel* channel = smb_fuse_channel_of(channel_handle);
  if (channel != nullptr && channel->vfs != nullptr) smb_notify_remote_deleted(channel->vfs, child);
  return 0;
}

// Built on the first call, which C++ runs once even when several threads arrive together; later
// calls return the same table.
const SmbCalls& smb_fuse_calls() {
  static const SmbCalls table = make_table();
  return table;
}
