// Watch lists over the cache manager's state: what each round sends, when
// the timer fires, and which lists each removal takes.
#include "vemrafs/cache/cache_watch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache_manager_fixture.h"
#include "common/types/cache_watch_update_event.h"
#include "vemrafs/ipc/ipc_server.h"

namespace cache_test {
namespace {

// One received event: its parameter and, per record, the ino and the
// pinned bytes on disk.
struct Received {
  uint32_t parameter;
  std::vector<uint64_t> inos;
  std::vector<int64_t> pinned_bytes_on_disk;
  std::vector<unsigned char> bytes;
};

std::vector<Received>* received = nullptr;

void record_event(const CacheWatchUpdateEvent* event) {
  Received out;
  out.parameter = event->parameter;
  const auto* bytes = reinterpret_cast<const unsigned char*>(event);
  out.bytes.assign(bytes, bytes + event->record_size);
  for (const CacheINodeInfo& record : event->infos.get()) {
    out.inos.push_back(CacheWatch::record_ino(record));
    int64_t pinned_on_disk;
    std::memcpy(&pinned_on_disk, record.bytes + CacheINodeInfo::STATS_OFFSET + 2 * sizeof(int64_t),
                sizeof pinned_on_disk);
    out.pinned_bytes_on_disk.push_back(pinned_on_disk);
  }
  received->push_back(std::move(out));
}

class CacheWatchTest : public CacheManagerTest {
 protected:
  void SetUp() override {
    CacheManagerTest::SetUp();
    received = &events;
    listener = EventEmitter<CACHE_WATCH_UPDATE, CacheWatchUpdateEvent>::add_listener(&record_event);
    init();
  }
  void TearDown() override {
    EventEmitter<CACHE_WATCH_UPDATE, CacheWatchUpdateEvent>::remove_listener(listener);
    received = nullptr;
    CacheManagerTest::TearDown();
  }

  void watch(int32_t connection, int32_t parameter, std::vector<uint64_t> inos, int64_t interval_ms = 1000,
             const char* host = "host") {
    CacheWatch::update_watch_list(connection, {std::strlen(host), host}, parameter, interval_ms,
                                  {inos.size(), inos.data()});
  }
  // The lists as "connection/parameter".
  static std::vector<std::string> lists() {
    std::vector<std::string> out;
    for (const auto& list : CacheWatch::watch_lists()) {
      out.push_back(std::to_string(list->connection_id) + "/" + std::to_string(list->parameter));
    }
    return out;
  }

  std::vector<Received> events;
  int listener = 0;
};

TEST_F(CacheWatchTest, SendsOnlyWhatTheClientHasNotSeen) {
  watch(1, 0, {5, 7, 9});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].parameter, 0u);
  EXPECT_EQ(events[0].inos, (std::vector<uint64_t>{5, 7, 9}));

  watch(1, 0, {5, 7, 9});
  EXPECT_EQ(events.size(), 1u);

  watch(1, 0, {7, 11});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].inos, (std::vector<uint64_t>{11}));

  // A one-record event: 16 + 112 bytes, count 1, records at offset 4.
  const std::vector<unsigned char>& bytes = events[1].bytes;
  ASSERT_EQ(bytes.size(), 128u);
  uint32_t count;
  int32_t offset;
  std::memcpy(&count, bytes.data() + 8, 4);
  std::memcpy(&offset, bytes.data() + 12, 4);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(offset, 4);
  EXPECT_TRUE(CacheWatchUpdateEvent::is_valid(reinterpret_cast<const CacheWatchUpdateEvent*>(bytes.data()),
                                              {bytes.size(), bytes.data()}));

  // An empty list removes the list; a new one starts over.
  watch(1, 0, {});
  EXPECT_TRUE(CacheWatch::watch_lists().empty());
  EXPECT_EQ(events.size(), 2u);
  watch(1, 0, {7, 11});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].inos, (std::vector<uint64_t>{7, 11}));

  // Two lists of one connection send separate events.
  watch(1, 1, {7});
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].parameter, 1u);
  EXPECT_EQ(lists(), (std::vector<std::string>{"1/0", "1/1"}));
}

