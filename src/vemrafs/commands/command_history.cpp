/*
 * Three read-only commands that answer questions about a drive's commits. Each one's prepare turns
 * the arguments into member fields and asks for a read transaction; execute_with_read_txn then
 * works from those fields alone, so prepare must have succeeded first. list-commits walks parent
 * links from the local head and returns text, get-history prints a table itself and returns an
 * empty result, and diff returns a packed patch. Only diff has a second half: its post_execute
 * checks the returned bytes, unpacks them and dumps the patch.
 */
#include "vemrafs/commands/command_history.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include "abstract/model/object_history.h"
#include "abstract/model/tree_diff.h"
#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"
#include "abstract/types/path.h"
#include "abstract/utils/mailbox.h"
#include "abstract/utils/print_table.h"
#include "common/db/drive_db_delegate.h"
#include "vemrafs/commands/time_text.h"

namespace {

// The chain stops at the first define that gives false, and the commands after it are then not
// registered.
const bool history_registered = CommandDef::define<CommandListCommits>("list-commits") &&
                                CommandDef::define<CommandGetHistory>("get-history") &&
                                CommandDef::define<CommandDiff>("diff");

constexpr const char* LIST_COMMITS_USAGE = "Usage: list-commits <drive_num> <interval_minutes> <start_time> <end_time>";
constexpr const char* GET_HISTORY_USAGE =
    "Prints out all commits that have changed an object.\nUsage:\n\n    vemrafs get-history <drive_num> <path>\n";
constexpr const char* DIFF_USAGE = "Requires arguments <from> <to>";

// The text as a signed 64-bit decimal number of seconds, in milliseconds;
// false unless the whole text is such a number and the product fits.
bool parse_seconds_as_ms(ConstArray<char> text, int64_t* ms) {
  int64_t seconds = 0;
  const char* end = text.data + text.size;
  // from_chars takes a leading '-' but neither '+' nor spaces, and reports a number too big for 64
  // bits as an error. "12x" converts but stops before the end, so it is refused as well.
  auto [stop, error] = std::from_chars(text.data, end, seconds);
  if (text.empty() || error != std::errc() || stop != end) return false;
  // "-5" gives -5000. 9223372036854776 fits as seconds but not once multiplied by 1000, so it is
  // refused; *ms then holds a wrapped value and must not be read.
  return !__builtin_mul_overflow(seconds, CommandListCommits::MS_PER_SECOND, ms);
}

// The two author fields of a list-commits line, from the commit's first
// author: the display name, or else the address, or else the text as
// stored ("unknown" when there is no author); then the user name, the
// address's local part, in every line whose author has an address (empty
// only without one).
void author_fields(Allocator* allocator, const ObjectCommit* commit, std::string* first, std::string* second) {
  if (commit->authors.size == 0) {
    *first = "unknown";
    // The caller reuses both strings from commit to commit, so without this the previous commit's
    // user name would show up here.
    second->clear();
    return;
  }
  ConstArray<char> author = commit->authors[0].get();
  Mailbox mailbox;
  if (parse_mailbox(allocator, author, &mailbox) && !mailbox.display_name.empty()) {
    *first = to_string_view(mailbox.display_name);
    *second = to_string_view(mailbox.local_part);
  } else if (parse_mailbox(allocator, author, &mailbox) && !mailbox.address.empty()) {
    *first = to_string_view(mailbox.address);
    *second = to_string_view(mailbox.local_part);
  } else {
    *first = to_string_view(author);
    second->clear();
  }
}

}  // namespace

// --- list-commits ------------------------------------------------------------

ICommand::PrepareResult CommandListCommits::prepare(Options* options, ConstArray<char>* error) {
  unsigned long long interval_minutes = 0;
  ConstArray<char> start;
  ConstArray<char> end;
  // The times are parsed only once all four arguments have been taken, and any failure along the
  // chain gives the same usage text.
  if (!options->use_extra_argument(0, &drive_) || !options->use_extra_argument(1, &interval_minutes) ||
      !options->use_extra_argument(2, &start) || !options->use_extra_argument(3, &end) ||
      !parse_seconds_as_ms(start, &start_ms_) || !parse_seconds_as_ms(end, &end_ms_)) {
    return refuse(error, LIST_COMMITS_USAGE);
  }
  // An interval longer than any time span keeps only the newest commit.
  constexpr uint64_t MAX_MINUTES = std::numeric_limits<int64_t>::max() / MS_PER_MINUTE;
  // The comparison comes before the cast and the product, so neither can overflow: the limit is
  // 153722867280912 minutes, and anything above it becomes the largest int64_t.
  interval_ms_ = interval_minutes > MAX_MINUTES ? std::numeric_limits<int64_t>::max()
                                                : static_cast<int64_t>(interval_minutes) * MS_PER_MINUTE;
  // Equal times are accepted. Both bounds are in milliseconds, so an end of 100 leaves out a
  // commit made at 100500 ms, although that one would print as 100.
  if (end_ms_ < start_ms_) return refuse(error, "start_time must be <= end_time");
  return NEEDS_READ_TXN;
}

