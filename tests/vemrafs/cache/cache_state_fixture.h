// A drive database for the cache state's tests: two checked-out drives
// with nested directories and committed blobs, a local patch on drive 1
// that gives two files drafts (one of this machine, one of another), and
// helpers that run one CacheStateUpdate batch over a read-only transaction
// as the cache manager does, and read the state back as plain values.
//
// Drive 1:                          Drive 2:
//   docs/readme    blob "shared"      music/song   blob "shared"
//   docs/notes     blob "shared"      other        blob "other"
//   docs/deep/er/report  "report"
//   photos/cat     committed "cat", local patch: own draft
//   photos/dog     committed "dog", local patch: another machine's draft
//   empty/
//
// The fixture installs this machine's id and a settable clock and
// restores both when it ends.
//
// Thread safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abstract/model/patch_builder.h"
#include "abstract/types/inode.h"
#include "abstract/types/machine_id.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "support/drive_checkout.h"
#include "support/tree_fixture.h"
#include "vemrafs/cache/cache_state.h"
#include "vemrafs/cache/cache_state_update.h"

namespace cache_test {

inline Hash machine(uint8_t fill) {
  Hash hash;
  std::memset(hash.bytes, fill, sizeof hash.bytes);
  return hash;
}

inline int64_t fixture_now = 1000;
inline int64_t fixture_clock() { return fixture_now; }

inline TreeFixture drive1_tree() {
  TreeFixture tree;
  tree.file("docs/readme", "shared")
      .file("docs/notes", "shared")
      .file("docs/deep/er/report", "report")
      .file("photos/cat", "cat")
      .file("photos/dog", "dog")
      .dir("empty");
  return tree;
}

inline TreeFixture drive2_tree() {
  TreeFixture tree;
  tree.file("music/song", "shared").file("other", "other");
  return tree;
}

class CacheScene {
 public:
  static constexpr uint32_t DRIVE_1 = 1;
  static constexpr uint32_t DRIVE_2 = 2;

  const Hash own_machine = machine(0x11);
  const BlobId shared = fixture_blob("shared");
  const BlobId report = fixture_blob("report");
  const BlobId cat = fixture_blob("cat");
  const BlobId dog = fixture_blob("dog");
  const BlobId other = fixture_blob("other");
  const BlobId own_draft = BlobId::create(machine(0x11), 7);
  const BlobId other_draft = BlobId::create(machine(0x22), 9);

  CacheScene() : checkout_(DRIVE_1, drive1_tree()) {
    checkout_.add_drive(DRIVE_2, drive2_tree());
    saved_machine_ = global::machine_id;
    saved_clock_ = cache_state_clock;
    global::machine_id = own_machine;
    fixture_now = 1000;
    cache_state_clock = fixture_clock;
    set_blobs_in_local_patch({{ino("photos/cat"), cat, own_draft}, {ino("photos/dog"), dog, other_draft}});
  }
  ~CacheScene() {
    global::machine_id = saved_machine_;
    cache_state_clock = saved_clock_;
  }

  uint64_t ino(const std::string& path, uint32_t drive = DRIVE_1) { return checkout_.ino(path, drive); }
  uint64_t root(uint32_t drive = DRIVE_1) { return checkout_.ino("", drive); }
  DriveDB* db() { return checkout_.db(); }

  // Runs f(update, relations) in one batch over a read-only transaction;
  // done is the caller's to call (or not, to look at what was recorded).
  template <typename F>
  void batch(F&& f) {
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READONLY);
    {
      DriveDBDelegate delegate(txn);
      BlobRelations relations(delegate);
      CacheStateUpdate update(&state, delegate);
      f(update, relations);
    }
    DriveDB::txn_abort(&txn);
  }

