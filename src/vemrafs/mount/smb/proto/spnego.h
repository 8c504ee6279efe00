// The SPNEGO tokens of the guest login: the security blob the server offers
// in its NEGOTIATE response, the NegTokenResp it answers each SESSION_SETUP
// with, and the extraction of the NTLMSSP token a client wraps in its own
// SPNEGO token.
//
// The server offers NTLMSSP only and never sends a mechListMIC. What a
// client lists as its mechanisms is not inspected: only the token it sends
// is taken out, and the NTLMSSP codec decides whether it is acceptable.
//
// Thread safety: free functions; results live in the caller's allocator
// or, for the extracted token, inside the caller's blob.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

// The negState of a NegTokenResp. The server sends only the first two.
enum SpnegoNegState : uint8_t {
  SPNEGO_ACCEPT_COMPLETED = 0,
  SPNEGO_ACCEPT_INCOMPLETE = 1,
  SPNEGO_REJECT = 2,
  SPNEGO_REQUEST_MIC = 3,
};

// The security blob of the NEGOTIATE response (74 bytes): a GSS-API initial
// context token holding a NegTokenInit2 that offers NTLMSSP and carries the
// placeholder principal as its only hint.
ConstArray<uint8_t> spnego_build_neg_token_init2(Allocator* allocator);

// A NegTokenResp: the state, the NTLMSSP mechanism when with_mech, and the
// token as responseToken when token_length is not 0.
ConstArray<uint8_t> spnego_build_neg_token_resp(Allocator* allocator, SpnegoNegState state,
                                                const uint8_t* token, uint64_t token_length, bool with_mech);

// The final answer of a login: a NegTokenResp with accept-completed only.
ConstArray<uint8_t> spnego_build_accept_completed(Allocator* allocator);

// Finds the mechanism token in a client's blob: the mechToken of a
// NegTokenInit inside its GSS-API wrapper (first leg) or the responseToken
// of a NegTokenResp (later legs). On success token points into the blob.
// Returns false, leaving the outputs untouched, for any other form (a raw
// NTLMSSP message included), for an element that does not fit inside its
// parent, and when no token is present.
bool spnego_extract_mech_token(const uint8_t* blob, uint64_t blob_length, const uint8_t** token,
                               uint64_t* token_length);
