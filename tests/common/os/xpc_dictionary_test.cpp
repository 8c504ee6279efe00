/*
 * Exercises the dictionary's setters, typed getters and byte format in memory, with no connection
 * involved. Values set by key are encoded into a frame, a length header followed by the body, and
 * then read back from the body as a receiver would. Other tests hand-build bodies with one fault
 * each and expect both the validator and the parser to refuse them. The getters for strings and
 * data give views, so the dictionary they came from must stay alive while they are read.
 */
#include "common/os/xpc_dictionary.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 10,000 records of 112 bytes, each filled with bytes of its own index, as
// a large status record would be.
std::vector<uint8_t> large_payload() {
  constexpr size_t RECORD_SIZE = 112;
  constexpr size_t RECORD_COUNT = 10000;
  std::vector<uint8_t> bytes(RECORD_SIZE * RECORD_COUNT);
  // Mixes record index and offset, cut to one byte: byte 111 holds 111, byte 112 starts record 1
  // with 31, and record 9 starts with 279 - 256 = 23. Neighbouring records differ, so shifted data
  // fails the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i / RECORD_SIZE) * 31 + i % RECORD_SIZE);
  return bytes;
}

// The dictionary that comes out of the other end: framed, then the frame's
// body taken back after its length.
OSXPCDictionary through_frame(const OSXPCDictionary& dictionary) {
  std::vector<uint8_t> frame;
  // The checks here are EXPECT because a fatal ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(os_xpc_dictionary_encode_frame(dictionary, &frame));
  EXPECT_GE(frame.size(), OS_XPC_FRAME_HEADER_SIZE);
  // The header counts the body only, not itself. The 4 added to the frame pointer below is that
  // header and has to agree with OS_XPC_FRAME_HEADER_SIZE.
  EXPECT_EQ(os_xpc_frame_body_size(frame.data()), frame.size() - OS_XPC_FRAME_HEADER_SIZE);
  OSXPCDictionary received;
  EXPECT_TRUE(os_xpc_dictionary_from_body({frame.size() - OS_XPC_FRAME_HEADER_SIZE, frame.data() + 4}, &received));
  return received;
}

std::string xpc_dictionary_text(ConstArray<char> value) { return {value.data, value.size}; }

TEST(XPCDictionary, EveryValueKindRoundTrips) {
  std::vector<uint8_t> payload = large_payload();
  ASSERT_EQ(payload.size(), 1120000u);
  ConstArray<char> hosts[] = {str("vemrafs-/var/db one"), str(""), str("vemrafs-/tmp/x")};

  OSXPCDictionary sent = os_xpc_dictionary_create();
  os_xpc_dictionary_set_int64(&sent, "type", 22);
  // The extremes of both integer types would show a lost sign or a value narrowed on the way.
  os_xpc_dictionary_set_int64(&sent, "negative", INT64_MIN);
  os_xpc_dictionary_set_uint64(&sent, "_clientPtr", UINT64_MAX);
  os_xpc_dictionary_set_bool(&sent, "accepted", true);
  os_xpc_dictionary_set_bool(&sent, "refused", false);
  os_xpc_dictionary_set_string(&sent, "requestId", str("req-1"));
  os_xpc_dictionary_set_string(&sent, "empty", str(""));
  os_xpc_dictionary_set_string(&sent, "", str("an empty key"));
  os_xpc_dictionary_set_data(&sent, "result", {payload.size(), payload.data()});
  os_xpc_dictionary_set_data(&sent, "no_bytes", {});
  os_xpc_dictionary_set_string_array(&sent, "hosts", {3, hosts});
  os_xpc_dictionary_set_string_array(&sent, "none", {});

  OSXPCDictionary received = through_frame(sent);
  // Twelve setters with twelve different keys; entries with empty values count like the others.
  EXPECT_EQ(os_xpc_dictionary_get_count(received), 12u);

  int64_t i64 = 0;
  ASSERT_TRUE(os_xpc_dictionary_get_int64(received, "type", &i64));
  EXPECT_EQ(i64, 22);
  ASSERT_TRUE(os_xpc_dictionary_get_int64(received, "negative", &i64));
  EXPECT_EQ(i64, INT64_MIN);
  uint64_t u64 = 0;
  ASSERT_TRUE(os_xpc_dictionary_get_uint64(received, "_clientPtr", &u64));
  EXPECT_EQ(u64, UINT64_MAX);
  bool flag = false;
  ASSERT_TRUE(os_xpc_dictionary_get_bool(received, "accepted", &flag));
  EXPECT_TRUE(flag);
  // flag is still true from the read before, so a getter that reported success without writing
  // would be caught.
  ASSERT_TRUE(os_xpc_dictionary_get_bool(received, "refused", &flag));
  EXPECT_FALSE(flag);

  ConstArray<char> string;
  ASSERT_TRUE(os_xpc_dictionary_get_string(received, "requestId", &string));
  EXPECT_EQ(xpc_dictionary_text(string), "req-1");
  // Reads one byte past the view on purpose: the terminator is stored after the string but is not
  // part of its size.
  EXPECT_EQ(string.data[string.size], 0) << "string views are C strings";
  ASSERT_TRUE(os_xpc_dictionary_get_string(received, "empty", &string));
  EXPECT_EQ(string.size, 0u);
  EXPECT_STREQ(string.data, "");
  ASSERT_TRUE(os_xpc_dictionary_get_string(received, "", &string));
  EXPECT_EQ(xpc_dictionary_text(string), "an empty key");

  ConstArray<uint8_t> data;
  ASSERT_TRUE(os_xpc_dictionary_get_data(received, "result", &data));
  ASSERT_EQ(data.size, payload.size());
  EXPECT_EQ(std::memcmp(data.data, payload.data(), payload.size()), 0);
  ASSERT_TRUE(os_xpc_dictionary_get_data(received, "no_bytes", &data));
  EXPECT_EQ(data.size, 0u);

  Allocator allocator;
  ConstArray<ConstArray<char>> strings;
  // Only this getter takes an allocator. It and received both stay alive while the strings are
  // read.
  ASSERT_TRUE(os_xpc_dictionary_get_string_array(received, "hosts", &allocator, &strings));
  ASSERT_EQ(strings.size, 3u);
  EXPECT_EQ(xpc_dictionary_text(strings[0]), "vemrafs-/var/db one");
  EXPECT_EQ(xpc_dictionary_text(strings[1]), "");
  EXPECT_EQ(xpc_dictionary_text(strings[2]), "vemrafs-/tmp/x");
  // An empty array is found and sets the size to 0, replacing the 3 left from before; it is not
  // treated as a missing key.
  ASSERT_TRUE(os_xpc_dictionary_get_string_array(received, "none", &allocator, &strings));
  EXPECT_EQ(strings.size, 0u);
}

