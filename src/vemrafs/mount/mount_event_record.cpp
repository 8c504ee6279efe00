/*
 * Builds fixed-size log records on the stack and appends each to the process-wide stream as raw
 * bytes.
 */
#include "vemrafs/mount/mount_event_record.h"

#include <chrono>
#include <cstring>

#include "vemrafs/global.h"

namespace {

// Writes no terminator, so out must already be zeroed. A 20-byte name keeps bytes 0 to 14, and
// byte 15 stays zero; a null name leaves the field empty.
void copy_name(char (&out)[MountEventRecord::NAME_SIZE], const char* name) {
  if (name == nullptr) return;
  size_t length = strnlen(name, MountEventRecord::NAME_SIZE - 1);
  std::memcpy(out, name, length);
}

}  // namespace

MountEventRecord mount_event_make(uint8_t type, uint32_t drive_number, uint64_t request,
                                  const MountEventFields& fields) {
  MountEventRecord record;
  // Clears the padding fields too, since the whole struct is written out, and supplies the
  // terminators copy_name relies on.
  std::memset(&record, 0, sizeof(record));
  record.type = type;
  record.drive_number = drive_number;
  record.error = fields.error;
  // Steady time gives intervals between records, not a calendar date.
  record.time = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  record.request = request;
  record.ino = fields.ino;
  record.ino2 = fields.ino2;
  record.size = fields.size;
  record.offset = fields.offset;
  copy_name(record.name, fields.name);
  copy_name(record.name2, fields.name2);
  return record;
}

void mount_event_write(uint8_t type, uint32_t drive_number, uint64_t request, const MountEventFields& fields) {
  // Checked first, so that without a log no record is built.
  if (!global::mount_event_stream.is_open()) return;
  MountEventRecord record = mount_event_make(type, drive_number, request, fields);
  global::mount_event_stream.append({sizeof(record), reinterpret_cast<const uint8_t*>(&record)});
}
