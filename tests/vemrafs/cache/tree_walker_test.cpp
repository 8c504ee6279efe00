#include "vemrafs/cache/tree_walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Action = TreeWalker::Action;
using Clock = std::chrono::steady_clock;

// A cache state built by hand: only the inode records the walkers read.
// Inodes are numbered in the order they are added, so adding siblings in
// reverse name order makes ino order and name order differ.
class WalkTree {
 public:
  WalkTree() { root = add(0, "", true); }

  uint64_t add(uint64_t parent, const std::string& name, bool dir) {
    uint64_t ino = next_ino_++;
    nodes_[ino] = {parent, name, dir, {}};
    if (parent != 0) nodes_[parent].children.push_back(ino);
    return ino;
  }
  uint64_t dir(uint64_t parent, const std::string& name) { return add(parent, name, true); }
  uint64_t file(uint64_t parent, const std::string& name) { return add(parent, name, false); }
  // count files named prefix0, prefix1, ... below parent.
  void files(uint64_t parent, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) file(parent, prefix + std::to_string(i));
  }

  // Builds the records; call after the last add.
  const CacheState* state() {
    for (const auto& [ino, node] : nodes_) {
      Allocator allocator;
      INodeInfoBuilder builder(&allocator);
      builder.info()->type = node.dir ? Object::TYPE_TREE_NODE : Object::TYPE_FILE_NODE;
      builder.info()->parent_ino = node.parent;
      builder.set_name({node.name.size(), node.name.data()});
      for (uint64_t child : node.children) builder.children().set(child);
      state_.inodes[ino] = Box<INodeInfo>::create(builder.finish());
    }
    return &state_;
  }
  // Drops a record, leaving its parent's child list as it is.
  void forget(uint64_t ino) { state_.inodes.erase(ino); }

  std::string path(uint64_t ino) const {
    const Node& node = nodes_.at(ino);
    if (node.parent == 0) return "/";
    std::string parent = path(node.parent);
    return (parent == "/" ? "" : parent) + "/" + node.name;
  }

  uint64_t root;

 private:
  struct Node {
    uint64_t parent;
    std::string name;
    bool dir;
    std::vector<uint64_t> children;
  };
  uint64_t next_ino_ = 1;
  std::map<uint64_t, Node> nodes_;
  CacheState state_;
};

// ---- Ordered walker ----

class RecordingOrderedDelegate : public OrderedTreeWalker::Delegate {
 public:
  explicit RecordingOrderedDelegate(const WalkTree* tree) : tree_(tree) {}
  Action visit_tree(uint64_t ino, const INodeInfo*) override {
    visits.push_back(tree_->path(ino));
    return skip.count(visits.back()) ? Action::SKIP_TREE : Action::ENTER_TREE;
  }
  Action visit_file(uint64_t ino, const INodeInfo*) override {
    visits.push_back(tree_->path(ino));
    return visits.back() == stop_at ? Action::STOP : Action::CONTINUE;
  }

  std::set<std::string> skip;
  std::string stop_at;
  std::vector<std::string> visits;

 private:
  const WalkTree* tree_;
};

//   /b/z  /b/y/q  /ab  /a/x  /a/w   (added in this order)
struct SmallTree : WalkTree {
  SmallTree() {
    uint64_t b = dir(root, "b");
    file(b, "z");
    file(dir(b, "y"), "q");
    file(root, "ab");
    uint64_t a = dir(root, "a");
    file(a, "x");
    file(a, "w");
  }
};

TEST(OrderedTreeWalkerTest, VisitsDepthFirstInNameOrderWithSkipsAndStops) {
  struct Case {
    const char* what;
    std::set<std::string> skip;
    std::string stop_at;
    std::vector<std::string> visits;
  };
  const std::vector<Case> cases = {
      {"everything, a prefix name first", {}, "", {"/", "/a", "/a/w", "/a/x", "/ab", "/b", "/b/y", "/b/y/q", "/b/z"}},
      {"a skipped subtree, then its next sibling", {"/a"}, "", {"/", "/a", "/ab", "/b", "/b/y", "/b/y/q", "/b/z"}},
      {"a skipped nested subtree", {"/b/y"}, "", {"/", "/a", "/a/w", "/a/x", "/ab", "/b", "/b/y", "/b/z"}},
      {"a stop from a file ends at once", {}, "/a/x", {"/", "/a", "/a/w", "/a/x"}},
      {"a stop deep down ends every level", {}, "/b/y/q", {"/", "/a", "/a/w", "/a/x", "/ab", "/b", "/b/y", "/b/y/q"}},
  };
  for (const Case& c : cases) {
    SmallTree tree;
    const CacheState* state = tree.state();
    RecordingOrderedDelegate delegate(&tree);
    delegate.skip = c.skip;
    delegate.stop_at = c.stop_at;
    OrderedTreeWalker::walk(state, tree.root, &delegate);
    EXPECT_EQ(delegate.visits, c.visits) << c.what;
  }
}

