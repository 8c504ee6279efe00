/*
 * Compares the oplock and lease break messages with bytes laid out by hand, and feeds hand-made
 * requests and acknowledgements to the parsers. Notifications are built whole, header included,
 * whereas the break responses are written as bodies alone. Lease request contexts go through the
 * parser and then, with some fields changed in between, through the response builder, to show
 * which fields the answer is made from. The last test spells out as a table which level a holder
 * may acknowledge.
 */
#include "vemrafs/mount/smb/proto/smb2_lease.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/hex.h"
#include "vemrafs/mount/smb/proto/le_read.h"

namespace {

// Copies the bytes out of the arena-backed array, so that the tests can use the vector helpers and
// comparisons on them.
std::vector<uint8_t> to_vector(const DynamicArray<uint8_t>& bytes) { return {bytes.data, bytes.data + bytes.size}; }
std::vector<uint8_t> to_vector(ConstArray<uint8_t> bytes) { return {bytes.data, bytes.data + bytes.size}; }

// The header of every break notification, laid out by hand: protocol id,
// structure size 64, no credit charge, status 0, command 0x12, no credits,
// flags server-to-client only, NextCommand 0, MessageId all ones, no tree,
// no session, no signature.
const char BREAK_HEADER_HEX[] =
    "fe534d42" "4000" "0000" "00000000" "1200" "0000" "01000000" "00000000"
    "ffffffffffffffff" "00000000" "00000000" "0000000000000000"
    "00000000000000000000000000000000";

TEST(Smb2Lease, OplockBreakNotificationIsAnUnsolicited88ByteMessage) {
  AllocatorFixed<512> arena;
  DynamicArray<uint8_t> out(&arena);
  out.push_back(0xAA);  // emptied first
  // The two ids have no byte in common, so swapped halves or a wrong byte order change the result;
  // 0x0102030405060708 has to appear as 08 07 06 05 04 03 02 01.
  oplock_build_break_notification(&out, Smb2OplockBreak{SMB2_OPLOCK_LEVEL_II, 0x0102030405060708, 0x1112131415161718});
  std::vector<uint8_t> expected = test_hex::decode(std::string(BREAK_HEADER_HEX) +
                                                   "1800" "01" "00" "00000000" "0807060504030201" "1817161514131211");
  // 64 header bytes and a 24-byte body, the 0x18 that the body states as its structure size.
  ASSERT_EQ(out.size, 88u);
  EXPECT_EQ(test_hex::encode(out.data, out.size), test_hex::encode(expected.data(), expected.size()));
}

TEST(Smb2Lease, LeaseBreakNotificationIsA108ByteMessage) {
  struct Case {
    uint32_t current;
    uint32_t next;
    bool v2;
    uint32_t flags;
    // The epoch expected in the message. The lease itself holds 5 in every case, and a version 1
    // lease must send 0 instead.
    uint16_t epoch;
  };
  const Case cases[] = {
      {SMB2_LEASE_RWH, SMB2_LEASE_RH, true, SMB2_NOTIFY_BREAK_LEASE_FLAG_ACK_REQUIRED, 5},
      {SMB2_LEASE_RH, SMB2_LEASE_READ_CACHING, false, SMB2_NOTIFY_BREAK_LEASE_FLAG_ACK_REQUIRED, 0},
      {SMB2_LEASE_READ_CACHING, SMB2_LEASE_NONE, true, 0, 5},  // R alone is never asked to acknowledge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    Smb2Lease lease;
    // Sixteen different bytes, A0 to AF, so that a shifted or reversed key fails the comparison.
    for (int i = 0; i < 16; ++i) lease.key[i] = static_cast<uint8_t>(0xA0 + i);
    lease.state = c.current;
    lease.is_v2 = c.v2;
    lease.epoch = 5;
    AllocatorFixed<512> arena;
    DynamicArray<uint8_t> out(&arena);
    lease_build_break_notification(&out, lease, c.next);
    std::vector<uint8_t> bytes = to_vector(out);
    // 64 header bytes and a body of 44, which is also the structure size checked at offset 64.
    ASSERT_EQ(bytes.size(), 108u);
    EXPECT_EQ(test_hex::encode(bytes.data(), 64), BREAK_HEADER_HEX);
    EXPECT_EQ(le_read::u16(bytes, 64), 44);
    EXPECT_EQ(le_read::u16(bytes, 66), c.epoch);
    EXPECT_EQ(le_read::u32(bytes, 68), c.flags);
    // The body begins at 64, so the key at 72 is followed by the current state at 88 and the new
    // state at 92.
    EXPECT_EQ(0, std::memcmp(bytes.data() + 72, lease.key, 16));
    EXPECT_EQ(le_read::u32(bytes, 88), c.current);
    EXPECT_EQ(le_read::u32(bytes, 92), c.next);
    // Or-ing the three trailing words tests all of them at once, since the result is zero only if
    // each one is.
    EXPECT_EQ(le_read::u32(bytes, 96) | le_read::u32(bytes, 100) | le_read::u32(bytes, 104), 0u);
  }
}

TEST(Smb2Lease, RequestContextsRoundTripThroughTheResponse) {
  std::vector<uint8_t> v1 = test_hex::decode(
      "00112233445566778899aabbccddeeff" "07000000" "00000000" "ffffffffffffffff");
  Smb2Lease lease;
  ASSERT_TRUE(lease_parse_request(v1.data(), v1.size(), &lease));
  EXPECT_FALSE(lease.is_v2);
  EXPECT_EQ(lease.state, 7u);
  EXPECT_EQ(lease.epoch, 0);
  AllocatorFixed<256> arena;
  // Changed from the requested 7 so that the 03 in the answer shows the state comes from the lease
  // and not from the request. The duration of all ones in the request must come back as zeros.
  lease.state = SMB2_LEASE_RH;
  std::vector<uint8_t> answer = to_vector(lease_build_response(&arena, lease));
  EXPECT_EQ(test_hex::encode(answer.data(), answer.size()),
            "00112233445566778899aabbccddeeff" "03000000" "00000000" "0000000000000000");

  // Version 2 with the parent flag echoes the parent key and the flag.
  std::vector<uint8_t> v2 = test_hex::decode(
      "00112233445566778899aabbccddeeff" "05000000" "04000000" "0000000000000000"
      "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff" "0900" "0000");
  Smb2Lease with_parent;
  ASSERT_TRUE(lease_parse_request(v2.data(), v2.size(), &with_parent));
  EXPECT_TRUE(with_parent.is_v2);
  EXPECT_TRUE(with_parent.has_parent);
  EXPECT_EQ(with_parent.epoch, 9);
  // Cleared before the response is built: the flag expected in the answer has to follow from
  // has_parent, not from a copy of the request's flags.
  with_parent.flags = 0;
  answer = to_vector(lease_build_response(&arena, with_parent));
  ASSERT_EQ(answer.size(), 52u);
  EXPECT_EQ(le_read::u32(answer, 20), SMB2_LEASE_FLAG_PARENT_LEASE_KEY_SET);
  // Twenty bytes from offset 32: the 16-byte parent key, the epoch 9 in little-endian order and
  // two zero bytes.
  EXPECT_EQ(test_hex::encode(answer.data() + 32, 20), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff" "0900" "0000");

  // Without the flag the parent key is neither taken nor answered.
  v2[20] = 0;
  Smb2Lease no_parent;
  ASSERT_TRUE(lease_parse_request(v2.data(), v2.size(), &no_parent));
  EXPECT_FALSE(no_parent.has_parent);
  answer = to_vector(lease_build_response(&arena, no_parent));
  // The request still carries the parent key bytes, so zeros here show that they were dropped with
  // the flag.
  EXPECT_EQ(test_hex::encode(answer.data() + 32, 16), std::string(32, '0'));

  // The neighbours of the two valid lengths, 32 and 52, and an empty context.
  for (uint64_t length : {0, 31, 33, 51, 53}) {
    // One byte more than announced, so that even length 0 comes with a real pointer and is refused
    // for its length; the null pointer is tested separately below.
    std::vector<uint8_t> data(length + 1, 0);
    EXPECT_FALSE(lease_parse_request(data.data(), length, &lease)) << length;
  }
  EXPECT_FALSE(lease_parse_request(nullptr, 32, &lease));
}

TEST(Smb2Lease, AcknowledgementsAreCheckedForSizeAndStructureSize) {
  std::vector<uint8_t> lease_ack(36, 0);
  // The structure size at 0, the key from 8 and the state at 24, each in its lowest byte because
  // the fields are little-endian.
  lease_ack[0] = 36;
  lease_ack[8] = 0x5A;
  lease_ack[24] = 3;
  uint8_t key[16];
  uint32_t state = 0;
  ASSERT_TRUE(lease_parse_break_ack(lease_ack.data(), 36, key, &state));
  EXPECT_EQ(key[0], 0x5A);
  EXPECT_EQ(state, 3u);
  EXPECT_FALSE(lease_parse_break_ack(lease_ack.data(), 35, key, &state));
  // 24 is the structure size of an oplock acknowledgement. The two kinds must not pass for each
  // other, and the oplock part below tries the reverse with 36.
  lease_ack[0] = 24;
  EXPECT_FALSE(lease_parse_break_ack(lease_ack.data(), 36, key, &state));

  std::vector<uint8_t> oplock_ack(24, 0);
  oplock_ack[0] = 24;
  oplock_ack[2] = SMB2_OPLOCK_LEVEL_II;
  oplock_ack[8] = 7;
  oplock_ack[16] = 8;
  Smb2OplockBreak ack;
  ASSERT_TRUE(oplock_parse_break_ack(oplock_ack.data(), 24, &ack));
  EXPECT_EQ(ack.level, SMB2_OPLOCK_LEVEL_II);
  EXPECT_EQ(ack.file_id_persistent, 7u);
  EXPECT_EQ(ack.file_id_volatile, 8u);
  // A null output is allowed, which lets a caller check the message without taking its fields.
  EXPECT_TRUE(oplock_parse_break_ack(oplock_ack.data(), 24, nullptr));
  EXPECT_FALSE(oplock_parse_break_ack(oplock_ack.data(), 23, nullptr));
  oplock_ack[0] = 36;
  EXPECT_FALSE(oplock_parse_break_ack(oplock_ack.data(), 24, nullptr));
}

TEST(Smb2Lease, ResponsesCarryTheAcknowledgedStateOrLevel) {
  AllocatorFixed<256> arena;
  Smb2Writer writer(&arena);
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  lease_encode_break_response(&writer, key, SMB2_LEASE_READ_CACHING);
  EXPECT_EQ(test_hex::encode(writer.data, writer.size),
            "2400" "0000" "00000000" "000102030405060708090a0b0c0d0e0f" "01000000" "0000000000000000");
  // Empties the writer so that the second body starts at offset 0 again.
  writer.clear();
  oplock_encode_break_response(&writer, Smb2OplockBreak{SMB2_OPLOCK_LEVEL_NONE, 5, 5});
  EXPECT_EQ(test_hex::encode(writer.data, writer.size),
            "1800" "00" "00" "00000000" "0500000000000000" "0500000000000000");
}

TEST(Smb2Lease, AcknowledgedLevelsPermittedFromEachHeldLevel) {
  // The order must match the rows and columns of the table below, since both are indexed by
  // position and not by level value.
  const uint8_t levels[] = {SMB2_OPLOCK_LEVEL_NONE, SMB2_OPLOCK_LEVEL_II, SMB2_OPLOCK_LEVEL_EXCLUSIVE,
                            SMB2_OPLOCK_LEVEL_BATCH, SMB2_OPLOCK_LEVEL_LEASE};
  // Rows: held NONE, II, EXCLUSIVE, BATCH, LEASE; columns: acked in the same order.
  const bool permitted[5][5] = {
      {false, false, false, false, false},
      {true, false, false, false, false},
      {true, true, false, false, false},
      {true, true, true, false, false},
      {false, false, false, false, false},
  };
  for (int held = 0; held < 5; ++held) {
    for (int acked = 0; acked < 5; ++acked) {
      // An acknowledgement must go down: all permitted entries lie left of the diagonal, so
      // keeping the held level is refused too. From EXCLUSIVE, for example, II and NONE pass. A
      // holder of NONE or LEASE can acknowledge nothing here.
      EXPECT_EQ(oplock_ack_level_permitted(levels[held], levels[acked]), permitted[held][acked])
          << int{levels[held]} << " acked " << int{levels[acked]};
    }
  }
}

}  // namespace
