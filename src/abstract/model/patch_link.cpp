/*
 * Binds the inputs of a patch to what they stand for in a store, either object ids below a given
 * root tree or inode numbers of a drive. Both functions sweep over the inputs repeatedly, because
 * an ENTRY can be looked up only once its parent is bound and a child may be numbered before its
 * parent. They differ in unlinked nodes: the object variant leaves them unbound, while the inode
 * variant allocates and stores a new inode for each. The first failed lookup or store ends the
 * work with its error code.
 */
#include "abstract/model/patch_link.h"

#include <string>

#include <spdlog/spdlog.h>

#include "abstract/base/allocator.h"
#include "abstract/base/assert.h"
#include "abstract/model/derive.h"
#include "abstract/types/path.h"
#include "abstract/utils/log_text.h"

namespace {

std::string link_short_id(const ObjectIdV1& id) {
  AllocatorFixed<64> scratch;
  // The text lives in the scratch allocator, so it is copied into a string before that goes out of
  // scope.
  return std::string(to_string_view(ObjectIdV1::to_string_short(&scratch, id)));
}

// The input's place for log lines: the names from the first input that is
// not an ENTRY down to it, "<UNLINKED>" standing for an unlinked node.
std::string input_path_string(const Patch& patch, int ref) {
  static constexpr char UNLINKED_NAME[] = "<UNLINKED>";
  AllocatorFixed<1024> scratch;
  PathBuilder builder(&scratch);
  // Climbs from the input to its anchor, so the names arrive last one first and are reversed
  // afterwards. A ROOT adds no name.
  while (ref > 0 && static_cast<uint64_t>(ref) < patch.inputs.size) {
    const PatchInput& input = patch.inputs[ref];
    uint8_t type = PatchInput::type(input);
    if (type == PatchInput::ENTRY) {
      builder.append(input.entry_name);
      ref = input.parent_ref;
    } else {
      if (type == PatchInput::UNLINKED) builder.append({sizeof(UNLINKED_NAME) - 1, UNLINKED_NAME});
      break;
    }
  }
  builder.reverse();
  return std::string(to_string_view(Path::to_string(builder.finish(), &scratch, '/', NameSafety::ALL)));
}

// The creation time the patch gives an input: the after time of its first
// operation, 0 without one.
int64_t input_time_created(const Patch& patch, int ref) {
  for (const PatchOp& op : patch.operations) {
    if (op.input_ref == ref) return op.time_created.after;
  }
  return 0;
}

}  // namespace

ModelResult patch_link_inputs_to_objects(const IModelDelegate& delegate, const Patch& patch,
                                         const ObjectIdV1& root_object_id, Array<ObjectIdV1> input_objects) {
  VEMRAFS_ASSERT(input_objects.size == patch.inputs.size);
  VEMRAFS_ASSERT(!ObjectIdV1::equal(root_object_id, OBJECT_NONE));
  for (const PatchInput& input : patch.inputs) VEMRAFS_ASSERT(PatchInput::type(input) <= PatchInput::UNLINKED);
  // OBJECT_NONE doubles as the mark for "not bound yet", so whatever the caller had in the array
  // must be cleared first.
  for (ObjectIdV1& id : input_objects) id = OBJECT_NONE;

  // The parent's record is read once per parent, not once per child: a
  // store may hand out each lookup as a fresh copy of the record, and a
  // tree of many entries is large.
  Allocator scratch;
  Array<const Object*> parent_objects = scratch.alloc_array<const Object*>(patch.inputs.size);
  for (const Object*& object : parent_objects) object = nullptr;
  auto parent_object = [&](int parent_ref) {
    const Object*& object = parent_objects[parent_ref];
    // Called only for parents that are already bound. The cached pointer is used again after
    // further lookups, so the delegate must keep a record readable across later object calls.
    if (object == nullptr) object = delegate.object(input_objects[parent_ref]);
    return object;
  };

  // Each pass binds at least one more level of a chain that leads to the root, so a valid patch
  // needs no more passes than it has inputs. For example, if input 2 lies under input 3 and 3
  // under the root, pass one binds 1 and 3, and pass two binds 2.
  uint64_t pass_limit = patch.inputs.size * 2;
  auto unbound = [&](int ref) { return ObjectIdV1::equal(input_objects[ref], OBJECT_NONE); };
  for (uint64_t pass = 0; pass < pass_limit; ++pass) {
    bool resolved = true;
    for (int ref = 1; static_cast<uint64_t>(ref) < patch.inputs.size; ++ref) {
      if (!unbound(ref)) continue;
      const PatchInput& input = patch.inputs[ref];
      switch (PatchInput::type(input)) {
        case PatchInput::NONE:
        // These keep OBJECT_NONE and do not hold up success themselves. An ENTRY below one of them
        // can never be bound, though, and ends in INVALID_DATA once the passes run out.
        case PatchInput::UNLINKED:
          break;
        case PatchInput::ROOT:
          // The id is written before the object is looked up, so after a failure the array holds
          // the ids bound so far, including the one whose object is missing.
          input_objects[ref] = root_object_id;
          if (delegate.object(root_object_id) == nullptr) {
            spdlog::critical("root object missing from database -- obj_id: {}", link_short_id(root_object_id));
            return ModelResult::OBJECT_NOT_FOUND;
          }
          break;
        case PatchInput::ENTRY: {
          if (unbound(input.parent_ref)) {
            resolved = false;
            break;
          }
          std::string entry = text_for_log(input.entry_name);
          const Object* parent = parent_object(input.parent_ref);
          if (parent == nullptr || Object::type_of(parent) != Object::TYPE_TREE_NODE) {
            spdlog::critical("expected parent to be a tree object -- ref: {}, entry: {}, parent_ref: {}", ref, entry,
                             input.parent_ref);
            return ModelResult::OBJECT_NOT_A_TREE;
          }
          const ObjectIdV1* found = nullptr;
          // A plain scan that takes the first match and so assumes nothing about the order of
          // entries.
          for (const ObjectTree::Entry& candidate : static_cast<const ObjectTree*>(parent)->entries) {
            if (candidate.first.get() == input.entry_name) {
              found = &candidate.second;
              break;
            }
          }
          if (found == nullptr) {
            spdlog::critical("ENTRY_NOT_FOUND: {}", private_text(text_for_log(input_path_string(patch, ref))));
            return ModelResult::ENTRY_NOT_FOUND;
          }
          input_objects[ref] = *found;
          // Even an input without children must have its object stored, not just be listed in its
          // parent.
          if (delegate.object(*found) == nullptr) {
            spdlog::critical("entry object missing from database -- ref: {}, entry: {}, obj_id: {}", ref, entry,
                             link_short_id(*found));
            return ModelResult::OBJECT_NOT_FOUND;
          }
          break;
        }
      }
    }
    // True only when this pass left no ENTRY waiting for its parent.
    if (resolved) return ModelResult::SUCCESS;
  }
  spdlog::critical("could not resolve all patch inputs after {} iterations ({} inputs total)", pass_limit,
                   patch.inputs.size);
  return ModelResult::INVALID_DATA;
}

