/*
 * Checks what the events of a CacheStateUpdate do to the cache state, and at the end how an
 * INodeInfo record is rebuilt and stored. A test sets up a CacheScene, feeds events in one or more
 * batches, and reads stats_dirty and pin_dirty inside the batch, because they belong to the update
 * object and are gone after it; the state itself is read between batches. Except in the test of
 * repeated peeks, no batch calls done, so marks stay visible and the directories' sums are left as
 * they were. Events such as a rename or an unlink are passed to the update alone, without changing
 * the drive database, so paths still resolve through the checkout afterwards.
 */
#include "vemrafs/cache/cache_state_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "cache_state_fixture.h"
#include "support/log_capture.h"

namespace {

using cache_test::CacheScene;
using cache_test::drain_pin_dirty;
using cache_test::pending_stats;
using Update = CacheStateUpdate;

using Inos = std::vector<uint64_t>;

// ---- cache_file_found --------------------------------------------------------

TEST(CacheStateUpdate, FoundBlobEntersEveryReferencingInodeWithItsAncestors) {
  CacheScene s;
  // The scene's constructor sets the clock to 1000, so another time must be set after the scene
  // exists. 5000 then proves that found_at comes from the clock at the moment of the finding.
  cache_test::fixture_now = 5000;
  const uint64_t readme = s.ino("docs/readme"), notes = s.ino("docs/notes"), docs = s.ino("docs");
  const uint64_t song = s.ino("music/song", 2), music = s.ino("music", 2);
  const uint64_t root1 = s.root(1), root2 = s.root(2);

  s.batch([&](Update& update, const BlobRelations& relations) {
    // One call enters users on both drives, since the blob relations are not limited to one drive:
    // readme and notes on drive 1, song on drive 2. With their directories and the two roots that
    // makes seven inodes.
    update.cache_file_found(relations, s.shared);
    // Every entered inode and its ancestors wait for their statistics.
    Inos entered{root1, docs, readme, notes, root2, music, song};
    // The ino values come from the checkout and their order is not known here, while the dirty set
    // is walked in ascending order, so the expected list has to be sorted before the two are
    // compared.
    std::sort(entered.begin(), entered.end());
    EXPECT_EQ(pending_stats(update), entered);
    EXPECT_TRUE(update.pin_dirty.empty());
  });

  const CacheFileInfo* entry = s.file(s.shared);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->found, 1);
  EXPECT_EQ(entry->found_at, 5000);
  // Nothing has peeked the file yet, so the size can only come from the blob id.
  EXPECT_EQ(entry->size, BlobId::get_file_size(s.shared));
  Inos users{readme, notes, song};
  std::sort(users.begin(), users.end());
  EXPECT_EQ(s.ino_refs(s.shared), users);

  Inos held{root1, docs, readme, notes, root2, music, song};
  std::sort(held.begin(), held.end());
  EXPECT_EQ(s.held_inodes(), held);
  EXPECT_EQ(s.state.roots, (std::map<uint32_t, uint64_t>{{1, root1}, {2, root2}}));
  // Children list what the state holds, not what the drive contains: photos and empty are missing
  // here, and deep is missing below docs.
  EXPECT_EQ(s.children(root1), Inos{docs});
  EXPECT_EQ(s.children(docs), (readme < notes ? Inos{readme, notes} : Inos{notes, readme}));
  EXPECT_EQ(s.children(root2), Inos{music});
  EXPECT_EQ(s.children(music), Inos{song});

  const INodeInfo* file = s.node(readme);
  EXPECT_EQ(s.name(readme), "readme");
  EXPECT_EQ(file->type, Object::TYPE_FILE_NODE);
  EXPECT_EQ(file->drive, 1u);
  EXPECT_EQ(file->parent_ino, docs);
  EXPECT_TRUE(BlobId::equal(file->blob_id, s.shared));
  EXPECT_EQ(file->pin_state, PinState::NOT_PINNED);
  EXPECT_EQ(file->mark, 0);
  const INodeInfo* dir = s.node(docs);
  EXPECT_EQ(dir->type, Object::TYPE_TREE_NODE);
  EXPECT_TRUE(BlobId::equal(dir->blob_id, BLOB_NONE));
  // Parent 0 marks a root; the climb through the ancestors ends there.
  EXPECT_EQ(s.node(root1)->parent_ino, 0u);
  EXPECT_TRUE(s.state.own_drafts.empty());
  // Directories have no blob: nothing but the found blob has an entry.
  EXPECT_EQ(s.state.cache_files.size(), 1u);
}

