/*
 * Lays the event out in one allocation, the fixed part followed by the texts, and checks a
 * received one against its buffer. Both functions go through the same texts array, so the order
 * op, basename, parent_path set in build is the order that the index constants rely on.
 */
#include "common/types/unsafe_name_warning_event.h"

#include <cstring>

#include "common/types/status_record.h"

const UnsafeNameWarningEvent* UnsafeNameWarningEvent::build(Allocator* allocator, uint32_t drive_number,
                                                            ConstArray<char> op, ConstArray<char> basename,
                                                            ConstArray<char> parent_path) {
  const ConstArray<char> texts[3] = {op, basename, parent_path};
  size_t size = sizeof(UnsafeNameWarningEvent);
  for (const ConstArray<char>& text : texts) size += text.size;
  auto* bytes = static_cast<unsigned char*>(allocator->alloc(size));
  // Only the fixed part is cleared. An empty text is skipped below and keeps the {0, 0} left here,
  // which check_array accepts.
  std::memset(bytes, 0, sizeof(UnsafeNameWarningEvent));
  auto* event = reinterpret_cast<UnsafeNameWarningEvent*>(bytes);
  event->record_size = static_cast<uint32_t>(size);
  event->drive_number = drive_number;
  size_t end = sizeof(UnsafeNameWarningEvent);
  for (size_t i = 0; i < 3; ++i) {
    if (texts[i].size == 0) continue;
    std::memcpy(bytes + end, texts[i].data, texts[i].size);
    event->texts[i].set(ConstArray<char>{texts[i].size, reinterpret_cast<const char*>(bytes + end)});
    end += texts[i].size;
  }
  return event;
}

bool UnsafeNameWarningEvent::is_valid(const UnsafeNameWarningEvent* event, ConstArray<unsigned char> buffer) {
  if (!status_record::check_fixed_and_size(buffer, event)) return false;
  for (const RelArray<char>& text : event->texts) {
    if (!status_record::check_array(buffer, text)) return false;
  }
  return true;
}
