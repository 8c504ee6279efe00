// Opening cache files from disk, making new ones, and linking parent chains.
#include <cerrno>
#include <cstring>

#include "common/file_io/cache_file_events.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_internal.h"
#include "common/os/deferred_fsync.h"

using enum FileIOResult;
using FileIOInternal::ShortId;
using FileIOInternal::state;

namespace {

// A chain deeper than this is taken for a cycle.
constexpr int MAX_PARENT_CHAIN = 1000;
// Reaching this depth is worth one warning.
constexpr int WARN_PARENT_CHAIN = 100;

// Lets a path be logged by its length; the view borrows the bytes and must not outlive the path.
std::string_view view(OSPath path) { return {path.data, path.size}; }

void insert_open_file(CacheFile* file) {
  // Replaces a closing entry for the same blob: the closer erases only its
  // own entry, so the map keeps naming the live file.
  state().open_cache_files.set(file->blob_id, file);
}

// The blob's live file (not one that is closing), or null.
CacheFile* find_live_file(const BlobId& blob_id) {
  auto* entry = state().open_cache_files.find(blob_id);
  if (entry == state().open_cache_files.end()) return nullptr;
  return entry->second->ref_count.load() > 0 ? entry->second : nullptr;
}

// Makes an entry with neither data nor meta file. It serves committed blobs without a local copy,
// which create_on_demand() can give files later, and BLOB_NONE.
CacheFile* make_memory_only_file(const BlobId& blob_id) {
  auto* file = new CacheFile;
  file->blob_id = blob_id;
  insert_open_file(file);
  return file;
}

// Makes dir when it does not exist yet.
bool ensure_directory(OSPath dir) {
  if (OSFile::dir_exists(dir)) return true;
  // EEXIST means someone else made the directory after the check above, which is just as good.
  return OSFile::create_directory(dir) || errno == EEXIST;
}

// Creates a new data file; its directory is made only when the create finds
// it missing. The directories of the cache stay once made, and a check
// before every create cost a path lookup per new file.
bool create_data_file(OSFile* data, OSPath data_path) {
  if (OSFile::create(data, data_path)) return true;
  if (errno != ENOENT) return false;
  // On failure errno is left for the caller, which logs it.
  return ensure_directory(OSPath::parent(data_path)) && OSFile::create(data, data_path);
}

// Fields not set here keep their bytes, so the mapping must be zeroed beforehand; otherwise old
// page states or an old external path would survive under a fresh header.
void fill_new_header(CacheFileMeta* meta, uint64_t size, int64_t last_access, const BlobId& parent_blob_id) {
  std::memcpy(meta->signature, CacheFileMeta::SIGNATURE, sizeof(meta->signature));
  meta->size = size;
  meta->write_count = 0;
  meta->present_pages = 0;
  meta->last_access = last_access;
  meta->parent_blob_id = parent_blob_id;
}

// Writes a zeroed meta file of the length size needs: an existing file of
// that name is reused and cleared, otherwise a new one is made. Logs its
// own failures.
bool write_new_meta_file(OSMemoryMapping* mapping, OSPath meta_path, const BlobId& blob_id, uint64_t size) {
  uint64_t length = compute_meta_file_size(size);
  // A meta file can outlive its data file, for instance when the data file of a committed blob was
  // removed, so an existing one is no error.
  if (OSFile::file_exists(meta_path)) {
    if (!OSMemoryMapping::open(mapping, meta_path)) return false;
    if (!OSMemoryMapping::truncate(mapping, length)) {
      // Saved first, because building the id text or logging may change errno.
      int error = errno;
      ShortId id(blob_id);
      FileIO::logger->error("cache file meta truncate failed for blob:{}: errno={} ({})", id.view(), error,
                            std::strerror(error));
      OSMemoryMapping::close(mapping);
      return false;
    }
    // Stale page states would claim pages that the data file does not hold. The clearing comes
    // after the truncate, when the mapping has its final length.
    std::memset(mapping->data, 0, length);
    return true;
  }
  if (!OSMemoryMapping::create(mapping, meta_path, length)) {
    int error = errno;
    ShortId id(blob_id);
    FileIO::logger->error("cache file meta create failed for blob:{}: errno={} ({})", id.view(), error,
                          std::strerror(error));
    return false;
  }
  return true;
}

// Opens and checks the file pair of a blob, and registers the result only when all checks pass.
// CACHE_FILE_NOT_FOUND_ERROR means one of the two files could not be opened; CACHE_FILE_OPEN_ERROR
// means they opened but don't fit together. open_single() depends on the difference, as it deletes
// the files of a committed blob in the second case.
FileIOResult open_existing(OSPath meta_path, OSPath data_path, const BlobId& blob_id, CacheFile** out) {
  OSMemoryMapping mapping;
  // Nothing is open yet, so this return needs no cleanup through fail().
  if (!OSMemoryMapping::open(&mapping, meta_path)) return CACHE_FILE_NOT_FOUND_ERROR;
  OSFile data;
  auto fail = [&](FileIOResult result) {
    OSMemoryMapping::close(&mapping);
    OSFile::close(&data);
    return result;
  };

  const auto* meta = reinterpret_cast<const CacheFileMeta*>(mapping.data);
  // The size is tested first, so that the signature is not read past the end of a short mapping.
  if (mapping.size < CACHE_META_HEADER_SIZE || !CacheFileMeta::has_signature(meta)) {
    FileIO::logger->warn("meta file doesn't have correct header.");
    return fail(CACHE_FILE_OPEN_ERROR);
  }
  ShortId id(blob_id);
  AllocatorFixed<1024> scratch;
  bool external = meta->is_external();
  if (external) {
    // The path must lie where the header keeps it, inside the header.
    if (meta->external_path.data.offset != 4 || meta->external_path.size > CACHE_EXTERNAL_PATH_MAX) {
      FileIO::logger->warn("meta file doesn't have correct header.");
      return fail(CACHE_FILE_OPEN_ERROR);
    }
    // Changes just this function's copy of data_path. The caller keeps the path inside the cache,
    // so its later unlink does not name the outside file.
    data_path = OSPath::from_string(&scratch, meta->get_external_path());
  }
  // An external file belongs to someone else and is opened without write access.
  if (!OSFile::open(&data, data_path, external ? OSFile::READ : OSFile::READ_WRITE)) {
    int error = errno;
    FileIO::logger->error("cache data file open failed for blob:{}: errno={} ({})", id.view(), error,
                          std::strerror(error));
    // Reported like a missing meta file; open_single() tells the two apart by testing whether
    // meta_path exists.
    return fail(CACHE_FILE_NOT_FOUND_ERROR);
  }
  uint64_t data_length = 0;
  // The lengths must match exactly. This also refuses an external file that has grown or shrunk
  // since its header was written. The second size query just feeds the log message.
  if (!OSFile::size_of(data, &data_length) || data_length != meta->size) {
    uint64_t on_disk = 0;
    if (OSFile::size_on_disk(data, &on_disk)) {
      FileIO::logger->warn("Cache file size mismatch for blob:{}. Expected: {}, Found: {}", id.view(), meta->size,
                           on_disk);
    } else {
      FileIO::logger->warn("Failed to retrieve file size for blob:{}. Expected: {}, errno: {}", id.view(),
                           meta->size, errno);
    }
    return fail(CACHE_FILE_OPEN_ERROR);
  }
  // The meta file of an external file has a fixed size, not one derived from the blob's size, so
  // this check and the next skip it.
  if (!external && mapping.size != compute_meta_file_size(meta->size)) {
    FileIO::logger->critical("meta file size doesn't match expected size.");
    return fail(CACHE_FILE_OPEN_ERROR);
  }
  if (!external && !meta_present_pages_fit(meta, mapping.size)) {
    FileIO::logger->critical("meta file of blob:{} counts {} present pages, more than it describes.", id.view(),
                             meta->present_pages);
    return fail(CACHE_FILE_OPEN_ERROR);
  }

  // From here the CacheFile holds both handles, and fail() must not be used any more.
  auto* file = new CacheFile;
  file->blob_id = blob_id;
  file->data_file = data;
  file->meta_mapping = mapping;
  insert_open_file(file);
  *out = file;
  return SUCCESS;
}

// Makes the file pair of a new blob and registers it. The caller holds the global lock. The data
// file comes first and the meta file last, so a failure has no more than the data file to undo.
// *out is set on success only.
FileIOResult create_files(OSPath meta_path, OSPath data_path, const BlobId& blob_id, uint64_t size,
                          const BlobId& parent_blob_id, const CacheFileRef& parent, bool is_mutable_ref,
                          CacheFile** out) {
  VEMRAFS_ASSERT_MSG(!is_mutable_ref || BlobId::is_draft(blob_id), "!is_mutable_ref || BlobId::is_draft(blob_id)");
  VEMRAFS_ASSERT_MSG(BlobId::equal(parent_blob_id, parent.cache_file ? parent.cache_file->blob_id : BLOB_NONE),
                     "BlobId::equal(parent_blob_id, parent.cache_file ? parent.cache_file->blob_id : BLOB_NONE)");
  ShortId id(blob_id);
  {
    ShortId parent_id(parent_blob_id);
    FileIO::logger->trace("creating cache file {} with parent {}", id.view(), parent_id.view());
  }
  // An entry that is still closing does not count; insert_open_file() replaces it below.
  if (find_live_file(blob_id)) return CACHE_FILE_ALREADY_EXISTS_ERROR;

  if (!ensure_directory(OSPath::parent(meta_path))) {
    if (errno != ENOENT) FileIO::logger->critical("failed to create meta file sub directory: {}", std::strerror(errno));
    return CACHE_FILE_CREATE_ERROR;
  }
  OSFile data;
  // The create is exclusive: a data file already on disk makes it fail, and its bytes are not
  // overwritten.
  if (!create_data_file(&data, data_path)) {
    if (errno != ENOENT) FileIO::logger->critical("failed to create data file: {}", std::strerror(errno));
    return CACHE_FILE_CREATE_ERROR;
  }
  // May delete the data file because this call made it.
  auto discard_data = [&] {
    OSFile::close(&data);
    OSFile::unlink(data_path);
  };
  // The file was made here (exclusively), so it is empty already.
  if (size != 0 && !OSFile::truncate(data, size)) {
    // errno has to be read before discard_data(), whose close and unlink can change it.
    if (errno != ENOENT) FileIO::logger->critical("failed to truncate data file: {}", std::strerror(errno));
    discard_data();
    return CACHE_FILE_CREATE_ERROR;
  }
  OSMemoryMapping mapping;
  if (!write_new_meta_file(&mapping, meta_path, blob_id, size)) {
    discard_data();
    return CACHE_FILE_CREATE_ERROR;
  }
  // A new draft counts as accessed now, whereas create_on_demand() and create_external() start
  // with zero.
  fill_new_header(reinterpret_cast<CacheFileMeta*>(mapping.data), size, FileIOInternal::runtime()->now_ms(),
                  parent_blob_id);
  // A new header reaches the disk before the records that name the file.
  if (!DeferredFsync::defer(mapping.fd.fd)) OSMemoryMapping::sync(&mapping);

  auto* file = new CacheFile;
  // Counts the mutable reference that create_mutable() hands out afterwards. It is set before the
  // file is registered, so nobody can find the file with a count of zero and claim it through
  // try_reacquire_mutable().
  file->mutable_ref_count.store(is_mutable_ref ? 1 : 0);
  file->blob_id = blob_id;
  // The child holds a reference of its own, which keeps the parent open however long the caller
  // keeps its reference.
  if (parent.cache_file) file->parent = FileIO::create_ref(parent.cache_file, false);
  file->data_file = data;
  file->meta_mapping = mapping;
  file->dirty.store(true);
  insert_open_file(file);
  *out = file;
  return SUCCESS;
}

// Opens one blob without linking its parents, which is left to open_chain(). In order, it tries
// the open files, the files on disk, and then a new entry as far as flag allows. On success the
// caller takes over one reference to *out and must wrap it in a CacheFileRef.
FileIOResult open_single(const FileIODraftLookup* txn, const BlobId& blob_id, CacheFile** out, OpenFlag flag,
                         bool* already_open) {
  *already_open = false;
  FileIOInternal::State& s = state();
  auto* entry = s.open_cache_files.find(blob_id);
  if (entry != s.open_cache_files.end()) {
    CacheFile* open_file = entry->second;
    // fetch_add returns the count before the increase. If it was 2, the file is live and this call
    // now holds the third reference. If it was 0, the count is put back below and the blob is
    // opened afresh.
    if (open_file->ref_count.fetch_add(1) > 0) {
      *out = open_file;
      *already_open = true;
      return SUCCESS;
    }
    // Its last reference is gone and it is being closed: never revive it.
    open_file->ref_count.fetch_sub(1);
  }
  // Returns before any path is built, so this flag does not touch the disk.
  if (flag == OPEN_IF_ALREADY_OPEN) return CACHE_FILE_NOT_OPEN_ERROR;
  // BLOB_NONE has no files to look for.
  if (BlobId::equal(blob_id, BLOB_NONE)) {
    *out = make_memory_only_file(blob_id);
    return SUCCESS;
  }

  AllocatorFixed<1024> scratch;
  OSPath meta_path = FileIO::get_meta_filename(&scratch, blob_id);
  OSPath data_path = FileIO::get_data_filename(&scratch, blob_id);
  FileIOResult result = open_existing(meta_path, data_path, blob_id, out);
  bool committed = BlobId::is_committed(blob_id);
  if (result == CACHE_FILE_NOT_FOUND_ERROR) {
    if (!committed && Hash::equal(blob_id.hash, s.machine_id) && OSFile::file_exists(meta_path)) {
      // This machine's draft whose data file is gone (a moved cache root,
      // a disk not mounted): its bytes exist nowhere else, so the meta file
      // is kept and the file stays unreadable rather than made anew empty.
      ShortId id(blob_id);
      FileIO::logger->error("draft blob:{} has a meta file but no data file at {}; not re-creating it", id.view(),
                            view(data_path));
      return CACHE_FILE_OPEN_ERROR;
    }
    if (flag == OPEN_IF_EXISTS) return result;
    // The content of a committed blob can be fetched again, so an entry in memory is enough until
    // pages arrive.
    if (committed) {
      *out = make_memory_only_file(blob_id);
      return SUCCESS;
    }
    // Calls without txn do not get here: OPEN_IF_EXISTS has returned above, and when open_chain()
    // raises the flag for a parent, that parent is committed and has returned as well.
    VEMRAFS_ASSERT_MSG(txn != nullptr, "txn");
    uint64_t file_size = 0;
    // The id of a draft does not tell its size, so the lookup must supply it; a draft unknown
    // there cannot be created.
    if (!txn->lookup_draft_file_size(blob_id, &file_size)) return BLOB_NOT_FOUND_ERROR;
    return create_files(meta_path, data_path, blob_id, file_size, BLOB_NONE, CacheFileRef(), false, out);
  }
  // Throwing away a committed blob's damaged copy loses nothing that cannot be fetched again. A
  // draft in the same state keeps its files, and its error is returned at the end.
  if (result == CACHE_FILE_OPEN_ERROR && committed) {
    ShortId id(blob_id);
    FileIO::logger->warn("deleting corrupt cache file for commited blob: {}, to be recreated.", id.view());
    OSFile::unlink(meta_path);
    OSFile::unlink(data_path);
    // The files have just been removed, so for this flag the blob no longer exists.
    if (flag == OPEN_IF_EXISTS) return CACHE_FILE_NOT_FOUND_ERROR;
    *out = make_memory_only_file(blob_id);
    return SUCCESS;
  }
  return result;
}

// Opens a blob and links each file to its parent by following the parent ids in the meta headers.
// The walk ends at a file without meta, at parent id BLOB_NONE, or at a parent that was open
// before. *out is assigned on success only.
FileIOResult open_chain(const FileIODraftLookup* txn, const BlobId& blob_id, CacheFileRef* out, OpenFlag flag) {
  CacheFile* file = nullptr;
  bool already_open = false;
  FileIOResult result = open_single(txn, blob_id, &file, flag, &already_open);
  if (result != SUCCESS) return result;
  // Holds the reference from open_single(), so failures after this point must release it.
  CacheFileRef ref(file, false);
  // The parents of an open file were linked when it was first opened.
  if (already_open) {
    *out = std::move(ref);
    return SUCCESS;
  }

  CacheFile* current = file;
  // i counts the parents linked so far. With a limit of 1000, i runs from 0 to 999 for the allowed
  // links, and a further parent is refused.
  for (int i = 0; current->has_meta() && !BlobId::equal(current->meta()->parent_blob_id, BLOB_NONE); i++) {
    BlobId parent_id = current->meta()->parent_blob_id;
    ShortId current_text(current->blob_id);
    if (i >= MAX_PARENT_CHAIN) {
      ShortId start_text(blob_id);
      FileIO::logger->critical("parent chain exceeded {} levels at blob:{}, starting blob:{}, possible cycle",
                               MAX_PARENT_CHAIN, current_text.view(), start_text.view());
      result = CACHE_FILE_OPEN_ERROR;
      break;
    }
    // Without this test open_single() would find the file itself among the open ones and link it
    // to itself, and a file that holds its own reference cannot drop to zero.
    if (BlobId::equal(parent_id, current->blob_id)) {
      FileIO::logger->critical("CYCLE DETECTED: blob:{} parent points to itself!", current_text.view());
      result = CACHE_FILE_OPEN_ERROR;
      break;
    }
    // Testing for equality gives one warning per walk; a >= would log at each deeper level.
    if (i + 1 == WARN_PARENT_CHAIN) {
      ShortId start_text(blob_id);
      FileIO::logger->warn("parent chain at 100 levels, at blob:{}, starting blob:{}", current_text.view(),
                           start_text.view());
    }
    // Chosen anew for each parent, so that a raised flag does not carry over to the next one.
    OpenFlag parent_flag = flag;
    // A committed parent may stay in memory until its pages are needed.
    if (flag == OPEN_IF_EXISTS && BlobId::is_committed(parent_id)) parent_flag = OPEN_OR_CREATE;
    CacheFile* parent = nullptr;
    bool parent_was_open = false;
    result = open_single(txn, parent_id, &parent, parent_flag, &parent_was_open);
    if (result != SUCCESS) break;
    // The child takes over the parent's reference at once, so a failure further up leaves no loose
    // reference behind.
    current->parent = CacheFileRef(parent, false);
    // The parent already has its own chain, and walking on would link it a second time.
    if (parent_was_open) break;
    current = parent;
  }
  if (result != SUCCESS) {
    // The global lock is held here, so the LOCKED form is required.
    FileIO::unref(&ref, FileIOInternal::LOCKED);
    return result;
  }
  *out = std::move(ref);
  return SUCCESS;
}

// Runs operation under the global lock. The operation must use the forms that expect the lock to
// be held, and its result is stored before the release.
template <typename F>
FileIOResult with_global_lock(F&& operation) {
  FileIOLock lock = FileIO::acquire();
  FileIOResult result = operation();
  FileIO::release(&lock);
  return result;
}

}  // namespace

