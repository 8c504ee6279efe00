/*
 * Packs key-value entries into one flat byte vector, the dictionary's body, which is also the
 * payload of a frame. Each entry is a kind byte, a little-endian u16 key length, the key, a zero
 * and then the value. Setters drop the old entry of a key and append the new one at the end;
 * getters walk the body from its start and hand out views into it. Received bytes go through the
 * same entry parser before they become a dictionary, so later lookups can rely on well-formed
 * entries with distinct keys.
 */
#include "common/os/xpc_dictionary.h"

#include <cstring>
#include <string_view>
#include <unordered_set>

#include "abstract/base/assert.h"

namespace {

// One entry as it lies in a body. value covers the value's bytes after the
// key's terminator: the fixed-size number, or the length field and what
// follows it.
struct EntryView {
  // A parsed entry owns nothing: key and value point into the body, so any change to the body
  // invalidates them. begin and end are offsets in the body, with end one past the value; a bool
  // true under "ok" at offset 0 takes 1 + 2 + 2 + 1 + 1 bytes, giving begin 0 and end 7.
  uint8_t kind;
  std::string_view key;
  ConstArray<uint8_t> value;
  uint64_t begin;
  uint64_t end;
};

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Works byte by byte, so p needs no alignment and the host's byte order does not matter. The casts
// come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t read_u64(const uint8_t* p) {
  return static_cast<uint64_t>(read_u32(p)) | (static_cast<uint64_t>(read_u32(p + 4)) << 32);
}

// Low byte first, matching read_u16: 0x1234 is written as 34 12.
void append_u16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

