// One mounted drive: the Mount (also called MountContext, the user data of
// every FUSE request of that drive), its status values and the status
// change event, and the mount lifecycle the mount drivers use.
//
// Lifecycle: fuse_mount_create (main loop) reads the drive, chooses the
// volume name and a free mount path below the mount base, unmounts a dead
// volume of an earlier run left at that path, creates the mount-point
// directory when missing and starts the mount thread (MOUNTING). The mount
// thread mounts the volume and attaches the FUSE session; the main loop
// then marks it MOUNTED. When the volume goes away (fuse_mount_detach, or
// an unmount from outside) the session loop returns: the mount thread
// marks it UNMOUNTING while the main loop is parked, unmounts, removes the
// mount-point directory it made and posts UNMOUNTED, whose listener in the
// mounts manager calls fuse_mount_destroy.
//
// On Linux the volume is mounted with libfuse 2, which refuses the macOS
// mount options; drive_run_thread passes their Linux counterparts
// (fuse_mount_arguments). Unmounting is the umount2 system call, never a
// program or a shell.
//
// Thread safety: a Mount is created, detached and destroyed on the main
// loop; status is atomic because the mount thread changes it too (only to
// UNMOUNTING, while it holds loop_lock). MountContext::driver is written
// by a driver's start before any mount exists and read from any thread.
// path_is_mount_point and force_unmount may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/object_id.h"
#include "abstract/types/patch.h"
#include "common/db/drive_db.h"
#include "common/io_context_lock.h"
#include "common/types/mount_state.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/mount/async_request.h"
#include "vemrafs/mount/kernel_notifier.h"
#include "vemrafs/mount/listing_cache.h"
#include "vemrafs/mount/read_event_stream.h"
#include "vemrafs/mount/spare_draft.h"

struct DriveConnStateChangeEvent;
struct MessageBlobUpdate;
struct MountInvalidateEvent;
struct NodeHandle;
struct Origin;
struct ReadRequest;
struct fuse_chan;
struct fuse_session;
struct MountContext;

// Makes the FUSE notification of notice on the mount's channel
// (remote_invalidation.cpp). The mount's kernel notifier calls it on its
// own threads; it may wait in the kernel until the requests that hold
// what it drops are answered.
void deliver_kernel_notice(MountContext* ctx, const KernelNotice& notice);

// The status of a Mount (one byte, shared with the status records).
struct MountStatus {
  static constexpr uint8_t MOUNTING = 1;
  static constexpr uint8_t MOUNTED = 2;
  static constexpr uint8_t UNMOUNTING = 3;
  static constexpr uint8_t UNMOUNTED = 4;
  static constexpr uint8_t MOUNT_FAILED = 5;   // never set on a Mount
  static constexpr uint8_t NOT_INSTALLED = 6;  // never set on a Mount
};

// Payload of MOUNT_STATE_CHANGE: sent on every status change of a Mount but
// the first (MOUNTING).
struct MountStateChangeEvent {
  uint32_t drive_number;
  uint8_t status;
  uint8_t padding[3];
};
static_assert(sizeof(MountStateChangeEvent) == 8);

// How many paths are tried for one volume: the name, then "<name> 1" to
// "<name> 63".
inline constexpr int MOUNT_PATH_ATTEMPTS = 64;
// The largest read and write the kernel sends in one request.
inline constexpr int MOUNT_IO_SIZE = 131072;
// The file-system type of our volumes in the mount table ("fuse." and the
// subtype).
inline constexpr char MOUNT_FS_TYPE[] = "fuse.vemrafs";
// Where volumes go when the caller gives no mount base, unless the setting
// (set_default_mount_base) says otherwise.
inline constexpr char DEFAULT_MOUNT_BASE[] = "/mnt/vemrafs";

struct MountContext {
  // Which implementation the FUSE calls reach (fuse_library.h).
  static constexpr int DRIVER_NONE = 0;
  static constexpr int DRIVER_FUSE = 1;
  static constexpr int DRIVER_SMB = 2;
  static std::atomic<int> driver;

