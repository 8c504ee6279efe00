// The reader of the script form of a patch, and the check that a patch a
// script gives is one the model may use.
//
// A reader answers false when the value does not have the expected form;
// it throws nothing of its own (a failing host call still raises the
// host's error) and leaves its output unspecified then. Whatever it
// produces lives in the caller's arena, or, for bytes, in the script's own
// buffers: valid for the rest of the script call that passed the value,
// and no longer.
//
// The other readers (ids, hashes, blob ids, numbers, text, bytes, paths
// and arrays) are in script_values.h.
//
// Thread safety: the script thread of the environment only.
#pragma once

#include <napi.h>

#include "abstract/base/allocator.h"
#include "abstract/types/patch.h"

// A Patch object {inputs, operations}: the forms of each input and
// operation are checked, their references are not (see patch_from_script
// for the check a caller that hands the patch to the model needs). Names
// and blob ids are copied into the arena; attribute values stay views of
// the script's typed arrays. Input inode numbers are never read (0).
bool from_napi_value(Allocator* allocator, Napi::Value value, Patch* out);

// What a patch from a script is, for a caller that gives it to the model.
enum class ScriptPatch {
  USABLE,
  // Not a Patch object: the caller's own answer for an unreadable value.
  UNREADABLE,
  // Read, but its references or structure break the rules of a patch
  // (Patch::is_valid, which logs the first broken rule): the model would
  // index inputs it does not have.
  INVALID,
};

// Whether a patch read from a script may go to the model; the patch
// without inputs and operations becomes PATCH_NONE.
bool patch_is_usable(Patch* patch);

// Reads a patch that the model will use. The patch without inputs and
// operations (the one compareHeads gives for two empty heads) stands for
// PATCH_NONE.
ScriptPatch patch_from_script(Allocator* allocator, Napi::Value value, Patch* out);
