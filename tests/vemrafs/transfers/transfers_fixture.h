// Shared fixture of the transfer engine tests: a checked-out drive in a
// real database whose files point at drafts of this machine, a cache store
// on a scratch directory, timers that never fire on their own, and probes
// in place of the pipeline stages that are not built yet.
//
// Thread safety: the test thread, as the main loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "abstract/types/blob_draft.h"
#include "common/event_emitter.h"
#include "common/file_io/file_io.h"
#include "common/io_context.h"
#include "support/drive_checkout.h"
#include "support/scratch_directory.h"
#include "support/tree_fixture.h"
#include "vemrafs/drive/drive_timer.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/chunk_results.h"
#include "vemrafs/transfers/transfers_manager.h"
#include "vemrafs/transfers/transfers_stages.h"

namespace transfers_test {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint32_t kDrive = 1;

inline Hash machine(uint8_t fill) {
  Hash hash;
  std::memset(hash.bytes, fill, sizeof hash.bytes);
  return hash;
}

inline Hash16 chunk_id(uint8_t fill) {
  Hash16 id;
  std::memset(id.bytes, fill, sizeof id.bytes);
  return id;
}

// Runs the main loop until pred holds or the time is up.
inline bool pump_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (io_context_poll_one() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the main loop until no handler is ready: whatever was queued before
// the call (the change event a cache file raises when its last writer lets
// go) has run, however long the machine keeps the thread waiting. A wait of
// a fixed time does not promise that on a loaded machine.
inline bool drain_ready_handlers(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return pump_until([] { return io_context_poll_one() == 0; }, limit);
}

// Timers that only count: how many were made, started and cancelled. A
// test fires a waiting timer itself (fire).
class CountingTimers final : public DriveTimerFactory {
 public:
  class Timer final : public DriveTimer {
   public:
    explicit Timer(CountingTimers* owner) : owner_(owner) { owner_->live_.push_back(this); }
    ~Timer() override { std::erase(owner_->live_, this); }
    void start(int64_t delay_ms, std::function<void()> handler) override {
      owner_->starts.push_back(delay_ms);
      this->delay_ms = delay_ms;
      this->handler = std::move(handler);
    }
    void cancel() override {
      owner_->cancels++;
      handler = nullptr;
    }
    std::function<void()> handler;
    int64_t delay_ms = 0;

   private:
    CountingTimers* owner_;
  };
  std::unique_ptr<DriveTimer> create_timer() override {
    created++;
    return std::make_unique<Timer>(this);
  }
  // Runs the handler of the first live timer waiting delay_ms, as its wait
  // ending would; false when none waits that long.
  bool fire(int64_t delay_ms) {
    for (Timer* timer : live_) {
      if (timer->handler == nullptr || timer->delay_ms != delay_ms) continue;
      std::function<void()> handler = std::move(timer->handler);
      timer->handler = nullptr;
      handler();
      return true;
    }
    return false;
  }
  // The delays of the live timers that wait.
  std::vector<int64_t> waiting() const {
    std::vector<int64_t> delays;
    for (const Timer* timer : live_) {
      if (timer->handler != nullptr) delays.push_back(timer->delay_ms);
    }
    return delays;
  }
  int created = 0;
  int cancels = 0;
  std::vector<int64_t> starts;  // delays, in order

 private:
  std::vector<Timer*> live_;
};

// A draft record: size, flags, and (index, id fill, uploaded) per known chunk.
struct ChunkSpec {
  int index;
  uint8_t fill;
  bool uploaded;
};
inline std::vector<uint64_t> make_draft(uint64_t size, uint8_t flags, const std::vector<ChunkSpec>& chunks) {
  Allocator allocator;
  BlobDraftBuilder builder(&allocator, false, {});
  builder.set_file_size(size);
  builder.set_flags(flags);
  for (const ChunkSpec& c : chunks) builder.set_chunk(c.index, chunk_id(c.fill), c.uploaded);
  const BlobDraft* draft = builder.finish();
  std::vector<uint64_t> copy((BlobDraft::size_of(draft) + 7) / 8);
  std::memcpy(copy.data(), draft, BlobDraft::size_of(draft));
  return copy;
}
inline const BlobDraft* as_draft(const std::vector<uint64_t>& bytes) {
  return reinterpret_cast<const BlobDraft*>(bytes.data());
}

// Records the pipeline passes and removed freezes while it lives.
struct StageProbes {
  static inline int passes = 0;
  static inline bool pass_changes = false;
  static inline std::vector<BlobId> freezes_removed;

  StageProbes() {
    passes = 0;
    pass_changes = false;
    freezes_removed.clear();
    transfers_stages::pipeline_pass = [](CacheFileRef*) {
      passes++;
      return pass_changes;
    };
    transfers_stages::freezing_queue_remove = [](const BlobId& id) { freezes_removed.push_back(id); };
  }
  ~StageProbes() {
    transfers_stages::pipeline_pass = [](CacheFileRef*) { return false; };
    transfers_stages::freezing_queue_remove = [](const BlobId&) {};
  }
};

// The origins of every TRANSFERS_CHANGE while it lives.
class OriginRecorder {
 public:
  OriginRecorder() {
    seen().clear();
    id_ = EventEmitter<TRANSFERS_CHANGE, Origin>::add_listener(&record);
  }
  ~OriginRecorder() { EventEmitter<TRANSFERS_CHANGE, Origin>::remove_listener(id_); }
  static std::vector<uint8_t>& seen() {
    static std::vector<uint8_t> origins;
    return origins;
  }

 private:
  static void record(const Origin& origin) { seen().push_back(origin.value); }
  int id_;
};

// A drive whose files are given by the test, the database as global::db,
// the cache store on scratch roots, this machine 0x11.
class TransfersTest : public ::testing::Test {
 protected:
  explicit TransfersTest(const TreeFixture& tree, const std::string& remote_uri = "")
      : checkout(kDrive, tree, remote_uri) {}

  void SetUp() override {
    global::db = checkout.db();
    global::machine_id = machine(0x11);
    global::transfers.clear();
    // The fixtures run the engine on clocks of their own: what waits out a
    // gap after the last commit is tested where it is asked for.
    TransfersManager::cache_changes_gap_ms = 0;
    chunk_results_gap_ms = 0;
    const std::string& root = scratch.path();
    ASSERT_TRUE(FileIO::init(OSPath(root.size(), root.c_str()), OSPath(root.size(), root.c_str()), global::machine_id));
  }
  void TearDown() override {
    drain_ready_handlers();  // events still queued
    pump_until([] { return false; }, std::chrono::milliseconds(10));
    global::transfers.clear();
    FileIO::shutdown();
    global::db = nullptr;
    TransfersManager::cache_changes_gap_ms = TransfersManager::CACHE_CHANGES_GAP_MS;
    chunk_results_gap_ms = CHUNK_RESULTS_GAP_MS;
  }

  static BlobId own(uint64_t counter) { return BlobId::create(machine(0x11), counter); }

  // Writes a cache file for the draft: size bytes of random content, closed.
  void write_cache_file(const BlobId& id, uint64_t size) {
    CacheFileRef ref;
    ASSERT_EQ(FileIO::create_mutable(FileIO::NO_LOCK, id, BLOB_NONE, CacheFileRef{}, size, &ref),
              FileIOResult::SUCCESS);
    write_random(ref, 0, size);
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }
  static void write_random(CacheFileRef& ref, uint64_t min, uint64_t max) {
    std::vector<uint8_t> bytes(max - min);
    std::mt19937_64 random(max);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    CacheFileLock lock = FileIO::acquire(ref);
    EXPECT_EQ(FileIO::write(lock, min, max, bytes.data()), FileIOResult::SUCCESS);
    FileIO::release(&lock);
  }

  const BlobTransferState* transfer(const BlobId& id) {
    auto it = global::transfers.find(id);
    return it == global::transfers.end() ? nullptr : it->second.get();
  }
  static std::vector<ChunkState> states_of(const BlobTransferState* state) {
    ConstArray<ChunkState> states = state->chunk_states.get();
    return std::vector<ChunkState>(states.data, states.data + states.size);
  }
  // The stored draft's flags and size; flags 0xFF when there is none.
  std::pair<uint8_t, uint64_t> stored(const BlobId& id) {
    std::vector<uint64_t> bytes = checkout.draft(id);
    if (bytes.empty()) return {0xFF, 0};
    const BlobDraft* draft = as_draft(bytes);
    return {BlobDraft::flags_of(draft), draft->file_size};
  }

  ScratchDirectory scratch;
  DriveCheckout checkout;
};

}  // namespace transfers_test
