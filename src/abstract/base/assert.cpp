#include "abstract/base/assert.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vemrafs {
namespace {
AssertionInfo recorded_assertion;
std::atomic<bool> assertion_claimed{false};
std::atomic<bool> assertion_recorded{false};
}  // namespace

const AssertionInfo* last_assertion() {
  return assertion_recorded.load(std::memory_order_acquire) ? &recorded_assertion : nullptr;
}

}  // namespace vemrafs

extern "C" [[noreturn]] void __assert_rtn(const char* function, const char* file, int line,
                                          const char* expression) {
  // Only the first failing thread records; a second failure while aborting
  // must not overwrite what the crash report will show.
  if (!vemrafs::assertion_claimed.exchange(true, std::memory_order_acq_rel)) {
    vemrafs::recorded_assertion = {function, file, line, expression};
    vemrafs::assertion_recorded.store(true, std::memory_order_release);
  }

  // Hand over to a platform routine of the same name when one exists; the
  // hosts we build for have none, so the printed fallback is the usual path.
  using PlatformHook = void (*)(const char*, const char*, int, const char*);
  if (auto next = reinterpret_cast<PlatformHook>(dlsym(RTLD_NEXT, "__assert_rtn"))) {
    next(function, file, line, expression);
  }
  std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n",
               expression ? expression : "?", function ? function : "?", file ? file : "?", line);
  std::fflush(stderr);
  std::abort();
}
