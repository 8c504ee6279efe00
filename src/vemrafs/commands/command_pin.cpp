/*
 * Parses the action word and its inos in prepare, which also picks the transaction: write for add
 * and remove, read for list and stats. The writing actions are all or nothing: they do their
 * checks and row changes in the one transaction they are handed, a failing check or row change
 * aborts it, and the pins change event goes out only after a commit. The reading actions start
 * from the same list of pinned inos: one prints a line per pin, the other walks down to the files
 * and prints a table, largest first.
 */
#include "vemrafs/commands/command_pin.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "abstract/model/derive.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/inode.h"
#include "abstract/types/object.h"
#include "abstract/types/path.h"
#include "abstract/utils/byte_string.h"
#include "abstract/utils/print_table.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter.h"
#include "common/file_io/file_io.h"

namespace {

const bool pin_registered = CommandDef::define<CommandPin>("pin");

// Aborts the transaction the failing call owns and returns the error.
template <typename... Args>
CommandResult fail_in(DriveDB::Txn* txn, Allocator* allocator, const Args&... values) {
  DriveDB::txn_abort(txn);
  return CommandResult::error(allocator, 1, values...);
}

// Every entry counts as one, so a folder lists at most MAX_FOLDER_ENTRIES.
class EveryEntryCountsOne final : public EstimateDirentrySize {
 public:
  uint64_t estimate_direntry_size(ConstArray<char>) override { return 1; }
};

// The bytes that the files at and below the inos take once cached. Files
// reached twice count twice. False when an inode's attributes cannot be
// derived.
bool bytes_needed(DriveDB::Txn txn, ConstArray<uint64_t> inos, uint64_t* needed) {
  DriveDBDelegate delegate(txn);
  // Declared before the stack that allocates from it, so that it is destroyed after the stack.
  Allocator stack_arena;
  DynamicArray<uint64_t> stack(&stack_arena);
  stack.append(inos);
  EveryEntryCountsOne estimator;
  uint64_t total = 0;
  while (!stack.empty()) {
    uint64_t ino = *stack.pop_back();
    DeriveAttributes attributes;
    if (derive_attributes(delegate, ino, &attributes, Attr::TYPE) != ModelResult::SUCCESS) return false;
    if (attributes.type == Object::TYPE_TREE_NODE) {
      // This arena lives for one folder only. The child inos are copied onto the stack before it
      // goes, so a large tree does not keep all its listings in memory at once.
      Allocator listing_arena;
      DeriveEntryList entries;
      if (derive_entries(delegate, ino, 0, CommandPin::MAX_FOLDER_ENTRIES, &listing_arena, &estimator, &entries,
                         /*skip_nosync=*/false) != ModelResult::SUCCESS) {
        // A folder that cannot be listed adds nothing to the total and does not stop the count,
        // unlike an inode without attributes.
        continue;
      }
      for (const auto& entry : entries) stack.push_back(entry.second.ino);
    } else if (attributes.type == Object::TYPE_FILE_NODE) {
      // Nothing here remembers visited files, so overlapping requests raise the estimate: a folder
      // given together with a 3 MiB file inside it counts 6 MiB for that file.
      total += BlobId::get_file_size(attributes.file_blob_id);
    }
  }
  *needed = total;
  return true;
}

// One pinned file of the stats table.
struct PinnedFile {
  uint64_t ino;
  uint64_t size;
};

// The path of the inode below its drive's root, '/' between names; empty
// when it cannot be derived.
ConstArray<char> path_text(DriveDB::Txn txn, Allocator* allocator, uint64_t ino, bool* found) {
  DriveDBDelegate delegate(txn);
  Path* path = nullptr;
  *found = derive_path(delegate, ino, allocator, &path) == ModelResult::SUCCESS;
  if (!*found) return {};
  return Path::to_string(path, allocator, '/', NameSafety::ALL);
}

// Every pinned ino in ascending order; false when the table cannot be
// walked at all. A walk that fails part-way keeps what it read.
bool pinned_inos(DriveDB::Txn txn, DynamicArray<uint64_t>* out) {
  return DriveDB::get_all_pins(txn, out) != DriveDB::PinsRead::NO_CURSOR;
}

const char NO_DAEMON_TO_PIN[] =
    "No VemraFS instance is currently running.\n\nPins are added by the running daemon: start it (vemrafs start), "
    "then pin again.";

}  // namespace

