/*
 * Decides which refusals get their own log line, and keeps a per-thread mute depth that MuteScope
 * raises and lowers.
 */
#include "abstract/types/refusal_log.h"

#include <chrono>

namespace {

thread_local int mute_depth = 0;

int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool refusal_log::muted() { return mute_depth > 0; }

refusal_log::MuteScope::MuteScope(bool mute) : mute_(mute) {
  if (mute_) ++mute_depth;
}

refusal_log::MuteScope::~MuteScope() {
  if (mute_) --mute_depth;
}

RefusalLogLimit::RefusalLogLimit(Clock clock) : clock_(clock ? clock : steady_now_ms) {}

bool RefusalLogLimit::count(spdlog::logger* logger) {
  ++refused_;
  const int64_t now = clock_();
  if (next_is_logged()) {
    ++logged_;
    interval_start_ms_ = now;
    return true;
  }
  ++unlogged_;
  // No timer runs: the summary is written only when a refusal arrives at least 60000 ms after the
  // interval began, and that refusal is part of its count.
  if (now - interval_start_ms_ >= SUMMARY_INTERVAL_MS) {
    logger->critical("{} more refused messages were not logged one by one ({} refused in all)", unlogged_,
                     refused_);
    unlogged_ = 0;
    interval_start_ms_ = now;
  }
  return false;
}
