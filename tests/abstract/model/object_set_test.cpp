#include "abstract/model/object_set.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "support/memory_model_delegate.h"
#include "support/tree_fixture.h"

namespace {

// A sender holding a history; a receiver that gets a set of its objects.
struct Transfer {
  MemoryModelDelegate sender;
  MemoryModelDelegate receiver;
  AllocatorFixed<65536> a;
  ObjectSet set;

  ObjectIdV1 commit(const ObjectIdV1& parent, const ObjectIdV1& root, int64_t time) {
    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_time_created(time);
    builder.set_commit_root(root);
    builder.set_commit_parent(parent);
    return sender.store(builder.finish());
  }
  // Puts the sender's objects below id into the set, as a batch would.
  void send(const ObjectIdV1& id) {
    const Object* object = sender.object(id);
    if (object == nullptr || set.count(id)) return;
    set[id] = Box<Object>::create(object);
    if (Object::type_of(object) == Object::TYPE_COMMIT) {
      send(static_cast<const ObjectCommit*>(object)->root);
      send(static_cast<const ObjectCommit*>(object)->parent);
    } else if (Object::type_of(object) == Object::TYPE_TREE_NODE) {
      for (const auto& entry : static_cast<const ObjectTree*>(object)->entries.get()) send(entry.second);
    }
  }
};

TEST(InsertObjectFromSet, StoresOnlyWhatIsMissingBelowTheId) {
  Transfer t;
  TreeFixture v1;
  v1.file("docs/a.txt").file("docs/b.txt").file("src/main.c");
  TreeFixture v2 = v1;
  v2.file("src/main.c", "changed").file("src/deep/new.h");
  ObjectIdV1 c1 = t.commit(OBJECT_NONE, v1.store(t.sender), 10);
  ObjectIdV1 c2 = t.commit(c1, v2.store(t.sender), 20);

  // The receiver already has the first commit and everything under it.
  t.send(c1);
  ASSERT_EQ(insert_object_from_set(t.receiver, t.set, c1), ModelResult::SUCCESS);
  uint64_t puts_before = t.receiver.calls[MemoryModelDelegate::PUT_OBJECT];
  t.send(c2);
  ASSERT_EQ(insert_object_from_set(t.receiver, t.set, c2), ModelResult::SUCCESS);
  // The commit, the root, "src", "src/main.c", "src/deep" and its file.
  EXPECT_EQ(t.receiver.calls[MemoryModelDelegate::PUT_OBJECT] - puts_before, 6u);
  for (const std::string& path : v2.paths()) {
    EXPECT_NE(t.receiver.object(v2.id_of(t.sender, path)), nullptr) << path;
  }
  EXPECT_EQ(insert_object_from_set(t.receiver, t.set, OBJECT_NONE), ModelResult::SUCCESS);
}

TEST(InsertObjectFromSet, FailsOnAMissingOrForgedObject) {
  Transfer t;
  TreeFixture tree;
  tree.file("a.txt").file("b.txt");
  ObjectIdV1 root = tree.store(t.sender);
  ObjectIdV1 commit = t.commit(OBJECT_NONE, root, 10);

  // Without the root tree in the set.
  t.set[commit] = Box<Object>::create(t.sender.object(commit));
  EXPECT_EQ(insert_object_from_set(t.receiver, t.set, commit), ModelResult::OBJECT_NOT_FOUND);

  // A file whose record is not the content its id names: it is refused and
  // never stored under that id.
  Transfer forged;
  ObjectIdV1 a = tree.id_of(forged.sender, "a.txt");
  ObjectIdV1 b = tree.id_of(forged.sender, "b.txt");
  ObjectIdV1 forged_root = tree.store(forged.sender);
  forged.send(forged_root);
  forged.set[a] = Box<Object>::create(forged.sender.object(b));
  EXPECT_EQ(insert_object_from_set(forged.receiver, forged.set, forged_root), ModelResult::INVALID_DATA);
  EXPECT_EQ(forged.receiver.object(a), nullptr);
}

TEST(InsertObjectFromSet, ALongHistoryFitsInASmallStack) {
  Transfer t;
  ObjectIdV1 root = TreeFixture().file("x").store(t.sender);
  ObjectIdV1 head = OBJECT_NONE;
  constexpr int kCommits = 20000;
  for (int i = 0; i < kCommits; ++i) {
    head = t.commit(head, root, 10 + i);
    t.set[head] = Box<Object>::create(t.sender.object(head));
  }
  t.send(root);

  // A walk that recursed once per commit would need megabytes of stack.
  struct Run {
    Transfer* t;
    ObjectIdV1 head;
    ModelResult result = ModelResult::INVALID_DATA;
  } run{&t, head};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  Run* r = static_cast<Run*>(arg);
                  r->result = insert_object_from_set(r->t->receiver, r->t->set, r->head);
                  return nullptr;
                },
                &run),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(run.result, ModelResult::SUCCESS);
  EXPECT_EQ(t.receiver.calls[MemoryModelDelegate::PUT_OBJECT], uint64_t(kCommits + 2));
}

TEST(InsertObjectFromSet, AFailedPutIsReported) {
  Transfer t;
  ObjectIdV1 root = TreeFixture().file("x").store(t.sender);
  t.send(root);
  t.receiver.fail(MemoryModelDelegate::PUT_OBJECT);
  EXPECT_EQ(insert_object_from_set(t.receiver, t.set, root), ModelResult::PUT_OBJECT_FAILED);
}

}  // namespace
