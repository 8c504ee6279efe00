#include "vemrafs/commands/command_cleanup.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "abstract/model/object_relations.h"
#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"
#include "abstract/utils/print_table.h"
#include "common/db/drive_db_cleanup_copy.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_db_iterators.h"
#include "common/db/drive_state_builder.h"
#include "common/logging.h"
#include "vemrafs/commands/command_config.h"
#include "vemrafs/drive/discarded_patches.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/global.h"

namespace {

const bool cleanup_registered = CommandDef::define<CommandCleanup>("cleanup");
const bool cleanup_copy_registered = CommandDef::define<CommandCleanupCopy>("cleanup:copy");
const bool purge_history_registered = CommandDef::define<CommandPurgeHistory>("purge-history");

// Reads the "show" or "run" argument; false for anything else.
bool read_show_or_run(Options* options, bool* run) {
  ConstArray<char> mode;
  if (!options->use_extra_argument(0, &mode)) return false;
  if (mode == str("run")) {
    *run = true;
    return true;
  }
  return mode == str("show");
}

// What every drive keeps alive: the heads, the root inodes and the nodes
// that local patches take out of their folders, and the drafts that local
// patches (or saved discarded ones) name before any object refers to them.
struct CleanupRoots {
  explicit CleanupRoots(Allocator* allocator) : heads(allocator), patch_blobs(allocator) {}

  DynamicArray<ObjectIdV1> heads;
  // Memo of inode_is_descendant; the roots are seeded with true.
  std::unordered_map<uint64_t, bool> inodes;
  DynamicArraySet<BlobId, BlobId::Compare> patch_blobs;
};

void add_patch_roots(const PatchPacked* patch, CleanupRoots* roots) {
  for (const PatchPackedInput& input : patch->inputs.get()) {
    if ((input.type_byte & PatchInput::TYPE_MASK) == PatchInput::UNLINKED && uint64_t(input.ino) != 0) {
      roots->inodes[uint64_t(input.ino)] = true;
    }
  }
  for (const PatchPackedOp& op : patch->operations.get()) {
    if ((op.flags & PatchPackedOp::FLAG_BLOB) == 0) continue;
    const BlobId& blob = op.blob.read_after();
    if (!BlobId::equal(blob, BLOB_NONE)) roots->patch_blobs.set(blob);
  }
}

// False when the drives cannot all be read: a drive left out would lose
// its whole history.
bool gather_roots(DriveDB::Txn txn, Allocator* allocator, CleanupRoots* roots) {
  ConstArray<const DriveState*> drives;
  uint32_t malformed_drive = 0;
  if (!DriveDB::lookup_all_drives_strict(txn, allocator, &drives, &malformed_drive)) return false;
  for (const DriveState* drive : drives) {
    for (const ObjectIdV1* head : {&drive->local_head, &drive->remote_head}) {
      if (!ObjectIdV1::equal(*head, OBJECT_NONE)) roots->heads.push_back(*head);
    }
    if (drive->root_ino != 0) roots->inodes[drive->root_ino] = true;
    const PatchPacked* patch = drive->local_patch.get();
    if (patch != nullptr && PatchPacked::is_v1(patch)) add_patch_roots(patch, roots);
  }
  // A pull stores each subtree as soon as it is complete, long before the
  // head that names it: what the drive connections are pulling is kept.
  std::vector<ObjectIdV1> pulled;
  for (const auto& [number, connection] : global::drive_connections) connection->append_pulled_objects(&pulled);
  for (const ObjectIdV1& id : pulled) roots->heads.push_back(id);
  // The drafts of changes a reset discarded stay with their saved patch.
  std::vector<BlobId> saved_drafts;
  discarded_patch_drafts(txn.db, &saved_drafts);
  for (const BlobId& blob : saved_drafts) roots->patch_blobs.set(blob);
  return true;
}

// True when the inode's parent chain reaches a root. Every inode met on the
// way is remembered with the answer, so each is resolved once; the walk is
// a loop, so a deep tree does not deepen the stack. A cycle of parents that
// reaches no root is answered false.
bool inode_is_descendant(std::unordered_map<uint64_t, bool>* memo, DriveDB::Txn txn, Allocator* allocator,
                         uint64_t ino) {
  DynamicArray<uint64_t> chain(allocator);
  bool answer = false;
  for (;;) {
    auto known = memo->find(ino);
    if (known != memo->end()) {
      answer = known->second;
      break;
    }
    const INode* inode = DriveDB::lookup_inode(txn, ino, allocator);
    if (inode == nullptr) break;
    // Marked false while the walk is under way: a cycle ends here.
    (*memo)[ino] = false;
    chain.push_back(ino);
    ino = inode->parent_ino;
  }
  for (uint64_t walked : chain) (*memo)[walked] = answer;
  return answer;
}

struct Collected {
  explicit Collected(Allocator* allocator)
      : objects(allocator), object_set(allocator), blobs(allocator), inos(allocator) {}

