// The record codecs of the Node.js module: Object.read, Blob.read,
// Blob.write and Blob.computeFinishedBlobId, and read_record, the one
// reader that every record reader of the module goes through (the status
// readers too): exactly one typed-array argument, the record's validator
// over a copy of the bytes it views, then fresh script values from that
// copy.
//
// Thread safety: the script thread of the environment only; every call
// works in a scratch arena of its own and keeps nothing.
#pragma once

#include <napi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "abstract/base/array.h"
#include "vemrafs/bindings/script_values.h"

// "Expects 1 argument: typed array" and "Invalid data", the two errors of
// every record reader.
inline constexpr const char* READER_USAGE = "Expects 1 argument: typed array";
inline constexpr const char* INVALID_DATA = "Invalid data";

// A copy, at an 8-byte boundary, of the bytes a typed array views: at most
// SCRIPT_RECORD_LIMIT of them, the largest record or message there is.
// Never a view: the conversion after a record's check runs script code (a
// setter on Object.prototype) that may move or free the array's buffer,
// and another thread may change a SharedArrayBuffer at any time; either
// would leave the conversion reading bytes the check never saw. Records
// hold 64-bit fields, read at their own alignment.
class AlignedBytes {
 public:
  explicit AlignedBytes(ConstArray<unsigned char> bytes) {
    const uint64_t size = std::min<uint64_t>(bytes.size, SCRIPT_RECORD_LIMIT);
    copy_.resize((size + 7) / 8);
    if (size) std::memcpy(copy_.data(), bytes.data, size);
    bytes_ = {size, reinterpret_cast<const unsigned char*>(copy_.data())};
  }
  ConstArray<unsigned char> view() const { return bytes_; }

 private:
  ConstArray<unsigned char> bytes_;
  std::vector<uint64_t> copy_;
};

// Reads info's single typed-array argument as a Record: throws READER_USAGE
// unless there is exactly one argument and it is a typed array, and
// INVALID_DATA unless Record::is_valid accepts a copy of the bytes (a
// record too short for its header included); then returns convert(env,
// record) over that copy, which convert's script code cannot reach. convert
// copies every value it takes; nothing is kept.
template <typename Record, typename Convert>
Napi::Value read_record(const Napi::CallbackInfo& info, Convert&& convert) {
  Napi::Env env = info.Env();
  if (info.Length() != 1 || !info[0].IsTypedArray()) throw Napi::Error::New(env, READER_USAGE);
  AlignedBytes bytes(NapiReadUint8Array(info[0]));
  ConstArray<unsigned char> view = bytes.view();
  // Every record starts with a 32-bit size word; below that there is
  // nothing for a validator to look at.
  if (view.size < sizeof(uint32_t)) throw Napi::Error::New(env, INVALID_DATA);
  const auto* record = reinterpret_cast<const Record*>(view.data);
  if (!Record::is_valid(record, view)) throw Napi::Error::New(env, INVALID_DATA);
  return convert(env, record);
}

// Object.read(bytes): the Object record as its DriveDB record object.
Napi::Value object_read(const Napi::CallbackInfo& info);
// Blob.read(bytes): the BlobDraft record as its DriveDB record object.
Napi::Value blob_read(const Napi::CallbackInfo& info);
// Blob.write(blob): a Uint8Array holding the BlobDraft built from a script
// draft object; "Blob.write() expects one argument: blob (Blob)" for
// anything that would not make a valid record.
Napi::Value blob_write(const Napi::CallbackInfo& info);
// Blob.computeFinishedBlobId(file_size, chunk_ids): the text of the
// committed id a draft with these chunks receives once finished.
Napi::Value blob_compute_finished_blob_id(const Napi::CallbackInfo& info);
