#include "support/log_capture.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

// A sink stays in its logger's list once added: another thread may be
// logging through it at any moment, and the list may not change under it
// (a sink destroyed there while in use ended a test with "pure virtual
// method called"). A capture that ends disarms its sink; the next capture
// of that logger arms it again, so a logger keeps at most as many as were
// alive at once.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // True when the sink was free and is now this capture's, emptied.
  bool arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (armed_) return false;
    armed_ = true;
    lines_.clear();
    set_level(spdlog::level::trace);
    return true;
  }
  void disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    lines_.clear();
    set_level(spdlog::level::off);
  }
  std::vector<Line> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (!armed_) return;
    lines_.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
  }
  void flush_() override {}

 private:
  bool armed_ = false;  // guarded by mutex_
  std::vector<Line> lines_;
};

LogCapture::LogCapture(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {
  for (const spdlog::sink_ptr& sink : logger_->sinks()) {
    std::shared_ptr<Sink> free = std::dynamic_pointer_cast<Sink>(sink);
    if (free && free->arm()) {
      sink_ = std::move(free);
      return;
    }
  }
  sink_ = std::make_shared<Sink>();
  sink_->arm();
  logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() { sink_->disarm(); }

std::vector<LogCapture::Line> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> texts;
  for (const Line& line : lines()) texts.push_back(line.text);
  return texts;
}

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
  std::vector<std::string> texts;
  for (const Line& line : lines()) {
    if (line.level == level) texts.push_back(line.text);
  }
  return texts;
}

void LogCapture::clear() { sink_->clear(); }
