// The message codecs of the Node.js module, the function members of the
// Message object: read decodes one host-IPC message from the daemon into a
// plain script object; the writers build the bytes of the IPC messages a
// script sends (host register, remote procedure call, event listeners) and
// of the drive-protocol messages the desktop application handles (connect,
// object request, blob open/update/close); applyBlobUpdate applies a
// received blob update to a draft. Layouts, types and validation are the
// core's (message.h, ipc_messages.h, drive_messages.h); byte arguments are
// validated before any builder sees them, so no input can stop the
// process.
//
// Thread safety: the script thread of the environment only; every call
// works in a scratch arena of its own and keeps nothing.
#pragma once

#include <napi.h>

Napi::Value message_read(const Napi::CallbackInfo& info);
Napi::Value message_write_ipc_host_register(const Napi::CallbackInfo& info);
Napi::Value message_write_remote_procedure_call(const Napi::CallbackInfo& info);
Napi::Value message_write_ipc_event_add_listener(const Napi::CallbackInfo& info);
Napi::Value message_write_ipc_event_remove_listener(const Napi::CallbackInfo& info);
Napi::Value message_write_connect(const Napi::CallbackInfo& info);
Napi::Value message_write_request_objects(const Napi::CallbackInfo& info);
Napi::Value message_write_blob_open(const Napi::CallbackInfo& info);
// null when the update would change nothing (BlobUpdate::is_noop).
Napi::Value message_write_blob_update(const Napi::CallbackInfo& info);
Napi::Value message_write_blob_close(const Napi::CallbackInfo& info);
Napi::Value message_apply_blob_update(const Napi::CallbackInfo& info);
