// Cache recovery: rescues file contents from a cache directory when the
// database or the daemon can no longer be used. It walks the cache
// directories under a database directory ("cache/*", "outbound",
// "inbound"), reads each meta file's header, and copies every data file
// whose meta file stores a file name into an output directory under that
// name. It only reads the cache and needs neither the database nor the
// cache store running.
//
// What it prints, on standard output, per meta file N (the count so far):
//   "[NNN] recovered fully:" / "partially:", then its src and dst lines
//   "[NNN] skipped, no name stored in meta: <meta path>"
//   "[NNN] external file skipped" with the meta and external paths
//   "[NNN] failed to copy file:" with src and dst
// Unreadable, foreign and empty meta files are counted and pass silently.
//
// Copies never replace a file: a taken name gets " (1)" to " (99)" before
// its extension, and when all are taken the copy fails. A stored name is
// reduced to one entry of the output directory ("/" becomes "_"; "." and
// ".." count as no name).
//
// Thread safety: the caller's thread; nothing shared.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "common/os/path.h"

struct RecoverStats {
  uint32_t total = 0;
  uint32_t recovered = 0;
  uint32_t partially_recovered = 0;
  uint32_t external = 0;
};

// The directory under the database directory that receives the copies.
inline constexpr char RECOVERY_DIRECTORY_NAME[] = "recovery";
// Scratch reserved for the walk; it is rolled back after each entry.
inline constexpr uint64_t RECOVERY_ARENA_RESERVATION = uint64_t{1} << 30;

// The whole walk over database_directory into output_directory (which must
// exist), adding to *stats.
void recover_cache_files(OSPath database_directory, OSPath output_directory, RecoverStats* stats);
// Every "*.meta" entry of one directory; a directory that cannot be listed
// adds nothing.
void recover_directory(Allocator* allocator, OSPath directory, OSPath output_directory, RecoverStats* stats);
// One meta file.
void try_recover_meta_file(Allocator* allocator, OSPath meta_path, OSPath output_directory, RecoverStats* stats);

// "Summary:\n  Total cache files: ..." with the four counters.
ConstArray<char> recover_summary(Allocator* allocator, const RecoverStats& stats);
