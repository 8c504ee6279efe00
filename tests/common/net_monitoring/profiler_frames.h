// Synthetic frames for the profiler-output tests: timelines of scopes built
// by hand, as the profiler core would hand them to the output, and
// ProfilerUserData records.
//
//   profiler_test::Frame frame;
//   frame.thread("main").scopes.push_back(profiler_test::closed("a", 1000000, 3500000, 0));
//   profiler_write_json(1, frame.timelines());
//
// Thread safety: one test thread owns a frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/net_monitoring/profiler_user_data.h"
#include "common/profiler.h"

namespace profiler_test {

// A scope from start to end (nanoseconds) at depth; exclusive time equals
// inclusive unless set afterwards.
inline Profiler::Scope closed(const char* name, int64_t start, int64_t end, int depth) {
  Profiler::Scope scope{};
  scope.name = str(name);
  scope.start = start;
  scope.end = end;
  scope.duration = scope.self_time = end - start;
  scope.duration_s = scope.self_s = static_cast<double>(end - start) / 1e9;
  scope.depth = depth;
  return scope;
}

inline Profiler::Scope open(const char* name, int64_t start, int64_t collected_at, int depth) {
  Profiler::Scope scope = closed(name, start, collected_at, depth);
  scope.open = 1;
  return scope;
}

inline Profiler::Scope marker(const char* name, int64_t at, int depth) {
  Profiler::Scope scope = closed(name, at, at, depth);
  scope.marker = 1;
  return scope;
}

// One timeline per thread, in the order added.
class Frame {
 public:
  struct Thread {
    std::string name;
    std::vector<Profiler::Scope> scopes;
    uint64_t alloc_count = 0, free_count = 0, alloc_bytes = 0, free_bytes = 0;  // unscoped
  };

  Thread& thread(const char* name) {
    threads_.push_back({name, {}});
    return threads_.back();
  }

  // Valid until the frame changes.
  ConstArray<Profiler::Timeline> timelines() {
    built_.clear();
    for (const Thread& thread : threads_) {
      Profiler::Timeline timeline{{thread.name.size(), thread.name.data()},
                                  {thread.scopes.size(), thread.scopes.data()},
                                  ~uint64_t{0},
                                  0,
                                  thread.alloc_count,
                                  thread.free_count,
                                  thread.alloc_bytes,
                                  thread.free_bytes};
      for (const Profiler::Scope& scope : thread.scopes) {
        timeline.first_start = std::min(timeline.first_start, static_cast<uint64_t>(scope.start));
        timeline.last_end = std::max(timeline.last_end, scope.end);
      }
      built_.push_back(timeline);
    }
    return {built_.size(), built_.data()};
  }

 private:
  std::deque<Thread> threads_;  // stable addresses for the returned references
  std::vector<Profiler::Timeline> built_;
};

// A ProfilerUserData record holding the entries: header, entries, then the
// texts, every offset counted from its own field.
inline std::string user_data(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string record(ProfilerUserData::HEADER_SIZE + entries.size() * ProfilerUserData::ENTRY_SIZE, '\0');
  auto put = [&](size_t at, uint32_t value) { std::memcpy(&record[at], &value, 4); };
  auto put_text = [&](size_t length_at, const std::string& text) {
    put(length_at, static_cast<uint32_t>(text.size()));
    put(length_at + 4, static_cast<uint32_t>(record.size() - (length_at + 4)));
    record += text;
  };
  put(0, PROFILER_USER_DATA_MAGIC);
  put(8, static_cast<uint32_t>(entries.size()));
  put(12, entries.empty() ? 0 : 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t entry = ProfilerUserData::HEADER_SIZE + i * ProfilerUserData::ENTRY_SIZE;
    put_text(entry, entries[i].first);
    put_text(entry + 8, entries[i].second);
  }
  put(4, static_cast<uint32_t>(record.size()));
  return record;
}

// Attaches bytes that must outlive the scope's use.
inline void attach(Profiler::Scope* scope, const std::string& bytes) {
  scope->data = bytes.data();
  scope->data_size = bytes.size();
}

}  // namespace profiler_test