TEST(OrderedTreeWalkerTest, StartsAnywhereAndKeepsLevelsApartBeyondTheInlineRoom) {
  SmallTree tree;
  // A wide directory next to a deep one: its children outgrow the inline
  // room while the levels above still own their ranges.
  uint64_t wide = tree.dir(tree.root, "c");
  tree.files(wide, "f", static_cast<int>(OrderedTreeWalker::INLINE_PENDING_CHILDREN) + 10);
  const CacheState* state = tree.state();

  RecordingOrderedDelegate delegate(&tree);
  OrderedTreeWalker::walk(state, tree.root, &delegate);
  ASSERT_EQ(delegate.visits.size(), 9u + 1 + OrderedTreeWalker::INLINE_PENDING_CHILDREN + 10);
  EXPECT_EQ(delegate.visits[9], "/c");
  EXPECT_EQ(delegate.visits[10], "/c/f0");
  EXPECT_EQ(delegate.visits[11], "/c/f1");
  EXPECT_EQ(delegate.visits[12], "/c/f10");

  RecordingOrderedDelegate from_file(&tree);
  auto file = std::find_if(state->inodes.begin(), state->inodes.end(),
                           [&](const auto& entry) { return tree.path(entry.first) == "/b/z"; });
  OrderedTreeWalker::walk(state, file->first, &from_file);
  EXPECT_EQ(from_file.visits, std::vector<std::string>{"/b/z"});
}

// ---- Parallel walker ----

// Records every visit with its thread; the answers are settable.
class RecordingParallelDelegate : public ParallelTreeWalker::Delegate {
 public:
  explicit RecordingParallelDelegate(const WalkTree* tree) : tree_(tree) {}

  Action visit_tree(uint64_t ino, const INodeInfo*) override {
    record(ino);
    return skip.count(tree_->path(ino)) ? Action::SKIP_TREE : Action::ENTER_TREE;
  }
  Action visit_file(uint64_t ino, const INodeInfo*) override {
    record(ino);
    if (tree_->path(ino) == stop_at) return Action::STOP;
    return file_answer;
  }
  bool should_continue() override {
    ++continue_questions;
    return !halt.load();
  }
  uint64_t max_files() override { return file_limit; }
  void on_file_visited() override { ++counted; }

  struct Visit {
    std::string path;
    std::thread::id thread;
    bool after_halt;
  };
  std::vector<Visit> visits_snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return visits_;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const Visit& visit : visits_snapshot()) out.push_back(visit.path);
    return out;
  }
  // The threads that visited paths starting with prefix.
  std::set<std::thread::id> threads_below(const std::string& prefix) {
    std::set<std::thread::id> out;
    for (const Visit& visit : visits_snapshot()) {
      if (visit.path.rfind(prefix, 0) == 0) out.insert(visit.thread);
    }
    return out;
  }

  std::set<std::string> skip;
  std::string stop_at;
  Action file_answer = Action::CONTINUE;
  uint64_t file_limit = 0;
  std::atomic<bool> halt{false};
  std::atomic<uint64_t> continue_questions{0};
  std::atomic<uint64_t> counted{0};

 protected:
  virtual void on_visit(const std::string&) {}

 private:
  void record(uint64_t ino) {
    std::string path = tree_->path(ino);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      visits_.push_back({path, std::this_thread::get_id(), halt.load()});
    }
    on_visit(path);
  }

  const WalkTree* tree_;
  std::mutex mutex_;
  std::vector<Visit> visits_;
};

std::multiset<std::string> as_multiset(const std::vector<std::string>& paths) { return {paths.begin(), paths.end()}; }

TEST(ParallelTreeWalkerTest, ChosenThreadCountIsHalfTheHardwareWithinOneToEight) {
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                                             {7, 3}, {12, 6}, {16, 8}, {64, 8}};
  for (auto [hardware, chosen] : cases) {
    EXPECT_EQ(ParallelTreeWalker::chosen_thread_count(hardware), chosen) << hardware;
  }
}

