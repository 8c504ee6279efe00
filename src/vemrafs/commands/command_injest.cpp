/*
 * Builds a new drive database and blob store from an outside directory tree. After the paths are
 * checked, one read-write transaction spans the whole run: the walk goes depth first, copies and
 * hashes each regular file into the store, and inserts a folder's record only after its
 * children's, because it names them by id. The root's id then goes into a commit, and the commit
 * into the drive's local head. The methods share the open transaction, the current arena, the
 * print depth and the path of a folder too large to store, which stops the walk. Database changes
 * are aborted on failure, while blob files are written outside the transaction.
 */
#include "vemrafs/commands/command_injest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "abstract/base/defer.h"
#include "abstract/crypto/jhash.h"
#include "abstract/crypto/machine_key.h"
#include "abstract/crypto/md5.h"
#include "abstract/model/local_head.h"
#include "abstract/types/blob_content_hash.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/record_header.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "common/os/machine.h"
#include "common/os/os_random.h"
#include "common/os/real_path.h"
#include "common/os/xattr.h"
#include "vemrafs/commands/command_config.h"

namespace inj {

// Runs as a static initialiser, so the command is registered under its name before main starts.
const bool injest_registered = CommandDef::define<CommandInjest>("injest");

constexpr char USAGE[] =
    "requires arguments: <input dir> <output db dir> <output storage dir>\n\n"
    "    <input dir>     The source directory to injest\n"
    "    <output dir>    The path where you want to create a db\n";
constexpr uint64_t MACHINE_SEED_BYTES = 32;
// Where a file's content is written while its hash, and so its name in the
// store, is not known yet.
constexpr char INCOMING_NAME[] = "incoming.tmp";
// The store's names take the first two hex digits of the hash as a folder.
constexpr uint64_t FOLDER_DIGITS = 2;

using Clock = std::chrono::steady_clock;

// The "%.*s" format takes its length as an int, and the texts printed with it here carry a size
// and need not end in a NUL.
int print_width(ConstArray<char> text) { return static_cast<int>(text.size); }

// True when path is base or lies below it. Both are resolved.
bool lies_within(OSPath path, OSPath base) {
  std::string_view p(path.data, path.size);
  std::string_view b(base.data, base.size);
  // The root is the one base that ends in a slash. For "/a" the test below would look for a slash
  // at index 1, find 'a' and wrongly say no.
  if (b == "/") return true;
  // A common prefix is not enough: "/a/bc" starts with "/a/b" but the next character is 'c', so it
  // lies outside, while "/a/b/c" and "/a/b" itself lie within.
  return p.substr(0, b.size()) == b && (p.size() == b.size() || p[b.size()] == '/');
}

// The resolved form of a path that may not exist yet: its own, else its
// parent's joined with its last name; null when neither resolves.
OSPath resolve_new_path(Allocator* allocator, OSPath path) {
  OSPath resolved = get_real_path(allocator, path);
  if (!resolved.is_null()) return resolved;
  OSPath parent = OSPath::parent(path);
  // A bare name has no parent to resolve: "out" is taken below the working directory, "/out" below
  // the root.
  if (parent.empty()) parent = OSPath::is_absolute(path) ? OSPath(str("/")) : OSPath(str("."));
  OSPath resolved_parent = get_real_path(allocator, parent);
  if (resolved_parent.is_null()) return {};
  return OSPath::join(allocator, {resolved_parent, OSPath::basename(path)});
}

// Replaces the file at path with the bytes; false on a failed create or a
// short write.
bool write_new_file(OSPath path, const void* bytes, uint64_t size) {
  // Files with equal content share a store name, so an earlier one's file may already be here; it
  // is removed before the new one is created.
  OSFile::unlink(path);
  OSFile file;
  if (!OSFile::create(&file, path)) return false;
  DEFER { OSFile::close(&file); };
  // The arguments are a begin and an end offset, then the bytes, and the result is the count
  // written; an error or a partial write both differ from size.
  return OSFile::write(file, 0, size, bytes) == static_cast<int64_t>(size);
}

}  // namespace inj

// Hashes a file piece by piece and writes the same pieces to the store's
// incoming file: the chunk MD5s, and the content hash built from them.
struct CommandInjest::ChunkedCopy {
  MD5 chunk;
  JHash content;
  // Bytes hashed into the open chunk so far. add() never closes a chunk itself, so the caller must
  // watch this and call close_chunk() at each boundary.
  uint64_t chunk_fill = 0;
  DynamicArray<Hash16> chunk_ids;

