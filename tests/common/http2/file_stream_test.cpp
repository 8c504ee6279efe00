// File streams driven through their network side directly, as the HTTP
// thread would, over real cache files on the worker threads.
#include "common/http2/file_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <sstream>
#include <thread>
#include <vector>

#include "common/file_io/file_io_fixture.h"
#include "common/http2/http_config.h"

namespace {

// Waits on the test thread for functions that ring signals run elsewhere.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  int woken = 0;

  std::function<void()> signal() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++woken;
      cv.notify_all();
    };
  }
  bool wait_for(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return woken >= count; });
  }
};

struct CompletionRecord {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  uint64_t persisted = 0;
  Http2Request::State state = Http2Request::QUEUED;
  int status = 0;

  FileStream::CompleteFunction function() {
    return [this](uint64_t bytes, Http2Request::State s, int http_status) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      persisted = bytes;
      state = s;
      status = http_status;
      cv.notify_all();
    };
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls > 0; });
  }
};

// Keeps the lines a logger writes, readable while other threads log.
class LinesSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool contains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_.find(needle) != std::string::npos;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    text_.append(message.payload.data(), message.payload.size());
    text_ += '\n';
  }
  void flush_() override {}

 private:
  std::string text_;
};

class FileStreamTest : public FileIOTest {
 protected:
  void SetUp() override {
    FileIOTest::SetUp();
    ASSERT_TRUE(FileStream::init_all());
  }
  void TearDown() override {
    FileStream::destroy_all();
    FileIOTest::TearDown();
  }

  // Reads the whole upload body the way the HTTP read callback does:
  // whatever is readable, else waits on a one-byte signal.
  RingBuffer::State drain_upload(FileStream* stream, std::vector<uint8_t>* body, uint64_t piece = 16384) {
    std::vector<uint8_t> buffer(piece);
    for (;;) {
      RingBuffer::State state;
      int64_t n = FileStream::read(stream, {buffer.size(), buffer.data()}, &state);
      if (n < 0) return state;
      body->insert(body->end(), buffer.begin(), buffer.begin() + n);
      if (state == RingBuffer::END) return state;
      if (n == 0) {
        Waiter waiter;
        if (FileStream::set_signal_network(stream, 1, waiter.signal())) {
          EXPECT_TRUE(waiter.wait_for(1));
        }
      }
    }
  }

  // Feeds bytes [from, to) of content_byte in pieces, waiting for room.
  void feed(FileStream* stream, uint64_t from, uint64_t to, uint64_t piece) {
    std::vector<uint8_t> chunk;
    for (uint64_t at = from; at < to;) {
      uint64_t n = std::min(piece, to - at);
      chunk.resize(n);
      for (uint64_t i = 0; i < n; ++i) chunk[i] = content_byte(at + i, 0);
      RingBuffer::State state;
      int64_t accepted = FileStream::write(stream, {n, chunk.data()}, &state);
      ASSERT_GE(accepted, 0);
      if (accepted == 0) {
        Waiter waiter;
        if (FileStream::set_signal_network(stream, n, waiter.signal())) {
          ASSERT_TRUE(waiter.wait_for(1));
        }
        continue;
      }
      at += n;
    }
  }

  // Whether the stream is freed within the waiting time: a worker's run
  // holds its own reference until it returns, a little after its last
  // commit.
  static bool eventually_freed(ThreadSafeEntityId id) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!FileStream::fetch_and_ref(id)) return true;
      FileStream::unref(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // What the HTTP layer does when a download request ends.
  static void end_request(FileStream* stream, Http2Request::State state, int status) {
    stream->http_state = state;
    stream->http_status = status;
    stream->ring.producer_commit_write(0, RingBuffer::END);
  }
};

