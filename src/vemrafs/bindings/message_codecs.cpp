/*
 * Converts between script values and the binary messages of the host IPC and drive protocols. On
 * the writing side a function checks its arguments, turns them into core types, has a builder lay
 * out the message and returns a Uint8Array copy through message_bytes; parts of variable size are
 * measured against the message limit before the builder runs. On the reading side the bytes are
 * copied to aligned memory and validated, and only then viewed as records and copied into plain
 * objects. Failures leave as script exceptions, and the scratch memory and byte copies are locals,
 * released on either path.
 */
#include "vemrafs/bindings/message_codecs.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "abstract/base/allocator.h"
#include "abstract/utils/unaligned.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/hash.h"
#include "abstract/types/ipc_messages.h"
#include "abstract/types/message.h"
#include "abstract/types/object_id.h"
#include "common/event_emitter.h"
#include "common/os/path.h"
#include "common/types/cache_inode_info.h"
#include "common/types/cache_watch_update_event.h"
#include "common/types/unsafe_name_warning_event.h"
#include "vemrafs/bindings/record_codecs.h"
#include "vemrafs/bindings/script_values.h"

namespace {

constexpr const char* RECEIVED_INVALID_DATA = "Received invalid data";
constexpr const char* MESSAGE_TOO_LARGE = "Message is too large";
constexpr const char* HOST_REGISTER_USAGE = "Message.writeIPCHostRegister() expects one argument: host_name (string)";
constexpr const char* RPC_USAGE =
    "Message.writeRemoteProcedureCall() expects 2 arguments: request_id (number), argv (string[])";
constexpr const char* ADD_LISTENER_USAGE =
    "writeIPCEventAddListener() expects 2-3 arguments: event_type (number), listener_id (number), optional "
    "parameter (Uint8Array)";
constexpr const char* REMOVE_LISTENER_USAGE =
    "writeIPCEventRemoveListener() expects one argument: listener_id (number)";
constexpr const char* CONNECT_USAGE =
    "Message.writeConnect() expects 4 arguments: tokens (string[]), machine_id (string), machine_description "
    "(string), user_agent (string)";
constexpr const char* REQUEST_OBJECTS_USAGE = "Message.writeReqObjects() expects one argument: want (string)";
constexpr const char* REQUEST_OBJECTS_BAD_ID = "Message.writeReqObjects() invalid object id: want";
constexpr const char* BLOB_OPEN_USAGE = "Message.writeBlobOpen() expects at least one argument: blob_id (string)";
constexpr const char* BLOB_UPDATE_USAGE =
    "Message.writeBlobUpdate() expects 3 arguments: blob_id (string), blob_old (Uint8Array), blob_new "
    "(Uint8Array)";
constexpr const char* BLOB_CLOSE_USAGE = "Message.writeBlobClose() expects one argument: blob_id (string)";
constexpr const char* APPLY_UPDATE_USAGE =
    "Message.applyBlobUpdate() expects 2 arguments: blob_old (Uint8Array), message_blob_update (Uint8Array)";

// The event payloads of fixed size that read decodes.
constexpr uint64_t DRIVE_STATUS_PAYLOAD_SIZE = 8;  // u32 drive number, u8 status
constexpr uint64_t DRIVE_PAYLOAD_SIZE = 4;         // u32 drive number
constexpr uint64_t ORIGIN_PAYLOAD_SIZE = 1;        // u8 origin
constexpr uint64_t STATUS_OFFSET = 4;
// The six counters a script sees of a CacheINodeInfo, in record order.
constexpr const char* CACHE_STATS_NAMES[] = {"pinned_file_count", "pinned_file_size", "pinned_bytes_on_disk",
                                             "cached_file_count", "cached_file_size", "cached_bytes_on_disk"};

ConstArray<unsigned char> byte_view(const void* record, uint64_t size) {
  return ConstArray<unsigned char>(size, static_cast<const unsigned char*>(record));
}

// A Uint8Array copy of a whole message (the size its header gives).
template <typename M>
Napi::Value message_bytes(Napi::Env env, const M* message) {
  // Null stands for a message that did not fit. Several callers pass a builder's result straight
  // in, so it has to be caught before size_of reads the header.
  if (message == nullptr) throw Napi::Error::New(env, MESSAGE_TOO_LARGE);
  return NapiWriteUint8Array(env, byte_view(message, M::size_of(message)));
}

// At least the size of a message whose texts are these, beside a fixed
// part of at most 64 bytes: each text with its array header, its zero and
// its alignment.
constexpr uint64_t MESSAGE_FIXED_BOUND = 64;
constexpr uint64_t MESSAGE_TEXT_OVERHEAD = 24;

uint64_t texts_size_bound(std::initializer_list<ConstArray<ConstArray<char>>> lists) {
  uint64_t size = MESSAGE_FIXED_BOUND;
  for (ConstArray<ConstArray<char>> texts : lists) {
    // Two texts of 5 and 10 bytes give 64 + (5 + 24) + (10 + 24) = 127. An empty text still counts
    // 24.
    for (uint64_t i = 0; i < texts.size; ++i) size += texts.data[i].size + MESSAGE_TEXT_OVERHEAD;
  }
  return size;
}

// Throws MESSAGE_TOO_LARGE before a builder runs for texts that would not
// fit a message: the builders' size words hold 24 bits.
void refuse_texts_above_limit(Napi::Env env, std::initializer_list<ConstArray<ConstArray<char>>> lists) {
  // A 24-bit size word counts to 16777215. The bound may exceed the real size, so the estimate
  // errs towards refusing.
  refuse_above_record_limit(env, texts_size_bound(lists), "Message");
}

Napi::Value ipc_number(Napi::Env env, double value) { return Napi::Number::New(env, value); }

Napi::Value ipc_text(Napi::Env env, ConstArray<char> value) { return Napi::String::New(env, value.data, value.size); }

// The per-inode cache information object: ino, pin_state and the first
// six counters.
Napi::Value cache_inode_info_object(Napi::Env env, const CacheINodeInfo& info) {
  Napi::Object object = Napi::Object::New(env);
  // The fields are read by offset from the record's byte array, hence the unaligned load. The cast
  // selects the same overload on every platform, since uint64_t is unsigned long on some and
  // unsigned long long on others.
  object.Set("ino", to_napi_value(env, static_cast<unsigned long long>(
                                           load_unaligned<uint64_t>(info.bytes + CacheINodeInfo::INO_OFFSET))));
  object.Set("pin_state", ipc_number(env, info.bytes[CacheINodeInfo::PIN_STATE_OFFSET]));
  Napi::Object stats = Napi::Object::New(env);
  // Names and counters are matched by index alone: counter i lies at STATS_OFFSET + 8 * i, so
  // cached_file_count, with index 3, is read 24 bytes into the counters. Reordering the names
  // would mislabel the values.
  for (size_t i = 0; i < std::size(CACHE_STATS_NAMES); ++i) {
    const auto value = load_unaligned<int64_t>(info.bytes + CacheINodeInfo::STATS_OFFSET + i * sizeof(int64_t));
    stats.Set(CACHE_STATS_NAMES[i], to_napi_value(env, static_cast<long long>(value)));
  }
  object.Set("stats", stats);
  return object;
}

// The payload object of an event, or null for ids and sizes without one.
// Throws RECEIVED_INVALID_DATA for a cache-watch or unsafe-name payload
// that is not a valid record.
Napi::Value event_payload(Napi::Env env, uint8_t event_type, ConstArray<unsigned char> payload) {
  // The records below hold 32-bit fields: read from an aligned copy.
  AlignedBytes aligned(payload);
  ConstArray<unsigned char> bytes = aligned.view();
  // There are two outcomes for a bad payload: one of fixed size with the wrong length leaves the
  // switch by break and yields null, while a bad variable-length record throws. Event types
  // without a case, such as CONFIG_CHANGE, yield null whatever their payload holds.
  switch (event_type) {
    case MOUNT_STATE_CHANGE:
    case DRIVE_CONN_STATE_CHANGE: {
      if (bytes.size != DRIVE_STATUS_PAYLOAD_SIZE) break;
      Napi::Object object = Napi::Object::New(env);
      object.Set("drive_number", ipc_number(env, load_unaligned<uint32_t>(bytes.data)));
      object.Set("status", ipc_number(env, bytes.data[STATUS_OFFSET]));
      return object;
    }
    case LOCAL_PATCH_CHANGE:
    case LOCAL_HEAD_COMMIT: {
      if (bytes.size != DRIVE_PAYLOAD_SIZE) break;
      Napi::Object object = Napi::Object::New(env);
      object.Set("drive_number", ipc_number(env, load_unaligned<uint32_t>(bytes.data)));
      return object;
    }
    case TRANSFERS_CHANGE: {
      if (bytes.size != ORIGIN_PAYLOAD_SIZE) break;
      Napi::Object object = Napi::Object::New(env);
      object.Set("origin", ipc_number(env, bytes.data[0]));
      return object;
    }
    case CACHE_WATCH_UPDATE: {
      const auto* event = reinterpret_cast<const CacheWatchUpdateEvent*>(bytes.data);
      // The size is tested first because is_valid is given a pointer to the whole fixed part,
      // which a shorter payload would not cover.
      if (bytes.size < sizeof(CacheWatchUpdateEvent) || !CacheWatchUpdateEvent::is_valid(event, bytes)) {
        throw Napi::Error::New(env, RECEIVED_INVALID_DATA);
      }
      Napi::Object object = Napi::Object::New(env);
      object.Set("parameter", ipc_number(env, static_cast<int32_t>(event->parameter)));
      object.Set("size", ipc_number(env, event->record_size));
      // infos refers to records inside the aligned copy and may be followed only after the check
      // above. The values are copied into script objects before that copy goes away.
      ConstArray<CacheINodeInfo> infos = event->infos.get();
      Napi::Array list = Napi::Array::New(env, infos.size);
      for (uint64_t i = 0; i < infos.size; ++i) {
        list.Set(static_cast<uint32_t>(i), cache_inode_info_object(env, infos.data[i]));
      }
      object.Set("info", list);
      return object;
    }
    case UNSAFE_NAME_WARNING: {
      const auto* event = reinterpret_cast<const UnsafeNameWarningEvent*>(bytes.data);
      // The order is the same as for the cache-watch record: length, then validity, then fields.
      if (bytes.size < sizeof(UnsafeNameWarningEvent) || !UnsafeNameWarningEvent::is_valid(event, bytes)) {
        throw Napi::Error::New(env, RECEIVED_INVALID_DATA);
      }
      Napi::Object object = Napi::Object::New(env);
      object.Set("drive_number", ipc_number(env, event->drive_number));
      object.Set("op", ipc_text(env, event->texts[UnsafeNameWarningEvent::OP].get()));
      object.Set("basename", ipc_text(env, event->texts[UnsafeNameWarningEvent::BASENAME].get()));
      object.Set("parent_path", ipc_text(env, event->texts[UnsafeNameWarningEvent::PARENT_PATH].get()));
      return object;
    }
    default:
      break;
  }
  return env.Null();
}

// The draft in a typed array, validated, in the holder's aligned bytes;
// null when the bytes are not a valid BlobDraft record.
const BlobDraft* draft_in(const AlignedBytes& holder) {
  // The returned pointer leads into the holder's memory, so the holder has to outlive the draft;
  // passing a temporary would leave the pointer dangling.
  ConstArray<unsigned char> bytes = holder.view();
  if (bytes.size < BlobDraft::FIXED_SIZE) return nullptr;
  const auto* draft = reinterpret_cast<const BlobDraft*>(bytes.data);
  return BlobDraft::is_valid(draft, bytes) ? draft : nullptr;
}

bool arg_is_number(const Napi::CallbackInfo& info, size_t index) { return info[index].IsNumber(); }

}  // namespace

