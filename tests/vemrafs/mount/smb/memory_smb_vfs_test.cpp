// The in-memory file system the handler tests stand on: its late answers,
// injected failures and the file-system rules the handlers rely on.
#include "support/memory_smb_vfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Matches the sink callback that reads take. The context must point to a live std::string, since
// the cast is unchecked. Appending by explicit length keeps zero bytes in the data, and several
// calls would simply accumulate.
void memory_smb_vfs_append_to_string(void* context, const uint8_t* data, uint64_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
}

class MemorySmbVfsTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT macros need a function returning void. A failed open is therefore
  // recorded while the test carries on with whatever handle value came back, zero if nothing was
  // stored.
  uint64_t open(uint64_t node, bool write) {
    uint64_t handle = 0;
    EXPECT_EQ(vfs.open(node, write, false, &handle), SMB_VFS_OK);
    return handle;
  }

  // Must stay declared before file, whose initializer already calls into it. Members initialize in
  // declaration order, and GoogleTest builds a new fixture for each test, so handles, holds and
  // injected failures do not carry over.
  MemorySmbVfs vfs;
  uint64_t file = vfs.add_file(MemorySmbVfs::ROOT, "f", "0123456789");
};

TEST_F(MemorySmbVfsTest, HeldReadIsAnsweredPendingAndCompletedFromAnotherThread) {
  uint64_t handle = open(file, false);
  std::promise<MemorySmbVfs::Completion> completed;
  // The promise accepts one value; a second completion would make set_value throw. Copying the
  // answer into it lets the test inspect the result after the callback has returned.
  vfs.set_completion([&completed](const MemorySmbVfs::Completion& answer) { completed.set_value(answer); });
  vfs.hold_reads(true);

  SmbIoContext io;
  // The three ids differ so that an answer with swapped or dropped fields would fail the checks
  // below.
  io.conn = 7;
  io.message_id = 42;
  io.async_id = 3;
  std::string sunk;
  uint64_t count = 99;
  ASSERT_EQ(vfs.read(handle, 2, 4, memory_smb_vfs_append_to_string, &sunk, &count, io), SMB_VFS_PENDING);
  EXPECT_EQ(sunk, "");  // the sink is not called for a pending read
  EXPECT_EQ(vfs.pending_count(), 1u);

  std::thread completer([this] { EXPECT_EQ(vfs.complete_pending(), 1u); });
  // get() blocks until the callback has delivered the answer. The join that follows lets
  // complete_pending return before pending_count is checked, and a std::thread still joinable at
  // destruction would terminate the program.
  MemorySmbVfs::Completion answer = completed.get_future().get();
  completer.join();
  EXPECT_EQ(answer.op, SmbVfsOp::READ);
  EXPECT_EQ(answer.status, SMB_VFS_OK);
  EXPECT_EQ(answer.io.conn, 7u);
  EXPECT_EQ(answer.io.message_id, 42u);
  EXPECT_EQ(answer.io.async_id, 3u);
  EXPECT_EQ(answer.count, 4u);
  EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), "2345");
  EXPECT_EQ(vfs.pending_count(), 0u);
}

TEST_F(MemorySmbVfsTest, HeldWriteLandsOnlyWhenCompleted) {
  uint64_t handle = open(file, true);
  std::vector<MemorySmbVfs::Completion> answers;
  vfs.set_completion([&answers](const MemorySmbVfs::Completion& answer) { answers.push_back(answer); });
  vfs.hold_writes(true);
  const uint8_t bytes[] = {'a', 'b'};
  uint64_t count = 0;
  ASSERT_EQ(vfs.write(handle, 12, bytes, 2, &count, SmbIoContext{}), SMB_VFS_PENDING);
  // The held write has been accepted but must not yet show in the content.
  EXPECT_EQ(vfs.content(file), "0123456789");
  EXPECT_EQ(vfs.complete_pending(), 1u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, SMB_VFS_OK);
  EXPECT_EQ(answers[0].count, 2u);
  // Writing two bytes at offset 12 of a ten-byte file leaves a zero-filled gap at offsets 10 and
  // 11, so the size is 10 + 2 + 2 = 14. The explicit length is needed because a plain C string
  // would end at the first zero.
  EXPECT_EQ(vfs.content(file), std::string("0123456789\0\0ab", 14));
}

