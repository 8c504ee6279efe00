/*
 * Answers the query command by printing tables about the drive database and the cache files to
 * standard output. prepare turns the options into one mode and its id. execute_with_read_txn
 * returns data for the memory mode alone, namely the access token of the process it runs in. The
 * report is made afterwards: post_execute calls print_report, which opens its own read transaction
 * on global::db, and print_mode picks the query function for the mode. Those functions fill a
 * PrintTable through row and section, and return the exit code, 0 or 1.
 */
#include "vemrafs/commands/command_query.h"

#include <lmdb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "abstract/crypto/machine_key.h"
#include "abstract/model/derive.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/id_text.h"
#include "abstract/types/patch_packed.h"
#include "abstract/types/path.h"
#include "abstract/types/token.h"
#include "abstract/utils/byte_string.h"
#include "abstract/utils/duration_string.h"
#include "abstract/utils/print_table.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_db_iterators.h"
#include "common/db/drive_stats.h"
#include "common/db/token_rows.h"
#include "common/file_io/cache_file_meta.h"
#include "common/file_io/file_io.h"
#include "common/os/file.h"
#include "common/os/machine.h"
#include "vemrafs/commands/time_text.h"
#include "vemrafs/global.h"

namespace {

// The initialiser is there for its side effect of registering the command under its name; nothing
// reads the bool.
const bool query_registered = CommandDef::define<CommandQuery>("query");

// The budget of the directory listing of one inode: every entry of any
// directory a drive can hold.
constexpr size_t INODE_ENTRIES_BUDGET = 16777216;
// Extended attribute values up to this length are shown in hexadecimal.
constexpr uint64_t XATTR_HEX_MAX = 32;
// Indentation of a section's rows under its title.
constexpr int SECTION_INDENT = 4;

// Every listed entry counts 1 against the budget.
class OnePerEntry final : public EstimateDirentrySize {
 public:
  uint64_t estimate_direntry_size(ConstArray<char>) override { return 1; }
};

// --- Table helpers -------------------------------------------------------------

ConstArray<char> text_of(const std::string& text) { return {text.size(), text.data()}; }

// One row of cells; end_row leaves the next row open.
template <typename... Cells>
void row(PrintTable& table, const Cells&... cells) {
  (table.col(text_of(std::string(cells)), 0), ...);
  // Since a new row is already open after this, a further end_row closes it without cells and so
  // makes a blank line. section and drive_rows use that for spacing.
  table.end_row();
}

// A section title, an empty row, and the indentation of the section's rows.
void section(PrintTable& table, const char* title) {
  row(table, title);
  table.end_row();
  table.indent(SECTION_INDENT);
}

// Prints the rows without the empty row that the last end_row opened.
void print(PrintTable& table) {
  if (!table.rows.empty() && table.rows.back().cells.empty()) table.rows.pop_back();
  table.print();
}

// Writes two digits for each byte in memory order, so 32 bytes become 64 digits. The string gets
// its full length first because hex_write fills a buffer that must already exist.
std::string hex(const void* bytes, size_t n) {
  std::string text(2 * n, '0');
  id_text::hex_write(text.data(), static_cast<const uint8_t*>(bytes), n);
  return text;
}

// Looks at raw bytes, so one function serves hashes, object ids and chunk ids alike. A length of 0
// gives true.
bool all_zero(const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// 64 hexadecimal digits, or "null" for the all-zero id.
std::string id_or_null(const ObjectIdV1& id) { return all_zero(&id, sizeof(id)) ? "null" : hex(&id, sizeof(id)); }

std::string blob_text(Allocator* allocator, const BlobId& id) {
  return std::string(to_string_view(BlobId::to_string(allocator, id)));
}


// --- Default report ----------------------------------------------------------

void global_rows(DriveDB::Txn txn, Allocator* allocator, PrintTable& table) {
  section(table, "GLOBALS");

  int32_t major = 0, minor = 0, patch = 0;
  DriveDB::get_db_version(txn, &major, &minor, &patch);
  row(table, "db_version", fmt::format("{}.{}.{}", major, minor, patch));

  Hash machine_id;
  if (!DriveDB::get_machine_id(txn, &machine_id)) {
    row(table, "machine_id", "not set");
  } else {
    std::string id = all_zero(&machine_id, sizeof(machine_id)) ? "null" : hex(&machine_id, sizeof(machine_id));
    // A database copied from another computer keeps that computer's id.
    ConstArray<unsigned char> seed;
    // The id is computed again from the stored seed and this computer's fingerprint, and a
    // difference marks it as foreign. Without a stored seed there is nothing to compare, and the
    // id is shown without a mark.
    if (DriveDB::get_machine_seed(txn, &seed) &&
        !Hash::equal(compute_machine_id(seed, get_machine_fingerprint()), machine_id)) {
      row(table, "machine_id", id, "(foreign)");
    } else {
      row(table, "machine_id", id);
    }
  }

  uint64_t next_ino = 0;
  row(table, "next_ino", DriveDB::get_next_ino(txn, &next_ino) ? std::to_string(next_ino) : "not set");

  ConstArray<char> host;
  row(table, "host_executable", DriveDB::get_host_executable(txn, &host) ? std::string(to_string_view(host)) : "not set");
  row(table, "mount_configured", DriveDB::get_mount_is_configured(txn) ? "true" : "false");

  ConstArray<char> cache_root;
  row(table, "cache_root_dir",
      DriveDB::get_cache_root_dir(txn, &cache_root) ? std::string(to_string_view(cache_root)) : "not set");

  uint64_t max_cache_mib = 0;
  // The setting is stored in MiB and shown from bytes: 2048 becomes 2048 * 1048576 = 2147483648
  // bytes.
  row(table, "cache_max_size",
      DriveDB::get_max_cache_size(txn, &max_cache_mib) ? byte_string(allocator, max_cache_mib * 1048576) : "not set");
  double ratio = 0;
  // The cast cuts the fraction off instead of rounding: a ratio of 0.256 gives 25.6 and is shown
  // as 25%.
  row(table, "cache_clear_ratio",
      DriveDB::get_cache_clear_ratio(txn, &ratio) ? fmt::format("{}%", static_cast<int>(ratio * 100)) : "not set");
  int64_t interval = 0;
  row(table, "cache_clean_interval",
      DriveDB::get_cache_clean_interval(txn, &interval) ? duration_string(allocator, interval, false) : "not set");
  print(table);
}

// Returns false only when the drives cannot be read, and then prints the error line without a
// table. A database with no drives is a success and gets a row saying so.
bool drive_rows(DriveDB::Txn txn, Allocator* allocator, PrintTable& table) {
  ConstArray<const DriveState*> drives;
  if (!DriveDB::lookup_all_drives(txn, allocator, &drives)) {
    std::printf("Failed to get drive states\n");
    return false;
  }
  if (drives.empty()) row(table, "(database contains no drives)");
  bool first = true;
  for (const DriveState* drive : drives) {
    // Closes the empty row left open by the previous drive, which puts a blank line between two
    // drives but none before the first.
    if (!first) table.end_row();
    first = false;
    row(table, fmt::format("DRIVE {}", drive->drive_number));
    table.end_row();
    table.indent(SECTION_INDENT);
    row(table, "remote_uri", std::string(to_string_view(drive->remote_uri.get())));
    row(table, "user", std::string(to_string_view(drive->user.get())));
    row(table, "local_head", id_or_null(drive->local_head));
    row(table, "remote_head", id_or_null(drive->remote_head));
    // A drive without a local patch has no local changes, hence the words clean and dirty in the
    // row below.
    const PatchPacked* patch = drive->local_patch.get();
    row(table, "local_patch",
        patch ? fmt::format("{} bytes (dirty)", PatchPacked::size_of(patch)) : std::string("null (clean)"));
    row(table, "root_ino", std::to_string(drive->root_ino));
    uint64_t num_blobs = 0, total_size = 0;
    // A failure here costs just these two rows: they show "error" and the report goes on with the
    // next drive.
    if (compute_drive_stats(txn, drive->drive_number, &num_blobs, &total_size)) {
      row(table, "num_blobs", std::to_string(num_blobs));
      row(table, "total_size_used", byte_string(allocator, total_size));
    } else {
      row(table, "num_blobs", "error");
      row(table, "total_size_used", "error");
    }
    // Takes back the indentation of this drive's rows, so that the next DRIVE title starts at the
    // margin again.
    table.dedent();
  }
  print(table);
  return true;
}

void token_row(PrintTable& table, Allocator* allocator, const Token* token, bool unknown_issue_time) {
  // The flag is set for the in-memory token. A token from the database has its issue time
  // formatted as it is, even when it is 0.
  std::string issued = unknown_issue_time && token->time_issued == 0 ? "unknown" : local_time_text(token->time_issued);
  std::string expiry;
  // The clock is read once, so the comparison and the subtraction below use the same moment and
  // the time left cannot be negative. With now at 4000, an expiry of 3999 is "expired", while 4000
  // still counts as valid with 0 ms left and 5000 has 1000 ms left.
  int64_t now = CommandQuery::clock_ms();
  if (token->time_expiry == 0) {
    expiry = "unknown";
  } else if (token->time_expiry < now) {
    expiry = "expired";
  } else {
    // The time left until the token expires.
    expiry = duration_string(allocator, token->time_expiry - now, true);
  }
  row(table, std::string(to_string_view(token->type.get())), std::string(to_string_view(token->uri.get())), issued,
      expiry);
}

// Returns false only when the lookup fails. With no tokens the column titles are left out and a
// single explanatory row is printed instead.
bool persisted_token_rows(DriveDB::Txn txn, Allocator* allocator, PrintTable& table) {
  Array<const Token*> tokens;
  if (!TokenRows::lookup_all(txn, allocator, &tokens)) {
    std::printf("Failed to get tokens\n");
    return false;
  }
  section(table, "PERSISTED TOKENS");
  if (tokens.empty()) {
    row(table, "(database contains no tokens)");
  } else {
    row(table, "type", "uri", "issued", "expiry");
  }
  for (const Token* token : tokens) token_row(table, allocator, token, false);
  print(table);
  return true;
}

// The daemon's answer to --memory: a Token record, or nothing.
void memory_token_rows(Allocator* allocator, const CommandResult& result, PrintTable& table) {
  section(table, "IN-MEMORY TOKENS");
  const Token* token = nullptr;
  if (!result.message.empty()) {
    // The record came over the wire: copy it to aligned memory and check it.
    void* copy = allocator->alloc(result.message.size);
    std::memcpy(copy, result.message.data, result.message.size);
    token = static_cast<const Token*>(copy);
    ConstArray<unsigned char> bytes{result.message.size, static_cast<const unsigned char*>(copy)};
    // The size test must come first: it keeps is_valid from being called on a record shorter than
    // the fixed part. A record that fails either test is treated like no token at all.
    if (result.message.size < Token::FIXED_SIZE || !Token::is_valid(token, bytes)) token = nullptr;
  }
  if (token) {
    row(table, "type", "uri", "issued", "expiry");
    token_row(table, allocator, token, true);
  } else {
    row(table, "(no in-memory tokens)");
  }
  print(table);
}

// Each part prints its own table before the next one starts. If the drives cannot be read, the
// GLOBALS section is therefore already on the screen when the function returns 1, and the token
// sections are missing.
int query_global(DriveDB::Txn txn, Allocator* allocator, bool memory, const CommandResult& result) {
  PrintTable table;
  global_rows(txn, allocator, table);
  if (!drive_rows(txn, allocator, table)) return 1;
  if (!persisted_token_rows(txn, allocator, table)) return 1;
  if (memory) memory_token_rows(allocator, result, table);
  return 0;
}

// --- Statistics --------------------------------------------------------------

int query_stats(DriveDB::Txn txn, Allocator* allocator) {
  // Holds a pointer to member instead of a handle, because the handles belong to the opened
  // DriveDB. The list can thus be static while each handle is read from txn.db in the loop.
  struct Table {
    const char* name;
    MDB_dbi DriveDB::*dbi;
  };
  static const Table TABLES[] = {
      {"global", &DriveDB::dbi_global},      {"drives", &DriveDB::dbi_drives},
      {"objects", &DriveDB::dbi_objects},    {"objects_remapped", &DriveDB::dbi_objects_remapped},
      {"object_refs", &DriveDB::dbi_objrefs}, {"blobs", &DriveDB::dbi_blobs},
      {"blob_refs", &DriveDB::dbi_blobrefs}, {"inodes", &DriveDB::dbi_inodes},
      {"ino_refs", &DriveDB::dbi_inorefs},   {"chunks", &DriveDB::dbi_chunks},
      {"tokens", &DriveDB::dbi_tokens},      {"pins", &DriveDB::dbi_pins},
      {"attribute_refs", &DriveDB::dbi_attrrefs},
  };
  PrintTable table;
  row(table, "TABLE", "ITEMS", "SIZE");
  for (const Table& entry : TABLES) {
    MDB_dbi dbi = txn.db->*entry.dbi;
    // Handle 0 is LMDB's own free-page table: a table never opened.
    if (dbi == 0) {
      row(table, entry.name, "not opened");
      continue;
    }
    MDB_stat stat;
    // A table whose statistics cannot be read gets an "error" row, and the remaining tables are
    // still listed.
    if (mdb_stat(txn.txn, dbi, &stat) != 0) {
      row(table, entry.name, "error");
      continue;
    }
    // Counts whole pages, including their unused space, so the size is what the table occupies and
    // not the sum of its rows. With 1 branch, 10 leaf and 5 overflow pages of 4096 bytes it is 16
    // * 4096 = 65536 bytes.
    uint64_t pages = uint64_t{stat.ms_branch_pages} + stat.ms_leaf_pages + stat.ms_overflow_pages;
    row(table, entry.name, std::to_string(stat.ms_entries), byte_string(allocator, stat.ms_psize * pages));
  }
  print(table);
  return 0;
}

// --- Inodes ------------------------------------------------------------------

// The size of a file's content: its committed blob's, or its draft's.
std::string file_size_text(DriveDB::Txn txn, Allocator* allocator, const BlobId& blob) {
  // A committed blob's id carries the file size, so no lookup is needed. A draft's size is in its
  // database row, and a draft without a row gives an empty cell.
  if (BlobId::is_committed(blob)) return std::to_string(BlobId::get_file_size(blob));
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, allocator);
  return draft ? std::to_string(draft->file_size) : std::string();
}

// Path, attributes and parent are all derived before anything is printed, so a failure there
// leaves one error line and no half-filled table. Extended attributes and directory entries are
// derived later, so when they fail the main table has already been printed and the result is still
// 1.
int query_inode(DriveDB::Txn txn, Allocator* allocator, uint64_t ino) {
  DriveDBDelegate delegate(txn);
  Path* path = nullptr;
  if (derive_path(delegate, ino, allocator, &path) != ModelResult::SUCCESS) {
    std::printf("Can't locate inode\n");
    return 1;
  }
  DeriveAttributes attributes;
  if (derive_attributes(delegate, ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) {
    std::printf("Failed to derive attributes\n");
    return 1;
  }
  uint64_t parent = 0;
  ConstArray<char> name;
  if (derive_parent_ino(delegate, ino, &parent, &name) != ModelResult::SUCCESS) {
    std::printf("Failed to derive parent ino\n");
    return 1;
  }

  const bool is_file = attributes.type == Object::TYPE_FILE_NODE;
  const bool is_tree = attributes.type == Object::TYPE_TREE_NODE;
  PrintTable table;
  table.indent(SECTION_INDENT);
  // A type that is neither file nor tree is shown as a link.
  row(table, "type", is_file ? "TYPE_FILE" : is_tree ? "TYPE_TREE" : "TYPE_LINK");
  // Inode numbers are decimal, padded with zeros to at least four digits: 7 is shown as 0007 and
  // 12345 stays as it is. The parent, the entries and the list of all inodes use the same form.
  row(table, "ino", fmt::format("{:04}", ino));
  row(table, "object_id", hex(&attributes.object_id, sizeof(attributes.object_id)));
  row(table, "parent_ino", fmt::format("{:04}", parent));
  // The leading slash is added here; query_blob prints the text of Path::to_string without it.
  row(table, "path", "/" + std::string(to_string_view(Path::to_string(path, allocator, '/', NameSafety::ALL))));
  if (is_file) row(table, "blob", blob_text(allocator, attributes.file_blob_id));
  row(table, "executable", attributes.executable ? "yes" : "no");
  row(table, "time_last_accessed", std::to_string(attributes.time_last_accessed));
  row(table, "time_created", std::to_string(attributes.time_created));
  row(table, "time_metadata_modified", std::to_string(attributes.time_metadata_modified));
  row(table, "time_content_modified", std::to_string(attributes.time_content_modified));
  if (is_file) {
    row(table, "size", file_size_text(txn, allocator, attributes.file_blob_id));
  } else {
    // Keeps the size row with an empty value for trees and links, so that the report has this row
    // for every type.
    row(table, "size");
  }
  print(table);
  std::printf("\n");

  DeriveXAttrMap xattrs(allocator);
  if (derive_xattr_list(delegate, ino, &xattrs, XAttrsOption::ALL) != ModelResult::SUCCESS) {
    std::printf("Failed to derive xattrs\n");
    return 1;
  }
  if (!xattrs.empty()) {
    table.indent(SECTION_INDENT);
    row(table, "xattrs");
    table.indent(SECTION_INDENT);
    for (const auto& [xattr_name, value] : xattrs) {
      // The empty case is tested first, as it would otherwise pass the length test and print
      // nothing. A value of 32 bytes is shown as 64 digits, one of 33 bytes as "(33 bytes)".
      std::string shown = value.empty()                ? std::string("(deleted)")
                          : value.size <= XATTR_HEX_MAX ? hex(value.data, value.size)
                                                        : fmt::format("({} bytes)", value.size);
      row(table, std::string(to_string_view(xattr_name)), shown);
    }
    print(table);
    std::printf("\n");
  }

  if (is_tree) {
    OnePerEntry estimator;
    DeriveEntryList entries;
    // Because the estimator returns 1 for each name, the budget is a number of entries here and
    // not a number of bytes.
    if (derive_entries(delegate, ino, 0, INODE_ENTRIES_BUDGET, allocator, &estimator, &entries, false) !=
        ModelResult::SUCCESS) {
      std::printf("Failed to derive entries\n");
      return 1;
    }
    table.indent(SECTION_INDENT);
    row(table, "entries");
    table.indent(SECTION_INDENT);
    for (const auto& [key, value] : entries) {
      // The bucket is hexadecimal with at least four digits, so bucket 171 is shown as [00AB],
      // while the inode number in the last column is decimal.
      row(table, fmt::format("[{:04X}]", key.bucket), std::string(to_string_view(key.name)),
          fmt::format("{:04}", value.ino));
    }
    print(table);
    std::printf("\n");
  }
  std::printf("\n");
  return 0;
}

// What an inode of the local patch stands for: its input of the drive's
// local patch.
std::string local_patch_input(DriveDB::Txn txn, const DriveDBDelegate& delegate, Allocator* allocator,
                              uint32_t drive, uint64_t ino) {
  // Each step that finds nothing returns a text in place of an error code, so one inode that
  // cannot be resolved still gets its row and the listing goes on.
  if (!DriveDB::lookup_drive(txn, drive, allocator)) return "(err no drive)";
  const PatchPacked* patch = delegate.local_patch(drive);
  if (!patch) return "(err no patch)";
  int input = PatchPacked::ino_to_input_ref(patch, ino);
  // Results below 1 mean that the patch has no input for this inode. A result of 3 is shown as
  // local_patch.inputs[3].
  if (input < 1) return "(err no ref)";
  return fmt::format("local_patch.inputs[{}]", input);
}

// Walks a whole table with a cursor, calling visit for each row; prints
// the cursor's failure and returns false on one.
template <typename Visit>
bool walk_table(DriveDB::Txn txn, MDB_dbi dbi, Visit&& visit) {
  // The first MDB_NEXT on a new cursor goes to the first row, so no separate positioning is
  // needed. An empty table gives MDB_NOTFOUND at once, which counts as success without a call to
  // visit. The key and value passed to visit point into LMDB's memory and not to copies, so visit
  // must copy what it wants to keep beyond the transaction.
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn.txn, dbi, &cursor);
  if (rc != 0) {
    std::printf("mdb_cursor_open() failed: %d\n", rc);
    return false;
  }
  MDB_val key, value;
  while ((rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) == 0) visit(key, value);
  // Closed before the return code is examined, so that the normal end and a read error both
  // release the cursor.
  mdb_cursor_close(cursor);
  if (rc != MDB_NOTFOUND) {
    std::printf("mdb_cursor_get() failed: %d\n", rc);
    return false;
  }
  return true;
}

int query_all_inodes(DriveDB::Txn txn, Allocator* allocator) {
  DriveDBDelegate delegate(txn);
  PrintTable table;
  int count = 0;
  bool walked = walk_table(txn, txn.db->dbi_inodes, [&](const MDB_val& key, const MDB_val& value) {
    uint64_t ino = 0;
    // The number is copied out because LMDB does not promise aligned data. A key of another length
    // leaves ino at 0, and its row is shown as 0000.
    if (key.mv_size == sizeof(ino)) std::memcpy(&ino, key.mv_data, sizeof(ino));
    ++count;
    std::string shown;
    // A row shorter than the fixed part is not interpreted, but it still gets a line and is
    // included in the count.
    if (value.mv_size < INode::FIXED_SIZE) {
      shown = "(malformed)";
    } else {
      INode inode;
      std::memcpy(&inode, value.mv_data, sizeof(inode));
      // An unlinked inode is described by its place in the drive's local patch; for the others the
      // id of the base object is shown.
      if (INode::flags(&inode) & INode::FLAG_UNLINKED) {
        shown = local_patch_input(txn, delegate, allocator, inode.drive, ino);
      } else {
        shown = hex(&inode.object_base, sizeof(inode.object_base));
      }
    }
    row(table, fmt::format("{:04}", ino), "->", shown);
  });
  // The rows are collected first and printed after the walk, so a cursor error drops them and
  // leaves just the error message.
  if (!walked) return 1;
  print(table);
  std::printf("Found %d inodes.\n\n", count);
  return 0;
}

// --- Objects -----------------------------------------------------------------

int query_object(DriveDB::Txn txn, Allocator* allocator, const ObjectIdV1& id) {
  ObjectIdV1 shown_id = id;
  const char* suffix = "";
  const Object* object = DriveDB::lookup_object(txn, id, allocator);
  // The remapping is consulted only when the id itself has no object. From then on shown_id is the
  // id that was mapped to, and the heading and the reference list both use it. If that object is
  // missing as well, the answer is "Object not found".
  if (!object && DriveDB::lookup_object_remapping(txn, id, &shown_id)) {
    object = DriveDB::lookup_object(txn, shown_id, allocator);
    suffix = " (remapped)";
  }
  if (!object) {
    std::printf("Object not found\n");
    return 1;
  }
  std::string id_text = hex(&shown_id, sizeof(shown_id));
  PrintTable table;
  // The heading goes out directly with printf, and the rows follow when the table is printed after
  // the switch. A commit and a tree add rows of their own, while a file gets its heading alone.
  switch (Object::type_of(object)) {
    case Object::TYPE_COMMIT: {
      const auto* commit = static_cast<const ObjectCommit*>(object);
      std::printf("COMMIT <- %s%s\n\n", id_text.c_str(), suffix);
      table.indent(2);
      row(table, "root", hex(&commit->root, sizeof(commit->root)));
      row(table, "parent", hex(&commit->parent, sizeof(commit->parent)));
      break;
    }
    case Object::TYPE_FILE_NODE:
      std::printf("FILE <- %s%s\n\n", id_text.c_str(), suffix);
      break;
    case Object::TYPE_TREE_NODE: {
      std::printf("TREE <- %s%s\n\n", id_text.c_str(), suffix);
      const auto* tree = static_cast<const ObjectTree*>(object);
      for (const ObjectTree::Entry& entry : tree->entries.get()) {
        row(table, fmt::format("  [{:04X}]", ObjectTree::entry_bucket_index(entry)),
            std::string(to_string_view(entry.first.get())), hex(&entry.second, sizeof(entry.second)));
      }
      break;
    }
    default:
      break;
  }
  print(table);

  std::printf("\nREFERENCES\n");
  // Lists the objects that refer to this one. next returns the referrer's id, and a null pointer
  // ends the loop. An object without referrers leaves the list empty and is not an error.
  DriveDBRefsIterator<DriveDBObjectRefsIterator, ObjectIdV1, ObjectIdV1> refs;
  if (!refs.open(txn, shown_id)) {
    std::printf("failed to open refs iterator\n");
    return 1;
  }
  while (const void* referrer = refs.next()) row(table, "   " + hex(referrer, sizeof(ObjectIdV1)));
  print(table);
  std::printf("\n");
  return 0;
}

int query_all_objects(DriveDB::Txn txn) {
  int count = 0;
  bool walked = walk_table(txn, txn.db->dbi_objects, [&](const MDB_val& key, const MDB_val& value) {
    // The object's size sits above the low 8 bits of the first 32-bit word, so the shift by 8
    // gives the bytes: 0x00012C01 becomes 0x12C, shown as 0000000300. A value too short for that
    // word is listed with size 0.
    uint32_t header = 0;
    if (value.mv_size >= sizeof(header)) std::memcpy(&header, value.mv_data, sizeof(header));
    std::string id = hex(key.mv_data, key.mv_size);
    // Rows are printed during the walk and not gathered in a table, so on a cursor error the
    // objects seen so far have already been shown.
    std::printf("[%010u bytes] %s\n", header >> 8, id.c_str());
    ++count;
  });
  if (!walked) return 1;
  std::printf("Found %d objects.\n\n\n", count);
  return 0;
}

// --- Blobs -------------------------------------------------------------------

const char* page_state_text(uint8_t state) {
  switch (state) {
    case PAGE_STATE_ABSENT:
      return "EMPTY";
    case PAGE_STATE_ZEROS:
      return "ZEROES";
    default:
      return "FILLED";
  }
}

int query_cache_file(DriveDB::Txn txn, Allocator* allocator, const BlobId& blob) {
  // Cache files are looked for in the folder that holds the database file. The metadata file has
  // the name of the blob's cache file with the extension "meta".
  OSPath directory = OSPath::parent(txn.db->data_path);
  OSPath meta_path = OSPath::with_extension(allocator, FileIO::get_filename(allocator, blob, directory), str("meta"));
  OSFile file;
  uint64_t length = 0;
  uint8_t* bytes = nullptr;
  // bytes stays null unless the file opens, is at least as long as the header and is read in full.
  // A file that is too short or a partial read therefore ends in the same message as a file that
  // does not open, and an opened file is closed in each case.
  if (OSFile::open(&file, meta_path, OSFile::READ)) {
    if (OSFile::size_of(file, &length) && length >= CACHE_META_HEADER_SIZE) {
      bytes = static_cast<uint8_t*>(allocator->alloc(length));
      if (OSFile::read(file, 0, length, bytes) != static_cast<int64_t>(length)) bytes = nullptr;
    }
    OSFile::close(&file);
  }
  if (!bytes) {
    std::printf("Couldn't open meta file\n");
    return 1;
  }
  const auto* meta = reinterpret_cast<const CacheFileMeta*>(bytes);
  const uint64_t pages = cache_page_count(meta->size);
  PrintTable table;
  row(table, "file_size", byte_string(allocator, meta->size));
  row(table, "num_pages", std::to_string(pages));
  row(table, "write_counter", std::to_string(meta->write_count));
  row(table, "pages_on_disk", std::to_string(meta->present_pages));
  row(table, "parent_blob_id", blob_text(allocator, meta->parent_blob_id));
  print(table);

  // Only the pages whose states the file holds (an external file keeps
  // none past its fixed length).
  const uint64_t described = (length - CACHE_META_HEADER_SIZE) / sizeof(CacheFilePageGroup) * CACHE_PAGES_PER_GROUP;
  // The division above counts complete page groups, so a group cut off at the end of the file is
  // ignored. Taking the smaller number keeps the loop below from asking for a state that was not
  // read.
  const uint64_t shown_pages = pages < described ? pages : described;
  row(table, "offset", "num. pages", "num. bytes", "page_state");
  uint64_t run_start = 0;
  // Joins neighbouring pages of equal state into one row. For five pages with the states absent,
  // absent, present, present, present, the run ends at page 1 and at page 4, which gives two rows
  // of two and three pages.
  for (uint64_t page = 0; page < shown_pages; ++page) {
    // States above PAGE_STATE_PRESENT are lowered to it, so that pages differing only in such a
    // state stay in one run. The look at the next page must do the same, or runs would be split.
    uint8_t state = std::min<uint8_t>(meta->lookup_page_state(page), PAGE_STATE_PRESENT);
    // The test for the last page comes first, so that the state of a page beyond shown_pages is
    // never looked up.
    bool ends = page + 1 == shown_pages ||
                std::min<uint8_t>(meta->lookup_page_state(page + 1), PAGE_STATE_PRESENT) != state;
    if (!ends) continue;
    uint64_t begin = run_start * CACHE_PAGE_SIZE;
    // The last page may be partly used, so the end is limited to the file size: in a file of two
    // and a half pages the last run ends at two and a half, not at three.
    uint64_t end = std::min((page + 1) * CACHE_PAGE_SIZE, meta->size);
    row(table, std::to_string(begin), std::to_string(cache_page_count(end - begin)),
        byte_string(allocator, end - begin), page_state_text(state));
    run_start = page + 1;
  }
  print(table);
  return 0;
}

// For a draft this first prints its upload state: a note that it is missing, the blob it became,
// or its chunks. None of these ends the function, and the inodes that refer to the blob follow for
// drafts and committed blobs alike. The result depends on those references alone: with none it is
// 1, even if chunks were printed.
int query_blob(DriveDB::Txn txn, Allocator* allocator, const BlobId& blob) {
  PrintTable table;
  if (BlobId::is_draft(blob)) {
    const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, allocator);
    if (!draft) {
      std::printf("BlobDraft not found in DB\n");
    } else if (BlobDraft::is_finished(draft)) {
      BlobId finished;
      // Copied into a local BlobId, so that the id is used as a properly aligned object and not
      // through the packed record.
      std::memcpy(&finished, draft->finished_blob_id.get(), sizeof(finished));
      std::printf("Finished -> %s\n", blob_text(allocator, finished).c_str());
    } else {
      row(table, "idx", "id", "uploaded");
      uint64_t chunks = BlobDraft::num_chunks(draft);
      for (uint64_t i = 0; i < chunks; ++i) {
        Hash16 chunk = BlobDraft::get_chunk_id(draft, static_cast<int>(i));
        // A chunk whose id is still all zeros is shown with a dash as its digest. As the cell is
        // the length, a hyphen and the digest, a chunk of 100 bytes without an id reads "100--".
        std::string digest = all_zero(&chunk, sizeof(chunk)) ? "-" : hex(&chunk, sizeof(chunk));
        row(table, std::to_string(i), fmt::format("{}-{}", BlobDraft::chunk_length(draft->file_size, i), digest),
            BlobDraft::is_chunk_uploaded(draft, i) ? "true" : "false");
      }
      print(table);
    }
  }

