// The reading methods of DriveDB: globals, drives, tokens, and the lookups
// of objects, blobs and inodes with their references and raw copies. Each
// works under the read transaction protocol (drive_db_wrap.h) and copies
// every record into script values before the transaction ends.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "abstract/base/allocator.h"
#include "abstract/base/defer.h"
#include "abstract/crypto/machine_key.h"
#include "abstract/types/token.h"
#include "common/db/drive_db_iterators.h"
#include "common/db/token_rows.h"
#include "common/os/machine.h"
#include "vemrafs/bindings/drive_db_wrap.h"
#include "vemrafs/bindings/record_writers.h"
#include "vemrafs/bindings/script_values.h"

namespace {

constexpr const char* OBJECT_ID_KIND = "ObjectId string";
constexpr const char* BLOB_ID_KIND = "BlobId string";
constexpr const char* NUMBER_KIND = "number";

// The one argument of a lookup, read by its script-value reader; anything
// else (none, more than one, another form) throws the method's argument
// text.
template <typename T>
T one_argument(const Napi::CallbackInfo& info, const char* method, const char* name, const char* kind) {
  T value{};
  if (info.Length() != 1 || !from_napi_value(info[0], &value)) {
    throw argument_error(info.Env(), method, name, kind);
  }
  return value;
}

// A draft id argument; a committed id throws the method's committed-blob
// text (the database keeps no committed blob records for lookups).
BlobId draft_argument(const Napi::CallbackInfo& info, const char* method) {
  const BlobId id = one_argument<BlobId>(info, method, "blob_id", BLOB_ID_KIND);
  if (BlobId::is_committed(id)) {
    throw Napi::Error::New(info.Env(), std::string(method) +
                                           "() was provided with a committed blob (we don't store those in the DB)");
  }
  return id;
}

// Every duplicate under key in a reference table, as an array of object id
// texts; the iterator is closed at every exit.
template <typename Table, typename Key>
Napi::Value referrers(Napi::Env env, DriveDB::Txn read, const Key& key, const char* open_failure) {
  DriveDBRefsIterator<Table, Key, ObjectIdV1> refs;
  if (!refs.open(read, key)) throw Napi::Error::New(env, open_failure);
  Napi::Array result = Napi::Array::New(env);
  uint32_t count = 0;
  while (const void* value = refs.next()) {
    ObjectIdV1 referrer;
    std::memcpy(&referrer, value, sizeof(referrer));
    result.Set(count++, to_napi_value(env, referrer));
  }
  refs.close();
  return result;
}

// Overwrites everything the allocator has handed out: its buffer and every
// heap block.
void wipe(Allocator* allocator) {
  if (allocator->buffer_begin) {
    OPENSSL_cleanse(allocator->buffer_begin, static_cast<size_t>(allocator->buffer_end - allocator->buffer_begin));
  }
  for (Allocator::HeapNode* node = allocator->heap_last; node; node = node->next) {
    OPENSSL_cleanse(node->data, node->size);
  }
}

// The script object of one stored token: decrypted with this machine's key
// where that works, else the stored record as it is. The key, the decrypted
// value and the rebuilt record are wiped when the step ends, by any path.
Napi::Value token_value(Napi::Env env, DriveDB::Txn read, const Token* stored, const Hash& fingerprint) {
  if (!Token::is_encrypted(stored)) return to_napi_value(env, stored);
  ConstArray<unsigned char> seed;
  if (!DriveDB::get_machine_seed(read, &seed)) return to_napi_value(env, stored);
  Hash key = compute_machine_key(seed, fingerprint);
  AllocatorFixed<1024> plain;
  DEFER {
    OPENSSL_cleanse(&key, sizeof(key));
    wipe(&plain);
  };
  ConstArray<char> value;
  if (!Token::get_value(stored, &plain, &value, &key)) return to_napi_value(env, stored);
  TokenBuilder builder(&plain);
  builder.set_time_issued(stored->time_issued);
  builder.set_time_expiry(stored->time_expiry);
  builder.set_type(stored->type.get());
  builder.set_uri(stored->uri.get());
  builder.set_value_plain(value);
  return to_napi_value(env, builder.finish());
}

}  // namespace

Napi::Value DriveDBWrap::getGlobals(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return with_read_txn(env, "DriveDB.getGlobals", [&](DriveDB::Txn read) -> Napi::Value {
    uint64_t next_ino = 0;
    if (!DriveDB::get_next_ino(read, &next_ino)) next_ino = 0;
    Hash machine_id{};
    if (!DriveDB::get_machine_id(read, &machine_id)) machine_id = HASH_NONE;
    uint16_t port = 0;
    ConstArray<char> subprotocol;
    const bool has_ipc = DriveDB::get_ipc_address(read, &port, &subprotocol);
    ConstArray<char> host_executable;
    const bool has_host = DriveDB::get_host_executable(read, &host_executable);

    Napi::Object globals = Napi::Object::New(env);
    globals.Set("next_ino", to_napi_value(env, static_cast<unsigned long long>(next_ino)));
    globals.Set("machine_id", to_napi_value(env, machine_id));
    globals.Set("ipc_port", has_ipc ? Napi::Value(Napi::Number::New(env, port)) : env.Null());
    globals.Set("ipc_subprotocol", has_ipc ? to_napi_value(env, subprotocol) : env.Null());
    globals.Set("host_executable", has_host ? to_napi_value(env, host_executable) : env.Null());
    return globals;
  });
}

