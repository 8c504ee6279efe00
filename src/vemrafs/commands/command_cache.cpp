/*
 * Carries out one invocation of the cache command in two steps. prepare() turns the argument words
 * into member fields and returns the bits that decide which entry point the caller uses next; the
 * execute functions read those fields and never look at the options again. action_ steers
 * execute(), while key_ alone steers the two transaction forms, so a field has to be filled in
 * prepare() before the matching branch can rely on it. Result texts that are put together at run
 * time live in allocator_. Changing the root directory is the one setting that looks at the disk
 * first, and it is refused while cache files remain under the old root.
 */
#include "vemrafs/commands/command_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "abstract/types/path.h"
#include "abstract/utils/byte_string.h"
#include "common/file_io/reserved_files.h"
#include "common/os/file.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/commands/cache_recovery.h"
#include "vemrafs/commands/cache_setting_values.h"
#include "vemrafs/global.h"

namespace {

// The variable exists so that the registration runs as a static initialiser. CommandCache's
// constructor takes an Allocator*, so constructor_of hands it the invocation's allocator, which
// later holds the results.
const bool cache_registered = CommandDef::define<CommandCache>("cache");

// The cache files under a data root, by kind: this machine's drafts
// ("outbound/"), which may hold bytes that are on no server yet, and the
// others (committed blobs under "cache/ab/", other machines' drafts under
// "inbound/").
struct CacheFilesUnderRoot {
  uint64_t drafts = 0;
  uint64_t others = 0;
};

// Data files ("*.data") in dir, and with nested in its folders one level
// down.
uint64_t count_data_files(OSPath dir, bool nested) {
  // Scratch memory for this level only: entries and joined paths stay here, and just the number
  // goes back to the caller.
  Allocator allocator;
  ConstArray<OSPath> entries;
  // A folder that cannot be read counts as 0 files, so a root that lacks one of the cache folders
  // does not make the count fail.
  if (!OSFile::read_directory(dir, &allocator, &entries)) return 0;
  uint64_t count = 0;
  for (const OSPath& entry : entries) {
    const OSPath path = OSPath::join(&allocator, {dir, entry});
    // The recursive call passes false, which is what limits the walk to one level. With nested
    // set, the folder test comes first, so a folder is entered and not matched by its own name.
    if (nested && OSFile::dir_exists(path)) {
      count += count_data_files(path, false);
    } else if (entry.size > 5 && std::memcmp(entry.data + entry.size - 5, ".data", 5) == 0) {
      // The size test keeps the subtraction from wrapping below zero and asks for at least one
      // character before the suffix: "a.data" counts, a bare ".data" does not.
      count++;
    }
  }
  return count;
}

CacheFilesUnderRoot count_cache_files(OSPath root) {
  Allocator allocator;
  CacheFilesUnderRoot found;
  // Outbound and inbound files lie directly in their folders, so those are read flat; committed
  // blobs sit one folder deeper and need the nested walk.
  found.drafts = count_data_files(OSPath::join(&allocator, {root, str("outbound")}), false);
  found.others = count_data_files(OSPath::join(&allocator, {root, str("inbound")}), false) +
                 count_data_files(OSPath::join(&allocator, {root, str("cache")}), true);
  return found;
}

// The text without trailing slashes ("/" stays).
ConstArray<char> without_trailing_slashes(ConstArray<char> text) {
  while (text.size > 1 && text.data[text.size - 1] == '/') text.size--;
  // Only the view is shortened, the bytes stay as they are: "/data//" gives "/data", and "//"
  // gives "/".
  return text;
}

}  // namespace

CommandCache::Action CommandCache::action_from_string(ConstArray<char> word) {
  static constexpr struct {
    const char* word;
    Action action;
  } WORDS[] = {{"show", Action::SHOW},     {"clean", Action::CLEAN}, {"clear", Action::CLEAR},
               {"status", Action::STATUS}, {"get", Action::GET},     {"set", Action::SET},
               {"recover", Action::RECOVER}, {"info", Action::INFO}};
  for (const auto& entry : WORDS) {
    if (word == str(entry.word)) return entry.action;
  }
  return Action::NONE;
}