// Reads one host IPC message. The result has type in every case; request_id, code and payload are
// added for an RPC answer, and listener_id, event_type and payload for an event. Other valid types
// come back with type alone, for example { type: 193 } for TYPE_IPC_HOST_ACCEPTED.
Napi::Value message_read(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsTypedArray()) throw Napi::Error::New(env, READER_USAGE);
  // A typed array may start at an odd offset of a larger buffer, so the message is read from an
  // aligned copy.
  AlignedBytes aligned(NapiReadUint8Array(info[0]));
  ConstArray<unsigned char> bytes = aligned.view();
  const auto* message = reinterpret_cast<const Message*>(bytes.data);
  // The header must be present before is_valid can look at it, and the casts to concrete message
  // types below rely on this check having passed.
  if (bytes.size < Message::HEADER_SIZE || !Message::is_valid(message, Message::PROTOCOL_HOST_IPC, bytes)) {
    throw Napi::Error::New(env, INVALID_DATA);
  }
  const uint8_t type = Message::type_of(message);
  Napi::Object result = Napi::Object::New(env);
  result.Set("type", ipc_number(env, type));
  if (type == Message::TYPE_IPC_RPC_RES) {
    const auto* answer = reinterpret_cast<const MessageIPCResRemoteProcedureCall*>(message);
    result.Set("request_id", ipc_number(env, answer->request_id));
    result.Set("code", ipc_number(env, answer->code));
    ConstArray<char> payload = answer->payload.get();
    // Emptiness is tested before the binary flag, so an empty text and an empty byte payload both
    // arrive as null and not as an empty string or array.
    if (payload.size == 0) {
      result.Set("payload", env.Null());
    } else if (answer->binary & 1) {
      result.Set("payload", NapiWriteUint8Array(env, byte_view(payload.data, payload.size)));
    } else {
      result.Set("payload", ipc_text(env, payload));
    }
  } else if (type == Message::TYPE_IPC_EVENT) {
    const auto* event = reinterpret_cast<const MessageIPCEvent*>(message);
    result.Set("listener_id", ipc_number(env, event->listener_id));
    result.Set("event_type", ipc_number(env, event->event_type));
    result.Set("payload", event_payload(env, event->event_type, event->payload.get()));
  }
  return result;
}