  DriveDBDelegate delegate(txn);
  ConstArray<uint64_t> inos = BlobRelations::all_ino_refs_for_blob(delegate, allocator, blob);
  if (inos.empty()) {
    std::printf("No inode references for this blob\n");
    return 1;
  }
  row(table, "ino", "path");
  for (uint64_t ino : inos) {
    Path* path = nullptr;
    // The text for a failed lookup is set beforehand, so an inode whose path cannot be derived
    // keeps its row and is included in the count below.
    std::string shown = "(path not found)";
    if (derive_path(delegate, ino, allocator, &path) == ModelResult::SUCCESS) {
      shown = std::string(to_string_view(Path::to_string(path, allocator, '/', NameSafety::ALL)));
    }
    row(table, std::to_string(ino), shown);
  }
  print(table);
  std::printf("Found %zu inode(s) for blob.\n", static_cast<size_t>(inos.size));
  return 0;
}

}  // namespace

// Wall-clock time in milliseconds since the Unix epoch. A steady clock would not do for times that
// are stored or sent to another process, since its zero point is arbitrary.
int64_t CommandQuery::clock_ms_default() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The options are tried in a fixed order and the first one present decides the mode. The others
// are not marked as used, so "--inode 5 --stats" leaves --stats over, and find_unused then refuses
// the command line. With none of them the mode keeps its initial value.
ICommand::PrepareResult CommandQuery::prepare(Options* options, ConstArray<char>*) {
  if (const void* ino = options->use_option(str("--inode"))) {
    // Option::ALL is recognised by its address, not by its content, so this comparison must come
    // before the pointer is read as a number. The object and blob options follow the same pattern.
    mode_ = ino == Option::ALL ? MODE_ALL_INODES : MODE_INODE;
    if (mode_ == MODE_INODE) ino_ = *static_cast<const uint64_t*>(ino);
  } else if (const void* object = options->use_option(str("--object"))) {
    mode_ = object == Option::ALL ? MODE_ALL_OBJECTS : MODE_OBJECT;
    if (mode_ == MODE_OBJECT) object_id_ = *static_cast<const ObjectIdV1*>(object);
  } else if (const void* blob = options->use_option(str("--blob"))) {
    if (blob == Option::ALL) {
      mode_ = MODE_ALL_BLOBS;
    } else {
      blob_id_ = *static_cast<const BlobId*>(blob);
      // The flag is taken only together with a single blob id. In every other mode it stays unused
      // and makes the command line fail.
      mode_ = options->use_flag("--cache-file") ? MODE_CACHE_FILE : MODE_BLOB;
    }
  } else if (options->use_flag("--stats")) {
    mode_ = MODE_STATS;
  } else if (options->use_flag("--memory")) {
    mode_ = MODE_MEMORY;
    // The access token is held in a process's memory and not read from the database, so this is
    // the one mode that also asks for the running instance.
    return NEEDS_INSTANCE | NEEDS_READ_TXN;
  }
  return NEEDS_READ_TXN;
}

