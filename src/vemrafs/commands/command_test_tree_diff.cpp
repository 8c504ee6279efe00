/*
 * Benchmarks tree_diff and patch_apply on the commits of a real database. execute_with_read_txn
 * lists each drive's commits once, then walks the pairs and hands each to compute_tree_diff or
 * compute_patch_apply, which measure it and pass the figures to record; report_results prints the
 * tables after the last run. The runs share two working ranges: patches_ takes the patch and link
 * tables, scratch_ the memory of the measured call. Both have to be emptied between runs, since
 * the memory figure is read from how far scratch_ has grown. Object writes of patch_apply go to a
 * delegate that drops them.
 */
#include "vemrafs/commands/command_test_tree_diff.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

#include "abstract/model/model_delegate.h"
#include "abstract/model/model_result.h"
#include "abstract/model/patch_apply.h"
#include "abstract/model/patch_link.h"
#include "abstract/model/tree_diff.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/object.h"
#include "abstract/types/patch.h"
#include "abstract/utils/byte_string.h"
#include "abstract/utils/print_table.h"
#include "common/db/drive_db_delegate.h"

namespace {

// Each define call runs as a side effect of initialising its constant, so both commands are
// registered during static initialisation. The bool itself is not read in this file.
const bool test_tree_diff_registered = CommandDef::define<CommandTestTreeDiff>("test:tree_diff");
const bool test_patch_apply_registered = CommandDef::define<CommandTestPatchApply>("test:patch_apply");

using BenchClock = std::chrono::steady_clock;

int64_t bench_elapsed_ns(BenchClock::time_point start, BenchClock::time_point end) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
}

// The commits of a drive from its local head back, head first: each listed
// commit is stored, is a commit and has its root tree stored. The list ends
// after the first commit without a parent, or before the first commit that
// fails those checks.
ConstArray<ObjectIdV1> bench_commit_list(Allocator* allocator, const IModelDelegate& delegate, const ObjectIdV1& head) {
  DynamicArray<ObjectIdV1> commits(allocator);
  ObjectIdV1 id = head;
  // A drive whose local head is OBJECT_NONE skips the loop and gives an empty list, which later
  // yields no runs.
  while (!ObjectIdV1::equal(id, OBJECT_NONE)) {
    const Object* object = delegate.object(id);
    if (object == nullptr || Object::type_of(object) != Object::TYPE_COMMIT) break;
    const auto* commit = static_cast<const ObjectCommit*>(object);
    // Checking the root here lets bench_commit_root dereference a listed commit without a null
    // test and lets each run start from two stored trees.
    if (delegate.object(commit->root) == nullptr) break;
    commits.push_back(id);
    id = commit->parent;
  }
  return commits;
}

// The root tree of a listed commit. REQUIRES: id is in a commit list.
ObjectIdV1 bench_commit_root(const IModelDelegate& delegate, const ObjectIdV1& id) {
  return static_cast<const ObjectCommit*>(delegate.object(id))->root;
}

// The 16 digits of an id's short form, zero-terminated.
struct BenchShortId {
  char text[17];
  explicit BenchShortId(const ObjectIdV1& id) {
    // The digits are written with this local allocator, so the constructor copies them into text;
    // the precision in the format bounds the read, as the view carries a size and need not be
    // terminated.
    AllocatorFixed<64> scratch;
    ConstArray<char> digits = ObjectIdV1::to_string_short(&scratch, id);
    std::snprintf(text, sizeof(text), "%.*s", static_cast<int>(digits.size), digits.data);
  }
};

// Prints "FAILED ROOTS <expected> != <obtained>" with both ids in full.
void bench_print_root_mismatch(const ObjectIdV1& expected, const ObjectIdV1& obtained) {
  AllocatorFixed<256> scratch;
  ConstArray<char> a = ObjectIdV1::to_string(&scratch, expected);
  ConstArray<char> b = ObjectIdV1::to_string(&scratch, obtained);
  std::printf("FAILED ROOTS %.*s != %.*s\n", static_cast<int>(a.size), a.data, static_cast<int>(b.size), b.data);
}

// Reserves a working range; without one the allocator takes heap blocks
// and the runs go on (their memory figure then reads 0).
void bench_reserve_range(VirtualAllocator* range) {
  VirtualAllocator::init(range, CommandTestTreeDiff::RESERVATION_BYTES);
}