CommandCache::Key CommandCache::config_key_from_string(ConstArray<char> word) {
  if (word == str("max-size")) return Key::MAX_SIZE;
  if (word == str("clear-ratio")) return Key::CLEAR_RATIO;
  if (word == str("clean-interval")) return Key::CLEAN_INTERVAL;
  if (word == str("root-dir")) return Key::ROOT_DIR;
  return Key::NONE;
}

// --- prepare -------------------------------------------------------------------

ICommand::PrepareResult CommandCache::prepare(Options* options, ConstArray<char>* error) {
  // The action word is arguments[0], so an action's own arguments start at index 1. Each argument
  // that is read is marked used as it is consumed.
  if (options->arguments.size == 0) {
    return ICommand::refuse(error, "Requires argument <action> (show, clean, status, get, set, recover, info)");
  }
  options->arguments[0].used = true;
  action_ = action_from_string(options->arguments[0].text);
  switch (action_) {
    case Action::NONE:
      return ICommand::refuse(error,
                    "Invalid cache action\n\nExpecting 'show', 'clean', 'clear', 'get', 'set', 'recover' or 'info'");
    case Action::CLEAR:
      return prepare_clear(options, error);
    case Action::STATUS:
      // The drive number (0 counts as missing), then the path as it stands.
      if (!options->use_extra_argument(1, &drive_) || options->arguments.size < 3) {
        // The test above reads the drive number first and stops there if that fails, so the path
        // is touched only once the third argument is known to exist.
        return ICommand::refuse(error, "Requires arguments <drive number> <path>");
      }
      options->arguments[2].used = true;
      // status() passes path_.data on as a C string, so the copy has to be one that ends in a
      // terminator.
      path_ = allocator_->copy_string(options->arguments[2].text);
      return NEEDS_INSTANCE;
    case Action::GET:
      // prepare_key() returns 0 for an accepted key, which would mean no transaction; it is
      // replaced here by the bit that get needs.
      return prepare_key(options, error) == PREPARE_FAILED ? PREPARE_FAILED : NEEDS_READ_TXN;
    case Action::SET:
      if (prepare_key(options, error) == PREPARE_FAILED) return PREPARE_FAILED;
      return prepare_set_value(options, error);
    case Action::RECOVER: {
      const OSPath* directory = options->use_option<OSPath>("-d");
      database_directory_ = directory ? *directory : OSPath::get_cwd(allocator_);
      // No bit set: recover needs neither the daemon nor a transaction, so it also works on a
      // directory whose database cannot be opened.
      return 0;
    }
    case Action::INFO:
      raw_ = options->use_flag("--raw");
      return NEEDS_INSTANCE;
    case Action::SHOW:
    case Action::CLEAN:
      return NEEDS_INSTANCE;
  }
  // Each named action has returned by now; this covers only a value outside the enum.
  return NEEDS_INSTANCE;
}

// Collects what clear() chooses between: --unlinked, a list of inodes, or neither, which clears
// everything that may go. The first bad inode ends the loop and nothing runs, even if earlier ones
// were valid.
ICommand::PrepareResult CommandCache::prepare_clear(Options* options, ConstArray<char>* error) {
  unlinked_ = options->use_flag("--unlinked");
  for (size_t index = 1; index < options->arguments.size; ++index) {
    Options::Argument& argument = options->arguments[index];
    argument.used = true;
    // atoll: text that is not a number reads as 0, which names no inode.
    const char* text = allocator_->copy_string(argument.text).data;
    const long long ino = std::atoll(text);
    if (ino == 0) return ICommand::refuse(error, "Invalid ino");
    inos_.push_back(static_cast<uint64_t>(ino));
  }
  // clear() tests unlinked_ first and would silently ignore the inodes, so the combination is
  // refused here.
  if (unlinked_ && inos_.size > 0) return ICommand::refuse(error, "'--unlinked' cannot be combined with inos");
  return NEEDS_INSTANCE;
}

