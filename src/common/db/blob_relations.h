// BlobRelations: which inodes use a blob as their content, counting changes
// not committed yet. Every drive's local patch may point an inode at a new
// blob or away from an old one, so the answers overlay the local patches on
// the committed references (blob -> file objects in "blobrefs", object ->
// inodes in "inorefs").
//
// Callers that ask about many blobs build one BlobRelations and ask it
// repeatedly: the local patches are collected once, at construction, and
// later changes made through the delegate are not seen. The first question
// reads the local patches through; from the second on, an index of them by
// blob answers, so that asking about every pending transfer costs the size
// of the patches once rather than once per transfer.
//
// Thread safety: the thread that holds the delegate's transaction; the
// object must be destroyed before that transaction ends.
#pragma once

#include <cstdint>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"

class BlobRelations {
 public:
  struct DriveNumberCompare {
    bool operator()(unsigned int a, unsigned int b) const { return a < b; }
  };
  struct INodeIdCompare {
    bool operator()(unsigned long long a, unsigned long long b) const { return a < b; }
  };
  static constexpr uint64_t INLINE_DRIVES = 32;
  static constexpr uint64_t INLINE_TOUCHED = 8;

  // Collects the local patch of every drive that has one. A drive whose
  // patch the delegate does not hand out has no pending changes here.
  explicit BlobRelations(const IModelDelegate& delegate);
  ~BlobRelations() = default;
  BlobRelations(const BlobRelations&) = delete;
  BlobRelations& operator=(const BlobRelations&) = delete;

  // The number of inode references.
  uint32_t count_all_ino_refs_for_blob(const BlobId& blob) const;
  // At least one inode uses the blob.
  bool exists_in_tree(const BlobId& blob) const;
  // The inode numbers, ascending and unique, in allocator.
  ConstArray<uint64_t> all_ino_refs_for_blob(Allocator* allocator, const BlobId& blob) const;
  // The same restricted to inodes of one drive. An inode whose record is
  // missing belongs to no drive.
  bool exists_in_tree_by_drive(const BlobId& blob, uint32_t drive) const;
  ConstArray<uint64_t> all_ino_refs_for_blob_by_drive(Allocator* allocator, const BlobId& blob,
                                                      uint32_t drive) const;

  // One question each over a relations object of their own.
  static bool exists_in_tree(const IModelDelegate& delegate, const BlobId& blob);
  static bool exists_in_tree_by_drive(const IModelDelegate& delegate, const BlobId& blob, uint32_t drive);
  static ConstArray<uint64_t> all_ino_refs_for_blob(const IModelDelegate& delegate, Allocator* allocator,
                                                    const BlobId& blob);
  static ConstArray<uint64_t> all_ino_refs_for_blob_by_drive(const IModelDelegate& delegate, Allocator* allocator,
                                                             const BlobId& blob, uint32_t drive);

  // True when the inode's record exists and belongs to drive.
  bool drive_of_ino_is(uint64_t ino, uint32_t drive) const;

 private:
  // The walk behind every question: yields each inode that uses the blob,
  // first those the local patches point at it, then those of the committed
  // references that no local patch touches. yield(ino) returns whether to
  // go on. With nothing touched, whole_list(inos) is offered a committed
  // inode list at once (returns whether it took it); else each is yielded.
  template <typename Yielder>
  void iterate_ino_refs_for_blob(const BlobId& blob, Yielder& yielder) const;

  // One inode a local patch moves away from (after false) or onto (after
  // true) a blob; sorted by blob, in patch order within one blob.
  struct PatchRef {
    BlobId blob;
    uint64_t ino;
    bool after;
  };
  // The local patches' refs of blob: from the index once built, else
  // handed to visit in patch order by a pass over the patches. visit(ino,
  // after) returns whether to go on; false when it stopped the walk.
  template <typename Visit>
  bool visit_patch_refs(const BlobId& blob, Visit&& visit) const;
  // Every ref of every local patch in patch order (of an operation, the
  // blob it leaves before the one it takes); visit(ref) returns whether to
  // go on.
  template <typename Visit>
  bool for_each_patch_ref(Visit&& visit) const;
  void build_patch_index() const;

  const IModelDelegate& delegate;
  mutable uint32_t questions = 0;
  mutable std::vector<PatchRef> patch_index;
  DynamicArrayMapFixed<unsigned int, const PatchPacked*, DriveNumberCompare, INLINE_DRIVES> local_patches;
};
