// CacheManager: keeps the daemon's CacheState in step with the cache
// directories, the cache files' meta headers, the drives' inodes and the
// transfer set, and acts on it (pins, eviction, watch lists).
//
// It is a class of static functions over module state, driven by six
// timers of the main loop and five event listeners:
//
//   timer              delay                          armed by
//   rescan             RESCAN_PERIOD_MS               init, then the end of each tick
//   peek               PEEK_PERIOD_MS                 likewise
//   pin check          PIN_CHECK_PERIOD_MS, or        likewise; pin_check_timer_set_immediate
//                      PIN_CHECK_IMMEDIATE_MS
//   ino change         INO_CHANGE_DELAY_MS            on_inodes_did_change, when not armed
//   transfers change   TRANSFERS_CHANGE_DELAY_MS      on_transfers_change, when not armed
//   clean              FIRST_CLEAN_DELAY_MS after     clean_timer_set
//                      init, then cache_clean_interval
//
// Each timer has a flag set while its wait is pending; every tick clears
// its flag first, and the periodic ticks re-arm at their end only when the
// flag is still clear, so that a re-arm made during the tick stands. A
// cancelled or replaced wait never runs its tick (drive_timer.h).
//
// Listeners, registered by init in this order: INODES_CHANGE,
// PINS_CHANGE, READ_REQUEST_CHANGE, CACHE_FILE_CLOSE, TRANSFERS_CHANGE.
//
// Every change of the state goes through one CacheStateUpdate batch. The
// batches that only record peeked headers (peek tick, cache-file close,
// cache_file_report) hold no transaction; all others run over a read-only
// transaction of global::db. Work over a list that grows with the count of
// files (the rescan's found files, the queued inos, the unlinked files)
// takes a new transaction every few hundred items: LMDB reuses no page a
// writer frees while an older read view lasts.
//
// A file removed from its tree gives its cache file back without waiting
// for a clean: the ino-change tick lists the blobs of the inodes that left
// (unlinked_blobs), and free_unlinked_blobs deletes those nothing needs any
// more, at the end of that tick, of each transfers-change tick and after
// the close of a listed file.
//
// The pin functions (on_pins_change, on_read_request_change, pin_check,
// has_active_read) are defined in cache_manager_pins.cpp. The timers call
// them: on_pins_change once in init and on PINS_CHANGE, pin_check from the
// pin-check tick (which re-arms for PIN_CHECK_PERIOD_MS afterwards unless
// pin_check re-armed it), and on_read_request_change on
// READ_REQUEST_CHANGE. clean is defined in cache_manager_clean.cpp and run
// by the clean tick.
//
// Times stored by the manager (time_last_clean, time_next_clean, cool-down
// expiries, peek and found times) are wall-clock ms from
// cache_state_clock; the timers wait on the steady clock.
//
// Thread safety: main event loop only, with the loop running the timers;
// init and destroy on the main thread while nothing else uses the state.
// The exception is active_read_requests, which the pin walk's workers
// reach under lock_active_read_requests while the main loop waits.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "abstract/base/queue.h"
#include "abstract/types/blob_id.h"
#include "common/types/blob_transfer_state.h"
#include "vemrafs/cache/cache_state.h"

class DriveTimerFactory;
struct CacheFileCloseEvent;
struct INodesChangeEvent;
struct Path;
struct ReadRequest;

namespace spdlog {
class logger;
}

class CacheManager {
 public:
  // The delays of the timers.
  static constexpr int64_t RESCAN_PERIOD_MS = 10000;
  static constexpr int64_t PEEK_PERIOD_MS = 5000;
  // Closed cache files have their headers read from disk at most this often.
  static constexpr int64_t PEEK_DISK_INTERVAL_MS = 30000;
  static constexpr int64_t PIN_CHECK_PERIOD_MS = 5000;
  static constexpr int64_t PIN_CHECK_IMMEDIATE_MS = 1;
  static constexpr int64_t INO_CHANGE_DELAY_MS = 500;
  static constexpr int64_t TRANSFERS_CHANGE_DELAY_MS = 50;
  static constexpr int64_t FIRST_CLEAN_DELAY_MS = 30000;
  // Bytes per page of a cache file, for the on-disk estimate.
  static constexpr uint64_t PAGE_SIZE = 16384;

  // The delays in use; tests shorten them before init.
  struct Delays {
    int64_t rescan_ms = RESCAN_PERIOD_MS;
    int64_t peek_ms = PEEK_PERIOD_MS;
    int64_t peek_disk_interval_ms = PEEK_DISK_INTERVAL_MS;
    int64_t pin_check_ms = PIN_CHECK_PERIOD_MS;
    int64_t pin_check_immediate_ms = PIN_CHECK_IMMEDIATE_MS;
    int64_t ino_change_ms = INO_CHANGE_DELAY_MS;
    int64_t transfers_change_ms = TRANSFERS_CHANGE_DELAY_MS;
    int64_t first_clean_ms = FIRST_CLEAN_DELAY_MS;
  };
  static Delays delays;

