/*
 * Answers which inodes refer to a blob by laying the drives' local patches over the references
 * that the delegate reports. The constructor gathers the patches; each question then walks the
 * patch references first and the delegate's lists second, leaving out inodes that a patch has
 * already settled. The questions differ in their yielder, which receives inodes one at a time and
 * returns false to end the walk, or accepts a whole list at once.
 */
#include "common/db/blob_relations.h"

#include "abstract/types/patch_packed.h"

#include <algorithm>

namespace {

// Scratch for the drive list and the reference arrays of one walk.
constexpr uint64_t WALK_SCRATCH_BYTES = 4096;

using InoSet = DynamicArraySet<unsigned long long, BlobRelations::INodeIdCompare>;

// Returns a view of the set's own elements, not a copy, so the result depends on the allocator
// behind the set.
ConstArray<uint64_t> to_array(const InoSet& set) {
  return {set.array.size, reinterpret_cast<const uint64_t*>(set.array.data)};
}

// Yielders of the questions.
struct CountYielder {
  uint32_t count = 0;
  bool yield(uint64_t) {
    ++count;
    return true;
  }
  // Adds the size without looking at the inodes. References are counted, so an inode present in
  // two lists adds 2, where CollectYielder keeps it once.
  bool whole_list(ConstArray<uint64_t> inos) {
    count += static_cast<uint32_t>(inos.size);
    return true;
  }
};

struct ExistsYielder {
  bool found = false;
  bool yield(uint64_t) {
    found = true;
    return false;
  }
  // Declines, because an empty list must not count as found.
  bool whole_list(ConstArray<uint64_t>) { return false; }
};

struct CollectYielder {
  explicit CollectYielder(Allocator* allocator) : inos(allocator) {}
  InoSet inos;
  bool yield(uint64_t ino) {
    inos.set(ino);
    return true;
  }
  bool whole_list(ConstArray<uint64_t>) { return false; }
};

// Keeps the inodes of one drive; stops at the first when stop_at_first.
template <typename Relations>
struct DriveYielder {
  DriveYielder(const Relations& relations_in, uint32_t drive_in, Allocator* allocator, bool stop)
      : relations(relations_in), drive(drive_in), inos(allocator), stop_at_first(stop) {}
  const Relations& relations;
  uint32_t drive;
  InoSet inos;
  bool stop_at_first;
  bool found = false;
  bool yield(uint64_t ino);
  bool whole_list(ConstArray<uint64_t>) { return false; }
};

}  // namespace

BlobRelations::BlobRelations(const IModelDelegate& delegate_in) : delegate(delegate_in) {
  AllocatorFixed<WALK_SCRATCH_BYTES> scratch;
  for (uint32_t drive : delegate.all_drives(&scratch)) {
    // Only the pointer is kept, so the patch must outlive this object.
    if (const PatchPacked* patch = delegate.local_patch(drive)) local_patches.set(drive, patch);
  }
}

template <typename Visit>
bool BlobRelations::for_each_patch_ref(Visit&& visit) const {
  for (const auto& [drive, patch] : local_patches) {
    for (const PatchPackedOp& op : patch->operations) {
      const BlobId& before = op.blob.read_before();
      const BlobId& after = op.blob.read_after();
      // The blob stays in place, so the inode is not reported here and is still found through the
      // delegate's lists.
      if (BlobId::equal(before, after)) continue;
      const uint64_t ino = patch->inputs[op.input_ref].ino;
      if (!visit(PatchRef{before, ino, false}) || !visit(PatchRef{after, ino, true})) return false;
    }
  }
  return true;
}

void BlobRelations::build_patch_index() const {
  for_each_patch_ref([&](const PatchRef& ref) {
    patch_index.push_back(ref);
    return true;
  });
  // Stable, so references to one blob keep the order of the patch walk, as in the unindexed scan.
  std::stable_sort(patch_index.begin(), patch_index.end(),
                   [](const PatchRef& a, const PatchRef& b) { return BlobId::cmp(a.blob, b.blob) < 0; });
}

template <typename Visit>
bool BlobRelations::visit_patch_refs(const BlobId& blob, Visit&& visit) const {
  // The first question scans the patches; the second builds the sorted index, which it and later
  // ones search, so a single question never pays for the sort. This changes members in a const
  // method: threads sharing an object need a lock.
  if (++questions == 2) build_patch_index();
  if (questions < 2) {
    return for_each_patch_ref(
        [&](const PatchRef& ref) { return !BlobId::equal(ref.blob, blob) || visit(ref.ino, ref.after); });
  }
  auto first = std::lower_bound(patch_index.begin(), patch_index.end(), blob,
                                [](const PatchRef& ref, const BlobId& id) { return BlobId::cmp(ref.blob, id) < 0; });
  for (auto ref = first; ref != patch_index.end() && BlobId::equal(ref->blob, blob); ++ref) {
    if (!visit(ref->ino, ref->after)) return false;
  }
  return true;
}

