// Normalising a patch after it was built or merged: no-op changes and
// operations are dropped, operations are sorted by input, and inputs that
// nothing references any more are removed with every reference renumbered.
//
// Thread safety: pure functions over the caller's patch and allocator.
#pragma once

#include "abstract/types/patch.h"

// In place. REQUIRES: the patch's arrays are writable.
void patch_cleanup(Patch* patch);
// A patch_clone into the allocator, normalised.
Patch patch_cleanup(Allocator* allocator, const Patch& patch);
