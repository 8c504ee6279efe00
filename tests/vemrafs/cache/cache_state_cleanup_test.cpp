/*
 * Drives batches of changes through the cache state, then checks what a closing sweep leaves
 * behind and what the folders' sums hold afterwards. Changes are made inside s.batch, where the
 * update records them and done closes the batch, with Cleanup::YES asking for a sweep. Results are
 * read back from s.state and the sums are held against a recount. The scene lives through a whole
 * test, so later batches build on what earlier ones left. A sweep over a broken state runs in a
 * death test's child process, since it ends the process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "cache_state_fixture.h"

namespace {

using cache_test::CacheScene;
using cache_test::counters;
using cache_test::recount;
using Update = CacheStateUpdate;
using Inos = std::vector<uint64_t>;

// Builds a transfer record of blob with the given chunk states.
const BlobTransferState* make_transfer(Allocator* allocator, const BlobId& blob, std::vector<ChunkState> chunks,
                                       uint64_t file_size) {
  return BlobTransferState::build(allocator, blob, 1, BlobTransferState::NOT_OPEN, true, false,
                                  {chunks.size(), chunks.data()}, str("f"), nullptr, file_size);
}

// Stops at the first entry in either map whose mark is set; an empty state counts as clear. The
// sweep test calls it after cleanup, so a mark left behind on a kept inode or file fails that
// test.
bool all_marks_clear(const CacheState& state) {
  for (const auto& [ino, box] : state.inodes) {
    if (box->mark) return false;
  }
  for (const auto& [blob, info] : state.cache_files) {
    if (info->mark) return false;
  }
  return true;
}

// What the sweep keeps: a pinned file (dog, another machine's draft), a
// found draft of this machine (cat) with the committed blob it was opened
// over, a file in transfer (report). What it drops: drive 2 entirely, the
// files that only referenced a blob (readme, notes; that blob was peeked
// with bytes on disk, which the kept folders counted), and this machine's
// draft that was lost. The kept folders' sums lose what the dropped files
// counted.
TEST(CacheStateCleanup, SweepKeepsPinnedFoundAndTransferringWithTheirAncestors) {
  CacheScene s;
  const uint64_t root = s.root(), docs = s.ino("docs"), deep = s.ino("docs/deep"), er = s.ino("docs/deep/er");
  const uint64_t report = s.ino("docs/deep/er/report"), photos = s.ino("photos"), cat = s.ino("photos/cat");
  const uint64_t dog = s.ino("photos/dog");
  // Made with this machine's id, so it is counted in own_drafts next to own_draft; dog's draft
  // belongs to another machine and is not.
  const BlobId lost_draft = BlobId::create(s.own_machine, 8);
  Allocator allocator;
  const BlobTransferState* transfer = make_transfer(&allocator, s.report, {ChunkState::UPLOADING}, 6);

  // Sets the scene without sweeping. A failed ASSERT_TRUE in here returns from the lambda only,
  // not from the test, and would skip the done at its end.
  s.batch([&](Update& update, const BlobRelations& relations) {
    update.pin_added(dog);
    update.cache_file_found(relations, s.own_draft);
    update.cache_file_peeked(s.own_draft, 1, 10, 10, s.cat, Update::External::NO);
    ASSERT_TRUE(update.create_inode_and_parents(report));
    // The inode has to be created first: at() throws when the blob has no entry yet, and creating
    // report's inode is what brings the entry in.
    update.transfer_change(s.report, s.state.cache_files.at(s.report).get(), transfer);
    ASSERT_TRUE(update.create_inode_and_parents(s.ino("docs/readme")));
    update.cache_file_peeked(s.shared, 1, BlobId::get_file_size(s.shared), 4096, BLOB_NONE, Update::External::NO);
    // Gives drive 2 a root of its own, the second one counted below, with nothing in it that a
    // sweep would keep.
    ASSERT_TRUE(update.create_inode_and_parents(s.ino("music/song", 2)));
    update.cache_file_found(relations, lost_draft);
    update.done(Update::Cleanup::NO);
  });
  // Losing the draft in a batch of its own, again without a sweep, leaves its entry in place. The
  // size of 2 checked next shows this, so the later drop to 1 is the work of the sweep.
  s.batch([&](Update& update, const BlobRelations&) {
    update.cache_file_lost(lost_draft);
    update.done(Update::Cleanup::NO);
  });
  ASSERT_EQ(s.state.own_drafts.size(), 2u);
  ASSERT_EQ(s.state.roots.size(), 2u);

  // A batch that recorded nothing does not sweep, even when asked to.
  const size_t inodes_before = s.state.inodes.size(), files_before = s.state.cache_files.size();
  s.batch([&](Update& update, const BlobRelations&) { update.done(Update::Cleanup::YES); });
  EXPECT_EQ(s.state.inodes.size(), inodes_before);
  EXPECT_EQ(s.state.cache_files.size(), files_before);

  // Marking the root's stats dirty changes no file, but it gives the batch something recorded,
  // without which done would not sweep.
  s.batch([&](Update& update, const BlobRelations&) {
    update.mark_stats_dirty(root);
    update.done(Update::Cleanup::YES);
  });
  // Dog is held by its pin, cat by the found draft and report by its transfer; the other five are
  // the folders above them. The list is sorted because the comparison goes by position.
  Inos kept{root, docs, deep, er, report, photos, cat, dog};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(s.held_inodes(), kept);
  std::vector<std::string> files;
  for (const auto& [blob, info] : s.state.cache_files) files.push_back(CacheScene::text(blob));
  std::vector<std::string> expected_files{CacheScene::text(s.report), CacheScene::text(s.cat),
                                          CacheScene::text(s.own_draft), CacheScene::text(s.other_draft)};
  // Both lists are put in text order, so the order in which the map yields its blobs does not
  // matter.
  std::sort(files.begin(), files.end());
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(files, expected_files);
  EXPECT_EQ(s.file_children(s.cat), std::vector<std::string>{CacheScene::text(s.own_draft)});
  EXPECT_EQ(s.children(docs), Inos{deep});
  // Children are kept in ascending inode order, so the expected list depends on which of the two
  // folders has the smaller number.
  EXPECT_EQ(s.children(root), (docs < photos ? Inos{docs, photos} : Inos{photos, docs}));
  EXPECT_EQ(s.state.roots, (std::map<uint32_t, uint64_t>{{1, root}}));
  EXPECT_EQ(s.state.own_drafts.size(), 1u);
  EXPECT_EQ(s.state.own_drafts.count(s.own_draft), 1u);
  EXPECT_TRUE(all_marks_clear(s.state));
  EXPECT_TRUE(assert_state_is_valid(&s.state));
  for (uint64_t ino : kept) EXPECT_EQ(counters(s.node(ino)->stats), recount(s.state, ino)) << "ino " << ino;
}

// A sweep over a broken state ends the process before it changes anything.
TEST(CacheStateCleanupDeathTest, SweepOverABrokenStateStopsTheProcess) {
  // The state is broken here in the parent process: drive 7 gets a root inode that is not held,
  // which the check reports as rule 13. Since the scene stays broken, its own check at the end has
  // to be turned off.
  CacheScene s;
  s.batch([&](Update& update, const BlobRelations& relations) {
    update.cache_file_found(relations, s.shared);
    update.done(Update::Cleanup::NO);
  });
  s.state.roots[7] = 999999;
  s.check_state_at_end = false;
  // The reports go to standard output; the death test reads standard
  // error, so the child sends both there.
  auto sweep = [&](bool through_done) {
    // Flushed before the redirect, because text still buffered for standard output would otherwise
    // come out on standard error. The redirect happens inside the death test's statement, so the
    // parent's output is untouched.
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    s.batch([&](Update& update, const BlobRelations&) {
      // The sweep is reached in two ways: called directly, or through done. The second needs a
      // dirty mark first, as done skips the sweep for a batch that recorded nothing.
      if (!through_done) {
        update.cleanup_tree();
        return;
      }
      update.mark_stats_dirty(s.root());
      update.done(Update::Cleanup::YES);
    });
  };
  const char* expected = "assert_state_is_valid\\(13\\)\nfailed at cleanup_tree\\(\\) entry.*function cleanup_tree";
  EXPECT_DEATH(sweep(false), expected);
  EXPECT_DEATH(sweep(true), expected);
}

// ---- Property: the sums equal a direct recount -------------------------------------

constexpr uint32_t RANDOM_DRIVE = 4;

// Grows a tree of 150 nodes. A parent is drawn from the folders made so far, starting with the
// root "", so a path never names a folder that does not exist. Of the ten kinds, 0 to 2 make a
// folder, 3 a file without a blob, 4 a file on a shared blob and 5 to 9 a file with the fixture's
// default blob. With kind 4, nodes 6 and 10 both get "shared-2", since 6 % 4 and 10 % 4 are 2.
TreeFixture random_tree(std::mt19937& rng) {
  TreeFixture tree;
  std::vector<std::string> dirs{""};
  std::uniform_int_distribution<int> kind(0, 9);
  for (int i = 0; i < 150; ++i) {
    // Refers into dirs, so it must not be used after the push_back below, which may move the
    // strings. The path is built before that.
    const std::string& parent = dirs[rng() % dirs.size()];
    std::string path = (parent.empty() ? "" : parent + "/") + "n" + std::to_string(i);
    int k = kind(rng);
    if (k < 3) {
      tree.dir(path);
      dirs.push_back(path);
    } else if (k == 3) {
      tree.file(path, BLOB_NONE);
    } else if (k == 4) {
      tree.file(path, "shared-" + std::to_string(i % 4));  // several users of one blob
    } else {
      tree.file(path);
    }
  }
  return tree;
}

// Random batches of the operations the cache manager runs, each closed
// with done; after every batch the state is consistent and every sum
// equals a direct recount of the files below. Peeks follow a finding, as
// the rescan does.
TEST(CacheStateCleanup, SumsEqualADirectRecountAfterRandomBatches) {
  // Fixed seeds make a failing run repeatable; the trace names the seed and the assertions name
  // the round.
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    CacheScene s;
    TreeFixture tree = random_tree(rng);
    s.add_drive(RANDOM_DRIVE, tree);
    std::vector<uint64_t> inos;
    std::vector<BlobId> blobs;
    for (const std::string& path : tree.paths()) {
      if (path.empty()) continue;
      inos.push_back(s.ino(path, RANDOM_DRIVE));
      const TreeFixture::Node& node = tree.node(path);
      // Files without a blob stay out of blobs but are in inos, as folders are. A shared blob is
      // listed once per user, so it is drawn more often.
      if (node.type == Object::TYPE_FILE_NODE && !BlobId::equal(node.blob, BLOB_NONE)) blobs.push_back(node.blob);
    }
    // Both pickers take a remainder by the list's size, so neither list may be empty.
    auto pick_ino = [&] { return inos[rng() % inos.size()]; };
    auto pick_blob = [&] { return blobs[rng() % blobs.size()]; };

    for (int round = 0; round < 40; ++round) {
      Allocator allocator;
      s.batch([&](Update& update, const BlobRelations& relations) {
        int operations = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < operations; ++i) {
          // Cases that share a body are drawn twice as often as the single ones, for instance
          // finding a file (0 and 1) against losing one (2).
          switch (rng() % 11) {
            case 0:
            case 1: {
              BlobId blob = pick_blob();
              update.cache_file_found(relations, blob);
              update.cache_file_peeked(blob, 1, BlobId::get_file_size(blob), rng() % 8,
                                       BLOB_NONE, rng() % 2 ? Update::External::YES : Update::External::NO);
              break;
            }
            // Peeks at a file found earlier, perhaps in a former round. The candidates are read
            // from the state at this moment, because operations before this one in the same batch
            // may have changed them.
            case 9:
            case 10: {
              std::vector<BlobId> found;
              for (const auto& [blob, info] : s.state.cache_files) {
                if (info->found) found.push_back(blob);
              }
              // Leaves the switch, not the loop; going on would take a remainder by zero.
              if (found.empty()) break;
              BlobId blob = found[rng() % found.size()];
              if (rng() % 2) {
                update.cache_file_peeked_actual(blob, rng() % 16384);
              } else {
                update.cache_file_peeked(blob, 2, BlobId::get_file_size(blob), rng() % 8, BLOB_NONE,
                                         Update::External::UNKNOWN);
              }
              break;
            }
            case 2:
              // The blob is drawn from the tree and not from the state, so a loss can also be
              // reported for a blob that was never found.
              update.cache_file_lost(pick_blob());
              break;
            case 3: {
              BlobId blob = pick_blob();
              auto entry = s.state.cache_files.find(blob);
              if (entry == s.state.cache_files.end()) break;
              const BlobTransferState* transfer = nullptr;
              // One draw in three passes a null record instead of a transfer.
              if (rng() % 3) {
                transfer = make_transfer(&allocator, blob,
                                         {rng() % 2 ? ChunkState::UPLOAD_DONE : ChunkState::HASHING},
                                         BlobId::get_file_size(blob));
              }
              update.transfer_change(blob, entry->second.get(), transfer);
              break;
            }
            case 4:
            case 5:
              update.pin_added(pick_ino());
              break;
            case 6:
              // Draws from the pins really set, and the guard keeps the remainder from dividing by
              // zero.
              if (!s.state.pins.empty()) update.pin_removed(s.state.pins.array[rng() % s.state.pins.size()]);
              break;
            case 7:
              update.inode_pinned(pick_ino());
              break;
            case 8: {
              uint64_t ino = pick_ino();
              auto held = s.state.inodes.find(ino);
              // Unlinking is tried only on an inode that is held and has a parent to be taken out
              // of.
              if (held != s.state.inodes.end() && held->second->parent_ino != 0) update.inode_unlinked(ino);
              break;
            }
          }
        }
        update.done(rng() % 2 ? Update::Cleanup::YES : Update::Cleanup::NO);
      });
      // Checked outside the batch, after done has brought the sums up to date. An ASSERT here ends
      // the test at the first bad round, before later batches build on it.
      ASSERT_TRUE(assert_state_is_valid(&s.state)) << "round " << round;
      for (const auto& [held, box] : s.state.inodes) {
        ASSERT_EQ(counters(box->stats), recount(s.state, held)) << "round " << round << " ino " << held;
      }
    }
  }
}

// A change to one file of a large folder takes in what that file changed:
// the folder is not summed again over every sibling (it was, once per
// close of any of its files). A folder whose children come or go is still
// summed whole. Sums always equal a direct recount.
TEST(CacheStateCleanup, AFileChangeInALargeFolderSumsNoSiblings) {
  constexpr uint32_t DRIVE = 5;
  constexpr int FILES = 1000;
  CacheScene s;
  TreeFixture tree;
  for (int i = 0; i < FILES; ++i) tree.file("big/f" + std::to_string(i));
  tree.file("big/sub/g");
  s.add_drive(DRIVE, tree);
  std::vector<BlobId> blobs;
  for (int i = 0; i < FILES; ++i) blobs.push_back(tree.node("big/f" + std::to_string(i)).blob);
  // Finds all thousand files directly in big, so they are held and survive the sweep. big/sub/g is
  // left out on purpose: a later case needs its subfolder not to be held yet.
  s.batch([&](Update& update, const BlobRelations& relations) {
    for (const BlobId& blob : blobs) {
      update.cache_file_found(relations, blob);
      update.cache_file_peeked(blob, 1, BlobId::get_file_size(blob), 4096, BLOB_NONE, Update::External::NO);
    }
    update.done(Update::Cleanup::YES);
  });
  const uint64_t big = s.ino("big", DRIVE);

  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below can capture nothing and get the scene and
    // blobs as arguments.
    void (*change)(Update&, const BlobRelations&, CacheScene&, const std::vector<BlobId>&);
    bool folder_summed_whole;
  };
  // The cases run in this order on one scene. Those on the large folder's files use different
  // ones, f7 to f13, so none meets a file changed before it; the peek at big/sub/g relies on the
  // case before it having found that file.
  const Case cases[] = {
      {"one file peeked",
       [](Update& u, const BlobRelations&, CacheScene&, const std::vector<BlobId>& b) {
         u.cache_file_peeked(b[7], 2, BlobId::get_file_size(b[7]), 1, BLOB_NONE, Update::External::YES);
       },
       false},
      {"two files peeked",
       [](Update& u, const BlobRelations&, CacheScene&, const std::vector<BlobId>& b) {
         u.cache_file_peeked_actual(b[8], 8192);
         u.cache_file_peeked(b[9], 3, BlobId::get_file_size(b[9]), 2, BLOB_NONE, Update::External::NO);
       },
       false},
      {"one file lost (the sweep takes it out)",
       [](Update& u, const BlobRelations&, CacheScene&, const std::vector<BlobId>& b) { u.cache_file_lost(b[10]); },
       true},
      {"one file in transfer",
       [](Update& u, const BlobRelations&, CacheScene& scene, const std::vector<BlobId>& b) {
         Allocator allocator;
         u.transfer_change(b[11], scene.state.cache_files.at(b[11]).get(),
                           make_transfer(&allocator, b[11], {ChunkState::UPLOAD_DONE}, BlobId::get_file_size(b[11])));
       },
       false},
      {"one file pinned",
       [](Update& u, const BlobRelations&, CacheScene& scene, const std::vector<BlobId>&) {
         u.pin_added(scene.ino("big/f12", DRIVE));
       },
       false},
      {"a file found in a subfolder not held yet (the subfolder joins)",
       [](Update& u, const BlobRelations& relations, CacheScene&, const std::vector<BlobId>&) {
         u.cache_file_found(relations, fixture_blob("big/sub/g"));
       },
       true},
      {"that file peeked (through the subfolder)",
       [](Update& u, const BlobRelations&, CacheScene&, const std::vector<BlobId>&) {
         const BlobId g = fixture_blob("big/sub/g");
         u.cache_file_peeked(g, 4, BlobId::get_file_size(g), 3, BLOB_NONE, Update::External::NO);
       },
       false},
      {"one file unlinked",
       [](Update& u, const BlobRelations&, CacheScene& scene, const std::vector<BlobId>&) {
         u.inode_unlinked(scene.ino("big/f13", DRIVE));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.batch([&](Update& update, const BlobRelations& relations) {
      c.change(update, relations, s, blobs);
      update.done(Update::Cleanup::YES);
      // The count is read from the same update after done, since that is when the sums are made.
      if (c.folder_summed_whole) {
        // A whole sum takes in at least 999 children. Losing f10 leaves 999 of the 1000 files, the
        // joining subfolder makes it 1000 children again, and unlinking f13 brings it back to 999.
        EXPECT_GE(update.children_summed, uint64_t{FILES - 1});
      } else {
        // Leaves room for a few children summed along the way, yet one pass over the large folder
        // would far exceed it.
        EXPECT_LT(update.children_summed, uint64_t{10});
      }
    });
    ASSERT_TRUE(assert_state_is_valid(&s.state));
    for (const auto& [held, box] : s.state.inodes) {
      ASSERT_EQ(counters(box->stats), recount(s.state, held)) << "ino " << held;
    }
    // Shows that the large folder is still held, so the sums compared above included it.
    EXPECT_NE(s.node(big), nullptr);
  }
}

}  // namespace
