// info of the "cache" command: every cache file of the cache manager's
// state, the uploads that have no cache file and the pinned inodes, each
// listed once in one of four tables.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "abstract/model/derive.h"
#include "abstract/types/path.h"
#include "abstract/utils/byte_string.h"
#include "abstract/utils/print_table.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/reserved_files.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/commands/command_arena.h"
#include "vemrafs/commands/command_cache.h"
#include "vemrafs/global.h"

namespace {

// Scratch of one info call: the rows, the paths and the drive texts.
constexpr uint64_t INFO_ARENA_RESERVATION = uint64_t{8} << 20;
// A CacheInfoTable value cast to int indexes both this array and tables_, so the titles must stay
// in the enum's order.
constexpr int TABLE_COUNT = 4;
constexpr const char* TABLE_TITLES[TABLE_COUNT] = {"Unlinked (clear with --unlinked)", "Safe to clear", "In use",
                                                   "Pinned"};
constexpr const char* UNKNOWN = "?";
// Serves as a kind and as a reason; collect_cache_files recognizes the kind by its text and
// replaces the plain reason with one that has a percentage.
constexpr const char* UPLOADING = "uploading";

// One line of info.
struct Row {
  // Points at a string literal, so it needs no copy in the arena; only the raw output prints it.
  const char* kind;
  uint64_t ino;                // 0 when none
  int64_t size;                // bytes on disk: the sort key and the Size column
  int64_t file_size;
  // For a cache file this stays 0 unless its kind is "uploading".
  int64_t uploaded;
  int64_t time_modified;       // content modification, ms; 0 when unknown
  ConstArray<char> drive_uri;  // "?" when unknown
  ConstArray<char> path;       // "?" when unknown
  ConstArray<char> reason;
};

// Largest first; equal sizes in no particular order.
struct RowSizeCompare {
  // The comparison has to be strict: with >= two equal sizes would each sort before the other,
  // which std::sort does not allow.
  bool operator()(const Row& a, const Row& b) const { return a.size > b.size; }
};

// "uploading N%" of uploaded out of size (integer share; 0 for no size).
ConstArray<char> uploading_reason(Allocator* allocator, int64_t uploaded, int64_t size) {
  // Multiplying before dividing keeps the share from being cut to 0: 3 of 8 bytes give 300 / 8 =
  // 37.
  const int64_t percent = size < 1 ? 0 : uploaded * 100 / size;
  char text[48];
  // The longest result has 10 + 11 + 1 = 22 characters, so it is not truncated and the return
  // value is the text's real length.
  const int length = std::snprintf(text, sizeof text, "uploading %d%%", static_cast<int>(percent));
  return allocator->copy_string({static_cast<uint64_t>(length), text});
}

// The bytes of a transfer's chunks that finished uploading.
int64_t transfer_uploaded_bytes(const BlobTransferState* transfer) {
  int64_t uploaded = 0;
  ConstArray<ChunkState> chunks = transfer->chunk_states.get();
  for (uint64_t chunk = 0; chunk < chunks.size; ++chunk) {
    if (chunks[chunk] != ChunkState::UPLOAD_DONE) continue;
    const uint64_t begin = chunk * CACHE_CHUNK_SIZE;
    // A chunk that begins at or past the end holds no bytes of the file; beyond the end, the
    // unsigned subtraction below would wrap to a huge number.
    if (begin >= transfer->file_size) continue;
    // The last chunk counts only up to the end of the file: with a size of two and a half chunks,
    // chunk 2 adds half a chunk.
    uploaded += static_cast<int64_t>(std::min(transfer->file_size, begin + CACHE_CHUNK_SIZE) - begin);
  }
  return uploaded;
}

// What one info call reads: the transaction, the arena, and the drive
// texts it has looked up.
class InfoCollector {
 public:
  InfoCollector(DriveDB::Txn txn, Allocator* allocator)
      : txn_(txn), allocator_(allocator), delegate_(txn), drive_uris_(allocator) {
    // The array's elements start out default-constructed, so each table gets the arena here,
    // before the first add.
    for (DynamicArray<Row>& rows : tables_) rows = DynamicArray<Row>(allocator);
  }