  explicit ChunkedCopy(Allocator* allocator) : chunk_ids(allocator) {
    MD5::init(&chunk);
    JHash::init(&content);
  }

  void add(const void* bytes, uint64_t size) {
    MD5::update(&chunk, bytes, size);
    chunk_fill += size;
  }
  // Ends the open chunk: its MD5 joins the list and is fed to the content hash, then both chunk
  // states start afresh. The content hash depends on the chunk ids and their order, so chunks must
  // be closed in file order.
  void close_chunk() {
    Hash16 id;
    MD5::finalize(&chunk, &id);
    chunk_ids.push_back(id);
    blob_content_hash_insert_chunk(&content, id);
    MD5::init(&chunk);
    chunk_fill = 0;
  }
  // To be called once, after the last chunk is closed; bytes still in an open chunk would be
  // missing from the id. An empty file closes no chunk, and its id comes from the untouched
  // content hash and size 0.
  BlobId finish(uint64_t size) {
    Hash hash;
    JHash::finalize(&content, &hash);
    return BlobId::create(BlobId::STORAGE_CLASS_MAIN, size, hash);
  }
};

ICommand::PrepareResult CommandInjest::prepare(Options* options, ConstArray<char>* error) {
  if (options->arguments.size < 2) return refuse(error, inj::USAGE);
  input_ = options->use_path_argument(0, allocator_);
  output_ = options->use_path_argument(1, allocator_);
  return 0;
}

CommandResult CommandInjest::execute() {
  // Checked first, so that an existing database is neither opened nor changed.
  if (OSFile::file_exists(OSPath::join(allocator_, {output_, str("data.mdb")}))) {
    return CommandResult::error(allocator_, 1, "Database at path ", output_, " already exists");
  }
  OSPath input = get_real_path(allocator_, input_);
  if (input.is_null() || !OSFile::dir_exists(input)) {
    return CommandResult::error(allocator_, 1, "Input path is not a directory: ", input_);
  }
  // The walk would import the store it is filling.
  OSPath output = inj::resolve_new_path(allocator_, output_);
  if (!output.is_null() && inj::lies_within(output, input)) {
    return CommandResult::failure("Output directory must not lie inside the input directory");
  }
  // The walk starts from the resolved path, since visit_node refuses links and the input itself
  // may have been given as one.
  input_ = input;
  return build_database();
}

CommandResult CommandInjest::build_database() {
  if (DriveDB::open(output_, DriveDB::OPEN_KIND_BLOB_RECORDS | GenericDB::OPEN_CREATE, &db_) != GenericDB::SUCCESS) {
    return CommandResult::failure("Failed to create drive db");
  }
  DEFER { GenericDB::close(&db_); };
  blobs_ = OSPath::join(allocator_, {output_, str("blobs")});
  chunks_ = OSPath::join(allocator_, {output_, str("chunks")});
  // No transaction is open yet, so a failure here returns directly and not through fail(), which
  // aborts one.
  for (OSPath directory : {blobs_, chunks_}) {
    if (!OSFile::dir_exists(directory) && !OSFile::create_directory(directory)) {
      std::printf("Couldn't create directory at path %.*s\n", inj::print_width(directory), directory.data);
      return {1, false, {}};
    }
  }

  arena_ = allocator_;
  txn_ = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
  ConstArray<unsigned char> seed = create_random_seed(allocator_, inj::MACHINE_SEED_BYTES);
  const Hash machine_id = compute_machine_id(seed, get_machine_fingerprint());
  // The seed and the id derived from it are stored in the same transaction, so the database never
  // holds one without the other.
  if (!DriveDB::next_ino_reset(txn_) || !DriveDB::set_machine_seed(txn_, seed) ||
      !DriveDB::set_machine_id(txn_, machine_id)) {
    return fail("Failed to initialise database");
  }

  ObjectIdV1 root{};
  if (!visit_node(&root, input_)) {
    // A refused root has already printed its reason. A folder too large is instead reported in the
    // result, so fail() is called only to abort the transaction and its own result is dropped.
    if (too_large_folder_.is_null()) return fail(nullptr);
    fail(nullptr);
    return CommandResult::error(allocator_, 1, "Folder ", too_large_folder_,
                                " has too many entries to be stored (a folder's record holds at most ",
                                record_header::MAX_SIZE, " bytes); nothing was stored");
  }

  ObjectIdV1 commit_id{};
  if (!store_object(&commit_id, build_default_author_commit(allocator_, root, OBJECT_NONE))) {
    return fail("Failed to insert commit");
  }

  // The drive is inserted with no heads and no root inode; local_head_create below is then given
  // the new commit for this drive number.
  DriveStateBuilder drive(allocator_);
  drive.set_drive_number(DRIVE_NUMBER)
      .set_user(str(DEFAULT_USER_MAILBOX))
      .set_local_head(OBJECT_NONE)
      .set_remote_head(OBJECT_NONE)
      .set_read_only(false)
      .set_root_ino(0);
  if (!DriveDB::insert_drive(txn_, drive.finish())) return fail("Failed to insert drive state");

  ModelResult created;
  {
    // Scratch of the whole tree's inodes, given back at once.
    Allocator inodes;
    DriveDBDelegate delegate(txn_);
    created = local_head_create(delegate, &inodes, DRIVE_NUMBER, commit_id, nullptr);
  }
  if (created != ModelResult::SUCCESS) return fail("Create local head failed");
  if (!DriveDB::txn_commit(&txn_)) return fail("Failed to commit state to DB");
  return {0, false, {}};
}

