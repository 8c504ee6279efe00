// Applying a patch to content-addressed trees: every node that the patch
// touches, or whose subtree it touches, gets a new object, built children
// first so that a parent can name its children's new ids, and stored
// through the delegate. Commit and the three-way merge turn their patches
// into new root trees this way. Only objects are written, never inodes,
// heads or references, and an object already in storage is never stored
// again.
//
// Each node is recomputed the cheapest way that works: an untouched node
// keeps its id without being read; a node whose changes keep every size
// (same-length attribute values, the blob, times, child ids) is patched in
// a byte copy of its old object; a node that gains or loses entries or
// attributes is rebuilt; a node the patch creates is built fresh.
//
// Thread safety: runs on the caller's thread inside the caller's storage
// transaction; calls share nothing but constants.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/patch.h"

class TreeHashCache;

// Applies patch to the objects its inputs resolve to.
//
// input_objects holds, per input ref, the object the input names before the
// patch (as patch_link_inputs_to_objects computes it): element 0 is
// OBJECT_NONE, element 1 the old root tree, an ENTRY input the id its
// parent's tree lists under its name, an UNLINKED input OBJECT_NONE.
//
// On SUCCESS output_objects holds the new id of every input reachable from
// the root through the patch's "after" references and OBJECT_NONE for all
// others; element 1 is the new root tree. On failure processing stops at
// the first failing node: objects stored for earlier nodes stay and
// output_objects is partly filled; the caller discards its transaction. Two
// operations on one input, or a blob change on a node that is not a file
// or entry changes on one that is not a tree, give INVALID_DATA before
// anything is stored.
//
// Scratch and built objects live in allocator (released per node); a null
// allocator uses a 4096-byte inline one.
// REQUIRES: patch has at least 2 inputs; input_objects and output_objects
// have one element per input; input_objects[0] is OBJECT_NONE. The patch
// passes Patch::is_valid.
//
// Folders are hashed through default_tree_hash_cache(), so that a folder
// changed again costs the paths of its changed buckets only.
ModelResult patch_apply(IModelDelegate& delegate, const Patch& patch, ConstArray<ObjectIdV1> input_objects,
                        Array<ObjectIdV1> output_objects, Allocator* allocator);

// As above, with the folders' bucket trees kept in tree_hashes; null hashes
// every folder whole. The ids are the same either way.
ModelResult patch_apply(IModelDelegate& delegate, const Patch& patch, ConstArray<ObjectIdV1> input_objects,
                        Array<ObjectIdV1> output_objects, Allocator* allocator, TreeHashCache* tree_hashes);
