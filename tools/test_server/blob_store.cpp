#include "blob_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "common/logging.h"
#include "http_server.h"
#include "signing.h"

namespace test_server {
namespace {

std::shared_ptr<spdlog::logger> logger = create_logger("test_server");

constexpr size_t kCopyPieceBytes = 128 * 1024;

bool make_dir(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  *error = "cannot create " + path + ": " + std::strerror(errno);
  return false;
}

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

// Streaming MD5 over the crypto library's digest interface.
class Md5Stream {
 public:
  Md5Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5Stream() { EVP_MD_CTX_free(ctx_); }
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void update(const char* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string finish_hex() {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    return hex_lower(digest, length);
  }

 private:
  EVP_MD_CTX* ctx_;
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
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  if (out->fd_ >= 0) ::close(out->fd_);
  out->fd_ = fd;
  out->size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool BlobStore::exists(const std::string& drive, ObjectKind kind, const std::string& name) const {
  struct stat st;
  return ::stat(object_path(drive, kind, name).c_str(), &st) == 0;
}

PutResult BlobStore::put_checked(const std::string& final_path, const ByteReader& reader, int64_t max_bytes,
                                 const std::function<PutResult(int64_t, const std::string&)>& check) {
  std::string tmp = root_ + "/tmp/upload-XXXXXX";
  std::vector<char> tmp_name(tmp.begin(), tmp.end());
  tmp_name.push_back('\0');
  int fd = ::mkstemp(tmp_name.data());
  if (fd < 0) {
    logger->error("cannot create an upload file in {}/tmp: {}", root_, std::strerror(errno));
    return PutResult::IO_ERROR;
  }
  auto discard = [&](PutResult result) {
    ::close(fd);
    ::unlink(tmp_name.data());
    return result;
  };

  Md5Stream md5;
  std::unique_ptr<char[]> piece(new char[kCopyPieceBytes]);
  int64_t total = 0;
  for (;;) {
    int64_t got = reader(piece.get(), kCopyPieceBytes);
    if (got < 0) return discard(PutResult::READ_FAILED);
    if (got == 0) break;
    total += got;
    // Stop early rather than fill the disk with a body that is already too long.
    if (max_bytes >= 0 && total > max_bytes) return discard(PutResult::LENGTH_MISMATCH);
    md5.update(piece.get(), static_cast<size_t>(got));
    if (!write_all(fd, piece.get(), static_cast<size_t>(got))) return discard(PutResult::IO_ERROR);
  }
  PutResult verdict = check(total, md5.finish_hex());
  if (verdict != PutResult::OK) return discard(verdict);

  std::string dir = final_path.substr(0, final_path.rfind('/'));
  std::string drive = dir.substr(0, dir.rfind('/'));
  std::string error;
  if (!make_dir(drive, &error) || !make_dir(dir, &error)) {
    logger->error("{}", error);
    return discard(PutResult::IO_ERROR);
  }
  if (::close(fd) != 0 || ::rename(tmp_name.data(), final_path.c_str()) != 0) {
    logger->error("cannot store {}: {}", final_path, std::strerror(errno));
    ::unlink(tmp_name.data());
    return PutResult::IO_ERROR;
  }
  return PutResult::OK;
}

PutResult BlobStore::put_chunk(const std::string& drive, const ChunkName& chunk, const ByteReader& reader) {
  return put_checked(object_path(drive, ObjectKind::CHUNK, chunk.text), reader, chunk.length,
                     [&](int64_t total, const std::string& md5_hex) {
                       if (total != chunk.length) return PutResult::LENGTH_MISMATCH;
                       if (md5_hex != chunk.md5_hex) return PutResult::DIGEST_MISMATCH;
                       return PutResult::OK;
                     });
}

PutResult BlobStore::put_blob(const std::string& drive, const BlobName& blob, const ByteReader& reader) {
  return put_checked(object_path(drive, ObjectKind::BLOB, blob.text), reader, blob.size,
                     [&](int64_t total, const std::string&) {
                       if (blob.size >= 0 && total != blob.size) return PutResult::LENGTH_MISMATCH;
                       return PutResult::OK;
                     });
}

}  // namespace test_server
