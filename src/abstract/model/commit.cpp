/*
 * Turns a drive's local patch into a new commit object and moves the local head to it.
 * local_head_commit copies the patch and the head, links the patch's inputs to objects, applies
 * the patch to get new object ids and builds a commit over the new root. It then updates inodes
 * and blob counts, and sets the head last. can_rewrite decides whether the new commit takes the
 * old head's place or becomes its child. The first step to fail ends the commit with its
 * ModelResult.
 */
#include "abstract/model/commit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "abstract/base/assert.h"
#include "abstract/base/build_info.h"
#include "abstract/model/local_head.h"
#include "abstract/model/patch_apply.h"
#include "abstract/model/patch_link.h"
#include "abstract/types/patch_packed.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> commit_logger = create_logger("commit");

constexpr uint32_t MACHINE_ID_SIZE = 32;
constexpr uint32_t ORIGINAL_TIME_SIZE = 8;

ConstArray<char> name_of(const char* text) { return {std::strlen(text), text}; }

// The attribute's value when it has exactly size bytes, else empty.
ConstArray<unsigned char> xattr_of_size(const Object* object, const char* name, uint32_t size) {
  const Object::XAttr* xattr = Object::get_xattr(object, name_of(name));
  // Callers compare or copy exactly size bytes, so a value of another length counts as absent.
  if (xattr == nullptr || xattr->second.size != size) return {};
  return xattr->second.get();
}

bool same_authors(ConstArray<ConstArray<char>> authors, const ObjectCommit* head) {
  // Order counts: the same names in another sequence make the lists differ.
  if (authors.size != head->authors.size) return false;
  for (uint64_t i = 0; i < authors.size; ++i) {
    if (!(authors[i] == head->authors[i].get())) return false;
  }
  return true;
}

// Whether the patch only finishes uploads: no entry changes, and each blob
// change turns a draft into a blob that is not one.
bool only_finishes_uploads(const Patch& patch) {
  for (const PatchOp& op : patch.operations) {
    for (const auto& entry : op.entries_to_set) {
      if (!entry.second.is_noop()) return false;
    }
    if (op.blob.is_noop()) continue;
    if (!BlobId::is_draft(*op.blob.before) || BlobId::is_draft(*op.blob.after)) return false;
  }
  return true;
}

// A copy in the allocator of a record the store may move when the
// transaction writes.
template <typename T>
T* copy_record(Allocator* allocator, const T* record, uint32_t size) {
  T* copy = static_cast<T*>(allocator->alloc(size));
  std::memcpy(copy, record, size);
  return copy;
}

void log_patch_failure(const char* call, ModelResult result, const Patch& patch, const ObjectIdV1& head,
                       const char* title) {
  Allocator a;
  ConstArray<char> head_text = ObjectIdV1::to_string_short(&a, head);
  commit_logger->critical("{}() failed -- result: {}, inputs: {}, ops: {}, commit: {}", call,
                   model_result_to_string(result), patch.inputs.size, patch.operations.size,
                   std::string_view(head_text.data, head_text.size));
  Patch::dump(patch, title);
}

}  // namespace

