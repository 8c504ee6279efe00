// The mount-operations fixture with what tests of writing need: handles
// opened as the FUSE open would, the committed blobs cached (all but
// "dir/cold.bin", which no cache holds), short read-write transactions around the handle
// functions, and readers for drafts, the local patch, attributes and
// directory listings. The wall clock of the model is fixed at kNow (flush
// stamps) and kEarlier (inode stamps of added patches); the device flush
// of fsync can be replaced.
//
// The tree is the one of MountOpsTest plus "dir/report.pdf" (a committed
// 20,000-byte blob), "dir/cold.bin" (a committed 1 MiB blob) and a
// fingerprint on "dir/file".
//
// Thread safety: the test thread, as the main loop; FUSE operations may run
// on other threads while the test waits for them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "abstract/model/derive.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/model/local_head.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/inode.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "common/file_io/file_io.h"
#include "vemrafs/mount/mount_ops_fixture.h"
#include "vemrafs/mount/node_handle_write.h"

inline constexpr int64_t kNow = 1'700'000'000'000;
inline constexpr int64_t kEarlier = 1'600'000'000'000;
inline constexpr uint64_t kReportSize = 20000;
inline constexpr uint64_t kColdSize = 1048576;

inline TreeFixture writable_tree() {
  return ops_tree()
      .file("dir/report.pdf", committed_blob(kReportSize, 0xD0))
      .file("dir/cold.bin", committed_blob(kColdSize, 0xC0))
      .xattr("dir/file", "dev.vemrafs.fingerprint", "fingerprint of the committed content");
}

class WritableHandleTest : public MountOpsTest {
 protected:
  WritableHandleTest() : MountOpsTest(writable_tree()) {}

  void SetUp() override {
    MountOpsTest::SetUp();
    file_tree_ops_clock = [] { return kNow; };
    local_head_clock = [] { return kEarlier; };
    cache_committed(0, kFileSize);
    cache_committed(0, kReportSize, committed_blob(kReportSize, 0xD0));
    cache_committed(0, 10, committed_blob(10, 0xAB));
  }
  void TearDown() override {
    handle_sync_cache_file = handle_sync_cache_file_default;
    file_tree_ops_clock = file_tree_ops_clock_default;
    local_head_clock = local_head_clock_default;
    MountOpsTest::TearDown();
  }

  // The byte at offset of the committed content the tests cache.
  static uint8_t committed_byte(uint64_t offset) { return static_cast<uint8_t>(offset * 7 + offset / 16384); }