// Aborts the transaction and gives the result for code 1. Pass null when the reason is already
// printed or is returned by the caller. Every failure between txn_begin and the commit has to come
// through here.
CommandResult CommandInjest::fail(const char* printed) {
  if (printed != nullptr) std::printf("%s\n", printed);
  DriveDB::txn_abort(&txn_);
  return {1, false, {}};
}

const char* CommandInjest::indentation() const {
  static const char spaces[2 * MAX_INDENT_LEVELS + 1] = "                                        ";
  static_assert(sizeof(spaces) == 2 * MAX_INDENT_LEVELS + 1);
  const int levels = std::min(depth_, MAX_INDENT_LEVELS);
  // Points into the tail of one shared string of spaces, so nothing is allocated: at depth 3 the
  // result starts 6 characters before the terminating NUL. Deeper levels than the maximum all get
  // the full width.
  return spaces + 2 * (MAX_INDENT_LEVELS - levels);
}

// Stores a record under the hash of its own content, so equal records get equal ids. A null record
// counts as a failure, which lets a builder's result be passed in unchecked.
bool CommandInjest::store_object(ObjectIdV1* id, const Object* object) {
  if (object == nullptr) return false;
  *id = ObjectIdV1::from_hash(Object::compute_hash(object));
  return DriveDB::insert_object(txn_, *id, object);
}

// Stores one file or folder with all below it and sets *id. False means the node has no record;
// the parent then leaves it out and goes on, but for the root it fails the whole command.
bool CommandInjest::visit_node(ObjectIdV1* id, OSPath path) {
  ConstArray<char> name = OSPath::basename(path);
  // The line is left open: visit_directory ends it with a slash, visit_file with the size and id,
  // and a refusal with a newline or an error text.
  std::printf("%s%.*s", indentation(), inj::print_width(name), name.data);
  // Raised after the name is printed, so that whatever follows is indented one level below it.
  ++depth_;
  DEFER { --depth_; };

  Node node{path, {}, {}};
  if (!OSFile::stat(path, &node.attr)) {
    std::printf(": %s\n", std::strerror(errno));
    return false;
  }
  // Links, sockets, devices and pipes have no place in a drive.
  if (node.attr.file_type != OSFile::REGULAR && node.attr.file_type != OSFile::DIRECTORY) {
    std::printf("\n");
    return false;
  }
  if (!read_xattrs(path, &node.xattrs)) {
    std::printf("\n");
    return false;
  }
  return node.attr.file_type == OSFile::DIRECTORY ? visit_directory(id, node) : visit_file(id, node);
}

