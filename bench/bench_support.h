// Small helpers shared by the benchmark programs: a scratch directory,
// pattern and random bytes, and the targets table with the sizes it was
// measured at.
//
// The machines the benchmarks run on are shared and noisy, so a figure on
// its own says little. A program therefore declares its targets: which
// benchmark's figure is judged, which benchmark measured in the same run is
// its baseline, and what the figure must reach (a ratio to the baseline, or
// an absolute limit). A program whose main is VEMRAFS_BENCH_MAIN() runs
// every benchmark several times (VEMRAFS_BENCH_REPETITIONS, default
// BENCH_DEFAULT_REPETITIONS, in random order across benchmarks) and at the
// end prints, per target, the median
// figure beside the median baseline, their ratio, the target and whether it
// is met:
//
//   VEMRAFS_BENCH_TARGET({.label = "SHA-256, 8 MiB buffers",
//                         .candidate = "BM_Sha256Project",
//                         .baseline = "BM_Sha256OpenSSL",
//                         .figure = BenchFigure::BYTES_PER_SECOND,
//                         .min_ratio = 0.95});
//
// A target holds only at the sizes it is defined for, and most sizes can be
// shrunk from the environment for a quick run. A program therefore also
// states the sizes it ran at (blob size, drive shape, commit count), and
// the table's heading repeats them, so a shrunk run never reads as a met
// target:
//
//   VEMRAFS_BENCH_SIZE("blob", [] { return bench_format_bytes(blob_size()); });
//
// Thread safety: targets and sizes are registered during static initialisation or
// from main before the benchmarks run; the rest runs on the main thread.
// The scratch directory and the pattern are made once, on first use.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One scratch directory for the whole run, under $TMPDIR or /tmp. It is
// removed when the program exits, since a run leaves gigabytes there,
// unless VEMRAFS_BENCH_KEEP is set (for inspection).
inline const std::string& bench_scratch_directory() {
  static const std::string path = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vemrafs-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (!mkdtemp(buffer.data())) abort();
    return std::string(buffer.data());
  }();
  static const bool removal_registered = [] {
    const char* keep = getenv("VEMRAFS_BENCH_KEEP");
    if (keep && *keep) return false;
    // Handlers run in reverse order of registration: whatever was started
    // after the directory (a server writing into it) is stopped first.
    atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(bench_scratch_directory(), ignored);
    });
    return true;
  }();
  (void)removal_registered;
  return path;
}

// size bytes of a fixed non-repeating-per-page pattern.
inline std::vector<uint8_t> bench_pattern_bytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

// Fills size bytes with a fast pseudo-random sequence from seed (xorshift):
// incompressible, and unlike any other seed's, so that no two chunks of
// written data are alike. A last part of less than 8 bytes is left as it is.
inline void bench_fill_random(uint8_t* bytes, size_t size, uint64_t seed) {
  uint64_t state = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    memcpy(bytes + i, &state, 8);
  }
}

// A size in bytes from the environment variable `name` ("1G", "256M",
// "64K" or plain bytes), or fallback when it is unset or unreadable. Lets a
// quick run shrink the sizes the targets are defined for.
inline uint64_t bench_size_from_env(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  if (end == text) return fallback;
  switch (*end) {
    case 'G': case 'g': value <<= 30; end++; break;
    case 'M': case 'm': value <<= 20; end++; break;
    case 'K': case 'k': value <<= 10; end++; break;
    default: break;
  }
  if (*end != 0 || value == 0) return fallback;
  return value;
}

// Repetitions of every benchmark when neither --benchmark_repetitions nor
// VEMRAFS_BENCH_REPETITIONS says otherwise; the targets use their medians.
constexpr int BENCH_DEFAULT_REPETITIONS = 5;

// Which figure of a benchmark a target reads.
enum class BenchFigure {
  REAL_TIME,         // wall time per iteration; lower is better
  CPU_TIME,          // CPU time per iteration of the benchmark thread; lower is better
  BYTES_PER_SECOND,  // from SetBytesProcessed; higher is better
  ITEMS_PER_SECOND,  // from SetItemsProcessed; higher is better
  COUNTER,           // state.counters[counter]; `better` says which way
};

enum class BenchBetter { HIGHER, LOWER };

