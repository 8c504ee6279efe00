#include "common/net_monitoring/profiler_json.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/defer.h"
#include "common/net_monitoring/profiler_output.h"
#include "common/net_monitoring/profiler_user_data.h"
#include "common/os/path.h"

namespace {

using nlohmann::json;
using Profiler::Scope;
using Profiler::Timeline;

// The serialised object of a later frame begins with '{"traceEvents":'
// and then its array.
constexpr size_t TRACE_EVENTS_PREFIX = 15;
constexpr char CLOSING[] = "]}";
constexpr uint64_t CLOSING_SIZE = 2;

// Set while writing frame 1 and kept for the later frames of the run.
uint64_t profiler_tsc_frequency = 0;
uint64_t global_min_ts = 0;

ProfilerJsonWrite json_write = OSFile::write;

std::string text_of(ConstArray<char> text) { return std::string(text.data, text.size); }

// "name", or "name_async_<value without bit 63>" for an asynchronous scope.
std::string event_name(const Scope& scope) {
  std::string name = text_of(scope.name);
  if (profiler_id_is_async(scope.value)) name += "_async_" + std::to_string(scope.value & ~Profiler::ASYNC_BIT);
  return name;
}

double microseconds(uint64_t ticks) {
  return static_cast<double>(ticks) * 1000000.0 / static_cast<double>(profiler_tsc_frequency);
}

// The allocation counters and the user data; null when there is nothing.
json event_args(const Scope& scope) {
  json args = json::object();
  if (static_cast<int64_t>(scope.alloc_count) > 0) {
    args["alloc_count"] = static_cast<int64_t>(scope.alloc_count);
    args["alloc_bytes"] = static_cast<int64_t>(scope.alloc_bytes);
  }
  if (static_cast<int64_t>(scope.free_count) > 0) {
    args["free_count"] = static_cast<int64_t>(scope.free_count);
    args["free_bytes"] = static_cast<int64_t>(scope.free_bytes);
  }
  if (scope.data && scope.data_size > 0) {
    if (auto record = ProfilerUserData::check_signature(scope.data, scope.data_size)) {
      for (uint32_t i = 0; i < record->entry_count; ++i) {
        ProfilerUserData::Entry entry = record->entry(i);
        args[text_of(entry.key)] = text_of(entry.value);
      }
    } else {
      args["user_data"] = std::string(static_cast<const char*>(scope.data), scope.data_size);
    }
  }
  return args;
}

json scope_event(const Scope& scope, int tid) {
  json event = {{"name", event_name(scope)},
                {"cat", "profiler"},
                {"ph", scope.marker ? "i" : "X"},
                {"ts", microseconds(static_cast<uint64_t>(scope.start) - global_min_ts)},
                {"pid", 1},
                {"tid", tid}};
  if (!scope.marker) event["dur"] = microseconds(static_cast<uint64_t>(scope.end - scope.start));
  json args = event_args(scope);
  if (!args.empty()) event["args"] = std::move(args);
  return event;
}

json metadata_event(const char* name, json args, int tid) {
  json event = {{"name", name}, {"ph", "M"}, {"pid", 1}, {"args", std::move(args)}};
  if (tid > 0) event["tid"] = tid;
  return event;
}

uint64_t earliest_start(ConstArray<Timeline> timelines) {
  uint64_t earliest = ~uint64_t{0};
  for (const Timeline& timeline : timelines) earliest = std::min(earliest, timeline.first_start);
  return earliest == ~uint64_t{0} ? 0 : earliest;
}

json frame_object(int frame, ConstArray<Timeline> timelines) {
  json root = {{"traceEvents", json::array()}};
  json& events = root["traceEvents"];
  if (frame <= 1) {
    root["displayTimeUnit"] = "ms";
    events.push_back(metadata_event("process_name", {{"name", "VemraFS"}}, 0));
    global_min_ts = earliest_start(timelines);
  }
  for (uint64_t j = 0; j < timelines.size; ++j) {
    const Timeline& timeline = timelines[j];
    int tid = static_cast<int>(j) + 1;
    events.push_back(metadata_event("thread_name", {{"name", text_of(timeline.name)}}, tid));
    for (const Scope& scope : timeline.scopes) {
      if (!scope.open) events.push_back(scope_event(scope, tid));
    }
  }
  return root;
}

bool write_all(OSFile file, uint64_t offset, const char* bytes, uint64_t size) {
  return json_write(file, offset, offset + size, bytes) == static_cast<int64_t>(size);
}

// Frame 1: a new file holding the whole document. A file left partly
// written is removed, so that no later frame appends to it.
void start_file(OSPath path, const std::string& text) {
  OSFile::unlink(path);
  OSFile file;
  if (!OSFile::create(&file, path)) {
    spdlog::warn("failed to create profiler JSON output file");
    return;
  }
  DEFER { OSFile::close(&file); };
  if (!write_all(file, 0, text.data(), text.size())) {
    spdlog::warn("failed to write profiler JSON output file");
    OSFile::unlink(path);
  }
}

// A later frame: its events, then the closing "]}", written over the
// file's closing "]}". On a failed write the file is cut back to its
// previous end, which is closed again.
void append_to_file(OSPath path, std::string text) {
  OSFile file;
  if (!OSFile::open(&file, path, OSFile::READ_WRITE)) {
    spdlog::warn("failed to open profiler JSON output file");
    return;
  }
  DEFER { OSFile::close(&file); };
  uint64_t size = 0;
  if (!OSFile::size_of(file, &size) || size < CLOSING_SIZE) {
    spdlog::warn("failed to read profiler JSON output file size");
    return;
  }
  text.erase(0, TRACE_EVENTS_PREFIX);
  VEMRAFS_ASSERT_MSG(text[0] == '[', "buffer[0] == '['");
  text[0] = ',';
  // "," then the events; an empty array leaves nothing to add.
  uint64_t events_size = text.size() - CLOSING_SIZE;
  if (events_size <= 1) return;
  uint64_t valid_end = size - CLOSING_SIZE;
  if (write_all(file, valid_end, text.data(), events_size) &&
      write_all(file, valid_end + events_size, CLOSING, CLOSING_SIZE)) {
    return;
  }
  spdlog::warn("failed to write profiler JSON output file");
  if (!OSFile::truncate(file, valid_end) || !write_all(file, valid_end, CLOSING, CLOSING_SIZE)) {
    spdlog::warn("failed to restore the end of profiler JSON output file");
  }
}

}  // namespace

void profiler_write_json(int frame, ConstArray<Timeline> timelines) {
  ProfileScope scope("profiler_write_json");
  if (frame < 2 || profiler_tsc_frequency == 0) {
    profiler_tsc_frequency = std::max<uint64_t>(profiler_estimate_tsc_frequency(), 1);
  }
  // Names and user data that are not UTF-8 are written with replacement
  // characters: the file must stay one valid document.
  std::string text = frame_object(frame, timelines).dump(-1, ' ', false, json::error_handler_t::replace);
  AllocatorFixed<512> scratch;
  OSPath path = OSPath::join(&scratch, {profiler_root_dir(), str(PROFILER_JSON_FILE_NAME)});
  if (frame <= 1) {
    start_file(path, text);
  } else {
    append_to_file(path, std::move(text));
  }
}

void profiler_json_set_write_for_testing(ProfilerJsonWrite write) { json_write = write ? write : OSFile::write; }
