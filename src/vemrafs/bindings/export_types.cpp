/*
 * Builds the constants and functions that scripts see on the module's exports object. Static
 * tables pair a member name with a number taken from the core's own constants, and a static_assert
 * after each table compares it with literal numbers, so a changed constant stops the build.
 * export_types runs a small chaining builder over the tables, adds text constants and codec
 * functions, and sets the finished objects on exports. The two name conversions are callbacks that
 * check their arguments, convert through a scratch allocator and return a new script string.
 */
#include "vemrafs/bindings/export_types.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "abstract/base/allocator.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/message.h"
#include "abstract/types/object.h"
#include "abstract/types/object_id.h"
#include "abstract/utils/name_safety.h"
#include "common/event_emitter.h"
#include "common/types/blob_transfer_state.h"
#include "common/types/chunk_state.h"
#include "common/types/drive_connection_state.h"
#include "vemrafs/auth/auth_result.h"
#include "vemrafs/bindings/message_codecs.h"
#include "vemrafs/bindings/record_codecs.h"
#include "vemrafs/bindings/status_readers.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/network/read_request.h"

namespace {

// One numeric member of a code object.
struct Code {
  // The property key as scripts see it. The compile-time checks compare values only, so a
  // misspelled name would still build.
  const char* name;
  uint32_t value;
};

// True when the codes carry exactly the expected values, in order: the
// compile-time tie between a table below and the numbers scripts see.
template <size_t N>
constexpr bool codes_are(const Code (&codes)[N], std::initializer_list<uint32_t> expected) {
  // The length test comes first so that i stays inside the array: without it a longer expected
  // list would index past codes. It also makes a row added without its number fail the build.
  if (expected.size() != N) return false;
  size_t i = 0;
  for (uint32_t value : expected) {
    if (codes[i++].value != value) return false;
  }
  return true;
}

// Scoped enums do not convert to integers by themselves, so a row that names one needs this cast.
template <typename E>
constexpr uint32_t code(E value) {
  return static_cast<uint32_t>(value);
}

constexpr Code OBJECT_TYPES[] = {
    {"TYPE_TREE_NODE", Object::TYPE_TREE_NODE},
    {"TYPE_FILE_NODE", Object::TYPE_FILE_NODE},
    {"TYPE_COMMIT", Object::TYPE_COMMIT},
};
// These are plain numbers and not bits: 48 equals 16 | 32, so a script has to compare for
// equality, since masking a commit with 16 also gives a non-zero result.
static_assert(codes_are(OBJECT_TYPES, {16, 32, 48}));

// FLAG_WEB_UPLOAD (128) is the desktop application's own; it has no member.
constexpr Code BLOB_FLAGS[] = {
    {"FLAG_LOCAL", BlobDraft::FLAG_LOCAL},
    {"FLAG_FROZEN", BlobDraft::FLAG_FROZEN},
    {"FLAG_FINISHED", BlobDraft::FLAG_FINISHED},
};
// Here every value is a single bit, so flags can be combined in one number and tested one by one:
// local and finished together give 16 | 64 = 80.
static_assert(codes_are(BLOB_FLAGS, {16, 32, 64}));
// The chunk size is 8 * 1024 * 1024 bytes. It has its own check because export_types sets it by
// hand and not from a table.
static_assert(BlobDraft::CHUNK_SIZE == 8388608);

constexpr Code MOUNT_STATES[] = {
    {"MOUNTING", MountStatus::MOUNTING},
    {"MOUNTED", MountStatus::MOUNTED},
    {"UNMOUNTING", MountStatus::UNMOUNTING},
    {"UNMOUNTED", MountStatus::UNMOUNTED},
    {"MOUNT_FAILED", MountStatus::MOUNT_FAILED},
    {"NOT_INSTALLED", MountStatus::NOT_INSTALLED},
};
static_assert(codes_are(MOUNT_STATES, {1, 2, 3, 4, 5, 6}));

constexpr Code DRIVE_CONNECTION_STATES[] = {
    {"INITIAL", DriveConnectionState::INITIAL},
    {"PENDING_AUTH", DriveConnectionState::PENDING_AUTH},
    {"CONNECTING", DriveConnectionState::CONNECTING},
    {"DISCONNECTING", DriveConnectionState::DISCONNECTING},
    {"HANDSHAKE", DriveConnectionState::HANDSHAKE},
    {"IDLE", DriveConnectionState::IDLE},
    {"PULLING", DriveConnectionState::PULLING},
    {"PUSHING", DriveConnectionState::PUSHING},
    {"CONNECTION_TEMP_LOST", DriveConnectionState::CONNECTION_TEMP_LOST},
    {"ERROR_AUTH", DriveConnectionState::ERROR_AUTH},
    {"ERROR_NETWORK", DriveConnectionState::ERROR_NETWORK},
    {"ERROR_FATAL", DriveConnectionState::ERROR_FATAL},
};
// The comparison goes by position, so the list follows the rows and not numeric order: ERROR_AUTH
// is 12 and stands before ERROR_NETWORK, which is 11. The numbers 9 and 10 have no member.
static_assert(codes_are(DRIVE_CONNECTION_STATES, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 11, 13}));