TEST(XPCDictionary, MissingKeyAndOtherKindReadAsAbsent) {
  OSXPCDictionary dictionary;
  os_xpc_dictionary_set_int64(&dictionary, "int64", 1);
  os_xpc_dictionary_set_uint64(&dictionary, "uint64", 2);
  os_xpc_dictionary_set_bool(&dictionary, "bool", true);
  os_xpc_dictionary_set_string(&dictionary, "string", str("s"));
  os_xpc_dictionary_set_data(&dictionary, "data", {1, reinterpret_cast<const uint8_t*>("d")});
  os_xpc_dictionary_set_string_array(&dictionary, "array", {});

  // Each getter finds only its own kind; the output stays untouched on a
  // miss.
  const char* keys[] = {"int64", "uint64", "bool", "string", "data", "array", "missing"};
  // Runs six getters on seven keys: each of the first six keys must answer to exactly one getter,
  // and "missing" to none.
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    std::string name = key;
    // The starting values differ from the stored ones, -5 against 1 here and 5 against 2 below, so
    // a write on a miss would show.
    int64_t i64 = -5;
    EXPECT_EQ(os_xpc_dictionary_get_int64(dictionary, key, &i64), name == "int64");
    if (name != "int64") {
      EXPECT_EQ(i64, -5);
    }
    uint64_t u64 = 5;
    EXPECT_EQ(os_xpc_dictionary_get_uint64(dictionary, key, &u64), name == "uint64");
    if (name != "uint64") {
      EXPECT_EQ(u64, 5u);
    }
    bool flag = false;
    EXPECT_EQ(os_xpc_dictionary_get_bool(dictionary, key, &flag), name == "bool");
    if (name != "bool") {
      EXPECT_FALSE(flag);
    }
    ConstArray<char> string;
    EXPECT_EQ(os_xpc_dictionary_get_string(dictionary, key, &string), name == "string");
    if (name != "string") {
      // Relies on a default ConstArray having a null pointer.
      EXPECT_EQ(string.data, nullptr);
    }
    ConstArray<uint8_t> data;
    EXPECT_EQ(os_xpc_dictionary_get_data(dictionary, key, &data), name == "data");
    if (name != "data") {
      EXPECT_EQ(data.data, nullptr);
    }
    Allocator allocator;
    ConstArray<ConstArray<char>> strings;
    EXPECT_EQ(os_xpc_dictionary_get_string_array(dictionary, key, &allocator, &strings), name == "array");
  }
  // A key is matched whole, not by prefix.
  int64_t i64 = 0;
  EXPECT_FALSE(os_xpc_dictionary_get_int64(dictionary, "int6", &i64));
}