  void collect_cache_files();
  void collect_uploads_without_cache_file();
  void collect_pins();
  ConstArray<char> render(bool raw);

 private:
  struct DriveUri {
    uint32_t drive;
    ConstArray<char> uri;
  };

  // The drive's remote URI, "?" when the drive or its URI is missing.
  ConstArray<char> drive_uri(uint32_t drive);
  int64_t time_content_modified(uint64_t ino);
  // Fills ino, path, drive and time from the first referencing inode that
  // has a path; false when none has.
  bool locate(const CacheFileInfo& info, Row* row);
  void add(CacheInfoTable table, const Row& row) { tables_[static_cast<int>(table)].push_back(row); }
  void render_table(int table, DynamicArray<char>* out);

  DriveDB::Txn txn_;
  Allocator* allocator_;
  // Reads through txn_, so the transaction has to stay open for as long as the collector is used.
  DriveDBDelegate delegate_;
  // Memo of drive_uri, searched from the front. A drive without a URI is remembered too, as "?",
  // so each number is looked up once per call.
  DynamicArray<DriveUri> drive_uris_;
  DynamicArray<Row> tables_[TABLE_COUNT];
};

ConstArray<char> InfoCollector::drive_uri(uint32_t drive) {
  for (const DriveUri& known : drive_uris_) {
    if (known.drive == drive) return known.uri;
  }
  ConstArray<char> uri = str(UNKNOWN);
  if (const DriveState* state = DriveDB::lookup_drive(txn_, drive, allocator_)) {
    // The record is a view into the transaction; the rows outlive it.
    if (!state->remote_uri.get().empty()) uri = allocator_->copy_string(state->remote_uri.get());
  }
  drive_uris_.push_back({drive, uri});
  return uri;
}

int64_t InfoCollector::time_content_modified(uint64_t ino) {
  DeriveAttributes attributes{};
  // Inode 0 stands for none and is answered before anything is derived; a failed derivation gives
  // the same 0, which a row takes as unknown.
  if (ino == 0 || derive_attributes(delegate_, ino, &attributes, Attr::TIME_CONTENT_MODIFIED) != ModelResult::SUCCESS) {
    return 0;
  }
  return attributes.time_content_modified;
}

bool InfoCollector::locate(const CacheFileInfo& info, Row* row) {
  for (uint64_t ino : info.ino_refs) {
    Path* path = nullptr;
    if (derive_path(delegate_, ino, allocator_, &path) != ModelResult::SUCCESS) continue;
    row->ino = ino;
    row->path = Path::to_string(path, allocator_, '/', NameSafety::ALL);
    const INode* inode = DriveDB::lookup_inode(txn_, ino, allocator_);
    // A missing inode record costs the row only its drive text; the path found above still counts
    // as located.
    row->drive_uri = inode ? drive_uri(inode->drive) : str(UNKNOWN);
    row->time_modified = time_content_modified(ino);
    // Stopping at the first usable inode gives a blob that several inodes share a single row.
    return true;
  }
  return false;
}

// Works in two passes: the first gathers the blobs to list, so that the cache manager can filter
// them all at once, and the second gathers the facts about each blob and lets place_cache_file
// choose its table.
void InfoCollector::collect_cache_files() {
  CacheState* state = CacheManager::state;
  DynamicArray<BlobId> present(allocator_);
  for (const auto& [blob, info] : state->cache_files) {
    // A mount's spare drafts are not the user's files.
    if (info->found && !reserved_file_is(blob)) present.push_back(blob);
  }
  ConstArray<CacheManager::Candidate> clearable =
      CacheManager::filter_clearable_blob_candidates(allocator_, present.get());
  uint64_t next_clearable = 0;  // both lists are in map order

  for (const BlobId& blob : present) {
    // The key was taken from this same map, which must not lose entries between the two passes,
    // since at() throws for a missing key.
    const CacheFileInfo& info = *state->cache_files.at(blob);
    Row row{};
    row.size = static_cast<int64_t>(info.bytes_on_disk_estimate);
    row.file_size = static_cast<int64_t>(info.size);
    row.drive_uri = str(UNKNOWN);
    row.path = str(UNKNOWN);

    CacheFileFacts facts{};
    facts.has_path = locate(info, &row);
    // Walks both lists in step. With A, B, C present and A, C clearable, A matches and moves the
    // index on, B differs from C and leaves it, then C matches. If the orders differed, the index
    // would stick at the first entry missed and later clearable files would be shown as in use.
    facts.clearable = next_clearable < clearable.size && BlobId::equal(*clearable[next_clearable].blob, blob);
    if (facts.clearable) ++next_clearable;
    facts.draft = BlobId::is_draft(blob);
    facts.has_transfer = global::transfers.count(blob) != 0;
    facts.pinned = CacheState::is_pinned(state, blob);
    // Worked out only for a file without a path, the one case in which place_cache_file reads it;
    // the short circuit spares the other files these look-ups.
    facts.still_needed = !facts.has_path && (CacheState::is_in_transfers(state, blob) ||
                                             CacheManager::has_active_read(blob) ||
                                             BlobRelations::exists_in_tree(delegate_, blob));

    const CacheFilePlace place = place_cache_file(facts);
    // A file held only by a pin gets no row here, because collect_pins accounts for it under the
    // pinned inode.
    if (!place.listed) continue;
    row.kind = place.kind;
    if (std::strcmp(place.kind, UPLOADING) == 0) {
      row.uploaded = static_cast<int64_t>(info.bytes_uploaded);
      row.reason = uploading_reason(allocator_, row.uploaded, row.file_size);
    } else {
      row.reason = str(place.reason);
    }
    add(place.table, row);
  }
}

// Complements collect_cache_files: a transfer whose blob has a found cache file is skipped here,
// so that no upload is listed twice.
void InfoCollector::collect_uploads_without_cache_file() {
  for (const auto& [blob, box] : global::transfers) {
    const BlobTransferState* transfer = box.get();
    if (!transfer->is_local || transfer->status == BlobTransferState::FINISHED) continue;
    auto file = CacheManager::state->cache_files.find(blob);
    // An entry that is in the map but not marked found counts as no cache file, the same test the
    // first collector uses.
    if (file != CacheManager::state->cache_files.end() && file->second->found) continue;
    const bool deleted = transfer->is_unlinked != 0;
    // size, ino and time_modified stay 0: the row takes no disk space, so it raises the file count
    // of the TOTAL line but not its bytes.
    Row row{};
    row.kind = deleted ? "deleted" : UPLOADING;
    row.file_size = static_cast<int64_t>(transfer->file_size);
    row.uploaded = transfer_uploaded_bytes(transfer);
    row.drive_uri = drive_uri(transfer->drive_number);
    row.path = str(deleted ? "(deleted)" : UNKNOWN);
    row.reason = uploading_reason(allocator_, row.uploaded, row.file_size);
    add(CacheInfoTable::IN_USE, row);
  }
}

// Builds a row for each pinned inode from the totals kept in its stats, not from single cache
// files. A pin whose inode is not held in the state, or whose path cannot be derived, is left out.
void InfoCollector::collect_pins() {
  CacheState* state = CacheManager::state;
  for (uint64_t ino : state->pins) {
    auto held = state->inodes.find(ino);
    if (held == state->inodes.end()) continue;
    Path* path = nullptr;
    if (derive_path(delegate_, ino, allocator_, &path) != ModelResult::SUCCESS) continue;
    const INodeInfo* info = held->second.get();
    Row row{};
    row.kind = "pin";
    row.ino = ino;
    row.size = info->stats.pinned_bytes_on_disk;
    row.file_size = info->stats.pinned_file_size;
    row.time_modified = time_content_modified(ino);
    row.drive_uri = drive_uri(info->drive);
    row.path = Path::to_string(path, allocator_, '/', NameSafety::ALL);
    row.reason = str("");
    add(CacheInfoTable::PINNED, row);
  }
}

void InfoCollector::render_table(int table, DynamicArray<char>* out) {
  // Only the "In use" table has a third column; the reasons of the other tables' rows are not
  // shown.
  const bool with_reason = table == static_cast<int>(CacheInfoTable::IN_USE);
  PrintTable print;
  print.col(TABLE_TITLES[table]).col("Size");
  if (with_reason) print.col("Reason");
  print.end_row();
  uint64_t total = 0;
  for (const Row& row : tables_[table]) {
    print.col(row.path, 0).col(byte_string(allocator_, static_cast<uint64_t>(row.size)));
    if (with_reason) print.col(row.reason, 0);
    print.end_row();
    total += static_cast<uint64_t>(row.size);
  }
  print.end_row();  // the empty row before the total
  char heading[48];
  std::snprintf(heading, sizeof heading, "TOTAL (%d files)", static_cast<int>(tables_[table].size));
  print.col(heading).col(byte_string(allocator_, total));
  print.to_buffer(*out);
  out->push_back('\n');
}

ConstArray<char> InfoCollector::render(bool raw) {
  for (DynamicArray<Row>& rows : tables_) std::sort(rows.begin(), rows.end(), RowSizeCompare{});
  // The result outlives the arena: it is built in the command's allocator
  // by the caller's copy below.
  DynamicArray<char> out(allocator_);
  for (int table = 0; table < TABLE_COUNT; ++table) {
    if (!raw) {
      render_table(table, &out);
      continue;
    }
    // Raw lines have no titles, but the kind still tells the table: "unlinked", "clearable" and
    // "pin" each belong to one table and the remaining kinds to "In use". The reason is not
    // written.
    for (const Row& row : tables_[table]) {
      std::string line = std::string(row.kind) + '\t' + std::to_string(row.ino) + '\t' + std::to_string(row.size) +
                         '\t' + std::to_string(row.file_size) + '\t' + std::to_string(row.uploaded) + '\t' +
                         std::to_string(row.time_modified) + '\t' + std::string(to_string_view(row.drive_uri)) +
                         '\t' + std::string(to_string_view(row.path)) + '\n';
      out.append(str(line));
    }
  }
  return out.get();
}

}  // namespace

