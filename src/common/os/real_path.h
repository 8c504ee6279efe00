// The resolved form of a path on the local disk, for commands that must
// tell whether one path lies inside another however either was written.
//
// Thread safety: no state of its own; any thread.
#pragma once

#include "abstract/base/allocator.h"
#include "common/os/path.h"

// The absolute path of an existing path with every symbolic link, "." and
// ".." resolved, terminated, in the allocator; the null path when it does
// not exist or cannot be read.
OSPath get_real_path(Allocator* allocator, OSPath path);
