/*
 * Stores blobs and chunks as files and checks their content while it streams in. An upload names
 * its target path and brings a check: put_checked writes the bytes to a temporary file while
 * ContentHasher digests the same pieces, then asks the check for a verdict and renames the file
 * into place on OK. Chunk and blob uploads differ in that check and in their size limit. Reading
 * goes through StoredObject, which owns a file descriptor and reads by position. Besides the root
 * path the store keeps no state in memory, so init must have made the directories before the first
 * upload.
 */
#include "blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "abstract/crypto/jhash.h"
#include "abstract/crypto/md5.h"
#include "abstract/crypto/sha256.h"

#include "common/logging.h"
#include "http_server.h"
#include "server_common.h"

namespace test_server {
namespace {

constexpr size_t kCopyPieceBytes = 128 * 1024;

// An existing path counts as success, so two uploads that create the same drive directory at once
// do not fail each other. One level is made per call; the parent must exist.
bool make_dir(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  *error = "cannot create " + path + ": " + std::strerror(errno);
  return false;
}

// write may take fewer bytes than it was given, so the loop moves on by what was taken; a call
// interrupted by a signal is repeated. After false, part of the data may already be in the file.
bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t written = ::write(fd, data, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

const char* kind_dir(ObjectKind kind) { return kind == ObjectKind::BLOB ? "/blob" : "/chunk"; }

// Hashes content as it streams by: the MD5 of every 8 MiB chunk and the
// blob content hash, the JHash over those chunk ids (each chunk adds one
// level-0 node, the SHA-256 of its MD5).
class ContentHasher {
 public:
  ContentHasher() {
    MD5::init(&chunk_md5_);
    JHash::init(&tree_);
  }
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  // Cuts the input at chunk borders, wherever the caller's pieces end. If the current chunk lacks
  // 10 bytes and 100 arrive, 10 close it and 90 start the next.
  void update(const char* data, size_t n) {
    while (n > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, kChunkBytes - in_chunk_));
      MD5::update(&chunk_md5_, data, take);
      in_chunk_ += take;
      data += take;
      n -= take;
      if (in_chunk_ == kChunkBytes) close_chunk();
    }
  }

  ContentDigest finish() {
    // A shorter last chunk still counts. Content that ended exactly on a border was closed in
    // update, so no empty chunk is added.
    if (in_chunk_ > 0) close_chunk();
    JHash::finalize(&tree_, &digest_.content_hash);
    return digest_;
  }

 private:
  static constexpr uint64_t kChunkBytes = static_cast<uint64_t>(kMaxChunkBytes);

  void close_chunk() {
    Hash16 md5;
    MD5::finalize(&chunk_md5_, &md5);
    // A chunk upload is at most one chunk long, so this MD5 covers all of it and put_chunk can
    // compare it with the name.
    if (chunks_ == 0) digest_.first_chunk_md5 = md5;
    Hash node;
    SHA256 sha;
    SHA256::init(&sha);
    SHA256::update(&sha, md5.bytes, sizeof md5.bytes);
    SHA256::finalize(&sha, &node);
    JHash::insert_hash(&tree_, node, 0);
    MD5::init(&chunk_md5_);
    in_chunk_ = 0;
    ++chunks_;
  }

  MD5 chunk_md5_;
  JHash tree_;
  uint64_t in_chunk_ = 0;
  uint64_t chunks_ = 0;
  ContentDigest digest_{};
};

}  // namespace

const char* put_result_name(PutResult result) {
  switch (result) {
    case PutResult::OK: return "OK";
    case PutResult::LENGTH_MISMATCH: return "LENGTH_MISMATCH";
    case PutResult::DIGEST_MISMATCH: return "DIGEST_MISMATCH";
    case PutResult::READ_FAILED: return "READ_FAILED";
    case PutResult::IO_ERROR: return "IO_ERROR";
  }
  return "???";
}

StoredObject::~StoredObject() {
  if (fd_ >= 0) ::close(fd_);
}