// Shared by get and set. Returning 0 only means that key_ now holds a real key; the caller still
// has to add the transaction bit.
ICommand::PrepareResult CommandCache::prepare_key(Options* options, ConstArray<char>* error) {
  if (options->arguments.size < 2) {
    return ICommand::refuse(error, "Requires argument <key> (max-size, clear-ratio, clean-interval, or root-dir)");
  }
  options->arguments[1].used = true;
  key_ = config_key_from_string(options->arguments[1].text);
  if (key_ == Key::NONE) {
    return ICommand::refuse(error, "Invalid cache key\n\nExpecting 'max-size', 'clear-ratio', 'clean-interval', or 'root-dir'");
  }
  return 0;
}

// Expects key_ to be one of the three numeric keys. Both conditional chains end in max-size as the
// fallback, so a new numeric key needs its own branch in each, or its value would be read as a
// cache size.
ICommand::PrepareResult CommandCache::prepare_numeric_value(Options* options, ConstArray<char>* error) {
  const char* usage = key_ == Key::CLEAR_RATIO      ? "Requires argument <value> (clear ratio, default 0.9)"
                      : key_ == Key::CLEAN_INTERVAL ? "Requires argument <value> (clean interval in ms, default 5m)"
                                                    : "Requires argument <value> (max cache size in MiB, default 25600)";
  if (options->arguments.size <= 2) return ICommand::refuse(error, usage);
  options->arguments[2].used = true;
  ConstArray<char> text = options->arguments[2].text;
  // The parser's explanation lives in this local string, which ends with the function, so it is
  // copied into allocator_ before error points at it.
  std::string why;
  bool valid = key_ == Key::CLEAR_RATIO      ? parse_clear_ratio(text, &clear_ratio_, &why)
               : key_ == Key::CLEAN_INTERVAL ? parse_clean_interval_ms(text, &clean_interval_ms_, &why)
                                             : parse_max_size_mib(text, &max_size_mib_, &why);
  if (!valid) {
    *error = allocator_->copy_string(str(why));
    return PREPARE_FAILED;
  }
  return NEEDS_WRITE_TXN;
}

ICommand::PrepareResult CommandCache::prepare_set_value(Options* options, ConstArray<char>* error) {
  bool given = false;
  const char* usage = "";
  switch (key_) {
    case Key::CLEAR_RATIO:
    case Key::CLEAN_INTERVAL:
    case Key::MAX_SIZE:
      return prepare_numeric_value(options, error);
    case Key::ROOT_DIR:
      if (options->arguments.size > 2) {
        options->arguments[2].used = true;
        // Unlike path_, this is a view of the argument's text and not a copy, so those bytes must
        // stay valid until the write transaction has stored them.
        root_dir_ = options->arguments[2].text;
        given = true;
        // A relative root would name another folder for every working
        // directory the daemon starts in.
        if (root_dir_.size == 0 || root_dir_.data[0] != '/') {
          // An empty argument lands here as well, while a missing one gets the usage text below:
          // "/srv/cache" passes, "cache" and "" are refused.
          return ICommand::refuse(error, "Root dir must be an absolute path");
        }
      }
      usage = "Requires argument <value> (root dir string, default is db path)";
      break;
    case Key::NONE:
      break;
  }
  // Reached without a value only when root-dir came with no third argument; the numeric keys
  // returned from the switch, and prepare_key() has already refused Key::NONE.
  if (!given) return ICommand::refuse(error, usage);
  return NEEDS_WRITE_TXN;
}

// --- execute ---------------------------------------------------------------------

CommandResult CommandCache::execute() {
  switch (action_) {
    case Action::SHOW:
      // Files written or read since the last rescan count too.
      CacheManager::refresh_now();
      return show();
    case Action::CLEAN:
      CacheManager::clean();
      // An empty message makes post_execute print nothing, so a clean shows no text and exits with
      // 0.
      return {0, false, {}};
    case Action::CLEAR:
      return clear();
    case Action::STATUS:
      return status();
    case Action::RECOVER:
      return recover();
    case Action::INFO:
      CacheManager::refresh_now();
      return get_cache_info(allocator_, raw_);
    case Action::NONE:
    case Action::GET:
    case Action::SET:
      break;
  }
  // get and set do their work in the transaction forms, so arriving here with them yields the base
  // class's "Command not implemented".
  return ICommand::execute();
}