TEST_F(FileStreamTest, UploadFillsTheRingFirstAndEndsWithTheRange) {
  const uint64_t size = 2 * RING_BUFFER_SIZE + 37856;  // two rings and a partial page
  BlobId id = committed(size, 0x31);
  write_files(id, size, std::vector<uint8_t>(cache_page_count(size), 2));
  FileStream* stream = FileStream::start_disk_to_net(open_existing(id), 0, size);
  ASSERT_NE(stream, nullptr);
  ThreadSafeEntityId stream_id = FileStream::get_file_stream_id(stream);

  // The first run fills the whole ring in one read, then waits.
  Waiter waiter;
  if (stream->ring.consumer_set_signal(RING_BUFFER_SIZE, waiter.signal())) {
    ASSERT_TRUE(waiter.wait_for(1));
  }
  Array<uint8_t> a, b;
  EXPECT_EQ(stream->ring.consumer_begin_read(&a, &b, ~uint64_t{0}), RingBuffer::OPEN);
  EXPECT_EQ(a.size + b.size, RING_BUFFER_SIZE);

  std::vector<uint8_t> body;
  EXPECT_EQ(drain_upload(stream, &body), RingBuffer::END);
  ASSERT_EQ(body.size(), size);
  for (uint64_t x = 0; x < body.size(); ++x) ASSERT_EQ(body[x], content_byte(x, 0)) << x;
  FileStream::unref(stream_id);
  // The worker's run may still hold its own reference for a moment after
  // the last commit; the stream goes once that is dropped too.
  EXPECT_TRUE(eventually_freed(stream_id));
}

TEST_F(FileStreamTest, UploadPastTheEndOfTheFileEndsAtTheEndAndAMissingPageFails) {
  BlobId short_id = committed(100000, 0x32);
  write_files(short_id, 100000, std::vector<uint8_t>(7, 2));
  FileStream* stream = FileStream::start_disk_to_net(open_existing(short_id), 16384, 300000);
  std::vector<uint8_t> body;
  EXPECT_EQ(drain_upload(stream, &body, 7000), RingBuffer::END);
  EXPECT_EQ(body.size(), 100000u - 16384u);
  EXPECT_EQ(body.front(), content_byte(16384, 0));
  FileStream::unref(FileStream::get_file_stream_id(stream));

  BlobId holey = committed(100000, 0x33);
  write_files(holey, 100000, {2, 2, 2, 2, 0, 2, 2});
  FileStream* failing = FileStream::start_disk_to_net(open_existing(holey), 0, 100000);
  body.clear();
  EXPECT_EQ(drain_upload(failing, &body), RingBuffer::ERR);
  FileStream::unref(FileStream::get_file_stream_id(failing));
}

TEST_F(FileStreamTest, DownloadWritesWholePagesEarlyAndTheTailAtTheEnd) {
  BlobId id = committed(40000, 0x34);
  write_files(id, 40000, {0, 0, 0});
  CompletionRecord done;
  FileStream* stream = FileStream::start_net_to_disk(open_existing(id), 0, 40000, done.function());
  ASSERT_NE(stream, nullptr);
  ThreadSafeEntityId stream_id = FileStream::get_file_stream_id(stream);
  EXPECT_FALSE(FileStream::set_signal_disk(stream, 0, [] {}));

  Waiter first_page, second_page;
  ASSERT_TRUE(FileStream::set_signal_disk(stream, 16384, first_page.signal()));
  feed(stream, 0, 20000, 10000);
  ASSERT_TRUE(first_page.wait_for(1));
  EXPECT_EQ(FileStream::get_bytes_persisted(stream), 16384u);

  if (FileStream::set_signal_disk(stream, 32768, second_page.signal())) {
    feed(stream, 20000, 40000, 10000);
    ASSERT_TRUE(second_page.wait_for(1));
  } else {
    feed(stream, 20000, 40000, 10000);
  }
  EXPECT_GE(FileStream::get_bytes_persisted(stream), 32768u);
  EXPECT_EQ(done.calls, 0);  // the 7232-byte tail waits for the end
  end_request(stream, Http2Request::DONE, 206);
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(done.persisted, 40000u);
  EXPECT_EQ(done.state, Http2Request::DONE);
  EXPECT_EQ(done.status, 206);
  FileStream::unref(stream_id);
  EXPECT_EQ(done.calls, 1);

  CacheFileRef ref = open_existing(id);
  CacheFileLock lock = FileIO::acquire(ref);
  std::vector<uint8_t> out(40000);
  uint64_t count = 0;
  EXPECT_EQ(FileIO::read(lock, 0, 40000, out.data(), &count), FileIOResult::SUCCESS);
  FileIO::release(&lock);
  unref(&ref);
  ASSERT_EQ(count, 40000u);
  for (uint64_t x = 0; x < count; ++x) ASSERT_EQ(out[x], content_byte(x, 0)) << x;
}

