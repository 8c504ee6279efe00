// Object history: what happened to the file or folder at a path over a
// linear run of commits — its creation, each commit that changed its content
// or metadata, renames and moves (followed across), and its deletion.
//
// Thread safety: one thread, with the delegate's transaction.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/path.h"

struct ObjectHistory {
  // How a state differs from the state before it.
  static constexpr uint8_t DELETE = 1;
  static constexpr uint8_t CREATE = 2;
  static constexpr uint8_t UPDATE_METADATA = 4;
  static constexpr uint8_t UPDATE_CONTENT = 8;
  static constexpr uint8_t RENAME = 16;
  static constexpr uint8_t MOVE = 32;

  struct Change {
    uint8_t flags;
    int64_t time;           // the commit's time created
    ObjectIdV1 commit_id;   // the first commit showing this state
    ObjectIdV1 object_id;   // OBJECT_NONE after a deletion
    BlobId blob_id;         // BLOB_NONE for a folder or after a deletion
    const Path* path;       // null after a deletion
    ConstArray<char> user;  // the commit's first author, zero-terminated; empty when none
  };

  uint8_t type;  // Object::TYPE_TREE_NODE or Object::TYPE_FILE_NODE
  ConstArray<Change> changes;  // oldest first
};

// The history of the object at path in commits[index], over the run of
// commits (oldest first). The changes and their paths and users live in the
// allocator. OBJECT_NOT_FOUND when the path does not resolve in that commit;
// INVALID_DATA when two states of the object differ in type.
ModelResult compute_object_history(Allocator* allocator, const IModelDelegate& delegate,
                                   ConstArray<ObjectIdV1> commits, int index, const Path* path, ObjectHistory* out);

// The same over the commits after from up to and including to (their
// fast-forward chain), asked at commit at. INVALID_DATA when the chain
// cannot be computed or does not hold at.
ModelResult compute_object_history(Allocator* allocator, const IModelDelegate& delegate, const ObjectIdV1& from,
                                   const ObjectIdV1& to, const ObjectIdV1& at, const Path* path, ObjectHistory* out);
