// The credit rule: a charge of 0 counts as 1 and a charge above the balance
// as the balance, the grant fills the window up to what was asked and never
// falls below the charge; the lengths a request moves and the charge they
// need.

#include "vemrafs/mount/smb/server/smb_credits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(SmbCreditRuleTest, ChargesGrantsAndBalances) {
  struct Case {
    const char* what;
    uint32_t balance;
    uint16_t window, charge, request;
    uint16_t want_charge, want_grant;
    uint32_t want_balance;
  };
  const Case cases[] = {
      {"fresh connection, nothing asked", 1, 1024, 0, 0, 1, 1, 1},
      {"window nearly full", 1000, 1024, 1, 100, 1, 25, 1024},
      {"window full, nothing asked: the charge comes back", 1024, 1024, 1, 0, 1, 1, 1024},
      {"large read on a full window", 1024, 1024, 8, 500, 8, 8, 1024},
      {"asks far more than the window", 1, 1024, 1, 65535, 1, 1024, 1024},
      {"charge above the window and the balance", 5, 1024, 2000, 3000, 5, 1024, 1024},
      {"balance below the charge", 3, 1024, 8, 4, 3, 4, 4},
      {"the largest charge on a fresh connection", 1, 1024, 65535, 65535, 1, 1024, 1024},
      {"the largest charge, nothing asked", 1, 1024, 65535, 0, 1, 1, 1},
      {"no window at all", 10, 0, 3, 10, 3, 3, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmbCreditGrant result = smb_credit_rule(c.balance, c.window, c.charge, c.request);
    EXPECT_EQ(result.charge, c.want_charge);
    EXPECT_EQ(result.grant, c.want_grant);
    EXPECT_EQ(result.balance, c.want_balance);
  }
}

TEST(SmbCreditRuleTest, NeverGrantsBelowTheChargeNorFillsPastTheWindow) {
  const uint16_t windows[] = {0, 1, 16, 1024, 65535};
  const uint16_t amounts[] = {0, 1, 2, 7, 100, 1023, 1024, 1025, 40000, 65535};
  const uint32_t balances[] = {0, 1, 5, 1000, 1024, 1025, 70000};
  for (uint16_t window : windows) {
    for (uint32_t balance : balances) {
      for (uint16_t charge : amounts) {
        for (uint16_t request : amounts) {
          SmbCreditGrant result = smb_credit_rule(balance, window, charge, request);
          uint16_t charged = static_cast<uint16_t>(
              std::min<uint32_t>(charge == 0 ? 1 : charge, std::max<uint32_t>(balance, 1)));
          ASSERT_EQ(result.charge, charged);
          ASSERT_GE(result.grant, charged);
          uint32_t left = balance > charged ? balance - charged : 0;
          ASSERT_EQ(result.balance, left + result.grant);
          // Above the charge, a grant only fills free room, and only as much
          // as asked.
          if (result.grant > charged) {
            ASSERT_LE(result.balance, window);
            ASSERT_LE(result.grant, request);
          }
          // Nothing hands out more than the window or the balance held.
          ASSERT_LE(result.balance, std::max<uint32_t>({window, balance, 1}));
        }
      }
    }
  }
}

TEST(SmbCreditRuleTest, ChargeNeededByTheLengthsARequestMoves) {
  struct Case {
    const char* what;
    uint16_t command;
    uint32_t field;  // the length field's value
    uint64_t at;     // where it sits in the body
    uint32_t needed;
  };
  const Case cases[] = {
      {"a READ of nothing", 8, 0, 4, 1},
      {"a READ of 64 KiB", 8, 65536, 4, 1},
      {"a READ of 64 KiB + 1", 8, 65537, 4, 2},
      {"a READ of 8 MiB", 8, 0x800000, 4, 128},
      {"a WRITE of 1 MiB", 9, 0x100000, 4, 16},
      {"an IOCTL's MaxOutputResponse", 11, 0x10000 * 3, 44, 3},
      {"a QUERY_DIRECTORY's OutputBufferLength", 14, 0x800000, 28, 128},
      {"a QUERY_INFO's OutputBufferLength", 16, 0x20000, 4, 2},
      {"a QUERY_INFO's InputBufferLength", 16, 0x30000, 12, 3},
      {"a CREATE moves nothing here", 5, 0x800000, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> body(64, 0);
    for (int i = 0; i < 4; ++i) body[c.at + i] = static_cast<uint8_t>(c.field >> (8 * i));
    SmbRequestPayload payload = smb_request_payload(c.command, {body.size(), body.data()});
    EXPECT_EQ(smb_credit_charge_needed(std::max(payload.sent, payload.answered)), c.needed);
  }
  // A body too short for the field moves nothing.
  std::vector<uint8_t> short_body(6, 0xFF);
  SmbRequestPayload payload = smb_request_payload(8, {short_body.size(), short_body.data()});
  EXPECT_EQ(payload.answered, 0u);
}

}  // namespace