  explicit MountContext(uint32_t drive_number_in) : drive_number(drive_number_in) {}
  MountContext(const MountContext&) = delete;
  MountContext& operator=(const MountContext&) = delete;

  // ---- Remote changes (remote_invalidation.h). Main loop; nothing unless
  // MOUNTED.
  // Brings the mount up to date after patch changed the drive's tree
  // without passing through it: open handles whose file blob changed get
  // the new blob's cache file and their waiting requests are issued again,
  // handles whose entry was deleted are marked, and MOUNT_INVALIDATE
  // notices are queued for the changed entries and inodes. Called inside
  // the read-write
  // transaction txn that stores the patch, before it commits.
  // REQUIRES: txn is an open read-write transaction (assertion).
  void handle_remote_patch(DriveDB::Txn txn, const Patch& patch);
  // Queues notices for the byte ranges of inode ino that the update's
  // changed chunks rewrote and, when the size changed, its attributes.
  void handle_remote_blob_update(DriveDB::Txn txn, uint64_t ino, const BlobDraft* old_draft,
                                 const MessageBlobUpdate* update);
  // The mount's status record, built in allocator: status, drive, root
  // inode, path, one handle element per open file (ascending inode, its
  // pool id as identity) and a copy of every read_events entry. Each list
  // is copied under its own mutex. Main loop. REQUIRES: allocator non-null.
  const MountState* fetch_mount_state(Allocator* allocator);

  // ---- Event listeners: registered with the Mount as user data once it is
  // created, removed by fuse_mount_destroy. Main loop. Each is served by
  // the part of the mount its event concerns; until then it ignores it.
  // READ_REQUEST_CHANGE: a download a waiting read depends on moved on.
  void on_read_request_change(const ReadRequest& request);
  // DRIVE_CONN_STATE_CHANGE, DRIVE_CONN_PEER_CHANGE (a drive number),
  // TRANSFERS_CHANGE: what the inode watcher reports may have changed; a
  // MOUNTED mount refreshes it (inode_watcher.h), the peer change only for
  // its own drive.
  void on_drive_conn_state_changed(const DriveConnStateChangeEvent& event);
  void on_drive_conn_peer_changed(const uint32_t& drive_number);
  void on_transfers_changed(const Origin& origin);
  // MOUNT_INVALIDATE: for its own drive while MOUNTED, one FUSE
  // notification, handed to the kernel notifier (remote_invalidation.h).
  void on_mount_invalidate(const MountInvalidateEvent* event);

  const uint32_t drive_number;
  std::atomic<uint8_t> status{MountStatus::UNMOUNTED};
  // The drive's root inode; FUSE inode 1 stands for it.
  uint64_t root_ino = 0;
  // Parks the main loop while the mount thread changes what it sees.
  IOContextLock loop_lock;
  // Runs drive_run_thread; joined by fuse_mount_destroy.
  std::thread mount_thread;
  // The sanitised volume name, with the " N" suffix the path search chose.
  std::string volume_name;
  // Absolute path of the mount point.
  std::string mount_path;
  // File-system id, 24 bits.
  uint32_t fsid = 0;
  // The drive is read-only: the volume is mounted "ro".
  bool read_only = false;
  // Set by every detach request, also one made while MOUNTING.
  std::atomic<bool> unmount_requested{false};
  // Why the volume could not be mounted at all (the mount thread writes it
  // before it posts UNMOUNTED; the main loop reads it afterwards); empty
  // when it was mounted or never tried.
  std::string start_failure;
  // A detach was started; never cleared. Main loop.
  bool detaching = false;
  // Ready once the detach's unmount block has handed its completion to
  // the main loop; fuse_mount_destroy waits for it, so that the block
  // never outlives the Mount or the program. Main loop.
  std::future<void> detach_finished;
  // fuse_mount_create made the mount-point directory; the mount thread
  // removes it once unmounted (FUSE driver).
  bool created_mount_point = false;
  // The FUSE channel of the mounted volume; null while none.
  struct fuse_chan* channel = nullptr;
  // The FUSE session; null while none. Mount thread.
  struct fuse_session* session = nullptr;
  // Expires when the Mount is freed: work posted to the main loop for the
  // mount holds a weak reference and does nothing once it expired.
  std::shared_ptr<char> lifetime = std::make_shared<char>(0);

