/*
 * Answers a relayed call once its command finishes: execute_rpc creates the callback and builds
 * the invocation in its arena, and completion sends one reply through XPCHost.
 */
#include "vemrafs/ipc/xpc/xpc_command_callback.h"

#include "vemrafs/ipc/xpc/xpc_host.h"

XPCCommandCallback* XPCCommandCallback::create(uint64_t client_token, ConstArray<char> request_id) {
  return new XPCCommandCallback(client_token, request_id);
}

// arena_ must stay declared before request_id_, since members initialise in declaration order and
// the copy needs it.
XPCCommandCallback::XPCCommandCallback(uint64_t client_token, ConstArray<char> request_id)
    : client_token_(client_token), request_id_(arena_.copy_string(request_id).data) {}

void XPCCommandCallback::operator()(bool aborted, const CommandResult& result) {
  if (aborted) {
    XPCHost::send_rpc_error(client_token_, request_id_, "Command aborted");
  } else if (result.code != 0) {
    // The message carries a size, while send_rpc_error takes a NUL-terminated string, hence the
    // copy.
    const char* message =
        result.message.size ? arena_.copy_string(result.message).data : "Command failed";
    XPCHost::send_rpc_error(client_token_, request_id_, message);
  } else {
    XPCHost::send_rpc_response(client_token_, request_id_, result.message.data, result.message.size);
  }
  // Must come last: request_id_ and the copied message live in arena_.
  delete this;
}
