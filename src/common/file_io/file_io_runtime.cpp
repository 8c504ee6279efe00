#include "common/file_io/file_io_runtime.h"

#include <chrono>

namespace {

class SystemRuntime final : public FileIORuntime {
 public:
  int64_t now_ms() override {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000;
  }
  int64_t steady_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  void set_timer(Timer, int64_t, TimerHandler) override {}
  void dispatch_event_async(uint8_t, ConstArray<uint8_t>) override {}
  void dispatch_event(uint8_t, ConstArray<uint8_t>) override {}
};

}  // namespace

FileIORuntime* file_io_default_runtime() {
  static SystemRuntime runtime;
  return &runtime;
}
