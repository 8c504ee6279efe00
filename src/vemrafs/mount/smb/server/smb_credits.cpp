#include "vemrafs/mount/smb/server/smb_credits.h"

#include <algorithm>
#include <cstdint>

#include "vemrafs/mount/smb/proto/smb2_packet.h"

SmbCreditGrant smb_credit_rule(uint32_t balance, uint16_t window, uint16_t credit_charge, uint16_t credit_request) {
  SmbCreditGrant result;
  // A charge above what the client can hold is counted as all it holds:
  // the request is refused, and the grant (at least the charge) must not
  // hand out credits the client never had.
  uint16_t charge = credit_charge == 0 ? 1 : credit_charge;
  result.charge = static_cast<uint16_t>(std::min<uint32_t>(charge, std::max<uint32_t>(balance, 1)));
  uint32_t left = balance > result.charge ? balance - result.charge : 0;
  uint32_t room = window > left ? window - left : 0;
  uint32_t grant = std::min<uint32_t>(room, credit_request);
  result.grant = static_cast<uint16_t>(std::max<uint32_t>(grant, result.charge));
  result.balance = left + result.grant;
  return result;
}

namespace {

// A credit pays for this many bytes of a request or its answer.
constexpr uint64_t CREDIT_PAYLOAD_BYTES = 65536;

uint64_t body_u32(ConstArray<uint8_t> body, uint64_t at) {
  if (at + 4 > body.size) return 0;
  const uint8_t* p = body.data + at;
  return uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 24);
}

}  // namespace

SmbRequestPayload smb_request_payload(uint16_t command, ConstArray<uint8_t> body) {
  SmbRequestPayload payload;
  switch (command) {
    case SMB2_READ:  // Length at 4
      payload.answered = body_u32(body, 4);
      break;
    case SMB2_WRITE:  // Length at 4
      payload.sent = body_u32(body, 4);
      break;
    case SMB2_IOCTL: {  // InputCount 28, MaxInputResponse 32, OutputCount 40, MaxOutputResponse 44
      payload.sent = body_u32(body, 28) + body_u32(body, 40);
      payload.answered = body_u32(body, 32) + body_u32(body, 44);
      break;
    }
    case SMB2_QUERY_DIRECTORY:  // OutputBufferLength at 28
      payload.answered = body_u32(body, 28);
      break;
    case SMB2_QUERY_INFO:  // OutputBufferLength at 4, InputBufferLength at 12
      payload.answered = body_u32(body, 4);
      payload.sent = body_u32(body, 12);
      break;
    default:
      break;
  }
  return payload;
}

uint32_t smb_credit_charge_needed(uint64_t payload) {
  uint64_t credits = (payload + CREDIT_PAYLOAD_BYTES - 1) / CREDIT_PAYLOAD_BYTES;
  return static_cast<uint32_t>(std::clamp<uint64_t>(credits, 1, UINT32_MAX));
}