// The blob relations overlay the local patches: drafts are found through
// references that exist only there, and a committed blob the patch moved
// away from has no users left.
TEST(CacheStateUpdate, FoundBlobsFollowTheLocalPatch) {
  CacheScene s;
  const uint64_t cat = s.ino("photos/cat"), dog = s.ino("photos/dog");
  struct Case {
    const char* name;
    BlobId blob;
    Inos users;
    bool own_draft;
  };
  // Whose draft it is depends on the machine in the blob id. The scene makes 0x11 this machine, so
  // own_draft joins own_drafts, and other_draft, made with 0x22, does not.
  const std::vector<Case> cases = {
      {"this machine's draft", s.own_draft, {cat}, true},
      {"another machine's draft", s.other_draft, {dog}, false},
      {"committed blob replaced in the patch", s.cat, {}, false},
  };
  // The cases share one scene, so the state grows from row to row. When the last row finds the
  // committed blob, the inode of photos/cat is already held with its draft and must not be added
  // as a user of the old blob.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.batch([&](Update& update, const BlobRelations& relations) { update.cache_file_found(relations, c.blob); });
    ASSERT_NE(s.file(c.blob), nullptr);
    EXPECT_EQ(s.file(c.blob)->found, 1);
    EXPECT_EQ(s.ino_refs(c.blob), c.users);
    for (uint64_t user : c.users) EXPECT_TRUE(BlobId::equal(s.node(user)->blob_id, c.blob));
    EXPECT_EQ(s.state.own_drafts.count(c.blob), c.own_draft ? 1u : 0u);
  }
  // A draft's entry starts with size 0: its id carries a counter.
  EXPECT_EQ(s.file(s.own_draft)->size, 0u);
}

// An entry that already exists (made because an inode uses the blob)
// becomes found: no inode enters, the statistics of the inodes showing it
// (and their ancestors) wait to be summed again, and this machine's draft
// does not join own_drafts on this path.
TEST(CacheStateUpdate, FoundExistingEntryBecomesFoundAndMarksItsUsers) {
  CacheScene s;
  const uint64_t report = s.ino("docs/deep/er/report"), cat = s.ino("photos/cat");
  // Entering an inode also makes an entry for its blob, with found 0: the blob is in use, but no
  // cache file has been seen for it.
  s.batch([&](Update& update, const BlobRelations&) {
    ASSERT_TRUE(update.create_inode_and_parents(report));
    ASSERT_TRUE(update.create_inode_and_parents(cat));
  });
  ASSERT_NE(s.file(s.report), nullptr);
  EXPECT_EQ(s.file(s.report)->found, 0);
  // Seven inodes: report with er, deep and docs, cat with photos, and the root they share. The
  // second batch must mark exactly these, so the same list serves as the expected marks and as
  // proof that nothing new entered.
  const Inos held = s.held_inodes();

  cache_test::fixture_now = 7000;
  s.batch([&](Update& update, const BlobRelations& relations) {
    update.cache_file_found(relations, s.report);
    update.cache_file_found(relations, s.own_draft);
    EXPECT_EQ(pending_stats(update), held) << "report, cat and their ancestors";
    EXPECT_TRUE(update.pin_dirty.empty());
  });
  for (const BlobId& blob : {s.report, s.own_draft}) {
    EXPECT_EQ(s.file(blob)->found, 1);
    EXPECT_EQ(s.file(blob)->found_at, 7000);
  }
  EXPECT_EQ(s.held_inodes(), held);
  EXPECT_TRUE(s.state.own_drafts.empty());

  // Found again after it was lost: the first finding's time stays.
  cache_test::fixture_now = 9000;
  // Losing a file clears found but leaves found_at alone, and finding it again sets the time only
  // if there is none yet. So 7000 stays although the clock now says 9000.
  s.batch([&](Update& update, const BlobRelations& relations) {
    update.cache_file_lost(s.report);
    update.cache_file_found(relations, s.report);
  });
  EXPECT_EQ(s.file(s.report)->found, 1);
  EXPECT_EQ(s.file(s.report)->found_at, 7000);
}

// The inode itself derives, but its directory no longer hangs in the
// tree: the inode is taken out again and its dangling reference reported.
TEST(CacheStateUpdate, InodeWhoseParentChainCannotBeEnteredIsLeftOut) {
  CacheScene s;
  const uint64_t report = s.ino("docs/deep/er/report"), er = s.ino("docs/deep/er");
  // Only er is rewritten as unlinked. The inode of report still names er as its parent, so the
  // failure comes one step up, after report itself could be entered.
  s.unlink_keeping_reference_rows(er);
  // The capture has to exist before the batch runs, since the warning is logged during it.
  LogCapture capture(spdlog::get("cache_state"));

  s.batch([&](Update& update, const BlobRelations& relations) { update.cache_file_found(relations, s.report); });

  ASSERT_NE(s.file(s.report), nullptr);
  // Being found is a fact about the disk and does not depend on users: the entry stays found with
  // an empty reference list.
  EXPECT_EQ(s.file(s.report)->found, 1);
  EXPECT_TRUE(s.ino_refs(s.report).empty());
  EXPECT_EQ(s.node(report), nullptr);
  EXPECT_EQ(s.node(er), nullptr);
  // The whole text is compared, so a change to the log message in the update has to be made here
  // as well. The list also proves that there was one warning and no more.
  EXPECT_EQ(capture.messages(spdlog::level::warn),
            std::vector<std::string>{"cleaned up dangling ino_ref: ino " + std::to_string(report) + " from blob:" +
                                     CacheScene::short_text(s.report) + " (parent " + std::to_string(er) +
                                     " creation failed)"});
}