// Exactly one of three deletions runs, the narrowest request first. Each returns the number of
// bytes it freed, which is reported under the heading that belongs to it.
CommandResult CommandCache::clear() {
  const char* heading;
  uint64_t freed;
  if (unlinked_) {
    heading = "Unlinked cache files cleared: ";
    freed = CacheManager::clear_cache_unlinked();
  } else if (inos_.size > 0) {
    heading = "Selected cache files cleared: ";
    freed = CacheManager::clear_cache_inos(inos_.get());
  } else {
    // A maximum and target of 0 clear every file that may go.
    heading = "Cache cleared: ";
    freed = CacheManager::clear_cache_to_target(0, 0);
  }
  return CommandResult::success(allocator_, heading, byte_string(allocator_, freed));
}

CommandResult CommandCache::show() {
  // Starts at the default because the outcome of the read below is not checked.
  uint64_t max_mib = DriveDB::DEFAULT_MAX_CACHE_SIZE_MIB;
  // prepare() asked only for the daemon, so no transaction is handed in and show() opens its own.
  // It is read-only, so aborting it is enough to end it and loses nothing.
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  DriveDB::get_max_cache_size(txn, &max_mib);
  DriveDB::txn_abort(&txn);
  // Two figures: all that the cache files take (what du measures), and
  // the part the clean weighs against max-size (pinned files, drafts that
  // no file shows and outside files are not in it).
  const char* on_disk = byte_string(allocator_, CacheManager::get_cache_bytes_on_disk());
  const char* counted = byte_string(allocator_, CacheManager::get_cache_size());
  return CommandResult::success(allocator_, "On disk: ", on_disk, "\nCounted against max-size: ", counted, " of ",
                                max_mib, " MiB");
}

CommandResult CommandCache::status() {
  // Rescans first, as execute() does for show and info, so the share reflects current files.
  CacheManager::refresh_now();
  const Path* path = Path::from_c_string(allocator_, path_.data, '/');
  const double percentage = CacheManager::get_cached_percentage(drive_, path);
  // A negative share is the failure signal; 0 is a valid answer and is printed.
  if (percentage < 0) return CommandResult::failure("Failed to get cached percentage");
  return CommandResult::success(allocator_, percentage);
}

CommandResult CommandCache::recover() {
  // The output folder lies inside the directory being recovered. One left by an earlier run is
  // used again, and only a missing one is created.
  OSPath output = OSPath::join(allocator_, {database_directory_, str(RECOVERY_DIRECTORY_NAME)});
  if (!OSFile::dir_exists(output) && !OSFile::create_directory(output)) {
    return CommandResult::failure("Failed to create recovery output directory");
  }
  RecoverStats stats;
  recover_cache_files(database_directory_, output, &stats);
  // The code is 0 whatever the statistics hold; the summary text is what tells how much was
  // recovered.
  return {0, false, recover_summary(allocator_, stats)};
}

CommandResult CommandCache::execute_with_read_txn(DriveDB::Txn txn) {
  // The read transaction remains the caller's, so failures here use the form of failure() that
  // takes no transaction, and no branch aborts it.
  switch (key_) {
    case Key::MAX_SIZE: {
      uint64_t mib = 0;
      if (!DriveDB::get_max_cache_size(txn, &mib)) return CommandResult::failure("Failed to get max cache size");
      return CommandResult::success(allocator_, "Max cache size: ", mib, "MB");
    }
    case Key::CLEAR_RATIO: {
      double ratio = 0;
      if (!DriveDB::get_cache_clear_ratio(txn, &ratio)) return CommandResult::failure("Failed to get clear ratio");
      return CommandResult::success(allocator_, "Clear ratio: ", ratio);
    }
    case Key::CLEAN_INTERVAL: {
      int64_t ms = 0;
      if (!DriveDB::get_cache_clean_interval(txn, &ms)) return CommandResult::failure("Failed to get clean interval");
      return CommandResult::success(allocator_, "Clean interval: ", ms);
    }
    case Key::ROOT_DIR: {
      ConstArray<char> root;
      if (!DriveDB::get_cache_root_dir(txn, &root)) return CommandResult::failure("Failed to get root dir");
      // The stored bytes point into the transaction, which ends with the
      // call: the result keeps a copy.
      return CommandResult::success(allocator_, "Root dir: ", root);
    }
    case Key::NONE:
      break;
  }
  return ICommand::execute_with_read_txn(txn);
}