  // -- Open-file handles (node_handle.h): inode -> its handle, each entry
  //    holding the handle's creation reference.
  std::mutex open_nodes_mutex;
  std::map<uint64_t, NodeHandle*> open_nodes;
  // -- The draft files made ahead for the next first write of a file
  //    without content (spare_draft.h); dropped at the end of the session.
  SpareDraft spare_draft;
  // -- Own uploads being switched to their committed blobs (draft, then
  //    committed blob) whose cache files have moved: an open whose snapshot
  //    still names the draft reads the committed blob's file instead. An
  //    entry is added by the move and removed on the main loop once the
  //    handler that moved it has ended. Under open_nodes_mutex.
  std::vector<std::pair<BlobId, BlobId>> committed_uploads;
  // -- Own uploads switched to their committed blobs whose cache files move
  //    only after the transaction that records the change (draft, then
  //    committed blob): moving them inside it would keep the database's
  //    writer waiting on file syncs and renames. Until the move an open of
  //    either blob reads the draft's file, which still holds the bytes.
  //    Added by the switch, moved by a task it posts to the main loop.
  //    Under open_nodes_mutex.
  std::vector<std::pair<BlobId, BlobId>> uploads_to_move;

  // -- The inode watcher (inode_watcher.h): the inodes the kernel knows
  //    through lookups not yet forgotten.
  struct WatchedInode {
    int32_t watch_count;
    bool readable;
    // The file blob a refresh last derived for it (BLOB_NONE for a
    // directory or an inode that could not be derived); blob_known is
    // false until then.
    BlobId blob = BLOB_NONE;
    bool blob_known = false;
    // The blob is this machine's own draft, found readable: it stays so
    // while the inode keeps it, whatever the transfers do, so transfer
    // changes do not derive it again.
    bool own_draft = false;
    // The committed blob whose bytes the kernel's pages of the inode hold
    // since its last open; BLOB_NONE: none it may keep.
    BlobId pages_blob = BLOB_NONE;
  };
  std::mutex watcher_mutex;
  std::map<uint64_t, WatchedInode> watched_inodes;
  // The watched inodes a transfer change derives again (not derived yet,
  // or last found showing a draft that is not an own readable one), kept
  // in step with watched_inodes so that those refreshes cost what they
  // derive rather than the number of watched inodes.
  std::set<uint64_t> draft_scope_inodes;
  // The pending refresh that transfer changes asked for; null until the
  // first. Main loop.
  std::unique_ptr<DriveTimer> transfers_refresh_timer;
  bool transfers_refresh_pending = false;
  // The inodes whose blob remote patches changed, waiting for the one
  // refresh posted for them (refresh_changed_blob_inodes). Main loop.
  std::set<uint64_t> changed_blob_inodes;
  bool changed_blob_refresh_posted = false;
  // Inodes the refreshes derived since the mount was made (diagnostics).
  // Main loop.
  uint64_t readable_derives = 0;
  // Read views those refreshes took (diagnostics). Main loop.
  uint64_t readable_views = 0;

  // -- The folder listings a FUSE mount keeps (listing_cache.h).
  ListingCache listings;

  // -- The statfs statistics cache: the drive's file count and byte total
  //    at local head stats_head.
  std::mutex stats_mutex;
  uint64_t stats_file_count = 0;
  uint64_t stats_total_bytes = 0;
  ObjectIdV1 stats_head = OBJECT_NONE;

  // -- Read event stream (read_event_stream.h): the slots assigned to this
  //    mount's handles, in assignment order, and whether the mount holds a
  //    use of the shared mapping.
  std::mutex read_events_mutex;
  std::vector<ReadEventStreamInfo> read_events;
  bool read_events_mapped = false;