Napi::Value message_write_ipc_host_register(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Allocator scratch;
  ConstArray<char> host_name;
  if (info.Length() != 1 || !NapiReadString(&scratch, info[0], &host_name)) {
    throw Napi::Error::New(env, HOST_REGISTER_USAGE);
  }
  OSPath executable = OSPath::get_executable_path(&scratch);
  // The second view borrows from executable, which stays alive until the message is built. The
  // order matters below: texts[0] is the host name and texts[1] the path.
  const ConstArray<char> texts[] = {host_name, ConstArray<char>(executable.size, executable.data)};
  refuse_texts_above_limit(env, {{2, texts}});
  return message_bytes(env, MessageIPCHostRegister::build(&scratch, texts[0], texts[1]));
}

Napi::Value message_write_remote_procedure_call(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Allocator scratch;
  unsigned int request_id = 0;
  ConstArray<ConstArray<char>> argv;
  if (info.Length() != 2 || !from_napi_value(info[0], &request_id) || !info[1].IsArray() ||
      !from_napi_value(&scratch, info[1], &argv)) {
    throw Napi::Error::New(env, RPC_USAGE);
  }
  // argv is the one variable part, so it alone is measured; request_id has a fixed size and falls
  // under the fixed bound.
  refuse_texts_above_limit(env, {argv});
  return message_bytes(env, MessageIPCReqRemoteProcedureCall::build(&scratch, request_id, argv));
}

