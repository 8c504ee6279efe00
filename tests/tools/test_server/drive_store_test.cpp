#include "drive_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "abstract/base/allocator.h"
#include "signing.h"
#include "support/scratch_directory.h"

namespace test_server {
namespace {

constexpr int64_t kCreatedMs = 1700000000000;

ObjectIdV1 id_of(const Object* object) { return ObjectIdV1::from_hash(Object::compute_hash(object)); }

TEST(DriveStore, DrivesSurviveARestartAndDamagedObjectsAreLeftOut) {
  ScratchDirectory scratch;
  ObjectIdV1 commit_id;
  ObjectIdV1 root_id;
  {
    DriveStore store(scratch.path());
    EXPECT_FALSE(store.has_drive("team/drive"));
    std::string error;
    ASSERT_TRUE(store.ensure_drive("team/drive", kCreatedMs, &error)) << error;
    ObjectIdV1 initial = store.head("team/drive");
    root_id = static_cast<const ObjectCommit*>(store.object("team/drive", initial)->get())->root;

    Allocator allocator;
    ObjectBuilder builder(&allocator, Object::TYPE_COMMIT, false);
    builder.set_time_created(kCreatedMs + 1);
    builder.set_commit_root(root_id);
    builder.set_commit_parent(initial);
    Object* commit = builder.finish();
    commit_id = id_of(commit);
    ObjectIdV1 forged = commit_id;
    forged.bytes[0] ^= 1;
    EXPECT_FALSE(store.put_object("team/drive", forged, commit));
    ASSERT_TRUE(store.put_object("team/drive", commit_id, commit));
    ASSERT_EQ(store.set_head("team/drive", commit_id), SetHeadResult::OK);
  }

  // The root tree's file is damaged on disk while the server is down.
  std::string objects = scratch.file("drives/d-team%2Fdrive/objects/");
  std::ofstream(objects + hex_lower(root_id.bytes, sizeof root_id.bytes), std::ios::binary | std::ios::trunc)
      << "not an object";

  DriveStore reopened(scratch.path());
  ASSERT_TRUE(reopened.has_drive("team/drive"));
  EXPECT_TRUE(ObjectIdV1::equal(reopened.head("team/drive"), commit_id));
  EXPECT_NE(reopened.object("team/drive", commit_id), nullptr);
  EXPECT_EQ(reopened.object("team/drive", root_id), nullptr);
  // What is not stored cannot be pulled, and nothing above it can be a head.
  ObjectList out;
  std::vector<ObjectIdV1> missing;
  EXPECT_FALSE(reopened.collect_objects("team/drive", {root_id}, {}, &out, &missing));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(ObjectIdV1::equal(missing[0], root_id));
}

}  // namespace
}  // namespace test_server
