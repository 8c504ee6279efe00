/*
 * Converts core values to script values and back through overloads that build on one another: the
 * id and hash readers share read_id_text, the path and array readers loop over NapiReadString or a
 * single-value reader, and a patch is written by the writers of its inputs, operations and ids. A
 * reader tests the kind of value first and answers a mismatch with false, while a failed host call
 * or an array above the record limit throws. Id writers format their text in an arena inside the
 * frame, which is enough because making the script string copies it.
 */
#include "vemrafs/bindings/script_values.h"

#include <cstring>
#include <string>

#include "abstract/base/assert.h"
#include "abstract/utils/name_safety.h"

namespace {

// The id and hash readers parse from a copy of the text in an arena of
// their own: 128 bytes inside the frame cover every valid text.
template <typename T>
bool read_id_text(Napi::Value value, T* out) {
  AllocatorFixed<128> text_arena;
  ConstArray<char> text;
  if (!NapiReadString(&text_arena, value, &text)) return false;
  return T::from_string(out, text);
}

// The empty view gets a literal instead of text.data, so its pointer may be null: it is never
// handed to the host.
Napi::String text_value(Napi::Env env, ConstArray<char> text) {
  if (text.size == 0) return Napi::String::New(env, "", 0);
  return Napi::String::New(env, text.data, text.size);
}

// One name of a path in its script form.
Napi::Value path_name(Napi::Env env, ConstArray<char> name) {
  AllocatorFixed<256> names;
  return text_value(env, name_unsafe_to_safe(&names, name, NameSafety::UNICODE));
}

// null for BLOB_NONE, else the id's text.
Napi::Value blob_or_null(Napi::Env env, const BlobId& id) {
  if (BlobId::equal(id, BLOB_NONE)) return env.Null();
  return to_napi_value(env, id);
}

// Goes by size alone: a view of size 0 becomes null whatever its pointer, and the script gets no
// Uint8Array of length 0 in a patch.
Napi::Value bytes_or_null(Napi::Env env, ConstArray<unsigned char> bytes) {
  if (bytes.size == 0) return env.Null();
  return NapiWriteUint8Array(env, bytes);
}

Napi::Array pair(Napi::Env env, Napi::Value before, Napi::Value after) {
  Napi::Array result = Napi::Array::New(env, 2);
  // The explicit uint32_t selects the overload that takes an index; a plain 0 could also be read
  // as a null const char* key.
  result.Set(uint32_t{0}, before);
  result.Set(uint32_t{1}, after);
  return result;
}

// Takes the type bits already masked. Any value other than the three named ones reads as ENTRY,
// and the writer of inputs adds the entry fields for exactly the same values, so the two must
// change together.
const char* input_type_name(uint8_t type) {
  switch (type) {
    case PatchInput::NONE: return "NONE";
    case PatchInput::ROOT: return "ROOT";
    case PatchInput::UNLINKED: return "UNLINKED";
    default: return "ENTRY";
  }
}

}  // namespace

// ---- Sizes ----

uint32_t script_array_length(Napi::Array array) {
  const uint32_t length = array.Length();
  // The limit itself passes: 16777215 elements are accepted, 16777216 throw.
  if (length > SCRIPT_RECORD_LIMIT) {
    throw Napi::Error::New(array.Env(),
                           "Array of " + std::to_string(length) + " elements is longer than a record can hold");
  }
  return length;
}

void refuse_above_record_limit(Napi::Env env, uint64_t size, const char* what) {
  if (size > SCRIPT_RECORD_LIMIT) throw Napi::Error::New(env, std::string(what) + " is too large");
}

// ---- Text and bytes ----

bool NapiReadString(Allocator* allocator, Napi::Value value, ConstArray<char>* out) {
  if (!value.IsString()) return false;
  napi_env env = value.Env();
  size_t length = 0;
  // With a null buffer the host only reports the length in UTF-8 bytes, without the terminator.
  // The text "é" gives 2, so 3 bytes are allocated below and the second call writes 2 bytes and a
  // zero.
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  NAPI_THROW_IF_FAILED(env, status, false);
  auto* bytes = static_cast<char*>(allocator->alloc_zeroed(length + 1));
  size_t written = 0;
  status = napi_get_value_string_utf8(env, value, bytes, length + 1, &written);
  NAPI_THROW_IF_FAILED(env, status, false);
  *out = {written, bytes};
  return true;
}

