#include "vemrafs/commands/command_lookup.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "abstract/model/derive.h"
#include "abstract/types/inode.h"
#include "abstract/types/path.h"
#include "abstract/utils/name_safety.h"
#include "common/db/drive_db_delegate.h"

namespace {

const bool lookup_registered = CommandDef::define<CommandLookup>("fs:lookup");

void append(DynamicArray<char>* out, ConstArray<char> text) { out->append(text); }

// A stored name as it is, unless it holds a control character: then in
// the form the mount shows it (a line feed as "^{0a}"). Printed as it is,
// a line feed would end the path's line, and every later path of the batch
// would take the answer of the one before.
ConstArray<char> printable_name(Allocator* allocator, ConstArray<char> stored) {
  for (uint64_t i = 0; i < stored.size; ++i) {
    const auto byte = static_cast<unsigned char>(stored.data[i]);
    if (byte < 0x20 || byte == 0x7F) return name_unsafe_to_safe(allocator, stored, NameSafety::UNICODE);
  }
  return stored;
}

// The answer's line for a path that names nothing: inode 0, not pinned.
constexpr char MISSING_PATH_LINE[] = "0 0";

}  // namespace

ICommand::PrepareResult CommandLookup::prepare(Options* options, ConstArray<char>* error) {
  if (!options->use_extra_argument(0, &drive_)) {
    *error = str("Requires arguments <drive_number> <path>...");
    return PREPARE_FAILED;
  }
  if (options->arguments.size < 2) {
    *error = str("Requires at least one path");
    return PREPARE_FAILED;
  }
  for (uint64_t i = 1; i < options->arguments.size; ++i) {
    options->arguments[i].used = true;
    paths_.push_back(options->arguments[i].text);
  }
  return NEEDS_READ_TXN;
}

bool CommandLookup::resolve(DriveDB::Txn txn, Allocator* allocator, uint64_t root_ino, ConstArray<char> path,
                            uint64_t* ino, DynamicArray<char>* stored_names) {
  // The splitter reads a zero-terminated text; copy_string adds the zero.
  const Path* components = Path::from_c_string(allocator, allocator->copy_string(path).data, '/');
  if (components == nullptr) return false;
  DriveDBDelegate delegate(txn);
  uint64_t current = root_ino;
  bool first = true;
  for (const RelArray<char>& component : components->components) {
    ConstArray<char> stored;
    uint64_t child = 0;
    if (derive_entry_ino(delegate, current, component.get(), &child, /*case_insensitive=*/true, nullptr, &stored) !=
        ModelResult::SUCCESS) {
      return false;
    }
    if (stored_names != nullptr) {
      if (!first) append(stored_names, str("/"));
      append(stored_names, printable_name(allocator, stored));
    }
    first = false;
    current = child;
  }
  *ino = current;
  return true;
}

PinState CommandLookup::pin_state(DriveDB::Txn txn, Allocator* allocator, uint64_t ino) {
  if (DriveDB::lookup_pin(txn, ino, allocator) != nullptr) return PinState::PINNED;
  uint64_t current = ino;
  for (int step = 0; step < MAX_PIN_STATE_STEPS; ++step) {
    const INode* inode = DriveDB::lookup_inode(txn, current, allocator);
    if (inode == nullptr || inode->parent_ino == 0 || inode->parent_ino == current) return PinState::NOT_PINNED;
    if (DriveDB::lookup_pin(txn, inode->parent_ino, allocator) != nullptr) return PinState::INHERITED;
    current = inode->parent_ino;
  }
  return PinState::NOT_PINNED;
}

CommandResult CommandLookup::execute_with_read_txn(DriveDB::Txn txn) {
  const DriveState* drive = DriveDB::lookup_drive(txn, drive_, allocator_);
  if (drive == nullptr) return CommandResult::failure("Drive not found");
  if (drive->root_ino == 0) return CommandResult::failure("Drive has no root inode");

  DynamicArray<char> text(allocator_);
  DynamicArray<char> names(allocator_);
  for (uint64_t i = 0; i < paths_.size; ++i) {
    if (i > 0) append(&text, str("\n"));
    names.clear();
    uint64_t ino = 0;
    if (!resolve(txn, allocator_, drive->root_ino, paths_[i], &ino, &names)) {
      append(&text, str(MISSING_PATH_LINE));
      continue;
    }
    char head[48];
    int n = std::snprintf(head, sizeof head, "%" PRIu64 " %u ", ino,
                          static_cast<unsigned>(pin_state(txn, allocator_, ino)));
    append(&text, {static_cast<uint64_t>(n), head});
    append(&text, names);
  }
  return {0, false, text};
}

int CommandLookup::post_execute(bool aborted, const CommandResult& result) {
  if (aborted || result.code != 0) return ICommand::post_execute(aborted, result);
  std::printf("%.*s\n", static_cast<int>(result.message.size), result.message.data);
  // The answer keeps one line per path for the callers that read it whole;
  // a shell asks the exit status whether every path was found.
  std::string_view lines(result.message.data, result.message.size);
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    if (lines.substr(0, end) == MISSING_PATH_LINE) return 1;
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  return 0;
}
