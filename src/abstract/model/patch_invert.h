// Inverting a patch: the inverse, applied to the tree the patch produces,
// gives back the tree it started from. Input numbering and the order of
// operations stay. Reset, rebase, merge and history undo patches this way.
//
// Thread safety: pure functions over the caller's patch and allocator.
#pragma once

#include "abstract/types/patch.h"

// In place. REQUIRES: the patch's arrays are writable (a clone or a
// builder's own arrays).
void patch_invert(Patch* patch);
// A patch_clone into the allocator, inverted; names and values stay shared
// with the given patch.
Patch patch_invert(Allocator* allocator, const Patch& patch);
