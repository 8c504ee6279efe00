// CommandCache: the "cache" command. It inspects and manages the daemon's
// cache of file contents and its four settings:
//   show               the cache size in MiB                      (daemon)
//   clean              one eviction pass with the stored settings (daemon)
//   clear [inos]       deletes clearable cache files, every one, those of
//     [--unlinked]     the inos, or those no tree uses any more   (daemon)
//   status N PATH      the cached share of a path                 (daemon)
//   info [--raw]       every cache file by category               (daemon)
//   get KEY            a setting                  (read transaction)
//   set KEY VALUE      a setting   (the daemon's write transaction, or a
//                                   local one when no daemon answers)
//   recover [-d DIR]   copies file contents out of a cache directory
//                      without database or daemon (cache_recovery.h)
// KEY is max-size (MiB), clear-ratio, clean-interval (ms) or root-dir. A
// changed setting takes effect at the cache manager's next clean.
//
// Thread safety: as every command, the main event loop's thread; the
// daemon's actions read and change CacheManager::state and
// global::transfers there without locks.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "common/os/path.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandCache : public ICommand {
 public:
  enum class Action : uint32_t {
    NONE = 0,
    SHOW = 1,
    CLEAN = 2,
    CLEAR = 3,
    STATUS = 4,
    GET = 5,
    SET = 6,
    RECOVER = 7,
    INFO = 8,
  };
  enum class Key : uint8_t {
    NONE = 0,
    MAX_SIZE = 1,
    CLEAR_RATIO = 2,
    CLEAN_INTERVAL = 3,
    ROOT_DIR = 4,
  };

  // Exact words; anything else gives NONE.
  static Action action_from_string(ConstArray<char> word);
  static Key config_key_from_string(ConstArray<char> word);

  explicit CommandCache(Allocator* allocator) : allocator_(allocator), inos_(allocator) {}

  // Reads the action and its arguments; fails with the action's usage
  // text. show, clean, clear, status and info: NEEDS_INSTANCE; get:
  // NEEDS_READ_TXN; set: NEEDS_WRITE_TXN; recover: 0.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute;
  using ICommand::execute_with_read_txn;
  using ICommand::execute_with_write_txn;
  // The daemon's actions and recover.
  CommandResult execute() override;
  // get: "<label>: <value>", or {1, "Failed to get ..."}.
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;
  // set: stores and commits; "Cache config updated" (for the numeric
  // settings followed by ": <key> <value as stored>"), or {1, why not}
  // with the transaction aborted.
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

 private:
  PrepareResult prepare_clear(Options* options, ConstArray<char>* error);
  PrepareResult prepare_key(Options* options, ConstArray<char>* error);
  PrepareResult prepare_set_value(Options* options, ConstArray<char>* error);
  // The value of max-size, clear-ratio or clean-interval, read strictly
  // (cache_setting_values.h); a value out of range is refused.
  PrepareResult prepare_numeric_value(Options* options, ConstArray<char>* error);
  CommandResult show();
  CommandResult clear();
  CommandResult status();
  CommandResult recover();

  Allocator* allocator_;
  Action action_ = Action::NONE;
  uint32_t drive_ = 0;
  ConstArray<char> path_;
  OSPath database_directory_;
  Key key_ = Key::NONE;
  double clear_ratio_ = 0;
  uint64_t max_size_mib_ = 0;
  int64_t clean_interval_ms_ = 0;
  ConstArray<char> root_dir_;
  DynamicArray<uint64_t> inos_;
  bool unlinked_ = false;
  bool raw_ = false;
};

// ---- info (command_cache_info.cpp) ----

// The four tables of info, in their output order.
enum class CacheInfoTable : uint8_t {
  UNLINKED = 0,
  SAFE_TO_CLEAR = 1,
  IN_USE = 2,
  PINNED = 3,
};

// What info knows of one cache file that is on disk when it decides where
// the file is listed.
struct CacheFileFacts {
  bool has_path;         // one of its inodes has a path in its drive
  bool clearable;        // CacheManager::filter_clearable_blob_candidates keeps it
  bool draft;            // a draft id
  bool has_transfer;     // global::transfers holds this very blob
  bool pinned;           // CacheState::is_pinned
  bool still_needed;     // in transfers (also through a draft), a pin read
                         // outstanding, or any tree references it
};

// Where a cache file is listed: its table, kind and reason. listed is
// false for a pinned file, which the pinned table shows through its inode.
struct CacheFilePlace {
  bool listed;
  CacheInfoTable table;
  const char* kind;
  const char* reason;  // "uploading" gets its share appended by the caller
};

// The first rule that matches, in this order for a file with a path:
// clearable, draft, uploading, pinned, busy; without one: draft or
// needed ("In use"), else unlinked.
CacheFilePlace place_cache_file(const CacheFileFacts& facts);

// Builds info's text over the daemon's database, CacheManager::state and
// global::transfers: four tables, or with raw one tab-separated line per
// entry. The text lives in allocator.
// REQUIRES: global::db open; the main event loop's thread.
CommandResult get_cache_info(Allocator* allocator, bool raw);