void append_u32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void append_u64(std::vector<uint8_t>* out, uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void append_bytes(std::vector<uint8_t>* out, const void* data, uint64_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

// A u32 length, the bytes and a terminating zero, as strings are written.
void append_string(std::vector<uint8_t>* out, ConstArray<char> text) {
  VEMRAFS_ASSERT(text.size <= UINT32_MAX);
  append_u32(out, static_cast<uint32_t>(text.size));
  append_bytes(out, text.data, text.size);
  out->push_back(0);
}

// Reads a string (length, bytes, zero) at offset of bytes; advances offset.
bool read_string(ConstArray<uint8_t> bytes, uint64_t* offset, std::string_view* text) {
  // The caller keeps offset within bytes.size, so the subtraction cannot wrap; adding to offset
  // instead would need its own overflow check.
  if (bytes.size - *offset < 4) return false;
  uint64_t length = read_u32(bytes.data + *offset);
  *offset += 4;
  // length is 64 bits wide so that length + 1 cannot wrap for a length of UINT32_MAX. "abc" takes
  // 4 + 3 + 1 bytes and moves offset from 0 to 8. Zeros inside the text are accepted; only the
  // terminator is checked. On failure here offset has already moved past the length field, so
  // callers must give up rather than retry.
  if (bytes.size - *offset < length + 1 || bytes.data[*offset + length] != 0) return false;
  *text = {reinterpret_cast<const char*>(bytes.data + *offset), length};
  *offset += length + 1;
  return true;
}

// The size of the value of kind at the start of rest (which holds at
// least the rest of the body), or false when it is malformed or cut short.
bool measure_value(uint8_t kind, ConstArray<uint8_t> rest, uint64_t* size) {
  uint64_t offset = 0;
  std::string_view text;
  switch (kind) {
    case OS_XPC_INT64:
    case OS_XPC_UINT64:
      offset = 8;
      break;
    case OS_XPC_BOOL:
      // Only 0 and 1 are valid. An empty rest passes this line and is caught by the size check
      // after the switch.
      if (rest.size >= 1 && rest.data[0] > 1) return false;
      offset = 1;
      break;
    case OS_XPC_STRING:
      if (!read_string(rest, &offset, &text)) return false;
      break;
    case OS_XPC_DATA:
      if (rest.size < 4) return false;
      // Added in 64 bits, so a huge length stays huge and fails the size check below instead of
      // wrapping to a small one.
      offset = 4 + static_cast<uint64_t>(read_u32(rest.data));
      break;
    case OS_XPC_STRING_ARRAY: {
      if (rest.size < 4) return false;
      uint32_t count = read_u32(rest.data);
      offset = 4;
      // count is unverified, but every string takes at least 5 bytes, so a false count ends the
      // loop as soon as the bytes run out.
      for (uint32_t i = 0; i < count; ++i) {
        if (!read_string(rest, &offset, &text)) return false;
      }
      break;
    }
    default:
      // Without a known kind the value's length is unknown, so the entries after it could not be
      // found either.
      return false;
  }
  if (offset > rest.size) return false;
  *size = offset;
  return true;
}

// The entry starting at offset of body; false when it is malformed.
bool read_entry(ConstArray<uint8_t> body, uint64_t offset, EntryView* entry) {
  // Three bytes hold the kind and the key length. offset must not exceed body.size. On failure
  // entry may be partly filled and must not be used.
  if (body.size - offset < 3) return false;
  entry->begin = offset;
  entry->kind = body.data[offset];
  uint64_t key_size = read_u16(body.data + offset + 1);
  offset += 3;
  if (body.size - offset < key_size + 1 || body.data[offset + key_size] != 0) return false;
  entry->key = {reinterpret_cast<const char*>(body.data + offset), key_size};
  offset += key_size + 1;
  uint64_t value_size = 0;
  if (!measure_value(entry->kind, body.slice(offset), &value_size)) return false;
  // Cut to exactly this entry's value, which lets the getters read lengths and numbers without
  // further bounds checks.
  entry->value = body.slice(offset, value_size);
  entry->end = offset + value_size;
  return true;
}

// The entry of key in a dictionary (whose body is valid by construction or
// by validation).
bool find_entry(const OSXPCDictionary& dictionary, std::string_view key, EntryView* entry) {
  ConstArray<uint8_t> body{dictionary.body.size(), dictionary.body.data()};
  // Each entry takes at least 5 bytes, so the walk always advances. Lookup time grows with the
  // size of the body.
  for (uint64_t offset = 0; offset < body.size; offset = entry->end) {
    if (!read_entry(body, offset, entry)) return false;
    if (entry->key == key) return true;
  }
  return false;
}

// A key stored under another kind counts as absent: an int64 5 is not found by the uint64 getter.
bool find_entry_of_kind(const OSXPCDictionary& dictionary, const char* key, uint8_t kind, EntryView* entry) {
  return find_entry(dictionary, key, entry) && entry->kind == kind;
}

// Removes key's entry, then appends the header of a new one; the caller
// appends the value.
void begin_entry(OSXPCDictionary* dictionary, const char* key, uint8_t kind) {
  // The body is malformed from here until the caller has appended the whole value, so nothing may
  // look up an entry in between.
  size_t key_size = std::strlen(key);
  VEMRAFS_ASSERT(key_size <= UINT16_MAX);
  EntryView old;
  // Matches the key whatever its kind, so setting a string over a number replaces it and keys stay
  // unique. The replaced entry moves to the end of the body.
  if (find_entry(*dictionary, key, &old)) {
    dictionary->body.erase(dictionary->body.begin() + static_cast<ptrdiff_t>(old.begin),
                           dictionary->body.begin() + static_cast<ptrdiff_t>(old.end));
  }
  dictionary->body.push_back(kind);
  append_u16(&dictionary->body, static_cast<uint16_t>(key_size));
  append_bytes(&dictionary->body, key, key_size);
  dictionary->body.push_back(0);
}

}  // namespace

void os_xpc_dictionary_set_int64(OSXPCDictionary* dictionary, const char* key, int64_t value) {
  begin_entry(dictionary, key, OS_XPC_INT64);
  // Stored as two's complement, so -1 becomes eight 0xFF bytes and the getter's cast restores it.
  append_u64(&dictionary->body, static_cast<uint64_t>(value));
}

void os_xpc_dictionary_set_uint64(OSXPCDictionary* dictionary, const char* key, uint64_t value) {
  begin_entry(dictionary, key, OS_XPC_UINT64);
  append_u64(&dictionary->body, value);
}

void os_xpc_dictionary_set_bool(OSXPCDictionary* dictionary, const char* key, bool value) {
  begin_entry(dictionary, key, OS_XPC_BOOL);
  dictionary->body.push_back(value ? 1 : 0);
}

// value must not be a view into this same dictionary, since begin_entry erases and grows the body
// before the value is copied.
void os_xpc_dictionary_set_string(OSXPCDictionary* dictionary, const char* key, ConstArray<char> value) {
  begin_entry(dictionary, key, OS_XPC_STRING);
  append_string(&dictionary->body, value);
}

void os_xpc_dictionary_set_data(OSXPCDictionary* dictionary, const char* key, ConstArray<uint8_t> value) {
  VEMRAFS_ASSERT(value.size <= UINT32_MAX);
  begin_entry(dictionary, key, OS_XPC_DATA);
  append_u32(&dictionary->body, static_cast<uint32_t>(value.size));
  append_bytes(&dictionary->body, value.data, value.size);
}

void os_xpc_dictionary_set_string_array(OSXPCDictionary* dictionary, const char* key,
                                        ConstArray<ConstArray<char>> values) {
  VEMRAFS_ASSERT(values.size <= UINT32_MAX);
  begin_entry(dictionary, key, OS_XPC_STRING_ARRAY);
  append_u32(&dictionary->body, static_cast<uint32_t>(values.size));
  for (ConstArray<char> value : values) append_string(&dictionary->body, value);
}

bool os_xpc_dictionary_get_int64(const OSXPCDictionary& dictionary, const char* key, int64_t* value) {
  EntryView entry;
  if (!find_entry_of_kind(dictionary, key, OS_XPC_INT64, &entry)) return false;
  *value = static_cast<int64_t>(read_u64(entry.value.data));
  return true;
}

bool os_xpc_dictionary_get_uint64(const OSXPCDictionary& dictionary, const char* key, uint64_t* value) {
  EntryView entry;
  if (!find_entry_of_kind(dictionary, key, OS_XPC_UINT64, &entry)) return false;
  *value = read_u64(entry.value.data);
  return true;
}

bool os_xpc_dictionary_get_bool(const OSXPCDictionary& dictionary, const char* key, bool* value) {
  EntryView entry;
  if (!find_entry_of_kind(dictionary, key, OS_XPC_BOOL, &entry)) return false;
  *value = entry.value.data[0] != 0;
  return true;
}

// The view skips the 4-byte length and leaves out the terminator, which still follows it in
// memory. It holds until the dictionary is changed or destroyed; on false, value is left
// untouched.
bool os_xpc_dictionary_get_string(const OSXPCDictionary& dictionary, const char* key, ConstArray<char>* value) {
  EntryView entry;
  if (!find_entry_of_kind(dictionary, key, OS_XPC_STRING, &entry)) return false;
  *value = {read_u32(entry.value.data), reinterpret_cast<const char*>(entry.value.data + 4)};
  return true;
}

bool os_xpc_dictionary_get_data(const OSXPCDictionary& dictionary, const char* key, ConstArray<uint8_t>* value) {
  EntryView entry;
  if (!find_entry_of_kind(dictionary, key, OS_XPC_DATA, &entry)) return false;
  *value = entry.value.slice(4);
  return true;
}

bool os_xpc_dictionary_get_string_array(const OSXPCDictionary& dictionary, const char* key, Allocator* allocator,
                                        ConstArray<ConstArray<char>>* values) {
  EntryView entry;
  if (!find_entry_of_kind(dictionary, key, OS_XPC_STRING_ARRAY, &entry)) return false;
  uint32_t count = read_u32(entry.value.data);
  // Only the array of views comes from allocator; the characters stay in the dictionary's body, so
  // the result needs both to stay alive. An empty array is found and returns true with no
  // elements.
  Array<ConstArray<char>> result = allocator->alloc_array<ConstArray<char>>(count);
  uint64_t offset = 4;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view text;
    // measure_value already walked these same strings when the entry was found, so failure here
    // would mean a broken invariant, not bad input.
    VEMRAFS_ASSERT(read_string(entry.value, &offset, &text));
    result[i] = {text.size(), text.data()};
  }
  *values = result;
  return true;
}

