#include "common/db/drive_db_cleanup.h"

#include <lmdb.h>

#include <string>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/model/object_cleanup.h"
#include "abstract/model/object_relations.h"
#include "abstract/types/patch_packed.h"
#include "abstract/utils/byte_string.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_db_iterators.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> cleanup_logger = create_logger("cleanup");

// Records copied out of the map (misaligned, or read in a read-write
// transaction) land here one at a time; kept inside the frame so that a walk
// over many rows does not call malloc and free for each.
constexpr uint64_t CLEANUP_SCRATCH_BYTES = 16384;
// Room for one size text (byte_string) inside the frame.
constexpr size_t SIZE_TEXT_BYTES = 128;

std::string id_text(const ObjectIdV1& id) {
  AllocatorFixed<128> text;
  return std::string(to_string_view(ObjectIdV1::to_string(&text, id)));
}

bool is_old(const ObjectCommit* commit, int64_t now) {
  return now - commit->time_created > CLEANUP_COMMIT_AGE_LIMIT_MS;
}

// Deletes r when it is an old commit that nothing builds on and from which
// no head can be reached. Failures are logged only.
void delete_sibling_if_garbage(DriveDBDelegate& delegate, ConstArray<ObjectIdV1> heads, const ObjectIdV1& r,
                               int64_t now, DeleteStats* stats) {
  {
    AllocatorFixed<1024> scratch;
    if (delegate.object_refs(&scratch, r).size != 0) return;
  }
  // The database changes between siblings, so each question gets a memo of
  // its own.
  ObjectRelations relations(heads);
  if (relations.is_descendant(delegate, r)) return;
  const ObjectCommit* commit = as_commit(delegate.object(r));
  if (commit == nullptr || !is_old(commit, now)) return;

  int count = 0;
  uint64_t bytes = 0;
  if (object_cleanup(delegate, r, &count, &bytes) != ModelResult::SUCCESS) {
    cleanup_logger->critical("object cleanup failed on commit {}", id_text(r));
    return;
  }
  AllocatorFixed<SIZE_TEXT_BYTES> text;
  if (count == 1) {
    cleanup_logger->trace("deleted commit {} ({})", id_text(r), byte_string(&text, bytes));
  } else if (count > 1) {
    cleanup_logger->trace("deleted commit {} with {} child objects ({})", id_text(r), count - 1, byte_string(&text, bytes));
  }
  stats->objects += count;
  stats->bytes += bytes;
}

void cleanup_drive_commits(DriveDB::Txn txn, const DriveState* drive, DeleteStats* stats) {
  DriveDBDelegate delegate(txn);
  const int64_t now = DriveDB::system_time_ms();
  Allocator heads_memory;
  ConstArray<ObjectIdV1> heads = delegate.all_heads(&heads_memory);

  ObjectIdV1 c = drive->local_head;
  while (!ObjectIdV1::equal(c, OBJECT_NONE)) {
    const ObjectCommit* commit = as_commit(delegate.object(c));
    if (commit == nullptr) break;
    const ObjectIdV1 parent = commit->parent;
    if (is_old(commit, now) && !ObjectIdV1::equal(parent, OBJECT_NONE)) {
      Allocator siblings_memory;
      for (const ObjectIdV1* sibling : delegate.object_refs(&siblings_memory, parent)) {
        const ObjectIdV1 r = *sibling;
        if (ObjectIdV1::equal(r, c)) continue;
        delete_sibling_if_garbage(delegate, heads, r, now, stats);
      }
    }
    c = parent;
  }
}

bool cleanup_commits(DriveDB::Txn txn, DeleteStats* stats) {
  ProfileScope profile("drive_db_cleanup(commits)");
  Allocator drives_memory;
  ConstArray<const DriveState*> drives;
  uint32_t malformed = 0;
  if (!DriveDB::lookup_all_drives_strict(txn, &drives_memory, &drives, &malformed)) {
    // Its heads could not be protected: deleting now could take its history.
    if (malformed != 0) cleanup_logger->critical("drive {} has a malformed record; cleanup stopped, nothing deleted", malformed);
    return false;
  }
  for (const DriveState* drive : drives) cleanup_drive_commits(txn, drive, stats);
  return true;
}