  // A test hook for the end-to-end tests, which cannot wait out the full
  // periods: when the environment holds TEST_DELAYS_VARIABLE, init reads
  // it as "rescan=MS,first-clean=MS" (either or both, each MS above 0) into
  // delays before it arms the timers. A value that does not read so is
  // logged as an error and changes nothing. Unset, nothing is read.
  static constexpr const char* TEST_DELAYS_VARIABLE = "VEMRAFS_TEST_CACHE_DELAYS";
  // Reads such a value into *out; false, with out untouched and the reason
  // in *error, when it does not read.
  static bool parse_test_delays(const std::string& text, Delays* out, std::string* error);

  // The daemon's cache state; the watch lists and the cache command read
  // it through this pointer. Tests may point it at a state of their own
  // while the manager is not running.
  static CacheState* state;
  // The "cache" logger.
  static std::shared_ptr<spdlog::logger> logger;

  // Empties the state, creates the six timers (on timers, the main loop's
  // when null), runs the rescan, peek and pin-check ticks once, loads the
  // pins, takes the transfer set, arms the first clean, starts the watch
  // lists' timer (cache_watch.h, on the same factory) and registers the
  // listeners.
  // REQUIRES: global::db open, the cache file storage initialised, init
  // not running already.
  static void init(DriveTimerFactory* timers = nullptr);
  // Stops the watch lists' timer, cancels the timers and removes the
  // listeners; the state and the lists keep their contents until the next
  // init. Nothing when init has not run.
  static void destroy();
  // Whether init has run and destroy not since.
  static bool running();

  // Brings the state up to date now with the cache files on disk and those
  // open, as the next rescan and peek would, for answers that must show what
  // just happened (the cache command); the timers keep their waits.
  // Nothing unless running.
  static void refresh_now();
  // The allocated bytes of the non-external cache files that a file of a
  // drive's tree shows without a pin, each file once however many files
  // show it: what the clean measures against the maximum size.
  static uint64_t get_cache_size();
  // The allocated bytes of every cache file on disk (pinned, drafts and
  // files nothing shows included).
  static uint64_t get_cache_bytes_on_disk();
  // How much of the files at or below path in the drive's tree is on disk,
  // in percent of their sizes (100 when they hold no byte); a draft counts
  // what it or its committed parent holds, an outside file all of it.
  // Negative when the drive or the path is unknown.
  static double get_cached_percentage(uint32_t drive, const Path* path);
  // Records a committed blob's header values as if peeked.
  // REQUIRES: blob is committed (assertion).
  static void cache_file_report(const BlobId& blob, int64_t last_access, uint64_t estimated_bytes_on_disk);

  // ---- Ticks (run by the timers; init runs the first three once) ----

  static void rescan_timer_tick();
  static void peek_timer_tick();
  static void pin_check_timer_tick();
  static void ino_change_timer_tick();
  static void transfers_change_timer_tick();
  static void clean_timer_tick();

  // Arms the pin check for pin_check_immediate_ms from now, replacing a
  // pending wait.
  static void pin_check_timer_set_immediate();
  // Arms the clean for max(time_last_clean + delay_ms, now + 1), unless it
  // is armed already for that time or earlier; never moves a clean later.
  static void clean_timer_set(int64_t delay_ms);

  // ---- Listeners ----

  static void on_inodes_did_change(const INodesChangeEvent* event);
  static void on_transfers_change(const Origin& origin);
  static void on_cache_file_close(const CacheFileCloseEvent& event);

  // ---- Pins (cache_manager_pins.cpp) ----

  // Makes the state's pins equal to the database's.
  static void on_pins_change();
  // A read request changed status; pin reads are picked by requester.
  static void on_read_request_change(const ReadRequest& request);
  // The work of one pin check, between the tick's prologue and re-arm.
  static void pin_check();
  // Whether a pin read of the blob is outstanding.
  static bool has_active_read(const BlobId& blob);

  // ---- Eviction (cache_manager_clean.cpp) ----

  // The settings' defaults: maximum cache size (MiB), the target as a
  // share of it, and the time from the end of one clean to the next.
  static constexpr uint64_t DEFAULT_MAX_CACHE_SIZE_MIB = 25600;
  static constexpr double DEFAULT_CACHE_CLEAR_RATIO = 0.9;
  static constexpr int64_t DEFAULT_CACHE_CLEAN_INTERVAL_MS = 300000;
  // A cache file nothing references is deleted once neither accessed nor
  // found for this long; a younger one counts as in use.
  static constexpr int64_t UNREFERENCED_GRACE_MS = 60000;

