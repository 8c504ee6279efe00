#include "vemrafs/commands/command_import.h"

#include <cstdio>
#include <cstring>

#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/model/local_head.h"
#include "abstract/model/patch_builder.h"
#include "abstract/model/patch_invert.h"
#include "abstract/model/patch_link.h"
#include "abstract/model/patch_paths.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/inode.h"
#include "abstract/types/object.h"
#include "abstract/types/patch.h"
#include "abstract/types/path.h"
#include "abstract/types/unique_id.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter_inodes_change.h"
#include "common/file_io/file_io.h"
#include "common/os/file.h"
#include "common/os/path.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/mount/spare_draft.h"
#include "vemrafs/transfers/hasher_thread.h"

namespace import_commands {
namespace {

const bool import_registered = CommandDef::define<CommandImportFile>("import:file") &&
                               CommandDef::define<CommandImportTree>("import:tree") &&
                               CommandDef::define<CommandLinkBlob>("link:blob");

// The input of a file the patch creates (UNLINKED, file node).
constexpr unsigned char NEW_FILE_INPUT = PatchInput::UNLINKED | Object::TYPE_FILE_NODE;

// The shortest packed patch: its fixed part.
constexpr uint64_t MIN_PATCH_BYTES = 20;

// A name that a file system can show and that names one entry: not empty,
// not "." or "..", without '/' or NUL.
bool is_plain_name(ConstArray<char> name) {
  if (name.size == 0) return false;
  if (name.size == 1 && name.data[0] == '.') return false;
  if (name.size == 2 && name.data[0] == '.' && name.data[1] == '.') return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

// Splits a '/'-separated path below the drive root into its parent path
// and last name. One leading '/' stands for the root, as the other commands
// write paths ("/docs/a" is "docs/a"). False when any name is not plain (so
// also for an empty path, "/" alone, a trailing '/' and "//").
bool split_internal_path(Allocator* allocator, ConstArray<char> text, Path** parent, ConstArray<char>* name) {
  if (text.size != 0 && text.data[0] == '/') text = {text.size - 1, text.data + 1};
  PathBuilder builder(allocator);
  ConstArray<char> last;
  uint64_t start = 0;
  for (uint64_t i = 0; i <= text.size; ++i) {
    if (i < text.size && text.data[i] != '/') continue;
    ConstArray<char> component{i - start, text.data + start};
    if (!is_plain_name(component)) return false;
    if (last.data != nullptr) builder.append(last);
    last = component;
    start = i + 1;
  }
  *parent = builder.finish();
  *name = last;
  return true;
}

// Why a new entry cannot be placed, as each command words it.
struct PlaceRefusals {
  const char* bad_path;
  const char* no_parent;
  const char* exists;
};
constexpr PlaceRefusals IMPORT_REFUSALS{"Invalid internal path", "Internal path parent directory doesn't exist",
                                        "Internal path already exists"};
constexpr PlaceRefusals LINK_REFUSALS{"Invalid path", "Path parent directory doesn't exist", "Path already exists"};

// Resolves where the file at text goes: the parent folder's ino and the new
// name, both looked up without regard to case. Null when it can go there,
// else the refusal.
const char* place_new_entry(Allocator* allocator, DriveDB::Txn txn, uint32_t drive, ConstArray<char> text,
                            const PlaceRefusals& refusals, uint64_t* parent_ino, ConstArray<char>* name) {
  const DriveState* state = DriveDB::lookup_drive(txn, drive, allocator);
  if (state == nullptr || state->root_ino == 0) return "Failed to get root drive";
  Path* parent = nullptr;
  if (!split_internal_path(allocator, text, &parent, name)) return refusals.bad_path;
  DriveDBDelegate delegate(txn);
  if (derive_ino(delegate, state->root_ino, parent, parent_ino, /*case_insensitive=*/true) != ModelResult::SUCCESS) {
    return refusals.no_parent;
  }
  uint64_t existing = 0;
  ModelResult found = derive_entry_ino(delegate, *parent_ino, *name, &existing, /*case_insensitive=*/true);
  if (found == ModelResult::SUCCESS) return refusals.exists;
  // Anything but a missing name means the parent is no folder to add to.
  if (found != ModelResult::ENTRY_NOT_FOUND) return refusals.no_parent;
  return nullptr;
}

// Starts the patch that adds a new file under name in the parent folder:
// the new file's ref in *file and its operation, for its attributes.
PatchBuilder::PatchOpBuilder add_new_file(PatchBuilder& builder, uint64_t parent_ino, ConstArray<char> name,
                                          int* file) {
  int parent = 0;
  builder.add_object(parent_ino, &parent);
  *file = builder.add_input(NEW_FILE_INPUT, 0, {});
  builder.operation(parent).update_entry(name, 0, *file);
  return builder.operation(*file);
}

// True when path names a regular file (not through a link); *attr is its
// status then.
bool stat_regular_file(OSPath path, OSFile::Attr* attr) {
  return OSFile::stat(path, attr) && attr->file_type == OSFile::REGULAR;
}

bool is_absolute(ConstArray<char> path) { return path.size > 0 && path.data[0] == '/'; }

// The outside file still is what stat found before: the same size and
// the same modification and change times.
bool unchanged_since(OSPath path, const OSFile::Attr& before) {
  OSFile::Attr now{};
  return OSFile::stat(path, &now) && now.file_type == OSFile::REGULAR && now.size == before.size &&
         now.time_modified == before.time_modified && now.time_changed == before.time_changed;
}

// The refusal of a draft that could not be made; null for OK.
const char* draft_refusal(OutsideDrafts::Result result) {
  switch (result) {
    case OutsideDrafts::Result::OK:
      return nullptr;
    case OutsideDrafts::Result::CACHE_FAILED:
      return "Couldn't create cache file";
    case OutsideDrafts::Result::READ_FAILED:
      return "Couldn't read the external file";
    case OutsideDrafts::Result::CHANGED:
      return "External file changed while it was imported";
    case OutsideDrafts::Result::ABORTED:
      return "The daemon stopped before the external file was hashed";
    case OutsideDrafts::Result::INSERT_FAILED:
      break;
  }
  return "Couldn't insert blob";
}

const BlobDraft* copy_of(Allocator* allocator, const BlobDraft* draft) {
  const uint32_t size = BlobDraft::size_of(draft);
  void* copy = allocator->alloc(size);
  std::memcpy(copy, draft, size);
  return static_cast<const BlobDraft*>(copy);
}

// Hands the drive's new local change to its mount and announces the
// changed inodes on a later turn of the main loop.
void announce_patch(uint32_t drive, DriveDB::Txn txn, const Patch& patch) {
  MountsManager::handle_remote_patch(drive, txn, patch);
  EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(patch);
}

// Stores a copy of the inode with the outside file's access, modification
// and change times.
bool store_outside_times(Allocator* allocator, DriveDB::Txn txn, uint64_t ino, const OSFile::Attr& outside) {
  const INode* stored = DriveDB::lookup_inode(txn, ino, allocator);
  if (stored == nullptr) return false;
  const uint32_t size = INode::size_of(stored);
  auto* copy = static_cast<INode*>(allocator->alloc(size));
  std::memcpy(static_cast<void*>(copy), stored, size);
  copy->time_last_accessed = outside.time_accessed;
  copy->time_content_modified = outside.time_modified;
  copy->time_metadata_modified = outside.time_changed;
  return DriveDB::insert_inode(txn, copy);
}

// Reads the drive number (never 0) from argument 0.
bool use_drive_argument(Options* options, uint32_t* drive) {
  unsigned int number = 0;
  if (!options->use_extra_argument(0, &number)) return false;
  *drive = number;
  return true;
}

// The tree patch's shape as the importer expects it; null when it fits,
// else the refusal.
const char* tree_patch_shape_error(const Patch& patch) {
  if (patch.inputs.size < 3) return "Invalid patch (needs at least 3 inputs)";
  if (patch.operations.size < 2) return "Invalid patch (needs at least 2 operations)";
  const PatchOp& root_op = patch.operations[1];
  if (root_op.input_ref != 2) return "Invalid patch (first op should be 2nd input)";
  if (root_op.xattrs_to_set.size != 1) return "Invalid patch (expecting one xattr)";
  if (!(root_op.xattrs_to_set[0].first == str(Object::XATTR_DEV_VEMRAFS_IMPORTED_FROM))) {
    return "Invalid patch (expecting imported from attribute)";
  }
  return nullptr;
}

// The operation is on a file the patch creates.
bool is_new_file(const Patch& patch, const PatchOp& op) {
  const PatchInput& input = patch.inputs[op.input_ref];
  return PatchInput::type(input) == PatchInput::UNLINKED && PatchInput::node_type(input) == Object::TYPE_FILE_NODE;
}

// The names of the path after the first, each joined below the outside
// root; false when one of them is not plain.
bool outside_components(const Path* path, DynamicArray<ConstArray<char>>* parts) {
  ConstArray<RelArray<char>> components = path->components.get();
  for (uint64_t i = 1; i < components.size; ++i) {
    ConstArray<char> name = components[i].get();
    if (!is_plain_name(name)) return false;
    parts->push_back(name);
  }
  return true;
}

// Null when clients can read the blob's content, else the refusal. Only
// the machine that made a draft holds its bytes, and only while its draft
// record lives; a committed blob is readable when the database has its
// record or an object already names it (the empty blob always is).
const char* unreadable_blob_error(Allocator* allocator, DriveDB::Txn txn, const Hash& machine_id,
                                  const BlobId& blob) {
  if (BlobId::is_draft(blob)) {
    if (!Hash::equal(blob.hash, machine_id)) return "Couldn't find blob";
    return DriveDB::lookup_blob_draft(txn, blob, allocator) != nullptr ? nullptr : "Couldn't find blob";
  }
  if (BlobId::equal(blob, BLOB_NONE) || DriveDB::lookup_blob_committed(txn, blob, allocator) != nullptr) return nullptr;
  return DriveDBDelegate(txn).blob_refs(allocator, blob).size != 0 ? nullptr : "Unknown blob";
}

}  // namespace
}  // namespace import_commands

namespace imp = import_commands;

// --- the imported files' drafts ----------------------------------------------

OutsideDrafts::Result OutsideDrafts::make(const Hash& machine_id, OSPath outside, ConstArray<char> file_name,
                                          const OSFile::Attr& attr, BlobId* id) {
  OutsideDraft* draft = drafts_.push_back(OutsideDraft{});
  draft->id = BlobId::create_random(machine_id);
  draft->outside = outside;
  draft->attr = attr;
  if (FileIO::create_external(FileIO::NO_LOCK, draft->id, outside, &draft->ref) != FileIOResult::SUCCESS) {
    return Result::CACHE_FAILED;
  }
  Array<char> terminated = allocator_->alloc_array<char>(file_name.size + 1);
  std::memcpy(terminated.data, file_name.data, file_name.size);
  terminated.data[file_name.size] = '\0';
  CacheFileLock lock = FileIO::acquire(draft->ref);
  FileIO::set_original_filename(lock, terminated.data);
  // The size the cache file took together with its stamp of the outside
  // file (FileIO::check_outside_file), not the size of an earlier look: a
  // change between the two would otherwise never be told.
  draft->size = FileIO::get_file_size(lock);
  FileIO::release(&lock);
  *id = draft->id;
  return Result::OK;
}

void OutsideDrafts::hash_all(ICommand* command, Done done) {
  command_ = command;
  done_ = done;
  hash_from(0);
}

void OutsideDrafts::hash_from(uint64_t index) {
  if (index == drafts_.size) {
    done_(command_, Result::OK);
    return;
  }
  OutsideDraft& draft = drafts_[index];
  // The draft is frozen, since a writer must not continue it into the
  // outside file, and a server takes no chunk id for a frozen draft: every
  // chunk is hashed first.
  HasherThread::compute_frozen_draft(
      FileIO::create_ref(draft.ref, false), draft.size,
      [this, index](HasherThread::Result hashed, const BlobDraft* record) {
        OutsideDraft& hashed_draft = drafts_[index];
        Result result = Result::CHANGED;
        if (hashed == HasherThread::HASHED && imp::unchanged_since(hashed_draft.outside, hashed_draft.attr)) {
          hashed_draft.record = imp::copy_of(allocator_, record);
          result = Result::OK;
        } else if (hashed == HasherThread::READ_FAILED) {
          result = Result::READ_FAILED;
        } else if (hashed == HasherThread::ABORTED) {
          result = Result::ABORTED;
        }
        if (result != Result::OK) {
          done_(command_, result);
          return;
        }
        hash_from(index + 1);
      });
}

OutsideDrafts::Result OutsideDrafts::store_all(DriveDB::Txn txn) {
  for (const OutsideDraft& draft : drafts_) {
    if (!imp::unchanged_since(draft.outside, draft.attr) ||
        FileIO::check_outside_file(draft.id) != FileIO::OutsideChange::NONE) {
      return Result::CHANGED;
    }
    if (!DriveDB::insert_blob_draft(txn, draft.id, draft.record)) return Result::INSERT_FAILED;
  }
  return Result::OK;
}

void OutsideDrafts::finish(ICommandCallback* callback, Result result,
                           CommandResult (*store)(ICommand*, DriveDB::Txn)) {
  if (const char* refusal = imp::draft_refusal(result)) {
    answer(callback, CommandResult::failure(refusal));
    return;
  }
  answer(callback, store(command_, DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE)));
}

