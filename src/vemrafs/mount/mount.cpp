#include "vemrafs/mount/mount.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "abstract/base/assert.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/crypto/murmurhash.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/machine_id.h"
#include "abstract/utils/log_text.h"
#include "common/event_emitter.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "common/os/dispatch_queue.h"
#include "common/os/mount_table.h"
#include "common/os/process_inspection.h"
#include "common/os/xattr.h"
#include "common/types/blob_transfer_state.h"
#include "common/types/mount_invalidate_event.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/network/read_request.h"
#include "vemrafs/mount/fuse_library.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/fuse_ops.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/mount/node_handle.h"
#include "vemrafs/mount/read_event_stream.h"
#include "vemrafs/mount/session_loop.h"
#include "vemrafs/mount/smb_calls.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/sidebar_favorites.h"

std::atomic<int> MountContext::driver{MountContext::DRIVER_NONE};

namespace {

using MountStateChange = EventEmitter<MOUNT_STATE_CHANGE, MountStateChangeEvent>;

std::string& default_base_setting() {
  static std::string base = DEFAULT_MOUNT_BASE;
  return base;
}

// The serial queue that runs the unmounts asked by detach, off the main
// loop: an unmount may wait for the volume's own requests.
const OSDispatchQueueRef& unmount_queue() {
  static OSDispatchQueueRef queue = os_dispatch_queue_create("inc.vemra.fs.unmount");
  return queue;
}

// The events a Mount listens to while it exists.
constexpr uint8_t kMountListenedEvents[] = {READ_REQUEST_CHANGE, DRIVE_CONN_STATE_CHANGE, DRIVE_CONN_PEER_CHANGE,
                                            TRANSFERS_CHANGE, MOUNT_INVALIDATE};

void add_listeners(MountContext* ctx) {
  EventEmitter<READ_REQUEST_CHANGE, ReadRequest>::add_listener<&MountContext::on_read_request_change>(ctx);
  EventEmitter<DRIVE_CONN_STATE_CHANGE, DriveConnStateChangeEvent>::add_listener<
      &MountContext::on_drive_conn_state_changed>(ctx);
  EventEmitter<DRIVE_CONN_PEER_CHANGE, uint32_t>::add_listener<&MountContext::on_drive_conn_peer_changed>(ctx);
  EventEmitter<TRANSFERS_CHANGE, Origin>::add_listener<&MountContext::on_transfers_changed>(ctx);
  EventEmitter<MOUNT_INVALIDATE, MountInvalidateEvent>::add_listener<&MountContext::on_mount_invalidate>(ctx);
}

void remove_listeners(MountContext* ctx) {
  for (uint8_t id : kMountListenedEvents) EventEmitterBase::get(id)->remove_listener(static_cast<void*>(ctx));
}

void set_status(MountContext* ctx, uint8_t status) {
  ctx->status = status;
  MountStateChange::dispatch_event({ctx->drive_number, status, {}});
}

// Reads the drive's root inode and read-only flag; false (logged) when the
// drive or its root inode is missing.
bool read_drive(MountContext* ctx) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  AllocatorFixed<4096> allocator;
  bool found = false;
  const DriveState* drive = DriveDB::lookup_drive(txn, ctx->drive_number, &allocator);
  if (drive == nullptr) {
    fuse_logger->critical("no root drive");
  } else if (drive->root_ino == 0 || DriveDB::lookup_inode(txn, drive->root_ino, &allocator) == nullptr) {
    fuse_logger->critical("no root inode");
  } else {
    ctx->read_only = (drive->flags & DriveState::FLAG_READ_ONLY) != 0;
    ctx->root_ino = drive->root_ino;
    found = true;
  }
  DriveDB::txn_abort(&txn);
  return found;
}

// The base the candidates go under: the given one or the setting's, one
// trailing "/" removed, resolved when it exists.
std::string resolve_mount_base(ConstArray<char> given) {
  std::string base = given.size == 0 ? default_mount_base() : std::string(given.data, given.size);
  if (given.size == 0) ::mkdir(base.c_str(), 0755);  // the default is ours to make
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  char resolved[PATH_MAX];
  if (::realpath(base.c_str(), resolved) != nullptr) base = resolved;
  return base;
}