// The parameter is optional, but a third argument that is present must be a typed array: an
// explicit undefined counts as an argument and is refused.
Napi::Value message_write_ipc_event_add_listener(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Allocator scratch;
  unsigned int event_type = 0;
  unsigned int listener_id = 0;
  if (info.Length() < 2 || info.Length() > 3 || !from_napi_value(info[0], &event_type) ||
      !from_napi_value(info[1], &listener_id) || (info.Length() == 3 && !info[2].IsTypedArray())) {
    throw Napi::Error::New(env, ADD_LISTENER_USAGE);
  }
  ConstArray<unsigned char> parameter;
  if (info.Length() == 3) parameter = NapiReadUint8Array(info[2]);
  if (parameter.size > Message::MAX_SIZE - sizeof(MessageIPCEventAddListener)) {
    throw Napi::Error::New(env, MESSAGE_TOO_LARGE);
  }
  // The message carries the event type as one byte. The members of Event go up to 23, so the mask
  // leaves them as they are.
  return message_bytes(env, MessageIPCEventAddListener::build(&scratch, static_cast<unsigned char>(event_type & 0xFF),
                                                              static_cast<int>(listener_id), parameter));
}

Napi::Value message_write_ipc_event_remove_listener(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  unsigned int listener_id = 0;
  if (info.Length() != 1 || !arg_is_number(info, 0) || !from_napi_value(info[0], &listener_id)) {
    throw Napi::Error::New(env, REMOVE_LISTENER_USAGE);
  }
  // This message has a fixed size, so it lives on the stack without allocator or limit check.
  // Starting from a value-initialized record keeps stray stack bytes out of the copy that goes to
  // the script.
  MessageIPCEventRemoveListener message{};
  MessageIPCEventRemoveListener::build(&message, static_cast<int>(listener_id));
  return message_bytes(env, &message);
}

