#include "common/types/mount_invalidate_event.h"

#include "common/types/status_record.h"

bool MountInvalidateEvent::is_valid(const MountInvalidateEvent* event, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, event) &&
         status_record::check_array(buffer, event->name);
}