// Tests age, authors, machine and original time in turn, and writes original_time only when it
// returns true. The caller stores that value in the replacement, so the time of the first commit
// survives repeated rewrites.
bool can_rewrite(int64_t time, ConstArray<ConstArray<char>> authors, const Hash& machine_id, const Patch& patch,
                 const ObjectCommit* head, int64_t* original_time) {
  if (time - head->time_created > COMMIT_REWRITE_WINDOW_MS) return false;
  if (!same_authors(authors, head)) return false;

  ConstArray<unsigned char> head_machine =
      xattr_of_size(head, Object::XATTR_DEV_VEMRAFS_MACHINE_ID, MACHINE_ID_SIZE);
  // The id may sit under either attribute name; this second one is the name local_head_commit
  // writes.
  if (head_machine.size == 0) head_machine = xattr_of_size(head, Object::XATTR_INC_VEMRA_MACHINE_ID, MACHINE_ID_SIZE);
  if (head_machine.size == 0 || std::memcmp(head_machine.data, machine_id.bytes, MACHINE_ID_SIZE) != 0) return false;

  int64_t original = head->time_created;
  ConstArray<unsigned char> stored =
      xattr_of_size(head, Object::XATTR_DEV_VEMRAFS_ORIGINAL_TIME_CREATED, ORIGINAL_TIME_SIZE);
  if (stored.size == 0) {
    stored = xattr_of_size(head, Object::XATTR_INC_VEMRA_ORIGINAL_TIME_CREATED, ORIGINAL_TIME_SIZE);
  }
  if (stored.size != 0) std::memcpy(&original, stored.data, ORIGINAL_TIME_SIZE);
  // The head's own time moves on with each rewrite, so the original time is what bounds a chain.
  // With a window of W, a commit made at 0 and rewritten at 0.8 W has a head age of only 0.8 W at
  // time 1.6 W, but its original age of 1.6 W refuses the rewrite.
  if (time - original > COMMIT_REWRITE_WINDOW_MS) return false;
  // Past the edit window, a patch that changes entries needs a new commit, while one that only
  // finishes uploads may still replace the head.
  if (time - original > COMMIT_REWRITE_EDIT_WINDOW_MS && !only_finishes_uploads(patch)) return false;

  *original_time = original;
  return true;
}

// Moves one reference per operation from the old blob to the new one. Drafts and BLOB_NONE carry
// no count, so going from a draft to blob X only increments X, and from X to BLOB_NONE only
// decrements it. A failure returns at once, with the counts of earlier operations already changed.
ModelResult patch_count_blob_refs(IModelDelegate& delegate, const Patch& patch) {
  for (const PatchOp& op : patch.operations) {
    const BlobId& before = *op.blob.before;
    const BlobId& after = *op.blob.after;
    if (BlobId::equal(before, after)) continue;
    if (!BlobId::is_draft(before) && !BlobId::equal(before, BLOB_NONE) && !delegate.decrement_blob_ref(before, 1)) {
      Allocator a;
      std::printf("   !! decrement_blob_ref: %s -- result: failure\n", BlobId::to_string_short(&a, before).data);
      return ModelResult::PUT_BLOB_FAILED;
    }
    if (!BlobId::is_draft(after) && !BlobId::equal(after, BLOB_NONE) && !delegate.increment_blob_ref(after, 1)) {
      Allocator a;
      std::printf("   !! increment_blob_ref: %s -- result: failure\n", BlobId::to_string_short(&a, after).data);
      return ModelResult::PUT_BLOB_FAILED;
    }
  }
  return ModelResult::SUCCESS;
}

ModelResult patch_apply_ref_counts(IModelDelegate& delegate, const Patch& patch) {
  // Without the standalone flag no counts change here and the call reports success.
  if ((global::get_target_flags() & global::TARGET_FLAG_STANDALONE) == 0) return ModelResult::SUCCESS;
  return patch_count_blob_refs(delegate, patch);
}

