// The test server's storage of blobs and chunks on disk.
//
// Layout under the root directory:
//   drives/d-<drive>/blob/<blob id>.data    committed blob contents
//   drives/d-<drive>/chunk/<len>-<md5>.data uploaded chunks of drafts
//   tmp/                                    uploads in progress
// <drive> is the drive path with every byte outside letters, digits, '-',
// '.', '_' and '~' percent-encoded, so a drive path never reaches outside its
// directory; the "d-" prefix keeps the root drive (empty path) a real name.
// Object names are the canonical texts (see blob_names.h), so two spellings
// of one id name one file.
//
// Uploads stream into a temporary file and are renamed into place only
// after their length (and, for chunks, their MD5) checked out: a failed or
// cut upload never leaves a partial object behind. Reads go straight from
// the file in pieces; nothing is buffered whole.
//
// Thread safety: any thread may call any method; concurrent uploads of the
// same object are safe (the last complete one wins, with equal content).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "blob_names.h"

namespace test_server {

enum class ObjectKind { BLOB, CHUNK };

// Source of an upload's bytes: returns the count read into out (at most n),
// 0 at the end of the data, or a negative value when reading failed.
using ByteReader = std::function<int64_t(char* out, size_t n)>;

enum class PutResult {
  OK,
  LENGTH_MISMATCH,  // more or fewer bytes than the name or the caller says
  DIGEST_MISMATCH,  // the content does not hash to its name
  READ_FAILED,      // the source failed before its end
  IO_ERROR,         // the disk refused
};

const char* put_result_name(PutResult result);

// What the store learns of content while it streams in.
struct ContentDigest {
  Hash16 first_chunk_md5;  // MD5 of the first 8 MiB (all of a chunk)
  Hash content_hash;       // the blob content hash (JHash over chunk ids)
};

// An object opened for reading; closes its file on destruction.
class StoredObject {
 public:
  StoredObject() = default;
  ~StoredObject();
  StoredObject(const StoredObject&) = delete;
  StoredObject& operator=(const StoredObject&) = delete;

  bool is_open() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  // Reads up to n bytes at offset; the count, or a negative value on error.
  int64_t read_at(uint64_t offset, char* out, size_t n) const;

 private:
  friend class BlobStore;
  int fd_ = -1;
  uint64_t size_ = 0;
};

class BlobStore {
 public:
  explicit BlobStore(std::string root) : root_(std::move(root)) {}
  BlobStore(const BlobStore&) = delete;
  BlobStore& operator=(const BlobStore&) = delete;

  // Creates the directories. False with *error when the disk refuses.
  bool init(std::string* error);

  // The file of an object. name is canonical (a BlobName or ChunkName text).
  std::string object_path(const std::string& drive, ObjectKind kind, const std::string& name) const;
  // Opens an object for reading; out stays closed when it is not stored.
  bool open(const std::string& drive, ObjectKind kind, const std::string& name, StoredObject* out) const;
  bool exists(const std::string& drive, ObjectKind kind, const std::string& name) const;

  // Stores exactly chunk.length bytes from reader, whose MD5 must be chunk.md5.
  PutResult put_chunk(const std::string& drive, const ChunkName& chunk, const ByteReader& reader);
  // Stores a blob from reader. When the id carries a size (main and
  // unhashed ids), the content must have exactly that size; the content of
  // a main id must also hash to the id's hash.
  PutResult put_blob(const std::string& drive, const BlobName& blob, const ByteReader& reader);

 private:
  std::string drive_dir(const std::string& drive) const;
  // Streams reader into a temporary file and renames it to final_path when
  // check (given the byte count and the digests of the content) agrees.
  PutResult put_checked(const std::string& final_path, const ByteReader& reader, int64_t max_bytes,
                        const std::function<PutResult(int64_t, const ContentDigest&)>& check);

  std::string root_;
};

}  // namespace test_server
