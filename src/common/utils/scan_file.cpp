#include "common/utils/scan_file.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/types/rel_pointer.h"

namespace {

void assert_mapped(const ScanFile* scan_file) {
  VEMRAFS_ASSERT_MSG(scan_file && scan_file->is_mapped(), "scan_file && scan_file->mapping");
}

void assert_not_mapped(const ScanFile* scan_file) {
  VEMRAFS_ASSERT_MSG(scan_file && !scan_file->is_mapped(), "scan_file && !scan_file->mapping");
}

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Relative offsets live in the shared mapping and are swapped by several
// writers at once.
std::atomic_ref<int32_t> atomic_field(int32_t& field) { return std::atomic_ref<int32_t>(field); }

int32_t offset_to(const int32_t& field, const ScanFileLogEntry* target) {
  return RelPointer<ScanFileLogEntry>::to_offset(&field, target);
}

ScanFileLogEntry* entry_at(const int32_t& field, int32_t offset) {
  return RelPointer<ScanFileLogEntry>::from_offset(&field, offset);
}

// Makes the used length at least new_end, growing the mapping by doubling
// when it is too short. The caller holds the mutex (in lock) and one
// reference. False when the file cannot grow; nothing has changed then.
bool resize_locked(ScanFile* scan_file, std::unique_lock<std::mutex>& lock, uint64_t new_end) {
  if (scan_file->header()->used_length >= new_end) return true;
  if (scan_file->mapping.size < new_end) {
    scan_file->condition.wait(lock, [&] { return !scan_file->resizing; });
    if (scan_file->refs > 1) {
      // New references wait while resizing is set; the ones held now are
      // waited out, since the mapping may move.
      scan_file->resizing = true;
      scan_file->condition.wait(lock, [&] { return scan_file->refs <= 1; });
      scan_file->resizing = false;
      scan_file->condition.notify_all();
    }
    uint64_t new_size = scan_file->mapping.size;
    VEMRAFS_ASSERT(new_size > 0);
    while (new_size < new_end) new_size *= 2;
    if (!OSMemoryMapping::grow(&scan_file->mapping, new_size)) return false;
  }
  scan_file->header()->used_length = static_cast<uint32_t>(new_end);
  return true;
}

// Links the filled entry at the end of the log list; see the header's file
// format. Writers that race follow next fields forward to the true end, so
// each entry is linked exactly once and sequence numbers count up along
// the list. The caller's reference keeps the mapping in place.
void link_log_entry(ScanFileHeader* header, ScanFileLogEntry* entry) {
  auto last_field = atomic_field(header->last_log_entry);
  int32_t last = last_field.load();
  ScanFileLogEntry* current;
  if (last == 0) {
    entry->sequence = 0;
    int32_t expected = 0;
    if (last_field.compare_exchange_strong(expected, offset_to(header->last_log_entry, entry))) {
      atomic_field(header->first_log_entry).store(offset_to(header->first_log_entry, entry));
      return;
    }
    current = entry_at(header->last_log_entry, expected);
  } else {
    current = entry_at(header->last_log_entry, last);
  }
  for (;;) {
    entry->sequence = current->sequence + 1;
    int32_t expected = 0;
    if (atomic_field(current->next).compare_exchange_strong(expected, offset_to(current->next, entry))) {
      last_field.exchange(offset_to(header->last_log_entry, entry));
      return;
    }
    current = entry_at(current->next, expected);
  }
}

}  // namespace

bool ScanFile::create(ScanFile* scan_file, OSPath path) {
  assert_not_mapped(scan_file);
  if (!OSMemoryMapping::create(&scan_file->mapping, path, INITIAL_SIZE)) return false;
  ScanFileHeader* header = scan_file->header();
  std::memcpy(header->magic, MAGIC, sizeof(MAGIC));
  header->used_length = HEADER_SIZE;
  return true;
}

bool ScanFile::open(ScanFile* scan_file, OSPath path) {
  assert_not_mapped(scan_file);
  return OSMemoryMapping::open(&scan_file->mapping, path);
}