  // A cache file eviction may delete; both pointers stay valid until the
  // next change of the state.
  struct Candidate {
    const BlobId* blob;
    CacheFileInfo* info;
  };
  // Oldest access first.
  struct CandidateCompare {
    bool operator()(const Candidate& a, const Candidate& b) const { return a.info->last_access < b.info->last_access; }
  };

  // The periodic clean: reads the settings, clears to the target when the
  // cache is larger than the maximum, and arms the next clean one
  // interval from now.
  static void clean();
  // Deletes the old unreferenced cache files, then, when the cache size is
  // above maximum, clearable files oldest access first until it is at
  // target. Returns the bytes freed. A draft that a tree shows, that a
  // saved discarded patch names, or that a stored commit names and the
  // server has not taken is never deleted: its bytes have no other copy.
  static uint64_t clear_cache_to_target(uint64_t maximum, uint64_t target);
  // Deletes the committed cache files whose inodes all left their trees.
  static uint64_t clear_cache_unlinked();
  // Deletes, of unlinked_blobs, the cache files nothing needs any more: no
  // tree or inode of the state uses the blob (nor a draft over it), it is
  // no draft that a stored commit names and the server has not taken (the
  // only copy of that commit's file, which a reset back shows again) nor
  // one that a saved discarded patch names (the only copy of the changes a
  // reset took away), not pinned, has no pin read and no transfer (an
  // upload still running keeps it, and so does a finished one until it is
  // dropped), and no reference holds the file open. Those still in transfers or open stay
  // listed for the next try (after a transfer change or the file's close);
  // the others leave the list, and a deleted draft's parent joins it.
  // Returns the bytes freed.
  static uint64_t free_unlinked_blobs();
  // The cache files of a file that left its tree while it was open, given
  // back by its last release: they join unlinked_blobs and
  // free_unlinked_blobs runs. A file the state has not found yet (opened
  // and unlinked between two rescans, or written after the unlink) is
  // entered first when it is on disk, so that it need not wait for a clean.
  // Nothing unless running.
  static void free_left_tree_files(const std::vector<BlobId>& blobs);
  // Deletes the clearable cache files of the files at and below the inos.
  static uint64_t clear_cache_inos(ConstArray<uint64_t> inos);
  // The clearable blobs of the list (found, not a draft, not pinned, not
  // in transfers, no pin read), in list order, in allocator.
  static ConstArray<Candidate> filter_clearable_blob_candidates(Allocator* allocator, ConstArray<BlobId> blobs);

  // ---- Module state shared with the later pieces ----

  // End of the last clean (or the start), and the time the clean timer is
  // armed for; wall-clock ms.
  static inline int64_t time_last_clean = 0;
  static inline int64_t time_next_clean = 0;
  // Outstanding pin reads: blob -> read-request id. The pin walk's workers
  // look up under the shared lock and insert under the exclusive one; the
  // main loop reads and erases without it while no walk runs.
  static inline std::map<BlobId, int32_t, BlobId::Compare> active_read_requests;
  static inline std::shared_mutex lock_active_read_requests;
  // Blobs whose pin read failed -> wall-clock ms until which they rest.
  static inline std::map<BlobId, int64_t, BlobId::Compare> cool_down_set;
  // Blobs whose inodes left their trees (an unlink or the removal of a
  // directory above them), whose cache files go as soon as nothing needs
  // them (free_unlinked_blobs) rather than at a clean after the grace.
  static inline std::set<BlobId, BlobId::Compare> unlinked_blobs;
  // Inos waiting for the ino-change tick, oldest first.
  static constexpr uint64_t CHANGED_INOS_INLINE = 128;
  static inline QueueFixed<uint64_t, CHANGED_INOS_INLINE> changed_inos_queue;

  // Whether each timer's wait is pending.
  struct TimerFlags {
    bool rescan_timer_active = false;
    bool peek_timer_active = false;
    bool pin_check_timer_active = false;
    bool ino_change_timer_active = false;
    bool transfers_change_timer_active = false;
    bool clean_timer_active = false;
  };
  static const TimerFlags& timer_flags();

  // What the manager did since init, for diagnostics and the tests:
  // batches opened and read transactions begun, runs of the one-shot
  // ticks, and the peek's warnings.
  struct Counters {
    uint64_t batches = 0;
    uint64_t transactions = 0;
    uint64_t ino_change_ticks = 0;
    uint64_t transfers_change_ticks = 0;
    uint64_t own_drafts_looked_at = 0;  // by the transfers-change ticks
    uint64_t peek_failure_warnings = 0;
  };
  static const Counters& counters();
};
