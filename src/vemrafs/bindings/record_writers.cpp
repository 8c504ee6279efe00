/*
 * Turns stored records into fresh script objects, or into ArrayBuffers with their raw bytes. A
 * writer creates its object, sets one property after another, and leaves the nested values to the
 * converters of script_values.h and to the small helpers at the top. The embedded local patch is
 * the one part checked here before it is read; otherwise the writers follow a record's pointers
 * without looking, so the validation must have happened before the call.
 */
#include "vemrafs/bindings/record_writers.h"

#include <cstring>

#include "abstract/base/allocator.h"
#include "abstract/types/bit_field.h"
#include "abstract/types/patch_packed.h"
#include "vemrafs/bindings/script_values.h"

namespace {

// Whether uint64_t is unsigned long or unsigned long long depends on the platform; the cast names
// one overload of to_napi_value for both cases.
Napi::Value number(Napi::Env env, uint64_t value) {
  return to_napi_value(env, static_cast<unsigned long long>(value));
}

// The same choice of overload for signed values. Times go through here and not through number(),
// so a negative time keeps its sign.
Napi::Value signed_number(Napi::Env env, int64_t value) { return to_napi_value(env, static_cast<long long>(value)); }

// name -> Uint8Array copy of the value, in the record's order.
Napi::Object xattrs_object(Napi::Env env, ConstArray<Object::XAttr> xattrs) {
  Napi::Object result = Napi::Object::New(env);
  for (const Object::XAttr& xattr : xattrs) {
    result.Set(to_napi_value(env, xattr.first.get()), NapiWriteUint8Array(env, xattr.second.get()));
  }
  return result;
}

// name -> inode number, in the record's order.
Napi::Object entry_inos_object(Napi::Env env, ConstArray<INode::EntryIno> entries) {
  Napi::Object result = Napi::Object::New(env);
  for (const INode::EntryIno& entry : entries) {
    result.Set(to_napi_value(env, entry.first.get()), number(env, static_cast<uint64_t>(entry.second)));
  }
  return result;
}

Napi::Value array_buffer_copy(Napi::Env env, const void* record, uint32_t size) {
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, size);
  // An empty buffer may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (size) std::memcpy(buffer.Data(), record, size);
  return buffer;
}

// The drive's local patch as a Patch object; null without one, or when it
// is in the other stored format or does not lie sound inside the record.
Napi::Value local_patch_value(Napi::Env env, const DriveState* state) {
  if (state->local_patch.is_null()) return env.Null();
  const PatchPacked* packed = state->local_patch.get();
  const auto* record = reinterpret_cast<const unsigned char*>(state);
  const auto* start = reinterpret_cast<const unsigned char*>(packed);
  const uint32_t size = DriveState::size_of(state);
  // The patch has to start behind the fixed part and before the end of the record. In a record of
  // 200 bytes, a patch at offset 160 (past the fixed part) gets a buffer of 200 - 160 = 40 bytes,
  // while one at offset 200 is refused, since nothing of it would lie inside.
  if (start < record + DriveState::FIXED_SIZE || start >= record + size) return env.Null();
  const ConstArray<unsigned char> buffer{static_cast<uint64_t>(record + size - start), start};
  // The size test comes first, so is_v1 is handed the patch only when its whole fixed part lies
  // inside the record.
  if (buffer.size < PatchPacked::FIXED_SIZE || !PatchPacked::is_v1(packed)) return env.Null();
  if (!PatchPacked::is_valid(packed, buffer)) return env.Null();
  // The arena holds the unpacked patch just until the script object has been made from it; the
  // return value is complete before the arena is destroyed.
  Allocator unpacked;
  return to_napi_value(env, patch_unpack(&unpacked, packed));
}

}  // namespace

Napi::Value to_napi_value(Napi::Env env, const INode* inode) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("__size__", number(env, INode::size_of(inode)));
  result.Set("ino", number(env, inode->ino));
  result.Set("parent_ino", number(env, inode->parent_ino));
  result.Set("entry_name", to_napi_value(env, inode->entry_name.get()));
  result.Set("time_last_accessed", signed_number(env, inode->time_last_accessed));
  result.Set("time_content_modified", signed_number(env, inode->time_content_modified));
  result.Set("time_metadata_modified", signed_number(env, inode->time_metadata_modified));
  result.Set("object_base", to_napi_value(env, inode->object_base));
  result.Set("xattrs_nosync", xattrs_object(env, inode->xattrs_nosync.get()));
  result.Set("entries_nosync", entry_inos_object(env, inode->entries_nosync.get()));
  result.Set("entries_to_inos", entry_inos_object(env, inode->entries_to_inos.get()));
  return result;
}

