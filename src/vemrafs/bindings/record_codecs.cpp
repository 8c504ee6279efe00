#include "vemrafs/bindings/record_codecs.h"

#include "abstract/base/allocator.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/hash.h"
#include "abstract/types/object.h"
#include "vemrafs/bindings/record_writers.h"
#include "vemrafs/bindings/script_values.h"

namespace {

constexpr const char* BLOB_WRITE_USAGE = "Blob.write() expects one argument: blob (Blob)";
constexpr const char* COMPUTE_FINISHED_USAGE =
    "computeFinishedBlobId() expects two arguments: file_size (number), chunk_ids (ChunkId[])";
constexpr const char* INCORRECT_CHUNK_COUNT = "Incorrect number of chunks";

// The draft builder stops the process on flag bits below FLAG_LOCAL. A
// plain builder makes no upload-name extension, so FLAG_WEB_UPLOAD would
// claim one the record lacks.
constexpr uint8_t WRITABLE_FLAGS = BlobDraft::FLAG_LOCAL | BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED;

constexpr const char* BLOB_TOO_LARGE = "Blob";

// At least the size of an unfinished draft of count chunks, known of them
// with an id: the fixed part, the chunk table, the ids, the uploaded bits,
// and room for the alignment of each part.
uint64_t draft_size_bound(uint64_t count, uint64_t known) {
  return BlobDraft::FIXED_SIZE + 4 * count + 16 * known + count / 8 + 32;
}

// The draft a script object describes, built in allocator; null when the
// object does not describe a valid draft. Throws "Blob is too large" for a
// draft above the record limit, before it is built.
const BlobDraft* build_draft(Allocator* allocator, Napi::Value value) {
  if (!value.IsObject()) return nullptr;
  Napi::Object blob = value.As<Napi::Object>();

  unsigned int flag_word = 0;
  if (blob.Has("flags") && !from_napi_value(blob.Get("flags"), &flag_word)) return nullptr;
  const auto flags = static_cast<uint8_t>(flag_word & 0xFF);
  if ((flags & ~WRITABLE_FLAGS) != 0) return nullptr;

  unsigned long long file_size = 0;
  if (!blob.Has("file_size") || !from_napi_value(blob.Get("file_size"), &file_size)) return nullptr;

  const bool has_finished_id = blob.Has("finished_blob_id");
  if ((flags & BlobDraft::FLAG_FINISHED) || has_finished_id) {
    BlobId finished_id;
    if (!(flags & BlobDraft::FLAG_FINISHED) || !has_finished_id ||
        !from_napi_value(blob.Get("finished_blob_id"), &finished_id)) {
      return nullptr;
    }
    // A finished draft names a committed blob of its own size; anything
    // else is a record no reader accepts (and a draft id stops the
    // builder).
    if (!BlobId::is_committed(finished_id) || BlobId::get_file_size(finished_id) != file_size) return nullptr;
    BlobDraftBuilder builder(allocator, false, {});
    builder.set_flags(flags);
    builder.set_file_size(file_size);
    builder.set_finished_blob_id(finished_id);
    return builder.finish();
  }

  if (!blob.Has("chunk_ids") || !blob.Has("chunk_is_uploaded")) return nullptr;
  Napi::Value ids_value = blob.Get("chunk_ids");
  Napi::Value uploaded_value = blob.Get("chunk_is_uploaded");
  if (!ids_value.IsArray() || !uploaded_value.IsArray()) return nullptr;
  Napi::Array ids = ids_value.As<Napi::Array>();
  Napi::Array uploaded = uploaded_value.As<Napi::Array>();
  // Read once: a getter of an element may change either array.
  const uint32_t count = script_array_length(ids);
  if (count != script_array_length(uploaded) || count != BlobDraft::num_chunks(file_size)) return nullptr;
  refuse_above_record_limit(value.Env(), draft_size_bound(count, 0), BLOB_TOO_LARGE);

  BlobDraftBuilder builder(allocator, false, {});
  builder.set_flags(flags);
  builder.set_file_size(file_size);
  uint64_t known = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Napi::Value id_value = ids.Get(i);
    if (id_value.IsNull()) continue;  // no id yet: the entry stays empty
    Hash16 id;
    if (!from_napi_value(id_value, &id)) return nullptr;
    Napi::Value bit = uploaded.Get(i);
    builder.set_chunk(static_cast<int>(i), id, bit.IsBoolean() && bit.As<Napi::Boolean>().Value());
    known++;
  }
  refuse_above_record_limit(value.Env(), draft_size_bound(count, known), BLOB_TOO_LARGE);
  return builder.finish();
}

}  // namespace

Napi::Value object_read(const Napi::CallbackInfo& info) {
  return read_record<Object>(info, [](Napi::Env env, const Object* object) { return to_napi_value(env, object); });
}

Napi::Value blob_read(const Napi::CallbackInfo& info) {
  return read_record<BlobDraft>(info,
                                [](Napi::Env env, const BlobDraft* draft) { return to_napi_value(env, draft); });
}

Napi::Value blob_write(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Allocator scratch;
  const BlobDraft* draft = build_draft(&scratch, info[0]);
  if (draft == nullptr) throw Napi::Error::New(env, BLOB_WRITE_USAGE);
  return NapiWriteUint8Array(
      env, ConstArray<unsigned char>(BlobDraft::size_of(draft), reinterpret_cast<const unsigned char*>(draft)));
}

Napi::Value blob_compute_finished_blob_id(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Allocator scratch;
  unsigned long long file_size = 0;
  ConstArray<Hash16> chunk_ids;
  if (!from_napi_value(info[0], &file_size) || !from_napi_value(&scratch, info[1], &chunk_ids)) {
    throw Napi::Error::New(env, COMPUTE_FINISHED_USAGE);
  }
  if (chunk_ids.size != BlobDraft::num_chunks(file_size)) throw Napi::Error::New(env, INCORRECT_CHUNK_COUNT);
  refuse_above_record_limit(env, draft_size_bound(chunk_ids.size, chunk_ids.size), BLOB_TOO_LARGE);
  BlobDraftBuilder builder(&scratch, false, {});
  builder.set_flags(BlobDraft::FLAG_FROZEN);
  builder.set_file_size(file_size);
  for (uint64_t i = 0; i < chunk_ids.size; ++i) builder.set_chunk(static_cast<int>(i), chunk_ids.data[i], false);
  return to_napi_value(env, BlobDraft::compute_finished_blob_id(builder.finish()));
}
