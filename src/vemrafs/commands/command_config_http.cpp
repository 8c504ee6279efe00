/*
 * Changes the HTTP tuning of a running daemon and reads it back through one table, FIELDS, with a
 * row per setting. Each row pairs an option with two functions that store and print one member of
 * g_http_config, so taking options, storing, listing and help are loops over the same rows.
 * prepare collects value pointers by row index; execute checks the chunk sizes, stores the fields
 * that need extra treatment, then the rest, and lists everything. Since values_ and the named
 * indexes follow the table's order, rows, FIELD_COUNT and indexes have to change together.
 */
#include "vemrafs/commands/command_config_http.h"

#include <iomanip>
#include <sstream>
#include <string>
#include <type_traits>

#include "common/http2/http_config.h"
#include "common/http2/stats.h"
#include "vemrafs/commands/options.h"

namespace {

const bool config_http_registered = CommandDef::define<CommandHttpConfig>("config:http");

constexpr char MIN_ABOVE_MAX[] = "min_chunk_size must not exceed max_chunk_size";
constexpr int NAME_COLUMN = 30;
// Where the printed name starts in the help's settings lines.
constexpr int SETTINGS_HELP_COLUMN = 46;

// The value of one option: an int32_t, or a double for a double field.
// A 32-bit value goes into a 64-bit field widened with its sign.
template <typename Stored, HttpConfigField<Stored> HttpConfig::*member>
void set_field(const void* value) {
  // The cast has to match the type the option was parsed as: a double for a floating-point field,
  // otherwise an int32_t, even when the field has 64 bits. Reading such an option as int64_t would
  // run past the value.
  if constexpr (std::is_floating_point_v<Stored>) {
    (g_http_config.*member) = *static_cast<const double*>(value);
  } else {
    (g_http_config.*member) = static_cast<Stored>(*static_cast<const int32_t*>(value));
  }
}

// Listed as the field's width on the wire (Printed), which for a few
// fields is unsigned where the in-memory field is signed.
template <typename Stored, typename Printed, HttpConfigField<Stored> HttpConfig::*member>
void print_field(std::ostream& out) {
  // The conversion shows in negative values: -1 in max_retries is listed as 4294967295, and -1 in
  // a 64-bit field listed as uint64_t as 18446744073709551615.
  out << static_cast<Printed>((g_http_config.*member).load());
}

}  // namespace

// The two function pointers hide the type of the member, so rows for int32_t, int64_t and double
// fields fit into one array. The value passes through as an untyped pointer.
struct CommandHttpConfig::Field {
  const char* option;
  const char* name;
  const char* section;  // set on the first field of each section
  // Changes only what the listing and the help say: execute still stores such a field at once.
  bool setup_only;      // read at start-up only: a change waits for a restart
  void (*set)(const void* value);
  void (*print)(std::ostream& out);
};

