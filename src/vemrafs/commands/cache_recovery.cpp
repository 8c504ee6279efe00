#include "vemrafs/commands/cache_recovery.h"

#include <cstdio>
#include <cstring>

#include "common/file_io/cache_file_meta.h"
#include "common/os/file.h"
#include "vemrafs/commands/command_arena.h"

namespace {

// The cache directories under a database directory: "cache" holds one
// subdirectory per blob-id prefix, the two others hold drafts directly.
constexpr char COMMITTED_DIRECTORY[] = "cache";
constexpr const char* DRAFT_DIRECTORIES[] = {"outbound", "inbound"};
constexpr char META_EXTENSION[] = ".meta";
constexpr char DATA_EXTENSION[] = "data";
constexpr char PARTIAL_SUFFIX[] = ".partial";
// Numbered forms " (1)" to " (99)" tried for a taken name.
constexpr int MAX_NAME_NUMBER = 99;
// Room for a candidate name: 255 stored bytes, " (99)" and ".partial".
constexpr size_t CANDIDATE_SIZE = 320;
constexpr size_t SUMMARY_SIZE = 512;

bool ends_with(ConstArray<char> text, const char* tail) {
  const size_t length = std::strlen(tail);
  return text.size >= length && std::memcmp(text.data + text.size - length, tail, length) == 0;
}

// The meta file's header, or false for a file that cannot be read or is
// not a meta file of this store.
bool read_meta_header(OSPath meta_path, CacheFileMeta* header) {
  OSFile file;
  if (!OSFile::open(&file, meta_path, OSFile::READ)) return false;
  const int64_t got = OSFile::read(file, 0, sizeof(CacheFileMeta), header);
  OSFile::close(&file);
  return got == static_cast<int64_t>(sizeof(CacheFileMeta)) && CacheFileMeta::has_signature(header->signature);
}

// The external path as stored, when its bytes lie inside the header; the
// header comes from a file, so its offset is not trusted.
ConstArray<char> external_path_in_header(const CacheFileMeta& header) {
  const auto* begin = reinterpret_cast<const char*>(&header);
  const auto* field = reinterpret_cast<const char*>(&header.external_path.data);
  const int64_t offset = static_cast<int64_t>(field - begin) + header.external_path.data.offset;
  const uint64_t length = header.external_path.size;
  if (offset < 0 || static_cast<uint64_t>(offset) > sizeof(CacheFileMeta) ||
      length > sizeof(CacheFileMeta) - static_cast<uint64_t>(offset)) {
    return {};
  }
  return {length, begin + offset};
}

// The stored file name as one entry of the output directory: "/" would
// reach into other directories, "." and ".." name directories themselves.
// Empty when there is no usable name.
ConstArray<char> stored_entry_name(Allocator* allocator, CacheFileMeta* header) {
  header->original_filename[sizeof header->original_filename - 1] = 0;
  ConstArray<char> name = str(header->original_filename);
  if (name == str(".") || name == str("..")) return {};
  char* safe = const_cast<char*>(allocator->copy_string(name).data);
  for (uint64_t i = 0; i < name.size; ++i) {
    if (safe[i] == '/') safe[i] = '_';
  }
  return {name.size, safe};
}

// The first name of "name", "base (1).ext" ... "base (99).ext" (each with
// the suffix) that is free in the output directory, or the last one tried.
OSPath choose_target(Allocator* allocator, OSPath output_directory, ConstArray<char> name, const char* suffix) {
  // The extension starts at the last '.'; without one the number goes last.
  uint64_t base_length = name.size;
  for (uint64_t i = name.size; i > 0; --i) {
    if (name.data[i - 1] == '.') {
      base_length = i - 1;
      break;
    }
  }
  const ConstArray<char> extension{name.size - base_length, name.data + base_length};

  char candidate[CANDIDATE_SIZE];
  std::snprintf(candidate, sizeof candidate, "%.*s%s", static_cast<int>(name.size), name.data, suffix);
  OSPath target = OSPath::join(allocator, {output_directory, str(candidate)});
  for (int number = 1; number <= MAX_NAME_NUMBER && OSFile::file_exists(target); ++number) {
    std::snprintf(candidate, sizeof candidate, "%.*s (%d)%.*s%s", static_cast<int>(base_length), name.data, number,
                  static_cast<int>(extension.size), extension.data, suffix);
    target = OSPath::join(allocator, {output_directory, str(candidate)});
  }
  return target;
}

// Copies the data file to a new file: an existing file is never replaced.
bool copy_to_new_file(OSPath data_path, OSPath target) {
  OSFile created;
  if (!OSFile::create(&created, target)) return false;
  OSFile::close(&created);
  if (OSFile::copy(data_path, target)) return true;
  OSFile::unlink(target);
  return false;
}

// "     src: <data path>" and "     dst: <target>".
void print_copy_paths(OSPath source, OSPath target) {
  std::printf("     src: %.*s\n", static_cast<int>(source.size), source.data);
  std::printf("     dst: %.*s\n", static_cast<int>(target.size), target.data);
}

}  // namespace

