#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cache_state_fixture.h"

namespace {

using cache_test::CacheScene;
using cache_test::Counters;
using cache_test::counters;
using cache_test::drain_pin_dirty;
using cache_test::recount;
using Update = CacheStateUpdate;
using Inos = std::vector<uint64_t>;

constexpr uint32_t BIG_DRIVE = 3;

// About three hundred inodes: t0..t3 / s0..s4 / f0..f11 plus s*/d/x0..x2;
// every fifth file has no blob.
TreeFixture big_tree() {
  TreeFixture tree;
  for (int t = 0; t < 4; ++t) {
    for (int s = 0; s < 5; ++s) {
      std::string dir = "t" + std::to_string(t) + "/s" + std::to_string(s);
      for (int f = 0; f < 12; ++f) {
        std::string path = dir + "/f" + std::to_string(f);
        if (f % 5 == 0) {
          tree.file(path, BLOB_NONE);
        } else {
          tree.file(path);
        }
      }
      for (int x = 0; x < 3; ++x) tree.file(dir + "/d/x" + std::to_string(x));
    }
  }
  return tree;
}

struct BigScene : CacheScene {
  TreeFixture tree = big_tree();
  BigScene() { add_drive(BIG_DRIVE, tree); }

  uint64_t big(const std::string& path) { return ino(path, BIG_DRIVE); }
  // Every path of the big tree below prefix (a directory path).
  std::vector<std::string> below(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& path : tree.paths()) {
      if (path.rfind(prefix + "/", 0) == 0) out.push_back(path);
    }
    return out;
  }
  int64_t files_with_blob_below(const std::string& prefix) {
    int64_t count = 0;
    for (const std::string& path : below(prefix)) {
      const TreeFixture::Node& node = tree.node(path);
      if (node.type == Object::TYPE_FILE_NODE && !BlobId::equal(node.blob, BLOB_NONE)) ++count;
    }
    return count;
  }
  int64_t blob_bytes_below(const std::string& prefix) {
    int64_t bytes = 0;
    for (const std::string& path : below(prefix)) {
      const TreeFixture::Node& node = tree.node(path);
      if (node.type == Object::TYPE_FILE_NODE) bytes += static_cast<int64_t>(BlobId::get_file_size(node.blob));
    }
    return bytes;
  }
  // Each held inode's sums equal a fresh count.
  void expect_sums_recounted() {
    for (const auto& [held, box] : state.inodes) {
      EXPECT_EQ(counters(box->stats), recount(state, held)) << "ino " << held;
    }
  }
  PinState pin_state_of(const std::string& path) {
    const INodeInfo* info = node(big(path));
    EXPECT_NE(info, nullptr) << path;
    return info ? info->pin_state : PinState::NOT_PINNED;
  }
};

TEST(CacheStatePins, PinningADirectoryEntersItsWholeSubtreeInherited) {
  BigScene s;
  const uint64_t t1 = s.big("t1"), root = s.root(BIG_DRIVE);
  s.batch([&](Update& update, const BlobRelations&) {
    update.pin_added(t1);
    EXPECT_EQ(s.node(t1)->pin_state, PinState::PINNED);
    update.done(Update::Cleanup::YES);
  });

  EXPECT_TRUE(s.state.pins.has(t1));
  EXPECT_EQ(s.node(t1)->pin_state, PinState::PINNED);
  const std::vector<std::string> subtree = s.below("t1");
  ASSERT_GT(subtree.size(), 60u);
  for (const std::string& path : subtree) {
    const INodeInfo* info = s.node(s.big(path));
    ASSERT_NE(info, nullptr) << path;
    EXPECT_EQ(info->pin_state, PinState::INHERITED) << path;
  }
  // The state holds the subtree with its ancestors and nothing else of
  // the drive; every directory lists what it holds.
  EXPECT_EQ(s.state.inodes.size(), subtree.size() + 2);
  EXPECT_EQ(s.children(root), Inos{t1});
  EXPECT_EQ(s.children(s.big("t1/s2")).size(), 13u);

  const int64_t pinned_files = s.files_with_blob_below("t1");
  EXPECT_EQ(s.node(t1)->stats.pinned_file_count, pinned_files);
  EXPECT_EQ(s.node(root)->stats.pinned_file_count, pinned_files);
  EXPECT_EQ(s.node(t1)->stats.pinned_file_size, s.blob_bytes_below("t1"));
  EXPECT_EQ(s.node(t1)->stats.pinned_bytes_on_disk, 0);
  s.expect_sums_recounted();
  EXPECT_TRUE(assert_state_is_valid(&s.state));
}