  // Caches [offset_min, offset_max) of a committed blob, by default the one
  // of "dir/file" (whole pages, the last one may be the file's partial
  // last page), with committed_byte.
  void cache_committed(uint64_t offset_min, uint64_t offset_max, const BlobId& blob = committed_blob(kFileSize, 0xF1)) {
    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &ref), FileIOResult::SUCCESS);
    std::vector<uint8_t> bytes(offset_max - offset_min);
    for (uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = committed_byte(offset_min + i);
    CacheFileLock lock = FileIO::acquire(ref);
    EXPECT_EQ(FileIO::write_pages(lock, offset_min, offset_max, bytes.data(), PAGE_WRITE_FETCHED),
              FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }

  // The handle of the inode at path as the FUSE open makes it: a plain
  // reference to its blob's cache file (none for a file without content),
  // its origin recorded; a further open of an open inode counts up.
  NodeHandle* open_path(const std::string& path) {
    uint64_t ino = checkout.ino(path);
    EXPECT_NE(ino, 0u) << path;
    return open_blob(ino, checkout.file_blob(ino));
  }
  NodeHandle* open_blob(uint64_t ino, const BlobId& blob) {
    CacheFileRef ref;
    if (!BlobId::equal(blob, BLOB_NONE)) {
      EXPECT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &ref), FileIOResult::SUCCESS);
    }
    OpenNodesLock lock(mount.open_nodes_mutex);
    auto it = mount.open_nodes.find(ino);
    if (it != mount.open_nodes.end()) {
      if (ref) FileIO::unref(&ref, FileIO::NO_LOCK);
      ++it->second->open_count;
      return it->second;
    }
    NodeHandle* handle = handle_new(&mount, ino, std::move(ref), lock);
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    handle_record_origin(txn, handle);
    DriveDB::txn_abort(&txn);
    return handle;
  }

  // Runs step in a read-write transaction, committed when it returns true.
  template <typename Step>
  bool in_write_txn(Step step) {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
    bool done = step(txn) && DriveDB::txn_commit(&txn);
    DriveDB::txn_abort(&txn);
    return done;
  }
  bool make_writable(NodeHandle* handle) {
    HandleWritable pending;
    bool made = in_write_txn([&](DriveDB::Txn txn) { return handle_make_writable(&mount, txn, handle, &pending); });
    handle_writable_finish(&mount, handle, &pending, made);
    return made;
  }
  bool flush(NodeHandle* handle, HandleFlushSync sync = HANDLE_FLUSH_NO_SYNC,
             HandleFlushMtime mtime = HANDLE_FLUSH_STAMP_MTIME) {
    return in_write_txn([&](DriveDB::Txn txn) { return handle_flush(&mount, txn, handle, sync, mtime); });
  }
  bool close(NodeHandle* handle, HandleFlushMtime mtime = HANDLE_FLUSH_STAMP_MTIME) {
    return handle_close_and_commit(&mount, &handle, mtime);
  }

  // Writes into the handle's mutable cache file as a write does.
  void write(NodeHandle* handle, uint64_t offset, const std::string& bytes) {
    CacheFileRef ref = handle_ref(handle);
    ASSERT_TRUE(ref && FileIO::is_mutable_ref(ref));
    CacheFileLock lock = FileIO::acquire(ref);
    EXPECT_EQ(FileIO::write(lock, offset, offset + bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data())),
              FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    handle->dirty = true;
  }

  CacheFileRef handle_ref(NodeHandle* handle) { return handle_load_cache_file_ref(handle); }
  bool is_writable(NodeHandle* handle) {
    std::lock_guard<std::mutex> lock(handle->mutex);
    return handle->cache_file && handle->cache_file.is_mutable_ref;
  }
  BlobId handle_blob(NodeHandle* handle) {
    std::lock_guard<std::mutex> lock(handle->mutex);
    return handle->cache_file ? FileIO::get_blob_id(handle->cache_file) : BLOB_NONE;
  }
  // The size and bytes [offset, offset + count) of the handle's cache file.
  uint64_t handle_size(NodeHandle* handle) {
    CacheFileRef ref = handle_ref(handle);
    CacheFileLock lock = FileIO::acquire(ref);
    uint64_t size = FileIO::get_file_size(lock);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    return size;
  }
  std::string handle_bytes(NodeHandle* handle, uint64_t offset, uint64_t count) {
    CacheFileRef ref = handle_ref(handle);
    std::string out(count, '\0');
    uint64_t read = 0;
    CacheFileLock lock = FileIO::acquire(ref);
    EXPECT_EQ(FileIO::read(lock, offset, offset + count, reinterpret_cast<uint8_t*>(out.data()), &read),
              FileIOResult::SUCCESS);
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    out.resize(read);
    return out;
  }
  // The parent the draft's meta file names.
  BlobId parent_of(const BlobId& draft) {
    BlobId parent{};
    EXPECT_TRUE(FileIO::peek_meta_data(draft, nullptr, nullptr, nullptr, nullptr, &parent, nullptr, nullptr));
    return parent;
  }

  // The stored draft: flags and size; found false when there is none.
  struct DraftState {
    bool found = false;
    uint8_t flags = 0;
    uint64_t file_size = 0;
  };
  DraftState draft_state(const BlobId& id) {
    std::vector<uint64_t> copy = checkout.draft(id);
    if (copy.empty()) return {};
    auto* draft = reinterpret_cast<const BlobDraft*>(copy.data());
    return {true, BlobDraft::flags_of(draft), draft->file_size};
  }
  void set_draft_flags(const BlobId& id, uint8_t flags) {
    std::vector<uint64_t> copy = checkout.draft(id);
    ASSERT_FALSE(copy.empty());
    auto* draft = reinterpret_cast<BlobDraft*>(copy.data());
    BlobDraft::set_flags_of(draft, flags);
    checkout.put_draft(id, draft);
  }
  // Every blob draft stored.
  size_t draft_count() {
    size_t count = 0;
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    Allocator copies;
    DriveDB::BlobIterator it = DriveDB::iterate_blobs(txn, &copies);
    while (it.next() == DriveDB::BlobIterator::POSITIONED) count += it.is_draft() ? 1 : 0;
    DriveDB::txn_abort(&txn);
    return count;
  }
  // The files of this machine's drafts on disk (data and meta files).
  size_t draft_files_on_disk() {
    AllocatorFixed<1024> names;
    const BlobId any = BlobId::create_random(global::machine_id);
    std::set<std::filesystem::path> dirs;
    for (OSPath file : {FileIO::get_meta_filename(&names, any), FileIO::get_data_filename(&names, any)}) {
      dirs.insert(std::filesystem::path(std::string(file.data, file.size)).parent_path());
    }
    size_t count = 0;
    for (const auto& dir : dirs) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(dir, error)) count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
  }
  bool has_local_patch() {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    bool has = false;
    {
      DriveDBDelegate delegate(txn);
      has = delegate.local_patch(kOpsDrive) != nullptr;
    }
    DriveDB::txn_abort(&txn);
    return has;
  }
  DeriveAttributes attributes(uint64_t ino) {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    DeriveAttributes out{};
    {
      DriveDBDelegate delegate(txn);
      EXPECT_EQ(derive_attributes(delegate, ino, &out, Attr::ALL), ModelResult::SUCCESS);
    }
    DriveDB::txn_abort(&txn);
    return out;
  }
  // The child of a directory as the mount shows it (local patch and
  // nosync entries included); 0 when there is none.
  uint64_t child_ino(uint64_t dir_ino, const std::string& name) {
    uint64_t ino = 0;
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    {
      DriveDBDelegate delegate(txn);
      if (derive_entry_ino(delegate, dir_ino, {name.size(), name.data()}, &ino, false) != ModelResult::SUCCESS) ino = 0;
    }
    DriveDB::txn_abort(&txn);
    return ino;
  }
  // The names the directory shows, local patch and nosync entries
  // included; none when it cannot be listed.
  std::vector<std::string> listing(uint64_t dir_ino) {
    struct Unbounded final : EstimateDirentrySize {
      uint64_t estimate_direntry_size(ConstArray<char>) override { return 0; }
    } estimate;
    std::vector<std::string> names;
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      DeriveEntryList entries;
      if (derive_entries(delegate, dir_ino, 0, SIZE_MAX, &allocator, &estimate, &entries, false) ==
          ModelResult::SUCCESS) {
        for (const auto& entry : entries) names.emplace_back(entry.first.name.data, entry.first.name.size);
      }
    }
    DriveDB::txn_abort(&txn);
    return names;
  }

  // The unlink of the entry name of directory dir as this machine makes it
  // (a patch of the local patch, committed); the file's attributes as they
  // were before it.
  DeriveAttributes unlink_here(uint64_t dir, const std::string& name) {
    const uint64_t ino = child_ino(dir, name);
    const DeriveAttributes before = attributes(ino);
    EXPECT_TRUE(in_write_txn([&](DriveDB::Txn txn) {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Patch patch{};
      return file_tree_op_unlink(delegate, &allocator, dir, {name.size(), name.data()}, &patch) ==
             ModelResult::SUCCESS;
    }));
    return before;
  }
  // The inodes of the drive's view (local patch included) that show blob.
  size_t inodes_showing(const BlobId& blob) {
    DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
    size_t count = 0;
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      count = BlobRelations::all_ino_refs_for_blob(delegate, &allocator, blob).size;
    }
    DriveDB::txn_abort(&txn);
    return count;
  }

  // What a remote deletion leaves of the inode: a record outside the tree
  // (no parent) flagged unlinked.
  void unlink_remotely(uint64_t ino) {
    ASSERT_TRUE(in_write_txn([&](DriveDB::Txn txn) {
      Allocator copies;
      const INode* inode = DriveDB::lookup_inode(txn, ino, &copies);
      if (inode == nullptr) return false;
      uint32_t size = INode::size_of(inode);
      std::vector<uint64_t> buffer((size + 7) / 8);
      auto* copy = reinterpret_cast<INode*>(buffer.data());
      std::memcpy(copy, inode, size);
      copy->parent_ino = 0;
      INode::set_header(copy, INode::flags(copy) | INode::FLAG_UNLINKED, size);
      return DriveDB::insert_inode(txn, copy);
    }));
  }
};
