// The code objects of the Node.js module: fifteen plain objects that carry
// the numeric codes the daemon, the database and the wire use (mount and
// connection states, request and chunk states, event ids, message types,
// draft flags ...) beside the record and message codecs that belong to
// them, and the two name conversions nameUnsafeToSafe and
// nameSafeToUnsafe. Every value is taken from the core's own constant and
// checked at compile time against the number scripts rely on, so a script
// and the core cannot drift apart.
//
// Thread safety: the script thread of the environment only; the objects
// hold no state.
#pragma once

#include <napi.h>

// Sets "Object", "Blob", "MountState", "DriveConnectionState",
// "AuthResult", "BlobTransferState", "RequestStatus", "ChunkState",
// "NetworkState", "BasicNetworkState", "Event", "Message",
// "MessageConnectResponse", "MessageBlobError", "NameSafety",
// "nameUnsafeToSafe" and "nameSafeToUnsafe" on exports, in that order.
void export_types(Napi::Env env, Napi::Object exports);