// A directory of exactly 50 children is one worker's; deeper directories
// are never split, whatever their size; the walk there is depth first in
// name order.
TEST(ParallelTreeWalkerTest, SmallDirectoryIsWalkedWholeByOneWorkerInNameOrder) {
  WalkTree tree;
  uint64_t small = tree.dir(tree.root, "small");
  tree.files(small, "f", 48);
  uint64_t deep = tree.dir(small, "g-deep");
  tree.files(deep, "x", 60);  // deeper than the split: stays local
  tree.file(small, "f4a");    // 50 children in all
  const CacheState* state = tree.state();

  RecordingParallelDelegate delegate(&tree);
  ParallelTreeWalker::walk_parallel(state, small, &delegate, 4);

  EXPECT_EQ(delegate.threads_below("/small").size(), 1u);
  // f0, f1, f10, ..., f4, f40..f47, f4a, f5, ..., g-deep, x0, x1, x10, ...
  std::vector<std::string> names;
  for (int i = 0; i < 48; ++i) names.push_back("f" + std::to_string(i));
  names.push_back("f4a");
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"/small"};
  for (const std::string& name : names) expected.push_back("/small/" + name);
  expected.push_back("/small/g-deep");
  std::vector<std::string> deep_names;
  for (int i = 0; i < 60; ++i) deep_names.push_back("x" + std::to_string(i));
  std::sort(deep_names.begin(), deep_names.end());
  for (const std::string& name : deep_names) expected.push_back("/small/g-deep/" + name);
  EXPECT_EQ(delegate.paths(), expected);
  EXPECT_EQ(delegate.counted.load(), 0u);  // files walked locally never count
}

// Holds each visit below /big until every worker has visited something
// there, so the test sees the split without depending on timing.
class GatheringDelegate : public RecordingParallelDelegate {
 public:
  GatheringDelegate(const WalkTree* tree, size_t workers) : RecordingParallelDelegate(tree), workers_(workers) {}

