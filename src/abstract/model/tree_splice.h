// Tree splice: moves trees between a master drive and a sub-drive that
// shows only the paths of a SubdriveSpec.
//
//   tree_splice_out  cuts the sub-drive's tree out of a master tree: the
//                    folders on the way to the path set's paths keep
//                    only the entries leading to those paths, and the
//                    objects at the paths are taken whole.
//   tree_splice_in   puts a sub-drive tree back into a master tree: the
//                    objects at the path set's paths are replaced by
//                    the sub-drive's, and the folders on the way are rebuilt
//                    around them; everything beside the paths stays.
//
// Both work on object ids through the model delegate: they read objects and
// store the folders they create (only those the store does not have yet).
// Folders stored before a failure stay behind for object cleanup.
//
// Thread safety: one thread, with the delegate's transaction.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/model/subdrive_spec.h"

// One node of the prefix tree of a path set's paths.
struct SpliceNode {
  // The path component leading here (a view into the path set); empty
  // for the root.
  ConstArray<char> entry;
  SpliceNode* parent;
  // In the order in which they were first met.
  DynamicArray<SpliceNode*> children;
  // The object at this node's path in the master tree, in the sub-drive
  // tree (splice in only) and in the result; OBJECT_NONE when absent.
  ObjectIdV1 id_old;
  ObjectIdV1 id_tmp;
  ObjectIdV1 id_new;
};

// The sub-drive tree of master_root. When none of its paths exists, and
// for a path set without entries (which admits nothing), the result is an
// empty folder with the master root's attributes. *sub_root_out is written
// only on SUCCESS.
// Failures: INVALID_DATA for an OBJECT_NONE root, OBJECT_NOT_FOUND for a
// missing root or folder, OBJECT_NOT_A_TREE for a root that is not a
// folder, PUT_OBJECT_FAILED when a folder cannot be stored.
ModelResult tree_splice_out(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& master_root,
                            ObjectIdV1* sub_root_out);

// master_root with the objects at the path set's paths taken from
// sub_root; the folders on the way get the sub-drive folders' attributes.
// Splicing an unchanged sub-drive tree back gives master_root itself. For
// a path set without entries the sub-drive root must be an empty folder,
// and only its attributes reach the master root.
// *master_root_out is written only on SUCCESS.
// Failures: as tree_splice_out, and INVALID_DATA when the two trees differ
// in shape at the path set's nodes (a path present in one tree only,
// or a folder on the way that holds anything beyond the ways to the paths).
ModelResult tree_splice_in(IModelDelegate& delegate, const SubdriveSpec* spec, const ObjectIdV1& master_root,
                           const ObjectIdV1& sub_root, ObjectIdV1* master_root_out);

// Every node of the path set's prefix tree in depth-first pre-order,
// the root first (so parents come before their children), in the
// allocator. The entries' flags are not used; a root path adds nothing.
// REQUIRES: the path set is not null (assertion).
Array<SpliceNode*> create_splice_nodes_tree(Allocator* allocator, const SubdriveSpec* spec);

// Fill id_old, or id_tmp, of every node from root: the object at the
// node's path, or OBJECT_NONE when the path does not exist (an inner node's
// id, when set, is always a folder). INVALID_DATA for an OBJECT_NONE root,
// OBJECT_NOT_FOUND when it is missing, OBJECT_NOT_A_TREE when it is not a
// folder.
// REQUIRES: nodes as create_splice_nodes_tree made them.
ModelResult lookup_old_nodes(const IModelDelegate& delegate, Array<SpliceNode*> nodes, const ObjectIdV1& root);
ModelResult lookup_tmp_nodes(const IModelDelegate& delegate, Array<SpliceNode*> nodes, const ObjectIdV1& root);

// Prints a table of the node and its descendants (entry and the three ids
// in short form) to standard output, for debugging. The int is not used.
void dump_splice_nodes_tree(const SpliceNode* node, int);