ModelResult local_head_commit(IModelDelegate& delegate, uint32_t drive, ConstArray<ConstArray<char>> authors,
                              const Hash& machine_id, int64_t time, uint8_t options) {
  const PatchPacked* local_patch = delegate.local_patch(drive);
  const ObjectIdV1 head_id = delegate.local_head(drive);
  const uint64_t root_ino = delegate.root_ino(drive);
  VEMRAFS_ASSERT_MSG(local_patch != nullptr, "local_patch != nullptr");
  VEMRAFS_ASSERT_MSG(root_ino != 0, "root_ino != 0");
  if (ObjectIdV1::equal(head_id, OBJECT_NONE)) return ModelResult::LOCAL_HEAD_NOT_FOUND;

  // The patch and the head are copied: applying the patch writes, and a
  // write may move records the store handed out.
  Allocator scratch;
  const PatchPacked* packed = copy_record(&scratch, local_patch, PatchPacked::size_of(local_patch));
  Patch patch = patch_unpack(&scratch, packed);
  const Object* head_object = delegate.object(head_id);
  if (head_object == nullptr) return ModelResult::OBJECT_NOT_FOUND;
  // The type must be known before the cast below, since root, parent and authors are read through
  // ObjectCommit.
  if (Object::type_of(head_object) != Object::TYPE_COMMIT) return ModelResult::INVALID_DATA;
  const ObjectCommit* head = static_cast<const ObjectCommit*>(
      copy_record(&scratch, head_object, Object::size_of(head_object)));

  Array<ObjectIdV1> before = scratch.alloc_array<ObjectIdV1>(patch.inputs.size);
  ModelResult result = patch_link_inputs_to_objects(delegate, patch, head->root, before);
  if (result != ModelResult::SUCCESS) {
    log_patch_failure("patch_link_inputs_to_objects", result, patch, head_id, "FAILED PATCH (link inputs to objects)");
    return result;
  }
  Array<ObjectIdV1> after = scratch.alloc_array<ObjectIdV1>(patch.inputs.size);
  {
    // The working memory of the apply step has its own allocator, limited to this block; the
    // resulting ids are in scratch and outlive it.
    Allocator apply_scratch;
    result = patch_apply(delegate, patch, before, after, &apply_scratch);
  }
  if (result != ModelResult::SUCCESS) {
    log_patch_failure("patch_apply", result, patch, head_id, "FAILED PATCH");
    return result;
  }

  int64_t original_time = 0;
  bool rewrite = (options & COMMIT_ALLOW_REWRITE) != 0 &&
                 can_rewrite(time, authors, machine_id, patch, head, &original_time);

  ObjectBuilder builder(&scratch, Object::TYPE_COMMIT, false);
  // Keeps commit times rising even when the clock is behind: with time 1000 and a head at 1005,
  // the commit gets 1006.
  builder.set_time_created(std::max(time, head->time_created + 1));
  builder.set_commit_authors(authors);
  // Input 1 stands for the root, so after[1] is the id of the new root.
  builder.set_commit_root(after[1]);
  // Taking the head's parent leaves the old head out of the new commit's ancestry; otherwise the
  // head itself becomes the parent.
  builder.set_commit_parent(rewrite ? head->parent : head_id);
  ObjectBuilder::XAttrInput xattrs[2];
  uint64_t xattr_count = 0;
  xattrs[xattr_count++] = {name_of(Object::XATTR_INC_VEMRA_MACHINE_ID), {MACHINE_ID_SIZE, machine_id.bytes}};
  // Declared outside the branch because the attribute entry points at these bytes, which must
  // still exist when the builder reads them.
  unsigned char original_bytes[ORIGINAL_TIME_SIZE];
  if (rewrite) {
    // Little-endian, as every integer of the records on this machine.
    std::memcpy(original_bytes, &original_time, ORIGINAL_TIME_SIZE);
    xattrs[xattr_count++] = {name_of(Object::XATTR_INC_VEMRA_ORIGINAL_TIME_CREATED),
                             {ORIGINAL_TIME_SIZE, original_bytes}};
  }
  builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(xattr_count, xattrs));
  const Object* commit = builder.finish();
  if (commit == nullptr) return ModelResult::TOO_LARGE;
  // The id is the hash of the finished object, so the commit must not change after this.
  ObjectIdV1 commit_id = ObjectIdV1::from_hash(Object::compute_hash(commit));
  if (!delegate.put_object(commit_id, commit)) return ModelResult::PUT_OBJECT_FAILED;

  result = update_inodes(delegate, drive, patch, after);
  if (result != ModelResult::SUCCESS) {
    commit_logger->critical("failed to update inodes during commit -- result: {}", model_result_to_string(result));
    return result;
  }
  result = patch_apply_ref_counts(delegate, patch);
  if (result != ModelResult::SUCCESS) {
    commit_logger->critical("patch_apply_ref_counts() failed");
    return result;
  }
  // The head moves last, so any earlier failure returns before it can name the new commit.
  if (!delegate.put_local_head(drive, commit_id, nullptr, root_ino)) return ModelResult::PUT_LOCAL_HEAD_FAILED;
  return ModelResult::SUCCESS;
}
