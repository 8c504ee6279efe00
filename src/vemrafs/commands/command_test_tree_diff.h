// CommandTestTreeDiff and CommandTestPatchApply: the "test:tree_diff" and
// "test:patch_apply" commands, benchmarks of the content model's two core
// algorithms on a real database.
//
// For every drive, the commits from its local head back (as far as each is
// a stored commit whose root tree is stored) are paired at every distance:
// first all neighbours, newer commit first, then every pair two apart, and
// so on. Each pair is one run:
//   test:tree_diff     times tree_diff from the older root to the newer;
//                      with --verify also applies the patch and checks
//                      that it gives the newer root;
//   test:patch_apply   makes that patch untimed, then times patch_apply
//                      and checks the root it gives.
// A run prints one line as it starts. At the end the command prints the
// number of runs, the mean and the quartiles of their durations, and the ten
// slowest runs with their time, their time without object reads and the
// scratch memory they used. "-n <count>" stops after that many runs.
//
// Nothing is written: objects that patch_apply makes are dropped instead of
// stored. Each run's scratch memory lies in a reserved range (16 GiB of
// address space, no memory) whose pages are given back after the run.
//
// The runs hold the main loop for as long as they take: the commands run
// only in the command-line process, never for a remote caller.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/object_id.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class IModelDelegate;

class CommandTestTreeDiff : public ICommand {
 public:
  // Address space reserved for each of the two working ranges.
  static constexpr uint64_t RESERVATION_BYTES = 0x400000000;
  // Rows of the slowest-runs table.
  static constexpr uint64_t SLOWEST_RUNS_SHOWN = 10;

  // One measured run.
  struct Result {
    int32_t run;     // from 1
    int32_t stride;  // distance of the two commits in the drive's list
    const ObjectIdV1* from;
    const ObjectIdV1* to;
    int64_t duration_us;
    int64_t duration_without_reads_us;
    int64_t memory_bytes;  // scratch memory the measured operation used
  };

  explicit CommandTestTreeDiff(Allocator* allocator) : CommandTestTreeDiff(allocator, false) {}

  // "--verify" (tree-diff mode only: in patch-apply mode it stays unused
  // and the run is refused) and "-n <count>" (absent or negative: no
  // limit). A remote caller is refused with "Command should not be invoked
  // as a remote procedure call". NEEDS_READ_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  // Runs and reports; {0, binary, empty}. The first failing run ends the
  // command without a report: {1, "tree diff failed"}, "tree diff verify
  // failed", "patch apply failed" or "patch apply verify failed", after a
  // line saying what failed. {1, "Couldn't fetch drives"} when the drives
  // cannot be listed.
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

 protected:
  CommandTestTreeDiff(Allocator* allocator, bool patch_apply_mode)
      : allocator_(allocator), patch_apply_mode_(patch_apply_mode), results_(allocator) {}

 private:
  class Delegate;
  class InstrumentedDelegate;

  // One run of each mode: prints its line, measures, records its Result
  // and gives the working ranges back. {1, ...} on failure.
  CommandResult compute_tree_diff(IModelDelegate& delegate, int32_t run, int32_t stride, const ObjectIdV1* from,
                                  const ObjectIdV1* to);
  CommandResult compute_patch_apply(IModelDelegate& delegate, int32_t run, int32_t stride, const ObjectIdV1* from,
                                    const ObjectIdV1* to);
  // Prints the start line of a run: "<run>/<total> (stride=<s>) -- " and
  // the operation, the run number right-aligned to the total's digits.
  void print_run_line(int32_t run, int32_t stride, const ObjectIdV1& from, const ObjectIdV1& to) const;
  void record(int32_t run, int32_t stride, const ObjectIdV1* from, const ObjectIdV1* to, int64_t elapsed_ns,
              int64_t read_ns, uint64_t memory_bytes);
  void report_results();

  Allocator* allocator_;
  bool patch_apply_mode_;
  bool verify_ = false;
  int32_t run_limit_ = -1;
  // scratch_ takes the measured operation's working memory, patches_ the
  // patches and link tables. Reserved while the runs last.
  VirtualAllocator scratch_;
  VirtualAllocator patches_;
  DynamicArray<Result> results_;
  int32_t total_runs_ = 0;
};

class CommandTestPatchApply : public CommandTestTreeDiff {
 public:
  explicit CommandTestPatchApply(Allocator* allocator) : CommandTestTreeDiff(allocator, true) {}
};
