#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cache_state_fixture.h"
#include "support/log_capture.h"
#include "vemrafs/global.h"

namespace {

using cache_test::CacheScene;
using Update = CacheStateUpdate;

// The lines of printed text, without trailing empty ones.
std::vector<std::string> split_lines(const std::string& printed) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < printed.size(); start = end + 1) {
    end = printed.find('\n', start);
    if (end == std::string::npos) end = printed.size();
    lines.push_back(printed.substr(start, end - start));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A valid state to break: the report's chain (root, docs, deep, er,
// report) with the report found, and this machine's draft found under the
// committed blob it was opened over (cat's), used by photos/cat.
struct CheckScene : CacheScene {
  uint64_t deep = ino("docs/deep"), er = ino("docs/deep/er"), report_ino = ino("docs/deep/er/report");
  uint64_t docs = ino("docs");

  CheckScene() {
    batch([&](Update& update, const BlobRelations& relations) {
      update.cache_file_found(relations, report);
      update.cache_file_found(relations, own_draft);
      update.cache_file_peeked(own_draft, 1, 10, 10, cat, Update::External::NO);
      update.done(Update::Cleanup::NO);
    });
  }
  INodeInfo* mutable_node(uint64_t ino) { return state.inodes.at(ino).get(); }
  CacheFileInfo* mutable_file(const BlobId& blob) { return state.cache_files.at(blob).get(); }
  // Drops ino from its parent's children in place.
  void unlist(uint64_t parent, uint64_t ino) {
    batch([&](Update& update, const BlobRelations&) { update.remove_inode_child_from_parent(parent, ino); });
  }
};

// The state is broken in each of the thirteen ways; the check reports the
// first violation by its number. The ways are chosen so that no earlier
// rule is broken along with them.
TEST(CacheStateCheck, ReportsEachBrokenRuleByItsNumber) {
  const uint64_t MISSING = 999999;
  struct Case {
    int check;
    std::function<void(CheckScene&)> breaks;
  };
  const std::vector<Case> cases = {
      {1,
       [&](CheckScene& s) {
         // er leaves the state but report still names it as parent.
         s.unlist(s.deep, s.er);
         s.state.inodes.erase(s.er);
       }},
      {2, [](CheckScene& s) { s.unlist(s.er, s.report_ino); }},
      {3, [](CheckScene& s) { s.state.cache_files.erase(s.report); }},
      {4, [](CheckScene& s) { s.mutable_file(s.report)->ino_refs.remove(s.report_ino); }},
      {5,
       [&](CheckScene& s) {
         s.batch([&](Update& update, const BlobRelations&) { update.add_inode_to_parent(s.er, MISSING); });
       }},
      {6, [](CheckScene& s) { s.mutable_node(s.report_ino)->parent_ino = s.deep; }},
      {7, [](CheckScene& s) { s.state.cache_files.erase(s.cat); }},
      {8, [](CheckScene& s) { s.mutable_file(s.cat)->children.remove(s.own_draft); }},
      {9, [&](CheckScene& s) { s.mutable_file(s.report)->ino_refs.set(MISSING); }},
      {10, [](CheckScene& s) { s.mutable_file(s.report)->ino_refs.set(s.docs); }},
      {11, [](CheckScene& s) { s.mutable_file(s.report)->children.set(fixture_blob("ghost")); }},
      {12, [](CheckScene& s) { s.mutable_file(s.report)->children.set(s.own_draft); }},
      {13, [&](CheckScene& s) { s.state.roots[9] = MISSING; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("check " + std::to_string(c.check));
    CheckScene s;
    ASSERT_TRUE(assert_state_is_valid(&s.state));
    s.check_state_at_end = false;
    c.breaks(s);
    LogCapture capture(spdlog::get("cache_state"));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(assert_state_is_valid(&s.state));
    std::string printed = testing::internal::GetCapturedStdout();
    if (c.check == 9) {
      EXPECT_EQ(printed.find("assert_state_is_valid(9)\n"), std::string::npos) << printed;
      EXPECT_EQ(capture.messages(spdlog::level::err),
                std::vector<std::string>{"assert_state_is_valid(9): ino 999999 in blob:" +
                                         CacheScene::short_text(s.report) + " ino_refs but missing from inodes"});
    } else {
      EXPECT_EQ(printed, "assert_state_is_valid(" + std::to_string(c.check) + ")\n");
      EXPECT_TRUE(capture.messages().empty());
    }
  }
}

// A children list out of order (a damaged record) is searched whole: every
// child it holds is found wherever it stands, and one it lacks is still
// reported by rule 2.
TEST(CacheStateCheck, ChildrenOutOfOrderAreSearchedWhole) {
  CheckScene s;
  const uint64_t root = s.mutable_node(s.docs)->parent_ino;
  Array<uint64_t> children = s.mutable_node(root)->children.get();
  ASSERT_GE(children.size, 2u);
  std::reverse(children.begin(), children.end());
  EXPECT_TRUE(assert_state_is_valid(&s.state));

  s.check_state_at_end = false;
  const uint64_t dropped = children[0];
  for (uint64_t i = 1; i < children.size; i++) children[i - 1] = children[i];
  s.mutable_node(root)->children.size--;
  ASSERT_NE(s.state.inodes.at(dropped)->parent_ino, 0u);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(assert_state_is_valid(&s.state));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "assert_state_is_valid(2)\n");
}

// Eviction asks about committed blobs: a draft opened over one carries
// its pins, transfers and users over to it.
TEST(CacheStateCheck, QueriesAnswerForACommittedBlobThroughOneOfItsDrafts) {
  CheckScene s;
  const BlobId lonely_draft = BlobId::create(cache_test::machine(0x33), 1);
  const BlobId unknown = fixture_blob("no entry");
  s.batch([&](Update& update, const BlobRelations& relations) {
    update.cache_file_found(relations, lonely_draft);  // no inode uses it
    update.cache_file_peeked(lonely_draft, 1, 10, 10, s.cat, Update::External::NO);
    update.done(Update::Cleanup::NO);
  });
  ASSERT_TRUE(s.ino_refs(s.cat).empty());
  ASSERT_EQ(s.file_children(s.cat).size(), 2u);

  EXPECT_TRUE(CacheState::is_referenced(&s.state, s.cat)) << "own_draft is used by photos/cat";
  EXPECT_FALSE(CacheState::is_referenced(&s.state, lonely_draft));
  EXPECT_FALSE(CacheState::is_pinned(&s.state, s.cat));
  EXPECT_FALSE(CacheState::is_in_transfers(&s.state, s.cat));

  s.batch([&](Update& update, const BlobRelations&) {
    update.pin_added(s.ino("photos/cat"));
    update.done(Update::Cleanup::NO);
  });
  EXPECT_TRUE(CacheState::is_pinned(&s.state, s.cat));
  EXPECT_FALSE(CacheState::is_pinned(&s.state, lonely_draft));

  Allocator allocator;
  std::vector<ChunkState> chunks{ChunkState::DIRTY};
  auto put_transfer = [&](const BlobId& blob) {
    global::transfers.store(BlobTransferState::build(&allocator, blob, 1, BlobTransferState::NOT_OPEN, false,
                                                           false, {chunks.size(), chunks.data()}, str("x"),
                                                           nullptr, 10));
  };
  put_transfer(lonely_draft);
  put_transfer(unknown);
  EXPECT_TRUE(CacheState::is_in_transfers(&s.state, s.cat));
  EXPECT_FALSE(CacheState::is_in_transfers(&s.state, s.report));

  // A blob without an entry: only the transfer set answers.
  EXPECT_FALSE(CacheState::is_pinned(&s.state, unknown));
  EXPECT_FALSE(CacheState::is_referenced(&s.state, unknown));
  EXPECT_TRUE(CacheState::is_in_transfers(&s.state, unknown));
  global::transfers.erase(unknown);
  EXPECT_FALSE(CacheState::is_in_transfers(&s.state, unknown));
  global::transfers.erase(lonely_draft);
  EXPECT_TRUE(assert_state_is_valid(&s.state));
}

TEST(CacheStateCheck, DumpShowsPinsPathsAndPinnedProgress) {
  CacheScene s;
  const uint64_t photos = s.ino("photos"), blank = s.ino("photos/blank"), report = s.ino("docs/deep/er/report");
  const int64_t report_size = static_cast<int64_t>(BlobId::get_file_size(s.report));
  s.batch([&](Update& update, const BlobRelations& relations) {
    update.pin_added(photos);
    update.cache_file_found(relations, s.report);
    update.cache_file_peeked(s.report, 1, report_size, 4, BLOB_NONE, Update::External::NO);
    update.done(Update::Cleanup::YES);
  });
  ASSERT_TRUE(assert_state_is_valid(&s.state));

  testing::internal::CaptureStdout();
  CacheState::dump_state(&s.state);
  std::string printed = testing::internal::GetCapturedStdout();

  // One line per inode after the header; cells are separated by spaces.
  // The root's name is empty, so paths start with the separator.
  std::vector<std::string> lines = split_lines(printed);
  ASSERT_EQ(lines.size(), s.state.inodes.size() + 1) << printed;
  auto words = [](const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
      size_t end = line.find(' ', at);
      out.push_back(line.substr(at, end - at));
      at = end;
    }
    return out;
  };
  EXPECT_EQ(words(lines[0]), (std::vector<std::string>{"ino", "pin", "path", "cached", "pinned"}));
  auto line_of = [&](uint64_t ino) {
    for (const std::string& line : lines) {
      if (line.rfind(std::to_string(ino) + " ", 0) == 0) return words(line);
    }
    return std::vector<std::string>{};
  };
  EXPECT_EQ(line_of(photos), (std::vector<std::string>{std::to_string(photos), "**", "/photos", "0", "bytes",
                                                        "(100%)"}));
  // A 0-byte pinned file is complete.
  EXPECT_EQ(line_of(blank), (std::vector<std::string>{std::to_string(blank), "*", "/photos/blank", "0", "bytes",
                                                       "(100%)"}));
  EXPECT_EQ(line_of(report), (std::vector<std::string>{std::to_string(report), "/docs/deep/er/report", "4",
                                                        "bytes"}));
  EXPECT_EQ(line_of(s.root()), (std::vector<std::string>{std::to_string(s.root()), "4", "bytes", "0", "bytes",
                                                          "(100%)"}));

  // Four of six bytes on disk: the share is truncated.
  s.pin({report});
  testing::internal::CaptureStdout();
  CacheState::dump_state(&s.state);
  printed = testing::internal::GetCapturedStdout();
  lines = split_lines(printed);
  EXPECT_EQ(line_of(report), (std::vector<std::string>{std::to_string(report), "**", "/docs/deep/er/report", "6",
                                                        "bytes", "(66%)"}));
}

}  // namespace