// Collects the attributes that can be read, in the current arena. Only a failed listing refuses
// the node; a single value that is too long or unreadable is reported and skipped.
bool CommandInjest::read_xattrs(OSPath path, Array<ObjectBuilder::XAttrInput>* xattrs) {
  ConstArray<ConstArray<char>> names;
  if (!OSXattr::list_names(arena_, path, &names)) {
    std::printf("portable_listxattr(\"%.*s\"): %s\n", inj::print_width(path), path.data,
                std::strerror(errno));
    return false;
  }
  DynamicArray<ObjectBuilder::XAttrInput> kept(arena_);
  for (ConstArray<char> name : names) {
    int64_t size = OSXattr::value_size(arena_, path, name);
    // The limit is cast to signed because size is negative on an error; in an unsigned comparison
    // -1 would pass for a huge value and be reported as too long.
    if (size > static_cast<int64_t>(OSXattr::MAX_VALUE_SIZE)) {
      std::printf("xattr \"%.*s\" exceeds max length (length = %d), ignoring\n", inj::print_width(name),
                  name.data, static_cast<int>(size));
      continue;
    }
    // At least one byte is requested, so an empty value or a failed size query still makes a valid
    // allocation.
    auto* value = static_cast<unsigned char*>(arena_->alloc(std::max<int64_t>(size, 1)));
    int64_t read = size < 0 ? -1 : OSXattr::read_value(arena_, path, name, value, static_cast<uint64_t>(size));
    if (read < 0) {
      std::printf("portable_getxattr(\"%.*s\", \"%.*s\"): %s\n", inj::print_width(path), path.data,
                  inj::print_width(name), name.data, std::strerror(errno));
      continue;
    }
    // The length kept is what was actually read, since the value may have changed after its size
    // was asked.
    kept.push_back({name, {static_cast<uint64_t>(read), value}});
  }
  *xattrs = kept.get();
  return true;
}

bool CommandInjest::visit_directory(ObjectIdV1* id, const Node& node) {
  // The listing, the entries' paths, attributes and records live only
  // until the folder's own record is stored: memory follows the depth of
  // the tree and the size of one folder, not the whole tree.
  Allocator folder;
  Allocator* outer = arena_;
  arena_ = &folder;
  // Declared after the folder's allocator and so run before that is destroyed; arena_ never points
  // at a dead allocator. The node's own path and attributes were made before the switch and live
  // in the outer arena.
  DEFER { arena_ = outer; };
  std::printf("/\n");
  ConstArray<OSPath> names;
  if (!OSFile::read_directory(node.path, arena_, &names)) return false;

  DynamicArray<ObjectBuilder::EntryInput> entries(arena_);
  for (OSPath name : names) {
    ObjectIdV1 child{};
    if (visit_node(&child, OSPath::join(arena_, {node.path, name}))) entries.push_back({name, child});
    // A child's false alone means only "leave it out". This path being set tells that a folder
    // somewhere below could not be stored, and each level returns at once.
    if (!too_large_folder_.is_null()) return false;
  }

  ObjectBuilder tree(arena_, Object::TYPE_TREE_NODE, node.attr.is_executable);
  tree.set_time_created(node.attr.time_created);
  if (node.xattrs.size > 0) tree.set_xattrs(node.xattrs);
  tree.set_directory_entries(entries.get());
  const Object* record = tree.finish();
  if (record == nullptr) {
    // Left out, the folder would vanish from the drive with all it holds.
    too_large_folder_ = OSPath::join(allocator_, {node.path});
    std::printf("%sfolder too large to be stored\n", indentation());
    return false;
  }
  if (!store_object(id, record)) {
    std::printf("Failed to insert object\n");
    return false;
  }
  ConstArray<char> hash = ObjectIdV1::to_string(arena_, *id);
  std::printf("%s<- %.*s\n", indentation(), inj::print_width(hash), hash.data);
  return true;
}

bool CommandInjest::visit_file(ObjectIdV1* id, const Node& node) {
  Blob blob{};
  if (!create_blob(&blob, node.path, static_cast<uint64_t>(node.attr.size))) {
    std::printf(": %s\n", std::strerror(errno));
    return false;
  }
  ObjectBuilder file(arena_, Object::TYPE_FILE_NODE, node.attr.is_executable);
  file.set_time_created(node.attr.time_created);
  if (node.xattrs.size > 0) file.set_xattrs(node.xattrs);
  file.set_file_blob(blob.id);
  const Object* record = file.finish();
  if (record == nullptr || !store_object(id, record)) {
    std::printf("Failed to insert object\n");
    return false;
  }
  ConstArray<char> short_id = ObjectIdV1::to_string_short(arena_, *id);
  const long size = static_cast<long>(node.attr.size);
  // A slow file's result gets an indented line of its own, as progress lines may stand below its
  // name; otherwise it completes the line the name began.
  if (blob.elapsed > slow_file) {
    std::printf("%s<- (%ld bytes): %.*s\n", indentation(), size, inj::print_width(short_id), short_id.data);
  } else {
    std::printf(" -> (%ld bytes): %.*s\n", size, inj::print_width(short_id), short_id.data);
  }
  return true;
}