ICommand::PrepareResult CommandPin::prepare(Options* options, ConstArray<char>* error) {
  const Options::Argument* word = options->arguments.size > 0 ? &options->arguments[0] : nullptr;
  if (word != nullptr) {
    const std::string_view text = to_string_view(word->text);
    if (text == "add") action_ = ADD;
    if (text == "remove") action_ = REMOVE;
    if (text == "list") action_ = LIST;
    if (text == "stats") action_ = STATS;
    options->arguments[0].used = true;
  }
  // A missing or unknown word has left action_ unchanged, so with NONE still in place the user
  // gets the list of choices.
  switch (action_) {
    case NONE:
      *error = str("Requires argument <add|remove|list|stats>");
      return PREPARE_FAILED;
    case LIST:
      if (options->arguments.size > 1) {
        options->arguments[1].used = true;
        path_ = options->arguments[1].text;
      }
      recursive_ = options->use_flag("--recursive");
      return NEEDS_READ_TXN;
    case STATS:
      return NEEDS_READ_TXN;
    case ADD:
    case REMOVE: {
      unsigned long long ino = 0;
      // Argument 0 is the action word, so the inos start at 1. The list ends at the first argument
      // that cannot be read as an ino; "add 12 x 13" collects only 12.
      for (size_t i = 1; options->use_extra_argument(i, &ino); ++i) inos_.push_back(ino);
      if (inos_.empty()) {
        *error = str("Please specify at least one ino");
        return PREPARE_FAILED;
      }
      in_daemon_ = options->ipc_connection_id != -1;
      return NEEDS_WRITE_TXN;
    }
  }
  return PREPARE_FAILED;
}

CommandResult CommandPin::execute_with_write_txn(DriveDB::Txn txn) {
  // Here only when no daemon answered: a pin needs the daemon, which knows
  // the cache's disk and fetches what is pinned.
  if (action_ == ADD && !in_daemon_) return fail_in(&txn, allocator_, NO_DAEMON_TO_PIN);
  if (action_ == ADD) return add(allocator_, txn, inos_);
  // Removing needs neither disk space nor a fetch, so unlike adding it also runs without the
  // daemon.
  if (action_ == REMOVE) return remove(allocator_, txn, inos_);
  return ICommand::execute_with_write_txn(txn);
}

CommandResult CommandPin::execute_with_read_txn(DriveDB::Txn txn) {
  if (action_ == LIST) return list(allocator_, txn);
  if (action_ == STATS) return stats(allocator_, txn);
  return ICommand::execute_with_read_txn(txn);
}

CommandResult CommandPin::add(Allocator* allocator, DriveDB::Txn txn, ConstArray<uint64_t> inos) {
  uint64_t free_bytes = 0;
  if (!FileIO::get_available_disk_space(&free_bytes)) {
    return fail_in(&txn, allocator, "err: Failed to get available disk space to pin.");
  }
  // Tested apart from the comparison below, which would let a request needing 0 bytes through on a
  // full disk, because 0 < 0 is false.
  if (free_bytes == 0) return fail_in(&txn, allocator, "err: zero disk space available to pin.");
  // An unknown ino is named as such rather than failing the space count.
  for (uint64_t ino : inos) {
    if (DriveDB::lookup_inode(txn, ino, allocator) == nullptr) {
      return fail_in(&txn, allocator, "err: ino (", ino, ") not found");
    }
  }
  uint64_t needed = 0;
  if (!bytes_needed(txn, inos, &needed)) return fail_in(&txn, allocator, "err: failed to derive attributes");
  // Needing exactly the free space is still accepted. The message shifts bytes by 20 to get whole
  // MiB, rounding down: 11,010,048 bytes (10.5 MiB) print as 10.
  if (free_bytes < needed) {
    return fail_in(&txn, allocator, "err: insufficient disk space to pin (need ", needed >> 20, "MiB, have ",
                   free_bytes >> 20, "MiB free)");
  }
  // Rows are written only after every ino has passed the checks. If one insert fails, the abort
  // also drops the pins added before it.
  for (uint64_t ino : inos) {
    if (!DriveDB::add_pin(txn, ino)) return fail_in(&txn, allocator, "err: failed to add pin for ino ", ino);
  }
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("err: failed to commit transaction");
  // Dispatched after the commit, so a listener that reads the pins in a transaction of its own
  // finds the new rows.
  EventEmitterBase::get(PINS_CHANGE)->dispatch_event({});
  return {};
}