  // In scan order, and sorted for look-ups.
  DynamicArray<ObjectIdV1> objects;
  DynamicArraySet<ObjectIdV1, ObjectIdV1::Compare> object_set;
  DynamicArray<BlobId> blobs;
  DynamicArray<uint64_t> inos;

  bool empty() const { return objects.empty() && blobs.empty() && inos.empty(); }
};

// True when an inode that stays names the object: a local-only file (the
// volume's no-sync entries) is on no tree of any head, yet its inode shows
// it.
bool named_by_kept_inode(DriveDB::Txn txn, const IModelDelegate& delegate, Allocator* allocator, const ObjectIdV1& id,
                         CleanupRoots* roots) {
  for (uint64_t ino : delegate.ino_refs(allocator, id)) {
    if (inode_is_descendant(&roots->inodes, txn, allocator, ino)) return true;
  }
  return false;
}

const char* scan_objects(DriveDB::Txn txn, Allocator* allocator, const IModelDelegate& delegate,
                         ObjectRelations* reachable, CleanupRoots* roots, Collected* out) {
  DriveDBIterator<DriveDBObjectsIterator, ObjectIdV1, Object> objects;
  if (!objects.open(txn, allocator)) return "DriveDBObjectIterator::open() failed";
  for (;;) {
    ObjectIdV1 id;
    const Object* object = nullptr;
    if (!objects.next(&id, &object)) return "DriveDBObjectIterator::next() failed";
    if (object == nullptr) return nullptr;
    if (reachable->is_descendant(delegate, id)) continue;
    if (named_by_kept_inode(txn, delegate, allocator, id, roots)) continue;
    out->objects.push_back(id);
    out->object_set.set(id);
  }
}

// True when an object that stays refers to the draft.
bool named_by_kept_object(const IModelDelegate& delegate, Allocator* allocator, const BlobId& blob,
                          const Collected& collected) {
  for (const ObjectIdV1* referrer : delegate.blob_refs(allocator, blob)) {
    if (!collected.object_set.has(*referrer) && delegate.object(*referrer) != nullptr) return true;
  }
  return false;
}

const char* scan_draft_blobs(DriveDB::Txn txn, Allocator* allocator, const IModelDelegate& delegate,
                             const CleanupRoots& roots, Collected* out) {
  MDB_cursor* cursor = nullptr;
  if (mdb_cursor_open(txn.txn, txn.db->dbi_blobs, &cursor) != 0) return "DriveDBBlobsIterator::open() failed";
  // Draft ids begin with storage class 255, so they sort after every
  // committed blob: the walk starts at the first of them.
  BlobId first_draft{};
  first_draft.word = BlobId::STORAGE_CLASS_DRAFT;
  MDB_val key{sizeof first_draft, &first_draft};
  MDB_val value;
  int rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    if (key.mv_size != sizeof(BlobId)) break;
    BlobId blob;
    std::memcpy(&blob, key.mv_data, sizeof blob);
    if (!BlobId::is_draft(blob)) continue;
    if (roots.patch_blobs.has(blob)) continue;
    if (!named_by_kept_object(delegate, allocator, blob, *out)) out->blobs.push_back(blob);
  }
  mdb_cursor_close(cursor);
  return nullptr;
}

const char* scan_inodes(DriveDB::Txn txn, Allocator* allocator, CleanupRoots* roots, Collected* out) {
  DriveDBIterator<DriveDBINodesIterator, uint64_t, INode> inodes;
  if (!inodes.open(txn, allocator)) return "DriveDBINodesIterator::open() failed";
  // Candidates first: the memoised walk looks inodes up while the cursor
  // is open, which a read-write transaction allows.
  for (;;) {
    uint64_t ino = 0;
    const INode* inode = nullptr;
    // A malformed record (logged by the iterator), a cursor error or the
    // end stop the scan; what was found so far is kept.
    if (!inodes.next(&ino, &inode) || inode == nullptr) break;
    if (!inode_is_descendant(&roots->inodes, txn, allocator, ino)) out->inos.push_back(ino);
  }
  return nullptr;
}

