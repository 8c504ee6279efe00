// A drive checked out into a real database, the cache store initialised,
// the handle pool made and a MOUNTED-looking MountContext over the drive,
// for in-process tests of the file-system operations with fake requests.
//
// The tree: "dir/file" (a committed 300,000-byte blob), "a:b" (a name the
// mount shows escaped), "empty" (a file without content) and the folder
// "dir/sub".
//
// Thread safety: the test thread, as the main loop; operations may run on
// other threads while the test waits for them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "abstract/types/blob_id.h"
#include "abstract/model/derive.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "common/file_io/file_io.h"
#include "common/types/unsafe_name_warning_event.h"
#include "support/drive_checkout.h"
#include "support/fake_fuse_requests.h"
#include "support/scratch_directory.h"
#include "support/subdrive_spec_fixture.h"
#include "support/tree_fixture.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/node_handle.h"

inline constexpr uint32_t kOpsDrive = 7;
inline constexpr uint64_t kFileSize = 300000;

inline Hash ops_fill(uint8_t fill) {
  Hash hash;
  std::memset(hash.bytes, fill, sizeof hash.bytes);
  return hash;
}

inline BlobId committed_blob(uint64_t size, uint8_t fill) {
  return BlobId::create(BlobId::STORAGE_CLASS_MAIN, size, ops_fill(fill));
}

inline TreeFixture ops_tree() {
  return TreeFixture()
      .file("dir/file", committed_blob(kFileSize, 0xF1))
      .dir("dir/sub")
      .file("a:b", committed_blob(10, 0xAB))
      .file("empty", BLOB_NONE);
}

// The unsafe-name warnings (event 23) a listener of record_unsafe_name_warning
// received, each as "drive|op|basename|parent_path".
inline std::vector<std::string> g_unsafe_name_warnings;
inline void record_unsafe_name_warning(const UnsafeNameWarningEvent* event) {
  ASSERT_TRUE(UnsafeNameWarningEvent::is_valid(event, {event->record_size, reinterpret_cast<const unsigned char*>(event)}));
  std::string text = std::to_string(event->drive_number);
  for (const RelArray<char>& field : event->texts) text += "|" + std::string(to_string_view(field.get()));
  g_unsafe_name_warnings.push_back(text);
}

class MountOpsTest : public ::testing::Test {
 protected:
  explicit MountOpsTest(const TreeFixture& tree = ops_tree()) : checkout(kOpsDrive, tree), mount(kOpsDrive) {}

  void SetUp() override {
    global::db = checkout.db();
    global::machine_id = ops_fill(0x11);
    std::string meta = cache.file("meta"), data = cache.file("data");
    std::filesystem::create_directories(meta);
    std::filesystem::create_directories(data);
    ASSERT_TRUE(FileIO::init(OSPath{meta.size(), meta.data()}, OSPath{data.size(), data.data()}, ops_fill(0x11)));
    ASSERT_TRUE(handle_init_all());
    mount.root_ino = checkout.ino("");
    mount.fsid = 0xABCDEF;
    ASSERT_NE(mount.root_ino, 0u);
  }

  void TearDown() override {
    {
      OpenNodesLock lock(mount.open_nodes_mutex);
      handle_close_all(&mount, lock);
    }
    FileIO::shutdown();
    global::db = nullptr;
  }

  FakeFuseRequest request() { return FakeFuseRequest(&mount); }

  // -- What the operations changed, read from the database.
  // The child as the model shows it now, local patch included; 0: none.
  uint64_t child(uint64_t parent, const std::string& name) {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    uint64_t ino = 0;
    {
      DriveDBDelegate delegate(txn);
      if (derive_entry_ino(delegate, parent, str(name), &ino, false) != ModelResult::SUCCESS) ino = 0;
    }
    DriveDB::txn_abort(&txn);
    return ino;
  }
  // The drive record's bytes: local head and local patch included.
  std::string drive_record() {
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READONLY);
    AllocatorFixed<1024> copies;
    const DriveState* state = DriveDB::lookup_drive(txn, kOpsDrive, &copies);
    std::string bytes = state ? std::string(reinterpret_cast<const char*>(state), DriveState::size_of(state)) : "";
    DriveDB::txn_abort(&txn);
    return bytes;
  }
  // Makes the drive a sub-drive of the paths.
  void restrict_drive_to(const std::vector<std::string>& paths) {
    Allocator allocator;
    SubdriveSpec* spec = make_subdrive_spec(&allocator, paths);
    DriveDB::Txn txn = DriveDB::txn_begin(checkout.db(), DriveDB::Txn::READWRITE);
    const DriveState* state = DriveDB::lookup_drive(txn, kOpsDrive, &allocator);
    ASSERT_NE(state, nullptr);
    DriveStateBuilder builder(&allocator);
    builder.set_attribute(DriveState::ATTRIBUTE_SUBDRIVE_SPEC,
                          {SubdriveSpec::size_of(spec), reinterpret_cast<const unsigned char*>(spec)});
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.copy_rest_from(state).finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  ScratchDirectory cache;
  DriveCheckout checkout;
  FakeFuseRequests fake_requests;
  MountContext mount;
};