void OutsideDrafts::answer(ICommandCallback* callback, const CommandResult& result) {
  for (OutsideDraft& draft : drafts_) {
    if (result.code == 0) {
      FileIO::unref(&draft.ref, FileIO::NO_LOCK);
    } else {
      discard_new_draft(&draft.ref);
    }
  }
  (*callback)(false, result);
}

// --- import:file -------------------------------------------------------------

ICommand::PrepareResult CommandImportFile::prepare(Options* options, ConstArray<char>* error) {
  const char* usage = "Requires arguments: <drive number> <internal path> <external path>";
  if (options->arguments.size < 3 || !imp::use_drive_argument(options, &drive_)) return refuse(error, usage);
  options->use_extra_argument(1, &internal_path_);
  options->use_extra_argument(2, &external_path_);
  return NEEDS_INSTANCE | NEEDS_WRITE_TXN;
}

void CommandImportFile::execute_with_write_txn(DriveDB::Txn txn, ICommandCallback* callback) {
  callback_ = callback;
  CommandResult refused = start(txn);
  if (refused.code != 0) {
    drafts_.answer(callback_, refused);
    return;
  }
  drafts_.hash_all(this, &CommandImportFile::hashed);
}

CommandResult CommandImportFile::start(DriveDB::Txn txn) {
  uint64_t parent_ino = 0;
  if (const char* refusal =
          imp::place_new_entry(allocator_, txn, drive_, internal_path_, imp::IMPORT_REFUSALS, &parent_ino, &name_)) {
    return CommandResult::failure(&txn, refusal);
  }
  if (!imp::is_absolute(external_path_)) return CommandResult::failure(&txn, "External path must be absolute");
  const OSPath outside(external_path_);
  if (!imp::stat_regular_file(outside, &attr_)) {
    return CommandResult::failure(&txn, "File doesn't exist at external path");
  }
  Hash machine_id{};
  if (!DriveDB::get_machine_id(txn, &machine_id)) return CommandResult::failure(&txn, "Couldn't get machine ID");
  DriveDB::txn_abort(&txn);
  if (const char* refusal = imp::draft_refusal(drafts_.make(machine_id, outside, name_, attr_, &draft_id_))) {
    return CommandResult::failure(refusal);
  }
  return {};
}