CommandResult CommandListCommits::execute_with_read_txn(DriveDB::Txn txn) {
  const DriveState* drive = DriveDB::lookup_drive(txn, drive_, allocator_);
  if (drive == nullptr) return CommandResult::failure("Drive not found");
  // A drive without commits is a success with a message, unlike a missing drive.
  if (ObjectIdV1::equal(drive->local_head, OBJECT_NONE)) return {0, false, str("No commits found in drive\n")};

  DynamicArray<char> lines(allocator_);
  bool kept_any = false;
  int64_t last_kept = 0;
  std::string name, detail;
  ObjectIdV1 at = drive->local_head;
  while (true) {
    const ObjectCommit* commit = as_commit(DriveDB::lookup_object(txn, at, allocator_));
    // One link of the chain that yields no commit fails the whole command, and the lines gathered
    // so far are dropped.
    if (commit == nullptr) {
      return CommandResult::error(allocator_, 1, "Failed to lookup commit: ", ObjectIdV1::to_string(allocator_, at));
    }
    const int64_t t = commit->time_created;
    // The gap is measured from the last line kept, not from the last commit seen. With 10 minutes
    // (600000 ms), commits at 3000000, 2700000 and 2400000 ms keep the first and the third: the
    // second is only 300000 ms away. Skipped commits leave last_kept alone.
    if (start_ms_ <= t && t <= end_ms_ && (!kept_any || last_kept - t >= interval_ms_)) {
      author_fields(allocator_, commit, &name, &detail);
      const std::string id(to_string_view(ObjectIdV1::to_string(allocator_, at)));
      // snprintf cuts a long line to fit and still ends it with a zero; the line end is appended
      // outside the buffer, so a cut line keeps its own. The seconds round toward zero: -1500 ms
      // prints as -1.
      char line[LINE_BUFFER_BYTES];
      // Signed: a commit may be dated before 1970.
      std::snprintf(line, sizeof line, "%s, %s, %s, %lld", id.c_str(), name.c_str(), detail.c_str(),
                    static_cast<long long>(t / MS_PER_SECOND));
      lines.append(str(line));
      lines.push_back('\n');
      kept_any = true;
      last_kept = t;
    }
    // The first commit dated before start ends the walk, so its ancestors are not looked at,
    // whatever their dates. This test must follow the one above, as the root commit can itself be
    // a line.
    if (t < start_ms_ || ObjectIdV1::equal(commit->parent, OBJECT_NONE)) break;
    at = commit->parent;
  }
  // When no commit lies in the range, the text is empty and the code is still 0.
  return {0, false, lines};
}

// --- get-history -------------------------------------------------------------

ICommand::PrepareResult CommandGetHistory::prepare(Options* options, ConstArray<char>* error) {
  if (!options->use_extra_argument(0, &drive_)) return refuse(error, GET_HISTORY_USAGE);
  if (!options->use_extra_argument(1, &path_)) return refuse(error, "Requires second argument <path>");
  return NEEDS_READ_TXN;
}

std::string CommandGetHistory::change_names(uint8_t flags) {
  // The order of this table sets the order of the output, and a flag bit without a row here is
  // silently left out.
  static const struct {
    uint8_t bit;
    const char* name;
  } NAMES[] = {
      {ObjectHistory::CREATE, "CREATE"},           {ObjectHistory::DELETE, "DELETE"},
      {ObjectHistory::UPDATE_METADATA, "UPDATE_METADATA"}, {ObjectHistory::UPDATE_CONTENT, "UPDATE_CONTENT"},
      {ObjectHistory::RENAME, "RENAME"},           {ObjectHistory::MOVE, "MOVE"},
  };
  std::string text;
  for (const auto& name : NAMES) {
    if ((flags & name.bit) == 0) continue;
    if (!text.empty()) text += '|';
    text += name.name;
  }
  return text;
}