Napi::Value to_napi_value(Napi::Env env, const Object* object) {
  Napi::Object result = Napi::Object::New(env);
  const uint8_t type = Object::type_of(object);
  result.Set("type", Napi::Number::New(env, type));
  result.Set("__size__", number(env, Object::size_of(object)));
  result.Set("executable", Napi::Boolean::New(env, Object::is_executable(object)));
  result.Set("time_created", signed_number(env, object->time_created));
  result.Set("xattrs", xattrs_object(env, object->xattrs.get()));
  // The type code decides how the bytes behind the common fields are read, so the cast to a tree
  // is made only after this test. as_commit does its own check: when it gives null, no further
  // property is set.
  if (type == Object::TYPE_TREE_NODE) {
    Napi::Object entries = Napi::Object::New(env);
    for (const ObjectTree::Entry& entry : static_cast<const ObjectTree*>(object)->entries.get()) {
      entries.Set(to_napi_value(env, entry.first.get()), to_napi_value(env, entry.second));
    }
    result.Set("entries", entries);
  } else if (type == Object::TYPE_FILE_NODE) {
    result.Set("blob_id", to_napi_value(env, ObjectFile::blob_of(object)));
  } else if (const ObjectCommit* commit = as_commit(object)) {
    result.Set("authors", to_napi_value(env, commit->authors.get()));
    result.Set("root", to_napi_value(env, commit->root));
    result.Set("parent", to_napi_value(env, commit->parent));
    result.Set("rename_hints", to_napi_value(env, commit->rename_hints.get()));
  }
  return result;
}

Napi::Value to_napi_value(Napi::Env env, const BlobDraft* draft) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("__size__", number(env, BlobDraft::size_of(draft)));
  result.Set("flags", Napi::Number::New(env, BlobDraft::flags_of(draft)));
  result.Set("file_size", number(env, draft->file_size));
  // finished_blob_id is set for a finished draft only, and left out rather than set to null
  // otherwise. Blob.write tests whether the property is present, so even a null one without
  // FLAG_FINISHED would make it refuse the object.
  if (BlobDraft::is_finished(draft)) {
    BlobId finished;
    // Copying the bytes into a local works wherever the id lies in the record, without relying on
    // its alignment.
    std::memcpy(&finished, draft->finished_blob_id.get(), sizeof(finished));
    result.Set("finished_blob_id", to_napi_value(env, finished));
    return result;
  }
  ConstArray<RelPointer<Hash16>> chunks = draft->chunk_ids.get();
  Napi::Array chunk_ids = Napi::Array::New(env, chunks.size);
  for (uint32_t i = 0; i < chunks.size; i++) {
    // A chunk without an id keeps its place in the array, because a chunk is known by its index:
    // three chunks with the second still unknown become [id, null, id].
    if (chunks[i].is_null()) {
      chunk_ids.Set(i, env.Null());
    } else {
      Hash16 id;
      std::memcpy(&id, chunks[i].get(), sizeof(id));
      chunk_ids.Set(i, to_napi_value(env, id));
    }
  }
  result.Set("chunk_ids", chunk_ids);
  const BitField* bits = draft->chunk_is_uploaded.pointer.get();
  // The length is taken from the bit field, not from the chunk table, and a draft without a bit
  // field gives an empty array. Blob.write accepts the object only if both arrays have the same
  // length.
  const uint32_t count = bits ? bits->count : 0;
  Napi::Array uploaded = Napi::Array::New(env, count);
  for (uint32_t i = 0; i < count; i++) uploaded.Set(i, Napi::Boolean::New(env, (*bits)[i]));
  result.Set("chunk_is_uploaded", uploaded);
  return result;
}

Napi::Value to_napi_value(Napi::Env env, const DriveState* state) {
  Napi::Object result = Napi::Object::New(env);
  result.Set("__size__", number(env, DriveState::size_of(state)));
  result.Set("drive_number", number(env, state->drive_number));
  result.Set("remote_uri", to_napi_value(env, state->remote_uri.get()));
  result.Set("user", to_napi_value(env, state->user.get()));
  result.Set("local_head", to_napi_value(env, state->local_head));
  result.Set("remote_head", to_napi_value(env, state->remote_head));
  result.Set("root_ino", number(env, state->root_ino));
  result.Set("read_only", Napi::Boolean::New(env, (state->flags & DriveState::FLAG_READ_ONLY) != 0));
  // A null here covers both a drive without a patch and a patch that local_patch_value declines to
  // read; script code cannot tell the two apart.
  result.Set("local_patch", local_patch_value(env, state));
  return result;
}

Napi::Value to_napi_value(Napi::Env env, const Token* token) {
  Napi::Object result = Napi::Object::New(env);
  // Read once, so that the encrypted property and the choice of the value member below agree.
  const bool encrypted = Token::is_encrypted(token);
  result.Set("__size__", number(env, Token::size_of(token)));
  result.Set("encrypted", Napi::Boolean::New(env, encrypted));
  result.Set("type", to_napi_value(env, token->type.get()));
  result.Set("uri", to_napi_value(env, token->uri.get()));
  result.Set("time_issued", signed_number(env, token->time_issued));
  result.Set("time_expiry", signed_number(env, token->time_expiry));
  if (encrypted) {
    result.Set("value", to_napi_value(env, token->value.encrypted.secret.get()));
  } else {
    result.Set("value", to_napi_value(env, token->value.plain.get()));
  }
  return result;
}

// The size comes from the record's own header, so the record must be whole: a header that states
// too much would make the copy read past its end.
Napi::Value to_array_buffer_dynamic(Napi::Env env, const INode* inode) {
  return array_buffer_copy(env, inode, INode::size_of(inode));
}

Napi::Value to_array_buffer_dynamic(Napi::Env env, const Object* object) {
  return array_buffer_copy(env, object, Object::size_of(object));
}

// The result is a bare ArrayBuffer. Blob.read takes typed arrays only, so script code has to wrap
// it in a Uint8Array first; the same holds for the Object copy and Object.read.
Napi::Value to_array_buffer_dynamic(Napi::Env env, const BlobDraft* draft) {
  return array_buffer_copy(env, draft, BlobDraft::size_of(draft));
}
