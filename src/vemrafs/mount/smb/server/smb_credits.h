// The credit rule of the SMB2 server: what one request costs the client and
// how many credits its response hands back.
//
// The server keeps, per connection, the balance it assumes the client holds
// (it starts at 1: a client may always send its first request). A request is
// charged its CreditCharge (a large READ, WRITE or IOCTL names a charge above
// 1; a charge of 0 counts as 1), but never more than the balance; its
// response grants what the client asked for, as far as the window leaves
// room, and never less than the charge, so a client can never run dry by
// asking for too little. Message ids are not checked against a sequence
// window. The dispatcher refuses a request whose charge is more than the
// client held when it sent the frame, or less than its lengths need
// (smb_credit_charge_needed).
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"

struct SmbCreditGrant {
  uint16_t charge = 0;   // credits the request consumed (at least 1)
  uint16_t grant = 0;    // credits its response hands back (at least charge)
  uint32_t balance = 0;  // the client's assumed balance afterwards
};

// The charge and grant of one request that carried credit_charge and
// credit_request, on a connection whose client is assumed to hold balance
// credits and may hold at most window.
SmbCreditGrant smb_credit_rule(uint32_t balance, uint16_t window, uint16_t credit_charge, uint16_t credit_request);

// What a request that moves data may move, for the checks of its
// CreditCharge and of its frame's answer: the bytes it sends and the most
// it may be answered with (READ: Length; WRITE: Length; IOCTL: the larger
// of InputCount + OutputCount and MaxInputResponse + MaxOutputResponse;
// QUERY_DIRECTORY: OutputBufferLength; QUERY_INFO: the larger of
// InputBufferLength and OutputBufferLength). Every other command, and a
// body too short to hold the fields, moves nothing here.
struct SmbRequestPayload {
  uint64_t sent = 0;
  uint64_t answered = 0;
};
SmbRequestPayload smb_request_payload(uint16_t command, ConstArray<uint8_t> body);

// The CreditCharge a request moving payload bytes must carry: one credit
// for every 64 KiB begun, at least 1.
uint32_t smb_credit_charge_needed(uint64_t payload);
