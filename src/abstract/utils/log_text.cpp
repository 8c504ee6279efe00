#include "abstract/utils/log_text.h"

#include "abstract/base/allocator.h"
#include "abstract/utils/name_safety.h"

std::string text_for_log(ConstArray<char> text) {
  const bool cut = text.size > LOG_TEXT_MAX_BYTES;
  // Room for the worst case, every byte escaped, so no heap is needed.
  AllocatorFixed<4 * LOG_TEXT_MAX_BYTES + 16> scratch;
  ConstArray<char> safe = name_unsafe_to_safe(&scratch, cut ? text.slice(0, LOG_TEXT_MAX_BYTES) : text,
                                              NameSafety::UNICODE);
  std::string result(safe.data ? safe.data : "", safe.size);
  if (cut) result += "... (" + std::to_string(text.size) + " bytes)";
  return result;
}