// Copies size bytes into the store under a temporary name, hashing them on the way, then renames
// the copy after its hash, so a stored name never shows a half-written file. Bytes appended to the
// source after its status was read are not taken.
bool CommandInjest::create_blob(Blob* blob, OSPath path, uint64_t size) {
  OSFile source;
  if (!OSFile::open(&source, path, OSFile::READ)) return false;
  DEFER { OSFile::close(&source); };
  const inj::Clock::time_point start = inj::Clock::now();

  OSPath incoming = OSPath::join(arena_, {blobs_, str(inj::INCOMING_NAME)});
  OSFile::unlink(incoming);  // left by a run that stopped part way
  OSFile copy;
  if (!OSFile::create(&copy, incoming)) return false;
  DEFER { OSFile::close(&copy); };

  ChunkedCopy hashed(arena_);
  unsigned char piece[READ_PIECE_SIZE];
  bool progress_shown = false;
  // Read only once progress_shown is set, by which time it holds the time of the last line
  // printed.
  inj::Clock::time_point last_progress{};
  for (uint64_t offset = 0; offset < size;) {
    const uint64_t length = std::min(READ_PIECE_SIZE, size - offset);
    // A file that shrank since it was listed fails here rather than being
    // stored shorter than its recorded size.
    if (OSFile::read(source, offset, offset + length, piece) != static_cast<int64_t>(length)) return false;
    if (OSFile::write(copy, offset, offset + length, piece) != static_cast<int64_t>(length)) return false;
    hashed.add(piece, length);
    offset += length;
    // The test is for equality, so the piece size must divide the chunk size or the boundary would
    // be stepped over. The end of the file closes a shorter last chunk: two and a half chunks give
    // three ids. When the end falls on a boundary, both conditions hold but only one chunk is
    // closed, with no empty one after it.
    if (hashed.chunk_fill == BlobDraft::CHUNK_SIZE || offset == size) hashed.close_chunk();

    const inj::Clock::time_point now = inj::Clock::now();
    // The file is read on in any case; continue skips just the printing, first until the delay has
    // passed and then between intervals.
    if (now - start < progress_delay) continue;
    if (!progress_shown) {
      std::printf("\n");
      progress_shown = true;
    } else if (now - last_progress < progress_interval) {
      continue;
    }
    last_progress = now;
    const unsigned long percent = hashed.chunk_ids.size * BlobDraft::CHUNK_SIZE * 100 / size;
    std::printf("%s  %lu%%\n", indentation(), percent);
  }
  blob->id = hashed.finish(size);
  OSFile::close(&copy);

  ConstArray<char> hex = Hash::to_string(arena_, blob->id.hash);
  // A hash starting "ab12" is stored as "12..." with the extension "data" in the folder "ab".
  OSPath folder = OSPath::join(arena_, {blobs_, hex.slice(0, inj::FOLDER_DIGITS)});
  if (!OSFile::dir_exists(folder) && !OSFile::create_directory(folder)) {
    std::printf("mkdir(\"%.*s\", 0777): %s\n", inj::print_width(folder), folder.data, std::strerror(errno));
    return false;
  }
  OSPath stored = OSPath::join(arena_, {folder, hex.slice(inj::FOLDER_DIGITS)});
  // Files with the same bytes arrive at the same name, so the store keeps one copy of them.
  if (!OSFile::rename(incoming, OSPath::with_extension(arena_, stored, str("data")))) return false;
  ConstArray<Hash16> chunk_ids = hashed.chunk_ids.get();
  // The list of chunk ids is written beside the data only from two chunks up; an empty file or one
  // of a single chunk has none.
  if (chunk_ids.size >= 2 && !inj::write_new_file(OSPath::with_extension(arena_, stored, str("chunks")),
                                             chunk_ids.data, chunk_ids.size * sizeof(Hash16))) {
    return false;
  }
  blob->elapsed = inj::Clock::now() - start;
  return true;
}
