// Conflict copies: when both sides of a three-way merge changed the same
// part of the tree, the local version is taken out of its place and
// re-created under a conflict name next to the remote version. These are the
// pieces of that: whether a path exists in a stored tree, the patch that
// deletes a whole stored subtree, the conflict name, and the patch that
// re-creates a stored object (with its subtree) at a new path, creating
// missing parent folders on the way.
//
// A copy gets a new identity: a fresh version-8 UniqueId made from the
// machine id, stored as "dev.vemrafs.uuid". It keeps every other attribute
// and, for a file, its blob id, so no content is duplicated. A file whose
// blob is another machine's draft (its upload is not finished, and only
// that machine can finish it) is never copied.
//
// Objects are read through the delegate and changes recorded with the
// caller's PatchBuilder; the builder's inputs are relative to the tree in
// which the patch will apply (the commit's root tree for a deletion, the
// given root tree for a creation). Names recorded in the builder point into
// the objects the delegate returned, or into the given target path, so
// those must outlive the builder's patch.
//
// Thread safety: reads through the delegate only, on the caller's thread
// inside its store transaction; builder and allocator belong to the caller.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/hash.h"
#include "abstract/types/object.h"
#include "abstract/types/path.h"

// The text between a conflicting name and its number.
inline constexpr const char* CONFLICT_NAME_SUFFIX = "-conflict";

// Whether the path names an entry of the tree (the empty path always does).
// OBJECT_NOT_FOUND when a folder on the way is not stored; INVALID_DATA when
// the walk meets something that is not a folder (a path through a file).
// exists is false unless SUCCESS says otherwise.
ModelResult entry_exists(IModelDelegate& delegate, const ObjectIdV1* root_tree, const Path* path, bool& exists);

// Records in the builder the deletion of the object at path in the commit's
// tree and of everything below it; out = that object. A file loses its
// executable bit, creation time, blob and attributes, then its entry; a
// folder's files the same, while the folders only lose their entries.
// REQUIRES: path has a component (assertion) and every component but the
// last names a folder of the tree.
// Results: OBJECT_NOT_FOUND, ENTRY_NOT_FOUND, INVALID_DATA (a node that is
// neither folder nor file).
ModelResult recursive_delete_abstract(IModelDelegate& delegate, const ObjectCommit* commit, const Path* path,
                                      PatchBuilder& builder, const Object*& out);

// Records the deletion of everything below the tree, whose input is
// tree_ref. OBJECT_NOT_FOUND, INVALID_DATA.
ModelResult recursive_delete_tree_abstract(IModelDelegate& delegate, const ObjectTree* tree, PatchBuilder& builder,
                                           int tree_ref);

// A file that another machine is still uploading: only that machine can
// finish the draft, so a copy would name content nobody here can provide.
// Such files are never copied.
bool is_foreign_draft(const Object* object, const Hash& machine_id);

// The source of conflict numbers: uniformly random 32-bit values.
using ConflictNumberSource = uint32_t (*)();
uint32_t draw_conflict_number();

// out = path itself when no entry of that name exists in the commit's tree
// (a missing parent folder counts as free), else the path whose last
// component is replaced by "<name>-conflict-<number>": the suffix follows
// the whole name, extension included, and the name's base gives up whole
// characters at its end when the result would be longer than a name may
// be. A number whose name already exists in the folder is drawn again.
// The path is built on the allocator.
// Results: OBJECT_NOT_FOUND (commit, root or folder missing), INVALID_DATA
// (not a commit, not a tree on the way).
ModelResult path_conflict_entry_name(const IModelDelegate& delegate, Allocator* allocator, const Path* path,
                                     ObjectIdV1 commit, const Path*& out,
                                     ConflictNumberSource draw_number = draw_conflict_number);

// out = path with its last component replaced by a conflict name that its
// folder in the tree does not hold, whether or not the path itself is free:
// the place beside a version that must not land on its own path. A missing
// folder holds every name. The name's base gives up whole characters at its
// end when the conflict name would be longer than a name may be.
// REQUIRES: path has a component (assertion).
// Results: OBJECT_NOT_FOUND, INVALID_DATA as for path_conflict_entry_name.
ModelResult conflict_path_beside(const IModelDelegate& delegate, Allocator* allocator, const Path* path,
                                 const ObjectIdV1& root_tree, const Path*& out,
                                 ConflictNumberSource draw_number = draw_conflict_number);

// Records a new unattached object equal to object except for its identity;
// out_ref = its input. A folder's entries are not recorded here
// (build_entries_from_tree does that). INVALID_DATA for a commit.
ModelResult create_object_copy(Allocator* allocator, const Object* object, PatchBuilder& builder, int& out_ref,
                               Hash machine_id);

// Records copies of everything below the tree under its copy copy_ref,
// leaving out other machines' drafts. REQUIRES: tree is a folder
// (assertion). OBJECT_NOT_FOUND, INVALID_DATA.
ModelResult build_entries_from_tree(IModelDelegate& delegate, const Object* tree, Allocator* allocator,
                                    PatchBuilder& builder, int copy_ref, Hash machine_id);

// Records the creation of a copy of object (with its subtree) at target in
// the tree root_tree. Missing parent folders are created, each executable,
// created now and with a fresh id, chained below the deepest existing one.
// A file that is another machine's draft records only those folders.
// REQUIRES: target has a component.
// Results: failures of entry_exists and of the copies; INVALID_DATA for a
// commit.
ModelResult patch_build_creation_from_object(IModelDelegate& delegate, Allocator* allocator, const Path* target,
                                             const Object* object, PatchBuilder& builder, Hash machine_id,
                                             ObjectIdV1 root_tree);
