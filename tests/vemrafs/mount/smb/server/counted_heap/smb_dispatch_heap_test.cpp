// The hit path touches no heap: once a connection has served a few frames,
// ECHO and READs answered from the cache (the drive adapter over a FUSE
// read that replies at once) go through handle_frame without one heap
// allocation, whether the read's data is sent beside the response or
// copied into it, and whether the read replies from memory or from a file
// (whose bytes the adapter holds until the read returned).
//
// Two counters watch the test's thread: this program's own global operator
// new and delete, which count every allocation of the standard containers
// and of new itself, and the profiler's per-thread count of the heap blocks
// the arena allocators take. The replacement is why the test is a program
// of its own: it reaches no other test. It forwards to malloc and free, so
// the sanitizers still see every block.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/profiler.h"
#include "vemrafs/mount/mount.h"
#include "vemrafs/mount/smb/fuse_ops_vfs.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_io_frames.h"
#include "vemrafs/mount/smb/server/smb_test_connection.h"
#include "vemrafs/mount/smb/smb_fuse_calls.h"
#include "vemrafs/mount/smb_calls.h"

namespace {

// Allocations through operator new on threads that opted in.
std::atomic<uint64_t> g_news{0};
thread_local bool t_counting = false;

void note_new() {
  if (t_counting) g_news.fetch_add(1, std::memory_order_relaxed);
}

void* counted_alloc(std::size_t n) {
  note_new();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* counted_aligned_alloc(std::size_t n, std::align_val_t alignment) {
  note_new();
  void* p = nullptr;
  std::size_t align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) align = sizeof(void*);
  if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  note_new();
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  note_new();
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned_alloc(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

constexpr uint64_t CONN = 77;
constexpr uint64_t SESSION = 0x6611;
constexpr uint32_t TREE = 5;
constexpr uint64_t FILE_ID = 1;
constexpr uint64_t FILE_INO = 2;
constexpr uint64_t FILE_SIZE = 1 << 20;
constexpr uint32_t READ_DATA = 0x1;

constexpr int WARM_UP_FRAMES = 32;
constexpr int COUNTED_FRAMES = 10000;

// The cached file: every read replies at once from these bytes.
std::vector<uint8_t>& file_bytes() {
  static std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(FILE_SIZE);
    for (uint64_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
  }();
  return bytes;
}

// With a descriptor, reads reply from that file, which holds the same
// bytes, as the drive's reads of a cached file do; -1: from memory.
int g_reply_fd = -1;

FuseOpsVfsOps cached_ops() {
  FuseOpsVfsOps ops{};
  ops.open = [](fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    if (ino != FILE_INO) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    fi->fh = 9;
    fuse_reply_open(req, fi);
  };
  ops.read = [](fuse_req_t req, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info*) {
    uint64_t at = static_cast<uint64_t>(offset);
    uint64_t n = at >= FILE_SIZE ? 0 : std::min<uint64_t>(size, FILE_SIZE - at);
    if (g_reply_fd >= 0) {
      struct fuse_bufvec bytes {};
      bytes.count = 1;
      bytes.buf[0].size = n;
      bytes.buf[0].flags = static_cast<enum fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
      bytes.buf[0].fd = g_reply_fd;
      bytes.buf[0].pos = offset;
      fuse_reply_data(req, &bytes, static_cast<enum fuse_buf_copy_flags>(0));
      return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(file_bytes().data() + at), n);
  };
  ops.release_ex = [](fuse_req_t req, fuse_ino_t, struct fuse_file_info*, bool) { fuse_reply_err(req, 0); };
  return ops;
}

// Heap blocks the arena allocators took on this thread while the profiler
// recorded it.
uint64_t arena_heap_blocks() {
  Profiler::ThreadState* state = Profiler::thread_state;
  if (state == nullptr) return 0;
  uint64_t total = state->alloc_count.load();
  for (long long count : state->depth_alloc_count) total += static_cast<uint64_t>(count);
  return total;
}

struct FrameCase {
  const char* name;
  std::vector<TestRequest> requests;
  // What the frame is answered with: bytes of the answer frame, or of the
  // data sent beside a lone read's response.
  uint64_t answer_at_least;
  uint64_t sent_beside;
};

class SmbDispatchHeapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Profiler::init();
    Profiler::set_active(true);
    profiler_thread_begin("heap test");
  }
  static void TearDownTestSuite() {
    profiler_thread_end();
    Profiler::deinit();
  }

  void SetUp() override {
    former_driver = MountContext::driver.load();
    smb_calls_install(&smb_fuse_calls());
    MountContext::driver = MountContext::DRIVER_SMB;
    smb_fuse_allow_blocked_waiters();
    file_bytes();

    test_log_in(&conn, CONN, SESSION, {TREE}, &vfs);
    conn.credit_balance = conn.config.credit_window;
    conn.router = &router;
    conn.send_pair = [this](const uint8_t*, size_t head_length, const uint8_t*, size_t tail_length) {
      sent_heads += head_length;
      sent_tails += tail_length;
      ++sent_pairs;
      return true;
    };

    SmbOpenFile record;
    record.node = FILE_INO;
    record.tree_id = TREE;
    record.parent = 1;
    record.name = "cached.bin";
    record.path = "cached.bin";
    record.access = READ_DATA;
    record.session_id = SESSION;
    record.file_id = FILE_ID;
    record.vfs = &vfs;
    record.info.end_of_file = FILE_SIZE;
    ASSERT_EQ(vfs.open(FILE_INO, false, false, &record.handle), SMB_VFS_OK);
    record.has_handle = true;
    conn.opens[FILE_ID] = std::move(record);
  }

  void TearDown() override {
    conn.opens.clear();
    MountContext::driver = former_driver;
    smb_calls_install(nullptr);
  }

  TestRequest read(uint32_t length, uint64_t offset = 0) {
    TestRequest r;
    r.command = SMB2_READ;
    r.session_id = SESSION;
    r.tree_id = TREE;
    r.body = io_read_body(FILE_ID, offset, length);
    // As a client pays: a credit for every 64 KiB the read moves.
    r.credit_charge = static_cast<uint16_t>(std::max<uint64_t>(1, (length + 65535) / 65536));
    r.credit_request = r.credit_charge;
    return r;
  }
  TestRequest echo() {
    TestRequest r;
    r.session_id = SESSION;
    return r;
  }

  // Runs the frame `frames` times with fresh message ids; false as soon as
  // the connection wants to close.
  bool run(std::vector<uint8_t>* frame, const std::vector<uint64_t>& message_offsets, int frames,
           std::vector<uint8_t>* answer) {
    for (int i = 0; i < frames; ++i) {
      for (uint64_t at : message_offsets) test_put(frame, at + 24, next_message++, 8);
      if (!conn.handle_frame(frame->data(), frame->size(), answer)) return false;
    }
    return true;
  }

  int former_driver = 0;
  SmbFuseSession session;
  FuseOpsVfs vfs{&session, "cached", cached_ops()};
  SmbAsyncRouter router;
  SmbConnection conn;
  uint64_t next_message = 1;
  uint64_t sent_pairs = 0;
  uint64_t sent_heads = 0;
  uint64_t sent_tails = 0;
};

TEST_F(SmbDispatchHeapTest, TheCountersSeeAnAllocation) {
  // Without this the other test could pass by counting nothing.
  uint64_t news = g_news.load();
  uint64_t blocks = arena_heap_blocks();
  t_counting = true;
  auto* kept = new int(7);
  t_counting = false;
  AllocatorFixed<64> small;
  ASSERT_NE(small.alloc(4096), nullptr);
  EXPECT_EQ(g_news.load() - news, 1u);
  EXPECT_GE(arena_heap_blocks() - blocks, 1u);
  delete kept;
}

TEST_F(SmbDispatchHeapTest, EchoAndCachedReadFramesTakeNothingFromTheHeap) {
  const uint32_t SMALL = 4096;
  const uint32_t LARGE = 1 << 20;
  std::vector<FrameCase> cases = {
      {"echo", {echo()}, SMB2_HEADER_SIZE + 4, 0},
      {"lone small read, data sent beside", {read(SMALL)}, 0, SMALL},
      {"lone 1 MiB read, data sent beside", {read(LARGE)}, 0, LARGE},
      {"read and echo, data copied", {read(SMALL, 4096), echo()}, SMALL, 0},
      {"1 MiB read and echo, data copied", {read(LARGE), echo()}, LARGE, 0},
      {"two reads and an echo", {read(SMALL), read(65536, 8192), echo()}, SMALL + 65536, 0},
  };
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(file_bytes().data(), 1, FILE_SIZE, file), FILE_SIZE);
  ASSERT_EQ(std::fflush(file), 0);
  for (int reply_fd : {-1, fileno(file)}) {
    g_reply_fd = reply_fd;
    std::vector<uint8_t> answer;
    for (const FrameCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (g_reply_fd >= 0 ? ", from a file" : ""));
      std::vector<uint8_t> frame = test_chain(c.requests);
      std::vector<uint64_t> offsets;
      for (uint64_t at = 0;;) {
        offsets.push_back(at);
        uint64_t next = test_get(frame, at + 20, 4);
        if (next == 0) break;
        at += next;
      }
      ASSERT_TRUE(run(&frame, offsets, WARM_UP_FRAMES, &answer));

      sent_pairs = sent_heads = sent_tails = 0;
      uint64_t news = g_news.load();
      uint64_t blocks = arena_heap_blocks();
      t_counting = true;
      bool served = run(&frame, offsets, COUNTED_FRAMES, &answer);
      t_counting = false;
      ASSERT_TRUE(served);
      EXPECT_EQ(g_news.load() - news, 0u) << "operator new calls in " << COUNTED_FRAMES << " frames";
      EXPECT_EQ(arena_heap_blocks() - blocks, 0u) << "arena heap blocks in " << COUNTED_FRAMES << " frames";

      // The frames were answered as a hit: every message succeeded, the data
      // went out once per frame.
      std::vector<TestResponse> responses = test_split(answer);
      if (c.sent_beside != 0) {
        EXPECT_TRUE(responses.empty());
        EXPECT_EQ(sent_pairs, static_cast<uint64_t>(COUNTED_FRAMES));
        EXPECT_EQ(sent_tails, c.sent_beside * COUNTED_FRAMES);
      } else {
        EXPECT_EQ(sent_pairs, 0u);
        EXPECT_GE(answer.size(), c.answer_at_least);
        ASSERT_EQ(responses.size(), c.requests.size());
        for (const TestResponse& r : responses) EXPECT_EQ(r.status, STATUS_SUCCESS) << r.command;
        // The first read's data, where its DataOffset says.
        const TestResponse& first = responses[0];
        if (first.command == SMB2_READ && first.body.size() >= 16) {
          uint64_t offset = first.body[2] - SMB2_HEADER_SIZE;
          uint64_t length = test_get(first.body, 4, 4);
          uint64_t file_offset = test_get(c.requests[0].body, 8, 8);
          ASSERT_LE(offset + length, first.body.size());
          EXPECT_EQ(0, std::memcmp(first.body.data() + offset, file_bytes().data() + file_offset, length));
        }
      }
    }
  }
  g_reply_fd = -1;
  std::fclose(file);
}

}  // namespace