void try_recover_meta_file(Allocator* allocator, OSPath meta_path, OSPath output_directory, RecoverStats* stats) {
  const uint32_t number = ++stats->total;
  CacheFileMeta header;
  if (!read_meta_header(meta_path, &header) || header.size == 0) return;

  const ConstArray<char> name = stored_entry_name(allocator, &header);
  if (name.empty()) {
    std::printf("[%03d] skipped, no name stored in meta: %.*s\n", static_cast<int>(number),
                static_cast<int>(meta_path.size), meta_path.data);
    return;
  }
  if (header.is_external()) {
    ++stats->external;
    const ConstArray<char> external = external_path_in_header(header);
    std::printf("[%03d] external file skipped\n", static_cast<int>(number));
    std::printf("     meta:     %.*s\n", static_cast<int>(meta_path.size), meta_path.data);
    std::printf("     external: %.*s\n", static_cast<int>(external.size), external.data);
    return;
  }

  const bool partial = header.present_pages < cache_page_count(header.size);
  // The data file beside its meta file: the same name ending in "data".
  char* data_bytes = const_cast<char*>(allocator->copy_string(meta_path).data);
  std::memcpy(data_bytes + meta_path.size - std::strlen(DATA_EXTENSION), DATA_EXTENSION, std::strlen(DATA_EXTENSION));
  const OSPath data_path{meta_path.size, data_bytes};
  const OSPath target = choose_target(allocator, output_directory, name, partial ? PARTIAL_SUFFIX : "");

  if (copy_to_new_file(data_path, target)) {
    std::printf("[%03d] recovered %s\n", static_cast<int>(number), partial ? "partially:" : "fully:");
    print_copy_paths(data_path, target);
    ++stats->recovered;
    if (partial) ++stats->partially_recovered;
  } else {
    std::printf("[%03d] failed to copy file:\n", static_cast<int>(number));
    print_copy_paths(data_path, target);
  }
}

void recover_directory(Allocator* allocator, OSPath directory, OSPath output_directory, RecoverStats* stats) {
  OSFile::DirReader* reader = nullptr;
  if (!OSFile::read_directory(directory, allocator, &reader)) return;
  OSPath name;
  for (;;) {
    AllocatorScope entry_scratch(allocator);
    if (!reader->next(allocator, &name)) break;
    if (!ends_with(name, META_EXTENSION)) continue;
    try_recover_meta_file(allocator, OSPath::join(allocator, {directory, name}), output_directory, stats);
  }
  reader->done();
}

void recover_cache_files(OSPath database_directory, OSPath output_directory, RecoverStats* stats) {
  CommandArena arena(RECOVERY_ARENA_RESERVATION);
  Allocator* allocator = arena.get();

  const OSPath committed = OSPath::join(allocator, {database_directory, str(COMMITTED_DIRECTORY)});
  OSFile::DirReader* reader = nullptr;
  if (OSFile::read_directory(committed, allocator, &reader)) {
    OSPath prefix;
    for (;;) {
      AllocatorScope entry_scratch(allocator);
      if (!reader->next(allocator, &prefix)) break;
      recover_directory(allocator, OSPath::join(allocator, {committed, prefix}), output_directory, stats);
    }
    reader->done();
  }
  for (const char* drafts : DRAFT_DIRECTORIES) {
    AllocatorScope entry_scratch(allocator);
    recover_directory(allocator, OSPath::join(allocator, {database_directory, str(drafts)}), output_directory, stats);
  }
}

ConstArray<char> recover_summary(Allocator* allocator, const RecoverStats& stats) {
  char text[SUMMARY_SIZE];
  const int length = std::snprintf(text, sizeof text,
                                   "Summary:\n  Total cache files: %d\n  Recovered: %d\n  Partially recovered: "
                                   "%d\n  External (skipped): %d",
                                   static_cast<int>(stats.total), static_cast<int>(stats.recovered),
                                   static_cast<int>(stats.partially_recovered), static_cast<int>(stats.external));
  return allocator->copy_string({static_cast<uint64_t>(length), text});
}
