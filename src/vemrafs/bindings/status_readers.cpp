/*
 * Turns mount and network state records into plain script objects. Each entry point gives
 * read_record its record type and a function that builds the result, which walks the record's
 * arrays with status_array and calls one builder per element. Elements stored inline are copied
 * out before their fields are read; elements behind a RelPointer are passed on as pointers into
 * the record. The result holds script values of its own, so it is a snapshot that does not follow
 * later changes of the state.
 */
#include "vemrafs/bindings/status_readers.h"

#include <cstdint>
#include <cstring>

#include "abstract/types/blob_draft.h"
#include "common/types/basic_network_state.h"
#include "common/types/blob_transfer_state.h"
#include "common/types/chunk_state.h"
#include "common/types/drive_connection_state.h"
#include "common/types/mount_state.h"
#include "common/types/network_state.h"
#include "vemrafs/bindings/record_codecs.h"
#include "vemrafs/bindings/script_values.h"
#include "vemrafs/network/downloader.h"
#include "vemrafs/network/read_request.h"
#include "vemrafs/network/resource_request.h"

namespace {

// A double holds every 32-bit integer exactly, so narrow fields go through here; 64-bit fields
// take the two helpers below and are rounded above 2^53.
Napi::Value status_number(Napi::Env env, double value) { return Napi::Number::New(env, value); }

// The cast picks the overload: where uint64_t is unsigned long, as on 64-bit Linux, it matches
// neither the signed nor the unsigned 64-bit writer exactly and the call would be ambiguous.
Napi::Value status_u64(Napi::Env env, uint64_t value) {
  return to_napi_value(env, static_cast<unsigned long long>(value));
}

Napi::Value status_i64(Napi::Env env, int64_t value) { return to_napi_value(env, static_cast<long long>(value)); }

Napi::Value status_text(Napi::Env env, ConstArray<char> value) { return to_napi_value(env, value); }

// Elements of inline arrays may sit at any multiple of 4: read by copy.
template <typename T>
T status_copy(const T* element) {
  // T must be trivially copyable, as its bytes are taken as they stand. Reading a 64-bit field
  // directly at an address such as 12, which is no multiple of 8, would be a misaligned access.
  T value;
  std::memcpy(static_cast<void*>(&value), element, sizeof(T));
  return value;
}

// Converts every element of an array (of records or of pointers to
// records) with convert, in record order.
template <typename E, typename Convert>
Napi::Array status_array(Napi::Env env, const RelArray<E>& elements, Convert&& convert) {
  Napi::Array array = Napi::Array::New(env, elements.size);
  uint32_t i = 0;
  // convert gets a reference into the record, not a copy, so a builder for inline elements has to
  // call status_copy itself. No elements give an empty array, never null.
  for (const E& element : elements) array.Set(i++, convert(element));
  return array;
}

Napi::Value mount_object(Napi::Env env, const MountState* state) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("__size__", status_number(env, MountState::size_of(state)));
  object.Set("status", status_number(env, state->status));
  object.Set("drive_number", status_number(env, state->drive_number));
  object.Set("root_ino", status_u64(env, state->root_ino));
  object.Set("mount_path", status_text(env, state->mount_path.get()));
  object.Set("handles", status_array(env, state->handles, [env](const MountStateHandle& element) {
               const MountStateHandle handle = status_copy(&element);
               Napi::Object entry = Napi::Object::New(env);
               entry.Set("ino", status_u64(env, handle.ino));
               entry.Set("flags", status_number(env, handle.flags));
               // The identity field goes out under the key pointer; as numbers are doubles, two
               // different identities above 2^53 can arrive as the same number.
               entry.Set("pointer", status_u64(env, handle.identity));
               return entry;
             }));
  object.Set("watchers", status_array(env, state->watchers, [env](const MountStateWatcher& element) {
               const MountStateWatcher watcher = status_copy(&element);
               Napi::Object entry = Napi::Object::New(env);
               entry.Set("ino", status_u64(env, watcher.ino));
               entry.Set("count", status_number(env, watcher.count));
               return entry;
             }));
  return object;
}

