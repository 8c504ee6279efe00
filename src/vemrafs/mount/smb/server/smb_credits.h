// The credit rule of the SMB2 server: what one request costs the client and
// how many credits its response hands back.
//
// The server keeps, per connection, the balance it assumes the client holds
// (it starts at 1: a client may always send its first request). A request is
// charged its CreditCharge (a large READ, WRITE or IOCTL names a charge above
// 1; a charge of 0 counts as 1); its response grants what the client asked
// for, as far as the window leaves room, and never less than the charge, so
// a client can never run dry by asking for too little. Message ids are not
// checked against a sequence window and no request is refused for lack of
// credits: the rule only bounds what is granted.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>

struct SmbCreditGrant {
  uint16_t charge = 0;   // credits the request consumed (at least 1)
  uint16_t grant = 0;    // credits its response hands back (at least charge)
  uint32_t balance = 0;  // the client's assumed balance afterwards
};

// The charge and grant of one request that carried credit_charge and
// credit_request, on a connection whose client is assumed to hold balance
// credits and may hold at most window.
SmbCreditGrant smb_credit_rule(uint32_t balance, uint16_t window, uint16_t credit_charge, uint16_t credit_request);