// Empties a working range after a run and gives its pages back, keeping
// the reservation: the next run commits its own pages, so the committed
// size measures one run alone.
void bench_release_run_memory(VirtualAllocator* range) {
  range->reset();
  // Skipped when nothing was committed, which also covers a range that was never reserved. Setting
  // buffer_end back to buffer_begin is what makes bench_committed_bytes start from 0 for the next
  // run.
  if (range->buffer_end > range->buffer_begin) {
    VirtualMemory::decommit(range->buffer_begin, static_cast<uint64_t>(range->buffer_end - range->buffer_begin));
    range->buffer_end = range->buffer_begin;
  }
}

// Has to be read before bench_release_run_memory, which sets the difference to 0, and before any
// further work uses the same range.
uint64_t bench_committed_bytes(const VirtualAllocator& range) {
  return static_cast<uint64_t>(range.buffer_end - range.buffer_begin);
}

// A null buffer_begin means that the reservation did not succeed, so there is no range to destroy
// and only the allocator's own blocks are let go.
void bench_release_range(VirtualAllocator* range) {
  if (range->buffer_begin != nullptr) {
    VirtualAllocator::destroy(range);
  } else {
    range->reset();
  }
}

double bench_ms(int64_t microseconds) { return static_cast<double>(microseconds) / 1000.0; }

}  // namespace

// Drops every object written through it: the runs read a read-only
// transaction and must not change the database.
class CommandTestTreeDiff::Delegate : public SubModelDelegate {
 public:
  explicit Delegate(IModelDelegate& inner) : SubModelDelegate(inner) {}
  // Returning true tells patch_apply that the object was stored, so it carries on to the new root.
  // The check afterwards compares ids alone and does not need the dropped objects.
  bool put_object(const ObjectIdV1&, const Object*) override { return true; }
};

// Also sums the time spent in object reads, to tell the algorithm's own
// time from the database's.
class CommandTestTreeDiff::InstrumentedDelegate final : public CommandTestTreeDiff::Delegate {
 public:
  explicit InstrumentedDelegate(IModelDelegate& inner) : Delegate(inner) {}
  // Only calls of object() are timed; other delegate calls stay in the algorithm's share. The
  // method is const, hence the mutable sum. One instance serves one run, so read_ns starts at 0
  // each time.
  const Object* object(const ObjectIdV1& id) const override {
    BenchClock::time_point start = BenchClock::now();
    const Object* found = inner.object(id);
    read_ns += bench_elapsed_ns(start, BenchClock::now());
    return found;
  }

  mutable int64_t read_ns = 0;
};

ICommand::PrepareResult CommandTestTreeDiff::prepare(Options* options, ConstArray<char>* error) {
  // Minutes on the main loop and 32 GiB of address space: not for a
  // remote caller.
  if (options->ipc_connection_id != -1) {
    return refuse(error, "Command should not be invoked as a remote procedure call");
  }
  if (!patch_apply_mode_) verify_ = options->use_flag("--verify");
  // use_option returns either the address of the parsed value or this address, so the default has
  // to be alive when the result is dereferenced.
  const int32_t no_limit = -1;
  run_limit_ = *options->use_option<int32_t>("-n", &no_limit);
  return NEEDS_READ_TXN;
}

