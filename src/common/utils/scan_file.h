// ScanFile: an append-only file of records, memory-mapped for writing and
// shared by many threads. The scan command walks a directory tree with
// worker threads and appends one record per path, a record table and a few
// timestamped log lines; the file can be followed while it grows.
//
// File format (little-endian; offsets from the start of the file; a
// relative offset is an i32 distance from its own field to the target, 0
// meaning none):
//   0   8    "SCANFILE"
//   8   8    zero
//   16  u32  used length: end of the last reserved byte (80 in a new file)
//   20  4    zero
//   24  u32  root path length                 (24 to 64: written by the
//   28  i32  root path bytes (relative)        scan command; this layer
//   32  u32  number of file records            only keeps them)
//   36  u32  number of directory records
//   40  u32  number of files fingerprinted     (40 and 44: incremented
//   44  u32  number of files not opened/read    atomically by the workers)
//   48  u64  total size of the regular files
//   56  i32  root record (relative)
//   60  u32  slots of the record table
//   64  i32  record table (relative)
//   68  i32  first log entry (relative)
//   72  i32  last log entry (relative)
//   76  4    zero
//   80  ...  records, each starting at a multiple of 8
// A log entry (ScanFileLogEntry) is 25 + n bytes for a text of n bytes.
// Entries form a list from the first entry through their next fields, with
// sequence numbers 0, 1, 2, ... along it.
//
// The file starts at 128 KiB and doubles as it fills. A closed scan file is
// cut to its used length.
//
// Thread safety: every operation may be called from any thread. A mutex
// guards the used length and the reference count; reservations are
// serialised by it, while filling reserved memory and linking log entries
// happen outside it (log entries are linked by compare-and-swap).
// References keep the mapping in place: growing the mapping waits until the
// grower's reference is the only one, and `sync` and `close` wait until
// there is none. Hence a thread must release its reference before it
// reserves again, or growth would wait for it forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "abstract/base/array.h"
#include "common/os/memory_mapping.h"
#include "common/os/path.h"

struct ScanFile;

// One reference to a scan file's mapping; pointers into the mapping that
// came with it stay valid until it is released with ScanFile::unref.
struct ScanFileRef {
  ScanFile* scan_file = nullptr;
};

struct ScanFileHeader {
  char magic[8];
  uint8_t zero_8[8];
  uint32_t used_length;
  uint8_t zero_20[4];
  uint32_t root_path_length;
  int32_t root_path;
  uint32_t file_count;
  uint32_t directory_count;
  uint32_t fingerprinted_count;
  uint32_t failed_count;
  uint64_t total_file_size;
  int32_t root_record;
  uint32_t record_table_slots;
  int32_t record_table;
  int32_t first_log_entry;
  int32_t last_log_entry;
  uint8_t zero_76[4];
};
static_assert(sizeof(ScanFileHeader) == 80);

struct ScanFileLogEntry {
  static constexpr uint32_t KIND = 4;
  // The fixed part and the terminating zero byte.
  static constexpr uint32_t OVERHEAD = 25;

  int32_t next;  // relative to this field; 0 for the last entry
  uint32_t sequence;
  int64_t time_ms;  // wall clock, milliseconds since the Unix epoch
  uint32_t length;
  uint32_t kind;

  // The text follows the fixed part: length bytes, then a zero byte.
  char* text() { return reinterpret_cast<char*>(this + 1); }
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
};
static_assert(sizeof(ScanFileLogEntry) == 24);

struct ScanFile {
  static constexpr char MAGIC[8] = {'S', 'C', 'A', 'N', 'F', 'I', 'L', 'E'};
  static constexpr uint64_t INITIAL_SIZE = 131072;
  static constexpr uint32_t HEADER_SIZE = sizeof(ScanFileHeader);
  static constexpr uint32_t RECORD_ALIGNMENT = 8;
  // Reservations end at or below this, so that every relative offset
  // inside the file fits in 32 bits.
  static constexpr uint64_t MAX_USED_LENGTH = 0x7FFFFFFE;

  ScanFile() = default;
  ScanFile(const ScanFile&) = delete;
  ScanFile& operator=(const ScanFile&) = delete;

  std::mutex mutex;
  std::condition_variable condition;
  uint32_t refs = 0;      // references currently held
  bool resizing = false;  // a grower waits for the other references to go
  OSMemoryMapping mapping;

  bool is_mapped() const { return mapping.data != nullptr; }
  ScanFileHeader* header() const { return reinterpret_cast<ScanFileHeader*>(mapping.data); }

  // Creates a NEW file of INITIAL_SIZE bytes with the header written and
  // used length 80. False when the path exists or the file cannot be made
  // or mapped (the mapping layer logs why).
  // REQUIRES: scan_file not mapped.
  static bool create(ScanFile* scan_file, OSPath path);
  // Maps an existing scan file at its current length.
  // REQUIRES: scan_file not mapped.
  static bool open(ScanFile* scan_file, OSPath path);

  // A new reference; waits while a grow is pending.
  // REQUIRES: mapped.
  static ScanFileRef ref(ScanFile* scan_file);
  // Releases the reference the ref holds, if any, and clears it.
  static void unref(ScanFileRef* ref);

  // Reserves n bytes at the next multiple of 8 after the used length and
  // returns them in *data_out with a reference in *ref_out. The bytes are
  // zero in a newly grown file. False, with nothing reserved and no
  // reference taken, when the reservation would end beyond MAX_USED_LENGTH
  // or the file cannot grow (a full disk); the file stays usable.
  // REQUIRES: mapped; the calling thread holds no other reference.
  static bool alloc_and_ref(ScanFile* scan_file, uint64_t n, void** data_out, ScanFileRef* ref_out);
  // Appends a log entry with the text and the current wall-clock time and
  // links it at the end of the log list; returns with a reference in
  // *ref_out. False as for alloc_and_ref.
  // REQUIRES: mapped; the calling thread holds no other reference.
  static bool log_and_ref(ScanFile* scan_file, ConstArray<char> text, ScanFileRef* ref_out);

  // Waits until no reference is held, flushes the mapping to disk and
  // follows a file that another process has grown. Returns the used
  // length.
  // REQUIRES: mapped.
  static uint32_t sync(ScanFile* scan_file);
  // Waits until no reference is held, cuts the file to its used length and
  // unmaps it.
  // REQUIRES: mapped.
  static void close(ScanFile* scan_file);
};