ConstArray<unsigned char> NapiReadUint8Array(Napi::Value value) {
  VEMRAFS_ASSERT_MSG(value.IsTypedArray(), "value.IsTypedArray()");
  // The typed array's own data pointer, not its buffer's: the buffer of a
  // typed array over a SharedArrayBuffer is no ArrayBuffer to Node-API,
  // which refuses to tell its data.
  napi_env env = value.Env();
  napi_typedarray_type type;
  size_t count = 0;
  void* data = nullptr;
  // The data pointer the host returns already includes the array's byte offset, so a subarray
  // needs no further adjustment.
  napi_status status = napi_get_typedarray_info(env, value, &type, &count, &data, nullptr, nullptr);
  NAPI_THROW_IF_FAILED(env, status, ConstArray<unsigned char>{});
  // The view is measured in bytes, while count is in elements: a Uint16Array of 3 elements covers
  // 6 bytes.
  const size_t length = value.As<Napi::TypedArray>().ByteLength();
  // A null pointer gives the empty view even beside a non-zero length, so a caller that goes by
  // size never follows it.
  if (length == 0 || !data) return {};
  return {length, static_cast<const unsigned char*>(data)};
}

Napi::Value NapiWriteUint8Array(Napi::Env env, ConstArray<unsigned char> bytes) {
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, bytes.size);
  if (bytes.size) std::memcpy(buffer.Data(), bytes.data, bytes.size);
  return Napi::Uint8Array::New(env, bytes.size, buffer, 0);
}

const char* to_c_string(Allocator* allocator, ConstArray<char> text) {
  // A zero byte inside text is copied like any other, so C functions will take the copy to end
  // there, earlier than text.size.
  auto* copy = static_cast<char*>(allocator->alloc(text.size + 1));
  if (text.size) std::memcpy(copy, text.data, text.size);
  copy[text.size] = '\0';
  return copy;
}

ConstArray<char> from_c_string(const char* text) { return {std::strlen(text), text}; }