CommandResult CommandTestTreeDiff::execute_with_read_txn(DriveDB::Txn txn) {
  ConstArray<const DriveState*> drives;
  if (!DriveDB::lookup_all_drives(txn, allocator_, &drives)) return CommandResult::failure("Couldn't fetch drives");
  DriveDBDelegate delegate(txn);

  DynamicArray<ConstArray<ObjectIdV1>> lists(allocator_);
  int64_t total = 0;
  for (const DriveState* drive : drives) {
    // Results keep pointers into these lists until the report, so the lists are built with
    // allocator_ and not in a working range that is emptied after each run.
    ConstArray<ObjectIdV1> commits = bench_commit_list(allocator_, delegate, drive->local_head);
    lists.push_back(commits);
    int64_t n = static_cast<int64_t>(commits.size);
    if (n <= 1) continue;
    // Every unordered pair once: 4 commits give 4 * 3 / 2 = 6 runs, namely 3 at stride 1, 2 at
    // stride 2 and 1 at stride 3.
    int64_t pairs = n * (n - 1) / 2;
    std::printf("DRIVE %u has %lld commits (%lld tree diffs)\n\n", drive->drive_number, static_cast<long long>(n),
                static_cast<long long>(pairs));
    total += pairs;
  }
  // The limit is applied to the 64-bit sum before it is narrowed: one drive with 100000 commits
  // already has 4999950000 pairs, more than an int32_t holds. With "-n 0" no run starts and the
  // report shows only the run count.
  if (run_limit_ >= 0) total = std::min<int64_t>(total, run_limit_);
  total_runs_ = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));

  bench_reserve_range(&scratch_);
  bench_reserve_range(&patches_);
  int32_t run = 0;
  CommandResult failed{};
  for (const ConstArray<ObjectIdV1>& commits : lists.get()) {
    int32_t n = static_cast<int32_t>(commits.size);
    for (int32_t stride = 1; stride < n && failed.code == 0 && run < total_runs_; ++stride) {
      // The list is head first, so from is the newer commit and to the older one, and the patch
      // leads from the newer tree to the older. Four commits are visited as (0,1) (1,2) (2,3)
      // (0,2) (1,3) (0,3).
      for (int32_t k = 0; k + stride < n && failed.code == 0 && run < total_runs_; ++k) {
        ++run;
        const ObjectIdV1* from = &commits[k];
        const ObjectIdV1* to = &commits[k + stride];
        failed = patch_apply_mode_ ? compute_patch_apply(delegate, run, stride, from, to)
                                   : compute_tree_diff(delegate, run, stride, from, to);
      }
    }
    if (failed.code != 0 || run >= total_runs_) break;
  }
  // Released on failure too, before the early return. The report can follow because a Result
  // points into the commit lists and not into these ranges.
  bench_release_range(&scratch_);
  bench_release_range(&patches_);
  if (failed.code != 0) return failed;
  report_results();
  return {0, true, {}};
}

void CommandTestTreeDiff::print_run_line(int32_t run, int32_t stride, const ObjectIdV1& from,
                                         const ObjectIdV1& to) const {
  char total_text[16];
  // snprintf returns the digit count of the total, which becomes the field width of a second
  // format. With 120 runs the format is "%3d", so run 7 is printed as "  7/120" and the lines stay
  // aligned.
  int digits = std::snprintf(total_text, sizeof(total_text), "%d", total_runs_);
  char format[16];
  std::snprintf(format, sizeof(format), "%%%dd", digits);
  char number[16];
  std::snprintf(number, sizeof(number), format, run);
  BenchShortId a(from);
  BenchShortId b(to);
  if (patch_apply_mode_) {
    std::printf("%s/%d (stride=%d) -- patch_apply(%s, tree_diff(**, %s))\n", number, total_runs_, stride, a.text,
                b.text);
  } else {
    std::printf("%s/%d (stride=%d) -- tree_diff(%s, %s)\n", number, total_runs_, stride, a.text, b.text);
  }
}