CommandResult CommandPin::remove(Allocator* allocator, DriveDB::Txn txn, ConstArray<uint64_t> inos) {
  // Lookup and removal alternate here, so an unknown ino may turn up after earlier pins were
  // removed; the abort in fail_in brings those back.
  for (uint64_t ino : inos) {
    if (DriveDB::lookup_inode(txn, ino, allocator) == nullptr) {
      return fail_in(&txn, allocator, "err: ino (", ino, ") not found");
    }
    if (!DriveDB::remove_pin(txn, ino)) return fail_in(&txn, allocator, "err: failed to remove pin for ino ", ino);
  }
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("err: failed to commit transaction");
  EventEmitterBase::get(PINS_CHANGE)->dispatch_event({});
  return {};
}

CommandResult CommandPin::list(Allocator* allocator, DriveDB::Txn txn) {
  DynamicArray<uint64_t> pins(allocator);
  if (!pinned_inos(txn, &pins)) return CommandResult::failure("err: failed to open pins iterator");
  DynamicArray<char> text(allocator);
  for (uint64_t ino : pins) {
    const INode* inode = DriveDB::lookup_inode(txn, ino, allocator);
    // A pin whose inode, drive or path cannot be found is left out of the list, and the remaining
    // pins are still printed.
    if (inode == nullptr) continue;
    const DriveState* drive = DriveDB::lookup_drive(txn, inode->drive, allocator);
    if (drive == nullptr) continue;
    bool found = false;
    ConstArray<char> path = path_text(txn, allocator, ino, &found);
    if (!found) continue;
    // The separator goes before each line but the first, so the text has no line end of its own. A
    // written line holds at least the ':', which makes the empty test reliable.
    if (!text.empty()) text.push_back('\n');
    text.append(drive->remote_uri.get());
    text.push_back(':');
    text.append(path);
  }
  return {0, false, text};
}

CommandResult CommandPin::stats(Allocator* allocator, DriveDB::Txn txn) {
  DynamicArray<uint64_t> stack(allocator);
  if (!pinned_inos(txn, &stack)) return CommandResult::failure("err: failed to open pins iterator");

  DynamicArraySet<BlobId, BlobId::Compare> seen(allocator);
  DynamicArray<PinnedFile> files(allocator);
  while (!stack.empty()) {
    uint64_t ino = *stack.pop_back();
    const INode* inode = DriveDB::lookup_inode(txn, ino, allocator);
    if (inode == nullptr) continue;
    const Object* object = DriveDB::lookup_object(txn, inode->object_base, allocator);
    if (object == nullptr) continue;
    const uint8_t type = Object::type_of(object);
    if (type == Object::TYPE_FILE_NODE) {
      const BlobId blob = ObjectFile::blob_of(object);
      // Files with the same blob share one row and count once in the total: two pinned copies of a
      // 4 MiB file add 4 MiB, not 8. The row shows the path of whichever was popped first. This
      // also covers a file reached both by its own pin and through a pinned folder.
      if (seen.find(blob) != seen.end()) continue;
      seen.set(blob);
      files.push_back({ino, BlobId::get_file_size(blob)});
    } else if (type == Object::TYPE_TREE_NODE) {
      for (const INode::EntryIno& entry : inode->entries_to_inos) stack.push_back(entry.second);
    }
  }
  // Largest first; the stable sort keeps files of equal size in the order the walk met them.
  std::stable_sort(files.begin(), files.end(),
                   [](const PinnedFile& a, const PinnedFile& b) { return a.size > b.size; });

  PrintTable table;
  table.col("Pinned file").col("Size").end_row();
  uint64_t total = 0;
  for (const PinnedFile& file : files) {
    bool found = false;
    ConstArray<char> path = path_text(txn, allocator, file.ino, &found);
    // A file without a derivable path keeps its row, shown as "?", so that the rows still add up
    // to the total.
    table.col(found ? path : str("?"), 0).col(byte_string(allocator, file.size)).end_row();
    total += file.size;
  }
  table.end_row();
  // Large enough for the label: 7 characters before the number, at most 11 for a 32-bit int, 7
  // after it and the closing zero make 26.
  char label[48];
  std::snprintf(label, sizeof label, "TOTAL (%d files)", static_cast<int>(files.size));
  table.col(label).col(byte_string(allocator, total));
  // The printer ends the text itself.
  ConstArray<char> text = table.to_string(allocator);
  // Only the view gets shorter; the buffer is not changed. The size test comes first because an
  // empty text has no last character to read.
  if (!text.empty() && text.data[text.size - 1] == '\n') --text.size;
  return {0, false, text};
}