Napi::Value connection_object(Napi::Env env, const DriveConnectionState* state) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("__size__", status_number(env, DriveConnectionState::size_of(state)));
  object.Set("status", status_number(env, state->status));
  object.Set("drive_number", status_number(env, state->drive_number));
  object.Set("remote_uri", status_text(env, state->remote_uri.get()));
  ConstArray<char> error = state->error_message.get();
  // An empty message becomes null, so a script can test for an error directly; remote_uri has no
  // such rule and arrives as "" when empty.
  object.Set("error_message", error.size == 0 ? env.Null() : status_text(env, error));
  return object;
}

Napi::Value transfer_object(Napi::Env env, const BlobTransferState* state) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("__size__", status_number(env, BlobTransferState::size_of(state)));
  object.Set("blob_id", to_napi_value(env, read_blob_id(&state->blob_id)));
  object.Set("drive_number", status_number(env, state->drive_number));
  object.Set("status", status_number(env, state->status));
  // Only the lowest bit counts: 3 gives true and 2 gives false.
  object.Set("is_local", Napi::Boolean::New(env, state->is_local & 1));
  uint32_t finished = 0;
  // A comparison adds 1 or 0, so a chunk in any state but UPLOAD_DONE counts as unfinished. Four
  // chunks, three of them UPLOAD_DONE, give chunks_finished 3 and chunks_total 4; a blob without
  // chunks gives 0 and 0, which a script computing a share must expect.
  for (ChunkState chunk : state->chunk_states) finished += chunk == ChunkState::UPLOAD_DONE;
  object.Set("chunks_finished", status_number(env, finished));
  object.Set("chunks_total", status_number(env, state->chunk_states.size));
  return object;
}

Napi::Value read_request_object(Napi::Env env, const ReadRequest& element) {
  const ReadRequest request = status_copy(&element);
  Napi::Object object = Napi::Object::New(env);
  object.Set("status", status_number(env, static_cast<uint8_t>(request.status)));
  object.Set("drive_number", status_number(env, request.drive_number));
  // request is an aligned copy, so its blob_id can go to the writer by reference; the builders
  // that work on the record in place use read_blob_id.
  object.Set("blob_id", to_napi_value(env, request.blob_id));
  object.Set("requester", status_number(env, static_cast<uint8_t>(request.requester)));
  object.Set("priority", status_number(env, request.priority));
  // The id is written as signed: low 32 bits of 0xFFFFFFFF arrive as -1, not 4294967295.
  object.Set("id", status_number(env, static_cast<int32_t>(request.id)));
  object.Set("range_min", status_u64(env, request.range_min));
  object.Set("range_max", status_u64(env, request.range_max));
  return object;
}

Napi::Value range_request_object(Napi::Env env, const RangeRequest& element) {
  const RangeRequest request = status_copy(&element);
  Napi::Object object = Napi::Object::New(env);
  object.Set("status", status_number(env, static_cast<uint8_t>(request.status)));
  object.Set("read_request_id", status_number(env, request.read_request_id));
  object.Set("resource_request_id", status_number(env, request.resource_request_id));
  object.Set("drive_number", status_number(env, request.drive_number));
  object.Set("blob_id", to_napi_value(env, request.blob_id));
  object.Set("range_min", status_u64(env, request.range_min));
  object.Set("range_max", status_u64(env, request.range_max));
  return object;
}

