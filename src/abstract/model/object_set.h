// Storing objects received in a batch from the drive server or a peer:
// each object with everything below it that is not stored yet, parents first.
//
// Thread safety: one thread, with the delegate's transaction.
#pragma once

#include <unordered_map>

#include "abstract/base/box.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"

// Received records by the id their sender names them by; the set owns them.
// Hashed on the id's first bytes: a pull fills it with a whole drive's
// objects, where an ordered map spends its time comparing ids.
using ObjectSet = std::unordered_map<ObjectIdV1, Box<Object>, ObjectIdV1::HashCmp, ObjectIdV1::Equal>;

// Stores id from the set, then everything below it (a commit's root and
// parent, a tree's entries) that is not stored yet. OBJECT_NONE and stored
// ids succeed at once. OBJECT_NOT_FOUND when a needed id is not in the set;
// INVALID_DATA when a record's content does not hash to the id the set
// names it by (nothing more is stored then); PUT_OBJECT_FAILED when storing
// fails. Walks with an explicit stack, so long histories cannot exhaust the
// thread's stack.
// REQUIRES: every record of the set passed Object::is_valid.
ModelResult insert_object_from_set(IModelDelegate& delegate, const ObjectSet& set, const ObjectIdV1& id);