bool strequal(ConstArray<char> a, ConstArray<char> b) {
  // Sizes are compared first, so memcmp never reads past the shorter text; two empty views are
  // equal without touching their pointers.
  return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

// ---- Readers ----

bool from_napi_value(Napi::Value value, ObjectIdV1* out) { return read_id_text(value, out); }
bool from_napi_value(Napi::Value value, Hash* out) { return read_id_text(value, out); }
bool from_napi_value(Napi::Value value, Hash16* out) { return read_id_text(value, out); }
bool from_napi_value(Napi::Value value, BlobId* out) { return read_id_text(value, out); }

bool from_napi_value(Napi::Value value, unsigned long long* out) {
  // The sign is not checked: -1 is read as a signed integer and stored as 18446744073709551615. A
  // caller that needs a range must test for it.
  if (!value.IsNumber()) return false;
  *out = static_cast<unsigned long long>(value.As<Napi::Number>().Int64Value());
  return true;
}

bool from_napi_value(Napi::Value value, unsigned int* out) {
  // Values wrap instead of failing: -1 gives 4294967295 and 4294967296 gives 0, and both return
  // true.
  if (!value.IsNumber()) return false;
  *out = value.As<Napi::Number>().Uint32Value();
  return true;
}

bool from_napi_value(Allocator* allocator, Napi::Value value, Path** out) {
  if (!value.IsArray()) return false;
  Napi::Array names = value.As<Napi::Array>();
  const uint32_t count = script_array_length(names);
  PathBuilder builder(allocator);
  for (uint32_t i = 0; i < count; i++) {
    ConstArray<char> name;
    // Get may run script code and shorten the array; an index that no longer exists reads as
    // undefined, which is no string, so the path is refused.
    if (!NapiReadString(allocator, names.Get(i), &name)) return false;
    builder.append(name_safe_to_unsafe(allocator, name));
  }
  *out = builder.finish();
  return true;
}

bool from_napi_value(Allocator* allocator, Napi::Value value, ConstArray<ConstArray<char>>* out) {
  if (!value.IsArray()) return false;
  Napi::Array texts = value.As<Napi::Array>();
  // Read once: a getter of an element may change the array's length.
  const uint32_t count = script_array_length(texts);
  Array<ConstArray<char>> result = allocator->alloc_array<ConstArray<char>>(count);
  for (uint32_t i = 0; i < count; i++) {
    if (!NapiReadString(allocator, texts.Get(i), &result[i])) return false;
  }
  *out = result;
  return true;
}

bool from_napi_value(Allocator* allocator, Napi::Value value, ConstArray<Hash16>* out) {
  if (!value.IsArray()) return false;
  Napi::Array hashes = value.As<Napi::Array>();
  const uint32_t count = script_array_length(hashes);
  Array<Hash16> result = allocator->alloc_array<Hash16>(count);
  for (uint32_t i = 0; i < count; i++) {
    if (!from_napi_value(hashes.Get(i), &result[i])) return false;
  }
  *out = result;
  return true;
}

// ---- Writers ----

Napi::Value to_napi_value(Napi::Env env, long long value) {
  // Integers are exact up to 2^53; beyond that neighbours merge, as 9007199254740993 arrives as
  // 9007199254740992.
  return Napi::Number::New(env, static_cast<double>(value));
}

Napi::Value to_napi_value(Napi::Env env, unsigned long long value) {
  return Napi::Number::New(env, static_cast<double>(value));
}

Napi::Value to_napi_value(Napi::Env env, ConstArray<char> text) { return text_value(env, text); }

Napi::Value to_napi_value(Napi::Env env, const ObjectIdV1& id) {
  AllocatorFixed<128> text;
  return text_value(env, ObjectIdV1::to_string(&text, id));
}

Napi::Value to_napi_value(Napi::Env env, const Hash& hash) {
  AllocatorFixed<128> text;
  return text_value(env, Hash::to_string(&text, hash));
}

Napi::Value to_napi_value(Napi::Env env, const Hash16& hash) {
  AllocatorFixed<64> text;
  return text_value(env, Hash16::to_string(&text, hash));
}

Napi::Value to_napi_value(Napi::Env env, const BlobId& id) {
  AllocatorFixed<256> text;
  return text_value(env, BlobId::to_string(&text, id, false));
}

Napi::Value to_napi_value(Napi::Env env, const Path* path) {
  ConstArray<RelArray<char>> names = path->components.get();
  Napi::Array result = Napi::Array::New(env, names.size);
  for (uint32_t i = 0; i < names.size; i++) result.Set(i, path_name(env, names[i].get()));
  return result;
}

Napi::Value to_napi_value(Napi::Env env, ConstArray<RelArray<char>> texts) {
  Napi::Array result = Napi::Array::New(env, texts.size);
  for (uint32_t i = 0; i < texts.size; i++) result.Set(i, text_value(env, texts[i].get()));
  return result;
}

Napi::Value to_napi_value(Napi::Env env, ConstArray<ObjectCommit::RenameHint> hints) {
  Napi::Array result = Napi::Array::New(env, hints.size);
  for (uint32_t i = 0; i < hints.size; i++) {
    result.Set(i, pair(env, to_napi_value(env, hints[i].first.get()), to_napi_value(env, hints[i].second.get())));
  }
  return result;
}

Napi::Value to_napi_value(Napi::Env env, ConstArray<ObjectIdV1> ids) {
  Napi::Array result = Napi::Array::New(env, ids.size);
  for (uint32_t i = 0; i < ids.size; i++) result.Set(i, to_napi_value(env, ids[i]));
  return result;
}

Napi::Value to_napi_value(Napi::Env env, ConstArray<PatchInput> inputs) {
  Napi::Array result = Napi::Array::New(env, inputs.size);
  // Record order is kept, because operations name inputs by their index.
  for (uint32_t i = 0; i < inputs.size; i++) {
    const PatchInput& input = inputs[i];
    const uint8_t type = input.type_byte & PatchInput::TYPE_MASK;
    // The bits are masked but not shifted, so the script sees them at the place they have in
    // type_byte.
    const double node_type = input.type_byte & PatchInput::NODE_TYPE_MASK;
    Napi::Object object = Napi::Object::New(env);
    object.Set("type", input_type_name(type));
    if (type == PatchInput::UNLINKED) {
      object.Set("node_type", Napi::Number::New(env, node_type));
    } else if (type != PatchInput::NONE && type != PatchInput::ROOT) {
      object.Set("entry_name", text_value(env, input.entry_name));
      object.Set("parent_ref", Napi::Number::New(env, input.parent_ref));
      object.Set("node_type", Napi::Number::New(env, node_type));
    }
    // Tested outside the type branches, so an input of any type may carry ino.
    if (input.ino != 0) object.Set("ino", to_napi_value(env, static_cast<unsigned long long>(input.ino)));
    result.Set(i, object);
  }
  return result;
}

Napi::Value to_napi_value(Napi::Env env, const PatchOp& operation) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("input_ref", Napi::Number::New(env, operation.input_ref));
  // A missing key means no change; a present one holds [before, after], such as [false, true] when
  // executable is switched on.
  if (!operation.executable.is_noop()) {
    object.Set("executable", pair(env, Napi::Boolean::New(env, operation.executable.before),
                                  Napi::Boolean::New(env, operation.executable.after)));
  }
  if (!operation.time_created.is_noop()) {
    object.Set("time_created", pair(env, to_napi_value(env, static_cast<long long>(operation.time_created.before)),
                                    to_napi_value(env, static_cast<long long>(operation.time_created.after))));
  }
  if (operation.xattrs_to_set.size) {
    Napi::Object xattrs = Napi::Object::New(env);
    // Names become property keys, and scripts list integer-like keys first in rising order: "10"
    // then "9" in the record come back as "9", "10".
    for (const auto& [name, change] : operation.xattrs_to_set) {
      xattrs.Set(text_value(env, name), pair(env, bytes_or_null(env, change.before), bytes_or_null(env, change.after)));
    }
    object.Set("xattrs_to_set", xattrs);
  }
  if (operation.entries_to_set.size) {
    Napi::Object entries = Napi::Object::New(env);
    for (const auto& [name, change] : operation.entries_to_set) {
      entries.Set(text_value(env, name),
                  pair(env, Napi::Number::New(env, change.before), Napi::Number::New(env, change.after)));
    }
    object.Set("entries_to_set", entries);
  }
  // Both sides are pointers followed without a null test, so a changed blob needs an id on each
  // side, with BLOB_NONE for no blob.
  if (!operation.blob.is_noop()) {
    object.Set("blob", pair(env, blob_or_null(env, *operation.blob.before), blob_or_null(env, *operation.blob.after)));
  }
  return object;
}

