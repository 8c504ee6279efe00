// The export "model": the content model's algorithms for scripts, run over
// a database opened with DriveDB or over patches alone. Paths, inodes,
// attributes and listings of the inode view; inverting, squashing and
// merging patches; the patch of a commit, the objects of a patch's inputs,
// the diff of two trees and a printed tree. Two more functions run on the
// worker pool and answer with promises (model_workers.h).
//
// Each function reads its arguments, calls one model function in an arena
// of the call's own and converts the result into fresh script values;
// nothing is kept between calls and nothing is written to the database. A
// database function works in the DriveDB instance's held transaction, or
// in a READONLY one of its own that is aborted when the call returns, by
// whatever path.
//
// Thread safety: the script thread of the environment only.
#pragma once

#include <napi.h>

// Sets the export "model", the object of the fourteen model functions.
void export_model(Napi::Env env, Napi::Object exports);