 protected:
  void on_visit(const std::string& path) override {
    if (path.rfind("/big/", 0) != 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    seen_.insert(std::this_thread::get_id());
    all_seen_.notify_all();
    all_seen_.wait_for(lock, std::chrono::seconds(10), [this] { return seen_.size() >= workers_; });
  }

 private:
  size_t workers_;
  std::mutex mutex_;
  std::condition_variable all_seen_;
  std::set<std::thread::id> seen_;
};

TEST(ParallelTreeWalkerTest, DirectoryOfFiftyOneIsSpreadOverAllWorkersAndEveryNodeVisitedOnce) {
  WalkTree tree;
  uint64_t big = tree.dir(tree.root, "big");
  std::vector<std::string> expected = {"/big"};
  for (int i = 0; i < 51; ++i) {
    uint64_t child = tree.dir(big, "d" + std::to_string(i));
    expected.push_back(tree.path(child));
    for (int j = 0; j < 3; ++j) expected.push_back(tree.path(tree.file(child, "f" + std::to_string(j))));
  }
  const CacheState* state = tree.state();

  GatheringDelegate delegate(&tree, 4);
  ParallelTreeWalker::walk_parallel(state, big, &delegate, 4);
  EXPECT_EQ(as_multiset(delegate.paths()), as_multiset(expected));
  EXPECT_EQ(delegate.threads_below("/big/").size(), 4u);
}

// The root's 58 children are queued; /small (2 children) is walked locally.
TEST(ParallelTreeWalkerTest, SkippedTreesAreLeftOutAndMissingInodesSkipped) {
  WalkTree tree;
  tree.files(tree.root, "f", 55);
  uint64_t skipped = tree.dir(tree.root, "skipped");
  tree.files(skipped, "s", 3);
  uint64_t small = tree.dir(tree.root, "small");
  uint64_t gone_small = tree.file(small, "gone");
  tree.file(small, "kept");
  uint64_t gone_queued = tree.file(tree.root, "gone");
  const CacheState* state = tree.state();
  tree.forget(gone_small);
  tree.forget(gone_queued);

  RecordingParallelDelegate delegate(&tree);
  delegate.skip = {"/skipped"};
  ParallelTreeWalker::walk_parallel(state, tree.root, &delegate, 3);
  std::multiset<std::string> visited = as_multiset(delegate.paths());
  EXPECT_EQ(visited.size(), 1u + 55 + 1 + 1 + 1);
  EXPECT_EQ(visited.count("/skipped"), 1u);
  EXPECT_EQ(visited.count("/skipped/s0"), 0u);
  EXPECT_EQ(visited.count("/small/gone"), 0u);
  EXPECT_EQ(visited.count("/gone"), 0u);
  EXPECT_EQ(visited.count("/small/kept"), 1u);

  RecordingParallelDelegate unknown(&tree);
  ParallelTreeWalker::walk_parallel(state, 999999, &unknown, 3);
  EXPECT_TRUE(unknown.paths().empty());
}

// Files taken from the shared queue count; the limit and a STOP end the
// walk, concurrent workers finishing at most the file they are on.
TEST(ParallelTreeWalkerTest, CountedFilesEndTheWalkAtTheLimitOrAtStop) {
  constexpr uint64_t THREADS = 4;
  WalkTree tree;
  uint64_t big = tree.dir(tree.root, "big");
  tree.files(big, "f", 200);
  const CacheState* state = tree.state();

  RecordingParallelDelegate limited(&tree);
  limited.file_answer = Action::ENTER_TREE;
  limited.file_limit = 10;
  ParallelTreeWalker::walk_parallel(state, big, &limited, THREADS);
  EXPECT_GE(limited.counted.load(), 10u);
  EXPECT_LE(limited.counted.load(), 10u + THREADS - 1);

  RecordingParallelDelegate stopped(&tree);
  stopped.stop_at = "/big/f1";
  ParallelTreeWalker::walk_parallel(state, big, &stopped, 1);
  EXPECT_EQ(stopped.counted.load(), 1u);  // the STOP file counts, the CONTINUE ones do not
  EXPECT_EQ(stopped.paths(), (std::vector<std::string>{"/big", "/big/f0", "/big/f1"}));

  // A start that is a file is visited and counted like a queued one.
  RecordingParallelDelegate single(&tree);
  single.file_answer = Action::ENTER_TREE;
  auto file = state->inodes.rbegin()->first;
  ParallelTreeWalker::walk_parallel(state, file, &single, 2);
  EXPECT_EQ(single.paths().size(), 1u);
  EXPECT_EQ(single.counted.load(), 1u);
}

// should_continue turning false stops each worker after at most the node
// it is on (a queued directory and the first node below it, since the
// question comes before a queued item and after each local node), and the
// workers waiting for work leave promptly.
class HaltingDelegate : public RecordingParallelDelegate {
 public:
  HaltingDelegate(const WalkTree* tree, uint64_t halt_after) : RecordingParallelDelegate(tree), halt_after_(halt_after) {}
  Clock::time_point halted_at;

 protected:
  void on_visit(const std::string&) override {
    // Slow visits keep every worker busy on a node when the halt comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (visits_.fetch_add(1) + 1 == halt_after_) {
      halted_at = Clock::now();
      halt.store(true);
    }
  }

 private:
  uint64_t halt_after_;
  std::atomic<uint64_t> visits_{0};
};

TEST(ParallelTreeWalkerTest, ShouldContinueFalseStopsEveryWorkerAfterTheNodeItIsOn) {
  constexpr uint64_t THREADS = 4;
  // 100 queued directories of 20 files, each walked locally.
  WalkTree tree;
  uint64_t big = tree.dir(tree.root, "big");
  for (int i = 0; i < 100; ++i) tree.files(tree.dir(big, "d" + std::to_string(i)), "f", 20);
  const CacheState* state = tree.state();

  for (uint64_t halt_after : {1u, 30u, 500u}) {
    HaltingDelegate delegate(&tree, halt_after);
    ParallelTreeWalker::walk_parallel(state, big, &delegate, THREADS);
    const auto after_halt = Clock::now() - delegate.halted_at;
    std::map<std::thread::id, int> visits_after;
    for (const auto& visit : delegate.visits_snapshot()) visits_after[visit.thread] += visit.after_halt ? 1 : 0;
    for (const auto& [thread, count] : visits_after) EXPECT_LE(count, 2) << "halt after " << halt_after;
    EXPECT_LT(delegate.paths().size(), halt_after + 2 * THREADS);
    // Idle workers wait at most one bounded wait; allow for a loaded machine.
    EXPECT_LT(after_halt, ParallelTreeWalker::WAIT_FOR_WORK * 10) << "halt after " << halt_after;
  }
}

}  // namespace
