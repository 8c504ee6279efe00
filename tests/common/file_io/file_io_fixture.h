// Shared fixture of the cache store tests: a store on fresh temporary roots
// with a manual clock, manually fired timers and collected events, plus a
// writer of cache files that lays out meta and data files byte by byte
// (independently of the store's own code), so tests can set up any state.
//
// Thread safety: the runtime may be called from any thread; the rest
// belongs to the test thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_io/cache_file_events.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_internal.h"

#include <spdlog/sinks/ostream_sink.h>

#include "support/file_contents.h"
#include "support/scratch_directory.h"

// Collects the lines the store's logger writes while it lives.
class FileIOLogCapture {
 public:
  FileIOLogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
    sink_->set_pattern("%v");
    FileIO::logger->sinks().push_back(sink_);
  }
  ~FileIOLogCapture() {
    auto& sinks = FileIO::logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  FileIOLogCapture(const FileIOLogCapture&) = delete;
  FileIOLogCapture& operator=(const FileIOLogCapture&) = delete;

  std::string text() const { return stream_.str(); }
  // How many lines contain the text.
  int count(const std::string& needle) const {
    std::istringstream lines(stream_.str());
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class FakeRuntime : public FileIORuntime {
 public:
  struct Event {
    uint8_t id;
    bool async;
    std::vector<uint8_t> bytes;
  };
  struct TimerSlot {
    bool armed = false;
    int64_t due = 0;  // steady ms
    TimerHandler handler = nullptr;
  };

  static constexpr int64_t START_WALL_MS = 1700000000000;

  int64_t now_ms() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return wall_;
  }
  int64_t steady_ms() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return steady_;
  }
  void set_timer(Timer timer, int64_t delay_ms, TimerHandler handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    timers_[timer] = {true, steady_ + delay_ms, handler};
  }
  void dispatch_event_async(uint8_t id, ConstArray<uint8_t> payload) override { record(id, true, payload); }
  void dispatch_event(uint8_t id, ConstArray<uint8_t> payload) override { record(id, false, payload); }

  // Moves both clocks on, then runs every timer that became due, in order
  // of expiry (the main loop's part).
  void advance(int64_t ms) {
    int64_t target;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      target = steady_ + ms;
    }
    for (;;) {
      TimerHandler handler = nullptr;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        int best = -1;
        for (int i = 0; i < 2; i++) {
          if (timers_[i].armed && timers_[i].due <= target && (best < 0 || timers_[i].due < timers_[best].due)) {
            best = i;
          }
        }
        if (best < 0) {
          wall_ += target - steady_;
          steady_ = target;
          return;
        }
        wall_ += timers_[best].due - steady_;
        steady_ = timers_[best].due;
        timers_[best].armed = false;
        handler = timers_[best].handler;
      }
      handler(false);
    }
  }
  // Steps the wall clock alone (a clock correction).
  void step_wall_clock(int64_t ms) {
    std::lock_guard<std::mutex> guard(mutex_);
    wall_ += ms;
  }
  TimerSlot timer(Timer which) {
    std::lock_guard<std::mutex> guard(mutex_);
    return timers_[which];
  }
  std::vector<Event> take_events() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Event> taken;
    taken.swap(events_);
    return taken;
  }
  std::vector<Event> take_events(uint8_t id) {
    std::vector<Event> all = take_events();
    std::vector<Event> matching;
    for (Event& event : all) {
      if (event.id == id) matching.push_back(std::move(event));
    }
    return matching;
  }

 private:
  void record(uint8_t id, bool async, ConstArray<uint8_t> payload) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back({id, async, std::vector<uint8_t>(payload.data, payload.data + payload.size)});
  }

  std::mutex mutex_;
  int64_t wall_ = START_WALL_MS;
  int64_t steady_ = 5000;
  TimerSlot timers_[2];
  std::vector<Event> events_;
};

inline Hash make_hash(uint8_t first, uint8_t fill) {
  Hash hash;
  std::memset(hash.bytes, fill, sizeof(hash.bytes));
  hash.bytes[0] = first;
  return hash;
}

