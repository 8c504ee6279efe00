// The two names no directory entry may have, whatever spelling brought
// them in: "." (the directory itself) and ".." (its parent). Names arrive
// escaped (a private-use character for '.', "^{2e}"), so the check runs
// on the decoded name.
//
// Thread safety: a pure function.
#pragma once

#include "abstract/base/array.h"

inline bool name_is_dot_or_dot_dot(ConstArray<char> name) {
  return (name.size == 1 && name[0] == '.') || (name.size == 2 && name[0] == '.' && name[1] == '.');
}