void CommandImportFile::hashed(ICommand* command, OutsideDrafts::Result result) {
  auto* self = static_cast<CommandImportFile*>(command);
  self->drafts_.finish(self->callback_, result, [](ICommand* hashed_command, DriveDB::Txn txn) {
    return static_cast<CommandImportFile*>(hashed_command)->store(txn);
  });
}

CommandResult CommandImportFile::store(DriveDB::Txn txn) {
  // The place may have been taken, or its folder gone, while the file was
  // hashed.
  uint64_t parent_ino = 0;
  ConstArray<char> name;
  if (const char* refusal =
          imp::place_new_entry(allocator_, txn, drive_, internal_path_, imp::IMPORT_REFUSALS, &parent_ino, &name)) {
    return CommandResult::failure(&txn, refusal);
  }
  if (const char* refusal = imp::draft_refusal(drafts_.store_all(txn))) return CommandResult::failure(&txn, refusal);

  DriveDBDelegate delegate(txn);
  PatchBuilder builder(allocator_);
  builder.set_delegate(delegate);
  int file = 0;
  imp::add_new_file(builder, parent_ino, name, &file)
      .set_time_created(0, attr_.time_created)
      .set_modified_times(Object::XAttrTimes{0, 0}, Object::XAttrTimes{attr_.time_modified, attr_.time_changed})
      .set_executable(false, attr_.is_executable)
      .set_file_blob(BLOB_NONE, draft_id_);
  Patch patch{};
  if (builder.finish_and_derive(&patch) != ModelResult::SUCCESS ||
      DriveDB::insert_patch(txn, drive_, patch) != ModelResult::SUCCESS) {
    return CommandResult::failure(&txn, "Failed to create patch");
  }
  if (!imp::store_outside_times(allocator_, txn, patch.inputs[file].ino, attr_)) {
    return CommandResult::failure(&txn, "Failed to update inode");
  }
  imp::announce_patch(drive_, txn, patch);
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("Failed to commit");
  return {0, false, str("Created file")};
}