// Prints nothing and does not touch the transaction, as the report is made in post_execute. For
// the memory mode the message is the token record as raw bytes, and an empty message means that
// there is no token.
CommandResult CommandQuery::execute_with_read_txn(DriveDB::Txn) {
  if (mode_ == MODE_MEMORY && global::access_token) {
    // The value stays in the daemon: the report never shows it.
    const Token* token = global::access_token->to_stack_token(allocator_, false);
    // The message refers to the token's bytes in place, so the memory behind allocator_ must last
    // until the result has been passed on.
    return {0, true, {Token::size_of(token), reinterpret_cast<const char*>(token)}};
  }
  return {0, true, {}};
}

// A report is printed only after a successful run; an aborted or failed one is left to the base
// class, which receives the same result.
int CommandQuery::post_execute(bool aborted, const CommandResult& result) {
  if (aborted || result.code != 0) return ICommand::post_execute(aborted, result);
  return print_report(result);
}

// One transaction spans the whole report, so all its sections show the same state of the database
// even if another process commits meanwhile. It is aborted only after print_mode returns, because
// the lookups and cursors inside depend on it.
int CommandQuery::print_report(const CommandResult& result) {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  int code = print_mode(txn, result);
  DriveDB::txn_abort(&txn);
  return code;
}

int CommandQuery::print_mode(DriveDB::Txn txn, const CommandResult& result) {
  switch (mode_) {
    case MODE_GLOBAL:
    case MODE_MEMORY:
      // The two modes share one report. result matters only for the memory mode, where it adds the
      // section for the token that the instance sent back.
      return query_global(txn, allocator_, mode_ == MODE_MEMORY, result);
    case MODE_STATS:
      return query_stats(txn, allocator_);
    case MODE_INODE:
      return query_inode(txn, allocator_, ino_);
    case MODE_ALL_INODES:
      return query_all_inodes(txn, allocator_);
    case MODE_OBJECT:
      return query_object(txn, allocator_, object_id_);
    case MODE_ALL_OBJECTS:
      return query_all_objects(txn);
    case MODE_CACHE_FILE:
      return query_cache_file(txn, allocator_, blob_id_);
    case MODE_BLOB:
      return query_blob(txn, allocator_, blob_id_);
    default:
      std::printf("not implemented yet\n");
      return 1;
  }
}
