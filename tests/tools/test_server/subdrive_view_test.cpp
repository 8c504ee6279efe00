#include "subdrive_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "abstract/base/allocator.h"
#include "drive_store.h"
#include "support/scratch_directory.h"
#include "support/subdrive_spec_fixture.h"

namespace test_server {
namespace {

constexpr int64_t kSubdriveViewCreatedMs = 1700000000000;
constexpr const char kSubdriveViewDrive[] = "team/drive";

// Objects of a test history, stored in the drive as they are made.
class History {
 public:
  explicit History(DriveStore* store) : store_(store) {}

  ObjectIdV1 file(uint8_t fill) {
    Hash hash;
    std::memset(hash.bytes, fill, sizeof hash.bytes);
    ObjectBuilder builder(&allocator_, Object::TYPE_FILE_NODE, false);
    builder.set_time_created(kSubdriveViewCreatedMs);
    builder.set_file_blob(BlobId::create(0, fill, hash));
    return put(builder.finish());
  }
  ObjectIdV1 tree(std::vector<std::pair<std::string, ObjectIdV1>> entries, int64_t time = kSubdriveViewCreatedMs) {
    std::vector<ObjectBuilder::EntryInput> inputs;
    for (const auto& [name, id] : entries) {
      inputs.push_back({allocator_.copy_string(str(name)), id});
    }
    ObjectBuilder builder(&allocator_, Object::TYPE_TREE_NODE, false);
    builder.set_time_created(time);
    builder.set_directory_entries(Array<ObjectBuilder::EntryInput>(inputs.size(), inputs.data()));
    return put(builder.finish());
  }
  // A commit by "alice" on machine (all bytes machine_fill).
  ObjectIdV1 commit(const ObjectIdV1& root, const ObjectIdV1& parent, int64_t time, uint8_t machine_fill) {
    std::string machine(32, static_cast<char>(machine_fill));
    ObjectBuilder::XAttrInput xattr{
        str(Object::XATTR_DEV_VEMRAFS_MACHINE_ID),
        ConstArray<unsigned char>(machine.size(), reinterpret_cast<const unsigned char*>(machine.data()))};
    ObjectBuilder builder(&allocator_, Object::TYPE_COMMIT, false);
    builder.set_time_created(time);
    builder.set_xattrs(Array<ObjectBuilder::XAttrInput>(1, &xattr));
    ConstArray<char> author = str("alice");
    builder.set_commit_authors(ConstArray<ConstArray<char>>(1, &author));
    builder.set_commit_root(root);
    builder.set_commit_parent(parent);
    return put(builder.finish());
  }
  const ObjectTree* tree_at(const ObjectIdV1& commit, const char* name) {
    const ObjectIdV1& root = as_commit(commit)->root;
    const ObjectTree* tree = as_tree(root);
    return name == nullptr ? tree : as_tree(ObjectTree::get_entry(tree, str(name)));
  }
  const ObjectCommit* as_commit(const ObjectIdV1& id) {
    records_.push_back(store_->object(kSubdriveViewDrive, id));
    return static_cast<const ObjectCommit*>(records_.back()->get());
  }

 private:
  const ObjectTree* as_tree(const ObjectIdV1& id) {
    records_.push_back(store_->object(kSubdriveViewDrive, id));
    return static_cast<const ObjectTree*>(records_.back()->get());
  }
  ObjectIdV1 put(const Object* object) {
    ObjectIdV1 id = ObjectIdV1::from_hash(Object::compute_hash(object));
    EXPECT_TRUE(store_->put_object(kSubdriveViewDrive, id, object));
    return id;
  }

