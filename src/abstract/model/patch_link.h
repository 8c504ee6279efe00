// Binding a patch's inputs to what they denote in one state of a drive.
//
// A patch names the nodes it changes by inputs: NONE, ROOT, ENTRY (a name
// in the tree of a parent input) and UNLINKED (a node the patch creates or
// that stands outside the tree). Before a patch is applied to objects, or
// joins a drive's local patch and the inode view, each input is bound to an
// object id or to an inode number. An ENTRY input resolves only after its
// parent, so both binders run passes over the input list until every input
// is bound.
//
// Thread safety: runs on the caller's thread inside the delegate's
// transaction; the inode binder writes through it.
#pragma once

#include <cstdint>

#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/patch.h"

// Binds every input to an object under root_object_id: OBJECT_NONE for NONE
// and UNLINKED inputs, root_object_id for ROOT, and for an ENTRY input the
// id its parent's tree lists under its name. Each bound object must be
// stored.
// REQUIRES (assertions): input_objects.size == patch.inputs.size;
// root_object_id is not OBJECT_NONE; every input type is one of the four.
// Results: OBJECT_NOT_FOUND (root or entry object missing),
// OBJECT_NOT_A_TREE (an ENTRY's parent), ENTRY_NOT_FOUND, INVALID_DATA
// (inputs left unbound after twice as many passes as inputs, which includes
// an empty input list). On failure input_objects is partly filled; every
// failure is logged at critical level.
ModelResult patch_link_inputs_to_objects(const IModelDelegate& delegate, const Patch& patch,
                                         const ObjectIdV1& root_object_id, Array<ObjectIdV1> input_objects);

// Writes the ino of every input whose ino is 0: the drive's root ino for
// ROOT, a freshly allocated inode (stored with FLAG_UNLINKED, its three
// times the creation time the patch gives the input, or 0) for UNLINKED, and
// derive_entry_ino of the parent's ino and the entry name (exact) for
// ENTRY, which sees the drive's local patch first. Inputs that carry an ino
// keep it, so a second call allocates nothing.
// REQUIRES: the patch's input array is writable (a builder's or a clone's).
// Results: NEXT_INO_FAILED, PUT_INODE_FAILED, derive_entry_ino's failures,
// INVALID_DATA when a pass binds nothing new while ENTRY inputs are still
// unbound (for example a drive without root inode). Inos written and inodes
// stored before a failure stay; the caller's transaction decides.
ModelResult patch_link_inputs_to_inodes(IModelDelegate& delegate, uint32_t drive_number, Patch* patch);