TEST_F(MemorySmbVfsTest, BlockingReadWaitsForTheCompletion) {
  uint64_t handle = open(file, false);
  vfs.hold_reads(true);
  std::string sunk;
  uint64_t count = 0;
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    EXPECT_EQ(vfs.read_blocking(handle, 8, 10, memory_smb_vfs_append_to_string, &sunk, &count), SMB_VFS_OK);
    returned = true;
  });
  while (vfs.pending_count() == 0) std::this_thread::yield();
  // The loop above has seen the read queued, and nothing completes it before the next line, so the
  // reader must still be blocked here. The flag is atomic because both threads touch it.
  EXPECT_FALSE(returned);
  EXPECT_EQ(vfs.complete_pending(), 1u);
  reader.join();
  // Ten bytes were asked for at offset 8, but only two remain before the end, so the read is short
  // and still succeeds.
  EXPECT_EQ(sunk, "89");
  EXPECT_EQ(count, 2u);
}

TEST_F(MemorySmbVfsTest, InjectedFailuresCountDownOrPersist) {
  vfs.fail(SmbVfsOp::LOOKUP, SMB_VFS_IO_ERROR, 2);
  for (SmbVfsStatus expected : {SMB_VFS_IO_ERROR, SMB_VFS_IO_ERROR, SMB_VFS_OK}) {
    EXPECT_EQ(vfs.lookup(MemorySmbVfs::ROOT, str("f"), nullptr, nullptr), expected);
  }
  // Calls that fail by injection are counted too: two failures plus one success.
  EXPECT_EQ(vfs.calls(SmbVfsOp::LOOKUP), 3u);

  vfs.fail(SmbVfsOp::READ, SMB_VFS_ACCESS_DENIED, UINT32_MAX);
  uint64_t handle = open(file, false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vfs.read(handle, 0, 1, nullptr, nullptr, nullptr, SmbIoContext{}), SMB_VFS_ACCESS_DENIED);
  }
  // Setting the status back to OK ends the persistent failure, and the same handle works again.
  vfs.fail(SmbVfsOp::READ, SMB_VFS_OK, 0);
  EXPECT_EQ(vfs.read(handle, 0, 1, nullptr, nullptr, nullptr, SmbIoContext{}), SMB_VFS_OK);
}

TEST_F(MemorySmbVfsTest, HandlesAreCheckedAndNeverReused) {
  uint64_t first = open(file, false);
  EXPECT_EQ(vfs.release(first, false), SMB_VFS_OK);
  EXPECT_EQ(vfs.release(first, false), SMB_VFS_INVALID);
  EXPECT_EQ(vfs.release(12345, false), SMB_VFS_INVALID);
  EXPECT_EQ(vfs.read(first, 0, 1, nullptr, nullptr, nullptr, SmbIoContext{}), SMB_VFS_INVALID);
  uint64_t second = open(file, false);
  // A fresh number keeps a stale handle from reaching a later open of the same file.
  EXPECT_NE(second, first);
  // Writing needs a handle opened for writing.
  const uint8_t bytes[] = {'x'};
  EXPECT_EQ(vfs.write(second, 0, bytes, 1, nullptr, SmbIoContext{}), SMB_VFS_ACCESS_DENIED);
}

TEST_F(MemorySmbVfsTest, CreatingAFileLeavesNoHandleOpen) {
  uint64_t node = 0;
  FsccFileInfo info;
  ASSERT_EQ(vfs.create(MemorySmbVfs::ROOT, str("new"), false, &node, &info), SMB_VFS_OK);
  EXPECT_EQ(info.file_id, node);
  EXPECT_EQ(vfs.open_handles(), 0u);
  EXPECT_EQ(vfs.create(MemorySmbVfs::ROOT, str("new"), true, nullptr, nullptr), SMB_VFS_EXISTS);
  EXPECT_EQ(vfs.create(file, str("x"), false, nullptr, nullptr), SMB_VFS_NOT_DIRECTORY);
  EXPECT_EQ(vfs.create(MemorySmbVfs::ROOT, str(".."), true, nullptr, nullptr), SMB_VFS_INVALID);
}

