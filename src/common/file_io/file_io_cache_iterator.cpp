/*
 * Pairs .meta and .data names from directory listings in maps keyed by blob id or draft counter,
 * and hands a blob to the delegate as soon as both halves are present. Metas still unpaired when a
 * listing ends get a second pass that looks for their data by name or in their header. A directory
 * that cannot be read counts as empty, while a false from the delegate travels up through the bool
 * results and ends the walk.
 */
#include "common/file_io/file_io_cache_iterator.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "abstract/utils/hex.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_internal.h"

namespace {

constexpr const char* ENTRY_META_EXT = ".meta";
constexpr const char* ENTRY_DATA_EXT = ".data";
constexpr uint64_t ENTRY_EXT_SIZE = 5;
// "<62 hex>.meta" and "<62 hex>-<2 hex>.meta".
constexpr uint64_t ENTRY_NAME_SIZE = 67;
constexpr uint64_t ENTRY_NAME_SIZE_2 = 70;
// "<14 hex>.meta".
constexpr uint64_t DRAFT_ENTRY_NAME_SIZE = 19;

// What a walk has met so far under one key; the two files may come in either order. Drafts leave
// data_size at 0, since their id is built from the counter.
struct CacheEntry {
  bool has_meta_file = false;
  bool has_data_file = false;
  uint64_t data_size = 0;
};

enum class EntryKind { NONE, META, DATA };

EntryKind entry_kind(const char* name, uint64_t size) {
  // For a shorter name, ext would point before the start of the name.
  if (size < ENTRY_EXT_SIZE) return EntryKind::NONE;
  const char* ext = name + size - ENTRY_EXT_SIZE;
  if (std::memcmp(ext, ENTRY_META_EXT, ENTRY_EXT_SIZE) == 0) return EntryKind::META;
  if (std::memcmp(ext, ENTRY_DATA_EXT, ENTRY_EXT_SIZE) == 0) return EntryKind::DATA;
  return EntryKind::NONE;
}

// Compares bytes, so two spellings of one directory count as separate roots; data files met in the
// walk are then skipped and looked up by name instead.
bool same_roots() {
  const FileIOInternal::State& s = FileIOInternal::state();
  return s.meta_root_dir.size == s.data_root_dir.size &&
         std::memcmp(s.meta_root_dir.data, s.data_root_dir.data, s.meta_root_dir.size) == 0;
}

// A regular file, and its length.
bool regular_file(OSPath path, uint64_t* size) {
  OSFile::Attr attr;
  if (!OSFile::stat(path, &attr) || attr.kind != 0) return false;
  if (size) *size = static_cast<uint64_t>(attr.size);
  return true;
}

// For a meta file whose data file was not beside it: the data file's
// length under the data root, or the header's size of an external file.
bool find_data_elsewhere(const BlobId& blob_id, uint64_t* size) {
  AllocatorFixed<1024> scratch;
  if (regular_file(FileIO::get_data_filename(&scratch, blob_id), size)) return true;
  bool external = false;
  uint64_t header_size = 0;
  // The header is peeked only after the data path has failed, so an ordinary file costs no header
  // read.
  if (FileIO::peek_meta_data(blob_id, &header_size, nullptr, nullptr, nullptr, nullptr, &external, nullptr) &&
      external) {
    *size = header_size;
    return true;
  }
  return false;
}

struct BlobIdLess {
  bool operator()(const BlobId& a, const BlobId& b) const { return BlobId::cmp(a, b) < 0; }
};

bool iterate_main_prefix(OSPath dir, uint8_t prefix, bool same_root, FileIOCacheIterator::Delegate* delegate) {
  AllocatorFixed<4096> dir_allocator;
  OSFile::DirReader* reader = nullptr;
  if (!OSFile::read_directory(dir, &dir_allocator, &reader)) return true;
  std::map<BlobId, CacheEntry, BlobIdLess> entries;
  bool keep_going = true;
  for (;;) {
    AllocatorFixed<1024> scratch;
    OSPath name;
    if (!reader->next(&scratch, &name)) break;
    EntryKind kind = entry_kind(name.data, name.size);
    if (kind == EntryKind::NONE || (name.size != ENTRY_NAME_SIZE && name.size != ENTRY_NAME_SIZE_2)) continue;
    // The short name form has no class digits and stands for storage class 0.
    char kind_text[3] = {'0', '0', 0};
    if (name.size == ENTRY_NAME_SIZE_2) {
      if (name.data[62] != '-') continue;
      kind_text[0] = name.data[63];
      kind_text[1] = name.data[64];
    }
    uint8_t storage_class;
    BlobId blob_id{};
    blob_id.hash.bytes[0] = prefix;
    // In directory a7, "<62 hex>-03.meta" gives first byte 0xa7, the other 31 bytes from the 62
    // digits, and storage class 3.
    if (!hex_decode(&storage_class, kind_text, 1) || !hex_decode(blob_id.hash.bytes + 1, name.data, 31)) continue;
    // The key leaves the size out because a meta name does not tell it; otherwise the two halves
    // would not meet under one key.
    blob_id.word = storage_class;
    if (kind == EntryKind::DATA && !same_root) continue;
    uint64_t length = 0;
    if (!regular_file(OSPath::join(&scratch, {dir, name}), &length)) continue;

    CacheEntry& entry = entries[blob_id];
    if (kind == EntryKind::DATA) {
      entry.has_data_file = true;
      entry.data_size = length;
    } else {
      entry.has_meta_file = true;
    }
    if (!(entry.has_data_file && entry.has_meta_file)) continue;
    BlobId visited = BlobId::create(storage_class, entry.data_size, blob_id.hash);
    if (!delegate->visit(visited, false)) {
      keep_going = false;
      break;
    }
    // Finished pairs leave the map, so it grows with the unpaired files and not with the whole
    // directory.
    entries.erase(blob_id);
  }
  reader->done();
  if (!keep_going) return false;
  // With separate roots no data file entered the map, so every meta is settled here.
  for (const auto& [blob_id, entry] : entries) {
    if (!entry.has_meta_file || entry.has_data_file) continue;
    uint64_t size = 0;
    if (!find_data_elsewhere(blob_id, &size)) continue;
    uint8_t storage_class = BlobId::get_storage_class(blob_id);
    if (!delegate->visit(BlobId::create(storage_class, size, blob_id.hash), true)) return false;
  }
  return true;
}

bool iterate_main(FileIOCacheIterator::Delegate* delegate) {
  bool same_root = same_roots();
  AllocatorFixed<4096> allocator;
  OSPath cache_dir = OSPath::join(&allocator, {FileIOInternal::state().meta_root_dir, str("cache")});
  OSFile::DirReader* reader = nullptr;
  if (!OSFile::read_directory(cache_dir, &allocator, &reader)) return true;
  bool result = true;
  for (;;) {
    AllocatorFixed<1024> scratch;
    OSPath name;
    if (!reader->next(&scratch, &name)) break;
    uint8_t prefix;
    if (name.size != 2 || !hex_decode(&prefix, name.data, 1)) continue;
    if (!iterate_main_prefix(OSPath::join(&scratch, {cache_dir, name}), prefix, same_root, delegate)) {
      result = false;
      break;
    }
  }
  reader->done();
  return result;
}

// Tries both extensions for each counter and ignores the rename results, as one of the old names
// may not exist. Counter 0x1a goes from twelve blanks and "1a.meta" to twelve zeros and "1a.meta".
void respell_draft_names(OSPath outbound, const std::set<uint64_t>& counters) {
  for (uint64_t counter : counters) {
    for (const char* ext : {ENTRY_DATA_EXT, ENTRY_META_EXT}) {
      char old_name[32], new_name[32];
      std::snprintf(old_name, sizeof(old_name), "%14llx%s", static_cast<unsigned long long>(counter), ext);
      std::snprintf(new_name, sizeof(new_name), "%014llx%s", static_cast<unsigned long long>(counter), ext);
      AllocatorFixed<2048> scratch;
      OSFile::rename(OSPath::join(&scratch, {outbound, str(old_name)}),
                     OSPath::join(&scratch, {outbound, str(new_name)}));
    }
  }
}

bool iterate_outbound(FileIOCacheIterator::Delegate* delegate) {
  bool same_root = same_roots();
  const Hash& machine_id = FileIOInternal::state().machine_id;
  AllocatorFixed<4096> allocator;
  OSPath outbound = OSPath::join(&allocator, {FileIOInternal::state().meta_root_dir, str("outbound")});
  OSFile::DirReader* reader = nullptr;
  if (!OSFile::read_directory(outbound, &allocator, &reader)) return true;
  std::map<uint64_t, CacheEntry> entries;
  std::set<uint64_t> respell;
  bool result = true;
  for (;;) {
    AllocatorFixed<1024> scratch;
    OSPath name;
    if (!reader->next(&scratch, &name)) break;
    EntryKind kind = entry_kind(name.data, name.size);
    if (kind == EntryKind::NONE || name.size != DRAFT_ENTRY_NAME_SIZE) continue;
    unsigned long long counter = 0;
    // The %llx conversion skips leading blanks and stops at the dot, so both spellings of a
    // counter give the same map key.
    if (std::sscanf(name.data, "%llx", &counter) != 1) continue;
    char expected[32];
    std::snprintf(expected, sizeof(expected), "%014llx%s", counter, kind == EntryKind::META ? ENTRY_META_EXT : ENTRY_DATA_EXT);
    // Noted before the root check below, so that data names in this directory are respelled even
    // when the roots differ.
    if (std::strlen(expected) != name.size || std::memcmp(expected, name.data, name.size) != 0) respell.insert(counter);
    if (kind == EntryKind::DATA && !same_root) continue;
    if (!regular_file(OSPath::join(&scratch, {outbound, name}), nullptr)) continue;
    CacheEntry& entry = entries[counter];
    (kind == EntryKind::DATA ? entry.has_data_file : entry.has_meta_file) = true;
    if (!(entry.has_data_file && entry.has_meta_file)) continue;
    if (!delegate->visit(BlobId::create(machine_id, counter), false)) {
      result = false;
      break;
    }
    entries.erase(counter);
  }
  reader->done();
  if (result) {
    for (const auto& [counter, entry] : entries) {
      if (!entry.has_meta_file || entry.has_data_file) continue;
      uint64_t size = 0;
      BlobId blob_id = BlobId::create(machine_id, counter);
      if (!find_data_elsewhere(blob_id, &size)) continue;
      if (!delegate->visit(blob_id, true)) {
        result = false;
        break;
      }
    }
  }
  // Must follow done(): renaming entries during the listing could make the reader miss them or
  // return them twice. It also runs after a stopped walk, for the counters met by then.
  respell_draft_names(outbound, respell);
  return result;
}

}  // namespace

// A stop among the committed blobs returns before the drafts are listed, so no draft is renamed in
// that case.
bool FileIOCacheIterator::iterate(uint8_t mask, Delegate* delegate) {
  if ((mask & COMMITTED) && !iterate_main(delegate)) return false;
  // Other machines' drafts are not walked.
  if ((mask & OUTBOUND) && !iterate_outbound(delegate)) return false;
  return true;
}