TEST(CacheStatePins, UnpinningKeepsExplicitPinsBelow) {
  BigScene s;
  const uint64_t t1 = s.big("t1"), s2 = s.big("t1/s2");
  s.pin({t1, s2});
  EXPECT_EQ(s.node(s2)->pin_state, PinState::PINNED);

  s.batch([&](Update& update, const BlobRelations&) {
    update.pin_removed(t1);
    EXPECT_EQ(drain_pin_dirty(update), Inos{t1});
    update.mark_pin_state_dirty(t1);
    update.done(Update::Cleanup::NO);
  });
  EXPECT_FALSE(s.state.pins.has(t1));
  EXPECT_TRUE(s.state.pins.has(s2));
  EXPECT_EQ(s.node(t1)->pin_state, PinState::NOT_PINNED);
  EXPECT_EQ(s.node(s2)->pin_state, PinState::PINNED);
  for (const std::string& path : s.below("t1")) {
    bool under_s2 = path.rfind("t1/s2/", 0) == 0;
    if (path == "t1/s2") continue;
    EXPECT_EQ(s.pin_state_of(path), under_s2 ? PinState::INHERITED : PinState::NOT_PINNED) << path;
  }
  EXPECT_EQ(s.node(t1)->stats.pinned_file_count, s.files_with_blob_below("t1/s2"));
  s.expect_sums_recounted();
  EXPECT_TRUE(assert_state_is_valid(&s.state));

  // The sweep then drops what only the old pin kept.
  s.batch([&](Update& update, const BlobRelations&) {
    update.mark_stats_dirty(t1);
    update.done(Update::Cleanup::YES);
  });
  EXPECT_EQ(s.node(s.big("t1/s1")), nullptr);
  EXPECT_NE(s.node(s.big("t1/s2/d/x1")), nullptr);
  EXPECT_TRUE(assert_state_is_valid(&s.state));
}

TEST(CacheStatePins, UnpinningBelowAPinnedParentOnlyInherits) {
  BigScene s;
  const uint64_t t1 = s.big("t1"), s2 = s.big("t1/s2");
  s.pin({t1, s2});
  const Counters before = counters(s.node(t1)->stats);

  s.batch([&](Update& update, const BlobRelations&) {
    update.pin_removed(s2);
    EXPECT_TRUE(update.pin_dirty.empty());
    EXPECT_TRUE(update.stats_dirty.empty());
    update.done(Update::Cleanup::YES);
  });
  EXPECT_EQ(s.node(s2)->pin_state, PinState::INHERITED);
  EXPECT_FALSE(s.state.pins.has(s2));
  EXPECT_EQ(counters(s.node(t1)->stats), before);
  EXPECT_EQ(s.pin_state_of("t1/s2/f3"), PinState::INHERITED);

  // Removing a pin the state does not hold, or of an inode that is not
  // explicitly pinned, changes nothing; a pin of an inode the state no
  // longer knows leaves the pins all the same.
  constexpr uint64_t kForgotten = 0x7FFF0001;
  s.state.pins.set(kForgotten);
  s.batch([&](Update& update, const BlobRelations&) {
    update.pin_removed(s.big("t2"));
    update.pin_removed(s2);
    update.pin_removed(kForgotten);
    EXPECT_TRUE(update.pin_dirty.empty());
    update.done(Update::Cleanup::YES);
  });
  EXPECT_FALSE(s.state.pins.has(kForgotten));
  EXPECT_EQ(s.node(s2)->pin_state, PinState::INHERITED);
  EXPECT_TRUE(assert_state_is_valid(&s.state));
}