ConstArray<char> table_text(PrintTable& table, Allocator* allocator) {
  ConstArray<char> text = table.to_string(allocator);
  // The command line's printer ends the text itself.
  while (!text.empty() && text.data[text.size - 1] == '\n') --text.size;
  return text;
}

// The listing of "cleanup show". It is the command's answer rather than
// printed where the command runs, so that a person sees it also when the
// daemon ran the command.
ConstArray<char> listing(const Collected& collected, Allocator* allocator) {
  PrintTable table;
  constexpr int INDENT = 4;
  auto section = [&](const char* title) {
    table.col(title).end_row();
    table.end_row();
    table.indent(INDENT);
  };
  if (!collected.objects.empty()) {
    section("OBJECTS");
    for (const ObjectIdV1& id : collected.objects) table.col(ObjectIdV1::to_string(allocator, id), 0).end_row();
    table.dedent();
  }
  if (!collected.blobs.empty()) {
    section("BLOBS");
    for (const BlobId& id : collected.blobs) table.col(BlobId::to_string(allocator, id), 0).end_row();
    table.dedent();
  }
  if (!collected.inos.empty()) {
    section("INODES");
    for (uint64_t ino : collected.inos) table.col(static_cast<int64_t>(ino)).end_row();
    table.dedent();
  }
  table.col("Use 'cleanup run' to delete all these\n");
  return table_text(table, allocator);
}

// Deletes the rows of "objrefs" or "blobrefs" that the object implies, as
// insert_object wrote them. Absent rows count as deleted; "attrrefs" rows
// are left as they are.
bool remove_link_rows(DriveDB::Txn txn, const ObjectIdV1& id, const Object* object) {
  auto remove = [&](MDB_dbi dbi, const void* key, size_t key_size) {
    MDB_val k{key_size, const_cast<void*>(key)};
    MDB_val v{sizeof id, const_cast<ObjectIdV1*>(&id)};
    DriveDB::note_write();
    int rc = mdb_del(txn.txn, dbi, &k, &v);
    if (rc != 0 && rc != MDB_NOTFOUND) spdlog::critical("mdb_del() failed with: {}", mdb_strerror(rc));
    return rc == 0 || rc == MDB_NOTFOUND;
  };
  switch (Object::type_of(object)) {
    case Object::TYPE_TREE_NODE:
      for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries) {
        if (ObjectIdV1::equal(entry.second, OBJECT_NONE)) continue;
        if (!remove(txn.db->dbi_objrefs, &entry.second, sizeof entry.second)) return false;
      }
      return true;
    case Object::TYPE_FILE_NODE: {
      BlobId blob = ObjectFile::blob_of(object);
      return BlobId::equal(blob, BLOB_NONE) || remove(txn.db->dbi_blobrefs, &blob, sizeof blob);
    }
    case Object::TYPE_COMMIT: {
      const auto* commit = static_cast<const ObjectCommit*>(object);
      for (const ObjectIdV1* referenced : {&commit->root, &commit->parent}) {
        if (ObjectIdV1::equal(*referenced, OBJECT_NONE)) continue;
        if (!remove(txn.db->dbi_objrefs, referenced, sizeof *referenced)) return false;
      }
      return true;
    }
  }
  return true;
}

bool remove_row(DriveDB::Txn txn, MDB_dbi dbi, const void* key, size_t key_size) {
  MDB_val k{key_size, const_cast<void*>(key)};
  DriveDB::note_write();
  int rc = mdb_del(txn.txn, dbi, &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) spdlog::critical("mdb_del() failed with: {}", mdb_strerror(rc));
  return rc == 0;
}

// Deletes everything collected; the first failure is the answer, and the
// caller aborts.
CommandResult delete_collected(DriveDB::Txn txn, Allocator* allocator, const Collected& collected) {
  for (const ObjectIdV1& id : collected.objects) {
    const Object* object = DriveDB::lookup_object(txn, id, allocator);
    if (object == nullptr) return CommandResult::failure("Failed to find object");
    if (!remove_link_rows(txn, id, object)) {
      return CommandResult::failure(Object::type_of(object) == Object::TYPE_FILE_NODE ? "Failed to remove blobref"
                                                                                       : "Failed to remove objrefs");
    }
    if (!remove_row(txn, txn.db->dbi_objects, &id, sizeof id)) {
      return CommandResult::error(allocator, 1, "Failed to remove object", ObjectIdV1::to_string(allocator, id));
    }
  }
  for (const BlobId& blob : collected.blobs) {
    if (!DriveDB::remove_blob(txn, blob)) {
      return CommandResult::error(allocator, 1, "Failed to remove blob", BlobId::to_string(allocator, blob));
    }
  }
  for (uint64_t ino : collected.inos) {
    const INode* inode = DriveDB::lookup_inode(txn, ino, allocator);
    if (inode == nullptr) return CommandResult::failure("Failed to find inode");
    if (!DriveDB::remove_ino_ref(txn, inode->object_base, ino)) return CommandResult::failure("Failed to remove inoref");
    if (!remove_row(txn, txn.db->dbi_inodes, &ino, sizeof ino)) return CommandResult::failure("Failed to remove inode");
  }
  return {};
}