struct BenchTarget {
  std::string label;      // what the line is about, as printed
  std::string candidate;  // the benchmark judged, as Google Benchmark names it ("BM_Download/8")
  std::string baseline;   // measured beside it in the same run; empty: none
  BenchFigure figure = BenchFigure::REAL_TIME;
  std::string counter;                       // the counter's name, for COUNTER
  BenchBetter better = BenchBetter::HIGHER;  // for COUNTER only; the others know
  // At most one of the two is set (> 0); with neither the line is for the
  // record only. min_ratio: met when the candidate
  // does at least that fraction of the baseline's work per time (for times,
  // baseline / candidate; for rates, candidate / baseline). limit: met when
  // the candidate's figure is at most (lower is better) or at least (higher
  // is better) this value, in the figure's own unit: seconds for times,
  // bytes or items per second for rates, the counter's value for counters.
  double min_ratio = 0;
  double limit = 0;
};

// One size a program ran at: its name and how to print its value, asked
// when the table is printed (sizes read from the environment are known by
// then).
struct BenchSize {
  std::string name;
  std::function<std::string()> value;
};

// "1 GiB", "16 MiB", "64 KiB" or "1000 bytes".
inline std::string bench_format_bytes(uint64_t bytes) {
  static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  double value = static_cast<double>(bytes);
  while (value >= 1024 && unit + 1 < sizeof(units) / sizeof(units[0])) {
    value /= 1024;
    unit++;
  }
  char text[48];
  if (value == std::floor(value)) snprintf(text, sizeof(text), "%.0f %s", value, units[unit]);
  else snprintf(text, sizeof(text), "%.2f %s", value, units[unit]);
  return text;
}

namespace bench_detail {

inline std::vector<BenchTarget>& targets() {
  static std::vector<BenchTarget> list;
  return list;
}

inline std::vector<BenchSize>& sizes() {
  static std::vector<BenchSize> list;
  return list;
}

// The sizes line under the table's heading. A program that states none
// says so, rather than letting the figures stand without their sizes.
inline void print_sizes() {
  std::string line;
  for (const BenchSize& size : sizes()) {
    if (!line.empty()) line += "; ";
    line += size.name + " " + size.value();
  }
  printf("sizes: %s\n", line.empty() ? "not stated" : line.c_str());
}

inline bool lower_is_better(const BenchTarget& target) {
  switch (target.figure) {
    case BenchFigure::REAL_TIME:
    case BenchFigure::CPU_TIME: return true;
    case BenchFigure::BYTES_PER_SECOND:
    case BenchFigure::ITEMS_PER_SECOND: return false;
    case BenchFigure::COUNTER: return target.better == BenchBetter::LOWER;
  }
  return false;
}

// A run's name without the parts that only say how it was measured, so that
// "BM_X/8" names the run Google Benchmark calls "BM_X/8/real_time".
inline std::string plain_name(const benchmark::BenchmarkReporter::Run& run) {
  benchmark::BenchmarkName name = run.run_name;
  name.repetitions.clear();
  name.time_type.clear();
  name.min_time.clear();
  name.min_warmup_time.clear();
  name.iterations.clear();
  return name.str();
}

inline double seconds_per_unit(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return 1e-9;
    case benchmark::kMicrosecond: return 1e-6;
    case benchmark::kMillisecond: return 1e-3;
    case benchmark::kSecond: return 1;
  }
  return 1;
}

