// libFuzzer target: the cache store's reading of a meta file from disk.
// Each input is written as the meta file of a committed blob and of a
// draft of this machine (padded with zeros to the length its size needs
// when it holds a whole header and its length is even, so that the page
// states are reached), next to a sparse data file of the size the header
// gives. The store opens each, reads its pages, states and header, and
// closes it again. Built only with clang and -DVEMRAFS_FUZZ=ON
// (scripts/fuzz).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/file_io/file_io.h"
#include "fuzz/fuzz_support.h"

namespace {

// Data files larger than this are left empty (their size then mismatches).
constexpr uint64_t kMaxDataFileBytes = 256ull * 1024 * 1024;
// How much of a file's bytes and page states each run reads.
constexpr uint64_t kMaxReadBytes = 2 * CACHE_PAGE_SIZE;
constexpr uint64_t kMaxPagesInspected = 1024;

// Clocks that stand still, timers never armed for reading, events dropped.
class QuietRuntime : public FileIORuntime {
 public:
  int64_t now_ms() override { return 1700000000000; }
  int64_t steady_ms() override { return 5000; }
  void set_timer(Timer, int64_t, TimerHandler) override {}
  void dispatch_event_async(uint8_t, ConstArray<uint8_t>) override {}
  void dispatch_event(uint8_t, ConstArray<uint8_t>) override {}
};

QuietRuntime runtime;
Hash machine_id;

std::string path_of(OSPath path) { return std::string(path.data, path.size); }

void write_file(const std::string& path, const uint8_t* data, size_t size, uint64_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {}
  if (length > size && ::ftruncate(fd, static_cast<off_t>(length)) != 0) {}
  ::close(fd);
}

void read_through(const BlobId& id) {
  CacheFileRef ref;
  if (FileIO::open_if_exists(FileIO::NO_LOCK, id, &ref) != FileIOResult::SUCCESS) return;
  uint64_t size = 0, write_count = 0, present_pages = 0;
  int64_t last_access = 0;
  BlobId parent;
  bool external = false;
  char original_filename[256];
  FileIO::peek_meta_data(ref, &size, &write_count, &present_pages, &last_access, &parent, &external,
                         original_filename);
  CacheFileLock lock = FileIO::acquire(ref);
  uint64_t file_size = FileIO::get_file_size(lock);
  std::vector<uint8_t> bytes(kMaxReadBytes);
  uint64_t count = 0;
  FileIO::read(lock, 0, std::min(file_size, kMaxReadBytes), bytes.data(), &count);
  if (file_size > CACHE_PAGE_SIZE) {
    uint64_t last_page = (file_size - 1) / CACHE_PAGE_SIZE * CACHE_PAGE_SIZE;
    FileIO::read(lock, last_page, file_size, bytes.data(), &count);
  }
  uint64_t pages = std::min(cache_page_count(file_size) + 8, kMaxPagesInspected);
  std::vector<uint8_t> states(pages);
  std::vector<int64_t> times(pages);
  FileIO::get_page_states(lock, 0, pages, states.data());
  FileIO::get_page_last_access_times(lock, 0, pages, times.data());
  Allocator allocator;
  DynamicArray<MissingRange> missing(&allocator);
  FileIO::identify_missing_ranges(&missing, ref, lock, 0, std::min(file_size, kMaxReadBytes));
  FileIO::release(&lock);
  FileIO::unref(&ref, FileIO::NO_LOCK);
}

void run_one(const BlobId& id, const uint8_t* data, size_t size) {
  AllocatorFixed<1024> scratch;
  std::string meta_path = path_of(FileIO::get_meta_filename(&scratch, id));
  std::string data_path = path_of(FileIO::get_data_filename(&scratch, id));
  uint64_t blob_size = 0;
  if (size >= 24) std::memcpy(&blob_size, data + 16, sizeof blob_size);
  uint64_t meta_length = size;
  if (size >= CACHE_META_HEADER_SIZE && size % 2 == 0 && blob_size <= kMaxDataFileBytes) {
    meta_length = std::max<uint64_t>(size, compute_meta_file_size(blob_size));
  }
  write_file(meta_path, data, size, meta_length);
  write_file(data_path, nullptr, 0, blob_size <= kMaxDataFileBytes ? blob_size : 0);
  read_through(id);
  ::unlink(meta_path.c_str());
  ::unlink(data_path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_silence_logging();
  static char root[] = "/tmp/vemrafs-cache-meta-fuzz-XXXXXX";
  if (::mkdtemp(root) == nullptr) abort();
  std::memset(machine_id.bytes, 0x11, sizeof machine_id.bytes);
  FileIO::set_runtime(&runtime);
  OSPath root_path(std::strlen(root), root);
  if (!FileIO::init(root_path, root_path, machine_id)) abort();
  // The committed blob's directory ("cache/<2 hex>") is made by the store
  // only when it creates files.
  AllocatorFixed<1024> scratch;
  Hash hash;
  std::memset(hash.bytes, 0xab, sizeof hash.bytes);
  std::string meta_path = path_of(FileIO::get_meta_filename(&scratch, BlobId::create(0, 0, hash)));
  ::mkdir(meta_path.substr(0, meta_path.rfind('/')).c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Hash hash;
  std::memset(hash.bytes, 0xab, sizeof hash.bytes);
  uint64_t blob_size = 0;
  if (size >= 24) std::memcpy(&blob_size, data + 16, sizeof blob_size);
  // The committed id's own size plays no part in reading its files.
  run_one(BlobId::create(0, blob_size & ((1ull << 56) - 1), hash), data, size);
  run_one(BlobId::create(machine_id, 7), data, size);
  return 0;
}