CommandResult CommandTestTreeDiff::compute_tree_diff(IModelDelegate& delegate, int32_t run, int32_t stride,
                                                     const ObjectIdV1* from, const ObjectIdV1* to) {
  ObjectIdV1 from_root = bench_commit_root(delegate, *from);
  ObjectIdV1 to_root = bench_commit_root(delegate, *to);
  print_run_line(run, stride, *from, *to);

  InstrumentedDelegate timed(delegate);
  Patch patch;
  BenchClock::time_point start = BenchClock::now();
  // The patch goes to patches_ and the temporary data to scratch_, so the scratch figure leaves
  // out the result itself.
  int result = tree_diff(&patches_, timed, from_root, to_root, &patch, &scratch_, TreeDiffStyle::QUIET);
  BenchClock::time_point end = BenchClock::now();
  if (result != 0) {
    std::printf("FAILED WITH %s\n", model_result_to_string(ModelResult(result)));
    bench_release_run_memory(&scratch_);
    bench_release_run_memory(&patches_);
    return CommandResult::failure("tree diff failed");
  }
  // Recorded before the verification, because patch_apply below works in scratch_ as well and
  // would raise the memory figure. The verification also uses its own delegate, which keeps its
  // reads out of read_ns.
  record(run, stride, from, to, bench_elapsed_ns(start, end), timed.read_ns, bench_committed_bytes(scratch_));

  // The failure text is held back instead of returned at once, so that every outcome passes the
  // release of both ranges. The Result recorded above stays in results_, but a failing command
  // prints no report.
  const char* verify_failure = nullptr;
  if (verify_) {
    Delegate sink(delegate);
    // Both tables have one slot for each input of the patch. Linking fills inputs with the object
    // ids found below from_root, and patch_apply writes the resulting ids to the same positions of
    // outputs.
    Array<ObjectIdV1> inputs = patches_.alloc_array<ObjectIdV1>(patch.inputs.size);
    Array<ObjectIdV1> outputs = patches_.alloc_array<ObjectIdV1>(patch.inputs.size);
    ModelResult linked = patch_link_inputs_to_objects(sink, patch, from_root, inputs);
    if (linked != ModelResult::SUCCESS) {
      std::printf("FAILED patch_link_inputs_to_objects() WITH %s\n", model_result_to_string(linked));
      verify_failure = "tree diff verify failed";
    } else if (ModelResult applied = patch_apply(sink, patch, inputs, outputs, &scratch_);
               applied != ModelResult::SUCCESS) {
      std::printf("FAILED patch_apply() WITH %s\n", model_result_to_string(applied));
      // Slot 1 is where the root of the patched tree is expected; equal ids mean that the patch
      // rebuilt the whole target tree.
      verify_failure = "tree diff verify failed";
    } else if (!ObjectIdV1::equal(outputs[1], to_root)) {
      bench_print_root_mismatch(to_root, outputs[1]);
      verify_failure = "tree diff verify failed";
    }
  }
  bench_release_run_memory(&scratch_);
  bench_release_run_memory(&patches_);
  if (verify_failure != nullptr) return CommandResult::failure(verify_failure);
  return {};
}

CommandResult CommandTestTreeDiff::compute_patch_apply(IModelDelegate& delegate, int32_t run, int32_t stride,
                                                       const ObjectIdV1* from, const ObjectIdV1* to) {
  ObjectIdV1 from_root = bench_commit_root(delegate, *from);
  ObjectIdV1 to_root = bench_commit_root(delegate, *to);
  print_run_line(run, stride, *from, *to);

  // The patch is made untimed; its working memory is the call's own, so
  // that the scratch range holds the measured operation's alone.
  auto fail = [&](const char* text) {
    bench_release_run_memory(&scratch_);
    bench_release_run_memory(&patches_);
    return CommandResult::failure(text);
  };
  Patch patch;
  // A null scratch allocator is what keeps this untimed diff out of scratch_. The plain delegate
  // is used as well, so its reads do not count towards the run.
  int diffed = tree_diff(&patches_, delegate, from_root, to_root, &patch, nullptr, TreeDiffStyle::QUIET);
  if (diffed != 0) {
    std::printf("FAILED tree_diff() WITH %s\n", model_result_to_string(ModelResult(diffed)));
    return fail("patch apply failed");
  }
  Array<ObjectIdV1> inputs = patches_.alloc_array<ObjectIdV1>(patch.inputs.size);
  Array<ObjectIdV1> outputs = patches_.alloc_array<ObjectIdV1>(patch.inputs.size);
  ModelResult linked = patch_link_inputs_to_objects(delegate, patch, from_root, inputs);
  if (linked != ModelResult::SUCCESS) {
    std::printf("FAILED patch_link_inputs_to_objects() WITH %s\n", model_result_to_string(linked));
    return fail("patch apply failed");
  }

  // Created after the linking step, so read_ns covers patch_apply alone. It inherits the dropping
  // put_object, so the new objects are not stored.
  InstrumentedDelegate timed(delegate);
  BenchClock::time_point start = BenchClock::now();
  ModelResult applied = patch_apply(timed, patch, inputs, outputs, &scratch_);
  BenchClock::time_point end = BenchClock::now();
  if (applied != ModelResult::SUCCESS) {
    std::printf("FAILED WITH %s\n", model_result_to_string(applied));
    return fail("patch apply failed");
  }
  // In this mode the check is part of each run and comes before record, so a run with a wrong root
  // leaves no Result.
  if (!ObjectIdV1::equal(outputs[1], to_root)) {
    bench_print_root_mismatch(to_root, outputs[1]);
    return fail("patch apply verify failed");
  }
  record(run, stride, from, to, bench_elapsed_ns(start, end), timed.read_ns, bench_committed_bytes(scratch_));
  bench_release_run_memory(&scratch_);
  bench_release_run_memory(&patches_);
  return {};
}