// Whether the directory at path holds any entry; a path that is not a
// directory or cannot be read counts as holding one.
bool directory_has_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno != ENOENT;
  bool has_entries = false;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      has_entries = true;
      break;
    }
  }
  ::closedir(dir);
  return has_entries;
}

// Whether a candidate path may take the volume. Taken: a live Mount of
// this process has it; another program's volume is mounted there; a live
// volume of ours (another process's) is mounted there; a file or a
// directory with entries is there. A dead volume of ours (its process is
// gone, stat gives ENOTCONN) does not take it: creation unmounts it.
bool candidate_is_free(const std::string& path, ConstArray<Mount*> mounts) {
  for (Mount* other : mounts) {
    if (other->status.load() != MountStatus::UNMOUNTED && other->mount_path == path) return false;
  }
  OSMountEntry entry;
  if (os_mount_table_find(path, &entry)) {
    if (entry.fs_type != MOUNT_FS_TYPE) return false;
    struct stat info;
    return ::stat(path.c_str(), &info) != 0 && errno == ENOTCONN;
  }
  return !directory_has_entries(path);
}

// Sets volume_name and mount_path to the first free candidate; false when
// all are taken.
bool choose_mount_path(MountContext* ctx, const std::string& base) {
  Allocator allocator;
  ConstArray<Mount*> mounts = MountsManager::all(&allocator);
  for (int attempt = 0; attempt < MOUNT_PATH_ATTEMPTS; ++attempt) {
    std::string name = ctx->volume_name;
    if (attempt > 0) name += " " + std::to_string(attempt);
    std::string path = base == "/" ? "/" + name : base + "/" + name;
    if (candidate_is_free(path, mounts)) {
      ctx->volume_name = name;
      ctx->mount_path = path;
      return true;
    }
  }
  return false;
}

// The attribute that marks a mount-point folder as made by a mount: the
// folder is removed after its unmount even when the process that made it
// was killed and another one mounts and unmounts there.
constexpr char MADE_MOUNT_POINT_XATTR[] = "user.vemrafs.made-mount-point";

bool is_made_mount_point(const std::string& path) {
  Allocator scratch;
  return OSXattr::value_size(&scratch, OSPath(path.size(), path.c_str()), str(MADE_MOUNT_POINT_XATTR)) >= 0;
}

