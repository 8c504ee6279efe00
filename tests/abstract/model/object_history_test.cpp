/*
 * Checks how the changes to one path are gathered over a run of commits, both back and forward
 * from the commit where the path is looked up. ObjectHistoryHistory turns a list of tree versions
 * into a commit chain, history_at asks for the history, and describe renders it as short text to
 * compare. In the expected strings 2 is a creation, 8 changed content or folder names, 4 a changed
 * time, 1 a deletion, and 0 the state in the oldest commit of the run.
 */
#include "abstract/model/object_history.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/memory_model_delegate.h"
#include "support/tree_fixture.h"

namespace {

// A linear history, one commit per tree version, after a base commit.
struct ObjectHistoryHistory {
  MemoryModelDelegate store;
  AllocatorFixed<16384> a;
  ObjectIdV1 base;
  std::vector<ObjectIdV1> commits;

  // commits[i] holds versions[i] and has time 200 + i. The base is left out of commits, so a run
  // passed from that list begins at the first version.
  explicit ObjectHistoryHistory(const std::vector<TreeFixture>& versions) {
    base = commit(OBJECT_NONE, TreeFixture().file("base.txt").store(store), 100);
    ObjectIdV1 parent = base;
    for (size_t i = 0; i < versions.size(); ++i) {
      parent = commit(parent, versions[i].store(store), 200 + int64_t(i));
      commits.push_back(parent);
    }
  }
  ObjectIdV1 commit(const ObjectIdV1& parent, const ObjectIdV1& root, int64_t time) {
    ObjectBuilder builder(&a, Object::TYPE_COMMIT, false);
    builder.set_time_created(time);
    ConstArray<char> author = str("alice@example.com");
    builder.set_commit_authors(ConstArray<ConstArray<char>>(1, &author));
    builder.set_commit_root(root);
    builder.set_commit_parent(parent);
    return store.store(builder.finish());
  }
  // Gives -1 for a commit outside the list, the base included, which describe would show as "@-1".
  int index_of(const ObjectIdV1& commit) const {
    for (size_t i = 0; i < commits.size(); ++i) {
      if (ObjectIdV1::equal(commits[i], commit)) return int(i);
    }
    return -1;
  }
};

// "flags@commit-index" per change, oldest first, for readable failures.
std::string describe(const ObjectHistoryHistory& run, const ObjectHistory& history) {
  std::string text;
  for (const ObjectHistory::Change& change : history.changes) {
    if (!text.empty()) text += " ";
    text += std::to_string(change.flags) + "@" + std::to_string(run.index_of(change.commit_id));
  }
  return text;
}

// index picks the commit in which path is looked up, so path must be the name the object has
// there, not an older or newer one. The parsed path and the history share the allocator a.
ModelResult history_at(ObjectHistoryHistory& run, int index, const char* path, ObjectHistory* out, Allocator* a) {
  return compute_object_history(a, run.store, ConstArray<ObjectIdV1>(run.commits.size(), run.commits.data()), index,
                                Path::from_c_string(a, path, '/'), out);
}

TEST(ObjectHistory, CreatedModifiedAndDeletedAcrossARun) {
  TreeFixture empty;
  empty.file("other.txt");
  TreeFixture created = empty;
  created.file("notes.txt", "v1");
  TreeFixture modified = created;
  modified.file("notes.txt", "v2");
  // Looked up at 3, the file is traced back to its creation at 2 and forward to its removal at 4.
  // Commits 0 and 1 lack the file and add nothing.
  ObjectHistoryHistory run({empty, empty, created, modified, empty});

  AllocatorFixed<16384> a;
  ObjectHistory history{};
  ASSERT_EQ(history_at(run, 3, "notes.txt", &history, &a), ModelResult::SUCCESS);
  EXPECT_EQ(describe(run, history), "2@2 8@3 1@4");
  EXPECT_EQ(history.type, Object::TYPE_FILE_NODE);
  ASSERT_EQ(history.changes.size, 3u);
  // 200 plus index 2.
  EXPECT_EQ(history.changes[0].time, 202);
  EXPECT_STREQ(history.changes[0].user.data, "alice@example.com");
  EXPECT_TRUE(BlobId::equal(history.changes[1].blob_id, fixture_blob("v2")));
  // A deletion has no path and no ids, so code that reads changes must check path for null before
  // using it.
  EXPECT_EQ(history.changes[2].path, nullptr);
  EXPECT_TRUE(ObjectIdV1::equal(history.changes[2].object_id, OBJECT_NONE));
  EXPECT_TRUE(BlobId::equal(history.changes[2].blob_id, BLOB_NONE));
}

TEST(ObjectHistory, FollowsRenamesAndMoves) {
  TreeFixture v0;
  v0.file("docs/a.txt", "content").dir("archive");
  TreeFixture renamed = v0;
  renamed.move("docs/a.txt", "docs/b.txt");
  TreeFixture moved = renamed;
  moved.move("docs/b.txt", "archive/b.txt");
  TreeFixture moved_and_changed = moved;
  moved_and_changed.move("archive/b.txt", "c.txt").file("c.txt", "other content");
  ObjectHistoryHistory run({v0, renamed, moved, moved_and_changed});

  AllocatorFixed<16384> a;
  ObjectHistory history{};
  ASSERT_EQ(history_at(run, 2, "archive/b.txt", &history, &a), ModelResult::SUCCESS);
  const uint8_t rename = ObjectHistory::RENAME, move = ObjectHistory::MOVE;
  const uint8_t content = ObjectHistory::UPDATE_CONTENT;
  // The last step, archive/b.txt to c.txt, changes both folder and name, yet is expected as RENAME
  // without MOVE. MOVE alone marks a new folder under the same name, as at commit 2.
  EXPECT_EQ(describe(run, history), "0@0 " + std::to_string(rename) + "@1 " + std::to_string(move) + "@2 " +
                                        std::to_string(rename | content) + "@3");
  ASSERT_EQ(history.changes.size, 4u);
  AllocatorFixed<256> text;
  // Each change carries the path as it is after that change.
  EXPECT_EQ(to_string_view(Path::to_string(history.changes[0].path, &text, '/', NameSafety::UNICODE)), "docs/a.txt");
  EXPECT_EQ(to_string_view(Path::to_string(history.changes[3].path, &text, '/', NameSafety::UNICODE)), "c.txt");
}

TEST(ObjectHistory, AFolderChangesOnlyWithItsOwnNamesAndMetadata) {
  TreeFixture v0;
  v0.file("docs/a.txt", "1");
  TreeFixture inner_change = v0;
  inner_change.file("docs/a.txt", "2");
  TreeFixture new_name = inner_change;
  new_name.file("docs/b.txt");
  TreeFixture new_time = new_name;
  new_time.time("docs", 5);
  ObjectHistoryHistory run({v0, inner_change, new_name, new_time});

  AllocatorFixed<16384> a;
  ObjectHistory history{};
  ASSERT_EQ(history_at(run, 0, "docs", &history, &a), ModelResult::SUCCESS);
  EXPECT_EQ(history.type, Object::TYPE_TREE_NODE);
  // Commit 1 is absent: new content in docs/a.txt gives the folder another object id, but its
  // names and metadata stay the same. The added name shows at 2 and the new time at 3.
  EXPECT_EQ(describe(run, history), "0@0 8@2 4@3");
}

TEST(ObjectHistory, UnchangedThroughTheRunAndTheChainForm) {
  TreeFixture tree;
  tree.file("keep.txt");
  TreeFixture other = tree;
  other.file("noise.txt");
  // noise.txt changes the root tree at commits 1 and 2 but not keep.txt, so a differing root alone
  // must not produce a change.
  ObjectHistoryHistory run({tree, other, tree});

  AllocatorFixed<16384> a;
  ObjectHistory history{};
  ASSERT_EQ(history_at(run, 2, "keep.txt", &history, &a), ModelResult::SUCCESS);
  EXPECT_EQ(describe(run, history), "0@0");

  const Path* path = Path::from_c_string(&a, "keep.txt", '/');
  // This form takes the older end, the newest commit and the commit for the lookup. The older end
  // is not part of the run: the base has no keep.txt, so including it would make commit 0 a
  // creation.
  ASSERT_EQ(compute_object_history(&a, run.store, run.base, run.commits[2], run.commits[1], path, &history),
            ModelResult::SUCCESS);
  EXPECT_EQ(describe(run, history), "0@0");
  // A commit outside the chain, and a path that is not there.
  EXPECT_EQ(compute_object_history(&a, run.store, run.commits[0], run.commits[2], run.base, path, &history),
            ModelResult::INVALID_DATA);
  EXPECT_EQ(history_at(run, 1, "missing.txt", &history, &a), ModelResult::OBJECT_NOT_FOUND);
}

// A fresh client holds only the newest commit's tree: the older commits are
// there, their trees are not (fetch brings them). The history then starts
// at the oldest commit it can read, and nothing is reported as a fault of
// the diff.
TEST(ObjectHistory, OlderCommitsWithoutTheirTreesEndTheWalkQuietly) {
  TreeFixture v1;
  v1.file("notes.txt", "v1");
  TreeFixture v2 = v1;
  v2.file("notes.txt", "v2");
  TreeFixture v3 = v2;
  v3.file("notes.txt", "v3");
  ObjectHistoryHistory run({v1, v2, v3});
  // Removes only the root trees of the two older commits. The commits themselves stay, so the
  // parent chain can still be followed.
  for (int index : {0, 1}) {
    const ObjectCommit* commit = as_commit(run.store.object(run.commits[index]));
    ASSERT_NE(commit, nullptr);
    ObjectIdV1 root = commit->root;
    ASSERT_TRUE(run.store.del_object(root, run.store.object(root)));
  }

  // Must exist before the call, so that it catches what the call logs.
  LogCapture model(spdlog::get("model"));
  AllocatorFixed<16384> a;
  ObjectHistory history{};
  ASSERT_EQ(history_at(run, 2, "notes.txt", &history, &a), ModelResult::SUCCESS);
  EXPECT_EQ(history.changes.size, 1u) << describe(run, history);
  // front() is safe on an empty list here, because gtest evaluates the streamed message only when
  // the check fails.
  EXPECT_TRUE(model.messages(spdlog::level::critical).empty())
      << "first critical line: " << model.messages(spdlog::level::critical).front();
}

}  // namespace
