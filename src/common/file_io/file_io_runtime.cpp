#include "common/file_io/file_io_runtime.h"

#include <asio/steady_timer.hpp>

#include <chrono>

#include "abstract/base/assert.h"
#include "common/event_emitter.h"
#include "common/file_io/cache_file_events.h"
#include "common/io_context.h"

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
  // Timers are touched only on the main loop: arming is posted there, so
  // a writer thread never races the loop over a timer object.
  void set_timer(Timer timer, int64_t delay_ms, TimerHandler handler) override {
    io_context_post([this, timer, delay_ms, handler] {
      asio::steady_timer*& slot = timers_[timer];
      if (!slot) slot = new asio::steady_timer(context);
      slot->expires_after(std::chrono::milliseconds(delay_ms));
      slot->async_wait([handler](const std::error_code& error) { handler(static_cast<bool>(error)); });
    });
  }
  void dispatch_event_async(uint8_t event_id, ConstArray<uint8_t> payload) override {
    if (event_id == CACHE_FILE_CLOSE) {
      VEMRAFS_ASSERT(payload.size == sizeof(CacheFileCloseEvent));
      CacheFileCloseEvent event;
      std::memcpy(&event, payload.data, sizeof(event));
      EventEmitter<CACHE_FILE_CLOSE, CacheFileCloseEvent>::dispatch_event_async(event);
      return;
    }
    VEMRAFS_ASSERT(event_id == CACHE_FILE_CHANGE);
    EventEmitter<CACHE_FILE_CHANGE, CacheFileChangeEvent>::dispatch_event_async(
        reinterpret_cast<const CacheFileChangeEvent*>(payload.data));
  }
  void dispatch_event(uint8_t event_id, ConstArray<uint8_t> payload) override {
    VEMRAFS_ASSERT(event_id == CACHE_FILE_CHANGE);
    EventEmitter<CACHE_FILE_CHANGE, CacheFileChangeEvent>::dispatch_event(
        reinterpret_cast<const CacheFileChangeEvent*>(payload.data));
  }

 private:
  // Kept for the life of the process and never destroyed: they must not
  // outlive the main loop's context in the order of static destruction.
  asio::steady_timer* timers_[2] = {};
};

}  // namespace

FileIORuntime* file_io_default_runtime() {
  static SystemRuntime runtime;
  return &runtime;
}