CommandResult CommandGetHistory::execute_with_read_txn(DriveDB::Txn txn) {
  // The splitter reads a zero-terminated text; copy_string adds the zero.
  const Path* path = Path::from_c_string(allocator_, allocator_->copy_string(path_).data, '/');
  const DriveState* drive = DriveDB::lookup_drive(txn, drive_, allocator_);
  // A missing drive is not refused here but goes on as a head of OBJECT_NONE.
  const ObjectIdV1 head = drive != nullptr ? drive->local_head : OBJECT_NONE;

  ObjectHistory history{};
  // This value stands when the path could not be parsed, so that case ends in the same error as a
  // failed history lookup.
  ModelResult result = ModelResult::OBJECT_NOT_FOUND;
  if (path != nullptr) {
    DriveDBDelegate delegate(txn);
    result = compute_object_history(allocator_, delegate, OBJECT_NONE, head, head, path, &history);
  }
  if (result != ModelResult::SUCCESS) {
    return CommandResult::error(allocator_, 1, "Failed to get object history from path:", path_);
  }

  PrintTable table;
  table.col("Time").col("Path").col("Changes").col("Object ID").col("Commit ID");
  for (const ObjectHistory::Change& change : history.changes) {
    // Closes the row before it, which on the first pass is the headings.
    table.end_row();
    table.col(local_time_text(change.time).c_str());
    if (change.path != nullptr) {
      table.col(Path::to_string(change.path, allocator_, '/', NameSafety::ALL), 0);
    } else {
      // The empty cell keeps the later columns under their headings.
      table.col("");
    }
    table.col(change_names(change.flags).c_str())
        .col(ObjectIdV1::to_string_short(allocator_, change.object_id), 0)
        .col(ObjectIdV1::to_string(allocator_, change.commit_id), 0);
  }
  table.print();
  return {0, true, {}};
}

// --- diff --------------------------------------------------------------------

ICommand::PrepareResult CommandDiff::prepare(Options* options, ConstArray<char>* error) {
  ConstArray<char> from;
  ConstArray<char> to;
  // The single & makes both calls run even when the first argument is missing; && would skip the
  // second.
  const bool given = options->use_extra_argument(0, &from) & options->use_extra_argument(1, &to);
  if (!given || !ObjectIdV1::from_string(&from_, from) || !ObjectIdV1::from_string(&to_, to)) {
    return refuse(error, DIFF_USAGE);
  }
  return NEEDS_READ_TXN;
}

CommandResult CommandDiff::execute_with_read_txn(DriveDB::Txn txn) {
  const ObjectCommit* from = as_commit(DriveDB::lookup_object(txn, from_, allocator_));
  if (from == nullptr) return CommandResult::failure("Invalid commit provided for <from>");
  const ObjectCommit* to = as_commit(DriveDB::lookup_object(txn, to_, allocator_));
  if (to == nullptr) return CommandResult::failure("Invalid commit provided for <to>");

  Patch patch = PATCH_NONE;
  int result;
  {
    DriveDBDelegate delegate(txn);
    result = tree_diff(allocator_, delegate, from->root, to->root, &patch, nullptr, TreeDiffStyle::NORMAL);
  }
  // tree_diff answers with a plain int, zero for success; other values are read as a ModelResult
  // to get their text.
  if (result != 0) return CommandResult::failure(model_result_to_string(static_cast<ModelResult>(result)));
  // Packing puts the patch into one block of bytes, which can be handed on as a message.
  const PatchPacked* packed = patch_pack(allocator_, patch);
  return {0, true, {PatchPacked::size_of(packed), reinterpret_cast<const char*>(packed)}};
}

int CommandDiff::post_execute(bool aborted, const CommandResult& result) {
  // Failures from execute_with_read_txn are text with a nonzero code, so they leave here and are
  // never read as a patch.
  if (aborted || result.code != 0 || !result.binary) return ICommand::post_execute(aborted, result);
  // The bytes may have come over IPC: aligned and checked before they are
  // read as a record.
  void* copy = allocator_->alloc(result.message.size);
  // An empty message may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (result.message.size != 0) std::memcpy(copy, result.message.data, result.message.size);
  ConstArray<unsigned char> bytes{result.message.size, static_cast<const unsigned char*>(copy)};
  const auto* packed = static_cast<const PatchPacked*>(copy);
  // The size test must come first: is_valid may read the record's fixed fields, which a shorter
  // message would not hold.
  if (bytes.size < sizeof(PatchPacked) || !PatchPacked::is_valid(packed, bytes)) {
    return ICommand::post_execute(aborted, CommandResult::failure("The patch received is not valid"));
  }
  Patch::dump(patch_unpack(allocator_, packed), "PATCH DUMP");
  // The code is 0 here, since any other value left at the top.
  return result.code;
}
