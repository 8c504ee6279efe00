// The mount fixture for reads and the asynchronous requests behind them:
// the ops tree plus files of 100 MiB ("big") and 256 MiB ("huge"), none of
// whose bytes are cached at first. The test plays the downloader: it
// collects every READ_REQUEST_START, puts "downloaded" pages into cache
// files (fetch) and hands status changes to the mount's listener
// (answer). The wall clock of the requests is the test's (now_ms).
//
// Thread safety: the test thread, as the main loop; reads may run on
// other threads.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "common/event_emitter.h"
#include "common/http2/http_config.h"
#include "support/main_loop_pump.h"
#include "vemrafs/drive/drive_offline.h"
#include "vemrafs/mount/async_request.h"
#include "vemrafs/mount/fuse_ops_read.h"
#include "vemrafs/mount/mount_ops_fixture.h"
#include "vemrafs/network/read_request.h"

inline constexpr uint64_t kBigSize = 100 * 1048576;
inline constexpr uint64_t kHugeSize = 256 * 1048576;
inline constexpr int64_t kStartMs = 1'700'000'000'000;

inline TreeFixture async_read_tree() {
  return ops_tree().file("big", committed_blob(kBigSize, 0xB1)).file("huge", committed_blob(kHugeSize, 0xB2));
}

// The byte at offset of every "downloaded" file.
inline uint8_t content_at(uint64_t offset) { return static_cast<uint8_t>((offset * 131 + offset / 16384) & 0xFF); }
inline std::string content(uint64_t offset, uint64_t end) {
  std::string bytes;
  for (uint64_t i = offset; i < end; ++i) bytes.push_back(static_cast<char>(content_at(i)));
  return bytes;
}

class AsyncReadTest : public MountOpsTest {
 protected:
  explicit AsyncReadTest(const TreeFixture& tree = async_read_tree()) : MountOpsTest(tree) {}

  void SetUp() override {
    MountOpsTest::SetUp();
    now_ms = kStartMs;
    async_request_clock = [] { return now_ms; };
    started().clear();
    start_listener = ReadRequestStartEmitter::add_listener(&on_start);
  }

  void TearDown() override {
    ReadRequestStartEmitter::remove_listener(start_listener);
    async_request_clock = async_request_clock_default;
    g_http_config.fuse_read_error_timeout_ms = 360000;
    g_http_config.fuse_read_offline_grace_ms = 15000;
    drive_offline_clear();
    MountOpsTest::TearDown();
    // The read-ahead cancels of the closed handles are queued for the main
    // loop: they must not reach the next test.
    pump_main_loop_for(std::chrono::milliseconds(20));
  }

  // Opens a handle over path's committed blob (or none) and returns its
  // fh; the fh of the open handle when there is one.
  uint64_t open_file(const std::string& path, bool with_cache_file = true) {
    {
      OpenNodesLock lock(mount.open_nodes_mutex);
      auto open = mount.open_nodes.find(checkout.ino(path));
      if (open != mount.open_nodes.end()) return handle_get_id(open->second);
    }
    CacheFileRef ref;
    if (with_cache_file) {
      EXPECT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob_of(path), &ref), FileIOResult::SUCCESS);
    }
    OpenNodesLock lock(mount.open_nodes_mutex);
    NodeHandle* handle = handle_new(&mount, checkout.ino(path), std::move(ref), lock);
    return handle_get_id(handle);
  }
  NodeHandle* handle_of(const std::string& path) {
    OpenNodesLock lock(mount.open_nodes_mutex);
    return mount.open_nodes.at(checkout.ino(path));
  }
  BlobId blob_of(const std::string& path) {
    if (path == "big") return committed_blob(kBigSize, 0xB1);
    if (path == "huge") return committed_blob(kHugeSize, 0xB2);
    return committed_blob(kFileSize, 0xF1);  // dir/file
  }

  // Makes the pages of [offset, end) of blob present, as a download would.
  void fetch(const BlobId& blob, uint64_t offset, uint64_t end) {
    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &ref), FileIOResult::SUCCESS);
    CacheFileLock lock = FileIO::acquire(ref);
    uint64_t size = FileIO::get_file_size(lock);
    for (uint64_t page = offset / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE; page < end; page += CACHE_PAGE_SIZE) {
      uint64_t page_end = std::min(page + CACHE_PAGE_SIZE, size);
      std::string page_bytes = content(page, page_end);
      uint8_t state = 0;
      ASSERT_EQ(FileIO::write_page(lock, page, page_end, reinterpret_cast<const uint8_t*>(page_bytes.data()),
                                   PAGE_WRITE_FETCHED, &state),
                FileIOResult::SUCCESS);
    }
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }

  // Reads through the operation with fh.
  void read(FakeFuseRequest& request, uint64_t fh, const std::string& path, size_t size, off_t offset) {
    struct fuse_file_info info {};
    info.fh = fh;
    fuse_op_read(request.req(), checkout.ino(path), size, offset, &info);
  }

  // Waits until count read requests were started in all.
  bool wait_started(size_t count) {
    return pump_main_loop_until([&] { return started().size() >= count; });
  }
  // Hands the request with a new status to the mount, as the downloader.
  void answer(ReadRequest request, RequestStatus status) {
    request.status = status;
    mount.on_read_request_change(request);
  }

  static std::vector<ReadRequest>& started() {
    static std::vector<ReadRequest> requests;
    return requests;
  }
  static void on_start(const ReadRequest& request) { started().push_back(request); }

  static inline int64_t now_ms = kStartMs;
  int start_listener = 0;
};
