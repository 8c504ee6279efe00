// HasherThread: computes, away from the main loop, the MD5 of one 8 MiB
// chunk of a blob's cache file (the chunk id an upload needs) or the
// BlobFingerprint of a whole cache file.
//
// One worker thread with an event loop of its own runs one job at a time.
// When the bytes to hash are not in the cache, the job blocks on a HASHER
// read request of its own until the downloader has fetched them (or the
// wait of read_wait_limit_ms passes; see BlockingRead). The result goes
// back to the main loop through the job's callback, which takes over the
// cache file reference.
// The transfers manager starts and stops the thread and hands it one job at
// a time, only while is_waiting_for_work().
//
// The read requests reach the downloader through HasherReadRequests, which
// the daemon's start-up installs (set_read_requests) before start_thread;
// without one, a cache miss fails the read at once.
//
// Besides the transfer engine's jobs the thread hashes whole drafts that a
// command or a restarted upload stores frozen (compute_frozen_draft), so
// that nobody hashes a big file on the main loop, or while holding the
// database's write transaction.
//
// Thread safety: start_thread, stop_thread, compute_* and
// on_read_request_change run on the main loop; jobs run on the hasher
// thread; hash_chunk and hash_frozen_draft on the caller's thread; the
// status is atomic and the read hand-over has its own mutex. Callbacks run
// on the main loop (or, for the transfer engine's jobs while stopping, on
// the caller's thread).
#pragma once

#include <cstdint>
#include <functional>

#include "abstract/base/allocator.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_fingerprint.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "common/file_io/file_io.h"
#include "vemrafs/transfers/blocking_read.h"

// What the hasher needs of the read requests: the sink of its blocking
// read (fresh ids, starting and withdrawing requests) and a listener of
// their changes that forwards each change to
// HasherThread::on_read_request_change. The daemon installs the
// downloader's; tests install a scripted one.
//
// Thread safety: the sink's methods are called on the hasher thread; the
// listener methods on the main loop.
class HasherReadRequests : public ReadRequestSink {
 public:
  // Registers the READ_REQUEST_CHANGE listener; its id.
  virtual int add_change_listener() = 0;
  virtual void remove_change_listener(int listener_id) = 0;
};

class HasherThread {
 public:
  enum Result : uint8_t {
    HASHED = 0,
    ABORTED = 1,        // the read request was aborted, or the thread is stopping
    CHUNK_CHANGED = 2,  // the file became shorter, or a read came back short
    READ_FAILED = 3,
    // The cache file reads an outside file that changed since the cache
    // file was made (FileIO::check_outside_file): its bytes are not the
    // draft's any more.
    OUTSIDE_CHANGED = 4,
  };
  enum Status : uint8_t { STOPPED = 0, WAITING_FOR_WORK = 1, BUSY = 2, STOPPING = 3 };

  // The requester and priority bytes of the hasher's read requests.
  static constexpr uint8_t HASHER_REQUESTER = 2;
  static constexpr uint8_t HASHER_READ_PRIORITY = 1;
  // Hashing reads the cache file in pieces of this size.
  static constexpr uint64_t PIECE_SIZE = 128 * 1024;

  // How long a job waits for its read request at most, and the slices of
  // that wait. Tests shorten them (before start_thread).
  static inline int64_t read_wait_limit_ms = 60000;
  static inline int64_t read_wait_slice_ms = 500;

  // The callbacks take over the cache file reference and must give it back
  // (FileIO::unref). The fingerprint is valid only during the call.
  using ChunkCallback = void (*)(Result result, CacheFileRef cf_ref, int chunk_index, const Hash16& md5);
  using FingerprintCallback = void (*)(Result result, CacheFileRef cf_ref, const BlobFingerprint* fingerprint);
  // The draft is valid only during the call; null unless HASHED.
  using DraftCallback = std::function<void(Result result, const BlobDraft* draft)>;