ScanFileRef ScanFile::ref(ScanFile* scan_file) {
  VEMRAFS_ASSERT_MSG(scan_file, "scan_file && scan_file->mapping");
  std::unique_lock<std::mutex> lock(scan_file->mutex);
  assert_mapped(scan_file);
  scan_file->condition.wait(lock, [&] { return !scan_file->resizing; });
  ++scan_file->refs;
  return ScanFileRef{scan_file};
}

void ScanFile::unref(ScanFileRef* ref) {
  VEMRAFS_ASSERT_MSG(ref, "scan_file_ref");
  ScanFile* scan_file = ref->scan_file;
  if (!scan_file) return;
  {
    std::lock_guard<std::mutex> lock(scan_file->mutex);
    --scan_file->refs;
  }
  scan_file->condition.notify_all();
  ref->scan_file = nullptr;
}

bool ScanFile::alloc_and_ref(ScanFile* scan_file, uint64_t n, void** data_out, ScanFileRef* ref_out) {
  const char* requirement = "scan_file && scan_file->mapping && data_out && ref_out";
  VEMRAFS_ASSERT_MSG(scan_file && data_out && ref_out, requirement);
  std::unique_lock<std::mutex> lock(scan_file->mutex);
  VEMRAFS_ASSERT_MSG(scan_file->is_mapped(), requirement);
  scan_file->condition.wait(lock, [&] { return !scan_file->resizing; });
  uint64_t start = (uint64_t{scan_file->header()->used_length} + RECORD_ALIGNMENT - 1) & ~uint64_t{RECORD_ALIGNMENT - 1};
  uint64_t end = start + n;
  if (end > MAX_USED_LENGTH) return false;
  ++scan_file->refs;
  if (!resize_locked(scan_file, lock, end)) {
    --scan_file->refs;
    lock.unlock();
    scan_file->condition.notify_all();
    return false;
  }
  *data_out = scan_file->mapping.data + start;
  ref_out->scan_file = scan_file;
  return true;
}

bool ScanFile::log_and_ref(ScanFile* scan_file, ConstArray<char> text, ScanFileRef* ref_out) {
  // alloc_and_ref checks under the lock that the file is mapped; a grower
  // may be swapping the mapping right now.
  VEMRAFS_ASSERT_MSG(scan_file, "scan_file && scan_file->mapping");
  void* data;
  if (!alloc_and_ref(scan_file, text.size + ScanFileLogEntry::OVERHEAD, &data, ref_out)) return false;
  auto* entry = static_cast<ScanFileLogEntry*>(data);
  entry->next = 0;
  entry->time_ms = wall_clock_ms();
  entry->length = static_cast<uint32_t>(text.size);
  entry->kind = ScanFileLogEntry::KIND;
  if (text.size) std::memcpy(entry->text(), text.data, text.size);
  entry->text()[text.size] = 0;
  link_log_entry(scan_file->header(), entry);
  return true;
}

uint32_t ScanFile::sync(ScanFile* scan_file) {
  VEMRAFS_ASSERT_MSG(scan_file, "scan_file && scan_file->mapping");
  std::unique_lock<std::mutex> lock(scan_file->mutex);
  assert_mapped(scan_file);
  scan_file->condition.wait(lock, [&] { return scan_file->refs == 0; });
  OSMemoryMapping::sync(&scan_file->mapping);
  uint32_t used_length = scan_file->header()->used_length;
  if (used_length > scan_file->mapping.size) {
    // Another process has grown the file: map what it has now.
    uint64_t file_size;
    if (OSFile::size_of(scan_file->mapping.fd, &file_size)) {
      OSMemoryMapping::resize(&scan_file->mapping, file_size);
    }
  }
  return used_length;
}

void ScanFile::close(ScanFile* scan_file) {
  VEMRAFS_ASSERT_MSG(scan_file, "scan_file && scan_file->mapping");
  std::unique_lock<std::mutex> lock(scan_file->mutex);
  assert_mapped(scan_file);
  scan_file->condition.wait(lock, [&] { return scan_file->refs == 0; });
  uint32_t used_length = scan_file->header()->used_length;
  if (used_length != scan_file->mapping.size) OSFile::truncate(scan_file->mapping.fd, used_length);
  OSMemoryMapping::close(&scan_file->mapping);
}
