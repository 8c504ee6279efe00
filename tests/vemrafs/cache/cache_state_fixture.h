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
//   photos/blank   a blob of 0 bytes
//   empty/
//
// The fixture installs this machine's id and a settable clock and
// restores both when it ends, and checks then that the state is
// consistent (unless check_state_at_end was cleared).
//
// Thread safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "abstract/model/file_tree_ops.h"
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

// A committed blob of 0 bytes that is not BLOB_NONE (another hash).
inline BlobId blank_blob() { return BlobId::create(BlobId::STORAGE_CLASS_MAIN, 0, fixture_blob("blank").hash); }

inline TreeFixture drive1_tree() {
  TreeFixture tree;
  tree.file("docs/readme", "shared")
      .file("docs/notes", "shared")
      .file("docs/deep/er/report", "report")
      .file("photos/cat", "cat")
      .file("photos/dog", "dog")
      .file("photos/blank", blank_blob())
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
  // Every test ends with a consistent state unless it broke it on purpose.
  ~CacheScene() {
    if (check_state_at_end) {
      EXPECT_TRUE(assert_state_is_valid(&state));
    }
    global::machine_id = saved_machine_;
    cache_state_clock = saved_clock_;
  }

  uint64_t ino(const std::string& path, uint32_t drive = DRIVE_1) { return checkout_.ino(path, drive); }
  void add_drive(uint32_t drive, const TreeFixture& tree) { checkout_.add_drive(drive, tree); }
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

  // Pins each inode in one batch closed with done.
  void pin(std::initializer_list<uint64_t> inos,
           CacheStateUpdate::Cleanup cleanup = CacheStateUpdate::Cleanup::YES) {
    batch([&](CacheStateUpdate& update, const BlobRelations&) {
      for (uint64_t pinned : inos) update.pin_added(pinned);
      update.done(cleanup);
    });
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

  // Removes the file at path from its drive as an unlink on the mount
  // does (a local patch); returns its ino.
  uint64_t unlink_in_local_patch(const std::string& path, uint32_t drive = DRIVE_1) {
    const uint64_t removed = ino(path, drive);
    const size_t slash = path.rfind('/');
    const uint64_t parent = slash == std::string::npos ? root(drive) : ino(path.substr(0, slash), drive);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Patch patch{};
      EXPECT_EQ(file_tree_op_unlink(delegate, &allocator, parent, {name.size(), name.data()}, &patch),
                ModelResult::SUCCESS);
    }
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
    return removed;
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
  bool check_state_at_end = true;

 private:
  DriveCheckout checkout_;
  Hash saved_machine_{};
  int64_t (*saved_clock_)() = nullptr;
};

// The twelve counters in their order, for comparisons.
using Counters = std::array<int64_t, INodeStats::COUNT>;
inline Counters counters(const INodeStats& stats) {
  Counters out;
  std::memcpy(out.data(), &stats, sizeof stats);
  return out;
}

// The statistics of a held inode counted afresh from the cache files of
// the files below it, independently of the sums the state keeps.
inline Counters recount(const CacheState& state, uint64_t ino) {
  Counters sum{};
  const INodeInfo* info = state.inodes.at(ino).get();
  if (info->type == Object::TYPE_TREE_NODE) {
    for (uint64_t child : info->children) {
      Counters part = recount(state, child);
      for (int i = 0; i < INodeStats::COUNT; ++i) sum[i] += part[i];
    }
    return sum;
  }
  if (BlobId::equal(info->blob_id, BLOB_NONE)) return sum;
  const CacheFileInfo* file = state.cache_files.at(info->blob_id).get();
  const bool pinned = info->pin_state != PinState::NOT_PINNED;
  const auto size = static_cast<int64_t>(file->size);
  const auto on_disk = static_cast<int64_t>(file->bytes_on_disk_estimate);
  sum = {pinned ? 1 : 0,
         pinned && !file->external ? size : 0,
         pinned && !file->external ? on_disk : 0,
         !pinned && file->found ? 1 : 0,
         !pinned && file->found ? size : 0,
         !pinned ? on_disk : 0,
         !pinned && !file->external ? static_cast<int64_t>(file->bytes_allocated) : 0,
         file->external ? 1 : 0,
         file->external ? size : 0,
         file->in_transfers ? 1 : 0,
         file->in_transfers ? size : 0,
         file->in_transfers ? static_cast<int64_t>(file->bytes_uploaded) : 0};
  return sum;
}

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
