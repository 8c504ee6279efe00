// Captures what a logger writes while the capture lives, so tests can check
// the exact texts and levels of log lines.
//
//   LogCapture capture;                       // the default logger
//   LogCapture capture(spdlog::get("db"));    // a named logger
//   ... code under test ...
//   EXPECT_EQ(capture.messages(), (std::vector<std::string>{"..."}));
//
// Thread safety: the sink locks; read the results after the code under test
// has finished logging.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  explicit LogCapture(std::shared_ptr<spdlog::logger> logger = spdlog::default_logger());
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // The texts of the lines, in order.
  std::vector<std::string> messages() const;
  // The texts of the lines at the given level.
  std::vector<std::string> messages(spdlog::level::level_enum level) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};
