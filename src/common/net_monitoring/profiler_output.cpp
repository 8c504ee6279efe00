/*
 * Runs a thread that periodically collects the profiler's scopes and writes them out as tables
 * and, in detailed mode, as JSON and an OTLP export. profiler_start prepares the state, arms a
 * timer and starts the thread; profiler_timer_tick then does a frame's work and arms the timer
 * again, until profiler_stop halts the loop and joins. Most of the state has no lock, because
 * starting and joining the thread separate its users. The OTLP settings have their own mutex and
 * are read as copies, so they can change during a run.
 */
#include "common/net_monitoring/profiler_output.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "abstract/utils/print_table.h"
#include "common/logging.h"
#include "common/net_monitoring/axiom_config.h"
#include "common/net_monitoring/crash_report.h"
#include "common/net_monitoring/otlp_export.h"
#include "common/net_monitoring/profiler_json.h"
#include "common/os/file.h"

namespace {

using Profiler::Scope;
using Profiler::Timeline;

// Cell buffers: numbers, allocation cells, names and thread rows.
constexpr size_t NUMBER_CELL_SIZE = 32;
constexpr size_t ALLOC_CELL_SIZE = 64;
constexpr size_t NAME_CELL_SIZE = 256;

// The output's state. Written by profiler_start and profiler_stop on the
// controlling thread while the profiler thread does not run; between them
// read and written by the tick only.
asio::io_context profiler_context;
std::thread profiler_thread;
std::shared_ptr<spdlog::logger> profiler_logger = create_logger("profiler");
OSPath root_dir_view;
VirtualAllocator temp_allocator;
std::unique_ptr<asio::steady_timer> profiler_timer;  // set while started
std::chrono::milliseconds profiler_period = PROFILER_TICK_PERIOD;
bool profiler_summary_only = false;
// In profiler ticks, not milliseconds; the start of the interval that the next summary covers.
int64_t profiler_last_tick_ts = 0;
FILE* profiler_log_file = nullptr;
// Atomic, so that profiler_frame_number can be called from other threads while the tick counts.
std::atomic<int> profiler_frame{0};

std::mutex otlp_mutex;  // guards otlp_settings
// The export starts out disabled unless OtlpConfig says otherwise; just the endpoint is preset
// here, and profiler_init_otlp may replace it.
OtlpConfig otlp_settings = [] {
  OtlpConfig config;
  std::snprintf(config.endpoint, sizeof(config.endpoint), "%s", axiom_deployment().endpoint.c_str());
  return config;
}();

// The aggregate of one scope name within one thread.
struct ProfilerSummaryRow {
  uint64_t count = 0;
  double inclusive = 0;
  double exclusive = 0;
  double max = 0;
};

std::string_view view(ConstArray<char> text) { return {text.data, text.size}; }
// The length argument for "%.*s", which prints text that need not end in a zero byte.
int precision(ConstArray<char> text) { return static_cast<int>(text.size); }

// Copies at most capacity - 1 bytes of text and terminates the field.
void copy_field(char* field, size_t capacity, const char* text) {
  std::snprintf(field, capacity, "%s", text);
}

// Without an open log file the text is dropped, so callers need not check.
void append_to_log(const char* text, size_t size) {
  if (profiler_log_file) std::fwrite(text, 1, size, profiler_log_file);
}

// The period counts from this call, after the work of the tick: with a period of 1000 ms and a
// tick of 200 ms, ticks begin about 1200 ms apart and cannot overlap.
void arm_timer() {
  profiler_timer->expires_after(profiler_period);
  profiler_timer->async_wait(profiler_timer_tick);
}

// run returns when the loop is stopped or has nothing left to wait for, so a wait must be pending
// before this thread starts. An exception leaving a thread function would end the process; here a
// system error ends the output and is logged.
void profiler_run_thread() {
  profiler_thread_begin("profiler");
  try {
    profiler_context.run();
  } catch (const std::system_error& error) {
    profiler_logger->error("profiler event loop failed: {}", error.what());
  }
  profiler_thread_end();
}

// "%lld (%lld B)", or "-" when nothing was counted.
void format_alloc_cell(char (&cell)[ALLOC_CELL_SIZE], int64_t count, int64_t bytes) {
  // Catches negative counts too. A count of 3 with 96 bytes gives "3 (96 B)".
  if (count < 1) {
    std::snprintf(cell, sizeof(cell), "-");
  } else {
    std::snprintf(cell, sizeof(cell), "%lld (%lld B)", static_cast<long long>(count), static_cast<long long>(bytes));
  }
}

// The counts outside scopes matter here as well: they produce the "[unscoped]" row, which fills
// the two memory columns, so those must exist whenever has_unscoped_counts holds.
bool has_memory_columns(const Timeline& timeline) {
  if (static_cast<int64_t>(timeline.alloc_count) > 0 || static_cast<int64_t>(timeline.free_count) > 0) return true;
  return std::any_of(timeline.scopes.begin(), timeline.scopes.end(), [](const Scope& scope) {
    return static_cast<int64_t>(scope.alloc_count) > 0 || static_cast<int64_t>(scope.free_count) > 0;
  });
}

bool has_unscoped_counts(const Timeline& timeline) {
  return static_cast<int64_t>(timeline.alloc_count) > 0 || static_cast<int64_t>(timeline.free_count) > 0;
}

// The summary's rows of one timeline, largest exclusive time first.
void add_summary_rows(PrintTable& table, const Timeline& timeline, double elapsed_s) {
  // The keys point into the scopes' names without copying them, so the timeline must stay alive
  // while the map and rows are in use.
  std::map<std::string_view, ProfilerSummaryRow> by_name;
  uint64_t taken = 0;
  double busy = 0;
  for (const Scope& scope : timeline.scopes) {
    if (scope.marker) continue;
    ProfilerSummaryRow& row = by_name[view(scope.name)];
    row.count += 1;
    // A name nested inside itself adds its inclusive time at each level, so this sum can exceed
    // the time that really passed.
    row.inclusive += scope.duration_s;
    row.exclusive += scope.self_s;
    row.max = std::max(row.max, scope.duration_s);
    ++taken;
    // Just the outermost scopes count as busy, since their time already contains that of the
    // nested ones. A 2 s scope with a 1 s child in a 4 s interval gives 50 %, not 75 %.
    if (scope.depth == 0) busy += scope.duration_s;
  }
  double busy_percent = elapsed_s > 0 ? busy / elapsed_s * 100 : 0;
  char thread_cell[NAME_CELL_SIZE];
  std::snprintf(thread_cell, sizeof(thread_cell), "%.*s  [busy %.1f%% of %.2f s, %llu scopes]",
                precision(timeline.name), timeline.name.data, busy_percent, elapsed_s,
                static_cast<unsigned long long>(taken));
  // The empty cells bring the thread's row to the six columns of the heading.
  table.col(thread_cell).col("").col("").col("").col("").col("").end_row();

  std::vector<std::pair<std::string_view, ProfilerSummaryRow>> rows(by_name.begin(), by_name.end());
  // Rows with equal exclusive time come in no fixed order, as std::sort is not stable.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.exclusive > b.second.exclusive; });
  table.indent(2);
  for (const auto& [name, row] : rows) {
    char cells[5][NUMBER_CELL_SIZE];
    std::snprintf(cells[0], NUMBER_CELL_SIZE, "%llu", static_cast<unsigned long long>(row.count));
    std::snprintf(cells[1], NUMBER_CELL_SIZE, "%.1f ms", row.inclusive * 1000);
    std::snprintf(cells[2], NUMBER_CELL_SIZE, "%.1f ms", row.exclusive * 1000);
    // The count is at least 1: a row comes into being with its first scope.
    std::snprintf(cells[3], NUMBER_CELL_SIZE, "%.3f ms", row.inclusive / static_cast<double>(row.count) * 1000);
    std::snprintf(cells[4], NUMBER_CELL_SIZE, "%.3f ms", row.max * 1000);
    table.col(str(name), 0).col(cells[0]).col(cells[1]).col(cells[2]).col(cells[3]).col(cells[4]).end_row();
  }
  table.dedent();
}

// The detailed table of one timeline.
void add_detail_rows(PrintTable& table, const Timeline& timeline) {
  // Decided once for the table, so that the heading and the scope rows have the same number of
  // columns.
  bool memory = has_memory_columns(timeline);
  table.indent(4);
  table.col("Name").col("Inclusive").col("Exclusive");
  if (memory) table.col("Allocs").col("Frees");
  table.end_row();
  for (const Scope& scope : timeline.scopes) {
    // The name cell holds at most NAME_CELL_SIZE - 1 characters.
    char name[NAME_CELL_SIZE];
    // A scope still open is marked: "read" becomes "read ...".
    std::snprintf(name, sizeof(name), scope.open ? "%.*s ..." : "%.*s", precision(scope.name), scope.name.data);
    char inclusive[NUMBER_CELL_SIZE];
    char exclusive[NUMBER_CELL_SIZE];
    std::snprintf(inclusive, sizeof(inclusive), "%.3f ms", scope.duration_s * 1000);
    std::snprintf(exclusive, sizeof(exclusive), "%.3f ms", scope.self_s * 1000);
    // Nesting shows as two spaces per level, depth 3 giving 6. The dedent after the row takes this
    // back, so depths do not add up from row to row.
    table.indent(2 * scope.depth);
    table.col(name).col(inclusive).col(exclusive);
    if (memory) {
      char allocs[ALLOC_CELL_SIZE];
      char frees[ALLOC_CELL_SIZE];
      format_alloc_cell(allocs, static_cast<int64_t>(scope.alloc_count), static_cast<int64_t>(scope.alloc_bytes));
      format_alloc_cell(frees, static_cast<int64_t>(scope.free_count), static_cast<int64_t>(scope.free_bytes));
      table.col(allocs).col(frees);
    }
    table.end_row();
    table.dedent();
  }
  if (has_unscoped_counts(timeline)) {
    char allocs[ALLOC_CELL_SIZE];
    char frees[ALLOC_CELL_SIZE];
    format_alloc_cell(allocs, static_cast<int64_t>(timeline.alloc_count), static_cast<int64_t>(timeline.alloc_bytes));
    format_alloc_cell(frees, static_cast<int64_t>(timeline.free_count), static_cast<int64_t>(timeline.free_bytes));
    table.col("[unscoped]").col("-").col("-").col(allocs).col(frees).end_row();
  }
}

}  // namespace