TEST(XPCDictionary, SettingAKeyAgainReplacesValueAndKind) {
  OSXPCDictionary dictionary;
  os_xpc_dictionary_set_string(&dictionary, "error", str("Host not found"));
  os_xpc_dictionary_set_int64(&dictionary, "type", 23);
  os_xpc_dictionary_set_string(&dictionary, "error", str("Command failed"));
  // The first repeat keeps the kind; this one changes it and shrinks the value from eight bytes to
  // one, so the entry cannot simply be overwritten in place.
  os_xpc_dictionary_set_bool(&dictionary, "type", false);

  OSXPCDictionary received = through_frame(dictionary);
  // Two entries and not four: the old ones are gone from the body as well, otherwise parsing would
  // refuse the repeated keys.
  EXPECT_EQ(os_xpc_dictionary_get_count(received), 2u);
  ConstArray<char> error;
  ASSERT_TRUE(os_xpc_dictionary_get_string(received, "error", &error));
  EXPECT_EQ(xpc_dictionary_text(error), "Command failed");
  int64_t type = 0;
  EXPECT_FALSE(os_xpc_dictionary_get_int64(received, "type", &type));
  bool flag = true;
  ASSERT_TRUE(os_xpc_dictionary_get_bool(received, "type", &flag));
  EXPECT_FALSE(flag);
}

TEST(XPCDictionary, MalformedBodiesAreRefused) {
  // One good entry to build the faults from: kind, key length, "k", 0,
  // string length 2, "ab", 0.
  const std::vector<uint8_t> good = {OS_XPC_STRING, 1, 0, 'k', 0, 2, 0, 0, 0, 'a', 'b', 0};
  // The starting body must be valid, or the refusals below would prove nothing about the single
  // fault in each case.
  ASSERT_TRUE(os_xpc_dictionary_validate({good.size(), good.data()}));

  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  };
  // Both halves are valid on their own, so the repeated key is the only thing wrong.
  std::vector<uint8_t> twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  // Most cases alter one field. The data case announces 9 bytes and holds 1; the array case
  // announces 2 strings and holds a single empty one, four length bytes and a terminator.
  const Case cases[] = {
      {"cut inside the value", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"cut inside the key", {OS_XPC_INT64, 5, 0, 'k'}},
      {"unknown kind", {9, 1, 0, 'k', 0}},
      {"kind zero", {0, 1, 0, 'k', 0}},
      {"key without terminator", {OS_XPC_BOOL, 1, 0, 'k', 'x', 1}},
      {"string without terminator", {OS_XPC_STRING, 1, 0, 'k', 0, 2, 0, 0, 0, 'a', 'b', 'c'}},
      {"bool other than 0 or 1", {OS_XPC_BOOL, 1, 0, 'k', 0, 2}},
      {"int64 cut short", {OS_XPC_INT64, 1, 0, 'k', 0, 1, 2, 3}},
      {"data longer than the body", {OS_XPC_DATA, 1, 0, 'k', 0, 9, 0, 0, 0, 1}},
      {"array count beyond its strings", {OS_XPC_STRING_ARRAY, 1, 0, 'k', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"the same key twice", twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(os_xpc_dictionary_validate({c.body.size(), c.body.data()}));
    OSXPCDictionary dictionary;
    // The parser must refuse by itself, since a receiver may call it without validating first.
    EXPECT_FALSE(os_xpc_dictionary_from_body({c.body.size(), c.body.data()}, &dictionary));
  }
}

TEST(XPCDictionary, BodyOverTheFrameLimitIsNotFramed) {
  // The limit counts the body: a data value that fills it exactly with its
  // entry header frames, one byte more does not.
  constexpr uint64_t ENTRY_OVERHEAD = 1 + 2 + 1 + 1 + 4;  // kind, key length, "d", 0, data length
  // The overhead is 9 bytes, so limit - 9 data bytes make a body of exactly the limit.
  std::vector<uint8_t> bytes(OS_XPC_MAX_FRAME_BODY - ENTRY_OVERHEAD);
  OSXPCDictionary dictionary;
  os_xpc_dictionary_set_data(&dictionary, "d", {bytes.size(), bytes.data()});
  std::vector<uint8_t> frame;
  EXPECT_TRUE(os_xpc_dictionary_encode_frame(dictionary, &frame));
  // The whole frame is longer than the limit by its header, which is not counted.
  EXPECT_EQ(frame.size(), OS_XPC_FRAME_HEADER_SIZE + OS_XPC_MAX_FRAME_BODY);

  bytes.push_back(0);
  // The setter takes the oversized value without complaint; the limit is applied when the
  // dictionary is encoded or its body validated.
  os_xpc_dictionary_set_data(&dictionary, "d", {bytes.size(), bytes.data()});
  EXPECT_FALSE(os_xpc_dictionary_encode_frame(dictionary, &frame));
  EXPECT_FALSE(os_xpc_dictionary_validate({dictionary.body.size(), dictionary.body.data()}));
}

}  // namespace