// --- import:tree -------------------------------------------------------------

ICommand::PrepareResult CommandImportTree::prepare(Options* options, ConstArray<char>* error) {
  const char* usage = "Requires arguments: <drive number> <patch>";
  if (options->arguments.size < 2 || !imp::use_drive_argument(options, &drive_)) return refuse(error, usage);
  ConstArray<char> bytes;
  options->use_extra_argument(1, &bytes);
  if (bytes.size < imp::MIN_PATCH_BYTES) return refuse(error, "Invalid patch provided");
  // The argument's bytes need not be aligned for the record's fields.
  void* copy = allocator_->alloc(bytes.size);
  std::memcpy(copy, bytes.data, bytes.size);
  const auto* packed = static_cast<const PatchPacked*>(copy);
  if (!PatchPacked::is_valid(packed, {bytes.size, static_cast<const unsigned char*>(copy)})) {
    return refuse(error, "Invalid patch provided");
  }
  patch_ = packed;
  return NEEDS_INSTANCE | NEEDS_WRITE_TXN;
}

void CommandImportTree::execute_with_write_txn(DriveDB::Txn txn, ICommandCallback* callback) {
  callback_ = callback;
  CommandResult refused = start(txn);
  if (refused.code != 0) {
    drafts_.answer(callback_, refused);
    return;
  }
  drafts_.hash_all(this, &CommandImportTree::hashed);
}