TEST_F(FileStreamTest, DownloadWhoseRequestFailsKeepsOnlyWholePages) {
  BlobId id = committed(40000, 0x35);
  write_files(id, 40000, {0, 0, 0});
  CompletionRecord done;
  FileStream* stream = FileStream::start_net_to_disk(open_existing(id), 0, 40000, done.function());
  ThreadSafeEntityId stream_id = FileStream::get_file_stream_id(stream);
  feed(stream, 0, 20000, 10000);
  end_request(stream, Http2Request::ERR_TRANSPORT, -1);
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(done.persisted, 16384u);
  EXPECT_EQ(done.state, Http2Request::ERR_TRANSPORT);
  EXPECT_EQ(done.status, -1);

  // The network side now finds the disk side ended.
  RingBuffer::State state;
  uint8_t byte = 0;
  EXPECT_EQ(FileStream::write(stream, {1, &byte}, &state), -1);
  EXPECT_EQ(state, RingBuffer::END);
  FileStream::unref(stream_id);
}

// Downloads longer than the ring, fed in pieces that match neither the
// page nor the ring: every byte lands in place across the ring's wrap; a
// request that fails mid-page keeps only the whole pages before it.
TEST_F(FileStreamTest, DownloadLongerThanTheRingLandsWholeOrUpToItsLastWholePage) {
  struct Case {
    uint64_t size;          // of the file
    uint64_t from, to;      // the stream's range
    uint64_t fed_to;        // the network side stops here
    Http2Request::State state;
    uint64_t persisted;
  } cases[] = {
      {3 * RING_BUFFER_SIZE + 5000, 0, 3 * RING_BUFFER_SIZE + 5000, 3 * RING_BUFFER_SIZE + 5000, Http2Request::DONE,
       3 * RING_BUFFER_SIZE + 5000},
      // A range of whole pages that ends before the file does.
      {2 * RING_BUFFER_SIZE + 20000, 16384, 2 * RING_BUFFER_SIZE + 16384, 2 * RING_BUFFER_SIZE + 16384,
       Http2Request::DONE, 2 * RING_BUFFER_SIZE + 16384},
      {3 * RING_BUFFER_SIZE + 5000, 0, 3 * RING_BUFFER_SIZE + 5000, RING_BUFFER_SIZE + 5 * 16384 + 3616,
       Http2Request::ERR_TRANSPORT, RING_BUFFER_SIZE + 5 * 16384},
  };
  uint8_t seed = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << "-" << c.to << " fed to " << c.fed_to);
    BlobId id = committed(c.size, seed++);
    write_files(id, c.size, std::vector<uint8_t>(cache_page_count(c.size), 0));
    CompletionRecord done;
    FileStream* stream = FileStream::start_net_to_disk(open_existing(id), c.from, c.to, done.function());
    ASSERT_NE(stream, nullptr);
    ThreadSafeEntityId stream_id = FileStream::get_file_stream_id(stream);
    feed(stream, c.from, c.fed_to, 10000);
    end_request(stream, c.state, c.state == Http2Request::DONE ? 206 : -1);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.persisted, c.persisted);
    EXPECT_EQ(done.state, c.state);
    FileStream::unref(stream_id);

    CacheFileRef ref = open_existing(id);
    CacheFileLock lock = FileIO::acquire(ref);
    std::vector<uint8_t> states(cache_page_count(c.size));
    FileIO::get_page_states(lock, 0, states.size(), states.data());
    std::vector<uint8_t> out(c.persisted - c.from);
    uint64_t count = 0;
    EXPECT_EQ(FileIO::read(lock, c.from, c.persisted, out.data(), &count), FileIOResult::SUCCESS);
    FileIO::release(&lock);
    unref(&ref);
    for (uint64_t page = 0; page < states.size(); ++page) {
      uint64_t start = page * 16384;
      bool written = start >= c.from && start < c.persisted;
      EXPECT_EQ(states[page] >= 2, written) << "page " << page;
    }
    ASSERT_EQ(count, out.size());
    for (uint64_t x = 0; x < count; ++x) ASSERT_EQ(out[x], content_byte(c.from + x, 0)) << c.from + x;
  }
}