  struct BlobChange {
    uint64_t ino;
    BlobId before, after;
  };
  // Adds one local patch to drive 1 that changes the files' blobs.
  void set_blobs_in_local_patch(const std::vector<BlobChange>& changes) {
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      PatchBuilder builder(&allocator);
      builder.set_delegate(delegate);
      std::vector<int> refs(changes.size());
      for (size_t i = 0; i < changes.size(); ++i) builder.add_object(changes[i].ino, &refs[i]);
      for (size_t i = 0; i < changes.size(); ++i) {
        builder.operation(refs[i]).set_file_blob(changes[i].before, changes[i].after);
      }
      Patch patch{};
      ASSERT_EQ(builder.finish_and_derive(&patch), ModelResult::SUCCESS);
      ASSERT_EQ(DriveDB::insert_patch(txn, DRIVE_1, patch), ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  // Rewrites the inode as the model leaves a node that left its tree
  // (unlinked, no parent, no object), but keeps its reference rows, as
  // they stay until the database cleanup.
  void unlink_keeping_reference_rows(uint64_t node) {
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READWRITE);
    {
      Allocator allocator;
      INodeBuilder builder(&allocator);
      builder.set_flags(INode::FLAG_UNLINKED);
      builder.set_drive_number(DRIVE_1);
      builder.set_inos(node, 0, {});
      builder.set_object_base(OBJECT_NONE);
      EXPECT_TRUE(DriveDB::insert_inode(txn, builder.finish()));
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  // ---- The state as plain values ----

  const INodeInfo* node(uint64_t ino) const {
    auto it = state.inodes.find(ino);
    return it == state.inodes.end() ? nullptr : it->second.get();
  }
  const CacheFileInfo* file(const BlobId& blob) const {
    auto it = state.cache_files.find(blob);
    return it == state.cache_files.end() ? nullptr : it->second.get();
  }
  std::vector<uint64_t> held_inodes() const {
    std::vector<uint64_t> out;
    for (const auto& [ino, box] : state.inodes) out.push_back(ino);
    return out;
  }
  std::vector<uint64_t> children(uint64_t ino) const {
    const INodeInfo* info = node(ino);
    if (!info) return {};
    ConstArray<uint64_t> list = info->children.get();
    return {list.begin(), list.end()};
  }
  std::vector<uint64_t> ino_refs(const BlobId& blob) const {
    const CacheFileInfo* info = file(blob);
    if (!info) return {};
    return {info->ino_refs.begin(), info->ino_refs.end()};
  }
  // The child cache files of blob, as blob texts.
  std::vector<std::string> file_children(const BlobId& blob) const {
    std::vector<std::string> out;
    if (const CacheFileInfo* info = file(blob)) {
      for (const BlobId& child : info->children) out.push_back(text(child));
    }
    return out;
  }
  static std::string text(const BlobId& blob) {
    Allocator allocator;
    return std::string(to_string_view(BlobId::to_string(&allocator, blob)));
  }
  static std::string short_text(const BlobId& blob) {
    Allocator allocator;
    return std::string(to_string_view(BlobId::to_string_short(&allocator, blob)));
  }
  std::string name(uint64_t ino) const {
    const INodeInfo* info = node(ino);
    return info ? std::string(to_string_view(info->name.get())) : std::string();
  }

  CacheState state;

 private:
  DriveCheckout checkout_;
  Hash saved_machine_{};
  int64_t (*saved_clock_)() = nullptr;
};

// The keys of stats_dirty that are still pending.
inline std::vector<uint64_t> pending_stats(const CacheStateUpdate& update) {
  std::vector<uint64_t> out;
  for (const auto& entry : update.stats_dirty) {
    if (entry.second) out.push_back(entry.first);
  }
  return out;
}

// Drains pin_dirty into a list.
inline std::vector<uint64_t> drain_pin_dirty(CacheStateUpdate& update) {
  std::vector<uint64_t> out;
  while (!update.pin_dirty.empty()) out.push_back(update.pin_dirty.pop_front());
  return out;
}

}  // namespace cache_test