// Every inode whose patch operation changes from or to the blob goes into touched, but only the
// "to" side is yielded. If a patch moves inode 7 from blob A to B and the delegate lists 7 and 9
// for A, asking about A yields only 9; asking about B yields 7 once, even if the delegate lists it
// there too.
template <typename Yielder>
void BlobRelations::iterate_ino_refs_for_blob(const BlobId& blob, Yielder& yielder) const {
  DynamicArraySetFixed<unsigned long long, INodeIdCompare, INLINE_TOUCHED> touched;
  const bool went_on = visit_patch_refs(blob, [&](uint64_t ino, bool after) {
    if (after && !yielder.yield(ino)) return false;
    touched.set(ino);
    return true;
  });
  if (!went_on) return;

  AllocatorFixed<WALK_SCRATCH_BYTES> scratch;
  for (const ObjectIdV1* id : delegate.blob_refs(&scratch, blob)) {
    ConstArray<uint64_t> inos = delegate.ino_refs(&scratch, *id);
    // The shortcut holds only while touched is empty; otherwise the list may contain inodes to
    // skip.
    if (touched.empty() && yielder.whole_list(inos)) continue;
    for (uint64_t ino : inos) {
      if (touched.has(ino)) continue;
      if (!yielder.yield(ino)) return;
    }
  }
}

bool BlobRelations::drive_of_ino_is(uint64_t ino, uint32_t drive) const {
  const INode* inode = delegate.inode(ino);
  // An inode the delegate does not know belongs to no drive.
  return inode && inode->drive == drive;
}

namespace {

template <typename Relations>
bool DriveYielder<Relations>::yield(uint64_t ino) {
  if (!relations.drive_of_ino_is(ino, drive)) return true;
  found = true;
  if (stop_at_first) return false;
  inos.set(ino);
  return true;
}

}  // namespace

uint32_t BlobRelations::count_all_ino_refs_for_blob(const BlobId& blob) const {
  CountYielder yielder;
  iterate_ino_refs_for_blob(blob, yielder);
  return yielder.count;
}

bool BlobRelations::exists_in_tree(const BlobId& blob) const {
  ExistsYielder yielder;
  iterate_ino_refs_for_blob(blob, yielder);
  return yielder.found;
}

ConstArray<uint64_t> BlobRelations::all_ino_refs_for_blob(Allocator* allocator, const BlobId& blob) const {
  CollectYielder yielder(allocator);
  iterate_ino_refs_for_blob(blob, yielder);
  return to_array(yielder.inos);
}

bool BlobRelations::exists_in_tree_by_drive(const BlobId& blob, uint32_t drive) const {
  // With stop_at_first set, yield returns before adding to the set, so this allocator only
  // satisfies the constructor.
  AllocatorFixed<64> unused;
  DriveYielder<BlobRelations> yielder(*this, drive, &unused, true);
  iterate_ino_refs_for_blob(blob, yielder);
  return yielder.found;
}

ConstArray<uint64_t> BlobRelations::all_ino_refs_for_blob_by_drive(Allocator* allocator, const BlobId& blob,
                                                                   uint32_t drive) const {
  DriveYielder<BlobRelations> yielder(*this, drive, allocator, false);
  iterate_ino_refs_for_blob(blob, yielder);
  return to_array(yielder.inos);
}

// The temporary object answers one question and so scans without an index; for several questions,
// keep one object.
bool BlobRelations::exists_in_tree(const IModelDelegate& delegate, const BlobId& blob) {
  return BlobRelations(delegate).exists_in_tree(blob);
}

bool BlobRelations::exists_in_tree_by_drive(const IModelDelegate& delegate, const BlobId& blob, uint32_t drive) {
  return BlobRelations(delegate).exists_in_tree_by_drive(blob, drive);
}

ConstArray<uint64_t> BlobRelations::all_ino_refs_for_blob(const IModelDelegate& delegate, Allocator* allocator,
                                                          const BlobId& blob) {
  return BlobRelations(delegate).all_ino_refs_for_blob(allocator, blob);
}

ConstArray<uint64_t> BlobRelations::all_ino_refs_for_blob_by_drive(const IModelDelegate& delegate,
                                                                   Allocator* allocator, const BlobId& blob,
                                                                   uint32_t drive) {
  return BlobRelations(delegate).all_ino_refs_for_blob_by_drive(allocator, blob, drive);
}
