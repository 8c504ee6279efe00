#include "common/db/drive_stats.h"

#include <algorithm>
#include <cstring>

#include "abstract/base/allocator.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/model/tree_diff.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_db_iterators.h"

namespace {

// Working memory of the tree diff kept inside the call before it spills to
// the heap.
constexpr uint64_t DIFF_SCRATCH_BYTES = 16384;

// Records copied out of the map (misaligned, or read in a read-write
// transaction) land here one at a time; kept inside the frame so that a walk
// over many rows does not call malloc and free for each.
constexpr uint64_t STATS_SCRATCH_BYTES = 16384;

// A blob that stands for committed contents.
bool counts(const BlobId& blob) { return !BlobId::equal(blob, BLOB_NONE) && !BlobId::is_draft(blob); }

}  // namespace

bool compute_drive_stats(DriveDB::Txn txn, uint32_t drive, uint64_t* total_num_blobs, uint64_t* total_size) {
  ProfileScope profile("compute_drive_stats");
  AllocatorFixed<STATS_SCRATCH_BYTES> copies;
  DriveDBIterator<DriveDBINodesIterator, uint64_t, INode> iterator;
  if (!iterator.open(txn, &copies)) return false;
  uint64_t count = 0;
  uint64_t size = 0;
  for (;;) {
    AllocatorScope record_scope(&copies);
    uint64_t ino = 0;
    const INode* inode = nullptr;
    // A malformed record (logged by the iterator) or a cursor error ends
    // the walk; what was counted so far stands.
    if (!iterator.next(&ino, &inode) || inode == nullptr) break;
    if (inode->drive != drive || INode::is_nosync(inode)) continue;
    if (ObjectIdV1::equal(inode->object_base, OBJECT_NONE)) continue;
    const Object* object = DriveDB::lookup_object(txn, inode->object_base, &copies);
    if (object == nullptr || Object::type_of(object) != Object::TYPE_FILE_NODE) continue;
    BlobId blob = ObjectFile::blob_of(object);
    if (!counts(blob)) continue;
    count += 1;
    size += BlobId::get_file_size(blob);
  }
  *total_num_blobs = count;
  *total_size = size;
  return true;
}

bool compute_drive_stats(DriveDB::Txn txn, uint32_t drive, const ObjectIdV1& since, uint64_t* total_num_blobs,
                         uint64_t* total_size) {
  if (ObjectIdV1::equal(since, OBJECT_NONE)) return compute_drive_stats(txn, drive, total_num_blobs, total_size);

  ProfileScope profile("compute_drive_stats(since)");
  const ObjectIdV1 head = DriveDB::lookup_drive_head(txn, drive);
  if (ObjectIdV1::equal(since, head)) return true;

  DriveDBDelegate delegate(txn);
  const ObjectCommit* before = as_commit(delegate.object(since));
  const ObjectCommit* after = as_commit(delegate.object(head));
  if (before == nullptr || after == nullptr) return false;

  Allocator patch_memory;
  AllocatorFixed<DIFF_SCRATCH_BYTES> scratch;
  Patch patch{};
  if (tree_diff(&patch_memory, delegate, before->root, after->root, &patch, &scratch, TreeDiffStyle::NORMAL) != 0) {
    return compute_drive_stats(txn, drive, total_num_blobs, total_size);
  }

  // Signed, so that a patch that removes more than the caller's counts
  // knew of ends at 0 instead of wrapping.
  int64_t count = static_cast<int64_t>(*total_num_blobs);
  int64_t size = static_cast<int64_t>(*total_size);
  for (const PatchOp& op : patch.operations) {
    const BlobId& blob_before = op.blob.before ? *op.blob.before : BLOB_NONE;
    const BlobId& blob_after = op.blob.after ? *op.blob.after : BLOB_NONE;
    if (BlobId::equal(blob_before, blob_after)) continue;
    if (counts(blob_before)) {
      count -= 1;
      size -= static_cast<int64_t>(BlobId::get_file_size(blob_before));
    }
    if (counts(blob_after)) {
      count += 1;
      size += static_cast<int64_t>(BlobId::get_file_size(blob_after));
    }
  }
  *total_num_blobs = static_cast<uint64_t>(std::max<int64_t>(count, 0));
  *total_size = static_cast<uint64_t>(std::max<int64_t>(size, 0));
  return true;
}
