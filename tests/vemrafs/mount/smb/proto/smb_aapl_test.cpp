/*
 * Covers the parsing of a macOS client's capability query and the reply built from it. The query's
 * bitmap selects which offered fields the reply holds: bit 0 the server capabilities, bit 1 the
 * volume capabilities, bit 2 the model name. The reply repeats in its own bitmap the bits it
 * honoured, and the fields follow in that order, so the bitmap is what tells a reader how to walk
 * them.
 */
#include "vemrafs/mount/smb/proto/smb_aapl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace {

// A query as the macOS client lays it out: command, reserved, request
// bitmap, client capabilities.
std::vector<uint8_t> query_bytes(uint32_t command, uint64_t bitmap, uint64_t client_caps) {
  std::vector<uint8_t> out(24, 0);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(command >> (8 * i));
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(bitmap >> (8 * i));
  for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<uint8_t>(client_caps >> (8 * i));
  return out;
}

AaplServerResponse server_offer() {
  AaplServerResponse offer;
  offer.server_capabilities = 5;
  offer.volume_capabilities = 0;
  // The 7 is the length of the text in characters and must be kept in step with it.
  offer.model = {7, "VemraFS"};
  return offer;
}

TEST(SmbAapl, ParsesTheServerQueryAndRefusesShortOrOtherCommands) {
  std::vector<uint8_t> full = query_bytes(1, 0x7, 0x1234);
  AaplServerQuery query;
  ASSERT_TRUE(aapl_parse_server_query(full.data(), full.size(), &query));
  EXPECT_EQ(query.request_bitmap, 0x7u);
  EXPECT_EQ(query.client_capabilities, 0x1234u);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> short16 = query_bytes(1, 0x7, 0);
  // 16 bytes hold the command and the bitmap but end before the client capabilities.
  short16.resize(16);
  std::vector<uint8_t> short4 = query_bytes(1, 0x7, 0);
  short4.resize(4);
  const Case refused[] = {
      {"no client capabilities", short16},
      {"shorter than the command header", short4},
      {"command 2", query_bytes(2, 0x7, 0)},
      {"command 0", query_bytes(0, 0x7, 0)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(aapl_parse_server_query(c.bytes.data(), c.bytes.size(), &query));
  }
  // The size claims a full query, so the null pointer itself must cause the refusal.
  EXPECT_FALSE(aapl_parse_server_query(nullptr, 24, &query));
}

TEST(SmbAapl, ReplyCarriesOnlyWhatTheBitmapAsks) {
  // The expected replies, laid out by hand: command 1, reserved, reply
  // bitmap, then the asked fields; the model is "VemraFS" in UTF-16LE.
  const std::string header = "01000000" "00000000";
  // After four zero bytes comes the name's length in bytes, 0x0e = 14: seven characters of two
  // bytes each, with no terminator.
  const std::string model = "00000000" "0e000000" "560065006d007200610046005300";
  struct Case {
    uint64_t bitmap;
    std::string expected;
  };
  // Only the low three bits count: 0xF3 & 0x7 = 0x3, which gives both capability fields and no
  // model. With no bits set the reply is just its 16 fixed bytes.
  const Case cases[] = {
      {0x7, header + "0700000000000000" "0500000000000000" "0000000000000000" + model},
      {0x1, header + "0100000000000000" "0500000000000000"},
      {0x0, header + "0000000000000000"},
      {0x4, header + "0400000000000000" + model},
      // Bits above the model bit are dropped.
      {0xF3, header + "0300000000000000" "0500000000000000" "0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitmap);
    AllocatorFixed<256> arena;
    AaplServerQuery query;
    query.request_bitmap = c.bitmap;
    ConstArray<uint8_t> reply = aapl_build_server_response(&arena, query, server_offer());
    EXPECT_EQ(test_hex::encode(reply.data, reply.size), c.expected);
  }
}

TEST(SmbAapl, ModelBitIsLeftOutWithoutAModel) {
  AllocatorFixed<256> arena;
  AaplServerQuery query;
  query.request_bitmap = 0x7;
  AaplServerResponse offer = server_offer();
  offer.model = {};
  ConstArray<uint8_t> reply = aapl_build_server_response(&arena, query, offer);
  // 16 fixed bytes plus two 8-byte capability fields make 32. The bitmap drops from 0x7 to 0x3 as
  // well, since a model bit left set would announce a field that isn't there.
  ASSERT_EQ(reply.size, 32u);
  EXPECT_EQ(reply.data[8], 0x3);
}

}  // namespace