constexpr Code AUTH_RESULTS[] = {
    {"SUCCESS", code(AuthResult::SUCCESS)},
    {"ERR_NO_TOKEN", code(AuthResult::ERR_NO_TOKEN)},
    {"ERR_INVALID_REQUEST", code(AuthResult::ERR_INVALID_REQUEST)},
    {"ERR_HTTP_ABORTED", code(AuthResult::ERR_HTTP_ABORTED)},
    {"ERR_HTTP_NETWORK_FAILED", code(AuthResult::ERR_HTTP_NETWORK_FAILED)},
    {"ERR_HTTP_STATUS_CODE_WRONG", code(AuthResult::ERR_HTTP_STATUS_CODE_WRONG)},
    {"ERR_INVALID_RESPONSE", code(AuthResult::ERR_INVALID_RESPONSE)},
    {"ERR_NO_SUPPORTED_SCHEMES", code(AuthResult::ERR_NO_SUPPORTED_SCHEMES)},
    {"ERR_INVALID_SCHEME", code(AuthResult::ERR_INVALID_SCHEME)},
    {"ERR_PERMISSION_DENIED", code(AuthResult::ERR_PERMISSION_DENIED)},
    {"ERR_DATABASE", code(AuthResult::ERR_DATABASE)},
    {"ERR_INVALID_TOKEN", code(AuthResult::ERR_INVALID_TOKEN)},
};
static_assert(codes_are(AUTH_RESULTS, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

// REPLACING (6) and ERR_FINISH_REFUSED (10) are the daemon's own.
constexpr Code BLOB_TRANSFER_STATES[] = {
    {"NOT_OPEN", BlobTransferState::NOT_OPEN},
    {"OPENING", BlobTransferState::OPENING},
    {"SENDING_UPDATE", BlobTransferState::SENDING_UPDATE},
    {"SYNCED", BlobTransferState::SYNCED},
    {"FINISHED", BlobTransferState::FINISHED},
    {"ERR_CACHE_FILE", BlobTransferState::ERR_CACHE_FILE},
};
static_assert(codes_are(BLOB_TRANSFER_STATES, {1, 2, 3, 4, 5, 9}));

constexpr Code REQUEST_STATUSES[] = {
    {"INITIAL", code(RequestStatus::INITIAL)},
    {"PEER_UPLOAD_PENDING", code(RequestStatus::PEER_UPLOAD_PENDING)},
    {"QUEUED", code(RequestStatus::QUEUED)},
    {"ACTIVE", code(RequestStatus::ACTIVE)},
    {"SUCCESS", code(RequestStatus::SUCCESS)},
    {"ERR", code(RequestStatus::ERR)},
    {"ERR_STALE_INO", code(RequestStatus::ERR_STALE_INO)},
    {"ERR_TIMED_OUT", code(RequestStatus::ERR_TIMED_OUT)},
    {"ERR_HTTP_NETWORK_FAILED", code(RequestStatus::ERR_HTTP_NETWORK_FAILED)},
    {"ERR_HTTP_ABORTED", code(RequestStatus::ERR_HTTP_ABORTED)},
    {"ERR_HTTP_STATUS_CODE_WRONG", code(RequestStatus::ERR_HTTP_STATUS_CODE_WRONG)},
    {"ERR_HTTP_CONTENT_WRONG", code(RequestStatus::ERR_HTTP_CONTENT_WRONG)},
    {"ERR_CACHE_FILE_OPEN", code(RequestStatus::ERR_CACHE_FILE_OPEN)},
    {"ERR_CACHE_FILE_WRITE", code(RequestStatus::ERR_CACHE_FILE_WRITE)},
    {"ERR_PEER", code(RequestStatus::ERR_PEER)},
    {"ERR_DRIVE_CONN_OFFLINE", code(RequestStatus::ERR_DRIVE_CONN_OFFLINE)},
};
// ERR_STALE_INO is 7 and comes before ERR_TIMED_OUT, which is 6, and no row has 11. The errors
// start at 5, directly after SUCCESS with 4.
static_assert(codes_are(REQUEST_STATUSES, {0, 1, 2, 3, 4, 5, 7, 6, 8, 9, 10, 12, 13, 14, 15, 16}));

constexpr Code CHUNK_STATES[] = {
    {"DIRTY", code(ChunkState::DIRTY)},
    {"READY_TO_HASH", code(ChunkState::READY_TO_HASH)},
    {"HASHING", code(ChunkState::HASHING)},
    {"READY_TO_PRESIGN", code(ChunkState::READY_TO_PRESIGN)},
    {"PRESIGNING", code(ChunkState::PRESIGNING)},
    {"READY_TO_UPLOAD", code(ChunkState::READY_TO_UPLOAD)},
    {"UPLOADING", code(ChunkState::UPLOADING)},
    {"UPLOAD_DONE", code(ChunkState::UPLOAD_DONE)},
    {"UPLOAD_FAILED", code(ChunkState::UPLOAD_FAILED)},
    {"FETCHING_FOR_UPLOAD", code(ChunkState::FETCHING_FOR_UPLOAD)},
};
static_assert(codes_are(CHUNK_STATES, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

// The ids scripts may listen to; the daemon's internal ones have no member.
constexpr Code EVENTS[] = {
    {"CONFIG_CHANGE", CONFIG_CHANGE},
    {"MOUNT_STATE_CHANGE", MOUNT_STATE_CHANGE},
    {"LOCAL_PATCH_CHANGE", LOCAL_PATCH_CHANGE},
    {"LOCAL_HEAD_COMMIT", LOCAL_HEAD_COMMIT},
    {"TRANSFERS_CHANGE", TRANSFERS_CHANGE},
    {"DRIVE_CONN_STATE_CHANGE", DRIVE_CONN_STATE_CHANGE},
    {"DRIVE_CONN_PEER_CHANGE", DRIVE_CONN_PEER_CHANGE},
    {"DOWNLOADER_UPDATE", DOWNLOADER_UPDATE},
    {"READ_REQUEST_START", READ_REQUEST_START},
    {"READ_REQUEST_CHANGE", READ_REQUEST_CHANGE},
    {"READ_AHEAD_CANCEL", READ_AHEAD_CANCEL},
    {"AUTH_TOKEN_CHANGE", AUTH_TOKEN_CHANGE},
    {"AUTH_TOKEN_USED", AUTH_TOKEN_USED},
    {"PINS_CHANGE", PINS_CHANGE},
    {"CACHE_WATCH_UPDATE", CACHE_WATCH_UPDATE},
    {"UNSAFE_NAME_WARNING", UNSAFE_NAME_WARNING},
};
// The ids run from 1 to 13 and then jump to 20, 21 and 23. All of them fit the single byte to
// which message_write_ipc_event_add_listener reduces an event type; an id above 255 would not
// survive that.
static_assert(codes_are(EVENTS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 20, 21, 23}));

constexpr Code MESSAGE_DRIVE_TYPES[] = {
    {"TYPE_CONNECT", Message::TYPE_CONNECT},
    {"TYPE_CONNECT_RESPONSE", Message::TYPE_CONNECT_RESPONSE},
    {"TYPE_HEAD", Message::TYPE_HEAD},
    {"TYPE_SET_HEAD", Message::TYPE_SET_HEAD},
    {"TYPE_SET_HEAD_ERR", Message::TYPE_SET_HEAD_ERR},
    {"TYPE_REQ_OBJECTS", Message::TYPE_REQ_OBJECTS},
    {"TYPE_OBJECT", Message::TYPE_OBJECT},
    {"TYPE_MULTI_OBJECT", Message::TYPE_MULTI_OBJECT},
    {"TYPE_BLOB_OPEN", Message::TYPE_BLOB_OPEN},
    {"TYPE_BLOB_UPDATE", Message::TYPE_BLOB_UPDATE},
    {"TYPE_BLOB_CLOSE", Message::TYPE_BLOB_CLOSE},
    {"TYPE_BLOB_ERR", Message::TYPE_BLOB_ERR},
};
// TYPE_MULTI_OBJECT is 17 but sits beside TYPE_OBJECT, so the expected list steps from 7 to 17 and
// back to 8. No member has 9.
static_assert(codes_are(MESSAGE_DRIVE_TYPES, {1, 2, 3, 4, 5, 6, 7, 17, 8, 10, 11, 12}));

constexpr Code MESSAGE_IPC_TYPES[] = {
    {"TYPE_IPC_HOST_ACCEPTED", Message::TYPE_IPC_HOST_ACCEPTED},
    {"TYPE_IPC_RPC_RES", Message::TYPE_IPC_RPC_RES},
    {"TYPE_IPC_EVENT", Message::TYPE_IPC_EVENT},
};
// These three share the Message object with the table above, so their names must differ from
// those: a repeated name would overwrite the earlier member.
static_assert(codes_are(MESSAGE_IPC_TYPES, {193, 195, 198}));

constexpr Code CONNECT_RESPONSES[] = {
    {"SUCCESS", MessageConnectResponse::SUCCESS},
    {"ERR_DRIVE_UNAVAILABLE", MessageConnectResponse::ERR_DRIVE_UNAVAILABLE},
    {"ERR_ALREADY_CONNECTED", MessageConnectResponse::ERR_ALREADY_CONNECTED},
    {"ERR_ACCESS_DENIED", MessageConnectResponse::ERR_ACCESS_DENIED},
    {"ERR_TOKEN_INVALID", MessageConnectResponse::ERR_TOKEN_INVALID},
    {"ERR_TOKEN_EXPIRED", MessageConnectResponse::ERR_TOKEN_EXPIRED},
    {"ERR_INVALID_REAUTH", MessageConnectResponse::ERR_INVALID_REAUTH},
    {"ERR_INVALID_REQUEST", MessageConnectResponse::ERR_INVALID_REQUEST},
    {"ERR_FEATURE_NOT_SUPPORTED", MessageConnectResponse::ERR_FEATURE_NOT_SUPPORTED},
};
static_assert(codes_are(CONNECT_RESPONSES, {0, 1, 2, 3, 4, 5, 6, 7, 8}));

constexpr Code BLOB_ERRORS[] = {
    {"NOT_FOUND", MessageBlobError::NOT_FOUND},
    {"NOT_OPEN", MessageBlobError::NOT_OPEN},
    {"ALREADY_OPEN", MessageBlobError::ALREADY_OPEN},
    {"BLOB_IS_COMMITTED", MessageBlobError::BLOB_IS_COMMITTED},
    {"BLOB_IS_FROZEN", MessageBlobError::BLOB_IS_FROZEN},
    {"NOT_OWNER", MessageBlobError::NOT_OWNER},
    {"INVALID_UPDATE", MessageBlobError::INVALID_UPDATE},
    {"SERVER_ERROR", MessageBlobError::SERVER_ERROR},
};
static_assert(codes_are(BLOB_ERRORS, {1, 2, 3, 4, 5, 6, 7, 8}));

constexpr Code NAME_SAFETIES[] = {
    {"UNICODE", code(NameSafety::UNICODE)},
    {"MACOS", code(NameSafety::MACOS)},
    {"WINDOWS", code(NameSafety::WINDOWS)},
    {"ALL", code(NameSafety::ALL)},
};
// The levels must stay contiguous with ALL as the highest: name_unsafe_to_safe_script accepts any
// number up to ALL and casts it to NameSafety without looking it up.
static_assert(codes_are(NAME_SAFETIES, {0, 1, 2, 3}));

constexpr const char* NAME_UNSAFE_TO_SAFE_USAGE =
    "nameUnsafeToSafe() expects two arguments: name_unsafe (string), name_safety (NameSafety)";
constexpr const char* NAME_SAFETY_RANGE =
    "name_safety must be one of: NameSafety.UNICODE, NameSafety.MACOS, NameSafety.WINDOWS, NameSafety.ALL";
constexpr const char* NAME_SAFE_TO_UNSAFE_USAGE = "nameSafeToUnsafe() expects one argument: name_safe (string)";

// A builder of one code object: members are created in the order of the
// calls, so a script listing the keys sees that order.
class Members {
 public:
  // The object is a handle that belongs to the handle scope open at construction, so a builder has
  // to stay local to one call and must not be kept beyond it.
  explicit Members(Napi::Env env) : env_(env), object_(Napi::Object::New(env)) {}

  // N is deduced from the table, so no length is passed. Returning the builder itself lets calls
  // be chained, and a second call appends its table after the first.
  template <size_t N>
  Members& codes(const Code (&table)[N]) {
    for (const Code& entry : table) object_.Set(entry.name, Napi::Number::New(env_, entry.value));
    return *this;
  }
  Members& function(const char* name, Napi::Function::Callback callback) {
    object_.Set(name, Napi::Function::New(env_, callback, name));
    return *this;
  }
  // Takes the length from the view, so the text needs no terminating zero. The new string copies
  // the bytes, and the memory behind value may be released afterwards.
  Members& text(const char* name, ConstArray<char> value) {
    object_.Set(name, Napi::String::New(env_, value.data, value.size));
    return *this;
  }
  // Hands out the handle and not a copy, so members set through it and members added later by the
  // builder end up in the same object.
  Napi::Object object() const { return object_; }

 private:
  Napi::Env env_;
  Napi::Object object_;
};

// The cast does not convert, so callers test IsString first. The result is a UTF-8 copy that no
// longer depends on the script value.
std::string script_text_of(Napi::Value value) { return value.As<Napi::String>().Utf8Value(); }

// Borrows the bytes of text, so the string must outlive the view. Both callers hold it in a named
// local until they return.
ConstArray<char> text_view_of(const std::string& text) { return ConstArray<char>(text.size(), text.data()); }

// Checks the argument kinds, then the level, and only then copies the name and converts it.
// Arguments after the second are ignored.
Napi::Value name_unsafe_to_safe_script(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsNumber()) {
    throw Napi::Error::New(env, NAME_UNSAFE_TO_SAFE_USAGE);
  }
  // Node-API's uint32 conversion drops the fraction and wraps modulo 2^32
  // (-1 becomes 4294967295).
  const uint32_t level = info[1].As<Napi::Number>().Uint32Value();
  // One upper bound is enough because level is unsigned: with ALL equal to 3, an input of -1 has
  // become 4294967295 and is refused, 4 is refused, and 2.7 has become 2 and means WINDOWS.
  if (level > code(NameSafety::ALL)) throw Napi::Error::New(env, NAME_SAFETY_RANGE);
  const std::string name = script_text_of(info[0]);
  // The converted text may lie in scratch or in name; both live until the function returns, after
  // the script string has taken its own copy.
  Allocator scratch;
  ConstArray<char> safe = name_unsafe_to_safe(&scratch, text_view_of(name), static_cast<NameSafety>(level));
  return Napi::String::New(env, safe.data, safe.size);
}

// Decodes in two steps: name_safe_to_unsafe undoes the escapes, and its result passes through the
// opposite conversion at the UNICODE level before it becomes a script string. The returned text
// can therefore still contain escapes.
Napi::Value name_safe_to_unsafe_script(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) throw Napi::Error::New(env, NAME_SAFE_TO_UNSAFE_USAGE);
  const std::string name = script_text_of(info[0]);
  Allocator scratch;
  ConstArray<char> unsafe = name_safe_to_unsafe(&scratch, text_view_of(name));
  // A script string carries only valid text: whatever the decoding made
  // that is not is escaped again, and nothing else.
  ConstArray<char> text = name_unsafe_to_safe(&scratch, unsafe, NameSafety::UNICODE);
  return Napi::String::New(env, text.data, text.size);
}

}  // namespace