bool drive_row_exists(DriveDB::Txn txn, uint32_t drive) {
  MDB_val key{sizeof drive, &drive};
  MDB_val value;
  return mdb_get(txn.txn, txn.db->dbi_drives, &key, &value) == 0;
}

// Whether the tombstone must stay because its drive's local patch still
// names it as an input. A drive whose record exists but cannot be read
// (unsupported patch format, bad size) keeps its tombstones: its patch
// cannot be checked, and deleting an inode a pending change needs would
// lose that change.
bool tombstone_still_needed(DriveDB::Txn txn, const INode* inode) {
  AllocatorFixed<4096> copies;
  const DriveState* drive = DriveDB::lookup_drive(txn, inode->drive, &copies);
  if (drive == nullptr) return drive_row_exists(txn, inode->drive);
  const PatchPacked* patch = drive->local_patch.get();
  if (patch == nullptr) return false;
  return PatchPacked::ino_to_input_ref(patch, inode->ino) != 0;
}

bool is_tombstone(const INode* inode) {
  return (INode::flags(inode) & INode::FLAG_UNLINKED) != 0 && inode->parent_ino == 0 &&
         inode->entries_to_inos.size == 0 && ObjectIdV1::equal(inode->object_base, OBJECT_NONE);
}

bool cleanup_inodes(DriveDB::Txn txn, DeleteStats* stats) {
  ProfileScope profile("drive_db_cleanup(inodes)");
  struct Doomed {
    uint64_t ino;
    uint64_t size;
  };
  Allocator memory;
  DynamicArray<Doomed> doomed(&memory);
  {
    AllocatorFixed<CLEANUP_SCRATCH_BYTES> copies;
    DriveDBIterator<DriveDBINodesIterator, uint64_t, INode> iterator;
    if (!iterator.open(txn, &copies)) {
      cleanup_logger->critical("couldn't open iterator over inodes");
      return false;
    }
    for (;;) {
      // Records read in a read-write transaction are copies; each is done
      // with before the next.
      AllocatorScope record_scope(&copies);
      uint64_t ino = 0;
      const INode* inode = nullptr;
      if (!iterator.next(&ino, &inode) || inode == nullptr) break;
      if (!is_tombstone(inode) || tombstone_still_needed(txn, inode)) continue;
      doomed.push_back({inode->ino, INode::size_of(inode) + CLEANUP_INODE_ROW_OVERHEAD});
    }
  }
  for (const Doomed& entry : doomed) {
    uint64_t ino = entry.ino;
    MDB_val key{sizeof ino, &ino};
    DriveDB::note_write();
    if (mdb_del(txn.txn, txn.db->dbi_inodes, &key, nullptr) != 0) {
      cleanup_logger->critical("failed to delete inode {}", ino);
      return false;
    }
    AllocatorFixed<SIZE_TEXT_BYTES> text;
    cleanup_logger->trace("deleted inode {} ({})", ino, byte_string(&text, entry.size));
    stats->inodes += 1;
    stats->bytes += entry.size;
  }
  return true;
}

}  // namespace

bool drive_db_cleanup(DriveDB::Txn txn, CleanupOption options, DeleteStats* stats_out) {
  ProfileScope profile("drive_db_cleanup");
  VEMRAFS_ASSERT_MSG(txn.txn && txn.type == DriveDB::Txn::READWRITE, "txn.type == READWRITE");
  DeleteStats stats;
  auto report = [&](bool result) {
    if (stats_out) *stats_out = stats;
    return result;
  };
  if ((options & CLEANUP_COMMITS) && !cleanup_commits(txn, &stats)) return report(false);
  if ((options & CLEANUP_INODES) && !cleanup_inodes(txn, &stats)) return report(false);
  // CLEANUP_BLOBS: committed-blob records are kept; nothing to do.
  if (stats.bytes > 0) {
    AllocatorFixed<SIZE_TEXT_BYTES> text;
    cleanup_logger->info("deleted {} objects, {} inodes, {} blobs ({} total)", stats.objects, stats.inodes, stats.blobs,
                 byte_string(&text, stats.bytes));
  }
  return report(true);
}
