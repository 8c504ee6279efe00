/*
 * Copies a local directory into a drive as blobs, chunks, objects and one commit. import_directory
 * prepares the stores, lets Importer walk the directory depth first, and builds the commit from
 * the root tree it returns. Each child is stored before the tree that names it and the head moves
 * last, so a failure on the way leaves the old head in place. Importer's methods share the
 * counters and the error text; after fail has set the message, false travels up the whole chain of
 * calls.
 */
#include "drive_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "abstract/base/allocator.h"
#include "abstract/crypto/md5.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/object.h"
#include "common/logging.h"
#include "http_server.h"
#include "server_config.h"
#include "signing.h"
#include "server_common.h"

namespace test_server {
namespace {

constexpr int64_t kNanosPerMs = 1000000;
constexpr mode_t kAnyExecuteBit = S_IXUSR | S_IXGRP | S_IXOTH;

// The fraction is cut, not rounded: 5 s and 250999999 ns give 5250.
int64_t mtime_ms(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / kNanosPerMs;
}

// Reads exactly n bytes at offset; false on a short read or an error.
bool read_at(int fd, uint64_t offset, char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    // 0 is the end of the file: it shrank after its size was taken. The import then fails instead
    // of hashing a chunk with stale bytes at its end.
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Serves data piece by piece and returns 0 once all of it is taken. The position is shared because
// a ByteReader may be copied, and every copy must go on from the same place. data is not copied
// and must outlive the reader.
ByteReader memory_reader(const char* data, size_t size) {
  auto offset = std::make_shared<size_t>(0);
  return [data, size, offset](char* out, size_t n) -> int64_t {
    size_t take = std::min(n, size - *offset);
    std::memcpy(out, data + *offset, take);
    *offset += take;
    return static_cast<int64_t>(take);
  };
}

// Walks one directory tree for one drive. The stores, the result and the error text are borrowed
// and must outlive it.
class Importer {
 public:
  Importer(DriveStore* drives, BlobStore* blobs, std::string drive, ImportResult* result, std::string* error)
      : drives_(drives), blobs_(blobs), drive_(std::move(drive)), result_(result), error_(error) {}

  // The id of the tree object of dir (stored with everything under it).
  bool import_tree(const std::string& dir, int64_t time, ObjectIdV1* out) {
    // names and ids run in parallel: entry i of the tree is names[i] with ids[i]. A skipped entry
    // adds to neither.
    std::vector<std::string> names;
    std::vector<ObjectIdV1> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::string path = entry.path().string();
      struct stat st;
      // lstat describes a link itself instead of its target, so links reach the skip branch below
      // and a link to a parent directory cannot make the walk go round in circles.
      if (::lstat(path.c_str(), &st) != 0) return fail("cannot stat " + path);
      ObjectIdV1 id;
      if (S_ISREG(st.st_mode)) {
        if (!import_file(path, st, &id)) return false;
        ++result_->files;
      } else if (S_ISDIR(st.st_mode)) {
        if (!import_tree(path, mtime_ms(st), &id)) return false;
        ++result_->directories;
      } else {
        logger->warn("import: skipping {} (not a file or directory)", path);
        ++result_->skipped;
        continue;
      }
      names.push_back(entry.path().filename().string());
      ids.push_back(id);
    }
    // When dir cannot be opened the loop above runs zero times; without this test the folder would
    // be stored as empty.
    if (ec) return fail("cannot read " + dir + ": " + ec.message());
    Allocator allocator;
    ObjectBuilder builder(&allocator, Object::TYPE_TREE_NODE, false);
    builder.set_time_created(time);
    Object::XAttrTimes times{time, time};
    set_times(&builder, &times);
    std::vector<ObjectBuilder::EntryInput> entries;
    for (size_t i = 0; i < names.size(); ++i) entries.push_back({str(names[i]), ids[i]});
    if (!entries.empty()) builder.set_directory_entries(Array<ObjectBuilder::EntryInput>{entries.size(), entries.data()});
    return store(builder.finish(), out);
  }

  bool fail(const std::string& message) {
    *error_ = message;
    return false;
  }

 private:
  // Gives the node its modification times (content and metadata, in ms),
  // as a client that wrote the file would; without them every client shows
  // the moment it first synced the node. times must outlive the builder's
  // use.
  static void set_times(ObjectBuilder* builder, const Object::XAttrTimes* times) {
    // The attribute's value is the raw bytes of the struct, so its layout is part of what gets
    // stored and hashed.
    ObjectBuilder::XAttrInput xattr{str(Object::XATTR_DEV_VEMRAFS_TIMES),
                                    {sizeof(*times), reinterpret_cast<const unsigned char*>(times)}};
    builder->set_xattrs(Array<ObjectBuilder::XAttrInput>{1, &xattr});
  }

  bool store(const Object* object, ObjectIdV1* out) {
    // Callers pass the result of builder.finish() straight in, so a null object is caught here for
    // files and folders alike.
    if (object == nullptr) return fail("a folder of " + drive_ + " is too large to be stored");
    *out = ObjectIdV1::from_hash(Object::compute_hash(object));
    if (!drives_->put_object(drive_, *out, object)) return fail("cannot store an object of " + drive_);
    return true;
  }

  bool import_file(const std::string& path, const struct stat& st, ObjectIdV1* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + path);
    BlobId blob_id = BLOB_NONE;
    // The result is looked at after the close, so the descriptor is released on failure too.
    bool ok = store_content(fd, path, static_cast<uint64_t>(st.st_size), &blob_id);
    ::close(fd);
    if (!ok) return false;
    result_->bytes += static_cast<uint64_t>(st.st_size);

    Allocator allocator;
    // One execute bit of owner, group or others is enough: mode 0744 sets the flag, 0644 does not.
    ObjectBuilder builder(&allocator, Object::TYPE_FILE_NODE, (st.st_mode & kAnyExecuteBit) != 0);
    builder.set_time_created(mtime_ms(st));
    Object::XAttrTimes times{mtime_ms(st), mtime_ms(st)};
    set_times(&builder, &times);
    builder.set_file_blob(blob_id);
    return store(builder.finish(), out);
  }