CommandResult CommandCache::execute_with_write_txn(DriveDB::Txn txn) {
  // This function owns the transaction, so each way out has to end it: a failed store goes through
  // failure(&txn, ...), which aborts, the refusal for the root aborts by hand, and an unknown key
  // leaves that to the base class. A failed commit uses the plain failure(), with no abort after
  // it.
  switch (key_) {
    case Key::MAX_SIZE:
      if (!DriveDB::set_max_cache_size(txn, max_size_mib_)) return CommandResult::failure(&txn, "Failed to set max cache size");
      break;
    case Key::CLEAR_RATIO:
      if (!DriveDB::set_cache_clear_ratio(txn, clear_ratio_)) return CommandResult::failure(&txn, "Failed to set clear ratio");
      break;
    case Key::CLEAN_INTERVAL:
      if (!DriveDB::set_cache_clean_interval(txn, clean_interval_ms_)) {
        return CommandResult::failure(&txn, "Failed to set clean interval");
      }
      break;
    case Key::ROOT_DIR: {
      // The files under the old root would be stranded: the next start
      // looks for them under the new one only.
      ConstArray<char> old_root;
      // With no root stored, or an empty one, the cache lies beside the database: a data_path of
      // "/srv/db/data" gives "/srv/db" as the old root.
      if (!DriveDB::get_cache_root_dir(txn, &old_root) || old_root.size == 0) {
        const OSPath database_dir = OSPath::parent(txn.db->data_path);
        old_root = ConstArray<char>(database_dir.size, database_dir.data);
      }
      // Compared without trailing slashes, so going from "/data/" to "/data" is not taken for a
      // move and skips the count, though the new spelling is still stored.
      if (without_trailing_slashes(old_root) != without_trailing_slashes(root_dir_)) {
        // old_root may point into the transaction, which is aborted before the refusal is written,
        // so the message uses this path instead.
        const OSPath old_path = OSPath::from_string(allocator_, old_root);
        CacheFilesUnderRoot found = count_cache_files(old_path);
        // The running daemon's mounts keep spare drafts under the root it
        // uses: those are not the user's drafts and move with the root.
        found.drafts -= std::min<uint64_t>(found.drafts, reserved_file_count());
        // Spare drafts have been subtracted, capped by std::min so the unsigned count cannot wrap:
        // 2 drafts with 3 reserved leave 0, while 5 leave 2 and the change is refused. One
        // remaining file of either kind is enough.
        if (found.drafts != 0 || found.others != 0) {
          // CommandResult::error() knows nothing of the transaction, so it has to be aborted here
          // or the writer lock would stay taken.
          DriveDB::txn_abort(&txn);
          return CommandResult::error(allocator_, 1, "Root dir not changed: ", found.drafts,
                                      " local drafts and ", found.others, " other cache files are under ", old_path,
                                      "; the drafts must upload first, then clear the cache (cache clear)");
        }
      }
      // The root is stored as it was typed, trailing slashes included.
      if (!DriveDB::set_cache_root_dir(txn, root_dir_)) return CommandResult::failure(&txn, "Failed to set root dir");
      break;
    }
    case Key::NONE:
      return ICommand::execute_with_write_txn(txn);
  }
  // The cache manager reads the settings again at its next clean.
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("Failed to commit txn");
  // What was stored, in the setting's own unit.
  switch (key_) {
    // The texts come from the members that were just written, not from a second read, since the
    // transaction is over by now.
    case Key::MAX_SIZE:
      return CommandResult::success(allocator_, "Cache config updated: max-size ", max_size_mib_, " MiB");
    case Key::CLEAR_RATIO:
      return CommandResult::success(allocator_, "Cache config updated: clear-ratio ", clear_ratio_);
    case Key::CLEAN_INTERVAL:
      return CommandResult::success(allocator_, "Cache config updated: clean-interval ", clean_interval_ms_, " ms");
    default:
      // Of the keys that reach this point only root-dir has no case of its own; its reply leaves
      // out the path.
      return {0, false, str("Cache config updated")};
  }
}