// The caller holds the global lock. txn supplies the size of a draft that has no files yet.
FileIOResult FileIO::open_or_create(const FileIOLocked_t&, const FileIODraftLookup* txn, const BlobId& blob_id,
                                    CacheFileRef* out) {
  return open_chain(txn, blob_id, out, OPEN_OR_CREATE);
}

FileIOResult FileIO::open_or_create(const FileIONoLock_t&, const FileIODraftLookup* txn, const BlobId& blob_id,
                                    CacheFileRef* out) {
  return with_global_lock([&] { return open_chain(txn, blob_id, out, OPEN_OR_CREATE); });
}

// No lookup is needed because this flag does not create drafts. A committed parent in the chain
// may still come back as an entry in memory.
FileIOResult FileIO::open_if_exists(const FileIOLocked_t&, const BlobId& blob_id, CacheFileRef* out) {
  return open_chain(nullptr, blob_id, out, OPEN_IF_EXISTS);
}

FileIOResult FileIO::open_if_exists(const FileIONoLock_t&, const BlobId& blob_id, CacheFileRef* out) {
  return with_global_lock([&] { return open_chain(nullptr, blob_id, out, OPEN_IF_EXISTS); });
}

// Succeeds just for a file with live references, whose chain is linked already, so nothing is read
// from disk.
FileIOResult FileIO::open_if_already_open(const FileIOLocked_t&, const BlobId& blob_id, CacheFileRef* out) {
  return open_chain(nullptr, blob_id, out, OPEN_IF_ALREADY_OPEN);
}