// Null or empty means different things here: for the token it switches the export off, for the
// dataset and the endpoint it keeps the present value. enabled is derived from the stored token,
// so the copy has to come first.
void profiler_init_otlp(const char* token, const char* dataset, const char* endpoint) {
  std::lock_guard<std::mutex> lock(otlp_mutex);
  copy_field(otlp_settings.token, sizeof(otlp_settings.token), token ? token : "");
  if (dataset && dataset[0]) copy_field(otlp_settings.dataset, sizeof(otlp_settings.dataset), dataset);
  if (endpoint && endpoint[0]) copy_field(otlp_settings.endpoint, sizeof(otlp_settings.endpoint), endpoint);
  otlp_settings.enabled = otlp_settings.token[0] != 0;
  if (otlp_settings.enabled) profiler_logger->info("OTLP trace export enabled (dataset: {})", otlp_settings.dataset);
}

OtlpConfig otlp_config() {
  std::lock_guard<std::mutex> lock(otlp_mutex);
  return otlp_settings;
}

// The timer doubles as the started flag: a second call without a stop in between returns at once.
// Whatever the tick uses must be set up before the thread starts, since the tick reads it without
// a lock.
void profiler_start(OSPath root_dir, bool summary_only, std::chrono::milliseconds period) {
  if (profiler_timer) return;
  Profiler::init();
  profiler_summary_only = summary_only;
  profiler_last_tick_ts = profiler_timestamp();
  root_dir_view = root_dir;
  profiler_period = period;
  if (!OSFile::dir_exists(root_dir) && !OSFile::create_directory(root_dir)) {
    profiler_logger->warn("failed to create profiler root directory");
    // Nobody would collect: recording would only pile up.
    root_dir_view = {};
    // The timer is still null here, so profiler_stop will do nothing after this failure and a
    // later start can try again.
    Profiler::deinit();
    return;
  }
  AllocatorFixed<512> scratch;
  OSPath log_path = OSPath::join(&scratch, {root_dir, str(PROFILER_LOG_FILE_NAME)});
  // Appends, so the output of earlier runs is kept. If the file cannot be opened, the run goes on
  // without it.
  profiler_log_file = std::fopen(log_path.data, "a");
  if (profiler_log_file) profiler_logger->info("profiler log: {}", view(log_path));
  VirtualAllocator::init(&temp_allocator, PROFILER_TEMP_ALLOCATOR_SIZE);
  // The tick increments before use, so the first frame of a run is 1, the number at which
  // profiler_write_json starts its file anew.
  profiler_frame = 0;
  // A loop stopped by an earlier run must be restarted to run again.
  profiler_context.restart();
  profiler_timer = std::make_unique<asio::steady_timer>(profiler_context);
  // Armed before the thread starts: a loop without pending work would return at once.
  arm_timer();
  profiler_thread = std::thread(profiler_run_thread);
}