TEST_F(MemorySmbVfsTest, CloseStampsTheWriteTimeUnlessAskedToKeepIt) {
  constexpr uint64_t LATER = MemorySmbVfs::DEFAULT_TIME + 10'000'000;
  const uint8_t bytes[] = {'x'};
  for (bool keep_mtime : {false, true}) {
    SCOPED_TRACE(keep_mtime);
    vfs.set_time(MemorySmbVfs::DEFAULT_TIME);
    SmbSetAttrs attrs;
    attrs.valid = SMB_SETATTR_LAST_WRITE_TIME;
    // The value 5 differs from both clock settings, so the final check can tell a kept time from a
    // stamped one. It is set again on each pass because the first pass ends with LATER stored.
    attrs.last_write_time = 5;
    ASSERT_EQ(vfs.setattr(file, attrs), SMB_VFS_OK);
    uint64_t handle = open(file, true);
    ASSERT_EQ(vfs.write(handle, 0, bytes, 1, nullptr, SmbIoContext{}), SMB_VFS_OK);
    vfs.set_time(LATER);
    ASSERT_EQ(vfs.release(handle, keep_mtime), SMB_VFS_OK);
    FsccFileInfo info;
    ASSERT_EQ(vfs.getattr(file, &info), SMB_VFS_OK);
    // With keep_mtime the result is still 5 even after a write, so the write alone does not change
    // the reported time; the release does.
    EXPECT_EQ(info.last_write_time, keep_mtime ? 5u : LATER);
  }
}

TEST_F(MemorySmbVfsTest, RemoveAndRenameFollowTheFileSystemRules) {
  uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "d");
  uint64_t inner = vfs.add_directory(dir, "inner");
  vfs.add_file(inner, "x");
  EXPECT_EQ(vfs.remove(MemorySmbVfs::ROOT, str("d"), true), SMB_VFS_NOT_EMPTY);
  // Moving d below its own descendant would cut the subtree off from the root in a cycle.
  EXPECT_EQ(vfs.rename(MemorySmbVfs::ROOT, str("d"), inner, str("d2")), SMB_VFS_INVALID);
  EXPECT_EQ(vfs.rename(MemorySmbVfs::ROOT, str("f"), MemorySmbVfs::ROOT, str("d")), SMB_VFS_IS_DIRECTORY);
  EXPECT_EQ(vfs.rename(MemorySmbVfs::ROOT, str("missing"), dir, str("y")), SMB_VFS_NOT_FOUND);

  ASSERT_EQ(vfs.rename(MemorySmbVfs::ROOT, str("f"), dir, str("g")), SMB_VFS_OK);
  // The rename keeps the node id, so ids held from before it stay usable; node_at gives 0 for a
  // path that no longer exists.
  EXPECT_EQ(vfs.node_at("d/g"), file);
  EXPECT_EQ(vfs.node_at("f"), 0u);

  // A file removed while open stays readable through its handle.
  uint64_t handle = open(file, false);
  ASSERT_EQ(vfs.remove(dir, str("g"), false), SMB_VFS_OK);
  std::string sunk;
  EXPECT_EQ(vfs.read(handle, 0, 3, memory_smb_vfs_append_to_string, &sunk, nullptr, SmbIoContext{}), SMB_VFS_OK);
  EXPECT_EQ(sunk, "012");
  EXPECT_EQ(vfs.release(handle, false), SMB_VFS_OK);
  // Once the last handle is released, the removed node is gone.
  EXPECT_EQ(vfs.getattr(file, nullptr), SMB_VFS_NOT_FOUND);
}

TEST_F(MemorySmbVfsTest, ListingCarriesStoredAttributesAndNoDots) {
  // The stored attribute is a four-byte little-endian number, so these bytes read back as 0x22.
  const uint8_t dos[] = {0x22, 0, 0, 0};
  ASSERT_EQ(vfs.setxattr(file, str("dev.vemrafs.smb-dosattr"), {4, dos}), SMB_VFS_OK);
  std::vector<uint8_t> fork(300, 1);
  ASSERT_EQ(vfs.setxattr(file, str("com.apple.ResourceFork"), {fork.size(), fork.data()}), SMB_VFS_OK);
  uint64_t dir = vfs.add_directory(MemorySmbVfs::ROOT, "d");

  std::vector<SmbDirEntry> entries;
  ASSERT_EQ(vfs.list(MemorySmbVfs::ROOT, &entries), SMB_VFS_OK);
  ASSERT_EQ(entries.size(), 2u);
  // The directory comes first although f was added earlier, so the listing does not follow
  // creation order.
  EXPECT_EQ(entries[0].name, "d");
  EXPECT_EQ(entries[0].ino, dir);
  EXPECT_EQ(entries[0].info.directory, 1);
  EXPECT_EQ(entries[0].has_dos_attributes, 0);
  EXPECT_EQ(entries[1].name, "f");
  EXPECT_EQ(entries[1].info.end_of_file, 10u);
  EXPECT_EQ(entries[1].has_dos_attributes, 1);
  EXPECT_EQ(entries[1].dos_attributes, 0x22u);
  EXPECT_EQ(entries[1].resource_fork_size, 300u);
  EXPECT_EQ(vfs.list(file, &entries), SMB_VFS_NOT_DIRECTORY);
}

}  // namespace