FileIOResult FileIO::open_if_already_open(const FileIONoLock_t&, const BlobId& blob_id, CacheFileRef* out) {
  return with_global_lock([&] { return open_chain(nullptr, blob_id, out, OPEN_IF_ALREADY_OPEN); });
}

namespace {

// The hash of a draft id holds the id of the machine that made it; new draft files may be made for
// this machine's drafts alone.
void assert_own_draft(const BlobId& blob_id) {
  VEMRAFS_ASSERT_MSG(BlobId::is_draft(blob_id) && Hash::equal(blob_id.hash, state().machine_id),
                     "BlobId::is_draft(blob_id) && MachineId::equal(blob_id.hash, FileIOInternal::machine_id)");
}

}  // namespace

// Creates a draft and returns the one mutable reference to it. parent must be open and match
// parent_blob_id, or be empty for BLOB_NONE. Bytes up to size read as zero until written.
FileIOResult FileIO::create_mutable(const FileIOLocked_t&, const BlobId& blob_id, const BlobId& parent_blob_id,
                                    const CacheFileRef& parent, uint64_t size, CacheFileRef* out) {
  assert_own_draft(blob_id);
  AllocatorFixed<1024> scratch;
  CacheFile* file = nullptr;
  FileIOResult result = create_files(get_meta_filename(&scratch, blob_id), get_data_filename(&scratch, blob_id),
                                     blob_id, size, parent_blob_id, parent, true, &file);
  // The true here matches the count of 1 that create_files() stored; both must change together.
  if (result == SUCCESS) *out = CacheFileRef(file, true);
  return result;
}