// A receiver drops an event of more than 10,000 records whole: the first
// round of a long list goes out in events of at most that many.
TEST_F(CacheWatchTest, ALongListGoesOutInEventsReceiversAccept) {
  std::vector<uint64_t> inos;
  for (uint64_t ino = 2; ino < 2 + 2 * CacheWatch::MAX_RECORDS_PER_EVENT + 5; ++ino) inos.push_back(ino);
  watch(1, 4, inos);
  ASSERT_EQ(events.size(), 3u);
  std::vector<uint64_t> sent;
  for (const Received& event : events) {
    EXPECT_EQ(event.parameter, 4u);
    EXPECT_LE(event.inos.size(), 10000u);
    sent.insert(sent.end(), event.inos.begin(), event.inos.end());
  }
  EXPECT_EQ(sent, inos);
}

// The timer is armed for the earliest due list, between 1 ms and 5 s
// ahead, and a round without changes sends nothing.
TEST_F(CacheWatchTest, TimerFollowsTheEarliestDueList) {
  watch(1, 0, {5}, 100);
  EXPECT_TRUE(CacheWatch::timer_active());
  EXPECT_EQ(timer(WATCH).last_delay_ms, 100);
  for (int round = 0; round < 50; ++round) {
    fixture_now += 100;
    timer(WATCH).fire();
    ASSERT_EQ(timer(WATCH).last_delay_ms, 100);
  }
  EXPECT_EQ(events.size(), 1u);

  CacheWatch::clean(1);
  watch(2, 0, {5}, 60000);
  EXPECT_EQ(timer(WATCH).last_delay_ms, CacheWatch::MAX_WAIT_MS);
  watch(3, 0, {5}, 0);
  EXPECT_EQ(timer(WATCH).last_delay_ms, CacheWatch::MIN_WAIT_MS);
}

// A pinned file whose download completes is sent at the next round with
// its new bytes on disk.
TEST_F(CacheWatchTest, SendsAPinnedFileThatFinishedDownloading) {
  make_complete_cache_file(scene.report);
  timer(RESCAN).fire();
  const uint64_t report = scene.ino("docs/deep/er/report");
  scene.pin({report});
  const uint64_t size = BlobId::get_file_size(scene.report);
  auto peek = [&](uint64_t on_disk) {
    scene.batch([&](Update& update, const BlobRelations&) {
      update.cache_file_peeked(scene.report, 0, size, on_disk, BLOB_NONE, Update::External::NO);
      update.done(Update::Cleanup::NO);
    });
  };
  peek(0);
  watch(1, 0, {report}, 100);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pinned_bytes_on_disk, (std::vector<int64_t>{0}));

  peek(size);
  fixture_now += 100;
  timer(WATCH).fire();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].pinned_bytes_on_disk, (std::vector<int64_t>{static_cast<int64_t>(size)}));
}

TEST_F(CacheWatchTest, RemovalsTakeExactlyTheirLists) {
  watch(1, 0, {5}, 1000, "a");
  watch(2, 0, {5}, 1000, "b");
  watch(1, 1, {5}, 1000, "a");
  watch(3, 0, {5}, 1000, "b");
  watch(4, 0, {5}, 1000, "c");

  IPCHostEvent leave{};
  leave.connection_id = 2;
  EventEmitter<IPC_HOST_DISCONNECTED, IPCHostEvent>::dispatch_event(leave);
  EXPECT_EQ(lists(), (std::vector<std::string>{"1/0", "1/1", "3/0", "4/0"}));
  CacheWatch::clean(1);
  EXPECT_EQ(lists(), (std::vector<std::string>{"3/0", "4/0"}));
  CacheWatch::clean_by_host_name({1, "b"});
  EXPECT_EQ(lists(), (std::vector<std::string>{"4/0"}));
  CacheWatch::clean(99);
  CacheWatch::clean_by_host_name({2, "cc"});
  EXPECT_EQ(lists(), (std::vector<std::string>{"4/0"}));
}

}  // namespace
}  // namespace cache_test
