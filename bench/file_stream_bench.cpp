// File-stream throughput into and out of a cache file, driven through the
// streams' network side directly the way the HTTP thread drives them (16
// KiB pieces in, 64 KiB reads out), beside plain pwrite/pread of the same
// sizes on the same disk. The gap is what the ring, the worker hand-off and
// the page bookkeeping cost per byte.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/file_io/file_io.h"
#include "common/http2/file_stream.h"

namespace {

// Sizes of one transfer; a few hundred MiB at most keeps a case short.
constexpr int64_t SMALL_TRANSFER = 16 << 20;
constexpr int64_t LARGE_TRANSFER = 256 << 20;
constexpr uint64_t LARGEST_TRANSFER = LARGE_TRANSFER;
// What curl hands the write callback at most, and a typical upload buffer.
constexpr uint64_t DOWNLOAD_PIECE = 16384;
constexpr uint64_t UPLOAD_PIECE = 65536;

const std::string& scratch_directory() { return bench_scratch_directory(); }

const std::vector<uint8_t>& source_bytes() {
  static const std::vector<uint8_t> bytes = bench_pattern_bytes(UPLOAD_PIECE);
  return bytes;
}

// A draft of the largest transfer size with every page present, and the
// stream workers, for the whole run.
struct Store {
  CacheFileRef ref;
  Store() {
    Hash machine{};
    machine.bytes[0] = 2;
    std::string root = scratch_directory();
    if (!FileIO::init(OSPath(root.size(), root.c_str()), OSPath(root.size(), root.c_str()), machine)) abort();
    if (FileIO::create_mutable(FileIO::NO_LOCK, BlobId::create(machine, 1), BLOB_NONE, CacheFileRef(),
                               LARGEST_TRANSFER, &ref) != FileIOResult::SUCCESS) {
      abort();
    }
    CacheFileLock lock = FileIO::acquire(ref);
    uint8_t state;
    for (uint64_t at = 0; at < LARGEST_TRANSFER; at += CACHE_PAGE_SIZE) {
      FileIO::write_page(lock, at, at + CACHE_PAGE_SIZE, source_bytes().data(), PAGE_WRITE_FETCHED, &state);
    }
    FileIO::release(&lock);
    if (!FileStream::init_all()) abort();
    atexit(FileStream::destroy_all);  // joins the workers before their threads are destroyed
  }
};

Store& store() {
  static Store* instance = new Store;  // never closed: the run ends with it
  return *instance;
}

int plain_file() {
  static int fd = [] {
    std::string path = scratch_directory() + "/plain";
    int opened = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (opened < 0 || ftruncate(opened, LARGEST_TRANSFER) != 0) abort();
    for (uint64_t at = 0; at < LARGEST_TRANSFER; at += UPLOAD_PIECE) {
      if (pwrite(opened, source_bytes().data(), UPLOAD_PIECE, at) < 0) abort();
    }
    return opened;
  }();
  return fd;
}

// Lets the benchmark thread sleep until a ring signal or the completion ran.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;

  std::function<void()> signal() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      woken = true;
      cv.notify_all();
    };
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return woken; });
    woken = false;
  }
};

// One download of size bytes into the cache file; the bytes persisted.
uint64_t download_once(uint64_t size) {
  Waiter done;
  uint64_t persisted = 0;
  FileStream* stream = FileStream::start_net_to_disk(
      FileIO::create_ref(store().ref, true), 0, size,
      [&](uint64_t bytes, Http2Request::State, int) {
        persisted = bytes;
        done.signal()();
      });
  if (!stream) return 0;
  ThreadSafeEntityId id = FileStream::get_file_stream_id(stream);
  const uint8_t* piece = source_bytes().data();
  for (uint64_t at = 0; at < size;) {
    uint64_t n = std::min(DOWNLOAD_PIECE, size - at);
    RingBuffer::State ring_state;
    int64_t accepted = FileStream::write(stream, {n, piece}, &ring_state);
    if (accepted < 0) break;
    if (accepted == 0) {
      Waiter room;
      if (FileStream::set_signal_network(stream, n, room.signal())) room.wait();
      continue;
    }
    at += n;
  }
  // What the HTTP layer does when the response ends.
  stream->http_state = Http2Request::DONE;
  stream->http_status = 200;
  stream->ring.producer_commit_write(0, RingBuffer::END);
  done.wait();
  FileStream::unref(id);
  return persisted;
}

