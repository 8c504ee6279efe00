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
// A large patch's new ids are computed a level at a time on a few threads:
// the nodes of one level (whose children all have their ids) are built on
// the caller's thread, then hashed together, and they are stored in the
// same order, with the same objects, as one node at a time would store
// them.
//
// Thread safety: the delegate is used on the caller's thread only, inside
// the caller's storage transaction. Helper threads hash built objects and
// nothing else, and are done with a call's objects before it returns; they
// are started on the first large patch and kept for the process (at most
// one fewer than the largest hash_threads asked for, and at most 15).
// Calls share nothing but constants, those helpers and the tree hash
// cache, all thread-safe.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/patch.h"

class TreeHashCache;

// How patch_apply computes the new ids.
struct PatchApplyOptions {
  // At most this many threads hash by default, the caller's included.
  static constexpr uint32_t DEFAULT_HASH_THREADS = 4;
  // Below this many nodes to hash in one level, starting helpers costs
  // more than they save: the level is hashed on the caller's thread.
  static constexpr uint32_t DEFAULT_MIN_PARALLEL_NODES = 32;
  // Nodes built before their run is stored: bounds the memory held for
  // objects waiting to be stored (this many times the largest node).
  static constexpr uint32_t DEFAULT_RUN_NODES = 1024;

  // Where folders' bucket trees are kept between hashings; null hashes
  // every folder whole.
  TreeHashCache* tree_hashes = nullptr;
  // Threads hashing one level together, the caller's included; 1 (or 0)
  // computes every id on the caller's thread, one node at a time.
  uint32_t hash_threads = DEFAULT_HASH_THREADS;
  uint32_t min_parallel_nodes = DEFAULT_MIN_PARALLEL_NODES;
  uint32_t run_nodes = DEFAULT_RUN_NODES;
};

// The default thread count for this machine: DEFAULT_HASH_THREADS, fewer
// on a machine with fewer cores.
uint32_t patch_apply_default_hash_threads();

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
// Scratch and built objects live in allocator (released per node, or per
// run of nodes built ahead); a null allocator uses a 4096-byte inline one.
// A patch of a few hundred inputs or more works in a heap buffer of its own
// instead, where the object builders grow their records in place. Nothing
// is left in either when the call returns.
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

// As above, with every choice of how ids are computed. Whatever the
// options, the same objects are stored in the same order and the same ids
// come out; on failure too, the objects stored and the failure logged are
// those of one node at a time.
ModelResult patch_apply(IModelDelegate& delegate, const Patch& patch, ConstArray<ObjectIdV1> input_objects,
                        Array<ObjectIdV1> output_objects, Allocator* allocator, const PatchApplyOptions& options);