ConstArray<char> deleted_counts(const Collected& collected, Allocator* allocator) {
  PrintTable table;
  table.col("Deleted:").end_row();
  table.indent(4);
  table.col(static_cast<int64_t>(collected.objects.size)).col("objects").end_row();
  table.col(static_cast<int64_t>(collected.blobs.size)).col("blobs").end_row();
  table.col(static_cast<int64_t>(collected.inos.size)).col("inodes");
  return table_text(table, allocator);
}

}  // namespace

// --- cleanup -----------------------------------------------------------------

ICommand::PrepareResult CommandCleanup::prepare(Options* options, ConstArray<char>* error) {
  if (!read_show_or_run(options, &run_)) return refuse(error, "Invalid cleanup arguments\n\nExpecting 'show' or 'run'");
  return NEEDS_WRITE_TXN;
}

CommandResult CommandCleanup::execute_with_write_txn(DriveDB::Txn txn) {
  CleanupRoots roots(allocator_);
  if (!gather_roots(txn, allocator_, &roots)) return CommandResult::failure(&txn, "failed to get drives");

  DriveDBDelegate delegate(txn);
  ObjectRelations reachable(roots.heads);
  Collected collected(allocator_);
  // Inodes first: an object that a remaining inode shows stays, and a draft
  // that a remaining object names.
  const char* failure = scan_inodes(txn, allocator_, &roots, &collected);
  if (failure == nullptr) failure = scan_objects(txn, allocator_, delegate, &reachable, &roots, &collected);
  if (failure == nullptr) failure = scan_draft_blobs(txn, allocator_, delegate, roots, &collected);
  if (failure != nullptr) return CommandResult::failure(&txn, failure);

  if (collected.empty()) {
    DriveDB::txn_abort(&txn);
    return {0, false, str("Database contains no unreferenced data")};
  }
  if (!run_) {
    DriveDB::txn_abort(&txn);
    return {0, false, listing(collected, allocator_)};
  }
  CommandResult deleted = delete_collected(txn, allocator_, collected);
  if (deleted.code != 0) {
    DriveDB::txn_abort(&txn);
    return deleted;
  }
  if (!DriveDB::txn_commit(&txn)) return CommandResult::failure("Failed to commit");
  return {0, false, deleted_counts(collected, allocator_)};
}

// --- cleanup:copy --------------------------------------------------------------

ICommand::PrepareResult CommandCleanupCopy::prepare(Options* options, ConstArray<char>* error) {
  if (options->ipc_connection_id != -1) return refuse(error, "Command should not be invoked as a remote procedure call");
  const OSPath* output = options->use_option<OSPath>("-o");
  if (output == nullptr) return refuse(error, "Requires option '-o <output path>'");
  output_ = *output;
  if (options->use_flag("--strip-subdrives")) flags_ |= DriveDBCleanupCopy::OPTION_STRIP_SUBDRIVES;
  return NEEDS_READ_TXN;
}

CommandResult CommandCleanupCopy::execute_with_read_txn(DriveDB::Txn txn) {
  std::atomic<bool> cancel{false};
  if (!drive_db_cleanup_copy(txn, output_, &cancel, flags_)) return CommandResult::failure("cleanup failed");
  return {0, true, {}};
}

// --- purge-history -------------------------------------------------------------