// One upload of size bytes out of the cache file; the bytes read.
uint64_t upload_once(uint64_t size) {
  FileStream* stream = FileStream::start_disk_to_net(FileIO::create_ref(store().ref, false), 0, size);
  if (!stream) return 0;
  ThreadSafeEntityId id = FileStream::get_file_stream_id(stream);
  std::vector<uint8_t> buffer(UPLOAD_PIECE);
  uint64_t total = 0;
  for (;;) {
    RingBuffer::State ring_state;
    int64_t n = FileStream::read(stream, {buffer.size(), buffer.data()}, &ring_state);
    if (n < 0) break;
    total += static_cast<uint64_t>(n);
    benchmark::DoNotOptimize(buffer.data());
    if (ring_state == RingBuffer::END) break;
    if (n == 0) {
      Waiter readable;
      if (FileStream::set_signal_network(stream, 1, readable.signal())) readable.wait();
    }
  }
  FileStream::unref(id);
  return total;
}

void BM_FileStreamDownload(benchmark::State& state) {
  uint64_t size = static_cast<uint64_t>(state.range(0));
  store();
  for (auto _ : state) {
    if (download_once(size) != size) state.SkipWithError("download persisted fewer bytes");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_PlainPwrite(benchmark::State& state) {
  uint64_t size = static_cast<uint64_t>(state.range(0));
  int fd = plain_file();
  for (auto _ : state) {
    for (uint64_t at = 0; at < size; at += DOWNLOAD_PIECE) {
      if (pwrite(fd, source_bytes().data(), DOWNLOAD_PIECE, at) < 0) state.SkipWithError("pwrite");
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_FileStreamUpload(benchmark::State& state) {
  uint64_t size = static_cast<uint64_t>(state.range(0));
  store();
  for (auto _ : state) {
    if (upload_once(size) != size) state.SkipWithError("upload read fewer bytes");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_PlainPread(benchmark::State& state) {
  uint64_t size = static_cast<uint64_t>(state.range(0));
  int fd = plain_file();
  std::vector<uint8_t> buffer(UPLOAD_PIECE);
  for (auto _ : state) {
    for (uint64_t at = 0; at < size; at += UPLOAD_PIECE) {
      if (pread(fd, buffer.data(), UPLOAD_PIECE, at) < 0) state.SkipWithError("pread");
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Real time: the disk side runs on the stream workers, not this thread.
BENCHMARK(BM_FileStreamDownload)->Arg(SMALL_TRANSFER)->Arg(LARGE_TRANSFER)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPwrite)->Arg(SMALL_TRANSFER)->Arg(LARGE_TRANSFER)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileStreamUpload)->Arg(SMALL_TRANSFER)->Arg(LARGE_TRANSFER)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPread)->Arg(SMALL_TRANSFER)->Arg(LARGE_TRANSFER)->UseRealTime()->Unit(benchmark::kMillisecond);

// For the record: what the streams keep of the plain calls' speed, beside
// the HTTP benchmark's targets that include them.
VEMRAFS_BENCH_SIZE("transfers", [] {
  return bench_format_bytes(SMALL_TRANSFER) + " and " + bench_format_bytes(LARGE_TRANSFER);
});
VEMRAFS_BENCH_TARGET({.label = "download stream into a cache file vs pwrite",
                      .candidate = "BM_FileStreamDownload/" + std::to_string(LARGE_TRANSFER),
                      .baseline = "BM_PlainPwrite/" + std::to_string(LARGE_TRANSFER),
                      .figure = BenchFigure::BYTES_PER_SECOND});
VEMRAFS_BENCH_TARGET({.label = "upload stream out of a cache file vs pread",
                      .candidate = "BM_FileStreamUpload/" + std::to_string(LARGE_TRANSFER),
                      .baseline = "BM_PlainPread/" + std::to_string(LARGE_TRANSFER),
                      .figure = BenchFigure::BYTES_PER_SECOND});

}  // namespace

VEMRAFS_BENCH_MAIN()
