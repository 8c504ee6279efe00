/*
 * Turns a fatal crash into a JSON event and posts it before the process ends.
 * send_crash_to_axiom_sync drives the work: it settles the configuration and the transfer handle
 * first, then has analyze_stack condense the frames, crash_event merge that result with the
 * assertion text and the session ids, and post_report make one blocking request. Each early exit
 * leaves without a request. All of it runs on the calling thread, so its time counts against the
 * signal handler's own deadline.
 */
#include "common/net_monitoring/crash_report.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/build_info.h"
#include "abstract/base/defer.h"
#include "common/net_monitoring/axiom_config.h"
#include "common/net_monitoring/axiom_ingest.h"
#include "common/net_monitoring/monitoring.h"

namespace {

using nlohmann::json;

// The report writes its few words with one write each: the crashing
// thread may have died holding the stdio lock.
void write_stdout(std::string_view text) {
  // A short or failed write is accepted, since nothing useful could be done about it here. The
  // result goes into a variable because a bare cast to void does not silence GCC's unused-result
  // warning.
  ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
  (void)ignored;
}

// Returns a reference into the frame, empty when the frame has neither name. analyze_stack keeps a
// pointer to it between iterations, so this must not return a temporary.
const std::string& frame_name(const FrameInfo& frame) {
  return frame.symbol.empty() ? frame.symbol_full : frame.symbol;
}

// The buffer holds "0x", the 16 digits of the largest 64-bit value and the terminator; 4198400
// gives "0x401000".
std::string hex_address(uintptr_t address) {
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

json frame_object(size_t index, const FrameInfo& frame) {
  json object = {{"index", index},
                 {"address", static_cast<uint64_t>(frame.address)},
                 {"offset", frame.offset},
                 {"is_internal", frame.is_internal},
                 {"is_crash", frame.is_crash}};
  // From here on, a member is present only when its value is known: an empty string or a zero is
  // left out rather than sent.
  if (!frame.symbol_full.empty()) object["symbol_full"] = frame.symbol_full;
  if (!frame.symbol.empty()) object["symbol"] = frame.symbol;
  if (!frame.module.empty()) object["module"] = frame.module;
  if (frame.module_base != 0) object["module_base"] = static_cast<uint64_t>(frame.module_base);
  if (!frame.file.empty()) object["file"] = frame.file;
  if (frame.line != 0) object["line"] = frame.line;
  return object;
}

void set_if_not_empty(json& object, const char* member, const std::string& value) {
  if (!value.empty()) object[member] = value;
}

// The crashing thread's assertion text, or empty.
std::string assertion_text() {
  return vemrafs::has_assert_info ? vemrafs::last_assert_info : std::string();
}

json crash_event(const std::string& crash_type, const std::string& crash_details, const StackAnalysis& analysis) {
  json event = {{"_time", unix_time_ms()},
                {"severity", "critical"},
                {"logger", "fatal_signal_handler"},
                {"message", "FATAL CRASH: " + crash_type},
                {"crash_type", crash_type},
                {"crash_details", crash_details},
                {"version", get_version_string()},
                {"platform", get_os_name()},
                {"is_crash", true}};
  set_if_not_empty(event, "assertion_failure", assertion_text());
  set_if_not_empty(event, "stack_trace_summary", analysis.stack_trace_summary);
  if (!analysis.stack_trace.empty()) event["stack_trace"] = analysis.stack_trace;
  set_if_not_empty(event, "crash_function", analysis.crash_function);
  set_if_not_empty(event, "crash_module", analysis.crash_module);
  set_if_not_empty(event, "crash_ip", analysis.crash_ip);
  set_if_not_empty(event, "app_session_id", Monitoring::app_session_id);
  set_if_not_empty(event, "user_id", Monitoring::user_id);
  return event;
}

// Takes the service's answer and drops it. Without a callback the library
// writes the answer to stdout through stdio, whose lock a crashed thread
// may hold.
size_t discard_answer(char*, size_t size, size_t count, void*) { return size * count; }

void post_report(CURL* curl, const std::string& url, const std::string& token, const std::string& body) {
  curl_slist* headers = axiom_ingest_headers(token);
  DEFER { curl_slist_free_all(headers); };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // The library keeps this pointer and does not copy the body, so body must stay alive and
  // unchanged until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Must stay well below CRASH_HANDLING_DEADLINE (3 s against 10 s), or the alarm could end the
  // process in mid-transfer. The option is variadic and reads a long, hence the cast.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(CRASH_REPORT_TIMEOUT.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_answer);
  // Inside a signal handler the library must not arm signals of its own.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode result = curl_easy_perform(curl);
  // An HTTP error status such as 500 still gives CURLE_OK, because CURLOPT_FAILONERROR is not set;
  // only transfer errors take this branch.
  if (result != CURLE_OK) {
    spdlog::warn("Failed to send crash report to Axiom: {}", curl_easy_strerror(result));
  } else {
    spdlog::warn("Crash report sent to Axiom");
  }
}

}  // namespace

StackAnalysis analyze_stack(const std::vector<FrameInfo>& frames) {
  StackAnalysis analysis;
  const std::string* previous_name = nullptr;
  size_t names_taken = 0;
  for (size_t i = 0; i < frames.size() && i < MAX_ANALYZED_FRAMES; ++i) {
    const FrameInfo& frame = frames[i];
    // Runs before the internal-frame check, so an internal crash frame counts too. An unnamed one
    // leaves crash_function empty, and a later crash frame then replaces all three fields.
    if (frame.is_crash && analysis.crash_function.empty()) {
      analysis.crash_function = frame_name(frame);
      analysis.crash_module = frame.module;
      analysis.crash_ip = hex_address(frame.address);
    }
    analysis.stack_trace.push_back(frame_object(i, frame));
    if (frame.is_internal) continue;
    const std::string& name = frame_name(frame);
    // Only the last name taken is compared, so recursion collapses but a return to a function
    // shows: a, a, b, a gives "a -> b -> a". A full summary skips rather than breaks, because the
    // remaining frames still belong in stack_trace.
    if (name.empty() || (previous_name && name == *previous_name) || names_taken >= MAX_SUMMARY_NAMES) continue;
    if (!analysis.stack_trace_summary.empty()) analysis.stack_trace_summary += " -> ";
    analysis.stack_trace_summary += name;
    previous_name = &name;
    ++names_taken;
  }
  if (analysis.stack_trace_summary.empty()) {
    // The fallback searches the whole list, internal frames and those past MAX_ANALYZED_FRAMES
    // included.
    for (const FrameInfo& frame : frames) {
      if (!frame_name(frame).empty()) {
        analysis.stack_trace_summary = frame_name(frame);
        break;
      }
    }
  }
  return analysis;
}

int64_t unix_time_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string get_version_string() {
  ConstArray<char> agent = global::get_user_agent();
  return std::string(agent.data, agent.size);
}

std::string get_os_name() { return "linux"; }

void send_crash_to_axiom_sync(const std::string& crash_type, const std::string& crash_details,
                              const std::vector<FrameInfo>* frames) {
  const char* environment = std::getenv("AXIOM_ENVIRONMENT");
  if (!environment) {
    write_stdout("No env, skipping crash report\n");
    return;
  }
  AxiomConfig config;
  if (!populate_axiom_config(&config, environment)) return;
  CURL* curl = curl_easy_init();
  if (!curl) return;
  DEFER { curl_easy_cleanup(curl); };

  // Declared outside the branch because frames may point to it until the analysis is done.
  std::vector<FrameInfo> own_frames;
  if (!frames) {
    own_frames = collect_stack_frames();
    frames = &own_frames;
  }
  StackAnalysis analysis = analyze_stack(*frames);
  std::string body;
  // json::array makes the outer value an array even with a single event in it.
  if (!serialize_ingest_json(json::array({crash_event(crash_type, crash_details, analysis)}), &body)) {
    write_stdout("Unable to serialize dump json\n");
    return;
  }
  // The built-in base URL, as the default config holds it.
  std::string url = axiom_ingest_url(AxiomConfig().endpoint, config.dataset);
  post_report(curl, url, config.token, body);
}