Napi::Value message_write_connect(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Allocator scratch;
  ConstArray<ConstArray<char>> tokens;
  Hash machine_id;
  ConstArray<char> description;
  ConstArray<char> user_agent;
  if (info.Length() != 4 || !info[0].IsArray() || !from_napi_value(&scratch, info[0], &tokens) ||
      !from_napi_value(info[1], &machine_id) || !NapiReadString(&scratch, info[2], &description) ||
      !NapiReadString(&scratch, info[3], &user_agent)) {
    throw Napi::Error::New(env, CONNECT_USAGE);
  }
  const ConstArray<char> texts[] = {description, user_agent};
  // Both lists count towards one limit: a 100-byte token, a 20-byte description and a 30-byte user
  // agent give 64 + 124 + 44 + 54 = 286.
  refuse_texts_above_limit(env, {tokens, {2, texts}});
  return message_bytes(env, MessageConnectV1_4::build(&scratch, tokens, machine_id, description, user_agent, 0));
}

Napi::Value message_write_request_objects(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsString()) throw Napi::Error::New(env, REQUEST_OBJECTS_USAGE);
  ObjectIdV1 want;
  // A value that is not a string has already been refused with the usage text, so this error means
  // a string that does not parse as an object id.
  if (!from_napi_value(info[0], &want)) throw Napi::Error::New(env, REQUEST_OBJECTS_BAD_ID);
  Allocator scratch;
  // The view covers the single local want, which outlives the build. The request id is generated
  // here and reaches the script only inside the returned bytes.
  return message_bytes(env, MessageReqObjectsV1_5::build(&scratch, ConstArray<ObjectIdV1>(1, &want), {},
                                                         MessageWithTag::generate_request_id()));
}

// The draft is optional and judged by kind alone: a missing second argument, null or any other
// value that is not a typed array gives a message without a draft.
Napi::Value message_write_blob_open(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  BlobId blob_id;
  if (!from_napi_value(info[0], &blob_id)) throw Napi::Error::New(env, BLOB_OPEN_USAGE);
  Allocator scratch;
  if (info.Length() < 2 || !info[1].IsTypedArray()) {
    return message_bytes(env, MessageBlobOpen::build(&scratch, blob_id, nullptr));
  }
  AlignedBytes bytes(NapiReadUint8Array(info[1]));
  const BlobDraft* draft = draft_in(bytes);
  if (draft == nullptr) throw Napi::Error::New(env, INVALID_DATA);
  if (BlobDraft::size_of(draft) > Message::MAX_SIZE - sizeof(MessageBlobOpen) - 8) {
    throw Napi::Error::New(env, MESSAGE_TOO_LARGE);
  }
  return message_bytes(env, MessageBlobOpen::build(&scratch, blob_id, draft));
}

