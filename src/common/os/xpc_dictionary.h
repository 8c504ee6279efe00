// OSXPCDictionary: the message of the local XPC layer. The daemon's XPC
// host, the relay service and the Finder extension's library exchange these
// over service connections (common/os/xpc_connection.h).
//
// A dictionary maps keys (C strings) to values of six kinds: int64, uint64,
// bool, string, data and array of strings. Setting a key replaces its value
// whatever its kind. The typed getters report a key that is missing, or
// that holds a value of another kind, as absent (false), never as a zero.
//
// The dictionary is kept in its wire form, so sending one is a copy of its
// bytes and receiving one is a validation of a frame:
//
//   frame   = u32 body length | body            (at most OS_XPC_MAX_FRAME_BODY)
//   body    = entry*                             (keys unique)
//   entry   = u8 kind | u16 key length | key | 0 | value
//   value   = int64, uint64: 8 bytes | bool: one byte, 0 or 1
//           | string: u32 length | bytes | 0 | data: u32 length | bytes
//           | array of strings: u32 count | (u32 length | bytes | 0)*
//
// All integers are little-endian. Strings and keys carry a terminating zero
// on the wire so that the views the getters return are C strings too.
//
// Thread safety: a plain value. Const getters may run on several threads at
// once; setting needs the owner's exclusion.
#pragma once

#include <cstdint>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

// The largest frame body a connection sends or accepts (16 MiB). A larger
// frame ends the connection.
constexpr uint64_t OS_XPC_MAX_FRAME_BODY = 16 * 1024 * 1024;
// Bytes of the length that precedes every frame body.
constexpr uint64_t OS_XPC_FRAME_HEADER_SIZE = 4;

enum OSXPCValueKind : uint8_t {
  OS_XPC_INT64 = 1,
  OS_XPC_UINT64 = 2,
  OS_XPC_BOOL = 3,
  OS_XPC_STRING = 4,
  OS_XPC_DATA = 5,
  OS_XPC_STRING_ARRAY = 6,
};

struct OSXPCDictionary {
  // The encoded entries (the frame body).
  std::vector<uint8_t> body;

  bool empty() const { return body.empty(); }
};

// An empty dictionary.
inline OSXPCDictionary os_xpc_dictionary_create() { return {}; }

// Each setter replaces an earlier value of the key.
// REQUIRES: key is shorter than 65536 bytes; string and data values and
// arrays are smaller than 4 GiB.
void os_xpc_dictionary_set_int64(OSXPCDictionary* dictionary, const char* key, int64_t value);
void os_xpc_dictionary_set_uint64(OSXPCDictionary* dictionary, const char* key, uint64_t value);
void os_xpc_dictionary_set_bool(OSXPCDictionary* dictionary, const char* key, bool value);
void os_xpc_dictionary_set_string(OSXPCDictionary* dictionary, const char* key, ConstArray<char> value);
void os_xpc_dictionary_set_data(OSXPCDictionary* dictionary, const char* key, ConstArray<uint8_t> value);
void os_xpc_dictionary_set_string_array(OSXPCDictionary* dictionary, const char* key,
                                        ConstArray<ConstArray<char>> values);

// Each getter returns false, leaving *value as it was, when the key is
// missing or holds another kind. String and data views point into the
// dictionary and stay valid until it is changed or destroyed; string views
// are followed by a zero byte.
bool os_xpc_dictionary_get_int64(const OSXPCDictionary& dictionary, const char* key, int64_t* value);
bool os_xpc_dictionary_get_uint64(const OSXPCDictionary& dictionary, const char* key, uint64_t* value);
bool os_xpc_dictionary_get_bool(const OSXPCDictionary& dictionary, const char* key, bool* value);
bool os_xpc_dictionary_get_string(const OSXPCDictionary& dictionary, const char* key, ConstArray<char>* value);
bool os_xpc_dictionary_get_data(const OSXPCDictionary& dictionary, const char* key, ConstArray<uint8_t>* value);
// The array's element views live in the allocator; their bytes stay in the
// dictionary.
bool os_xpc_dictionary_get_string_array(const OSXPCDictionary& dictionary, const char* key, Allocator* allocator,
                                        ConstArray<ConstArray<char>>* values);

// The number of entries.
uint64_t os_xpc_dictionary_get_count(const OSXPCDictionary& dictionary);

// True when body is a well-formed sequence of entries with unique keys.
bool os_xpc_dictionary_validate(ConstArray<uint8_t> body);
// A dictionary holding body, after os_xpc_dictionary_validate passed; false
// (and *dictionary untouched) for a malformed body.
bool os_xpc_dictionary_from_body(ConstArray<uint8_t> body, OSXPCDictionary* dictionary);

// The body length a frame header (OS_XPC_FRAME_HEADER_SIZE bytes) announces.
uint32_t os_xpc_frame_body_size(const uint8_t* header);

// The whole frame of a dictionary: its length, then its body. False when
// the body is larger than OS_XPC_MAX_FRAME_BODY.
bool os_xpc_dictionary_encode_frame(const OSXPCDictionary& dictionary, std::vector<uint8_t>* frame);
