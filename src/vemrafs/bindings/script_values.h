// Script values of the Node.js module: the readers that turn a script value
// into a core value (from_napi_value), the writers that build a script
// value from a core value (to_napi_value), and the text and byte helpers
// they share. Every function of the module that exchanges ids, numbers,
// text, bytes, paths or patches with a script goes through these, so that
// one core value has one script form across the module:
//   - ids and hashes are lower-case hex text (64 digits; 32 for a Hash16);
//     read digits may be of either case; BlobIds in the text form of
//     BlobId::to_string, always written with local = false;
//   - integers are numbers (doubles);
//   - text is UTF-8; bytes are written as a Uint8Array over a new
//     ArrayBuffer holding a copy, and read from any typed array as a view;
//   - names inside paths go through name_unsafe_to_safe (UNICODE) when
//     written and name_safe_to_unsafe when read; other strings are not
//     converted.
//
// A reader returns false (and throws nothing of its own) when the value
// does not have the expected form, leaving its output unspecified; what it
// produces lives in the caller's allocator. A writer always copies: no
// script value points into a database map or an arena. A failing host
// call inside either raises the host's error as a C++ exception
// (node-addon-api's exceptions), which becomes the script exception of the
// running call.
//
// Thread safety: the script thread of the environment only; no state.
#pragma once

#include <napi.h>

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/object.h"
#include "abstract/types/object_id.h"
#include "abstract/types/patch.h"
#include "abstract/types/path.h"
#include "abstract/types/rel_pointer.h"
#include "abstract/types/secret.h"

// ---- Sizes ----

// Records and messages state their size in 24 bits: none is larger than
// this, and what a script hands over for one must fit.
inline constexpr uint64_t SCRIPT_RECORD_LIMIT = 0xFFFFFF;

// The length of array, read once. Throws "Array of <n> elements is longer
// than a record can hold" above SCRIPT_RECORD_LIMIT (each element takes at
// least a byte of the record it goes into), before anything is allocated
// for the elements: a sparse array's length costs the script nothing.
uint32_t script_array_length(Napi::Array array);

// Throws "<what> is too large" when size, the bytes a record or message
// would take at most, is above SCRIPT_RECORD_LIMIT: checked before the
// builder runs.
void refuse_above_record_limit(Napi::Env env, uint64_t size, const char* what);

// ---- Text and bytes ----

// False unless value is a string; otherwise its UTF-8 bytes, copied into
// allocator followed by a zero byte that *out does not count.
bool NapiReadString(Allocator* allocator, Napi::Value value, ConstArray<char>* out);

// The bytes a typed array (of any element type, over an ArrayBuffer or a
// SharedArrayBuffer) covers, viewed in place.
// REQUIRES: value.IsTypedArray() (assertion): callers check first.
ConstArray<unsigned char> NapiReadUint8Array(Napi::Value value);

// A Uint8Array over a new ArrayBuffer of exactly bytes.size bytes holding a
// copy of them.
Napi::Value NapiWriteUint8Array(Napi::Env env, ConstArray<unsigned char> bytes);

// A zero-terminated copy of text in allocator.
const char* to_c_string(Allocator* allocator, ConstArray<char> text);
// A view of a zero-terminated string (without the zero byte).
ConstArray<char> from_c_string(const char* text);
// Equal length and equal bytes.
bool strequal(ConstArray<char> a, ConstArray<char> b);

// ---- Readers ----

// Exactly 64 hex digits (either case), nothing around them.
bool from_napi_value(Napi::Value value, ObjectIdV1* out);
bool from_napi_value(Napi::Value value, Hash* out);
// Exactly 32 hex digits.
bool from_napi_value(Napi::Value value, Hash16* out);
// One of the text forms of BlobId::from_string.
bool from_napi_value(Napi::Value value, BlobId* out);
// A number, converted to a signed 64-bit integer (fraction cut toward
// zero; NaN and infinities give 0), stored unsigned.
bool from_napi_value(Napi::Value value, unsigned long long* out);
// A number, converted to an unsigned 32-bit integer (modulo 2^32; NaN and
// infinities give 0).
bool from_napi_value(Napi::Value value, unsigned int* out);
// An array of strings: each name through name_safe_to_unsafe, the Path
// record built in allocator. False at the first element that is not a
// string.
bool from_napi_value(Allocator* allocator, Napi::Value value, Path** out);
// An array of strings, each read by NapiReadString, in allocator.
bool from_napi_value(Allocator* allocator, Napi::Value value, ConstArray<ConstArray<char>>* out);
// An array of 32-digit hash strings, in allocator.
bool from_napi_value(Allocator* allocator, Napi::Value value, ConstArray<Hash16>* out);

// ---- Writers ----

Napi::Value to_napi_value(Napi::Env env, long long value);
// Unsigned 64-bit values (inode numbers, sizes): the nearest double.
Napi::Value to_napi_value(Napi::Env env, unsigned long long value);
// UTF-8 text; the empty view gives "".
Napi::Value to_napi_value(Napi::Env env, ConstArray<char> text);
Napi::Value to_napi_value(Napi::Env env, const ObjectIdV1& id);
Napi::Value to_napi_value(Napi::Env env, const Hash& hash);
Napi::Value to_napi_value(Napi::Env env, const Hash16& hash);
// BlobId::to_string with local = false: a draft id always carries the
// creating machine's id in full.
Napi::Value to_napi_value(Napi::Env env, const BlobId& id);
// One string per component, each through name_unsafe_to_safe (UNICODE);
// the root path is the empty array.
Napi::Value to_napi_value(Napi::Env env, const Path* path);
// The author names of a commit: strings, unconverted.
Napi::Value to_napi_value(Napi::Env env, ConstArray<RelArray<char>> texts);
// The rename hints of a commit: [old path, new path] per hint, each path
// as above.
Napi::Value to_napi_value(Napi::Env env, ConstArray<ObjectCommit::RenameHint> hints);
Napi::Value to_napi_value(Napi::Env env, ConstArray<ObjectIdV1> ids);
// {inputs, operations}. No-op pairs are left out, empty attribute values
// are null, an input's ino is written only when not 0, BLOB_NONE is null.
Napi::Value to_napi_value(Napi::Env env, const Patch& patch);
Napi::Value to_napi_value(Napi::Env env, ConstArray<PatchInput> inputs);
Napi::Value to_napi_value(Napi::Env env, const PatchOp& operation);
Napi::Value to_napi_value(Napi::Env env, ConstArray<PatchOp> operations);
// {__size__, checksum, iv, payload}, iv and payload copied. The record may
// sit at any byte offset (inside a token): it is read by copy.
// REQUIRES: a valid Secret record.
Napi::Value to_napi_value(Napi::Env env, const Secret* secret);