// Builds the message that turns blob_old into blob_new, or returns null when there is nothing to
// change. The counterpart is message_apply_blob_update, which applies such a message to a draft.
Napi::Value message_write_blob_update(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  BlobId blob_id;
  if (!from_napi_value(info[0], &blob_id) || !info[1].IsTypedArray() || !info[2].IsTypedArray()) {
    throw Napi::Error::New(env, BLOB_UPDATE_USAGE);
  }
  AlignedBytes old_bytes(NapiReadUint8Array(info[1]));
  AlignedBytes new_bytes(NapiReadUint8Array(info[2]));
  const BlobDraft* blob_old = draft_in(old_bytes);
  const BlobDraft* blob_new = draft_in(new_bytes);
  // A valid finished draft always carries its finished id.
  if (blob_old == nullptr || blob_new == nullptr) throw Napi::Error::New(env, INVALID_DATA);
  // The update repeats the new draft's chunk ids and upload bits.
  if (BlobDraft::size_of(blob_new) > Message::MAX_SIZE - sizeof(MessageBlobUpdate)) {
    throw Napi::Error::New(env, MESSAGE_TOO_LARGE);
  }
  Allocator scratch;
  const MessageBlobUpdate* message = MessageBlobUpdate::build(&scratch, blob_id, blob_old, blob_new);
  // message_bytes would also catch null, but the no-op test reads message->update first, so the
  // check has to come here.
  if (message == nullptr) throw Napi::Error::New(env, MESSAGE_TOO_LARGE);
  if (BlobUpdate::is_noop(blob_old, &message->update)) return env.Null();
  return message_bytes(env, message);
}

Napi::Value message_write_blob_close(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  BlobId blob_id;
  if (!from_napi_value(info[0], &blob_id)) throw Napi::Error::New(env, BLOB_CLOSE_USAGE);
  // Fixed size and built on the stack, as in message_write_ipc_event_remove_listener.
  MessageBlobClose message{};
  MessageBlobClose::build(&message, blob_id);
  return message_bytes(env, &message);
}

// Applies an update message to an unfinished draft and returns the new draft as a fresh
// Uint8Array. The work is done on copies, so the arrays passed in stay unchanged.
Napi::Value message_apply_blob_update(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!info[0].IsTypedArray() || !info[1].IsTypedArray()) throw Napi::Error::New(env, APPLY_UPDATE_USAGE);
  AlignedBytes old_bytes(NapiReadUint8Array(info[0]));
  AlignedBytes message_bytes_held(NapiReadUint8Array(info[1]));
  const BlobDraft* blob_old = draft_in(old_bytes);
  // A finished draft is refused here, while message_write_blob_update takes finished drafts too.
  if (blob_old == nullptr || BlobDraft::is_finished(blob_old)) throw Napi::Error::New(env, INVALID_DATA);
  ConstArray<unsigned char> bytes = message_bytes_held.view();
  const auto* message = reinterpret_cast<const MessageBlobUpdate*>(bytes.data);
  // Length, validity and type are tested in this order, each relying on the one before. The
  // message must belong to the drive protocol and not to the host IPC protocol that message_read
  // expects.
  if (bytes.size < sizeof(MessageBlobUpdate) ||
      !Message::is_valid(reinterpret_cast<const Message*>(message), Message::PROTOCOL_DRIVE_V1_5, bytes) ||
      Message::type_of(reinterpret_cast<const Message*>(message)) != Message::TYPE_BLOB_UPDATE) {
    throw Napi::Error::New(env, INVALID_DATA);
  }
  Allocator scratch;
  // The result may lie in scratch or in the old bytes, so it is copied out before either goes
  // away.
  const BlobDraft* draft = BlobUpdate::apply_update(&scratch, blob_old, &message->update);
  return NapiWriteUint8Array(env, byte_view(draft, BlobDraft::size_of(draft)));
}