// Writes the numbers into the patch's own input array, which must therefore be writable. Inodes
// stored for unlinked inputs before a later failure are not removed here.
ModelResult patch_link_inputs_to_inodes(IModelDelegate& delegate, uint32_t drive_number, Patch* patch) {
  Array<PatchInput> inputs{patch->inputs.size, const_cast<PatchInput*>(patch->inputs.data)};
  for (;;) {
    bool resolved = true;
    bool progress = false;
    for (int ref = 0; static_cast<uint64_t>(ref) < inputs.size; ++ref) {
      PatchInput& input = inputs[ref];
      // Inputs that already have a number keep it, so an unlinked node gets one inode however many
      // passes run.
      if (input.ino != 0) continue;
      switch (PatchInput::type(input)) {
        case PatchInput::ROOT:
          input.ino = delegate.root_ino(drive_number);
          break;
        case PatchInput::UNLINKED: {
          uint64_t ino;
          if (!delegate.next_ino(&ino)) {
            spdlog::critical("failed to allocate inode for unlinked input -- input_ref: {}", ref);
            return ModelResult::NEXT_INO_FAILED;
          }
          input.ino = ino;
          // One time serves for all three timestamps; it is 0 when no operation targets the input.
          int64_t time_created = input_time_created(*patch, ref);
          AllocatorFixed<256> scratch;
          INodeBuilder builder(&scratch);
          builder.set_flags(INode::FLAG_UNLINKED);
          builder.set_drive_number(drive_number);
          builder.set_inos(ino, 0, {});
          builder.set_timestamps(time_created, time_created, time_created);
          const INode* record = builder.finish();
          // The record is stored before any child can be derived, since children wait until this
          // input has its number.
          if (record == nullptr || !delegate.put_inode(record)) {
            spdlog::critical("failed to store inode for unlinked input -- input_ref: {}", ref);
            return ModelResult::PUT_INODE_FAILED;
          }
          break;
        }
        case PatchInput::ENTRY: {
          VEMRAFS_ASSERT(input.parent_ref != 0);
          uint64_t parent_ino = inputs[input.parent_ref].ino;
          if (parent_ino == 0) {
            resolved = false;
            // Continues the loop over inputs, not just the switch: this input waits for a later
            // pass and does not count as progress.
            continue;
          }
          ModelResult result = derive_entry_ino(delegate, parent_ino, input.entry_name, &input.ino, false);
          if (result != ModelResult::SUCCESS) {
            Patch::dump(*patch, "LINK INPUTS TO INODES");
            spdlog::critical("derive_entry_ino(parent_ino: {}, entry_name: {}, input ref: {}) -> {}", parent_ino,
                             private_text(text_for_log(input.entry_name)), ref, model_result_to_string(result));
            return result;
          }
          break;
        }
        default:
          break;
      }
      // Inputs bound in earlier passes were skipped above, so a number here was assigned in this
      // pass.
      if (input.ino != 0) progress = true;
    }
    if (resolved) return ModelResult::SUCCESS;
    // The passes are repeated only because children may come before their
    // parents; a pass that binds nothing new shows that the rest never will.
    if (!progress) {
      spdlog::critical("could not link patch inputs to inodes -- drive: {}, inputs: {}", drive_number, inputs.size);
      return ModelResult::INVALID_DATA;
    }
  }
}
