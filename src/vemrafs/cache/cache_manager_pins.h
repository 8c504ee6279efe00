// Pins and pin checks of the cache manager (CacheManager's pin functions
// are defined in cache_manager_pins.cpp).
//
// The state's explicit pins follow the database's pins table: every
// PINS_CHANGE (and init) reloads the table into the state; the cache files
// of files that lost their pin are deleted at once unless they are drafts,
// in transfers or still being read. A pin check (every
// PIN_CHECK_PERIOD_MS, and PIN_CHECK_IMMEDIATE_MS after each relevant
// change) walks every online drive with a ParallelTreeWalker and a
// PinDelegate, which starts a background read (requester PINNING) for each
// pinned file whose bytes are not all on disk: at most about
// READS_PER_CHECK per check, and none while OUTSTANDING_LIMIT pin reads
// and cooling blobs are outstanding. A failed read rests its blob
// COOL_DOWN_MS in cool_down_set before it is asked for again.
//
// A table that cannot be read to its end leaves the state's pins as they
// are (a partial list would release the missing pins and delete their
// files); the pin check still runs.
//
// Thread safety: main event loop, except the PinDelegate's calls, which
// come from the walk's worker threads while the main loop waits for the
// walk; they reach active_read_requests under lock_active_read_requests
// and read everything else unchanged.
#pragma once

#include <atomic>
#include <cstdint>

#include "abstract/base/dynamic_array.h"
#include "common/db/drive_db.h"
#include "vemrafs/cache/cache_state.h"
#include "vemrafs/cache/tree_walker.h"
#include "vemrafs/network/read_request.h"

struct PinChecks {
  // Pin reads plus cooling blobs from which no walk starts and a walk stops.
  static constexpr uint64_t OUTSTANDING_LIMIT = 100;
  // Reads one check starts before its walk stops (concurrent workers may
  // start a few more).
  static constexpr uint64_t READS_PER_CHECK = 25;
  // How long a blob whose pin read failed rests, in ms.
  static constexpr int64_t COOL_DOWN_MS = 10000;
  static constexpr Priority READ_PRIORITY = 2;

  // The walker threads of a pin check on a machine with that many
  // hardware threads: 2 below 6, 8 above 15, otherwise half.
  static uint32_t walker_threads(uint32_t hardware_threads);

  // Pin reads outstanding plus blobs cooling down. Safe during a walk.
  static uint64_t outstanding();

  // What the pins reach beyond the cache manager; tests replace them.
  struct Hooks {
    // Reads the pins table (DriveDB::get_all_pins).
    DriveDB::PinsRead (*read_pins)(DriveDB::Txn txn, DynamicArray<uint64_t>* out);
    // Whether the drive has a connection that is online.
    bool (*drive_is_online)(uint32_t drive);
    // Withdraws a read request (Downloader::abort).
    void (*abort_read)(int id);
    // The hardware threads of the machine.
    uint32_t (*hardware_threads)();
  };
  static Hooks hooks;
  static const Hooks DEFAULT_HOOKS;
};

// The delegate of one pin check's walk: enters directories with pinned
// files below them and starts a pin read for each pinned file that is
// incomplete, is a committed blob and has neither a read outstanding nor
// a cool-down. Answers CONTINUE for every file, so the walker counts none.
class PinDelegate final : public ParallelTreeWalker::Delegate {
 public:
  using Action = TreeWalker::Action;

  Action visit_tree(uint64_t ino, const INodeInfo* info) override;
  Action visit_file(uint64_t ino, const INodeInfo* info) override;
  // False once the outstanding reads and cooling blobs reach the limit,
  // or this check has started READS_PER_CHECK reads.
  bool should_continue() override;

  uint64_t reads_started() const { return reads_started_.load(); }

 private:
  std::atomic<uint64_t> reads_started_{0};
};
