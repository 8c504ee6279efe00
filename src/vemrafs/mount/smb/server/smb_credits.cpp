#include "vemrafs/mount/smb/server/smb_credits.h"

#include <algorithm>

SmbCreditGrant smb_credit_rule(uint32_t balance, uint16_t window, uint16_t credit_charge, uint16_t credit_request) {
  SmbCreditGrant result;
  result.charge = credit_charge == 0 ? 1 : credit_charge;
  uint32_t left = balance > result.charge ? balance - result.charge : 0;
  uint32_t room = window > left ? window - left : 0;
  uint32_t grant = std::min<uint32_t>(room, credit_request);
  result.grant = static_cast<uint16_t>(std::max<uint32_t>(grant, result.charge));
  result.balance = left + result.grant;
  return result;
}