// A file removed from its tree keeps its reference rows until the
// database cleanup, so the relations still list it. Such an inode is an
// ordinary sight during a rescan: it is left out with a warning and the
// process goes on.
TEST(CacheStateUpdate, FoundBlobLeavesOutAFileRemovedFromItsTree) {
  CacheScene s;
  const uint64_t readme = s.ino("docs/readme"), notes = s.ino("docs/notes"), song = s.ino("music/song", 2);
  s.unlink_keeping_reference_rows(readme);
  {
    // Checks the precondition in a transaction of its own: if the relations no longer listed
    // readme, the batch below would leave it out for the wrong reason and the test would prove
    // nothing. The three rows are readme, notes and song.
    DriveDB::Txn txn = DriveDB::txn_begin(s.db(), DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    Allocator allocator;
    ConstArray<uint64_t> listed = BlobRelations::all_ino_refs_for_blob(delegate, &allocator, s.shared);
    EXPECT_EQ(Inos(listed.begin(), listed.end()).size(), 3u) << "the reference rows must still list the file";
    DriveDB::txn_abort(&txn);
  }
  LogCapture capture(spdlog::get("cache_state"));

  s.batch([&](Update& update, const BlobRelations& relations) { update.cache_file_found(relations, s.shared); });

  Inos users{notes, song};
  std::sort(users.begin(), users.end());
  EXPECT_EQ(s.ino_refs(s.shared), users);
  EXPECT_EQ(s.node(readme), nullptr);
  std::vector<std::string> warnings = capture.messages(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The space after the number matters: without it, ino 12 would also be found in a message about
  // ino 120.
  EXPECT_NE(warnings[0].find("ino " + std::to_string(readme) + " "), std::string::npos) << warnings[0];
}

// ---- Inode operations ----------------------------------------------------------

TEST(CacheStateUpdate, BlobChangesMoveTheInodeBetweenEntries) {
  CacheScene s;
  const uint64_t readme = s.ino("docs/readme");
  const BlobId fresh = fixture_blob("fresh contents");
  // This enters one inode and its ancestors, unlike cache_file_found, which enters all users of
  // the blob. So the entry of the shared blob lists readme alone, although three files use it.
  s.batch([&](Update& update, const BlobRelations&) { ASSERT_TRUE(update.create_inode_and_parents(readme)); });
  ASSERT_EQ(s.ino_refs(s.shared), Inos{readme});

  s.batch([&](Update& update, const BlobRelations&) {
    // The new blob is taken from the event and not read from the database, where readme still has
    // the shared blob.
    update.inode_blob_changed(readme, fresh);
    EXPECT_EQ(update.stats_dirty.has(readme), true);
  });
  // ino_refs also gives an empty list for a blob without an entry, so this shows only that readme
  // is no longer listed under the old blob.
  EXPECT_TRUE(s.ino_refs(s.shared).empty());
  ASSERT_NE(s.file(fresh), nullptr);
  EXPECT_EQ(s.file(fresh)->found, 0);
  EXPECT_EQ(s.file(fresh)->size, BlobId::get_file_size(fresh));
  EXPECT_EQ(s.ino_refs(fresh), Inos{readme});

  const size_t entries = s.state.cache_files.size();
  s.batch([&](Update& update, const BlobRelations&) { update.inode_blob_changed(readme, BLOB_NONE); });
  EXPECT_TRUE(s.ino_refs(fresh).empty());
  EXPECT_TRUE(BlobId::equal(s.node(readme)->blob_id, BLOB_NONE));
  EXPECT_EQ(s.file(BLOB_NONE), nullptr);
  // An unchanged count shows two things: BLOB_NONE got no entry, and the entry of the fresh blob
  // stays although its last user has gone.
  EXPECT_EQ(s.state.cache_files.size(), entries);

  // An inode the state does not hold is ignored.
  s.batch([&](Update& update, const BlobRelations&) {
    update.inode_blob_changed(s.ino("photos/cat"), fresh);
    EXPECT_TRUE(update.stats_dirty.empty());
  });
  EXPECT_EQ(s.ino_refs(fresh), Inos{});
}

// Removing a directory takes out all held inodes below it, takes them off their blobs' reference
// lists and off the parent's children, and marks the parent because its sums lose the subtree's
// share. What lies outside the subtree stays, even if it shares a blob with a file inside.
TEST(CacheStateUpdate, UnlinkingADirectoryRemovesItsSubtree) {
  CacheScene s;
  const uint64_t docs = s.ino("docs"), deep = s.ino("docs/deep"), er = s.ino("docs/deep/er");
  const uint64_t report = s.ino("docs/deep/er/report"), cat = s.ino("photos/cat"), root = s.root();
  s.batch([&](Update& update, const BlobRelations& relations) {
    update.cache_file_found(relations, s.shared);
    update.cache_file_found(relations, s.report);
    ASSERT_TRUE(update.create_inode_and_parents(cat));
  });
  s.state.pins.set(er);  // as pin_added records an explicit pin

  s.batch([&](Update& update, const BlobRelations&) {
    update.inode_unlinked(docs);
    EXPECT_TRUE(update.stats_dirty.has(root));
    EXPECT_TRUE(update.pin_dirty.empty());
  });

  for (uint64_t gone : {docs, deep, er, report, s.ino("docs/readme"), s.ino("docs/notes")}) {
    EXPECT_EQ(s.node(gone), nullptr) << gone;
  }
  // The root still lists photos because cat was entered before; only docs is taken off.
  EXPECT_EQ(s.children(root), Inos{s.ino("photos")});
  EXPECT_NE(s.node(cat), nullptr);
  EXPECT_TRUE(s.ino_refs(s.report).empty());
  // The shared blob loses readme and notes but keeps song, which is on the other drive.
  EXPECT_EQ(s.ino_refs(s.shared), Inos{s.ino("music/song", 2)});
  // The explicit pin outlives the inode record. pin_removed can still clear it later, as it
  // accepts an inode that the state does not hold.
  EXPECT_TRUE(s.state.pins.has(er));
  EXPECT_EQ(s.state.roots.at(1), root);
}

// The steps build on each other, so their order matters: readme is renamed in docs, moved into
// photos, and from there into empty. An inode's inherited pin follows its new parent, while an
// explicit pin stays as it is wherever the inode goes.
TEST(CacheStateUpdate, RenamesAndMovesKeepPinStatesConsistent) {
  CacheScene s;
  const uint64_t docs = s.ino("docs"), photos = s.ino("photos"), readme = s.ino("docs/readme");
  const uint64_t notes = s.ino("docs/notes"), empty = s.ino("empty"), root = s.root();
  s.batch([&](Update& update, const BlobRelations& relations) {
    update.cache_file_found(relations, s.shared);
    ASSERT_TRUE(update.create_inode_and_parents(s.ino("photos/cat")));
  });
  // As pin_added leaves them: photos and notes pinned explicitly.
  s.state.inodes.at(photos)->pin_state = PinState::PINNED;
  // Only the field is set: state.pins gets no entry and no pin is spread to the files below. What
  // the batches drain from pin_dirty is therefore the work of inode_renamed alone.
  s.state.inodes.at(notes)->pin_state = PinState::PINNED;

  SCOPED_TRACE("rename within the parent");
  s.batch([&](Update& update, const BlobRelations&) {
    // With the same parent only the name changes. Neither sums nor inherited pins depend on a
    // name, so nothing is marked.
    update.inode_renamed(readme, docs, str("read me"));
    EXPECT_TRUE(update.stats_dirty.empty());
    EXPECT_TRUE(update.pin_dirty.empty());
  });
  // The node is looked up afresh after each batch: a record that outgrows its block is stored in
  // another one, so a pointer from before the batch must not be kept.
  EXPECT_EQ(s.name(readme), "read me");
  EXPECT_EQ(s.node(readme)->parent_ino, docs);
  EXPECT_TRUE(INodeInfo::has_child(s.node(docs), readme));

  SCOPED_TRACE("move under a pinned directory");
  s.batch([&](Update& update, const BlobRelations&) {
    update.inode_renamed(readme, photos, str("readme"));
    // The moved inode is queued so that its new pin state can be spread below it. Its own state is
    // set at once: it reads INHERITED after the batch although the queue was drained here and done
    // was not called.
    EXPECT_EQ(drain_pin_dirty(update), Inos{readme});
    // Both sides of a move need new sums: docs loses the file, photos gains it, and the root is
    // above both.
    for (uint64_t marked : {docs, photos, root}) EXPECT_TRUE(update.stats_dirty.has(marked)) << marked;
  });
  EXPECT_EQ(s.node(readme)->pin_state, PinState::INHERITED);
  EXPECT_EQ(s.node(readme)->parent_ino, photos);
  EXPECT_FALSE(INodeInfo::has_child(s.node(docs), readme));
  EXPECT_TRUE(INodeInfo::has_child(s.node(photos), readme));
  EXPECT_TRUE(BlobId::equal(s.node(readme)->blob_id, s.shared));

  SCOPED_TRACE("explicitly pinned inode moved");
  s.batch([&](Update& update, const BlobRelations&) {
    // Notes was PINNED before the move and is PINNED after it, so there is no change to spread and
    // nothing is queued.
    update.inode_renamed(notes, photos, str("notes"));
    EXPECT_TRUE(update.pin_dirty.empty());
  });
  EXPECT_EQ(s.node(notes)->pin_state, PinState::PINNED);

  SCOPED_TRACE("move out to a directory the state does not hold yet");
  s.batch([&](Update& update, const BlobRelations&) {
    // The directory empty is not in the state yet. The rename has to enter it and link it below
    // the root before readme can be listed as its child.
    update.inode_renamed(readme, empty, str("readme"));
    EXPECT_EQ(drain_pin_dirty(update), Inos{readme});
  });
  EXPECT_EQ(s.node(readme)->pin_state, PinState::NOT_PINNED);
  ASSERT_NE(s.node(empty), nullptr);
  EXPECT_EQ(s.children(empty), Inos{readme});
  EXPECT_TRUE(INodeInfo::has_child(s.node(root), empty));
}

// An inode enters the state only if it still hangs in its tree. create_inode enters a single inode
// and hands back its parent's ino, so that a caller can climb on; create_inode_and_parents makes
// that whole climb.
TEST(CacheStateUpdate, CreateInodeRefusesInodesOutsideTheirTree) {
  CacheScene s;
  const uint64_t readme = s.ino("docs/readme"), root = s.root();
  s.unlink_keeping_reference_rows(readme);
  s.batch([&](Update& update, const BlobRelations&) {
    uint64_t parent = 99;
    EXPECT_FALSE(update.create_inode(readme, &parent));
    EXPECT_FALSE(update.create_inode_and_parents(readme));
    EXPECT_TRUE(update.create_inode_and_parents(root));
  });
  // The refused calls leave nothing behind, not even docs, the former parent of readme; the root
  // comes from the third call.
  EXPECT_EQ(s.held_inodes(), Inos{root});
  EXPECT_EQ(s.state.roots.at(1), root);

  // The drive gets a new root inode (its local state was recreated): the
  // root entered first stays the drive's root in the state.
  uint64_t new_root = 0;
  {
    DriveDB::Txn txn = DriveDB::txn_begin(s.db(), DriveDB::Txn::READWRITE);
    DriveDBDelegate delegate(txn);
    ASSERT_TRUE(delegate.next_ino(&new_root));
    const INode* old_root = delegate.inode(root);
    Allocator allocator;
    INodeBuilder builder(&allocator);
    builder.set_drive_number(1);
    builder.set_inos(new_root, 0, {});
    // The new root takes over the old root's object, and the local head is then stored with the
    // same head and patch but the new ino. The drive's contents stay the same; only the ino of its
    // root changes.
    builder.set_object_base(old_root->object_base);
    ASSERT_TRUE(delegate.put_inode(builder.finish()));
    ASSERT_TRUE(delegate.put_local_head(1, delegate.local_head(1), delegate.local_patch(1), new_root));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  s.batch([&](Update& update, const BlobRelations&) {
    uint64_t parent = 99;
    EXPECT_TRUE(update.create_inode(new_root, &parent));
    // 99 is a value that no call would return here, so reading 0 proves that create_inode wrote
    // the result.
    EXPECT_EQ(parent, 0u);
  });
  // Takes the record out by hand so that create_inode_and_parents has to enter the new root
  // itself. The entry in state.roots is not touched by this and still names the first root.
  s.state.inodes.erase(new_root);
  s.batch([&](Update& update, const BlobRelations&) { EXPECT_TRUE(update.create_inode_and_parents(new_root)); });
  EXPECT_NE(s.node(new_root), nullptr);
  EXPECT_EQ(s.state.roots.at(1), root);
}

// ---- Cache file operations -------------------------------------------------------

TEST(CacheStateUpdate, PeekStoresFiguresAndLinksTheDraftUnderItsParent) {
  CacheScene s;
  const uint64_t cat = s.ino("photos/cat");
  s.batch([&](Update& update, const BlobRelations& relations) { update.cache_file_found(relations, s.own_draft); });
  // The inode of photos/cat shows its draft, so no entry for the committed blob exists until a
  // peek below names that blob as the draft's parent.
  ASSERT_EQ(s.file(s.cat), nullptr) << "no inode of the state shows the committed blob";

  cache_test::fixture_now = 4000;
  s.batch([&](Update& update, const BlobRelations&) {
    update.cache_file_peeked(s.own_draft, 123, 50000, 32768, BLOB_NONE, Update::External::YES);
    update.cache_file_peeked(fixture_blob("unknown"), 1, 2, 3, BLOB_NONE, Update::External::NO);
    Inos marked{s.ino("photos"), s.root(), cat};
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(pending_stats(update), marked);
  });
  EXPECT_EQ(s.file(fixture_blob("unknown")), nullptr) << "a peek never creates the peeked entry";
  // This pointer is read after several later batches. That works only as long as an entry keeps
  // its address while entries for the parents are added.
  const CacheFileInfo* draft = s.file(s.own_draft);
  EXPECT_EQ(draft->external, 1);
  EXPECT_EQ(draft->peeked_at, 4000);
  EXPECT_EQ(draft->last_access, 123);
  EXPECT_EQ(draft->size, 50000u);
  EXPECT_EQ(draft->bytes_on_disk_estimate, 32768u);

  s.batch([&](Update& update, const BlobRelations&) {
    update.cache_file_peeked(s.own_draft, 124, 50000, 16384, s.cat, Update::External::UNKNOWN);
  });
  EXPECT_EQ(draft->external, 1) << "UNKNOWN keeps the flag";
  EXPECT_TRUE(BlobId::equal(draft->parent, s.cat));
  // Linking needs an entry for the parent, so the peek makes one with found 0 and the size from
  // the id. A peek therefore creates a missing parent, but not a missing peeked file.
  ASSERT_NE(s.file(s.cat), nullptr);
  EXPECT_EQ(s.file(s.cat)->found, 0);
  EXPECT_EQ(s.file(s.cat)->size, BlobId::get_file_size(s.cat));
  EXPECT_EQ(s.file_children(s.cat), std::vector<std::string>{CacheScene::text(s.own_draft)});

  // Another parent: the draft moves from the old parent's children.
  s.batch([&](Update& update, const BlobRelations&) {
    update.cache_file_peeked(s.own_draft, 125, 50000, 16384, s.dog, Update::External::NO);
  });
  EXPECT_TRUE(s.file_children(s.cat).empty());
  EXPECT_EQ(s.file_children(s.dog), std::vector<std::string>{CacheScene::text(s.own_draft)});
  EXPECT_EQ(draft->external, 0);

  s.batch([&](Update& update, const BlobRelations&) {
    // The allocated bytes are a figure of their own with their own time. The estimate from the
    // last peek, 16384, is not replaced by the 65536 given here.
    update.cache_file_peeked_actual(s.own_draft, 65536);
    EXPECT_TRUE(update.stats_dirty.has(cat));
  });
  EXPECT_EQ(draft->bytes_allocated, 65536u);
  EXPECT_EQ(draft->peeked_actual_at, 4000);
}

// A close peeks its cache file, and a blob can be shown by many inodes:
// only a peek that changes what the statistics sum (or the parent the
// sweep follows) may mark them, and the sums stay right either way.
TEST(CacheStateUpdate, PeekMarksTheBlobsInodesOnlyWhenItsFiguresChange) {
  using cache_test::counters;
  using cache_test::recount;
  CacheScene s;
  const uint64_t readme = s.ino("docs/readme"), notes = s.ino("docs/notes"), docs = s.ino("docs");
  const uint64_t song = s.ino("music/song", 2), music = s.ino("music", 2);
  Inos users{readme, notes, docs, s.root(1), song, music, s.root(2)};
  std::sort(users.begin(), users.end());
  s.batch([&](Update& update, const BlobRelations& relations) {
    update.cache_file_found(relations, s.shared);
    update.cache_file_peeked(s.shared, 1, 6, 4096, BLOB_NONE, Update::External::NO);
    update.cache_file_peeked_actual(s.shared, 4096);
    // Settles the marks of the first finding, so that each case starts with nothing pending and
    // correct sums. Cleanup::NO keeps the sweep from removing anything between the cases.
    update.done(Update::Cleanup::NO);
  });

  struct Case {
    const char* name;
    uint64_t size, estimate, allocated;
    BlobId parent;
    Update::External external;
    bool marks;
  };
  // Each row is compared with the figures the row before it left, so the order matters. The
  // estimate changes to 8192 in the third row and is repeated from there on, which leaves the
  // size, 6 to 7, as the only change in the fourth.
  const std::vector<Case> cases = {
      {"only the access time", 6, 4096, 4096, BLOB_NONE, Update::External::NO, false},
      {"the flag left as it is", 6, 4096, 4096, BLOB_NONE, Update::External::UNKNOWN, false},
      {"another estimate", 6, 8192, 4096, BLOB_NONE, Update::External::NO, true},
      {"another size", 7, 8192, 4096, BLOB_NONE, Update::External::NO, true},
      {"becomes external", 7, 8192, 4096, BLOB_NONE, Update::External::YES, true},
      {"another parent", 7, 8192, 4096, s.report, Update::External::UNKNOWN, true},
      {"the same again", 7, 8192, 4096, s.report, Update::External::YES, false},
      {"another allocation", 7, 8192, 12288, s.report, Update::External::UNKNOWN, true},
  };
  // The first peek used access time 1. Each case passes a new one, so even the rows that must mark
  // nothing differ from the last peek in that field.
  int64_t access = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.batch([&](Update& update, const BlobRelations&) {
      update.cache_file_peeked(s.shared, access++, c.size, c.estimate, c.parent, c.external);
      update.cache_file_peeked_actual(s.shared, c.allocated);
      EXPECT_EQ(pending_stats(update), c.marks ? users : Inos{});
      update.done(Update::Cleanup::NO);
    });
    // The access time is stored even if nothing is marked. The first case passes 2 and leaves the
    // counter at 3, hence the minus one.
    EXPECT_EQ(s.file(s.shared)->last_access, access - 1);
    for (uint64_t ino : users) EXPECT_EQ(counters(s.node(ino)->stats), recount(s.state, ino)) << "ino " << ino;
  }
}

// A loss resets what was read from the disk: found, the sizes, the external flag and the parent
// link. What has another source stays: the transfer figures, the inodes that use the blob, the
// first finding's time and the last access. For an entry that is not found, or a blob without an
// entry, nothing happens.
TEST(CacheStateUpdate, LostResetsOnlyWhatTheDiskHeld) {
  CacheScene s;
  const uint64_t cat = s.ino("photos/cat"), report = s.ino("docs/deep/er/report");
  s.batch([&](Update& update, const BlobRelations& relations) {
    ASSERT_TRUE(update.create_inode_and_parents(report));
    update.cache_file_found(relations, s.own_draft);
  });

  SCOPED_TRACE("an entry that is not found");
  s.batch([&](Update& update, const BlobRelations&) {
    update.cache_file_lost(s.report);
    update.cache_file_lost(fixture_blob("never seen"));
    EXPECT_TRUE(update.stats_dirty.empty());
  });
  EXPECT_EQ(s.file(fixture_blob("never seen")), nullptr);

  SCOPED_TRACE("a found draft in transfer");
  const int64_t found_at = s.file(s.own_draft)->found_at;
  // One uploaded chunk of a 1000-byte file counts 1000 bytes, as a chunk counts no further than
  // the file's end. This is the bytes_uploaded that must survive the loss.
  std::vector<ChunkState> chunks = {ChunkState::UPLOAD_DONE};
  Allocator allocator;
  const BlobTransferState* transfer = BlobTransferState::build(
      &allocator, s.own_draft, 1, BlobTransferState::NOT_OPEN, true, false, {chunks.size(), chunks.data()},
      str("photos/cat"), nullptr, 1000);
  s.batch([&](Update& update, const BlobRelations&) {
    update.cache_file_peeked(s.own_draft, 10, 1000, 1000, s.cat, Update::External::YES);
    update.cache_file_peeked_actual(s.own_draft, 4096);
    update.transfer_change(s.own_draft, s.state.cache_files.at(s.own_draft).get(), transfer);
  });
  // Moves the clock away from the time of the finding, so a found_at written anew by the loss
  // would show.
  cache_test::fixture_now = 8000;
  s.batch([&](Update& update, const BlobRelations&) {
    update.cache_file_lost(s.own_draft);
    EXPECT_TRUE(update.stats_dirty.has(cat));
  });
  const CacheFileInfo* draft = s.file(s.own_draft);
  EXPECT_EQ(draft->found, 0);
  EXPECT_EQ(draft->found_at, found_at);
  EXPECT_EQ(draft->in_transfers, 1);
  EXPECT_EQ(draft->bytes_uploaded, 1000u);
  EXPECT_EQ(draft->last_access, 10);
  // The peek had stored 1000. After the loss the size falls back to what the id tells, and a
  // draft's id holds a counter instead of a size.
  EXPECT_EQ(draft->size, 0u) << "a draft's size from its id";
  EXPECT_EQ(draft->bytes_on_disk_estimate, 0u);
  EXPECT_EQ(draft->bytes_allocated, 0u);
  EXPECT_EQ(draft->external, 0);
  EXPECT_TRUE(BlobId::equal(draft->parent, BLOB_NONE));
  // The link is removed on both sides: the draft forgets its parent, and the parent's entry no
  // longer lists the draft.
  EXPECT_TRUE(s.file_children(s.cat).empty());
  EXPECT_EQ(s.ino_refs(s.own_draft), Inos{cat});
}

// The uploaded sum adds up the chunks in state UPLOAD_DONE, each cut at the end of the file.
// Inodes are marked when the blob enters or leaves the transfer set; repeating the same transfer,
// or the same absence of one, marks nothing.
TEST(CacheStateUpdate, TransferChangeCountsUploadedChunksUpToTheSize) {
  constexpr uint64_t CHUNK = BlobDraft::CHUNK_SIZE;
  using C = ChunkState;
  struct Case {
    const char* name;
    std::vector<ChunkState> chunks;
    uint64_t file_size;
    uint64_t uploaded;
  };
  // In the first row the first chunk counts in full and the second only the 100 bytes left. In the
  // last row the size is 5: the first chunk counts 5 and the second starts past the end and counts
  // 0.
  const std::vector<Case> cases = {
      {"last chunk counts up to the size", {C::UPLOAD_DONE, C::UPLOAD_DONE}, CHUNK + 100, CHUNK + 100},
      {"only UPLOAD_DONE counts", {C::UPLOAD_DONE, C::UPLOADING, C::UPLOAD_DONE}, 3 * CHUNK, 2 * CHUNK},
      {"no other state counts",
       {C::DIRTY, C::READY_TO_HASH, C::HASHING, C::READY_TO_PRESIGN, C::PRESIGNING, C::READY_TO_UPLOAD, C::UPLOADING,
        C::UPLOAD_FAILED, C::FETCHING_FOR_UPLOAD},
       9 * CHUNK,
       0},
      {"a chunk beyond the size counts 0", {C::UPLOAD_DONE, C::UPLOAD_DONE}, 5, 5},
  };
  CacheScene s;
  const uint64_t cat = s.ino("photos/cat");
  s.batch([&](Update& update, const BlobRelations& relations) { update.cache_file_found(relations, s.own_draft); });
  CacheFileInfo* info = s.state.cache_files.at(s.own_draft).get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allocator allocator;
    const BlobTransferState* transfer =
        BlobTransferState::build(&allocator, s.own_draft, 1, BlobTransferState::NOT_OPEN, true, false,
                                 {c.chunks.size(), c.chunks.data()}, str("photos/cat"), nullptr, c.file_size);
    EXPECT_EQ(transfer_bytes_uploaded(transfer), c.uploaded);
    s.batch([&](Update& update, const BlobRelations&) {
      // The rows share one entry, so each has to take it out of the transfer set first; otherwise
      // only the first row would test entering it.
      update.transfer_change(s.own_draft, info, nullptr);  // start out of the transfer set
      update.transfer_change(s.own_draft, info, transfer);
      EXPECT_TRUE(update.stats_dirty.has(cat)) << "entering the transfer set marks even an unchanged sum";
    });
    EXPECT_EQ(info->in_transfers, 1);
    EXPECT_EQ(info->bytes_uploaded, c.uploaded);
    // The same sum again, already in transfer: nothing to mark.
    s.batch([&](Update& update, const BlobRelations&) {
      update.transfer_change(s.own_draft, info, transfer);
      EXPECT_TRUE(update.stats_dirty.empty());
    });
  }

  s.batch([&](Update& update, const BlobRelations&) {
    // A null transfer means that the blob has left the transfer set: the flag and the uploaded
    // bytes go back to 0, and the inodes showing it are marked, since their sums counted the
    // transfer.
    update.transfer_change(s.own_draft, info, nullptr);
    EXPECT_TRUE(update.stats_dirty.has(cat));
  });
  EXPECT_EQ(info->in_transfers, 0);
  EXPECT_EQ(info->bytes_uploaded, 0u);
  s.batch([&](Update& update, const BlobRelations&) {
    update.transfer_change(s.own_draft, info, nullptr);
    EXPECT_TRUE(update.stats_dirty.empty());
  });
}

// ---- Records ------------------------------------------------------------------

TEST(INodeInfoBuilder, RebuildsKeepEveryFieldAndReuseTheBoxWithinTenTimes) {
  Allocator allocator;
  INodeInfoBuilder builder(&allocator);
  builder.info()->type = Object::TYPE_TREE_NODE;
  builder.info()->parent_ino = 7;
  builder.info()->drive = 3;
  builder.info()->pin_state = PinState::INHERITED;
  builder.info()->stats.cached_file_size = 42;
  builder.set_name(str("abc"));
  // Given out of order and with 10 twice, the children end up sorted and without duplicates: 10,
  // 20, 30. The list expected from the copy below, with 15 added, relies on that.
  for (uint64_t child : {30, 10, 20, 10}) builder.children().set(child);
  INodeInfo* record = builder.finish();
  // The name is 3 bytes long, so a list placed directly behind it without padding could start off
  // an 8-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(record->children.get().data) % 8, 0u) << "children are aligned words";
  Box<INodeInfo> box = Box<INodeInfo>::create(record);

  // The copy is built in separate memory while the box still holds the record it is made from; the
  // box changes only at the store below.
  AllocatorFixed<4096> scratch;
  INodeInfoBuilder copy(&scratch, box.get());
  copy.children().set(15);
  const INodeInfo* rebuilt = copy.finish();
  EXPECT_EQ(to_string_view(rebuilt->name.get()), "abc");
  ConstArray<uint64_t> children = rebuilt->children.get();
  EXPECT_EQ(Inos(children.begin(), children.end()), (Inos{10, 15, 20, 30}));
  EXPECT_EQ(rebuilt->parent_ino, 7u);
  EXPECT_EQ(rebuilt->drive, 3u);
  EXPECT_EQ(rebuilt->pin_state, PinState::INHERITED);
  EXPECT_EQ(rebuilt->stats.cached_file_size, 42);
  EXPECT_TRUE(BlobId::equal(rebuilt->blob_id, BLOB_NONE));

  // A record one child larger does not fit the old block; a smaller one
  // keeps the block unless it is more than ten times too large.
  void* block = box.get();
  box.store(rebuilt);
  // The block is exactly as large as the record, with no room to spare, so one more child would
  // again need a new block.
  EXPECT_EQ(box.capacity, INodeInfo::size_of(rebuilt));
  // The address has to be read again here, because the store above may have replaced the block.
  block = box.get();
  AllocatorFixed<4096> smaller;
  INodeInfoBuilder shrink(&smaller, box.get());
  shrink.children().remove(15);
  box.store(shrink.finish());
  // Three children instead of four make the record only slightly smaller, far from the factor of
  // ten, so it is written into the same block and the address stays.
  EXPECT_EQ(box.get(), block);
  EXPECT_TRUE(INodeInfo::has_child(box.get(), 30));
  EXPECT_FALSE(INodeInfo::has_child(box.get(), 15));
}

}  // namespace
