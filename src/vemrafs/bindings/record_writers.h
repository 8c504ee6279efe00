// Record objects of the Node.js module: the plain script objects that the
// DriveDB lookups (and the record readers of the Object and Blob exports)
// return for stored records, and the raw copies of the raw lookups.
//
// Each object is fresh, has no methods and carries "__size__" (the size the
// record's header states) and the record's fields in a fixed order; ids,
// hashes, text, bytes, paths and patches take the forms of
// script_values.h. Every value is a copy, so an object stays valid after
// the transaction (or the buffer) that held the record has gone.
//
// The writers read records only through the core's accessors and trust
// them: callers hand over records that a database lookup returned or that
// a record validator passed.
//
// Thread safety: the script thread of the environment only; no state.
#pragma once

#include <napi.h>

#include "abstract/types/blob_draft.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/inode.h"
#include "abstract/types/object.h"
#include "abstract/types/token.h"

// __size__, ino, parent_ino, entry_name, the three times, object_base, then
// xattrs_nosync (name -> Uint8Array), entries_nosync and entries_to_inos
// (name -> inode number).
Napi::Value to_napi_value(Napi::Env env, const INode* inode);

// type, __size__, executable, time_created, xattrs; then by type: entries
// (tree: name -> object id), blob_id (file), or authors, root, parent and
// rename_hints (commit). Another type code gets the five common properties
// only.
Napi::Value to_napi_value(Napi::Env env, const Object* object);

// __size__, flags, file_size; then finished_blob_id when the draft is
// finished, else chunk_ids (null for a chunk without an id yet) and
// chunk_is_uploaded (one boolean per bit of the uploaded bit field).
Napi::Value to_napi_value(Napi::Env env, const BlobDraft* draft);

// __size__, drive_number, remote_uri, user, local_head, remote_head,
// root_ino, read_only (flag bit 1), local_patch (the unpacked Patch
// object, or null without one or when it is not in the format this system
// reads).
Napi::Value to_napi_value(Napi::Env env, const DriveState* state);

// __size__, encrypted, type, uri, time_issued, time_expiry, value (the
// plain text, or the Secret object while encrypted).
Napi::Value to_napi_value(Napi::Env env, const Token* token);

// A new ArrayBuffer of exactly the record's size holding a copy of it,
// header included.
Napi::Value to_array_buffer_dynamic(Napi::Env env, const INode* inode);
Napi::Value to_array_buffer_dynamic(Napi::Env env, const Object* object);
Napi::Value to_array_buffer_dynamic(Napi::Env env, const BlobDraft* draft);