namespace {

// The member is a template argument used for both functions, so a row's setter and printer can't
// refer to different fields. A row without a section belongs to the section begun above it.
template <typename Stored, typename Printed, HttpConfigField<Stored> HttpConfig::*member>
constexpr CommandHttpConfig::Field field(const char* option, const char* name, const char* section = nullptr,
                                         bool setup_only = false) {
  return {option, name, section, setup_only, &set_field<Stored, member>, &print_field<Stored, Printed, member>};
}

using H = HttpConfig;

// In the order of the record and of the listing.
const CommandHttpConfig::Field FIELDS[] = {
    field<int32_t, int32_t, &H::max_connections>("--max-connections", "max_connections", "Connection pool", true),
    field<int32_t, int32_t, &H::max_concurrent_downloads>("--max-downloads", "max_concurrent_downloads"),
    field<int32_t, int32_t, &H::max_concurrent_uploads>("--max-uploads", "max_concurrent_uploads"),
    field<int32_t, int32_t, &H::low_speed_time_sec>("--low-speed-time-sec", "low_speed_time_sec", "Curl per-request"),
    field<int32_t, int32_t, &H::low_speed_limit_bytes>("--low-speed-limit-bytes", "low_speed_limit_bytes"),
    field<int32_t, uint32_t, &H::max_retries>("--max-retries", "max_retries", "Retry policy"),
    field<int32_t, int32_t, &H::retry_base_delay_ms>("--retry-base-delay-ms", "retry_base_delay_ms"),
    field<int32_t, int32_t, &H::retry_max_delay_ms>("--retry-max-delay-ms", "retry_max_delay_ms"),
    field<int32_t, int32_t, &H::retry_max_overload_backoff_ms>("--retry-max-overload-backoff-ms",
                                                               "retry_max_overload_backoff_ms"),
    field<int32_t, int32_t, &H::file_stream_threads>("--file-stream-threads", "file_stream_threads", "Disk I/O", true),
    field<int64_t, uint64_t, &H::warmup_chunk_small>("--warmup-chunk-small", "warmup_chunk_small",
                                                     "Chunk policy (bytes)"),
    field<int64_t, uint64_t, &H::warmup_chunk_large>("--warmup-chunk-large", "warmup_chunk_large"),
    field<int64_t, uint64_t, &H::small_file_threshold>("--small-file-threshold", "small_file_threshold"),
    field<int64_t, uint64_t, &H::small_file_bulk_chunk>("--small-file-bulk-chunk", "small_file_bulk_chunk"),
    field<int64_t, uint64_t, &H::seed_chunk>("--seed-chunk", "seed_chunk"),
    field<int32_t, int32_t, &H::max_doublings>("--max-doublings", "max_doublings"),
    field<int64_t, int64_t, &H::seq_tolerance>("--seq-tolerance", "seq_tolerance"),
    field<int64_t, uint64_t, &H::prefetch_trigger_distance_bytes>("--prefetch-trigger-distance-bytes",
                                                                  "prefetch_trigger_distance_bytes", "Prefetcher"),
    field<int32_t, int32_t, &H::parallel_prefetches>("--parallel-prefetches", "parallel_prefetches"),
    field<int64_t, uint64_t, &H::min_chunk_size>("--min-chunk-size", "min_chunk_size",
                                                 "Adaptive chunk sizing (bytes)"),
    field<int64_t, uint64_t, &H::max_chunk_size>("--max-chunk-size-bytes", "max_chunk_size"),
    field<double, double, &H::ewma_alpha>("--ewma-alpha", "ewma_alpha", "EWMA / AIMD"),
    field<int32_t, int32_t, &H::aimd_floor>("--aimd-floor", "aimd_floor"),
    field<int32_t, int32_t, &H::aimd_additive_increase>("--aimd-additive-increase", "aimd_additive_increase"),
    field<int32_t, int32_t, &H::aimd_successes_to_grow>("--aimd-successes-to-grow", "aimd_successes_to_grow"),
    field<int32_t, int32_t, &H::aimd_initial_uploads>("--aimd-initial-uploads", "aimd_initial_uploads"),
    field<int32_t, int32_t, &H::aimd_initial_downloads>("--aimd-initial-downloads", "aimd_initial_downloads"),
    field<int32_t, int32_t, &H::fuse_read_error_timeout_ms>("--fuse-read-error-timeout-ms",
                                                            "fuse_read_error_timeout_ms", "Mount read timeouts (ms)"),
    field<int32_t, int32_t, &H::fuse_read_active_timeout_ms>("--fuse-read-active-timeout-ms",
                                                             "fuse_read_active_timeout_ms"),
    field<int32_t, int32_t, &H::fuse_read_offline_grace_ms>("--fuse-read-offline-grace-ms",
                                                            "fuse_read_offline_grace_ms"),
    field<int32_t, uint32_t, &H::winfsp_read_error_timeout_ms>("--winfsp-read-error-timeout-ms",
                                                               "winfsp_read_error_timeout_ms"),
    field<int32_t, uint32_t, &H::winfsp_read_active_timeout_ms>("--winfsp-read-active-timeout-ms",
                                                                "winfsp_read_active_timeout_ms"),
    field<int32_t, int32_t, &H::presign_request_timeout_ms>("--presign-request-timeout-ms",
                                                            "presign_request_timeout_ms", "Per-direction tuning (ms)"),
    field<int32_t, int32_t, &H::download_active_expiry_ms>("--download-active-expiry-ms", "download_active_expiry_ms"),
    field<int32_t, int32_t, &H::rate_limit_backoff_base_ms>("--rate-limit-backoff-base-ms",
                                                            "rate_limit_backoff_base_ms"),
    field<int32_t, int32_t, &H::rate_limit_backoff_max_ms>("--rate-limit-backoff-max-ms", "rate_limit_backoff_max_ms"),
};
// The loops over values_ and FIELDS run to FIELD_COUNT, so a row added without raising the count
// stops the build. The order of the rows is not checked here.
static_assert(sizeof(FIELDS) / sizeof(FIELDS[0]) == CommandHttpConfig::FIELD_COUNT);

// Indexes of the fields that execute treats before the others.
enum : int {
  // These are positions in FIELDS counted from 0, so a new row shifts the ones after it: one
  // inserted right after max_concurrent_uploads would make FILE_STREAM_THREADS 10 and the chunk
  // sizes 20 and 21.
  MAX_CONNECTIONS = 0,
  MAX_DOWNLOADS = 1,
  MAX_UPLOADS = 2,
  FILE_STREAM_THREADS = 9,
  MIN_CHUNK_SIZE = 19,
  MAX_CHUNK_SIZE = 20,
};

// The warnings of the fields that take effect at the next start only.
const char* restart_warning(int index) {
  // execute streams the result without testing it for null, so each index in its restart loop
  // needs a case here.
  switch (index) {
    case MAX_CONNECTIONS:
      return "warning: --max-connections requires vemrafs restart to take effect on the curl multi handle";
    case FILE_STREAM_THREADS:
      return "warning: --file-stream-threads requires vemrafs restart to take effect (worker pool fixed at startup)";
    default: return nullptr;
  }
}

void write_listing(std::ostream& out) {
  out << "HttpConfig (current):\n";
  for (const CommandHttpConfig::Field& f : FIELDS) {
    // The heading hangs on the row that starts the section; when another row is put in front of
    // it, the section name has to move there.
    if (f.section) out << "  " << f.section << ":\n";
    // The width holds for the name only, and it pads without cutting:
    // prefetch_trigger_distance_bytes has 31 characters, so its equals sign stands one column
    // further right than the others.
    out << "    " << std::left << std::setw(NAME_COLUMN) << f.name << " = ";
    f.print(out);
    if (f.setup_only) out << "  (setup-only)";
    out << "\n";
  }
}

}  // namespace

