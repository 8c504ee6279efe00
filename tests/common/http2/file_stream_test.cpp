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

  // What the HTTP layer does when a download request ends.
  static void end_request(FileStream* stream, Http2Request::State state, int status) {
    stream->http_state = state;
    stream->http_status = status;
    stream->ring.producer_commit_write(0, RingBuffer::END);
  }
};

TEST_F(FileStreamTest, UploadFillsTheRingFirstAndEndsWithTheRange) {
  BlobId id = committed(300000, 0x31);
  write_files(id, 300000, std::vector<uint8_t>(19, 2));
  FileStream* stream = FileStream::start_disk_to_net(open_existing(id), 0, 300000);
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
  ASSERT_EQ(body.size(), 300000u);
  for (uint64_t x = 0; x < body.size(); ++x) ASSERT_EQ(body[x], content_byte(x, 0)) << x;
  FileStream::unref(stream_id);
  EXPECT_EQ(FileStream::fetch_and_ref(stream_id), nullptr);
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

TEST_F(FileStreamTest, WriteLargerThanTheFreeRoomStoresNothing) {
  BlobId id = committed(400000, 0x36);
  write_files(id, 400000, std::vector<uint8_t>(25, 0));
  CompletionRecord done;
  FileStream* stream = FileStream::start_net_to_disk(open_existing(id), 0, 400000, done.function());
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

// Without workers the first run stays queued, so the creator's drop frees
// the stream first: the completion runs once from the cleanup and the run,
// when a worker finally takes it, finds its id stale.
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

TEST_F(FileStreamNoWorkerTest, DroppedStreamCompletesOnceAndItsQueuedRunFindsItDead) {
  auto sink = std::make_shared<LinesSink>();
  auto logger = spdlog::get("strm");
  ASSERT_NE(logger, nullptr);
  logger->sinks().push_back(sink);

  BlobId id = committed(40000, 0x37);
  write_files(id, 40000, {0, 0, 0});
  CompletionRecord done;
  FileStream* stream = FileStream::start_net_to_disk(open_existing(id), 16384, 40000, done.function());
  ThreadSafeEntityId stream_id = FileStream::get_file_stream_id(stream);
  FileStream::unref(stream_id);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.persisted, 16384u);
  EXPECT_EQ(done.state, Http2Request::QUEUED);
  EXPECT_EQ(done.status, -1);
  EXPECT_EQ(FileStream::fetch_and_ref(stream_id), nullptr);
  EXPECT_EQ(FileStream::fetch_and_ref(ThreadSafeEntityId((uint64_t{0x48545450} << 32) | (stream_id.raw & 0xFFFFFFFF))),
            nullptr);  // the same slot under another pool's tag

  g_http_config.file_stream_threads = 1;
  ASSERT_TRUE(FileStream::init_all());
  std::string expected = std::string(ThreadSafeEntityId::Str(stream_id).c_str()) + " DEAD";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!sink->contains(expected) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  logger->sinks().pop_back();
  EXPECT_TRUE(sink->contains(expected));
  EXPECT_EQ(done.calls, 1);
}

}  // namespace