TEST_F(FileStreamTest, WriteLargerThanTheFreeRoomStoresNothing) {
  // Larger than the ring, so the disk side cannot finish the range early.
  const uint64_t size = 3 * RING_BUFFER_SIZE + 400000;
  BlobId id = committed(size, 0x36);
  write_files(id, size, std::vector<uint8_t>(cache_page_count(size), 0));
  CompletionRecord done;
  FileStream* stream = FileStream::start_net_to_disk(open_existing(id), 0, size, done.function());
  std::vector<uint8_t> block(RING_BUFFER_SIZE - 100, 1);
  RingBuffer::State state;
  // The disk side may take pages out meanwhile; keep the ring nearly full.
  ASSERT_EQ(FileStream::write(stream, {block.size(), block.data()}, &state), static_cast<int64_t>(block.size()));
  std::vector<uint8_t> too_big(RING_BUFFER_SIZE, 2);
  EXPECT_EQ(FileStream::write(stream, {too_big.size(), too_big.data()}, &state), 0);
  EXPECT_EQ(state, RingBuffer::OPEN);
  end_request(stream, Http2Request::ABORTED, -1);
  ASSERT_TRUE(done.wait());
  FileStream::unref(FileStream::get_file_stream_id(stream));
}

// Without workers the first run stays queued. It holds the stream from its
// start on, so a request that ends (or a creator that drops the stream)
// before any run has started loses nothing: the run writes what the ring
// holds and the completion runs once, when it ends.
class FileStreamNoWorkerTest : public FileStreamTest {
 protected:
  void SetUp() override {
    g_http_config.file_stream_threads = 0;
    FileIOTest::SetUp();
    ASSERT_TRUE(FileStream::init_all());
  }
  void TearDown() override {
    g_http_config.file_stream_threads = 4;
    FileStreamTest::TearDown();
  }
};

// Whether the stream is freed within two seconds: the worker gives back
// its reference just after the completion has run.
bool released_after_its_run(ThreadSafeEntityId stream_id) {
  for (int i = 0; i < 2000; i++) {
    if (FileStream::fetch_and_ref(stream_id) == nullptr) return true;
    FileStream::unref(stream_id);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(FileStreamNoWorkerTest, RequestEndingBeforeTheFirstRunLosesNoBytes) {
  BlobId id = committed(40000, 0x37);
  write_files(id, 40000, {0, 0, 0});
  CompletionRecord done;
  FileStream* stream = FileStream::start_net_to_disk(open_existing(id), 16384, 40000, done.function());
  ThreadSafeEntityId stream_id = FileStream::get_file_stream_id(stream);
  std::vector<uint8_t> body(40000 - 16384, 7);
  RingBuffer::State state;
  ASSERT_EQ(FileStream::write(stream, {body.size(), body.data()}, &state), static_cast<int64_t>(body.size()));
  end_request(stream, Http2Request::DONE, 206);
  FileStream::unref(stream_id);  // the request's own reference
  EXPECT_EQ(done.calls, 0);

  g_http_config.file_stream_threads = 1;
  ASSERT_TRUE(FileStream::init_all());
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.persisted, 40000u);
  EXPECT_EQ(done.state, Http2Request::DONE);
  EXPECT_TRUE(released_after_its_run(stream_id));
}

TEST_F(FileStreamNoWorkerTest, DroppedStreamCompletesOnceWhenItsRunEnds) {
  BlobId id = committed(40000, 0x38);
  write_files(id, 40000, {0, 0, 0});
  CompletionRecord done;
  FileStream* stream = FileStream::start_net_to_disk(open_existing(id), 16384, 40000, done.function());
  ThreadSafeEntityId stream_id = FileStream::get_file_stream_id(stream);
  FileStream::unref(stream_id);
  EXPECT_EQ(done.calls, 0);

  g_http_config.file_stream_threads = 1;
  ASSERT_TRUE(FileStream::init_all());
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.persisted, 16384u);
  EXPECT_EQ(done.state, Http2Request::QUEUED);
  EXPECT_TRUE(released_after_its_run(stream_id));
  EXPECT_EQ(FileStream::fetch_and_ref(ThreadSafeEntityId((uint64_t{0x48545450} << 32) | (stream_id.raw & 0xFFFFFFFF))),
            nullptr);  // the same slot under another pool's tag
}

}  // namespace
