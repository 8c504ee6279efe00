#include "abstract/model/object_relations.h"

#include <gtest/gtest.h>

#include "support/model_store.h"

namespace {

// A history: c1 <- c2 <- c3 (each the parent of the next), each commit's root
// a tree holding one file with a blob of its own; and an unrelated commit u.
struct ObjectRelationsHistory {
  TestModelStore store;
  AllocatorFixed<16384> a;
  ObjectIdV1 files[3], trees[3], commits[3], unrelated;
  BlobId blobs[3];

  explicit ObjectRelationsHistory(ModelStoreKind kind) : store(kind) {
    ObjectIdV1 parent = OBJECT_NONE;
    for (int i = 0; i < 3; ++i) {
      blobs[i] = BlobId::create(BlobId::STORAGE_CLASS_MAIN, 100 + i, Hash{{static_cast<uint8_t>(0xB0 + i)}});
      ObjectBuilder file(&a, Object::TYPE_FILE_NODE, false);
      file.set_time_created(i);
      file.set_file_blob(blobs[i]);
      files[i] = store.store(file.finish());
      ObjectBuilder tree(&a, Object::TYPE_TREE_NODE, false);
      Pair<ConstArray<char>, ObjectIdV1> entry{str("f"), files[i]};
      tree.set_directory_entries(Array<Pair<ConstArray<char>, ObjectIdV1>>(1, &entry));
      trees[i] = store.store(tree.finish());
      commits[i] = commit(trees[i], parent, i);
      parent = commits[i];
    }
    unrelated = commit(trees[0], OBJECT_NONE, 99);
  }

  ObjectIdV1 commit(const ObjectIdV1& root, const ObjectIdV1& parent, int64_t time) {
    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_time_created(time);
    builder.set_commit_root(root);
    builder.set_commit_parent(parent);
    return store.store(builder.finish());
  }
};

class ObjectRelationsTest : public ModelStoreTest {};

TEST_P(ObjectRelationsTest, EmptyMemoAnswersFalseWithoutLooking) {
  ObjectRelationsHistory h(GetParam());
  ObjectRelations relations;
  EXPECT_FALSE(relations.is_descendant(h.store, h.commits[0]));
  EXPECT_EQ(h.store.calls[MemoryModelDelegate::OBJECT_REFS], 0u);
}

TEST_P(ObjectRelationsTest, ReachesTargetsThroughReferrers) {
  ObjectRelationsHistory h(GetParam());
  ObjectRelations relations(ConstArray<ObjectIdV1>(1, &h.commits[2]));
  // From the oldest commit forward to its descendants, from contents up to
  // the commits that hold them.
  EXPECT_TRUE(relations.is_descendant(h.store, h.commits[0]));
  EXPECT_TRUE(relations.is_descendant(h.store, h.files[1]));
  EXPECT_TRUE(relations.is_descendant(h.store, h.commits[2]));
  // The unrelated commit has no child; its root tree (shared with c1) does
  // lead to the target.
  EXPECT_FALSE(relations.is_descendant(h.store, h.unrelated));
  EXPECT_TRUE(relations.is_descendant(h.store, h.trees[0]));
  ObjectIdV1 missing{{0xEE}};
  EXPECT_FALSE(relations.is_descendant(h.store, missing));

  // Everything on the successful path was remembered: no new lookups.
  uint64_t lookups = h.store.calls[MemoryModelDelegate::OBJECT_REFS];
  EXPECT_TRUE(relations.is_descendant(h.store, h.commits[1]));
  EXPECT_FALSE(relations.is_descendant(h.store, h.unrelated));
  EXPECT_EQ(h.store.calls[MemoryModelDelegate::OBJECT_REFS], lookups);
  EXPECT_TRUE(relations.memo.at(h.commits[1]));
  EXPECT_FALSE(relations.memo.at(h.unrelated));
}

TEST_P(ObjectRelationsTest, OlderTargetIsNotReachedFromNewerCommits) {
  ObjectRelationsHistory h(GetParam());
  ObjectRelations relations(ConstArray<ObjectIdV1>(1, &h.commits[0]));
  EXPECT_FALSE(relations.is_descendant(h.store, h.commits[2]));
  EXPECT_FALSE(relations.is_descendant(h.store, h.files[2]));
  EXPECT_TRUE(relations.is_descendant(h.store, h.files[0]));
}

// A head holds the blobs of its tree and of the trees of its history, not
// those that only later commits bring.
TEST_P(ObjectRelationsTest, BlobIsReachedThroughTheObjectsReferencingIt) {
  ObjectRelationsHistory h(GetParam());
  const BlobId unreferenced = BlobId::create(BlobId::STORAGE_CLASS_MAIN, 7, Hash{{0xEE}});
  struct Case {
    int root;
    int blob;  // -1: unreferenced
    bool held;
  };
  const Case cases[] = {
      {0, 0, true}, {0, 1, false}, {0, 2, false}, {2, 0, true}, {2, 1, true}, {2, 2, true}, {2, -1, false},
  };
  for (const Case& c : cases) {
    const BlobId& blob = c.blob < 0 ? unreferenced : h.blobs[c.blob];
    EXPECT_EQ(ObjectRelations::is_descendant(h.store, h.commits[c.root], blob), c.held)
        << "root c" << c.root + 1 << ", blob " << c.blob;
  }
  EXPECT_FALSE(ObjectRelations::is_descendant(h.store, h.unrelated, h.blobs[1]));
  EXPECT_TRUE(ObjectRelations::is_descendant(h.store, h.unrelated, h.blobs[0]));
}

TEST_P(ObjectRelationsTest, EmptyRootHoldsEveryBlobWithoutLooking) {
  ObjectRelationsHistory h(GetParam());
  const BlobId unreferenced = BlobId::create(BlobId::STORAGE_CLASS_MAIN, 7, Hash{{0xEE}});
  EXPECT_TRUE(ObjectRelations::is_descendant(h.store, OBJECT_NONE, unreferenced));
  EXPECT_EQ(h.store.calls[MemoryModelDelegate::BLOB_REFS], 0u);
  ObjectRelations empty;
  EXPECT_FALSE(empty.is_descendant(h.store, h.blobs[0])) << "no targets";
}

INSTANTIATE_MODEL_STORE_SUITE(ObjectRelationsTest);

}  // namespace