  DriveStore* store_;
  Allocator allocator_;
  std::vector<ObjectRecordPtr> records_;
};

std::vector<std::string> names_of(const ObjectTree* tree) {
  std::vector<std::string> names;
  for (const auto& entry : tree->entries.get()) names.emplace_back(to_string_view(entry.first.get()));
  std::sort(names.begin(), names.end());
  return names;
}

// The drive's next commit: "shared" holding the file base beside the
// folder outside, by machine 0xAA, made the drive's head.
ObjectIdV1 commit_shared_beside(DriveStore& store, History& history, const ObjectIdV1& base, const ObjectIdV1& outside) {
  ObjectIdV1 commit = history.commit(history.tree({{"shared", history.tree({{"base", base}})}, {"outside", outside}}),
                                     store.head(kSubdriveViewDrive), kSubdriveViewCreatedMs + 1, 0xAA);
  EXPECT_EQ(store.set_head(kSubdriveViewDrive, commit), SetHeadResult::OK);
  return commit;
}

// A sub-drive client that amends its own pushed commit, and a server that
// restarts: the pusher's head stays the view's head throughout, and the
// whole drive's head is rewritten along with it.
TEST(SubdriveView, AmendedPushRewritesTheDrivesHeadAndSurvivesARestart) {
  ScratchDirectory scratch;
  Allocator allocator;
  const SubdriveSpec* spec = make_subdrive_spec(&allocator, {"shared"});
  ObjectIdV1 amended{};
  ObjectIdV1 drive_head{};
  {
    DriveStore store(scratch.path());
    std::string error;
    ASSERT_TRUE(store.ensure_drive(kSubdriveViewDrive, kSubdriveViewCreatedMs, &error)) << error;
    History history(&store);
    ObjectIdV1 base = history.file(1);
    ObjectIdV1 outside = history.tree({{"g", history.file(2)}});
    ObjectIdV1 full = commit_shared_beside(store, history, base, outside);
    ObjectIdV1 view_head{};
    ASSERT_TRUE(store.subdrive_head(kSubdriveViewDrive, spec, &view_head));

    // The view's root keeps the drive root's attributes.
    auto view_root = [&](uint8_t fill) {
      return history.tree({{"shared", history.tree({{"base", base}, {"new", history.file(fill)}})}});
    };
    ObjectIdV1 pushed = history.commit(view_root(3), view_head, kSubdriveViewCreatedMs + 10, 0xBB);
    std::string why;
    ASSERT_EQ(store.set_subdrive_head(kSubdriveViewDrive, spec, pushed, &why), SetHeadResult::OK) << why;
    ObjectIdV1 first_drive_head = store.head(kSubdriveViewDrive);
    EXPECT_TRUE(ObjectIdV1::equal(history.as_commit(first_drive_head)->parent, full));

    // The same machine replaces its commit: so does the drive.
    amended = history.commit(view_root(4), view_head, kSubdriveViewCreatedMs + 20, 0xBB);
    ASSERT_EQ(store.set_subdrive_head(kSubdriveViewDrive, spec, amended, &why), SetHeadResult::OK) << why;
    ObjectIdV1 view_now{};
    ASSERT_TRUE(store.subdrive_head(kSubdriveViewDrive, spec, &view_now));
    EXPECT_TRUE(ObjectIdV1::equal(view_now, amended));
    drive_head = store.head(kSubdriveViewDrive);
    const ObjectCommit* rewritten = history.as_commit(drive_head);
    EXPECT_TRUE(ObjectIdV1::equal(rewritten->parent, full)) << "a rewrite of the first drive commit, not a child";
    EXPECT_EQ(rewritten->time_created, kSubdriveViewCreatedMs + 20);
    EXPECT_EQ(names_of(history.tree_at(drive_head, nullptr)), (std::vector<std::string>{"outside", "shared"}));
    EXPECT_EQ(names_of(history.tree_at(drive_head, "shared")), (std::vector<std::string>{"base", "new"}));
    EXPECT_TRUE(ObjectIdV1::equal(ObjectTree::get_entry(history.tree_at(drive_head, nullptr), str("outside")),
                                  outside));

    // A commit that is neither ahead of the view's head nor a rewrite of
    // it by the same machine.
    ObjectIdV1 foreign = history.commit(view_root(5), view_head, kSubdriveViewCreatedMs + 30, 0xCC);
    EXPECT_EQ(store.set_subdrive_head(kSubdriveViewDrive, spec, foreign, &why), SetHeadResult::NOT_DESCENDANT);
    EXPECT_TRUE(ObjectIdV1::equal(store.head(kSubdriveViewDrive), drive_head));
  }

  // Rebuilt from the history alone, the view's head is still the pusher's.
  DriveStore reopened(scratch.path());
  EXPECT_TRUE(ObjectIdV1::equal(reopened.head(kSubdriveViewDrive), drive_head));
  ObjectIdV1 view_head{};
  ASSERT_TRUE(reopened.subdrive_head(kSubdriveViewDrive, spec, &view_head));
  EXPECT_TRUE(ObjectIdV1::equal(view_head, amended));
}

// The drive moves on outside the paths while a sub-drive client commits;
// the client's commit is older than the drive's head when it arrives. The
// view shows nothing new, so a client told to rebase would push the same
// commit again: the commit must land on top of the drive's head.
TEST(SubdriveView, OlderPushAfterTheDriveMovedOnOutsideThePathsIsKept) {
  ScratchDirectory scratch;
  Allocator allocator;
  const SubdriveSpec* spec = make_subdrive_spec(&allocator, {"shared"});
  ObjectIdV1 pushed{};
  ObjectIdV1 drive_head{};
  {
    DriveStore store(scratch.path());
    std::string error;
    ASSERT_TRUE(store.ensure_drive(kSubdriveViewDrive, kSubdriveViewCreatedMs, &error)) << error;
    History history(&store);
    ObjectIdV1 base = history.file(1);
    ObjectIdV1 full = commit_shared_beside(store, history, base, history.tree({{"g", history.file(2)}}));
    ObjectIdV1 view_head{};
    ASSERT_TRUE(store.subdrive_head(kSubdriveViewDrive, spec, &view_head));

    ObjectIdV1 moved_outside = history.tree({{"g", history.file(6)}});
    ObjectIdV1 moved = history.commit(
        history.tree({{"shared", history.tree({{"base", base}})}, {"outside", moved_outside}}), full,
        kSubdriveViewCreatedMs + 50, 0xAA);
    ASSERT_EQ(store.set_head(kSubdriveViewDrive, moved), SetHeadResult::OK);
    ObjectIdV1 view_now{};
    ASSERT_TRUE(store.subdrive_head(kSubdriveViewDrive, spec, &view_now));
    EXPECT_TRUE(ObjectIdV1::equal(view_now, view_head)) << "nothing the view shows changed";

    pushed =
        history.commit(history.tree({{"shared", history.tree({{"base", base}, {"new", history.file(3)}})}}), view_head,
                       kSubdriveViewCreatedMs + 10, 0xBB);
    std::string why;
    ASSERT_EQ(store.set_subdrive_head(kSubdriveViewDrive, spec, pushed, &why), SetHeadResult::OK) << why;
    drive_head = store.head(kSubdriveViewDrive);
    EXPECT_TRUE(ObjectIdV1::equal(history.as_commit(drive_head)->parent, moved));
    EXPECT_EQ(names_of(history.tree_at(drive_head, "shared")), (std::vector<std::string>{"base", "new"}));
    EXPECT_TRUE(ObjectIdV1::equal(ObjectTree::get_entry(history.tree_at(drive_head, nullptr), str("outside")),
                                  moved_outside));
    ASSERT_TRUE(store.subdrive_head(kSubdriveViewDrive, spec, &view_now));
    EXPECT_TRUE(ObjectIdV1::equal(view_now, pushed));
  }

  // Rebuilt from the history alone, the pushed commit is still the view's.
  DriveStore reopened(scratch.path());
  EXPECT_TRUE(ObjectIdV1::equal(reopened.head(kSubdriveViewDrive), drive_head));
  ObjectIdV1 view_head{};
  ASSERT_TRUE(reopened.subdrive_head(kSubdriveViewDrive, spec, &view_head));
  EXPECT_TRUE(ObjectIdV1::equal(view_head, pushed));
}

}  // namespace
}  // namespace test_server
