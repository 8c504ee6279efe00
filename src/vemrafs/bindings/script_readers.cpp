/*
 * Reads a script object into a Patch whose arrays lie in the caller's arena. from_napi_value reads
 * the inputs, then the operations, and gives up at the first value of the wrong shape.
 * patch_from_script hands what was read on to patch_is_usable, so that a wrong shape and a patch
 * that breaks the rules reach the caller as different results. Memory taken before a failure stays
 * in the arena.
 */
#include "vemrafs/bindings/script_readers.h"

#include <cstring>
#include <new>

#include "abstract/base/dynamic_array.h"
#include "vemrafs/bindings/script_values.h"

namespace {

// The elements of an array value; false when it is not one.
bool as_array(Napi::Value value, Napi::Array* out) {
  if (!value.IsArray()) return false;
  *out = value.As<Napi::Array>();
  return true;
}

// An array of exactly two elements.
bool as_pair(Napi::Value value, Napi::Value* first, Napi::Value* second) {
  Napi::Array pair;
  // The length must be exactly two: [1] and [1, 2, 3] are both refused, and neither output is then
  // written.
  if (!as_array(value, &pair) || pair.Length() != 2) return false;
  *first = pair.Get(uint32_t{0});
  *second = pair.Get(uint32_t{1});
  return true;
}

// Reads every element of array into a new array of T in the arena with
// read(element, &slot); false at the first element that does not read.
template <typename T, typename Read>
bool read_elements(Allocator* allocator, Napi::Value value, ConstArray<T>* out, Read&& read) {
  Napi::Array array;
  if (!as_array(value, &array)) return false;
  // The count is fixed before the first element is read, since a getter may change the array
  // meanwhile. If the array shrinks, the missing elements read as undefined, which the element
  // readers refuse because it is no object.
  const uint32_t count = script_array_length(array);
  Array<T> elements = allocator->alloc_array<T>(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Constructs the element in its arena slot first, so that read assigns to a live object and
    // not to raw memory.
    new (static_cast<void*>(&elements.data[i])) T{};
    if (!read(array.Get(i), &elements.data[i])) return false;
  }
  *out = elements;
  return true;
}

// The input starts as NONE with empty fields, so each kind below fills in only what it has. After
// a false return it may be partly filled.
bool read_input(Allocator* allocator, Napi::Value value, PatchInput* input) {
  *input = PatchInput{PatchInput::NONE, {}, 0, nullptr, 0};
  if (!value.IsObject()) return false;
  Napi::Object object = value.As<Napi::Object>();
  if (!object.Has("type")) return false;
  ConstArray<char> type;
  if (!NapiReadString(allocator, object.Get("type"), &type)) return false;
  // NONE and ROOT return before node_type is looked at; only the two kinds below need that
  // property.
  if (strequal(type, from_c_string("NONE"))) return true;
  if (strequal(type, from_c_string("ROOT"))) {
    input->type_byte = PatchInput::ROOT;
    return true;
  }
  if (!object.Has("node_type")) return false;
  Napi::Value node_type = object.Get("node_type");
  if (!node_type.IsNumber()) return false;
  // Only the low eight bits are kept, so 257 reads as 1. They share type_byte with the UNLINKED or
  // ENTRY bit that is or-ed in below.
  const uint8_t node_bits = static_cast<uint8_t>(node_type.As<Napi::Number>().Uint32Value() & 0xFF);
  if (strequal(type, from_c_string("UNLINKED"))) {
    input->type_byte = node_bits | PatchInput::UNLINKED;
    return true;
  }
  if (!strequal(type, from_c_string("ENTRY"))) return false;
  input->type_byte = node_bits | PatchInput::ENTRY;
  if (!object.Has("parent_ref") || !object.Has("entry_name")) return false;
  Napi::Value parent_ref = object.Get("parent_ref");
  if (!parent_ref.IsNumber()) return false;
  // Int32Value drops a fraction, so 2.7 reads as 2. Whether the reference points at an existing
  // input is not tested while reading.
  input->parent_ref = parent_ref.As<Napi::Number>().Int32Value();
  return NapiReadString(allocator, object.Get("entry_name"), &input->entry_name);
}

// The enumerable string-keyed properties of value, an object, in the
// host's order: read(key, property value) for each; false when value is no
// object or read refuses a property.
template <typename Read>
bool read_properties(Allocator* allocator, Napi::Value value, Read&& read) {
  if (!value.IsObject()) return false;
  Napi::Object object = value.As<Napi::Object>();
  // The host makes this list of names afresh, so a getter that adds properties does not lengthen
  // the loop. A property that is gone by its turn reads as undefined, which the callbacks refuse
  // as not being a pair.
  Napi::Array keys = object.GetPropertyNames();
  const uint32_t count = keys.Length();
  for (uint32_t i = 0; i < count; ++i) {
    Napi::Value key = keys.Get(i);
    ConstArray<char> name;
    if (!NapiReadString(allocator, key, &name)) return false;
    if (!read(name, object.Get(key))) return false;
  }
  return true;
}

// An attribute value: null (empty) or a copy, in allocator, of the bytes
// of a typed array. Never a view: script code that runs later while the
// patch is read (a getter) may detach or shrink the array's buffer.
bool read_xattr_value(Allocator* allocator, Napi::Value value, ConstArray<unsigned char>* out) {
  if (value.IsNull()) {
    *out = {};
    return true;
  }
  if (!value.IsTypedArray()) return false;
  const ConstArray<unsigned char> bytes = NapiReadUint8Array(value);
  // An empty typed array gives the same empty value as null, and memcpy is not reached with a
  // source pointer that may be null.
  if (bytes.size == 0) {
    *out = {};
    return true;
  }
  auto* copy = static_cast<unsigned char*>(allocator->alloc(bytes.size));
  std::memcpy(copy, bytes.data, bytes.size);
  *out = {bytes.size, copy};
  return true;
}

// One side of a blob pair: null is BLOB_NONE, else BlobId text.
bool read_blob_side(Allocator* allocator, Napi::Value value, const BlobId** out) {
  // For null the result points at the shared constant BLOB_NONE, otherwise at an id in the arena;
  // neither is for the caller to free.
  if (value.IsNull()) {
    *out = &BLOB_NONE;
    return true;
  }
  BlobId* id = allocator->alloc_type<BlobId>(sizeof(BlobId));
  if (!from_napi_value(value, id)) return false;
  *out = id;
  return true;
}

// input_ref is the only required property. Each other one may be absent, and its field then keeps
// the value from EMPTY_OP.
bool read_operation(Allocator* allocator, Napi::Value value, PatchOp* op) {
  *op = EMPTY_OP;
  if (!value.IsObject()) return false;
  Napi::Object object = value.As<Napi::Object>();
  if (!object.Has("input_ref")) return false;
  Napi::Value input_ref = object.Get("input_ref");
  if (!input_ref.IsNumber()) return false;
  op->input_ref = input_ref.As<Napi::Number>().Int32Value();

  Napi::Value before, after;
  // Has asks for presence, not for a usable value: executable set to null or undefined is not
  // treated as absent but makes the whole operation fail.
  if (object.Has("executable")) {
    if (!as_pair(object.Get("executable"), &before, &after)) return false;
    if (!before.IsBoolean() || !after.IsBoolean()) return false;
    op->executable = {before.As<Napi::Boolean>().Value(), after.As<Napi::Boolean>().Value()};
  }
  if (object.Has("time_created")) {
    if (!as_pair(object.Get("time_created"), &before, &after)) return false;
    if (!before.IsNumber() || !after.IsNumber()) return false;
    // A script number holds whole values exactly only up to 2^53, so larger times arrive already
    // rounded.
    op->time_created = {before.As<Napi::Number>().Int64Value(), after.As<Napi::Number>().Int64Value()};
  }
  if (object.Has("xattrs_to_set")) {
    DynamicArray<Pair<ConstArray<char>, PatchOp::SetXAttr>> xattrs(allocator);
    const bool read = read_properties(allocator, object.Get("xattrs_to_set"), [&](ConstArray<char> name, Napi::Value pair) {
      Napi::Value first, second;
      PatchOp::SetXAttr set;
      if (!as_pair(pair, &first, &second)) return false;
      if (!read_xattr_value(allocator, first, &set.before) || !read_xattr_value(allocator, second, &set.after)) {
        return false;
      }
      // Pairs are appended in the order the host lists the names; nothing is sorted here.
      xattrs.push_back({name, set});
      return true;
    });
    if (!read) return false;
    op->xattrs_to_set = xattrs;
  }
  if (object.Has("entries_to_set")) {
    DynamicArray<Pair<ConstArray<char>, PatchOp::SetEntry>> entries(allocator);
    const bool read = read_properties(allocator, object.Get("entries_to_set"), [&](ConstArray<char> name, Napi::Value pair) {
      Napi::Value first, second;
      if (!as_pair(pair, &first, &second)) return false;
      if (!first.IsNumber() || !second.IsNumber()) return false;
      // The property "a.txt" with the value [2, 5] becomes an entry named a.txt with 2 as its
      // first number and 5 as its second.
      entries.push_back({name, {first.As<Napi::Number>().Int32Value(), second.As<Napi::Number>().Int32Value()}});
      return true;
    });
    if (!read) return false;
    op->entries_to_set = entries;
  }
  if (object.Has("blob")) {
    if (!as_pair(object.Get("blob"), &before, &after)) return false;
    // A pair [null, id] makes before point at BLOB_NONE and after at the id that was read.
    if (!read_blob_side(allocator, before, &op->blob.before) || !read_blob_side(allocator, after, &op->blob.after)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// out is assigned only once both lists have been read, so it is unchanged when this returns false.
// Both properties must be present, though either array may be empty.
bool from_napi_value(Allocator* allocator, Napi::Value value, Patch* out) {
  if (!value.IsObject()) return false;
  Napi::Object object = value.As<Napi::Object>();
  if (!object.Has("inputs") || !object.Has("operations")) return false;
  ConstArray<PatchInput> inputs;
  const bool inputs_read = read_elements(allocator, object.Get("inputs"), &inputs, [&](Napi::Value element, PatchInput* input) {
    return read_input(allocator, element, input);
  });
  if (!inputs_read) return false;
  ConstArray<PatchOp> operations;
  const bool operations_read = read_elements(allocator, object.Get("operations"), &operations, [&](Napi::Value element, PatchOp* op) {
    return read_operation(allocator, element, op);
  });
  if (!operations_read) return false;
  *out = Patch{inputs, operations};
  return true;
}

bool patch_is_usable(Patch* patch) {
  // A patch with no inputs and no operations is accepted here as PATCH_NONE, so Patch::is_valid is
  // asked only about patches that have at least one of the two.
  if (patch->inputs.size == 0 && patch->operations.size == 0) {
    *patch = PATCH_NONE;
    return true;
  }
  return Patch::is_valid(*patch);
}

// After UNREADABLE, out is as the caller left it; after INVALID it holds the patch that was read
// and refused, so the result must be looked at before out is used.
ScriptPatch patch_from_script(Allocator* allocator, Napi::Value value, Patch* out) {
  if (!from_napi_value(allocator, value, out)) return ScriptPatch::UNREADABLE;
  return patch_is_usable(out) ? ScriptPatch::USABLE : ScriptPatch::INVALID;
}
