// The cache manager's test fixture: the cache state's drive database
// (cache_state_fixture.h) as global::db, real cache directories in a
// scratch directory, the manager's state pointed at the scene's, and
// timers that wait until the test fires them.
//
// Thread safety: one test thread, which also runs the main loop.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/event_emitter.h"
#include "common/event_emitter_inodes_change.h"
#include "common/file_io/cache_file_events.h"
#include "common/file_io/file_io.h"
#include "common/io_context.h"
#include "common/types/blob_transfer_state.h"
#include "support/main_loop_pump.h"
#include "support/scratch_directory.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/cache/cache_state.h"
#include "vemrafs/cache/cache_watch.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/global.h"
#include "cache_state_fixture.h"

namespace cache_test {

using Inos = std::vector<uint64_t>;
using Update = CacheStateUpdate;

// Timers that wait until the test fires them.
class ManualTimers final : public DriveTimerFactory {
 public:
  class Timer final : public DriveTimer {
   public:
    void start(int64_t delay_ms, std::function<void()> handler) override {
      pending = true;
      last_delay_ms = delay_ms;
      ++starts;
      handler_ = std::move(handler);
    }
    void cancel() override {
      pending = false;
      handler_ = nullptr;
    }
    // Runs the pending wait, as its expiry would.
    void fire() {
      ASSERT_TRUE(pending);
      pending = false;
      std::function<void()> handler = std::move(handler_);
      handler();
    }
    bool pending = false;
    int starts = 0;
    int64_t last_delay_ms = 0;

   private:
    std::function<void()> handler_;
  };

  std::unique_ptr<DriveTimer> create_timer() override {
    auto timer = std::make_unique<Timer>();
    timers.push_back(timer.get());
    return timer;
  }
  std::vector<Timer*> timers;
};

// The timers in the order init creates them.
enum TimerIndex {
  RESCAN = 0,
  PEEK = 1,
  INO_CHANGE = 2,
  TRANSFERS_CHANGE_TIMER = 3,
  PIN_CHECK = 4,
  CLEAN = 5,
  WATCH = 6,  // the watch lists'
};

inline std::string read_file_text(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {};
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  std::fclose(file);
  return text;
}

inline void write_file_text(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

// Runs what earlier steps left queued on the main loop (the close events
// of cache files), so that no listener sees them later.
inline void drain_main_loop() {
  while (io_context_poll_one() != 0) {
  }
}

class CacheManagerTest : public ::testing::Test {
 protected:
  static constexpr int64_t START_MS = 1000000;

  void SetUp() override {
    drain_main_loop();
    ASSERT_TRUE(FileIO::init(os_path(dir_.path()), os_path(dir_.path()), scene.own_machine));
    saved_db_ = global::db;
    global::db = scene.db();
    saved_state_ = CacheManager::state;
    CacheManager::state = &scene.state;
    saved_delays_ = CacheManager::delays;
    // Far enough from the epoch that files never peeked are due at once.
    fixture_now = START_MS;
  }

  void TearDown() override {
    CacheManager::destroy();
    // The lists outlive the manager; the next test starts without any.
    while (!CacheWatch::watch_lists().empty()) CacheWatch::clean(CacheWatch::watch_lists().front()->connection_id);
    drain_main_loop();
    CacheManager::state = saved_state_;
    CacheManager::delays = saved_delays_;
    global::db = saved_db_;
    global::transfers.clear();
    FileIO::shutdown();
  }

  static OSPath os_path(const std::string& path) { return OSPath(path.size(), path.c_str()); }

  // A committed blob's cache file with every byte present.
  void make_complete_cache_file(const BlobId& blob) {
    CacheFileRef ref;
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, blob, &ref), FileIOResult::SUCCESS);
    const uint64_t size = BlobId::get_file_size(blob);
    std::vector<uint8_t> bytes(size, 'x');
    CacheFileLock lock = FileIO::acquire(ref);
    uint8_t state = 0;
    if (size != 0) {
      EXPECT_EQ(FileIO::write_page(lock, 0, size, bytes.data(), PAGE_WRITE_FETCHED, &state), FileIOResult::SUCCESS);
    }
    // On disk now, so that its allocated size no longer changes.
    EXPECT_TRUE(FileIO::sync_metadata(lock, FileIO::FLUSH_FSYNC));
    FileIO::release(&lock);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }

  // This machine's draft over a committed parent, as a write leaves it.
  void make_own_draft(const BlobId& draft, const BlobId& parent) {
    CacheFileRef parent_ref;
    ASSERT_EQ(FileIO::open_or_create(FileIO::NO_LOCK, nullptr, parent, &parent_ref), FileIOResult::SUCCESS);
    CacheFileRef ref;
    EXPECT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, draft, parent, parent_ref, BlobId::get_file_size(parent), &ref),
              FileIOResult::SUCCESS);
    FileIO::unref(&ref, FileIO::NO_LOCK);
    FileIO::unref(&parent_ref, FileIO::NO_LOCK);
  }

  std::string meta_path(const BlobId& blob) {
    Allocator allocator;
    OSPath path = FileIO::get_meta_filename(&allocator, blob);
    return std::string(path.data, path.size);
  }
  std::string data_path(const BlobId& blob) {
    Allocator allocator;
    OSPath path = FileIO::get_data_filename(&allocator, blob);
    return std::string(path.data, path.size);
  }

  void init() { CacheManager::init(&timers); }
  ManualTimers::Timer& timer(TimerIndex index) { return *timers.timers.at(index); }

  // Runs one ino-change tick over the given events.
  void dispatch_inodes_change(std::vector<unsigned long long> inos) {
    Allocator allocator;
    INodesChangeEvent* event =
        EventEmitterINodesChange<INODES_CHANGE>::build_event(&allocator, {inos.size(), inos.data()});
    EventEmitter<INODES_CHANGE, INodesChangeEvent>::dispatch_event(event);
  }

  static Inos queued_inos() {
    Inos out;
    for (auto* node = CacheManager::changed_inos_queue.front_node; node; node = node->next) out.push_back(node->value);
    return out;
  }

  CacheScene scene;
  ScratchDirectory dir_;
  ManualTimers timers;

 private:
  DriveDB* saved_db_ = nullptr;
  CacheState* saved_state_ = nullptr;
  CacheManager::Delays saved_delays_;
};

}  // namespace cache_test