// The target's figure of one run; NAN when the run lacks it.
inline double figure_of(const BenchTarget& target, const benchmark::BenchmarkReporter::Run& run) {
  auto counter = [&](const std::string& name) {
    auto found = run.counters.find(name);
    return found == run.counters.end() ? NAN : found->second.value;
  };
  switch (target.figure) {
    case BenchFigure::REAL_TIME: return run.GetAdjustedRealTime() * seconds_per_unit(run.time_unit);
    case BenchFigure::CPU_TIME: return run.GetAdjustedCPUTime() * seconds_per_unit(run.time_unit);
    case BenchFigure::BYTES_PER_SECOND: return counter("bytes_per_second");
    case BenchFigure::ITEMS_PER_SECOND: return counter("items_per_second");
    case BenchFigure::COUNTER: return counter(target.counter);
  }
  return NAN;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline std::string format_figure(const BenchTarget& target, double value) {
  if (std::isnan(value)) return "not run";
  char text[64];
  switch (target.figure) {
    case BenchFigure::REAL_TIME:
    case BenchFigure::CPU_TIME:
      if (value >= 1) snprintf(text, sizeof(text), "%.3f s", value);
      else if (value >= 1e-3) snprintf(text, sizeof(text), "%.3f ms", value * 1e3);
      else if (value >= 1e-6) snprintf(text, sizeof(text), "%.3f us", value * 1e6);
      else snprintf(text, sizeof(text), "%.1f ns", value * 1e9);
      break;
    case BenchFigure::BYTES_PER_SECOND: snprintf(text, sizeof(text), "%.1f MiB/s", value / (1 << 20)); break;
    case BenchFigure::ITEMS_PER_SECOND: snprintf(text, sizeof(text), "%.0f /s", value); break;
    case BenchFigure::COUNTER: snprintf(text, sizeof(text), "%.4g %s", value, target.counter.c_str()); break;
  }
  return text;
}

// Passes every report on to the console reporter and keeps, per run name,
// the figures of its repetitions (or Google Benchmark's median, when only
// aggregates are reported).
class CollectingReporter : public benchmark::BenchmarkReporter {
 public:
  explicit CollectingReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& reports) override {
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration) {
        repetitions_[plain_name(run)].push_back(run);
      } else if (run.aggregate_name == "median") {
        medians_[plain_name(run)] = run;
      }
    }
    display_->ReportRuns(reports);
  }
  void Finalize() override { display_->Finalize(); }

  // The median of the target's figure over the named benchmark's
  // repetitions; NAN when it did not run.
  double median_figure(const BenchTarget& target, const std::string& name) const {
    auto runs = repetitions_.find(name);
    if (runs != repetitions_.end()) {
      std::vector<double> values;
      for (const Run& run : runs->second) {
        double value = figure_of(target, run);
        if (!std::isnan(value)) values.push_back(value);
      }
      return median(values);
    }
    auto aggregate = medians_.find(name);
    return aggregate == medians_.end() ? NAN : figure_of(target, aggregate->second);
  }

  size_t repetitions_seen() const {
    size_t most = 0;
    for (const auto& [name, runs] : repetitions_) most = std::max(most, runs.size());
    return most ? most : (medians_.empty() ? 0 : medians_.begin()->second.repetitions);
  }

 private:
  benchmark::BenchmarkReporter* display_;
  std::map<std::string, std::vector<Run>> repetitions_;
  std::map<std::string, Run> medians_;
};

inline void print_targets(const CollectingReporter& collected) {
  if (targets().empty()) return;
  printf("\n== Figures beside their baselines (medians of %zu repetitions)\n", collected.repetitions_seen());
  print_sizes();
  printf("%-44s %16s %16s %8s %14s  %s\n", "figure", "value", "baseline", "ratio", "target", "met");
  for (const BenchTarget& target : targets()) {
    double value = collected.median_figure(target, target.candidate);
    double base = target.baseline.empty() ? NAN : collected.median_figure(target, target.baseline);
    double ratio = lower_is_better(target) ? base / value : value / base;
    char ratio_text[32] = "-";
    if (!std::isnan(ratio)) snprintf(ratio_text, sizeof(ratio_text), "%.3f", ratio);
    std::string wanted;
    bool met = false;
    if (target.min_ratio > 0) {
      char text[32];
      snprintf(text, sizeof(text), ">= %.2f", target.min_ratio);
      wanted = text;
      met = !std::isnan(ratio) && ratio >= target.min_ratio;
    } else if (target.limit <= 0) {
      wanted = "-";
    } else {
      wanted = (lower_is_better(target) ? "<= " : ">= ") + format_figure(target, target.limit);
      met = !std::isnan(value) && (lower_is_better(target) ? value <= target.limit : value >= target.limit);
    }
    bool ran = !std::isnan(value) && (target.min_ratio <= 0 || !std::isnan(base));
    printf("%-44s %16s %16s %8s %14s  %s\n", target.label.c_str(), format_figure(target, value).c_str(),
           target.baseline.empty() ? "-" : format_figure(target, base).c_str(), ratio_text, wanted.c_str(),
           !ran ? "not run" : wanted == "-" ? "-" : met ? "yes" : "NO");
  }
  fflush(stdout);
}

inline bool has_flag(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]).rfind(flag, 0) == 0) return true;
  }
  return false;
}

