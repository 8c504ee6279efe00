#include "common/types/unsafe_name_warning_event.h"

#include "common/types/status_record.h"

bool UnsafeNameWarningEvent::is_valid(const UnsafeNameWarningEvent* event, ConstArray<unsigned char> buffer) {
  if (!status_record::check_fixed_and_size(buffer, event)) return false;
  for (const RelArray<char>& text : event->texts) {
    if (!status_record::check_array(buffer, text)) return false;
  }
  return true;
}