FileIOResult FileIO::create_mutable(const FileIONoLock_t&, const BlobId& blob_id, const BlobId& parent_blob_id,
                                    const CacheFileRef& parent, uint64_t size, CacheFileRef* out) {
  return with_global_lock(
      [&] { return create_mutable(FileIOInternal::LOCKED, blob_id, parent_blob_id, parent, size, out); });
}

// Registers a draft whose bytes stay in a file outside the cache. The cache gets just a meta file,
// which holds the path and a stamp of the outside file, and the returned reference is not mutable.
FileIOResult FileIO::create_external(const FileIOLocked_t&, const BlobId& blob_id, OSPath path, CacheFileRef* out) {
  assert_own_draft(blob_id);
  ShortId id(blob_id);
  logger->trace("creating external cache file {} with path {}", id.view(), view(path));
  if (find_live_file(blob_id)) return CACHE_FILE_ALREADY_EXISTS_ERROR;
  // Must precede the memcpy below, which copies path.size bytes into a fixed array in the header.
  if (path.size == 0 || path.size > CACHE_EXTERNAL_PATH_MAX) {
    logger->critical("failed to open external file: {}", "path longer than the meta header holds");
    return CACHE_FILE_CREATE_ERROR;
  }
  AllocatorFixed<1024> scratch;
  OSPath meta_path = get_meta_filename(&scratch, blob_id);
  if (!ensure_directory(OSPath::parent(meta_path))) {
    logger->critical("failed to create meta file sub directory: {}", std::strerror(errno));
    return CACHE_FILE_CREATE_ERROR;
  }
  OSFile data;
  if (!OSFile::open(&data, path, OSFile::READ)) {
    logger->critical("failed to open external file: {}", std::strerror(errno));
    return CACHE_FILE_CREATE_ERROR;
  }
  // Taken of the file opened, not of the path: what is read later is this
  // file, and a change of it must be told against what it was now.
  OSFile::Attr outside{};
  if (!OSFile::stat(data, &outside)) {
    logger->critical("failed to get file size of file: {}", std::strerror(errno));
    // Closed but not unlinked, here and below: unlike the data files made by create_files(), this
    // one is not the cache's to delete.
    OSFile::close(&data);
    return CACHE_FILE_CREATE_ERROR;
  }
  const uint64_t size = static_cast<uint64_t>(outside.size);
  OSMemoryMapping mapping;
  // Unlike write_new_meta_file(), this does not reuse a meta file of the same name.
  if (!OSMemoryMapping::create(&mapping, meta_path, CACHE_EXTERNAL_META_SIZE)) {
    int error = errno;
    logger->error("cache file meta create failed for blob:{}: errno={} ({})", id.view(), error, std::strerror(error));
    OSFile::close(&data);
    return CACHE_FILE_CREATE_ERROR;
  }
  auto* meta = reinterpret_cast<CacheFileMeta*>(mapping.data);
  fill_new_header(meta, size, 0, BLOB_NONE);
  // The bytes go into the header first, and external_path then refers to them by offset, so it
  // stays valid wherever the file is mapped next time.
  std::memcpy(meta->external_path_bytes, path.data, path.size);
  meta->external_path.set(ConstArray<char>(path.size, meta->external_path_bytes));
  OutsideFileStamp* stamp = meta->outside_stamp();
  // Tells a real stamp from the zeros of a header that has none.
  stamp->recorded = 1;
  stamp->size = size;
  stamp->time_modified = outside.time_modified;
  stamp->inode = outside.inode;

  auto* file = new CacheFile;
  file->blob_id = blob_id;
  file->data_file = data;
  file->meta_mapping = mapping;
  insert_open_file(file);
  *out = CacheFileRef(file, false);
  return SUCCESS;
}

