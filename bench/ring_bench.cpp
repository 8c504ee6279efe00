// Ring buffer throughput between two threads: a producer copies bytes in,
// a consumer copies them out, each waiting for the other only through the
// ring's signals, as the file streams and the HTTP thread do. The figure
// that matters is bytes per second for the piece sizes the system uses
// (16 KiB pages, libcurl's 128 KiB blocks) next to a plain memcpy of the
// same amount on one thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/http2/ring_buffer.h"

namespace {

constexpr uint64_t BYTES_PER_ITERATION = 64 << 20;

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool woken = false;
  void wake() {
    std::lock_guard<std::mutex> lock(mutex);
    woken = true;
    cv.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return woken; });
    woken = false;
  }
};

void copy_in(Array<uint8_t> a, Array<uint8_t> b, const uint8_t* source) {
  std::memcpy(a.data, source, a.size);
  if (b.size) std::memcpy(b.data, source + a.size, b.size);
}

void copy_out(Array<uint8_t> a, Array<uint8_t> b, uint8_t* target) {
  std::memcpy(target, a.data, a.size);
  if (b.size) std::memcpy(target + a.size, b.data, b.size);
}

void move_through_ring(uint64_t piece, const std::vector<uint8_t>& source, std::vector<uint8_t>& target) {
  auto ring = std::make_unique<RingBuffer>();
  Waiter producer_waiter, consumer_waiter;
  std::thread producer([&] {
    uint64_t done = 0;
    while (done < BYTES_PER_ITERATION) {
      uint64_t want = std::min(piece, BYTES_PER_ITERATION - done);
      Array<uint8_t> a, b;
      ring->producer_begin_write(&a, &b, want);
      if (a.size + b.size < want) {
        if (ring->producer_set_signal(want, [&] { producer_waiter.wake(); })) producer_waiter.wait();
        continue;
      }
      copy_in(a, b, source.data() + done % source.size());
      done += want;
      ring->producer_commit_write(want, done == BYTES_PER_ITERATION ? RingBuffer::END : RingBuffer::OPEN);
    }
  });
  uint64_t done = 0;
  RingBuffer::State state = RingBuffer::OPEN;
  while (state == RingBuffer::OPEN) {
    Array<uint8_t> a, b;
    state = ring->consumer_begin_read(&a, &b, piece);
    uint64_t got = a.size + b.size;
    if (got < piece && state == RingBuffer::OPEN) {
      if (ring->consumer_set_signal(piece, [&] { consumer_waiter.wake(); })) consumer_waiter.wait();
      continue;
    }
    copy_out(a, b, target.data() + done % target.size());
    done += got;
    ring->consumer_commit_read(got, state);
  }
  producer.join();
}

void BM_RingTwoThreads(benchmark::State& state) {
  uint64_t piece = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> source(8 << 20, 0x5A), target(8 << 20);
  for (auto _ : state) move_through_ring(piece, source, target);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BYTES_PER_ITERATION));
}
BENCHMARK(BM_RingTwoThreads)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(131072)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the two copies the ring makes, done on one thread.
void BM_MemcpyTwiceOneThread(benchmark::State& state) {
  uint64_t piece = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> source(8 << 20, 0x5A), middle(RING_BUFFER_SIZE), target(8 << 20);
  for (auto _ : state) {
    for (uint64_t done = 0; done < BYTES_PER_ITERATION; done += piece) {
      std::memcpy(middle.data() + done % RING_BUFFER_SIZE, source.data() + done % source.size(), piece);
      std::memcpy(target.data() + done % target.size(), middle.data() + done % RING_BUFFER_SIZE, piece);
    }
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BYTES_PER_ITERATION));
}
BENCHMARK(BM_MemcpyTwiceOneThread)->Arg(16384)->Arg(131072)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