namespace {

// The first commit of the chain that ends in head; false when an object on
// the way is missing.
bool first_commit_of(DriveDB::Txn txn, Allocator* allocator, const ObjectCommit* head, const ObjectIdV1& head_id,
                     ObjectIdV1* out) {
  ObjectIdV1 id = head_id;
  const ObjectCommit* commit = head;
  while (!ObjectIdV1::equal(commit->parent, OBJECT_NONE)) {
    id = commit->parent;
    const Object* parent = DriveDB::lookup_object(txn, id, allocator);
    if (parent == nullptr || Object::type_of(parent) != Object::TYPE_COMMIT) return false;
    commit = static_cast<const ObjectCommit*>(parent);
  }
  *out = id;
  return true;
}

// Replaces the drive's history by its first commit and one new commit of
// its current tree; null on success, else the failure's text.
const char* purge_drive(DriveDB::Txn txn, Allocator* allocator, uint32_t number, int64_t now_ms) {
  const DriveState* drive = DriveDB::lookup_drive(txn, number, allocator);
  if (drive == nullptr) return "Can't find drive state for drive";
  const Object* head = DriveDB::lookup_object(txn, drive->local_head, allocator);
  if (head == nullptr || Object::type_of(head) != Object::TYPE_COMMIT) return "Can't find last commit for drive";
  const auto* head_commit = static_cast<const ObjectCommit*>(head);
  ObjectIdV1 first{};
  if (!first_commit_of(txn, allocator, head_commit, drive->local_head, &first)) {
    return "Can't find root commit for drive";
  }

  ObjectBuilder builder(allocator, Object::TYPE_COMMIT, false);
  builder.set_time_created(now_ms);
  ConstArray<char> author = str(DEFAULT_USER_MAILBOX);
  builder.set_commit_authors(ConstArray<ConstArray<char>>(1, &author));
  builder.set_commit_root(head_commit->root);
  builder.set_commit_parent(first);
  const Object* commit = builder.finish();
  if (commit == nullptr) return "Failed to build purge commit";
  ObjectIdV1 commit_id = ObjectIdV1::from_hash(Object::compute_hash(commit));
  if (!DriveDB::insert_object(txn, commit_id, commit)) return "Failed to insert purge commit";

  DriveStateBuilder state(allocator);
  state.set_local_head(commit_id).set_remote_head(OBJECT_NONE).copy_rest_from(drive);
  if (!DriveDB::insert_drive(txn, state.finish())) return "Failed to update drive state";
  return nullptr;
}

}  // namespace

ICommand::PrepareResult CommandPurgeHistory::prepare(Options* options, ConstArray<char>* error) {
  if (!read_show_or_run(options, &run_)) {
    return refuse(error, "Invalid purge-history arguments\n\nExpecting 'show' or 'run'");
  }
  refused_in_daemon_ = run_ && options->ipc_connection_id != -1;
  return NEEDS_WRITE_TXN;
}

CommandResult CommandPurgeHistory::execute_with_write_txn(DriveDB::Txn txn) {
  if (refused_in_daemon_) return CommandResult::failure(&txn, "VemraFS instance is currently running. Can't purge history");
  ConstArray<const DriveState*> drives;
  uint32_t malformed_drive = 0;
  if (!DriveDB::lookup_all_drives_strict(txn, allocator_, &drives, &malformed_drive)) {
    return CommandResult::failure(&txn, "failed to get drives");
  }
  const int64_t now_ms = DriveDB::system_time_ms();
  // A drive with a remote would push its purged head at the next sync and
  // so rewrite the server's history for every client: it is left alone.
  DynamicArray<char> skipped(allocator_);
  for (const DriveState* drive : drives) {
    if (!drive->remote_uri.get().empty()) {
      skipped.append(stream_text(allocator_, "skipped drive ", drive->drive_number, ": it has a remote\n"));
      continue;
    }
    if (const char* failure = purge_drive(txn, allocator_, drive->drive_number, now_ms)) {
      return CommandResult::failure(&txn, failure);
    }
  }

  const CommandDef* cleanup_command_def = lookup_command(str("cleanup"));
  VEMRAFS_ASSERT_MSG(cleanup_command_def != nullptr, "cleanup_command_def != nullptr");
  ICommand* cleanup = cleanup_command_def->construct(allocator_);
  ConstArray<char> words[] = {str("cleanup"), str(run_ ? "run" : "show")};
  ConstArray<char> parse_error;
  Options* options = parse_options(allocator_, {2, words}, &parse_error);
  VEMRAFS_ASSERT_MSG(options != nullptr, "options != nullptr");
  ConstArray<char> prepare_error;
  if (cleanup->prepare(options, &prepare_error) == PREPARE_FAILED) {
    return CommandResult::failure(&txn, "Failed to prepare cleanup command");
  }
  CommandResult result = cleanup->execute_with_write_txn(txn);
  if (skipped.empty()) return result;
  skipped.append(result.message);
  return {result.code, result.binary, skipped};
}