  // -- Asynchronous requests (async_request.h): the FUSE requests waiting
  //    for read requests, in arrival order (removal keeps the order).
  //    Only under async_requests_mutex.
  std::mutex async_requests_mutex;
  std::vector<AsyncRequest> async_requests;
  // Appends request (taken over; the caller's variable is left empty) and
  // dispatches each of read_reqs for it (copies with new ids, status
  // INITIAL, requester MOUNT), all under async_requests_mutex, so that
  // the listener always finds the entry. Any thread.
  // REQUIRES: 1 <= read_reqs.size <= ASYNC_REQUEST_MAX_READS (assertion).
  void async_request_start(AsyncRequest& request, ConstArray<ReadRequest> read_reqs);
  // Answers every waiting entry EIO and empties the list (the mount's
  // session ends: no download will complete them). Any thread; call it
  // while the session's replies can still be sent.
  void async_requests_fail_all();

  // -- The kernel notifier (kernel_notifier.h): makes the FUSE
  //    notifications of MOUNT_INVALIDATE notices on threads of its own.
  //    Closed and joined by mount_end_session, before the session and the
  //    channel go; the last member, so that a Mount destroyed without it
  //    joins its threads before anything they use goes.
  KernelNotifier notifier{[this](const KernelNotice& notice) { deliver_kernel_notice(this, notice); }};
};
using Mount = MountContext;

// Why a volume could not be mounted, for the user: the mount path tried
// (or the base and name, when no path was chosen) and the reason.
struct MountFailure {
  std::string path;
  std::string reason;
};

// Creates a Mount for the drive under the volume name below mount_base
// (the default base when empty) and starts its mount thread; null on
// failure (logged, and told in *failure when given: a missing drive root,
// an empty volume name, a base that is missing or no directory, every
// candidate taken, a mount point that cannot be made). With
// create_mount_point a missing mount-point directory is created. Main
// loop.
Mount* fuse_mount_create(uint32_t drive_number, ConstArray<char> volume_name, ConstArray<char> mount_base,
                         bool create_mount_point, MountFailure* failure = nullptr);
// The mount thread's body: mounts, serves the session until the volume
// goes away, unmounts and posts UNMOUNTED.
void drive_run_thread(MountContext* ctx);
// The end of the mount's session (an unmount, or an SMB share removed
// while its clients still hold opens): the kernel notifier takes no more
// notices, every waiting request is answered EIO (which lets go of the
// pages a notification under way may wait for), the notifier's threads
// are joined, and every open handle is flushed as at its last close, so
// that a draft's size and time are recorded, and released. Mount thread,
// while the session and the channel still exist.
void mount_end_session(MountContext* ctx);
// Asks a MOUNTED Mount to detach; completion runs on the main loop once
// the unmount was tried, with whether it succeeded. False when the Mount
// is not MOUNTED (a detach asked while MOUNTING is carried out once it is
// MOUNTED) or already detaching.
bool fuse_mount_detach(Mount* mount, std::function<void(bool detached)> completion);
// Frees an UNMOUNTED Mount, joining its mount thread; nothing for null.
void fuse_mount_destroy(Mount* mount);

// Unmounts whatever is mounted at path (forced, then detached); logs each
// failure as a warning. True when it is unmounted.
bool force_unmount(const std::string& path);
// True when a file system is mounted exactly at path.
bool path_is_mount_point(const char* path);

// The volume name of a drive name: every byte outside [a-zA-Z0-9 '.-]
// becomes "_" (so a multi-byte character gives one "_" per byte), and the
// names "." and ".." become "_" and "__", so that the result never leaves
// the directory it is joined to.
std::string sanitize_volume_name(ConstArray<char> name);
// MurmurHash3 (x86, 32-bit, seed 0) of the machine id followed by the
// drive number as u32 little-endian, masked to 24 bits.
uint32_t mount_fsid(const Hash& machine_id, uint32_t drive_number);
// The arguments of the FUSE session, program name first.
std::vector<std::string> fuse_mount_arguments(const MountContext& ctx);

// Where volumes go when the caller gives no base. Main loop.
const std::string& default_mount_base();
void set_default_mount_base(std::string base);