// The order matters: the loop is told to stop, the join waits for a tick in progress, including an
// export request under way, and after that the timer, file and allocator the tick uses can go.
void profiler_stop() {
  if (!profiler_timer) return;
  profiler_context.stop();
  if (profiler_thread.joinable()) profiler_thread.join();
  profiler_timer.reset();
  if (profiler_log_file) {
    std::fclose(profiler_log_file);
    profiler_log_file = nullptr;
  }
  if (temp_allocator.buffer_begin) VirtualAllocator::destroy(&temp_allocator);
  root_dir_view = {};
  Profiler::deinit();
}

OSPath profiler_root_dir() { return root_dir_view; }

Allocator* profiler_temp_allocator() { return &temp_allocator; }

int profiler_frame_number() { return profiler_frame.load(); }

void profiler_timer_tick(const asio::error_code& error) {
  // Destroying the timer in profiler_stop cancels its wait with an error. That completion may run
  // when a later start restarts the loop, and must then neither tick nor arm the timer.
  if (error || !profiler_timer) return;
  profiler_tick_frame();
  arm_timer();
}

void profiler_tick_frame() {
  Profiler::Instance& core = Profiler::get();
  bool recording;
  uint64_t tick_rate;
  int64_t clock_offset;
  {
    // Copies the fields together under the lock and releases it, so that the slow output below
    // does not hold up others who need the mutex.
    std::lock_guard<std::mutex> lock(core.mutex);
    recording = core.active && core.initialized;
    tick_rate = core.tsc_frequency;
    clock_offset = core.wall_offset;
  }
  // A tick without recording uses no frame number and leaves the last tick time alone, so the next
  // interval includes the pause.
  if (!recording) return;

  ProfileScope scope("profiler_timer_tick");
  int frame = ++profiler_frame;
  ConstArray<Timeline> timelines = Profiler::collect_timelines(frame, -1, -1, true);
  int64_t now = profiler_timestamp();
  // Ticks divided by ticks per second: 3000000 ticks at 1000000 per second are 3 s. A rate of 0 is
  // replaced by 1 to avoid dividing by zero.
  double elapsed_s = static_cast<double>(now - profiler_last_tick_ts) / static_cast<double>(tick_rate ? tick_rate : 1);
  profiler_last_tick_ts = now;
  if (timelines.empty()) return;

  AllocatorFixed<128> time_scratch;
  ConstArray<char> time_text = timestamp_to_string(&time_scratch, unix_time_ms());
  // Summary mode ends here, with neither JSON nor export.
  if (profiler_summary_only) {
    profiler_write_summary(frame, time_text, elapsed_s, timelines);
    return;
  }
  profiler_write_details(frame, time_text, timelines);
  if (profiler_log_file) std::fflush(profiler_log_file);
  profiler_write_json(frame, timelines);
  // Tested here to spare the encoding when the export is off; the sender reads the settings again
  // for itself.
  if (otlp_config().enabled) {
    ProfileScope export_scope("profiler_export_otlp");
    std::string payload = build_otlp_protobuf(&temp_allocator, frame, timelines, clock_offset);
    ProfileScope send_scope("send_otlp_traces_protobuf");
    send_otlp_traces_protobuf(payload.data(), payload.size());
  }
}

