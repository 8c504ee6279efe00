// The credit rule: a charge of 0 counts as 1, the grant fills the window up
// to what was asked and never falls below the charge, and the client's
// balance never passes the window except by a single charge larger than it.

#include "vemrafs/mount/smb/server/smb_credits.h"

#include <gtest/gtest.h>

#include <algorithm>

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
      {"charge above the window", 5, 1024, 2000, 3000, 2000, 2000, 2000},
      {"balance below the charge", 3, 1024, 8, 4, 8, 8, 8},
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
          uint16_t charged = charge == 0 ? 1 : charge;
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
        }
      }
    }
  }
}

}  // namespace