void CommandTestTreeDiff::record(int32_t run, int32_t stride, const ObjectIdV1* from, const ObjectIdV1* to,
                                 int64_t elapsed_ns, int64_t read_ns, uint64_t memory_bytes) {
  // Both times are cut to whole microseconds before the subtraction: 2500900 ns in total with
  // 1200500 ns of reads gives 2500 and 2500 - 1200 = 1300.
  int64_t duration_us = elapsed_ns / 1000;
  results_.push_back(
      Result{run, stride, from, to, duration_us, duration_us - read_ns / 1000, static_cast<int64_t>(memory_bytes)});
}

void CommandTestTreeDiff::report_results() {
  Array<Result> results = results_.get();
  // Sorts results_ in place, fastest first. The quartile rows index into this order and the
  // slowest-runs table reads it from the end, so the sort has to come before both.
  std::sort(results.begin(), results.end(),
            [](const Result& a, const Result& b) { return a.duration_us < b.duration_us; });
  uint64_t count = results.size;

  std::puts("\n");
  PrintTable summary;
  char text[128];
  std::snprintf(text, sizeof(text), "%ld", static_cast<long>(total_runs_));
  summary.col("num runs:").col(text);
  // Without runs there is no duration to sum up.
  if (count > 0) {
    int64_t sum_us = 0;
    for (const Result& result : results) sum_us += result.duration_us;
    auto duration_row = [&](const char* label, double ms) {
      std::snprintf(text, sizeof(text), "%0.03fms", ms);
      summary.end_row().col(label).col(text);
    };
    duration_row("average duration:", bench_ms(sum_us) / static_cast<double>(count));
    // The rows take the element at the rounded-down position without interpolating: 10 runs use
    // indices 2, 5 and 7, and a single run uses index 0 three times. Each index stays below count.
    duration_row("q1      duration:", bench_ms(results[count / 4].duration_us));
    duration_row("mode    duration:", bench_ms(results[count / 2].duration_us));
    duration_row("q3      duration:", bench_ms(results[3 * count / 4].duration_us));
  }
  summary.print();
  if (count == 0) return;

  std::puts("\nslowest runs:");
  PrintTable slowest;
  slowest.col("RUN").col("STRIDE").col(patch_apply_mode_ ? "PATCH_APPLY" : "TREE_DIFF").col("TIME").col("EXCL.I/O");
  slowest.col("MEMORY");
  AllocatorFixed<1024> texts;
  // With fewer than SLOWEST_RUNS_SHOWN runs the table lists them all; row 0 is the last, slowest
  // element of the sorted array.
  for (uint64_t i = 0; i < count && i < SLOWEST_RUNS_SHOWN; ++i) {
    const Result& result = results[count - 1 - i];
    BenchShortId a(*result.from);
    BenchShortId b(*result.to);
    slowest.end_row();
    std::snprintf(text, sizeof(text), "%d/%d", result.run, total_runs_);
    slowest.col(text);
    std::snprintf(text, sizeof(text), "%d", result.stride);
    slowest.col(text);
    if (patch_apply_mode_) {
      std::snprintf(text, sizeof(text), "patch_apply(%s, tree_diff(**, %s))", a.text, b.text);
    } else {
      std::snprintf(text, sizeof(text), "tree_diff(%s, %s)", a.text, b.text);
    }
    slowest.col(text);
    std::snprintf(text, sizeof(text), "%0.03fms", bench_ms(result.duration_us));
    slowest.col(text);
    std::snprintf(text, sizeof(text), "%0.03fms", bench_ms(result.duration_without_reads_us));
    slowest.col(text);
    slowest.col(byte_string(&texts, static_cast<uint64_t>(result.memory_bytes)));
  }
  slowest.print();
}