// One table serves the whole frame, so the columns line up across threads. Console and log file
// get the same table under slightly different headings, and both are flushed here.
void profiler_write_summary(int frame, ConstArray<char> time_text, double elapsed_s, ConstArray<Timeline> timelines) {
  ProfileScope scope("profiler_write_summary");
  PrintTable table;
  table.indent(2);
  table.col("Thread / scope").col("Calls").col("Inclusive").col("Exclusive").col("Avg").col("Max").end_row();
  for (const Timeline& timeline : timelines) add_summary_rows(table, timeline, elapsed_s);
  AllocatorFixed<4096> scratch;
  ConstArray<char> text = table.to_string(&scratch);
  std::printf("\n=== profiler frame %d @ %.*s (%.2f s) ===\n%.*s", frame, precision(time_text), time_text.data,
              elapsed_s, precision(text), text.data);
  std::fflush(stdout);
  if (profiler_log_file) {
    std::fprintf(profiler_log_file, "\n=== frame %d @ %.*s (%.2f s) ===\n%.*s", frame, precision(time_text),
                 time_text.data, elapsed_s, precision(text), text.data);
    std::fflush(profiler_log_file);
  }
}

// Each thread gets a table of its own, because the memory columns are chosen per timeline. Only
// stdout is flushed here; the log file is left to the caller.
void profiler_write_details(int frame, ConstArray<char> time_text, ConstArray<Timeline> timelines) {
  profiler_logger->info("frame {} @ {}:", frame, view(time_text));
  if (profiler_log_file) {
    std::fprintf(profiler_log_file, "\n=== frame %d @ %.*s ===\n", frame, precision(time_text), time_text.data);
  }
  for (const Timeline& timeline : timelines) {
    profiler_logger->info("  Thread: {}", view(timeline.name));
    if (profiler_log_file) {
      std::fprintf(profiler_log_file, "  Thread: %.*s\n", precision(timeline.name), timeline.name.data);
    }
    PrintTable table;
    add_detail_rows(table, timeline);
    // Holds the table's text for one round of the loop, so both writes must happen before the
    // round ends.
    AllocatorFixed<4096> scratch;
    ConstArray<char> text = table.to_string(&scratch);
    std::fwrite(text.data, 1, text.size, stdout);
    append_to_log(text.data, text.size);
  }
  std::fflush(stdout);
}

// Formats in the local time zone. The division drops the milliseconds: 1999 becomes second 1. If
// the conversion fails, the text stays empty. The result is allocated from the given allocator and
// lives no longer than its memory.
ConstArray<char> timestamp_to_string(Allocator* allocator, int64_t unix_ms) {
  time_t seconds = static_cast<time_t>(unix_ms / 1000);
  struct tm local {};
  char text[80] = "";
  if (localtime_r(&seconds, &local)) std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return allocator->copy_string(str(text));
}
