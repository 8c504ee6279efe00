/*
 * Tests the drive store together with the files it keeps. A drive's objects are records in a pack
 * file, so several tests close a store by leaving a block, change or measure that file, and open
 * another store on the same directory to see what it recovers. Objects are keyed by the hash of
 * their content, and a put under another id is refused. A put does not need the objects it refers
 * to; set_head looks for those by walking from the commit, and the collect calls walk stored
 * objects to list them or name a missing one.
 */
#include "drive_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "abstract/base/allocator.h"
#include "signing.h"
#include "support/file_contents.h"
#include "support/scratch_directory.h"

namespace test_server {
namespace {

// The tests add small offsets to this base time, so that commits with the same root and parent
// still differ in content and so in id.
constexpr int64_t kCreatedMs = 1700000000000;
constexpr const char kDrive[] = "team/drive";
// The directory name the store gives kDrive: "d-" in front and the slash written as %2F. Tests
// that touch the files directly depend on this exact spelling.
constexpr const char kDriveDir[] = "drives/d-team%2Fdrive";

ObjectIdV1 id_of(const Object* object) { return ObjectIdV1::from_hash(Object::compute_hash(object)); }

// OBJECT_NONE as the parent leaves that field unset, for a first commit. The object is built with
// the caller's allocator, which has to outlive its use.
Object* make_commit(Allocator* allocator, const ObjectIdV1& root, const ObjectIdV1& parent, int64_t created_ms) {
  ObjectBuilder builder(allocator, Object::TYPE_COMMIT, false);
  builder.set_time_created(created_ms);
  builder.set_commit_root(root);
  if (!ObjectIdV1::equal(parent, OBJECT_NONE)) builder.set_commit_parent(parent);
  return builder.finish();
}

std::string drive_store_read_file(const std::string& path) {
  return file_contents(path);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The commit must be stored, as the result of object is used without a null check. The root id is
// copied out before the temporary record handle goes away.
ObjectIdV1 root_of(DriveStore* store, const ObjectIdV1& commit) {
  return static_cast<const ObjectCommit*>(store->object(kDrive, commit)->get())->root;
}

TEST(DriveStore, DrivesSurviveARestartAndDamagedObjectsAreLeftOut) {
  ScratchDirectory scratch;
  ObjectIdV1 commit_id;
  ObjectIdV1 root_id;
  {
    DriveStore store(scratch.path());
    EXPECT_FALSE(store.has_drive(kDrive));
    std::string error;
    ASSERT_TRUE(store.ensure_drive(kDrive, kCreatedMs, &error)) << error;
    ObjectIdV1 initial = store.head(kDrive);
    root_id = root_of(&store, initial);

    Allocator allocator;
    Object* commit = make_commit(&allocator, root_id, initial, kCreatedMs + 1);
    commit_id = id_of(commit);
    ObjectIdV1 forged = commit_id;
    // One flipped bit is enough: the id no longer equals the hash of the commit, which is then
    // accepted under its true id.
    forged.bytes[0] ^= 1;
    EXPECT_FALSE(store.put_object(kDrive, forged, commit));
    ASSERT_TRUE(store.put_object(kDrive, commit_id, commit));
    ASSERT_EQ(store.set_head(kDrive, commit_id), SetHeadResult::OK);
  }

  // The root tree's record is damaged on disk while the server is down.
  std::string pack_path = scratch.file(std::string(kDriveDir) + "/objects.pack");
  std::string pack = drive_store_read_file(pack_path);
  // A commit's body also carries the root id, so this search counts on the root's own record
  // coming first in the pack.
  size_t id_at = pack.find(std::string(reinterpret_cast<const char*>(root_id.bytes), sizeof root_id.bytes));
  ASSERT_NE(id_at, std::string::npos);
  // The id is the last field of the record header, with the object's bytes right after it.
  size_t body_at = id_at + sizeof root_id.bytes;
  // XOR with a non-zero value is sure to change the byte, and the length stays the same, so the
  // records that follow keep their positions.
  pack[body_at + 8] = static_cast<char>(pack[body_at + 8] ^ 0x5a);
  write_file(pack_path, pack);

  DriveStore reopened(scratch.path());
  ASSERT_TRUE(reopened.has_drive(kDrive));
  EXPECT_TRUE(ObjectIdV1::equal(reopened.head(kDrive), commit_id));
  EXPECT_NE(reopened.object(kDrive, commit_id), nullptr);
  EXPECT_EQ(reopened.object(kDrive, root_id), nullptr);
  // What is not stored cannot be pulled, and nothing above it can be a head.
  ObjectList out;
  std::vector<ObjectIdV1> missing;
  EXPECT_FALSE(reopened.collect_objects(kDrive, {root_id}, {}, &out, &missing));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(ObjectIdV1::equal(missing[0], root_id));
}

TEST(DriveStore, ATornRecordAtTheEndIsCutOffAndLaterObjectsFollowTheWholeOnes) {
  ScratchDirectory scratch;
  std::string pack_path = scratch.file(std::string(kDriveDir) + "/objects.pack");
  Allocator allocator;
  ObjectIdV1 first_id;
  ObjectIdV1 root_id;
  {
    DriveStore store(scratch.path());
    std::string error;
    ASSERT_TRUE(store.ensure_drive(kDrive, kCreatedMs, &error)) << error;
    ObjectIdV1 initial = store.head(kDrive);
    root_id = root_of(&store, initial);
    Object* first = make_commit(&allocator, root_id, initial, kCreatedMs + 1);
    first_id = id_of(first);
    ASSERT_TRUE(store.put_object(kDrive, first_id, first));
    ASSERT_EQ(store.set_head(kDrive, first_id), SetHeadResult::OK);
  }
  uint64_t whole_size = std::filesystem::file_size(pack_path);

  // A crash in the middle of an append: a header promising more bytes
  // than follow it.
  PackRecordHeader torn{kPackRecordMagic, 4096, first_id};
  // The header promises 4096 bytes, yet only the 14 of the text below follow it.
  std::string tail(reinterpret_cast<const char*>(&torn), sizeof torn);
  tail += "half an object";
  std::ofstream(pack_path, std::ios::binary | std::ios::app) << tail;

  Object* second = make_commit(&allocator, root_id, first_id, kCreatedMs + 2);
  ObjectIdV1 second_id = id_of(second);
  {
    DriveStore store(scratch.path());
    EXPECT_TRUE(ObjectIdV1::equal(store.head(kDrive), first_id));
    EXPECT_NE(store.object(kDrive, first_id), nullptr);
    // Opening alone must cut the file back, before anything is appended; otherwise the next record
    // would lie behind the broken one.
    EXPECT_EQ(std::filesystem::file_size(pack_path), whole_size) << "the torn record is gone";
    // Pushed but never made a head: still written when the store closes.
    ASSERT_TRUE(store.put_object(kDrive, second_id, second));
  }
  // Zeros align the new record, which is then read in place.
  uint64_t padding = (kPackRecordAlignment - whole_size % kPackRecordAlignment) % kPackRecordAlignment;
  // The outer modulo keeps an already aligned size from gaining a whole unit. If the alignment
  // were 8, a size of 20 would get (8 - 4) % 8 = 4 bytes, and 24 would get (8 - 0) % 8 = 0.
  EXPECT_EQ(std::filesystem::file_size(pack_path),
            whole_size + padding + sizeof(PackRecordHeader) + Object::size_of(second));

  DriveStore reopened(scratch.path());
  auto record = reopened.object(kDrive, second_id);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size(), Object::size_of(second));
  EXPECT_EQ(reopened.set_head(kDrive, second_id), SetHeadResult::OK);
}

TEST(DriveStore, ABatchStoresEveryTrueObjectAndNamesEachForgedOne) {
  ScratchDirectory scratch;
  DriveStore store(scratch.path());
  std::string error;
  ASSERT_TRUE(store.ensure_drive(kDrive, kCreatedMs, &error)) << error;
  ObjectIdV1 initial = store.head(kDrive);
  ObjectIdV1 root_id = root_of(&store, initial);

  // Large enough to be hashed on several threads.
  constexpr size_t kCount = 300;
  // Covers both ends of the batch and two places inside. The list is in ascending order because
  // refused is compared with it element by element.
  const std::vector<size_t> forged_at = {0, 17, 150, 299};
  Allocator allocator;
  std::vector<DriveStore::IncomingObject> batch;
  for (size_t i = 0; i < kCount; ++i) {
    Object* commit = make_commit(&allocator, root_id, initial, kCreatedMs + 1 + static_cast<int64_t>(i));
    batch.push_back({id_of(commit), commit});
  }
  for (size_t i : forged_at) batch[i].claimed_id.bytes[5] ^= 0x80;

  std::vector<size_t> refused;
  store.put_objects(kDrive, batch, &refused);
  EXPECT_EQ(refused, forged_at);
  for (size_t i = 0; i < kCount; ++i) {
    bool forged = std::find(forged_at.begin(), forged_at.end(), i) != forged_at.end();
    // The lookup uses the true id, not the claimed one, so a forged entry must not have been
    // stored under its real hash either.
    EXPECT_EQ(store.object(kDrive, id_of(batch[i].object)) != nullptr, !forged) << i;
  }

  refused.clear();
  // Both objects carry true ids, so only the drive can be the reason. Refusals are positions in
  // the batch passed in, hence 0 and 1, not 1 and 2.
  store.put_objects("team/unknown", {batch[1], batch[2]}, &refused);
  EXPECT_EQ(refused, (std::vector<size_t>{0, 1})) << "an unknown drive stores nothing";
}

TEST(DriveStore, PushedObjectsOfEverySizeReadBackWholeBeforeAndAfterARestart) {
  ScratchDirectory scratch;
  ObjectIdV1 initial;
  ObjectIdV1 root_id;
  // Authors of every length up to 17 give records of every size modulo 8,
  // pushed in two batches and one by one, after the drive's own objects.
  Allocator allocator;
  std::vector<DriveStore::IncomingObject> objects;
  std::vector<std::string> authors;
  {
    DriveStore store(scratch.path());
    std::string error;
    ASSERT_TRUE(store.ensure_drive(kDrive, kCreatedMs, &error)) << error;
    initial = store.head(kDrive);
    root_id = root_of(&store, initial);
    for (size_t length = 1; length <= 17; ++length) authors.push_back(std::string(length, 'a'));
    for (size_t i = 0; i < authors.size(); ++i) {
      ObjectBuilder builder(&allocator, Object::TYPE_COMMIT, false);
      builder.set_time_created(kCreatedMs + 1 + static_cast<int64_t>(i));
      ConstArray<char> author = str(authors[i]);
      builder.set_commit_authors({1, &author});
      builder.set_commit_root(root_id);
      builder.set_commit_parent(initial);
      Object* commit = builder.finish();
      objects.push_back({id_of(commit), commit});
    }
    std::vector<size_t> refused;
    // The 17 commits are split into a batch of 7 (indexes 0 to 6), one of 5 (7 to 11) and 5 single
    // puts (12 to 16), so both ways of appending follow one another in the same pack.
    store.put_objects(kDrive, {objects.begin(), objects.begin() + 7}, &refused);
    store.put_objects(kDrive, {objects.begin() + 7, objects.begin() + 12}, &refused);
    for (size_t i = 12; i < objects.size(); ++i) {
      if (!store.put_object(kDrive, objects[i].claimed_id, objects[i].object)) refused.push_back(i);
    }
    EXPECT_TRUE(refused.empty());
    for (const DriveStore::IncomingObject& object : objects) {
      auto record = store.object(kDrive, object.claimed_id);
      ASSERT_NE(record, nullptr);
      // Has to hold before the comparison below, which reads record->size() bytes from both sides.
      ASSERT_EQ(record->size(), Object::size_of(object.object));
      EXPECT_EQ(std::memcmp(record->get(), object.object, record->size()), 0);
    }
  }
  // Nothing of the pack is taken for a torn record: every object is read
  // back, and the initial commit is still the head.
  DriveStore reopened(scratch.path());
  EXPECT_TRUE(ObjectIdV1::equal(reopened.head(kDrive), initial));
  EXPECT_NE(reopened.object(kDrive, root_id), nullptr);
  for (const DriveStore::IncomingObject& object : objects) {
    auto record = reopened.object(kDrive, object.claimed_id);
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->size(), Object::size_of(object.object));
    EXPECT_EQ(std::memcmp(record->get(), object.object, record->size()), 0);
  }
}

TEST(DriveStore, AHeadWithAMissingObjectBelowItsParentIsRefusedUntilTheObjectArrives) {
  ScratchDirectory scratch;
  DriveStore store(scratch.path());
  std::string error;
  ASSERT_TRUE(store.ensure_drive(kDrive, kCreatedMs, &error)) << error;
  ObjectIdV1 initial = store.head(kDrive);
  ObjectIdV1 root_id = root_of(&store, initial);

  Allocator allocator;
  ObjectBuilder tree(&allocator, Object::TYPE_TREE_NODE, false);
  tree.set_time_created(kCreatedMs + 1);
  Object* unsent_root = tree.finish();
  Object* first = make_commit(&allocator, id_of(unsent_root), initial, kCreatedMs + 1);
  Object* second = make_commit(&allocator, root_id, id_of(first), kCreatedMs + 2);
  // The put succeeds although the commit's root is not stored; references are checked only when a
  // head is set.
  ASSERT_TRUE(store.put_object(kDrive, id_of(first), first));
  ASSERT_TRUE(store.put_object(kDrive, id_of(second), second));

  // The first refusal walks the first commit before it finds the gap; the
  // second head reaches the gap only through that commit.
  EXPECT_EQ(store.set_head(kDrive, id_of(first)), SetHeadResult::MISSING_OBJECTS);
  // The second commit's own root and parent are stored; only the parent's root is missing. Marks
  // left by the refused walk must not make the first commit count as complete.
  EXPECT_EQ(store.set_head(kDrive, id_of(second)), SetHeadResult::MISSING_OBJECTS);
  ASSERT_TRUE(store.put_object(kDrive, id_of(unsent_root), unsent_root));
  // Neither refusal is kept as a verdict: once the tree is in, the same commit is accepted.
  EXPECT_EQ(store.set_head(kDrive, id_of(second)), SetHeadResult::OK);
}

TEST(DriveStore, ALongHistoryIsFoundWholeAndEveryWalkStartsAfresh) {
  ScratchDirectory scratch;
  DriveStore store(scratch.path());
  std::string error;
  ASSERT_TRUE(store.ensure_drive(kDrive, kCreatedMs, &error)) << error;
  ObjectIdV1 initial = store.head(kDrive);
  ObjectIdV1 root_id = root_of(&store, initial);

  // Enough objects for the index to grow several times.
  constexpr size_t kCommits = 5000;
  Allocator allocator;
  // chain[0] is the drive's initial commit, and chain[i] has chain[i - 1] as its parent.
  std::vector<ObjectIdV1> chain{initial};
  for (size_t i = 1; i <= kCommits; ++i) {
    Object* commit = make_commit(&allocator, root_id, chain.back(), kCreatedMs + static_cast<int64_t>(i));
    chain.push_back(id_of(commit));
    ASSERT_TRUE(store.put_object(kDrive, chain.back(), commit));
  }
  ASSERT_EQ(store.set_head(kDrive, chain.back()), SetHeadResult::OK);

  ObjectList commits;
  // The walk goes back from the newest commit and stops before the one already had: 5000 - 1000 =
  // 4000 commits, from chain[5000] at index 0 down to chain[1001] at index 3999.
  ASSERT_TRUE(store.collect_commits(kDrive, chain.back(), {chain[1000]}, &commits));
  ASSERT_EQ(commits.size(), kCommits - 1000);
  for (size_t i = 0; i < commits.size(); ++i) {
    ASSERT_TRUE(ObjectIdV1::equal(commits[i].id, chain[kCommits - i])) << i;
  }

  // The same question twice gets the same answer: what one walk visited
  // does not count as visited for the next.
  for (int round = 0; round < 2; ++round) {
    ObjectList objects;
    std::vector<ObjectIdV1> missing;
    // chain[10] and chain[20] are ancestors of chain[30] and are still returned, while their own
    // parents are not added: having a commit covers its tree here, not its history.
    ASSERT_TRUE(store.collect_objects(kDrive, {chain[10], chain[20], root_id}, {chain[30]}, &objects, &missing));
    ASSERT_EQ(objects.size(), 2u) << round << ": the root is had through the have commit";
    EXPECT_TRUE(ObjectIdV1::equal(objects[0].id, chain[10]));
    EXPECT_TRUE(ObjectIdV1::equal(objects[1].id, chain[20]));
  }
}

TEST(DriveStore, DrivesOfTheOneFilePerObjectLayoutAreStillRead) {
  ScratchDirectory scratch;
  Allocator allocator;
  ObjectBuilder tree(&allocator, Object::TYPE_TREE_NODE, false);
  tree.set_time_created(kCreatedMs);
  Object* root = tree.finish();
  ObjectIdV1 root_id = id_of(root);
  Object* initial = make_commit(&allocator, root_id, OBJECT_NONE, kCreatedMs);
  ObjectIdV1 initial_id = id_of(initial);

  // This layout keeps an object's raw bytes in a file named by its hex id, and the head as a hex
  // id followed by a line break.
  std::string dir = scratch.file(kDriveDir);
  std::filesystem::create_directories(dir + "/objects");
  for (const Object* object : {static_cast<const Object*>(root), static_cast<const Object*>(initial)}) {
    ObjectIdV1 id = id_of(object);
    write_file(dir + "/objects/" + hex_lower(id.bytes, sizeof id.bytes),
               std::string(reinterpret_cast<const char*>(object), Object::size_of(object)));
  }
  write_file(dir + "/head", hex_lower(initial_id.bytes, sizeof initial_id.bytes) + "\n");

  Object* next = make_commit(&allocator, root_id, initial_id, kCreatedMs + 1);
  ObjectIdV1 next_id = id_of(next);
  {
    DriveStore store(scratch.path());
    // No ensure_drive call comes first: the store finds the drive from its directory alone.
    ASSERT_TRUE(store.has_drive(kDrive));
    EXPECT_NE(store.object(kDrive, root_id), nullptr);
    ASSERT_TRUE(store.put_object(kDrive, next_id, next));
    EXPECT_EQ(store.set_head(kDrive, next_id), SetHeadResult::OK) << "the old objects count as stored";
  }
  DriveStore reopened(scratch.path());
  // The new head has replaced the one written by hand above, and the object from the old layout is
  // found beside the one put later.
  EXPECT_TRUE(ObjectIdV1::equal(reopened.head(kDrive), next_id));
  EXPECT_NE(reopened.object(kDrive, initial_id), nullptr);
  EXPECT_NE(reopened.object(kDrive, next_id), nullptr);
}

}  // namespace
}  // namespace test_server
