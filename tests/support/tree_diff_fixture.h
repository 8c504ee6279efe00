// DiffState: a TreeDiff over two TreeFixture trees, with the roots in place
// and nothing expanded, for tests that drive expansion and the matching
// passes step by step. Variables are addressed by side and path ("a/b").
//
// Both trees are stored before the diff is made: storing an object again
// replaces its record and would leave the diff's views dangling.
//
// Thread safety: one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abstract/model/tree_diff.h"
#include "support/memory_model_delegate.h"
#include "support/tree_fixture.h"

class DiffState {
 public:
  using Side = TreeDiff::Side;
  static constexpr Side SRC = TreeDiff::SRC;
  static constexpr Side DST = TreeDiff::DST;

  DiffState(const TreeFixture& src, const TreeFixture& dst) {
    src_root = src.store(store);
    dst_root = dst.store(store);
    diff = std::make_unique<TreeDiff>(store, &scratch);
    diff->init_roots(&src_root, store.object(src_root), &dst_root, store.object(dst_root));
  }
  DiffState(const DiffState&) = delete;
  DiffState& operator=(const DiffState&) = delete;

  // Expands every folder of both trees, in index order, without matching.
  void expand_all() {
    for (int i = 1; i < int(diff->variables.size); ++i) {
      const TreeDiff::Variable& var = diff->variables[i];
      if (diff->solution[i] == TreeDiff::REMOVED || var.expanded) continue;
      ASSERT_EQ(diff->expand(i), 0);
    }
  }
  // Expands the folder at the path; its parents must be expanded.
  void expand(Side side, const std::string& path) { ASSERT_EQ(diff->expand(ref(side, path)), 0); }

  // The path of a variable from its root ("" for a root).
  std::string path_of(int ref) const {
    std::string path;
    for (int r = ref; diff->variables[r].parent_ref != 0; r = diff->variables[r].parent_ref) {
      std::string name(to_string_view(diff->variables[r].name));
      path = path.empty() ? name : name + "/" + path;
    }
    return path;
  }
  // The live variable of that side and path; 0 when there is none.
  int ref(Side side, const std::string& path) const {
    for (int i = 1; i < int(diff->variables.size); ++i) {
      if (diff->solution[i] == TreeDiff::REMOVED || diff->variables[i].side != side) continue;
      if (path_of(i) == path) return i;
    }
    return 0;
  }
  int src(const std::string& path) const { return ref(SRC, path); }
  int dst(const std::string& path) const { return ref(DST, path); }
  // The path of the partner of the node, "-" when unmatched, "?" when the
  // node does not exist.
  std::string partner(Side side, const std::string& path) const {
    int r = ref(side, path);
    if (r == 0) return "?";
    int p = diff->solution[r];
    return p > 0 ? path_of(p) : "-";
  }
  // Every source-destination pair below the roots, as "src=dst" in source
  // index order.
  std::vector<std::string> pairs() const {
    std::vector<std::string> out;
    for (int i = 3; i < int(diff->variables.size); ++i) {
      int p = diff->solution[i];
      if (p > 0 && diff->variables[i].side == SRC) out.push_back(path_of(i) + "=" + path_of(p));
    }
    return out;
  }
  static std::vector<int> list(const TreeDiff::UnmatchedList& l) { return {l.begin(), l.end()}; }

  MemoryModelDelegate store;
  Allocator scratch;
  ObjectIdV1 src_root;
  ObjectIdV1 dst_root;
  std::unique_ptr<TreeDiff> diff;
};