FileIOResult FileIO::create_external(const FileIONoLock_t&, const BlobId& blob_id, OSPath path, CacheFileRef* out) {
  return with_global_lock([&] { return create_external(FileIOInternal::LOCKED, blob_id, path, out); });
}

// Turns an existing reference into the mutable one, provided there is none at the moment. Returns
// false for an empty reference or when another holder exists. On success, listeners are told that
// the whole file changed.
bool FileIO::try_reacquire_mutable(CacheFileRef* ref) {
  CacheFile* file = ref->cache_file;
  if (!file) return false;
  int32_t expected = 0;
  // Moving from 0 to 1 in one atomic step lets a single caller win when several try at once.
  if (!file->mutable_ref_count.compare_exchange_strong(expected, 1)) return false;
  ref->is_mutable_ref = true;

  // The lock covers just the size, as has_meta() and the header may change under other threads; it
  // is released before the event goes out.
  FileIOInternal::lock_file(file);
  uint64_t size = file->has_meta() ? file->meta()->size : BlobId::get_file_size(file->blob_id);
  FileIOInternal::unlock_file(file);

  auto chunks = static_cast<uint32_t>(cache_chunk_count(size));
  ShortId id(file->blob_id);
  logger->debug("try_reacquire_mutable succeeded for blob:{}, dispatching all-dirty event ({} chunks)", id.view(),
                chunks);
  AllocatorFixed<2048> scratch;
  auto* bits = static_cast<BitField*>(scratch.alloc(BitField::size_for(chunks)));
  bits->clear(chunks);
  // No record of changed chunks is consulted, so each one is marked. A file of 20 MiB has 3 chunks
  // of 8 MiB, and bits 0 to 2 are set.
  for (uint32_t i = 0; i < chunks; i++) (*bits)[i] = true;
  CacheFileChangeEvent* event = CacheFileChangeEvent::build(&scratch, file->blob_id, size, 1, bits);
  FileIOInternal::runtime()->dispatch_event_async(
      CACHE_FILE_CHANGE, {CacheFileChangeEvent::size_of(event), reinterpret_cast<const uint8_t*>(event)});
  return true;
}

