// The id of this machine: 32 bytes that name the machine in the drafts it
// creates and in the version-8 unique ids of the entries it makes.
//
// global::machine_id is set once at start-up (read from the database)
// before other threads start; afterwards it is only read.
#pragma once

#include "abstract/types/hash.h"

namespace MachineId {
inline bool equal(const Hash& a, const Hash& b) { return Hash::equal(a, b); }
}  // namespace MachineId

namespace global {
// HASH_NONE until start-up stores the database's value.
extern Hash machine_id;
}  // namespace global
