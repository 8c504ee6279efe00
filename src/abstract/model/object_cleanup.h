// Maintenance of the stored object graph: deleting objects that nothing
// refers to any more, and choosing stored root trees near missing ones so
// the drive server can send the missing trees as differences.
//
// Thread safety: one thread, with the delegate's transaction.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"

// Deletes start when no object refers to it, then every object below it that
// becomes unreferenced in turn (a tree's entries, a commit's parent and
// root). Writes the number of objects deleted and an estimate of the
// database bytes freed, only on SUCCESS. An object that is still referred to
// or not stored is left alone. DEL_OBJECT_FAILED when a deletion fails,
// INVALID_DATA for a record of unknown type.
ModelResult object_cleanup(IModelDelegate& delegate, const ObjectIdV1& start, int* deleted_out, uint64_t* bytes_out);

// For each missing root, up to two stored root trees of older commits and up
// to three of newer ones around the newest commit naming it; the union goes
// out as a sorted set in the allocator (possibly empty). INVALID_DATA when a
// "missing" root is stored after all or no commit names it.
ModelResult compute_have_set_for_missing_roots(const IModelDelegate& delegate, Allocator* allocator,
                                               ConstArray<ObjectIdV1> missing_roots,
                                               ConstArray<ObjectIdV1>* have_set_out);

// A developer report that changes nothing: prints "Object deletable: <id>"
// for each object referring to an ancestor of the drive's local head from
// which no head descends. OBJECT_NOT_FOUND when the head is not a stored
// commit; SUCCESS when the drive has no head.
ModelResult object_cleanup_on_drive(IModelDelegate& delegate, uint32_t drive);

// Estimated database bytes of one object beyond its record: the row's own
// overhead plus the reference rows its type writes.
constexpr uint64_t CLEANUP_ROW_OVERHEAD = 48;
constexpr uint64_t CLEANUP_BYTES_PER_TREE_ENTRY = 80;
constexpr uint64_t CLEANUP_BYTES_PER_FILE = 88;
constexpr uint64_t CLEANUP_BYTES_PER_COMMIT = 160;