Napi::Value resource_request_object(Napi::Env env, const ResourceRequest* request) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("__size__", status_number(env, static_cast<double>(ResourceRequest::size_of(request))));
  object.Set("type", status_number(env, ResourceRequest::kind_of(request)));
  object.Set("status", status_number(env, static_cast<uint8_t>(request->status)));
  object.Set("id", status_number(env, request->id));
  object.Set("priority", status_number(env, request->priority));
  object.Set("range_min", status_u64(env, request->range_min));
  object.Set("range_max", status_u64(env, request->range_max));
  object.Set("range_current", status_u64(env, request->range_current));
  object.Set("drive_num", status_number(env, request->drive_num));
  object.Set("blob_id", to_napi_value(env, read_blob_id(&request->blob_id)));
  object.Set("url", status_text(env, request->url.get()));
  // Times are signed, so a negative value keeps its sign: -1 stays -1, where status_u64 would give
  // 18446744073709551616.
  object.Set("time_started", status_i64(env, request->time_started));
  object.Set("time_to_first_header", status_i64(env, request->time_to_first_header));
  object.Set("time_to_first_byte", status_i64(env, request->time_to_first_byte));
  object.Set("time_to_last_byte", status_i64(env, request->time_to_last_byte));
  return object;
}

Napi::Value basic_transfer_object(Napi::Env env, const BasicTransferState* element) {
  const BasicTransferState state = status_copy(element);
  Napi::Object object = Napi::Object::New(env);
  // The size is the record's own record_size field, which the copy carries along, where the other
  // builders that write __size__ ask size_of.
  object.Set("__size__", status_number(env, state.record_size));
  object.Set("drive_number", status_number(env, state.drive_number));
  object.Set("blobs_left", status_number(env, state.blobs_left));
  object.Set("chunks_left", status_number(env, state.chunks_left));
  object.Set("bytes_left", status_u64(env, state.bytes_left));
  return object;
}

}  // namespace

Napi::Value mount_state_read(const Napi::CallbackInfo& info) {
  return read_record<MountStates>(info, [](Napi::Env env, const MountStates* states) -> Napi::Value {
    // The result is the bare array of mounts, without an object or __size__ for the whole record
    // around it; each mount has its own __size__.
    return status_array(env, states->states,
                    [env](const RelPointer<MountState>& state) { return mount_object(env, state.get()); });
  });
}

Napi::Value network_state_read(const Napi::CallbackInfo& info) {
  return read_record<NetworkState>(info, [](Napi::Env env, const NetworkState* state) -> Napi::Value {
    Napi::Object object = Napi::Object::New(env);
    object.Set("__size__", status_number(env, NetworkState::size_of(state)));
    object.Set("drive_connections",
               status_array(env, state->drive_connections, [env](const RelPointer<DriveConnectionState>& element) {
                 return connection_object(env, element.get());
               }));
    object.Set("transfers", status_array(env, state->transfers, [env](const RelPointer<BlobTransferState>& element) {
                 return transfer_object(env, element.get());
               }));
    // Read and range requests lie inline in the record, so the reference itself is passed; the
    // other three lists hold RelPointers, resolved with get() first.
    object.Set("read_requests", status_array(env, state->read_requests, [env](const ReadRequest& element) {
                 return read_request_object(env, element);
               }));
    object.Set("range_requests", status_array(env, state->range_requests, [env](const RangeRequest& element) {
                 return range_request_object(env, element);
               }));
    object.Set("resource_requests",
               status_array(env, state->resource_requests, [env](const RelPointer<ResourceRequest>& element) {
                 return resource_request_object(env, element.get());
               }));
    return object;
  });
}

// The short form of the network state: one list, with counts of what is left per transfer instead
// of the requests behind it.
Napi::Value basic_network_state_read(const Napi::CallbackInfo& info) {
  return read_record<BasicNetworkState>(info, [](Napi::Env env, const BasicNetworkState* state) -> Napi::Value {
    Napi::Object object = Napi::Object::New(env);
    object.Set("__size__", status_number(env, BasicNetworkState::size_of(state)));
    object.Set("transfers", status_array(env, state->transfers, [env](const RelPointer<BasicTransferState>& element) {
                 return basic_transfer_object(env, element.get());
               }));
    return object;
  });
}