CommandResult CommandImportTree::start(DriveDB::Txn txn) {
  const DriveState* state = DriveDB::lookup_drive(txn, drive_, allocator_);
  if (state == nullptr || state->root_ino == 0) return CommandResult::failure(&txn, "Failed to get root drive");

  Patch patch = patch_unpack(allocator_, patch_);
  if (const char* refusal = imp::tree_patch_shape_error(patch)) return CommandResult::failure(&txn, refusal);
  const ConstArray<unsigned char> root_value = patch.operations[1].xattrs_to_set[0].second.after;
  const ConstArray<char> root_dir{root_value.size, reinterpret_cast<const char*>(root_value.data)};
  if (!imp::is_absolute(root_dir)) {
    return CommandResult::failure(&txn, "Invalid patch (imported-from must be an absolute path)");
  }
  DriveDB::txn_abort(&txn);
  std::printf("root dir = %.*s\n", static_cast<int>(root_dir.size), root_dir.data);
  std::fflush(stdout);

  // In the inverse every node the patch creates is reached by name from the
  // root, so each new node has its path in the drive there.
  const Patch inverted = patch_invert(allocator_, patch);
  const Array<const Path*> paths = compute_paths_for_inputs(allocator_, inverted);

  // Every outside path is worked out and checked before the first cache
  // file is made, so a refused patch leaves nothing behind.
  Array<OSPath> outside = allocator_->alloc_array<OSPath>(patch.operations.size);
  for (uint64_t i = 0; i < patch.operations.size; ++i) {
    outside[i] = {};
    const PatchOp& op = patch.operations[i];
    if (!imp::is_new_file(patch, op)) continue;
    const Path* path = paths[op.input_ref];
    if (path == nullptr || path->components.size < 2) return CommandResult::failure("Invalid patch (file in root?\?)");
    DynamicArray<ConstArray<char>> parts(allocator_);
    parts.push_back(root_dir);
    if (!imp::outside_components(path, &parts)) return CommandResult::failure("Invalid patch (bad entry name)");
    outside[i] = OSPath::join(allocator_, parts.get());
  }

  Array<PatchOp> operations = writable(patch.operations);
  for (uint64_t i = 0; i < operations.size; ++i) {
    PatchOp& op = operations[i];
    if (PatchInput::type(patch.inputs[op.input_ref]) != PatchInput::UNLINKED) continue;
    if (!imp::is_new_file(patch, op)) {
      ++trees_;
      continue;
    }
    OSFile::Attr attr{};
    if (!imp::stat_regular_file(outside[i], &attr)) {
      return CommandResult::error(allocator_, 1, "File doesn't exist at path: ",
                                  ConstArray<char>{outside[i].size, outside[i].data}, "\n");
    }
    const ConstArray<RelArray<char>> components = paths[op.input_ref]->components.get();
    BlobId draft_id{};
    if (const char* refusal = imp::draft_refusal(drafts_.make(
            global::machine_id, outside[i], components[components.size - 1].get(), attr, &draft_id))) {
      return CommandResult::failure(refusal);
    }
    auto* blob = static_cast<BlobId*>(allocator_->alloc(sizeof(BlobId)));
    *blob = draft_id;
    op.blob.after = blob;
    ++files_;
  }
  patch_unpacked_ = patch;
  return {};
}