void export_types(Napi::Env env, Napi::Object exports) {
  Allocator scratch;

  exports.Set("Object", Members(env)
                            .codes(OBJECT_TYPES)
                            .text("OBJECT_NONE", ObjectIdV1::to_string(&scratch, OBJECT_NONE))
                            .function("read", object_read)
                            .object());

  // This object needs a named builder: CHUNK_SIZE is neither in a table nor a text, so the chain
  // is interrupted to set it on the object directly. It lands between BLOB_NONE and
  // computeFinishedBlobId in the key order.
  Members blob(env);
  blob.codes(BLOB_FLAGS).text("BLOB_NONE", BlobId::to_string(&scratch, BLOB_NONE));
  blob.object().Set("CHUNK_SIZE", Napi::Number::New(env, static_cast<double>(BlobDraft::CHUNK_SIZE)));
  blob.function("computeFinishedBlobId", blob_compute_finished_blob_id)
      .function("read", blob_read)
      .function("write", blob_write);
  exports.Set("Blob", blob.object());

  exports.Set("MountState", Members(env).codes(MOUNT_STATES).function("read", mount_state_read).object());
  exports.Set("DriveConnectionState", Members(env).codes(DRIVE_CONNECTION_STATES).object());
  exports.Set("AuthResult", Members(env).codes(AUTH_RESULTS).object());
  exports.Set("BlobTransferState", Members(env).codes(BLOB_TRANSFER_STATES).object());
  // Member names repeat across the objects with different numbers, so they mean something only
  // together with their object: SUCCESS is 4 here but 0 in AuthResult and MessageConnectResponse.
  exports.Set("RequestStatus", Members(env).codes(REQUEST_STATUSES).object());
  exports.Set("ChunkState", Members(env).codes(CHUNK_STATES).object());
  exports.Set("NetworkState", Members(env).function("read", network_state_read).object());
  exports.Set("BasicNetworkState", Members(env).function("read", basic_network_state_read).object());
  exports.Set("Event", Members(env).codes(EVENTS).object());

  // Codes of both protocols meet in this object, but the functions differ in what they take: read
  // accepts messages of the host IPC protocol, while applyBlobUpdate expects one of the drive
  // protocol.
  exports.Set("Message", Members(env)
                             .codes(MESSAGE_DRIVE_TYPES)
                             .function("read", message_read)
                             .function("writeConnect", message_write_connect)
                             .function("writeBlobOpen", message_write_blob_open)
                             .function("writeBlobUpdate", message_write_blob_update)
                             .function("writeBlobClose", message_write_blob_close)
                             .function("applyBlobUpdate", message_apply_blob_update)
                             .codes(MESSAGE_IPC_TYPES)
                             .function("writeRequestObjects", message_write_request_objects)
                             .function("writeIPCHostRegister", message_write_ipc_host_register)
                             .function("writeRemoteProcedureCall", message_write_remote_procedure_call)
                             .function("writeIPCEventAddListener", message_write_ipc_event_add_listener)
                             .function("writeIPCEventRemoveListener", message_write_ipc_event_remove_listener)
                             .text("PROTOCOL", Message::protocol_to_string(Message::PROTOCOL_HOST_IPC))
                             .object());

  exports.Set("MessageConnectResponse", Members(env).codes(CONNECT_RESPONSES).object());
  exports.Set("MessageBlobError", Members(env).codes(BLOB_ERRORS).object());
  exports.Set("NameSafety", Members(env).codes(NAME_SAFETIES).object());
  // The two conversions go on exports directly and not into an object. The last argument is the
  // function's own name, which shows in stack traces.
  exports.Set("nameUnsafeToSafe", Napi::Function::New(env, name_unsafe_to_safe_script, "nameUnsafeToSafe"));
  exports.Set("nameSafeToUnsafe", Napi::Function::New(env, name_safe_to_unsafe_script, "nameSafeToUnsafe"));
}