inline OSPath os_path(const std::string& text) { return OSPath(text.size(), text.c_str()); }

inline std::string to_std(OSPath path) { return std::string(path.data, path.size); }

inline bool path_exists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in.good();
}

inline uint64_t path_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in.good() ? static_cast<uint64_t>(in.tellg()) : ~uint64_t{0};
}

inline std::vector<uint8_t> read_whole(const std::string& path) {
  std::string contents = file_contents(path);
  return std::vector<uint8_t>(contents.begin(), contents.end());
}

inline void write_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic content: byte x of a blob is a function of x and a seed.
inline uint8_t content_byte(uint64_t offset, uint8_t seed) {
  return static_cast<uint8_t>((offset * 131 + (offset >> 8) * 7 + seed) & 0xff);
}

class FileIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_id_ = make_hash(0x11, 0x22);
    FileIO::set_runtime(&runtime_);
    ASSERT_TRUE(FileIO::init(os_path(meta_root()), os_path(data_root()), machine_id_));
    runtime_.take_events();
  }

  void TearDown() override {
    EXPECT_TRUE(FileIOInternal::state().open_cache_files.empty()) << "a test left cache files open";
    FileIOInternal::lock_observer = nullptr;
    FileIO::set_runtime(nullptr);
  }

  virtual std::string meta_root() const { return dir_.path(); }
  virtual std::string data_root() const { return dir_.path(); }

  BlobId draft(uint64_t counter) const { return BlobId::create(machine_id_, counter); }
  static BlobId committed(uint64_t size, uint8_t first, uint8_t storage_class = 0) {
    return BlobId::create(storage_class, size, make_hash(first, 0x5a));
  }

  std::string meta_path(const BlobId& id) const {
    AllocatorFixed<1024> scratch;
    return to_std(FileIO::get_meta_filename(&scratch, id));
  }
  std::string data_path(const BlobId& id) const {
    AllocatorFixed<1024> scratch;
    return to_std(FileIO::get_data_filename(&scratch, id));
  }

  // Lays out a blob's two files: a header with size and parent, the given
  // page states (counted into present_pages), and the data file holding
  // content_byte(x, seed) for every present page, zeros elsewhere.
  void write_files(const BlobId& id, uint64_t size, const std::vector<uint8_t>& states,
                   const BlobId& parent = BLOB_NONE, uint8_t seed = 0) {
    std::vector<uint8_t> meta(compute_meta_file_size(size), 0);
    std::memcpy(meta.data(), CacheFileMeta::SIGNATURE, 16);
    std::memcpy(meta.data() + 16, &size, 8);
    uint32_t present = 0;
    std::vector<uint8_t> data(size, 0);
    for (uint64_t page = 0; page < states.size(); page++) {
      meta[1024 + 16 * (page / 8) + page % 8] = states[page];
      if (states[page] < 2) continue;
      present++;
      for (uint64_t x = page * CACHE_PAGE_SIZE; x < std::min(size, (page + 1) * CACHE_PAGE_SIZE); x++) {
        data[x] = content_byte(x, seed);
      }
    }
    std::memcpy(meta.data() + 28, &present, 4);
    std::memcpy(meta.data() + 40, &parent, sizeof(BlobId));
    make_parent_dir(meta_path(id));
    make_parent_dir(data_path(id));
    write_whole(meta_path(id), meta);
    write_whole(data_path(id), data);
  }

  static void make_parent_dir(const std::string& path) {
    std::string parent = path.substr(0, path.rfind('/'));
    ::mkdir(parent.c_str(), 0700);
  }

  CacheFileRef open_existing(const BlobId& id) {
    CacheFileRef ref;
    EXPECT_EQ(FileIO::open_if_exists(FileIO::NO_LOCK, id, &ref), FileIOResult::SUCCESS);
    return ref;
  }

  static void unref(CacheFileRef* ref) { FileIO::unref(ref, FileIO::NO_LOCK); }

  ScratchDirectory dir_;
  FakeRuntime runtime_;
  Hash machine_id_{};
};