void CommandImportTree::hashed(ICommand* command, OutsideDrafts::Result result) {
  auto* self = static_cast<CommandImportTree*>(command);
  self->drafts_.finish(self->callback_, result, [](ICommand* hashed_command, DriveDB::Txn txn) {
    return static_cast<CommandImportTree*>(hashed_command)->store(txn);
  });
}

CommandResult CommandImportTree::store(DriveDB::Txn txn) {
  const DriveState* state = DriveDB::lookup_drive(txn, drive_, allocator_);
  if (state == nullptr || state->root_ino == 0) return CommandResult::failure(&txn, "Failed to get root drive");
  if (const char* refusal = imp::draft_refusal(drafts_.store_all(txn))) return CommandResult::failure(&txn, refusal);
  // The patch creates its folder under a name of the drive: one taken
  // while the files were hashed fails its linking or its adding.
  Patch& patch = patch_unpacked_;
  DriveDBDelegate delegate(txn);
  if (patch_link_inputs_to_inodes(delegate, drive_, &patch) != ModelResult::SUCCESS) {
    return CommandResult::failure(&txn, "patch_link_inputs_to_inodes() failed");
  }
  if (local_head_add_patch(delegate, drive_, patch) != ModelResult::SUCCESS) {
    return CommandResult::failure(&txn, "local_head_add_patch() failed");
  }
  imp::announce_patch(drive_, txn, patch);
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("Failed to commit");
  return CommandResult::success(allocator_, "Added ", files_, " files, ", trees_, " trees\n");
}

// --- link:blob ---------------------------------------------------------------

ICommand::PrepareResult CommandLinkBlob::prepare(Options* options, ConstArray<char>* error) {
  const char* usage = "Requires arguments: <drive number> <path> <blob id>";
  if (options->arguments.size < 3 || !imp::use_drive_argument(options, &drive_)) return refuse(error, usage);
  options->use_extra_argument(1, &path_);
  ConstArray<char> id_text;
  options->use_extra_argument(2, &id_text);
  if (!BlobId::from_string(&blob_id_, id_text)) return refuse(error, usage);
  in_daemon_ = options->ipc_connection_id != -1;
  return NEEDS_WRITE_TXN;
}

CommandResult CommandLinkBlob::execute_with_write_txn(DriveDB::Txn txn) {
  uint64_t parent_ino = 0;
  ConstArray<char> name;
  if (const char* refusal =
          imp::place_new_entry(allocator_, txn, drive_, path_, imp::LINK_REFUSALS, &parent_ino, &name)) {
    return CommandResult::failure(&txn, refusal);
  }
  Hash machine_id{};
  if (!DriveDB::get_machine_id(txn, &machine_id)) return CommandResult::failure(&txn, "Couldn't get machine ID");
  if (const char* refusal = imp::unreadable_blob_error(allocator_, txn, machine_id, blob_id_)) {
    return CommandResult::failure(&txn, refusal);
  }
  const UniqueId uuid = UniqueId::create_random_v8(machine_id);
  const int64_t now = timestamp_now();

  DriveDBDelegate delegate(txn);
  PatchBuilder builder(allocator_);
  builder.set_delegate(delegate);
  auto* uuid_bytes = static_cast<unsigned char*>(allocator_->alloc(UniqueId::SIZE));
  std::memcpy(uuid_bytes, uuid.bytes, UniqueId::SIZE);
  int file = 0;
  imp::add_new_file(builder, parent_ino, name, &file)
      .set_time_created(0, now)
      .set_modified_times(Object::XAttrTimes{0, 0}, Object::XAttrTimes{now, now})
      .create_xattr(str(Object::XATTR_DEV_VEMRAFS_UUID), {UniqueId::SIZE, uuid_bytes})
      .set_file_blob(BLOB_NONE, blob_id_);
  Patch patch{};
  if (builder.drive_num == 0 || builder.finish_and_derive(&patch) != ModelResult::SUCCESS ||
      DriveDB::insert_patch(txn, drive_, patch) != ModelResult::SUCCESS) {
    return CommandResult::failure(&txn, "Failed to create patch");
  }
  if (in_daemon_) imp::announce_patch(drive_, txn, patch);
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("Failed to commit");
  return CommandResult::success(allocator_, "Linked blob ", BlobId::to_string(allocator_, blob_id_), " at path ",
                                path_);
}