  // Tests: called on the hashing thread before each chunk of a frozen
  // draft is hashed (hash_frozen_draft), with the file's blob and the
  // chunk's index; a test pauses the hash here.
  static inline std::function<void(const BlobId& blob, uint64_t chunk_index)> frozen_draft_chunk_hook;

  // Installs the read requests (null: none). Main loop, before start_thread.
  static void set_read_requests(HasherReadRequests* read_requests);

  // REQUIRES: STOPPED (assertion "hasher_status == STOPPED").
  // WAITING_FOR_WORK, the thread started, the change listener added.
  static void start_thread();
  // Nothing when STOPPED. Otherwise STOPPING, the hasher's loop stopped,
  // the thread joined (queued jobs are dropped, their references given
  // back), the listener removed; STOPPED after.
  static void stop_thread();
  static bool is_waiting_for_work();
  static Status status();

  // While STOPPING calls the callback at once with ABORTED, the reference
  // and CHUNK_NONE. Otherwise hashes chunk chunk_index of the file on the
  // hasher thread; the callback runs on the main loop.
  // REQUIRES: cf_ref, drive_number != 0, callback; WAITING_FOR_WORK unless
  // STOPPING (assertions).
  static void compute_chunk_hash(CacheFileRef cf_ref, uint32_t drive_number, int chunk_index, ChunkCallback callback);
  // The same for the fingerprint of the whole file (none when stopping).
  static void compute_blob_fingerprint(CacheFileRef cf_ref, uint32_t drive_number, FingerprintCallback callback);
  // hash_frozen_draft of the file on the hasher thread, in turn with the
  // jobs handed to it before. The job takes over cf_ref and gives it back
  // before the callback runs, always on the main loop and exactly once:
  // ABORTED when the thread is not running or stops first. The status is
  // left alone: the transfer engine's jobs queue behind this one.
  // REQUIRES: cf_ref, callback (assertions).
  static void compute_frozen_draft(CacheFileRef cf_ref, uint64_t size, DraftCallback callback);

  // The MD5 of chunk chunk_index of the file, read in PIECE_SIZE pieces
  // into buffer (PIECE_SIZE bytes) through read, which fetches what the
  // cache lacks when it has a sink. A job of the hasher thread runs this;
  // so does hash_frozen_draft. HASHED with *md5, else why not: ABORTED
  // once read's stopping() turns true or its request was aborted,
  // CHUNK_CHANGED when the file is shorter than the chunk's start or a
  // read comes back short, READ_FAILED for any other failed read (a byte
  // that could not be had included).
  static Result hash_chunk(CacheFileRef& cf_ref, uint32_t drive_number, int chunk_index, BlockingRead* read,
                           uint8_t* buffer, Hash16* md5);
  // The local draft of a file of size bytes, frozen, with every chunk id,
  // for a draft stored frozen at once (an imported file, a reset
  // transfer): a server takes no chunk id for a frozen draft, so its ids
  // must be known before it is frozen. The chunks are hashed as a job
  // hashes them, but on the calling thread and from the bytes the cache
  // holds: nothing is fetched. HASHED with *out in the allocator;
  // CHUNK_CHANGED when the file is not, or no longer, size bytes long;
  // READ_FAILED when a byte is not in the cache or cannot be read.
  static Result hash_frozen_draft(Allocator* allocator, CacheFileRef& cf_ref, uint64_t size, const BlobDraft** out);

  // The change of a read request, as READ_REQUEST_CHANGE reports it (the
  // request's requester, id and new status byte). Requesters other than
  // HASHER_REQUESTER are ignored; so is an id that is not the one awaited
  // (logged as unknown). SUCCESS (4) wakes the waiting job with success,
  // every error status (5 to 16) with failure. INITIAL (0) is a
  // programming error. Main loop.
  static void on_read_request_change(uint8_t requester, uint32_t id, uint8_t status);
};
