/*
 * Runs one-shot waits on the main loop's asio context and tells live waits from stale ones by a
 * shared generation number. Each start or cancel raises the number, and a finished wait calls its
 * handler only while the number is still the one it captured.
 */
#include "vemrafs/drive/drive_timer.h"

#include <chrono>

#include <asio/steady_timer.hpp>

#include "common/io_context.h"

namespace {

class MainLoopTimer final : public DriveTimer {
 public:
  MainLoopTimer() : timer_(context), generation_(std::make_shared<uint64_t>(0)) {}
  ~MainLoopTimer() override { cancel(); }
  MainLoopTimer(const MainLoopTimer&) = delete;
  MainLoopTimer& operator=(const MainLoopTimer&) = delete;

  void start(int64_t delay_ms, std::function<void()> handler) override {
    cancel();
    uint64_t wait = *generation_;
    timer_.expires_after(std::chrono::milliseconds(delay_ms));
    // The shared generation outlives this timer, so a wait completing after
    // the timer is gone still finds out that it is stale.
    timer_.async_wait([generation = generation_, wait, handler = std::move(handler)](const std::error_code& error) {
      if (error || *generation != wait) return;
      // Spends the wait before the handler runs, so the handler may start this timer again.
      ++*generation;
      handler();
    });
  }

  void cancel() override {
    // asio cannot recall a completion that is already queued without an error; the raised number
    // stops that one.
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<uint64_t> generation_;
};

class MainLoopTimerFactory final : public DriveTimerFactory {
 public:
  std::unique_ptr<DriveTimer> create_timer() override { return std::make_unique<MainLoopTimer>(); }
};

}  // namespace

DriveTimerFactory* main_loop_timer_factory() {
  static MainLoopTimerFactory factory;
  return &factory;
}