std::string http_config_settings_help() {
  std::ostringstream out;
  for (const CommandHttpConfig::Field& f : FIELDS) {
    auto row = OPTIONS.find(str(f.option));
    // An option that OPTIONS does not list still gets its line, with the value left blank, since
    // the end iterator must not be dereferenced.
    std::string value = row == OPTIONS.end() ? std::string() : std::string(row->second.argument_help.data,
                                                                           row->second.argument_help.size);
    // Joined before printing so that setw pads option and value as one piece. Streamed separately,
    // only the first would be padded and the names would not line up.
    std::string option = std::string(f.option) + " " + value;
    out << " " << std::left << std::setw(SETTINGS_HELP_COLUMN) << option << " " << f.name;
    if (f.setup_only) out << " (after a restart)";
    out << "\n";
  }
  return out.str();
}

ICommand::PrepareResult CommandHttpConfig::prepare(Options* options, ConstArray<char>*) {
  // Asks for the options in table order, so values_[i] belongs to FIELDS[i]. Only pointers are
  // kept, and the values behind them have to last until execute reads them.
  for (int i = 0; i < FIELD_COUNT; ++i) values_[i] = options->use_option(str(FIELDS[i].option));
  return NEEDS_INSTANCE;
}

CommandResult CommandHttpConfig::execute() {
  // Refused before anything is set, so a bad pair leaves the tuning whole.
  int64_t min_chunk = values_[MIN_CHUNK_SIZE] ? *static_cast<const int32_t*>(values_[MIN_CHUNK_SIZE])
                                              : g_http_config.min_chunk_size.load();
  int64_t max_chunk = values_[MAX_CHUNK_SIZE] ? *static_cast<const int32_t*>(values_[MAX_CHUNK_SIZE])
                                              : g_http_config.max_chunk_size.load();
  // The half of the pair that was not given comes from the current tuning. With a current maximum
  // of 400, --min-chunk-size 500 alone is refused, but together with --max-chunk-size-bytes 500 it
  // passes, since equal sizes are allowed. When neither option is given, the pair is not checked.
  if ((values_[MIN_CHUNK_SIZE] || values_[MAX_CHUNK_SIZE]) && min_chunk > max_chunk) {
    return {1, false, str(MIN_ABOVE_MAX)};
  }

  std::ostringstream out;
  // Handled first so that the warnings stand above the listing. The listing then shows the new
  // numbers, although they act only after a restart.
  for (int index : {MAX_CONNECTIONS, FILE_STREAM_THREADS}) {
    if (!values_[index]) continue;
    out << restart_warning(index) << "\n";
    FIELDS[index].set(values_[index]);
  }
  if (values_[MAX_DOWNLOADS] || values_[MAX_UPLOADS]) {
    if (values_[MAX_DOWNLOADS]) FIELDS[MAX_DOWNLOADS].set(values_[MAX_DOWNLOADS]);
    if (values_[MAX_UPLOADS]) FIELDS[MAX_UPLOADS].set(values_[MAX_UPLOADS]);
    // Called once, after both limits are stored, so that it meets the new pair and not one new
    // limit beside an old one.
    Stats::clamp_effective_to_configured();
  }
  for (int i = 0; i < FIELD_COUNT; ++i) {
    // These four are stored already; skipping them keeps each field to one write and writes no
    // concurrency limit after the clamp.
    bool done_above = i == MAX_CONNECTIONS || i == FILE_STREAM_THREADS || i == MAX_DOWNLOADS || i == MAX_UPLOADS;
    if (values_[i] && !done_above) FIELDS[i].set(values_[i]);
  }
  // Comes after the last store, so the answer shows the new values along with the fields left
  // alone. Without any option the command is simply a way to read the tuning.
  write_listing(out);
  std::string text = out.str();
  // The printer ends the text with its own line ends.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // text is a local, so the answer is copied into the allocator to outlive this call. The false
  // marks it as text, not as a binary record.
  return {0, false, allocator_->copy_string({text.size(), text.data()})};
}