  // Stores the chunks, then the whole blob, and gives its id.
  bool store_content(int fd, const std::string& path, uint64_t size, BlobId* blob_id) {
    if (size == 0) {
      *blob_id = BLOB_NONE;
      return true;  // nothing to download
    }
    Allocator allocator;
    // This draft stays local: it gathers the chunk ids from which the blob id is computed and is
    // not stored itself.
    BlobDraftBuilder draft(&allocator, false, {});
    draft.set_file_size(size);
    uint64_t count = BlobDraft::num_chunks(size);
    std::vector<char> buffer(BlobDraft::CHUNK_SIZE);
    for (uint64_t index = 0; index < count; ++index) {
      size_t length = static_cast<size_t>(BlobDraft::chunk_length(size, index));
      // One buffer serves all chunks; the last chunk may fill just a part of it, so length goes
      // along everywhere.
      if (!read_at(fd, index * BlobDraft::CHUNK_SIZE, buffer.data(), length)) return fail("cannot read " + path);
      MD5 md5;
      MD5::init(&md5);
      MD5::update(&md5, buffer.data(), length);
      Hash16 id;
      MD5::finalize(&md5, &id);
      draft.set_chunk(static_cast<int>(index), id, true);
      ChunkName name;
      if (!parse_chunk_name(std::to_string(length) + "-" + hex_lower(id.bytes, sizeof id.bytes), &name)) {
        return fail("bad chunk name");
      }
      // Equal chunks share one name, so content that repeats within a file, across files or in a
      // second import is hashed again but not written again.
      if (!blobs_->exists(drive_, ObjectKind::CHUNK, name.text)) {
        PutResult put = blobs_->put_chunk(drive_, name, memory_reader(buffer.data(), length));
        if (put != PutResult::OK) return fail("cannot store a chunk of " + path + ": " + put_result_name(put));
      }
    }
    *blob_id = BlobDraft::compute_finished_blob_id(draft.finish());

    BlobName name;
    Allocator text_allocator;
    if (!parse_blob_name(to_string_view(BlobId::to_string(&text_allocator, *blob_id)), &name)) {
      return fail("bad blob name");
    }
    if (blobs_->exists(drive_, ObjectKind::BLOB, name.text)) return true;
    uint64_t offset = 0;
    // Reads the file a second time, so that no more than one chunk is held in memory. put_blob
    // checks this pass against the id; a file that changed since the first pass is refused with a
    // mismatch.
    ByteReader reader = [&](char* out, size_t n) -> int64_t {
      ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
      if (got < 0) return -1;
      offset += static_cast<uint64_t>(got);
      return got;
    };
    PutResult put = blobs_->put_blob(drive_, name, reader);
    if (put != PutResult::OK) return fail("cannot store the blob of " + path + ": " + put_result_name(put));
    return true;
  }

  DriveStore* drives_;
  BlobStore* blobs_;
  std::string drive_;
  ImportResult* result_;
  std::string* error_;
};

}  // namespace

bool drive_path_of_uri(const std::string& uri, std::string* drive) {
  size_t scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) {
    *drive = normalize_drive_path(uri);
    return true;
  }
  // Text without "://" was taken as a plain path above, with no percent-decoding; the path of a
  // URI is decoded.
  std::string scheme = uri.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return false;
  size_t slash = uri.find('/', scheme_end + 3);
  *drive = slash == std::string::npos ? std::string() : normalize_drive_path(percent_decode(uri.substr(slash)));
  return true;
}

bool import_directory(DriveStore* drives, BlobStore* blobs, const std::string& drive, const std::string& dir,
                      int64_t now_ms, ImportResult* result, std::string* error) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + " is not a directory";
    return false;
  }
  // Both must come before the walk, which stores chunks and objects as it goes.
  if (!blobs->init(error) || !drives->ensure_drive(drive, now_ms, error)) return false;
  Importer importer(drives, blobs, drive, result, error);
  ObjectIdV1 root;
  if (!importer.import_tree(dir, mtime_ms(st), &root)) return false;

  Allocator allocator;
  ObjectBuilder commit(&allocator, Object::TYPE_COMMIT, false);
  commit.set_time_created(now_ms);
  ConstArray<char> author = str(kInitialCommitAuthor);
  commit.set_commit_authors(ConstArray<ConstArray<char>>{1, &author});
  commit.set_commit_root(root);
  // The head is read after the walk, so a head that moved while the files were copied still
  // becomes the parent.
  commit.set_commit_parent(drives->head(drive));
  Object* record = commit.finish();
  if (record == nullptr) return importer.fail("cannot build the commit");
  // Set before the store has accepted the commit: when the import returns false, result may name a
  // commit that is not the head.
  result->commit = ObjectIdV1::from_hash(Object::compute_hash(record));
  if (!drives->put_object(drive, result->commit, record)) return importer.fail("cannot store the commit");
  SetHeadResult moved = drives->set_head(drive, result->commit);
  if (moved != SetHeadResult::OK) {
    return importer.fail("the drive refused the imported head (" + std::to_string(static_cast<uint32_t>(moved)) + ")");
  }
  logger->info("import: {} files, {} directories, {} bytes into {}", result->files, result->directories, result->bytes,
               drive);
  return true;
}

}  // namespace test_server