Napi::Value to_napi_value(Napi::Env env, ConstArray<PatchOp> operations) {
  Napi::Array result = Napi::Array::New(env, operations.size);
  for (uint32_t i = 0; i < operations.size; i++) result.Set(i, to_napi_value(env, operations[i]));
  return result;
}

Napi::Value to_napi_value(Napi::Env env, const Patch& patch) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("inputs", to_napi_value(env, patch.inputs));
  object.Set("operations", to_napi_value(env, patch.operations));
  return object;
}

Napi::Value to_napi_value(Napi::Env env, const Secret* secret) {
  // The header first, then the whole record, copied to aligned memory.
  uint32_t header = 0;
  // No field is read through secret, which may be misaligned; the four header bytes are copied out
  // to learn how much to copy next.
  std::memcpy(&header, secret, sizeof(header));
  // The size in bytes is in the upper 24 bits: a header of 0x00012005 gives 0x120, or 288 bytes.
  const uint32_t size = header >> 8;
  Allocator copies;
  auto* copy = static_cast<Secret*>(copies.alloc(size));
  std::memcpy(static_cast<void*>(copy), secret, size);
  Napi::Object object = Napi::Object::New(env);
  object.Set("__size__", Napi::Number::New(env, Secret::size_of(copy)));
  object.Set("checksum", Napi::Number::New(env, copy->checksum));
  // iv and payload must be copied into script memory, because copies releases the record when the
  // function returns.
  object.Set("iv", NapiWriteUint8Array(env, {Secret::IV_SIZE, copy->iv}));
  object.Set("payload", NapiWriteUint8Array(env, Secret::payload(copy)));
  return object;
}