// Creates the mount-point directory when it is missing, marked as ours;
// false, with the reason in *failure, when it cannot.
bool make_mount_point(MountContext* ctx, std::string* failure) {
  struct stat info;
  if (::stat(ctx->mount_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  fuse_logger->info("Creating mount point directory at {}", private_text(ctx->mount_path));
  if (::mkdir(ctx->mount_path.c_str(), 0755) != 0) {
    *failure = "the mount point could not be created: " + std::string(std::strerror(errno));
    return false;
  }
  ctx->created_mount_point = true;
  // Without the mark (a file system without such attributes) only this
  // process knows the folder is its own.
  Allocator scratch;
  OSXattr::write_value(&scratch, OSPath(ctx->mount_path.size(), ctx->mount_path.c_str()),
                       str(MADE_MOUNT_POINT_XATTR), "1", 1);
  return true;
}

// Why a volume cannot go below base, or empty when it can: the base must
// be a directory that exists.
std::string mount_base_problem(const std::string& base) {
  struct stat info;
  if (::stat(base.c_str(), &info) != 0) {
    return errno == ENOENT ? "the mount base " + base + " does not exist"
                           : "the mount base " + base + " cannot be used: " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return "the mount base " + base + " is not a directory";
  return {};
}

// The end of the mount thread, on every path (the volume is unmounted by
// now, with either driver): the mount point is removed when a mount made
// it, this one or an earlier one, and it is empty; UNMOUNTED is posted to
// the main loop.
void finish_mount_thread(MountContext* ctx) {
  fuse_logger->trace("closing open file handles");
  mount_end_session(ctx);
  if (!path_is_mount_point(ctx->mount_path.c_str()) &&
      (ctx->created_mount_point || is_made_mount_point(ctx->mount_path))) {
    ::rmdir(ctx->mount_path.c_str());  // fails, as it should, unless empty
  }
  io_context_post([ctx] { set_status(ctx, MountStatus::UNMOUNTED); });
}

// Serves the FUSE library's session with the driver's own request loop
// until the volume goes away (the kernel's device ends, or the session is
// marked ended).
void serve_fuse_session(struct fuse_session* session) {
  SessionLoopCalls calls;
  calls.channel = fuse_session_next_chan(session, nullptr);
  calls.buffer_size = fuse_chan_bufsize(calls.channel);
  calls.receive = [session](struct fuse_buf* buf, struct fuse_chan** channel) {
    return fuse_session_receive_buf(session, buf, channel);
  };
  calls.process = [session](const struct fuse_buf* buf, struct fuse_chan* channel) {
    fuse_session_process_buf(session, buf, channel);
  };
  calls.exited = [session] { return fuse_session_exited(session) != 0; };
  session_loop_run(calls);
}

// Serves the attached session until the volume goes away, then marks the
// Mount UNMOUNTING while the main loop is parked.
void run_session(MountContext* ctx) {
  io_context_post([ctx] {
    set_status(ctx, MountStatus::MOUNTED);
    if (ctx->unmount_requested) MountsManager::unmount(ctx->drive_number);
  });
  bool favorites = sidebar_favorites_available();
  if (favorites) {
    std::string path = ctx->mount_path;
    std::string name = ctx->volume_name;
    io_context_post([path, name] { add_mount_to_finder_sidebar(path, name); });
  } else {
    fuse_logger->warn("[sidebar] LSSharedFileList unavailable, skipping Favorites integration");
  }

  if (MountContext::driver.load() == MountContext::DRIVER_SMB) {
    smb_calls()->smb_fuse_session_loop_mt(ctx->session);
  } else {
    serve_fuse_session(ctx->session);
  }

  fuse_logger->info("session loop returned, we are unmounting");
  ctx->loop_lock.acquire();
  set_status(ctx, MountStatus::UNMOUNTING);
  ctx->loop_lock.release();
  if (favorites) {
    std::thread(remove_mount_from_finder_sidebar, ctx->mount_path, ctx->volume_name).detach();
  }
}

}  // namespace

const MountState* MountContext::fetch_mount_state(Allocator* allocator) {
  VEMRAFS_ASSERT(allocator != nullptr);
  MountStateBuilder builder(allocator);
  builder.state()->status = status.load();
  builder.state()->drive_number = drive_number;
  builder.state()->root_ino = root_ino;
  builder.set_mount_path({mount_path.size(), mount_path.data()});
  {
    std::lock_guard<std::mutex> lock(open_nodes_mutex);
    // The identity is the handle's pool id: the record reaches clients, and
    // a process address must not.
    for (const auto& [ino, handle] : open_nodes) builder.add_handle({1, {}, ino, handle_get_id(handle)});
  }
  {
    std::lock_guard<std::mutex> lock(read_events_mutex);
    for (const ReadEventStreamInfo& info : read_events) builder.add_read_stream(info);
  }
  return builder.finish();
}

const std::string& default_mount_base() { return default_base_setting(); }

void set_default_mount_base(std::string base) { default_base_setting() = std::move(base); }

std::string sanitize_volume_name(ConstArray<char> name) {
  std::string out(name.data, name.size);
  for (char& c : out) {
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                c == '\'' || c == '.' || c == '-';
    if (!kept) c = '_';
  }
  // "." and ".." keep every byte the rule allows, yet joined to the mount
  // base they would name the base itself or its parent.
  if (out == ".") return "_";
  if (out == "..") return "__";
  return out;
}

uint32_t mount_fsid(const Hash& machine_id, uint32_t drive_number) {
  unsigned char key[sizeof machine_id.bytes + 4];
  std::memcpy(key, machine_id.bytes, sizeof machine_id.bytes);
  for (int i = 0; i < 4; ++i) key[sizeof machine_id.bytes + i] = static_cast<unsigned char>(drive_number >> (8 * i));
  return murmurhash(key, sizeof key, 0) & 0xFFFFFF;
}

std::vector<std::string> fuse_mount_arguments(const MountContext& ctx) {
  // libfuse 2 refuses the macOS options (volname, fsid, local, iosize,
  // daemon_timeout, defer_permissions): the volume name becomes the
  // source shown in the mount table, the I/O size the largest read and
  // write. The sanitised name holds no "," or "\", which would split or
  // escape the option.
  std::vector<std::string> args = {"vemrafs", ctx.mount_path};
  const std::string size = std::to_string(MOUNT_IO_SIZE);
  for (std::string option : {"fsname=" + ctx.volume_name, std::string("subtype=vemrafs"), "max_read=" + size,
                             "max_write=" + size, std::string("big_writes"), std::string("allow_root")}) {
    args.push_back("-o");
    args.push_back(std::move(option));
  }
  if (ctx.read_only) {
    args.push_back("-o");
    args.push_back("ro");
  }
  return args;
}

bool path_is_mount_point(const char* path) {
  OSMountEntry entry;
  return os_mount_table_find(path, &entry);
}

bool force_unmount(const std::string& path) {
  ProfileScope profile("unmount");
  int force_errno = 0;
  int detach_errno = 0;
  if (os_unmount_force(path.c_str(), &force_errno, &detach_errno)) {
    if (force_errno != 0) {
      fuse_logger->warn("::unmount('{}', MNT_FORCE) failed: errno={} ({}); detached it", private_text(path), force_errno,
                   std::strerror(force_errno));
    }
    return true;
  }
  fuse_logger->warn("::unmount('{}', MNT_FORCE) failed: errno={} ({})", private_text(path), force_errno,
                    std::strerror(force_errno));
  fuse_logger->warn("::unmount('{}', MNT_DETACH) failed: errno={} ({})", private_text(path), detach_errno,
                    std::strerror(detach_errno));
  return false;
}

Mount* fuse_mount_create(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base,
                         bool create_mount_point, MountFailure* failure) {
  ProfileScope profile("fuse_mount_create");
  MountFailure unused;
  if (failure == nullptr) failure = &unused;
  auto ctx = std::make_unique<MountContext>(drive_number);
  fuse_logger->enable_backtrace(4);
  if (!read_drive(ctx.get())) {
    failure->reason = "the drive has no root folder yet";
    return nullptr;
  }
  ctx->volume_name = sanitize_volume_name(volume_name);
  if (ctx->volume_name.empty()) {
    // The first candidate would be the base itself.
    fuse_logger->error("drive {} has no volume name, not mounting it", drive_number);
    failure->reason = "the drive has no volume name";
    return nullptr;
  }

  std::string base = resolve_mount_base(mount_base);
  failure->path = base == "/" ? "/" + ctx->volume_name : base + "/" + ctx->volume_name;
  failure->reason = mount_base_problem(base);
  if (!failure->reason.empty()) {
    fuse_logger->error("drive {} could not be mounted at {}: {}", drive_number, private_text(failure->path),
                       failure->reason);
    return nullptr;
  }
  if (!choose_mount_path(ctx.get(), base)) {
    fuse_logger->critical("drive mount path couldn't be determined (all names used?)");
    failure->reason = "every name for the volume in " + base + " is taken (files or folders with entries)";
    return nullptr;
  }
  failure->path = ctx->mount_path;
  fuse_logger->info("Mounting drive {} at path {}", private_text(ctx->volume_name), private_text(ctx->mount_path));
  if (path_is_mount_point(ctx->mount_path.c_str())) {
    // Only a dead volume of ours gets here (candidate_is_free).
    fuse_logger->info("unmounting volume at {}", private_text(ctx->mount_path));
    force_unmount(ctx->mount_path);
  } else {
    fuse_logger->debug("nothing is mounted at {}, skipping unmount", private_text(ctx->mount_path));
  }
  if (create_mount_point && !make_mount_point(ctx.get(), &failure->reason)) {
    fuse_logger->error("drive {} could not be mounted at {}: {}", drive_number, private_text(ctx->mount_path),
                       failure->reason);
    return nullptr;
  }
  ctx->fsid = mount_fsid(global::machine_id, drive_number);
  // The read event streams, once nothing can fail any more (a failed
  // creation would keep the shared mapping in use).
  read_event_streams_init(ctx.get());

  Mount* mount = ctx.release();
  add_listeners(mount);
  mount->status = MountStatus::MOUNTING;
  mount->mount_thread = std::thread(drive_run_thread, mount);
  return mount;
}

void mount_end_session(MountContext* ctx) {
  // The mount is leaving: no notification from here on. One under way may
  // wait in the kernel for a page locked by a read parked here; no
  // download will complete the parked requests now, so each is answered,
  // which lets the notification end, and then the notifier is joined.
  ctx->notifier.close();
  ctx->async_requests_fail_all();
  ctx->notifier.join();
  handle_close_all_flushed(ctx);
  ctx->spare_draft.drop();
}

void drive_run_thread(MountContext* ctx) {
  std::vector<std::string> arguments = fuse_mount_arguments(*ctx);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The library copies the arguments when it first changes them
  // (allocated 0: ours are never freed by it).
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(arguments.size()), argv.data());
  char* mount_point = nullptr;
  if (fuse_parse_cmdline(&args, &mount_point, nullptr, nullptr) == -1) {
    ctx->start_failure = "the mount options were refused";
  } else {
    ctx->channel = fuse_mount(mount_point, &args);
    if (ctx->channel == nullptr) {
      // The library has printed its reason to the (daemon's null) standard
      // error; the likely one is told here.
      ctx->start_failure = current_user_id() == 0 ? "the FUSE mount failed"
                                          : "the FUSE mount failed (a daemon that is not root needs "
                                            "user_allow_other in /etc/fuse.conf)";
    } else {
      // The daemon owns the signals: no handlers of the library's.
      ctx->session = fuse_lowlevel_new(&args, &fuse_ops, sizeof(fuse_ops), ctx);
      if (ctx->session == nullptr) ctx->start_failure = "the FUSE session could not be created";
      if (ctx->session != nullptr) {
        fuse_session_add_chan(ctx->session, ctx->channel);
        run_session(ctx);
        // While the session's replies can still be sent.
        mount_end_session(ctx);
        fuse_session_remove_chan(ctx->channel);
        fuse_session_destroy(ctx->session);
        ctx->session = nullptr;
      }
      fuse_unmount(mount_point, ctx->channel);
      ctx->channel = nullptr;
    }
  }
  fuse_opt_free_args(&args);
  std::free(mount_point);
  if (!ctx->start_failure.empty()) {
    fuse_logger->error("drive {} could not be mounted at {}: {}", ctx->drive_number, private_text(ctx->mount_path),
                       ctx->start_failure);
  }
  finish_mount_thread(ctx);
}

bool fuse_mount_detach(Mount* mount, std::function<void(bool)> completion) {
  ProfileScope profile("fuse_mount_detach");
  mount->unmount_requested = true;
  if (mount->detaching || mount->status.load() != MountStatus::MOUNTED) return false;
  mount->detaching = true;
  if (!path_is_mount_point(mount->mount_path.c_str())) {
    fuse_logger->debug("nothing is mounted at {}, skipping unmount", private_text(mount->mount_path));
    io_context_post([completion] { completion(true); });
    return true;
  }
  fuse_logger->info("unmounting volume at {}", private_text(mount->mount_path));
  // The volume's disappearance ends the session loop, which ends the
  // mount thread.
  std::string path = mount->mount_path;
  auto finished = std::make_shared<std::promise<void>>();
  mount->detach_finished = finished->get_future();
  os_dispatch_async(unmount_queue(), [path, completion, finished] {
    bool detached = force_unmount(path);
    io_context_post([completion, detached] { completion(detached); });
    finished->set_value();
  });
  return true;
}

void fuse_mount_destroy(Mount* mount) {
  if (mount == nullptr) return;
  ProfileScope profile("fuse_mount_destroy");
  VEMRAFS_ASSERT_MSG(mount->status.load() == MountStatus::UNMOUNTED, "ctx->status == MountState::UNMOUNTED");
  if (mount->mount_thread.joinable()) mount->mount_thread.join();
  // The volume is gone: an unmount block still queued finds nothing to
  // unmount and ends soon.
  if (mount->detach_finished.valid()) mount->detach_finished.wait();
  read_event_streams_destroy(mount);
  remove_listeners(mount);
  delete mount;
}
