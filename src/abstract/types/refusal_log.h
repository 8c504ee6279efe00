// The log lines of refused records and messages. Validators say at critical
// level why they refused a record; a receiver of a peer's messages says
// that it dropped one. A peer that sends nothing but bad messages must not
// fill the disk with those lines, so each connection keeps a RefusalLogLimit:
// the first refusals are logged in full, later ones only counted, with one
// summary line per SUMMARY_INTERVAL_MS.
//
// Thread safety: the mute is per thread. A RefusalLogLimit belongs to one
// connection and is used on the thread that handles its messages.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace refusal_log {

// Whether the calling thread's validators are silenced (a MuteScope lives).
bool muted();

// Silences the calling thread's validator lines while it lives, when asked
// to. Scopes nest.
class MuteScope {
 public:
  explicit MuteScope(bool mute);
  ~MuteScope();
  MuteScope(const MuteScope&) = delete;
  MuteScope& operator=(const MuteScope&) = delete;

 private:
  bool mute_;
};

}  // namespace refusal_log

// A validator's reason for refusing a record, at critical level on the
// default logger, unless the calling thread is muted.
template <typename... Args>
void log_refusal(spdlog::format_string_t<Args...> format, Args&&... args) {
  if (!refusal_log::muted()) spdlog::critical(format, std::forward<Args>(args)...);
}

class RefusalLogLimit {
 public:
  using Clock = int64_t (*)();  // milliseconds on a monotonic clock

  // Refusals of one connection logged in full.
  static constexpr uint32_t LOGGED_IN_FULL = 5;
  // After those, at most one summary line in this time.
  static constexpr int64_t SUMMARY_INTERVAL_MS = 60000;

  // On the process's monotonic clock, or on clock when it is not null.
  RefusalLogLimit() : RefusalLogLimit(nullptr) {}
  explicit RefusalLogLimit(Clock clock);

  // Whether the next refusal will be logged in full; a receiver mutes the
  // validators (refusal_log::MuteScope) while this is false.
  bool next_is_logged() const { return logged_ < LOGGED_IN_FULL; }

  // Counts one refusal. True when the caller logs it in full. Otherwise
  // the refusal is only counted, and when SUMMARY_INTERVAL_MS have passed
  // since the last summary (or since the last refusal logged in full) one
  // line on logger gives the count of refusals not logged since.
  bool count(spdlog::logger* logger);

  // Refusals counted in all.
  uint64_t refused() const { return refused_; }

 private:
  Clock clock_;
  uint32_t logged_ = 0;
  uint64_t refused_ = 0;
  uint64_t unlogged_ = 0;
  int64_t interval_start_ms_ = 0;
};