// The order of the tests is the rule, since several facts can hold at once and the first match
// wins. A pinned file with a transfer is listed as uploading, and a draft that is clearable and
// has a path goes to "Safe to clear".
CacheFilePlace place_cache_file(const CacheFileFacts& facts) {
  using T = CacheInfoTable;
  if (!facts.has_path) {
    // Tested before still_needed, so a draft without a path is reported as an unsynced draft even
    // when it is also being read.
    if (facts.draft) return {true, T::IN_USE, "draft", "unsynced draft"};
    if (facts.still_needed) return {true, T::IN_USE, "busy", "busy"};
    return {true, T::UNLINKED, "unlinked", "unlinked"};
  }
  if (facts.clearable) return {true, T::SAFE_TO_CLEAR, "clearable", ""};
  if (facts.draft) return {true, T::IN_USE, "draft", "unsynced draft"};
  if (facts.has_transfer) return {true, T::IN_USE, UPLOADING, UPLOADING};
  // With listed false the caller drops the file, so the table and kind given here reach no row.
  if (facts.pinned) return {false, T::PINNED, "pin", ""};
  // The file has a path and is not clearable, yet none of the facts above explains why, so it gets
  // the general reason.
  return {true, T::IN_USE, "busy", "busy"};
}

CommandResult get_cache_info(Allocator* allocator, bool raw) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  CommandArena arena(INFO_ARENA_RESERVATION);
  ConstArray<char> text;
  {
    InfoCollector collector(txn, arena.get());
    collector.collect_cache_files();
    collector.collect_uploads_without_cache_file();
    collector.collect_pins();
    // The rendered text lies in the arena, which ends with this function, so it is copied to the
    // caller's allocator first.
    text = allocator->copy_string(collector.render(raw));
  }
  // Ends the transaction only after the block above has destroyed the collector that reads through
  // it; as it is read-only, aborting loses nothing.
  DriveDB::txn_abort(&txn);
  return {0, false, text};
}