// pread takes its own offset and leaves the descriptor's position alone, so reads at different
// offsets do not disturb each other. The count may be below n; 0 is the end of the file.
int64_t StoredObject::read_at(uint64_t offset, char* out, size_t n) const {
  for (;;) {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

bool BlobStore::init(std::string* error) {
  return make_dir(root_, error) && make_dir(root_ + "/drives", error) && make_dir(root_ + "/tmp", error);
}

std::string BlobStore::drive_dir(const std::string& drive) const {
  return root_ + "/drives/d-" + percent_encode(drive, false);
}

std::string BlobStore::object_path(const std::string& drive, ObjectKind kind, const std::string& name) const {
  return drive_dir(drive) + kind_dir(kind) + "/" + name + ".data";
}

bool BlobStore::open(const std::string& drive, ObjectKind kind, const std::string& name,
                     StoredObject* out) const {
  std::string path = object_path(drive, kind, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The size comes from the open descriptor, not from the path, so it fits the file being read
  // even if an upload renames another one over the name.
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  // out may be reused: the object it held is closed once the new one has opened, so a failed open
  // leaves it as it was.
  if (out->fd_ >= 0) ::close(out->fd_);
  out->fd_ = fd;
  out->size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool BlobStore::exists(const std::string& drive, ObjectKind kind, const std::string& name) const {
  struct stat st;
  return ::stat(object_path(drive, kind, name).c_str(), &st) == 0;
}

// A negative max_bytes means no limit. check runs once, after the reader has reported its end.
PutResult BlobStore::put_checked(const std::string& final_path, const ByteReader& reader, int64_t max_bytes,
                                 const std::function<PutResult(int64_t, const ContentDigest&)>& check) {
  // The temporary file lies under the same root as its target, because rename cannot move a file
  // to another file system.
  std::string tmp = root_ + "/tmp/upload-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so it needs a writable copy that ends in
  // a null.
  std::vector<char> tmp_name(tmp.begin(), tmp.end());
  tmp_name.push_back('\0');
  int fd = ::mkstemp(tmp_name.data());
  if (fd < 0) {
    logger->error("cannot create an upload file in {}/tmp: {}", root_, std::strerror(errno));
    return PutResult::IO_ERROR;
  }
  // Ends the failures that come before the final close. It closes fd itself, so it must not be
  // used after that close.
  auto discard = [&](PutResult result) {
    ::close(fd);
    ::unlink(tmp_name.data());
    return result;
  };

  ContentHasher hasher;
  std::unique_ptr<char[]> piece(new char[kCopyPieceBytes]);
  int64_t total = 0;
  for (;;) {
    int64_t got = reader(piece.get(), kCopyPieceBytes);
    if (got < 0) return discard(PutResult::READ_FAILED);
    if (got == 0) break;
    total += got;
    // Stop early rather than fill the disk with a body that is already too long.
    if (max_bytes >= 0 && total > max_bytes) return discard(PutResult::LENGTH_MISMATCH);
    hasher.update(piece.get(), static_cast<size_t>(got));
    if (!write_all(fd, piece.get(), static_cast<size_t>(got))) return discard(PutResult::IO_ERROR);
  }
  PutResult verdict = check(total, hasher.finish());
  if (verdict != PutResult::OK) return discard(verdict);

  // For "R/drives/d-x/blob/n.data", dir is "R/drives/d-x/blob" and drive is "R/drives/d-x". The
  // drive's directory is made first, as the parent of the other.
  std::string dir = final_path.substr(0, final_path.rfind('/'));
  std::string drive = dir.substr(0, dir.rfind('/'));
  std::string error;
  if (!make_dir(drive, &error) || !make_dir(dir, &error)) {
    logger->error("{}", error);
    return discard(PutResult::IO_ERROR);
  }
  // close can report a write error that write did not, so it must succeed before the rename
  // publishes the file. rename replaces an existing object in one step.
  if (::close(fd) != 0 || ::rename(tmp_name.data(), final_path.c_str()) != 0) {
    logger->error("cannot store {}: {}", final_path, std::strerror(errno));
    ::unlink(tmp_name.data());
    return PutResult::IO_ERROR;
  }
  return PutResult::OK;
}

PutResult BlobStore::put_chunk(const std::string& drive, const ChunkName& chunk, const ByteReader& reader) {
  return put_checked(object_path(drive, ObjectKind::CHUNK, chunk.text), reader, chunk.length,
                     [&](int64_t total, const ContentDigest& digest) {
                       // The limit given above stops a body that is too long; this test catches
                       // one that was cut short.
                       if (total != chunk.length) return PutResult::LENGTH_MISMATCH;
                       if (!Hash16::equal(digest.first_chunk_md5, chunk.md5)) return PutResult::DIGEST_MISMATCH;
                       return PutResult::OK;
                     });
}

PutResult BlobStore::put_blob(const std::string& drive, const BlobName& blob, const ByteReader& reader) {
  return put_checked(object_path(drive, ObjectKind::BLOB, blob.text), reader, blob.size,
                     [&](int64_t total, const ContentDigest& digest) {
                       // A draft id has size -1, which turns off both this test and the early
                       // limit.
                       if (blob.size >= 0 && total != blob.size) return PutResult::LENGTH_MISMATCH;
                       if (blob.is_main && !Hash::equal(digest.content_hash, blob.id.hash)) {
                         return PutResult::DIGEST_MISMATCH;
                       }
                       return PutResult::OK;
                     });
}

}  // namespace test_server