// Runs the benchmarks chosen on the command line, repeated, then prints the
// targets table. Returns main's exit status: 0 unless the arguments were
// wrong; a missed target is reported in the table, not in the status,
// since a noisy machine can miss one by chance.
inline int run_main(int argc, char** argv) {
  std::vector<std::string> extra;
  if (!has_flag(argc, argv, "--benchmark_repetitions")) {
    const char* chosen = getenv("VEMRAFS_BENCH_REPETITIONS");
    int repetitions = chosen && atoi(chosen) > 0 ? atoi(chosen) : BENCH_DEFAULT_REPETITIONS;
    extra.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
  }
  // A candidate and its baseline should see the same machine: repetitions
  // of all benchmarks run in random order rather than each benchmark's in a
  // block, so that load coming and going on a shared machine does not fall
  // on one side of a comparison.
  if (!has_flag(argc, argv, "--benchmark_enable_random_interleaving")) {
    extra.push_back("--benchmark_enable_random_interleaving=true");
  }
  // The repetitions would bury the table; the aggregates carry the medians.
  if (!has_flag(argc, argv, "--benchmark_display_aggregates_only") &&
      !has_flag(argc, argv, "--benchmark_report_aggregates_only")) {
    extra.push_back("--benchmark_display_aggregates_only=true");
  }
  std::vector<char*> arguments(argv, argv + argc);
  for (std::string& flag : extra) arguments.push_back(flag.data());
  arguments.push_back(nullptr);
  int count = static_cast<int>(arguments.size()) - 1;
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  std::unique_ptr<benchmark::BenchmarkReporter> display(benchmark::CreateDefaultDisplayReporter());
  CollectingReporter collecting(display.get());
  benchmark::RunSpecifiedBenchmarks(&collecting);
  benchmark::Shutdown();
  print_targets(collecting);
  return 0;
}

}  // namespace bench_detail

// Registers a target; returns true so that it can initialise a static.
inline bool bench_add_target(BenchTarget target) {
  bench_detail::targets().push_back(std::move(target));
  return true;
}

// Registers a size the program ran at; returns true so that it can
// initialise a static.
inline bool bench_add_size(std::string name, std::function<std::string()> value) {
  bench_detail::sizes().push_back({std::move(name), std::move(value)});
  return true;
}

#define VEMRAFS_BENCH_CONCAT_INNER(a, b) a##b
#define VEMRAFS_BENCH_CONCAT(a, b) VEMRAFS_BENCH_CONCAT_INNER(a, b)

// VEMRAFS_BENCH_TARGET({.label = ..., .candidate = ..., ...}); at namespace
// scope registers one target line.
// Members left out keep their defaults, which is what they are for; GCC
// would warn about each one.
#define VEMRAFS_BENCH_TARGET(...)                                                          \
  _Pragma("GCC diagnostic push")                                                           \
  _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")                       \
  [[maybe_unused]] static const bool VEMRAFS_BENCH_CONCAT(bench_target_, __COUNTER__) = \
      bench_add_target(BenchTarget __VA_ARGS__);                                           \
  _Pragma("GCC diagnostic pop")

// VEMRAFS_BENCH_SIZE("name", [] { return ...; }); at namespace scope
// registers one size for the table's heading.
#define VEMRAFS_BENCH_SIZE(name, ...)                                                    \
  [[maybe_unused]] static const bool VEMRAFS_BENCH_CONCAT(bench_size_, __COUNTER__) = \
      bench_add_size(name, __VA_ARGS__)

// The main of a program with targets (instead of benchmark_main's).
#define VEMRAFS_BENCH_MAIN() \
  int main(int argc, char** argv) { return bench_detail::run_main(argc, argv); }

// For programs whose rows depend on the ones before them (a row reads what
// an earlier one stored, or stops the server for the rest): the rows run in
// the order they are registered, each row's repetitions together.
#define VEMRAFS_BENCH_MAIN_IN_ORDER()                                           \
  int main(int argc, char** argv) {                                             \
    static char keep_order[] = "--benchmark_enable_random_interleaving=false"; \
    std::vector<char*> arguments(argv, argv + argc);                            \
    arguments.push_back(keep_order);                                            \
    arguments.push_back(nullptr);                                               \
    return bench_detail::run_main(argc + 1, arguments.data());                  \
  }
