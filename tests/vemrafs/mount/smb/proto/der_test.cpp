/*
 * Pins the bytes that the DER writers produce and the steps the reader takes, with hex strings as
 * the common notation. The writer tests put a length or a whole element into a small fixed
 * allocator, copy it into a vector and compare it with literal bytes. The reader tests call `next`
 * in a loop until it returns false, then use `failed` to tell a clean end from a refused element.
 * The reader keeps its own position, so every call continues where the last accepted element
 * ended.
 */
#include "vemrafs/mount/smb/proto/der.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes two digits per byte; an odd last digit is dropped, because the loop needs a full pair.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<uint8_t> vec(ConstArray<uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(DerWriter, DefiniteLengthsInTheirShortestForm) {
  struct Case {
    uint64_t length;
    std::string hex;
  };
  // The values sit on both sides of each change of form: 127 is the last to fit one byte, 128
  // needs the prefix 81, and 256 needs 82 with two bytes, high byte first.
  const Case cases[] = {
      {0, "00"}, {127, "7f"}, {128, "8180"}, {255, "81ff"}, {256, "820100"}, {65535, "82ffff"},
  };
  for (const Case& c : cases) {
    AllocatorFixed<64> allocator;
    DynamicArray<uint8_t> out(&allocator);
    der_put_len(&out, c.length);
    EXPECT_EQ(vec(out), from_hex(c.hex)) << c.length;
  }
}

TEST(DerWriter, ElementCopiesContentAfterTagAndLength) {
  AllocatorFixed<512> allocator;
  // Null content gives an empty element even though the size says 5.
  EXPECT_EQ(vec(der_tlv(&allocator, 0x30, nullptr, 5)), from_hex("3000"));
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(vec(der_tlv(&allocator, 0x04, abc, 3)), from_hex("0403616263"));
  std::vector<uint8_t> content(300, 0x5A);
  std::vector<uint8_t> element = vec(der_tlv(&allocator, 0xA2, content.data(), content.size()));
  // 300 is 0x012c, so the header is the tag, 82, 01 and 2c: 4 + 300 = 304 bytes.
  ASSERT_EQ(element.size(), 304u);
  EXPECT_EQ(std::vector<uint8_t>(element.begin(), element.begin() + 4), from_hex("a282012c"));
  EXPECT_EQ(std::vector<uint8_t>(element.begin() + 4, element.end()), content);
}

TEST(DerReader, ReadsElementsAndRefusesLengthsThatDoNotFit) {
  struct Element {
    uint8_t tag;
    uint64_t length;
  };
  struct Case {
    const char* name;
    std::string hex;
    std::vector<Element> elements;  // read before the reader stops
    bool failed;
  };
  const Case cases[] = {
      {"short forms", "0403616263" "0500", {{0x04, 3}, {0x05, 0}}, false},
      {"one length byte", "048102aabb", {{0x04, 2}}, false},
      {"two length bytes", "04820001aa", {{0x04, 1}}, false},
      {"empty buffer", "", {}, false},
      {"three length bytes", "0500" "0483000001aa", {{0x05, 0}}, true},
      {"four length bytes", "0484ffffffff", {}, true},
      {"indefinite", "0480aa0000", {}, true},
      {"single byte left", "0500" "04", {{0x05, 0}}, true},
      {"content past the end", "0405aa", {}, true},
      {"length byte past the end", "0481", {}, true},
      {"second length byte past the end", "048201", {}, true},
      {"largest two-byte length", "0482ffff" "aabb", {}, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = from_hex(c.hex);
    DerReader reader{bytes.data(), bytes.size()};
    uint8_t tag = 0xEE;
    const uint8_t* content = nullptr;
    uint64_t length = 0;
    std::vector<Element> read;
    while (reader.next(&tag, &content, &length)) {
      // After a successful call the position is just past the content, so going back by `length`
      // must give its first byte.
      EXPECT_EQ(content, bytes.data() + reader.position - length) << c.name;
      read.push_back({tag, length});
    }
    ASSERT_EQ(read.size(), c.elements.size()) << c.name;
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].tag, c.elements[i].tag) << c.name;
      EXPECT_EQ(read[i].length, c.elements[i].length) << c.name;
    }
    EXPECT_EQ(reader.failed, c.failed) << c.name;
    // A failed or finished reader stays where it stopped.
    uint64_t position = reader.position;
    EXPECT_FALSE(reader.next(&tag, &content, &length)) << c.name;
    EXPECT_EQ(reader.position, position) << c.name;
  }
}

TEST(DerReader, FailureLeavesOutputsUntouched) {
  // The tag is readable but the length byte 80 is refused, so storing the tag early would show as
  // 0x04 instead of 0x11.
  std::vector<uint8_t> bytes = from_hex("0480aa");
  DerReader reader{bytes.data(), bytes.size()};
  uint8_t tag = 0x11;
  const uint8_t* content = bytes.data() + 1;
  uint64_t length = 42;
  EXPECT_FALSE(reader.next(&tag, &content, &length));
  EXPECT_EQ(tag, 0x11);
  EXPECT_EQ(content, bytes.data() + 1);
  EXPECT_EQ(length, 42u);
}

}  // namespace
