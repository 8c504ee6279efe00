// Conversion of meta files of the older layout: a 56-byte header without
// signature (size, write count, present pages, parent), then the page
// groups, into the current one. A stand-alone tool: it prints its progress
// and errors on standard output.
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/file_io/file_io.h"
#include "common/file_io/file_io_cache_iterator.h"
#include "common/file_io/file_io_internal.h"

namespace {

// Page group g of the old layout is read at 56 + g * sizeof(group), because the groups follow the
// header directly.
constexpr uint64_t LEGACY_HEADER_SIZE = 56;
constexpr uint64_t SIGNATURE_SIZE = sizeof(CacheFileMeta::SIGNATURE);

// Converts one meta file per visit. The new layout is written to a "meta-new" file beside the
// original and then renamed over it, so the old file stays whole until its replacement is
// complete.
class MigrationDelegate : public FileIOCacheIterator::Delegate {
 public:
  // Returns true when the file was converted or was current already, and false after any failure,
  // which has been printed by then.
  bool visit(const BlobId& blob_id, bool) override {
    AllocatorFixed<2048> scratch;
    OSPath stem = FileIO::get_filename(&scratch, blob_id, FileIOInternal::state().meta_root_dir);
    OSPath meta_path = OSPath::with_extension(&scratch, stem, str("meta"));
    OSPath new_path = OSPath::with_extension(&scratch, stem, str("meta-new"));
    const char* meta_text = meta_path.data;
    const char* new_text = new_path.data;

    OSFile legacy;
    if (!OSFile::open(&legacy, meta_path, OSFile::READ)) {
      std::printf("Couldn't open meta file: %s\n", meta_text);
      return false;
    }
    OSFile converted;
    bool created = false;
    // convert() has three outcomes: false for a failure, true with created unset for a file that
    // needs no work, and true with created set when new_path is ready to take over.
    bool ok = convert(legacy, &converted, &created, meta_text, new_text, new_path);
    // Both files are closed before the unlink or rename below, since some platforms refuse these
    // on open files.
    OSFile::close(&legacy);
    OSFile::close(&converted);
    if (!ok) {
      // With created unset the create itself failed, so a file of that name was not made by this
      // visit and is left alone.
      if (created) OSFile::unlink(new_path);
      return false;
    }
    if (!created) return true;  // already current
    if (!OSFile::rename(new_path, meta_path)) {
      std::printf("Couldn't replace file: %s\n", meta_text);
      OSFile::unlink(new_path);
      return false;
    }
    return true;
  }

 private:
  static bool convert(OSFile legacy, OSFile* converted, bool* created, const char* meta_text, const char* new_text,
                      OSPath new_path) {
    uint8_t signature[SIGNATURE_SIZE];
    if (OSFile::read(legacy, 0, SIGNATURE_SIZE, signature) != static_cast<int64_t>(SIGNATURE_SIZE)) {
      std::printf("Couldn't read header from file: %s\n", meta_text);
      return false;
    }
    // The file has the current layout already. *created stays false, which makes visit() leave it
    // untouched.
    if (CacheFileMeta::has_signature(signature)) return true;
    uint8_t old_header[LEGACY_HEADER_SIZE];
    if (OSFile::read(legacy, 0, LEGACY_HEADER_SIZE, old_header) != static_cast<int64_t>(LEGACY_HEADER_SIZE)) {
      std::printf("Couldn't read meta file: %s\n", meta_text);
      return false;
    }
    CacheFileMeta header;
    // Fields the old header lacks must start as zero, and the whole struct goes to disk, so no
    // byte of it may stay indeterminate.
    std::memset(&header, 0, sizeof(header));
    std::memcpy(header.signature, CacheFileMeta::SIGNATURE, SIGNATURE_SIZE);
    // One copy fills three neighbouring fields, so they must keep this order and stay adjacent in
    // CacheFileMeta.
    std::memcpy(&header.size, old_header, 16);                       // size, write_count, present_pages
    std::memcpy(&header.parent_blob_id, old_header + 16, sizeof(BlobId));

    if (!OSFile::create(converted, new_path)) {
      std::printf("Couldn't create file: %s\n", new_text);
      return false;
    }
    *created = true;
    // This first write has last_access at zero; the real value is known only after the groups have
    // been read.
    if (OSFile::write(*converted, 0, sizeof(header), &header) != static_cast<int64_t>(sizeof(header))) {
      std::printf("Couldn't write to file: %s\n", new_text);
      return false;
    }
    if (!OSFile::truncate(*converted, compute_meta_file_size(header.size))) {
      std::printf("Failed to truncate: %s\n", new_text);
      return false;
    }
    // Rounds up: with P pages per group, P pages need one group, P + 1 need two, and an empty blob
    // needs none.
    uint64_t groups = (cache_page_count(header.size) + CACHE_PAGES_PER_GROUP - 1) / CACHE_PAGES_PER_GROUP;
    int64_t latest_access = 0;
    for (uint64_t g = 0; g < groups; g++) {
      CacheFilePageGroup group;
      // Groups have the same form in both layouts and are copied unchanged; just their start
      // moves, from the old header size to CACHE_META_HEADER_SIZE.
      uint64_t from = LEGACY_HEADER_SIZE + g * sizeof(group);
      if (OSFile::read(legacy, from, from + sizeof(group), &group) != static_cast<int64_t>(sizeof(group))) {
        std::printf("Couldn't read from file: %s\n", meta_text);
        return false;
      }
      uint64_t to = CACHE_META_HEADER_SIZE + g * sizeof(group);
      if (OSFile::write(*converted, to, to + sizeof(group), &group) != static_cast<int64_t>(sizeof(group))) {
        std::printf("Couldn't write to file: %s\n", new_text);
        return false;
      }
      // The header takes the newest access of its groups: times 5, 9 and 7 give 9.
      if (group.last_access > latest_access) latest_access = group.last_access;
    }
    // Zero means no group recorded an access, and the header on disk already says so.
    if (latest_access != 0) {
      header.last_access = latest_access;
      if (OSFile::write(*converted, 0, sizeof(header), &header) != static_cast<int64_t>(sizeof(header))) {
        std::printf("Couldn't write to file: %s\n", new_text);
        return false;
      }
    }
    return true;
  }
};

}  // namespace

// Sets the process-wide roots and machine id before iterating, because visit() builds its paths
// from meta_root_dir.
bool FileIO::migrate_meta_files(OSPath directory, const Hash& machine_id) {
  FileIOInternal::State& s = FileIOInternal::state();
  s.meta_root_dir = OSPath::from_string(&s.roots_allocator, directory);
  s.data_root_dir = s.meta_root_dir;
  s.machine_id = machine_id;
  MigrationDelegate delegate;
  return FileIOCacheIterator::iterate(FileIOCacheIterator::COMMITTED | FileIOCacheIterator::INBOUND |
                                          FileIOCacheIterator::OUTBOUND,
                                      &delegate);
}
