// Page throughput of the cache store against plain pread/pwrite of the same
// sizes at the same offsets, on the same disk: one iteration reads or
// writes a 1 GiB blob sequentially in 16 KiB pages, with the page cache
// warm (every page was written once before). The store adds a state byte,
// access times and a throttle unit per page; the gap to the plain calls is
// what that costs. VEMRAFS_BENCH_BLOB (e.g. 64M) shrinks the blob.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/file_io/file_io.h"

namespace {

constexpr uint64_t DEFAULT_FILE_SIZE = 1ull << 30;
// Whole pages only: the last page of a blob may be short.
const uint64_t FILE_SIZE = bench_size_from_env("VEMRAFS_BENCH_BLOB", DEFAULT_FILE_SIZE) / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE;
const uint64_t PAGES = FILE_SIZE / CACHE_PAGE_SIZE;

const std::string& scratch_directory() { return bench_scratch_directory(); }

const std::vector<uint8_t>& page_bytes() {
  static const std::vector<uint8_t> bytes = bench_pattern_bytes(CACHE_PAGE_SIZE);
  return bytes;
}

// A draft of FILE_SIZE bytes with every page written once, open for
// writing for the whole run.
struct Store {
  CacheFileRef ref;
  Store() {
    Hash machine{};
    machine.bytes[0] = 1;
    std::string root = scratch_directory();
    if (!FileIO::init(OSPath(root.size(), root.c_str()), OSPath(root.size(), root.c_str()), machine)) abort();
    if (FileIO::create_mutable(FileIO::NO_LOCK, BlobId::create(machine, 1), BLOB_NONE, CacheFileRef(), FILE_SIZE,
                               &ref) != FileIOResult::SUCCESS) {
      abort();
    }
    CacheFileLock lock = FileIO::acquire(ref);
    uint8_t state;
    for (uint64_t page = 0; page < PAGES; page++) {
      FileIO::write_page(lock, page * CACHE_PAGE_SIZE, (page + 1) * CACHE_PAGE_SIZE, page_bytes().data(),
                         PAGE_WRITE_FETCHED, &state);
    }
    FileIO::release(&lock);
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
    if (opened < 0 || ftruncate(opened, FILE_SIZE) != 0) abort();
    for (uint64_t page = 0; page < PAGES; page++) {
      if (pwrite(opened, page_bytes().data(), CACHE_PAGE_SIZE, page * CACHE_PAGE_SIZE) < 0) abort();
    }
    return opened;
  }();
  return fd;
}

void BM_FileIOWritePage(benchmark::State& state) {
  CacheFileLock lock = FileIO::acquire(store().ref);
  uint8_t page_state;
  for (auto _ : state) {
    for (uint64_t page = 0; page < PAGES; page++) {
      FileIOResult result = FileIO::write_page(lock, page * CACHE_PAGE_SIZE, (page + 1) * CACHE_PAGE_SIZE,
                                               page_bytes().data(), PAGE_WRITE_LOCAL, &page_state);
      if (result != FileIOResult::SUCCESS) {
        state.SkipWithError(file_io_result_to_string(result));
        break;
      }
    }
  }
  FileIO::release(&lock);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}

void BM_PlainPwrite(benchmark::State& state) {
  int fd = plain_file();
  for (auto _ : state) {
    for (uint64_t page = 0; page < PAGES; page++) {
      if (pwrite(fd, page_bytes().data(), CACHE_PAGE_SIZE, page * CACHE_PAGE_SIZE) < 0) {
        state.SkipWithError("pwrite");
        break;
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}

void BM_FileIOReadPage(benchmark::State& state) {
  CacheFileLock lock = FileIO::acquire(store().ref);
  std::vector<uint8_t> buffer(CACHE_PAGE_SIZE);
  for (auto _ : state) {
    for (uint64_t page = 0; page < PAGES; page++) {
      FileIOResult result =
          FileIO::read_page(lock, page * CACHE_PAGE_SIZE, (page + 1) * CACHE_PAGE_SIZE, buffer.data());
      if (result != FileIOResult::SUCCESS) {
        state.SkipWithError(file_io_result_to_string(result));
        break;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  FileIO::release(&lock);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}

void BM_PlainPread(benchmark::State& state) {
  int fd = plain_file();
  std::vector<uint8_t> buffer(CACHE_PAGE_SIZE);
  for (auto _ : state) {
    for (uint64_t page = 0; page < PAGES; page++) {
      if (pread(fd, buffer.data(), CACHE_PAGE_SIZE, page * CACHE_PAGE_SIZE) < 0) {
        state.SkipWithError("pread");
        break;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}

BENCHMARK(BM_FileIOWritePage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPwrite)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileIOReadPage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPread)->UseRealTime()->Unit(benchmark::kMillisecond);

// The page bookkeeping may cost at most a fifth of the plain calls' speed.
constexpr double PAGE_MIN_RATIO = 0.8;

VEMRAFS_BENCH_SIZE("file", [] { return bench_format_bytes(FILE_SIZE); });
VEMRAFS_BENCH_TARGET({.label = "cache page writes vs pwrite",
                      .candidate = "BM_FileIOWritePage",
                      .baseline = "BM_PlainPwrite",
                      .figure = BenchFigure::BYTES_PER_SECOND,
                      .min_ratio = PAGE_MIN_RATIO});
VEMRAFS_BENCH_TARGET({.label = "cache page reads vs pread",
                      .candidate = "BM_FileIOReadPage",
                      .baseline = "BM_PlainPread",
                      .figure = BenchFigure::BYTES_PER_SECOND,
                      .min_ratio = PAGE_MIN_RATIO});

}  // namespace

VEMRAFS_BENCH_MAIN()