Napi::Value DriveDBWrap::getAllDrives(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.getAllDrives";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    // Strict: one malformed record fails the whole call rather than hiding
    // that drive from the list.
    Allocator allocator;
    ConstArray<const DriveState*> drives;
    uint32_t malformed_drive = 0;
    if (!DriveDB::lookup_all_drives_strict(read, &allocator, &drives, &malformed_drive)) {
      throw operation_error(env, method);
    }
    Napi::Array result = Napi::Array::New(env, drives.size);
    for (uint32_t i = 0; i < drives.size; i++) result.Set(i, to_napi_value(env, drives[i]));
    return result;
  });
}

Napi::Value DriveDBWrap::getAllTokens(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.getAllTokens";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    Allocator allocator;
    Array<const Token*> tokens;
    if (!TokenRows::lookup_all(read, &allocator, &tokens)) throw operation_error(env, method);
    // The machine does not change during one call; the seed is read anew
    // for every encrypted token.
    Hash fingerprint{};
    bool has_fingerprint = false;
    Napi::Array result = Napi::Array::New(env, tokens.size);
    for (uint32_t i = 0; i < tokens.size; i++) {
      if (Token::is_encrypted(tokens[i]) && !has_fingerprint) {
        fingerprint = get_machine_fingerprint();
        has_fingerprint = true;
      }
      result.Set(i, token_value(env, read, tokens[i], fingerprint));
    }
    return result;
  });
}

Napi::Value DriveDBWrap::lookupDrive(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.lookupDrive";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    const auto drive = one_argument<unsigned int>(info, method, "drive_number", NUMBER_KIND);
    Allocator copies;
    const DriveState* state = DriveDB::lookup_drive(read, drive, &copies);
    return state ? to_napi_value(env, state) : env.Null();
  });
}

Napi::Value DriveDBWrap::lookupObject(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.lookupObject";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    const auto id = one_argument<ObjectIdV1>(info, method, "object_id", OBJECT_ID_KIND);
    Allocator copies;
    const Object* object = DriveDB::lookup_object(read, id, &copies);
    return object ? to_napi_value(env, object) : env.Null();
  });
}

Napi::Value DriveDBWrap::lookupObjectRaw(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.lookupObjectRaw";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    const auto id = one_argument<ObjectIdV1>(info, method, "object_id", OBJECT_ID_KIND);
    Allocator copies;
    const Object* object = DriveDB::lookup_object(read, id, &copies);
    return object ? to_array_buffer_dynamic(env, object) : env.Null();
  });
}

Napi::Value DriveDBWrap::lookupObjectRefs(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.lookupObjectRefs";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    const auto id = one_argument<ObjectIdV1>(info, method, "object_id", OBJECT_ID_KIND);
    return referrers<DriveDBObjectRefsIterator>(env, read, id, "DriveDBObjectRefsIterator::open() failed");
  });
}

Napi::Value DriveDBWrap::lookupBlob(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.lookupBlob";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    const BlobId id = draft_argument(info, method);
    Allocator copies;
    const BlobDraft* draft = DriveDB::lookup_blob_draft(read, id, &copies);
    return draft ? to_napi_value(env, draft) : env.Null();
  });
}

Napi::Value DriveDBWrap::lookupBlobRaw(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.lookupBlobRaw";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    const BlobId id = draft_argument(info, method);
    Allocator copies;
    const BlobDraft* draft = DriveDB::lookup_blob_draft(read, id, &copies);
    return draft ? to_array_buffer_dynamic(env, draft) : env.Null();
  });
}

Napi::Value DriveDBWrap::lookupBlobRefs(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.lookupBlobRefs";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    // Committed ids too: their file objects are what a script asks for.
    const auto id = one_argument<BlobId>(info, method, "blob_id", BLOB_ID_KIND);
    return referrers<DriveDBBlobRefsIterator>(env, read, id, "DriveDBBlobRefsIterator::open() failed");
  });
}

Napi::Value DriveDBWrap::lookupInode(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.lookupInode";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    const auto ino = one_argument<unsigned long long>(info, method, "ino", NUMBER_KIND);
    Allocator copies;
    const INode* inode = DriveDB::lookup_inode(read, ino, &copies);
    return inode ? to_napi_value(env, inode) : env.Null();
  });
}

Napi::Value DriveDBWrap::lookupInodeRaw(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  const char* method = "DriveDB.lookupInodeRaw";
  return with_read_txn(env, method, [&](DriveDB::Txn read) -> Napi::Value {
    const auto ino = one_argument<unsigned long long>(info, method, "ino", NUMBER_KIND);
    Allocator copies;
    const INode* inode = DriveDB::lookup_inode(read, ino, &copies);
    return inode ? to_array_buffer_dynamic(env, inode) : env.Null();
  });
}