// Counts by walking the entries, as no count is stored; a malformed entry would end the count at
// those before it.
uint64_t os_xpc_dictionary_get_count(const OSXPCDictionary& dictionary) {
  ConstArray<uint8_t> body{dictionary.body.size(), dictionary.body.data()};
  uint64_t count = 0;
  EntryView entry;
  for (uint64_t offset = 0; offset < body.size && read_entry(body, offset, &entry); offset = entry.end) ++count;
  return count;
}

// An empty body is valid and means an empty dictionary.
bool os_xpc_dictionary_validate(ConstArray<uint8_t> body) {
  if (body.size > OS_XPC_MAX_FRAME_BODY) return false;
  // A set rather than a pairwise comparison: a frame of millions of tiny
  // entries must not cost quadratic time.
  std::unordered_set<std::string_view> keys;
  EntryView entry;
  for (uint64_t offset = 0; offset < body.size; offset = entry.end) {
    if (!read_entry(body, offset, &entry)) return false;
    // Duplicates are refused because lookups stop at the first match and begin_entry removes just
    // one entry, so a second one would surface after a set.
    if (!keys.insert(entry.key).second) return false;
  }
  return true;
}

bool os_xpc_dictionary_from_body(ConstArray<uint8_t> body, OSXPCDictionary* dictionary) {
  // Checked before the copy, so a refused body leaves dictionary as it was.
  if (!os_xpc_dictionary_validate(body)) return false;
  dictionary->body.assign(body.data, body.data + body.size);
  return true;
}

// header must hold at least 4 readable bytes. The result is the sender's claim, not yet compared
// with any limit.
uint32_t os_xpc_frame_body_size(const uint8_t* header) { return read_u32(header); }

bool os_xpc_dictionary_encode_frame(const OSXPCDictionary& dictionary, std::vector<uint8_t>* frame) {
  // The same limit as in os_xpc_dictionary_validate, so a frame built here is not refused there
  // for its size. On false, frame keeps its old contents.
  if (dictionary.body.size() > OS_XPC_MAX_FRAME_BODY) return false;
  frame->clear();
  frame->reserve(OS_XPC_FRAME_HEADER_SIZE + dictionary.body.size());
  append_u32(frame, static_cast<uint32_t>(dictionary.body.size()));
  append_bytes(frame, dictionary.body.data(), dictionary.body.size());
  return true;
}
