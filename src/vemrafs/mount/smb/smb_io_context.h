// The identity of an SMB2 request whose answer may come later: everything
// the final response needs to find its connection and carry the right
// header fields. A plain value; every piece of work that may finish on
// another thread (a file-system read or write, a lock waiter, a parked
// request) keeps its own copy. It never points into the received frame.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>

struct SmbIoContext {
  uint64_t conn = 0;        // id of the connection that received the request
  uint64_t message_id = 0;  // the request's MessageId
  uint64_t session_id = 0;  // the connection's current session id
  uint64_t async_id = 0;    // the async id given to the request
  uint16_t credits = 0;     // credits granted in the interim response
  uint16_t command = 0;     // the request's command code
  uint16_t credit_charge = 0;  // the request's CreditCharge
};