// Gives a committed blob that lives in memory its files, and does nothing when it has them. The
// CacheFile is changed only after every step has worked, so after a failure has_meta() is still
// false and the call can be repeated.
FileIOResult FileIOInternal::create_on_demand(CacheFile* file) {
  if (file->has_meta()) return SUCCESS;
  VEMRAFS_ASSERT_MSG(BlobId::is_committed(file->blob_id), "BlobId::is_committed(cache_file->blob_id)");
  ShortId id(file->blob_id);
  FileIO::logger->trace("creating cache file {}", id.view());

  AllocatorFixed<1024> scratch;
  OSPath meta_path = FileIO::get_meta_filename(&scratch, file->blob_id);
  OSPath data_path = FileIO::get_data_filename(&scratch, file->blob_id);
  if (!ensure_directory(OSPath::parent(meta_path))) {
    FileIO::logger->critical("failed to create meta file sub directory: {}", std::strerror(errno));
    return CACHE_FILE_CREATE_ERROR;
  }
  if (!ensure_directory(OSPath::parent(data_path))) {
    FileIO::logger->critical("failed to create data file sub directory: {}", std::strerror(errno));
    return CACHE_FILE_CREATE_ERROR;
  }
  OSFile data;
  // In contrast to create_files(), a data file left on disk is reused here. Its old bytes do no
  // harm, because the new meta file marks no page as present.
  if (!OSFile::create(&data, data_path)) {
    if (errno != EEXIST) {
      FileIO::logger->critical("failed to create data file: {}", std::strerror(errno));
      return CACHE_FILE_CREATE_ERROR;
    }
    FileIO::logger->warn("data file already exists for committed cache blob:{}, reusing", id.view());
    if (!OSFile::open(&data, data_path, OSFile::READ_WRITE)) {
      FileIO::logger->critical("failed to open existing data file: {}", std::strerror(errno));
      return CACHE_FILE_CREATE_ERROR;
    }
  }
  // Also deletes a reused data file, since no meta file would describe it.
  auto discard_data = [&] {
    OSFile::close(&data);
    OSFile::unlink(data_path);
  };
  // The id of a committed blob carries its size, so no lookup is needed.
  uint64_t size = BlobId::get_file_size(file->blob_id);
  // Needed for a reused file as well, whose length may be wrong; open_existing() later insists on
  // an exact match.
  if (!OSFile::truncate(data, size)) {
    FileIO::logger->critical("failed to truncate data file: {}", std::strerror(errno));
    discard_data();
    return CACHE_FILE_CREATE_ERROR;
  }
  OSMemoryMapping mapping;
  if (!write_new_meta_file(&mapping, meta_path, file->blob_id, size)) {
    discard_data();
    return CACHE_FILE_CREATE_ERROR;
  }
  auto* meta = reinterpret_cast<CacheFileMeta*>(mapping.data);
  fill_new_header(meta, size, 0, BLOB_NONE);
  // The name waited in memory while there was no header to hold it. The copy takes the full length
  // of the header's array, so the pending buffer must be at least that long.
  std::memcpy(meta->original_filename, file->pending_original_filename, sizeof(meta->original_filename));
  // A new header reaches the disk before the records that name the file.
  if (!DeferredFsync::defer(mapping.fd.fd)) OSMemoryMapping::sync(&mapping);
  // Set last: from here on the file counts as having meta and its pages can be stored.
  file->data_file = data;
  file->meta_mapping = mapping;
  file->dirty.store(true);
  return SUCCESS;
}
