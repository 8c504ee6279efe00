// The drive the fs:lookup and pin tests share, checked out into a real
// drive database:
//
//   hello_vemrafs.txt                       11 bytes
//   docs/readme.md, docs/notes.txt          the same blob "shared"
//   docs/deep/er/report                     blob "report"
//   photos/cat.jpg
//   big/huge.bin                            1 PiB, more than any disk
//   chain/c/c/.../c/leaf                    300 folders "c" deep
//
// plus a drive record without a root inode (NO_ROOT_DRIVE) and helpers
// that pin and read pins in short transactions of their own.
//
// Thread safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/drive_db.h"
#include "common/db/drive_state_builder.h"
#include "support/drive_checkout.h"
#include "support/tree_fixture.h"

namespace pin_test {

constexpr uint32_t DRIVE = 3;
constexpr uint32_t NO_ROOT_DRIVE = 9;
constexpr int CHAIN_DEPTH = 300;
constexpr uint64_t HUGE_FILE_BYTES = uint64_t{1} << 50;
inline const char* const REMOTE_URI = "https://h/x";

// "chain" followed by depth folders "c".
inline std::string chain_path(int depth) {
  std::string path = "chain";
  for (int i = 0; i < depth; ++i) path += "/c";
  return path;
}

inline TreeFixture pin_drive_tree() {
  TreeFixture tree;
  tree.file("hello_vemrafs.txt", "hello world")
      .file("docs/readme.md", "shared")
      .file("docs/notes.txt", "shared")
      .file("docs/deep/er/report", "report")
      .file("photos/cat.jpg", "a cat")
      .file(chain_path(CHAIN_DEPTH) + "/leaf", "leaf")
      .file("big/huge.bin", BlobId::create(BlobId::STORAGE_CLASS_MAIN, HUGE_FILE_BYTES, fixture_blob("huge").hash));
  return tree;
}

class PinDrive {
 public:
  PinDrive() : checkout_(DRIVE, pin_drive_tree(), REMOTE_URI) {
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READWRITE);
    Allocator allocator;
    DriveStateBuilder state(&allocator);
    state.set_drive_number(NO_ROOT_DRIVE).set_local_head(OBJECT_NONE).set_root_ino(0);
    EXPECT_TRUE(DriveDB::insert_drive(txn, state.finish()));
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
  }

  DriveDB* db() { return checkout_.db(); }
  uint64_t ino(const std::string& path) { return checkout_.ino(path); }

  // Writes the pins rows directly, as an earlier run would have left them.
  void store_pins(const std::vector<std::string>& paths) {
    std::vector<uint64_t> inos;
    for (const std::string& path : paths) inos.push_back(ino(path));
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READWRITE);
    for (uint64_t pinned : inos) EXPECT_TRUE(DriveDB::add_pin(txn, pinned)) << pinned;
    EXPECT_TRUE(DriveDB::txn_commit(&txn));
  }

  std::vector<uint64_t> pins() {
    DriveDB::Txn txn = DriveDB::txn_begin(db(), DriveDB::Txn::READONLY);
    Allocator allocator;
    DynamicArray<uint64_t> all(&allocator);
    EXPECT_EQ(DriveDB::get_all_pins(txn, &all), DriveDB::PinsRead::COMPLETE);
    DriveDB::txn_abort(&txn);
    return std::vector<uint64_t>(all.begin(), all.end());
  }

 private:
  DriveCheckout checkout_;
};

}  // namespace pin_test