// A file that appears below a pinned directory enters through the
// ancestor's listing, inherited; one entered another way stays NOT_PINNED.
TEST(CacheStatePins, InodePinnedRelistsTheNearestPinnedAncestor) {
  CacheScene s;
  const uint64_t photos = s.ino("photos"), cat = s.ino("photos/cat"), report = s.ino("docs/deep/er/report");
  s.pin({photos});
  // Drop cat from the state as if it had just appeared in the tree.
  s.batch([&](Update& update, const BlobRelations&) {
    update.inode_unlinked(cat);
    update.done(Update::Cleanup::NO);
  });
  ASSERT_EQ(s.node(cat), nullptr);

  s.batch([&](Update& update, const BlobRelations&) {
    update.inode_pinned(cat);
    EXPECT_EQ(drain_pin_dirty(update), Inos{photos});
    update.inode_pinned(report);  // nearest held ancestor: the root, not pinned
    EXPECT_TRUE(update.pin_dirty.empty());
    update.mark_pin_state_dirty(photos);
    update.done(Update::Cleanup::YES);
  });
  ASSERT_NE(s.node(cat), nullptr);
  EXPECT_EQ(s.node(cat)->pin_state, PinState::INHERITED);
  EXPECT_TRUE(INodeInfo::has_child(s.node(photos), cat));
  EXPECT_EQ(s.node(report), nullptr);
  EXPECT_TRUE(assert_state_is_valid(&s.state));
}

// A listed child whose inode no longer hangs in the tree is skipped and
// not listed among the directory's children.
TEST(CacheStatePins, PinningSkipsAChildThatCannotBeEntered) {
  CacheScene s;
  const uint64_t docs = s.ino("docs"), deep = s.ino("docs/deep"), er = s.ino("docs/deep/er");
  s.unlink_keeping_reference_rows(er);
  s.pin({docs});
  ASSERT_NE(s.node(deep), nullptr);
  EXPECT_EQ(s.node(deep)->pin_state, PinState::INHERITED);
  EXPECT_TRUE(s.children(deep).empty());
  EXPECT_EQ(s.node(er), nullptr);
  EXPECT_EQ(s.node(docs)->stats.pinned_file_count, 2);  // readme and notes
}

// A pinned file counts as pinned whether or not it is on disk, never as
// cached; an external file counts among the external files, not in the
// pinned sizes.
TEST(CacheStatePins, PinnedAndExternalFilesCountByTheTable) {
  CacheScene s;
  const uint64_t readme = s.ino("docs/readme"), report = s.ino("docs/deep/er/report"), docs = s.ino("docs");
  const int64_t shared_size = static_cast<int64_t>(BlobId::get_file_size(s.shared));
  const int64_t report_size = static_cast<int64_t>(BlobId::get_file_size(s.report));
  s.batch([&](Update& update, const BlobRelations& relations) {
    update.pin_added(readme);
    update.cache_file_found(relations, s.report);
    update.cache_file_peeked(s.report, 1, report_size, 0, BLOB_NONE, Update::External::YES);
    update.done(Update::Cleanup::YES);
  });

  struct Case {
    const char* name;
    uint64_t ino;
    Counters expected;
  };
  const std::vector<Case> cases = {
      {"pinned, not on disk", readme, {1, shared_size, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"external, not pinned", report, {0, 0, 0, 1, report_size, 0, 0, 1, report_size, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counters(s.node(c.ino)->stats), c.expected);
  }

  SCOPED_TRACE("external and pinned");
  s.pin({report});
  EXPECT_EQ(counters(s.node(report)->stats), (Counters{1, 0, 0, 0, 0, 0, 0, 1, report_size, 0, 0, 0}));

  SCOPED_TRACE("unpinned and not on disk");
  s.batch([&](Update& update, const BlobRelations&) {
    update.pin_removed(readme);
    update.pin_added(s.ino("docs/notes"));
    update.done(Update::Cleanup::NO);
  });
  EXPECT_EQ(counters(s.node(readme)->stats), Counters{});
  EXPECT_EQ(s.node(docs)->stats.pinned_file_count, 2);
  EXPECT_EQ(counters(s.node(docs)->stats), recount(s.state, docs));
  EXPECT_TRUE(assert_state_is_valid(&s.state));
}

}  // namespace
