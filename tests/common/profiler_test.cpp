/*
 * Follows profiler data from recording to collected timelines. Registered threads record scopes,
 * markers and allocations into their own buffers, and collect_timelines turns these into one
 * timeline per thread plus an "Async" one for scopes that may begin and end on different threads.
 * Collections depend on each other: each reports what happened since the last and carries open
 * scopes forward, so the order of calls matters in these tests. The run itself is shared by the
 * process, so the fixture starts it before registering the test thread and ends it after that
 * thread has left.
 */
#include "common/profiler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Profiler::Scope;
using Profiler::Timeline;

// Returns a pointer into the collected array, or null when no timeline has that name.
const Timeline* find_timeline(ConstArray<Timeline> timelines, const char* name) {
  for (const Timeline& timeline : timelines) {
    if (timeline.name == str(name)) return &timeline;
  }
  return nullptr;
}

// Accepts a null timeline so that it can wrap find_timeline directly. A null result therefore
// means that either the timeline or the scope is absent; with repeated names the first scope wins.
const Scope* find_scope(const Timeline* timeline, const char* name) {
  if (!timeline) return nullptr;
  for (const Scope& scope : timeline->scopes) {
    if (scope.name == str(name)) return &scope;
  }
  return nullptr;
}

// The protection of the mapping that holds address, as /proc/self/maps
// prints it ("rw-p", "---p"), or "" when no mapping holds it.
std::string protection_at(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto target = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    // Each line starts with a hexadecimal range such as 1000-2000. The end is exclusive: this
    // range holds 0x1fff but not 0x2000.
    uintptr_t begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (target >= begin && target < end) return perms;
  }
  return "";
}

// A profiling run with the test's own thread registered as "main".
class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Profiler::init();
    main_state = *profiler_thread_begin("main");
    ASSERT_NE(main_state, nullptr);
  }
  void TearDown() override {
    profiler_thread_end();
    // deinit leaves the run in place while recording is off, so a test that ended switched off
    // would leak its run into the next one.
    Profiler::set_active(true);
    Profiler::deinit();
  }
  Profiler::ThreadState* main_state = nullptr;
};

TEST(ProfilerUnregistered, NothingIsRecordedWithoutARegistration) {
  // No profiling run: registration is refused and may be tried again.
  EXPECT_EQ(*profiler_thread_begin("early"), nullptr);
  EXPECT_EQ(profiler_begin("Test::scope"), 0u);

  Profiler::init();
  std::thread([] {
    // Running, but this thread never registers.
    EXPECT_EQ(profiler_begin("Test::unregistered"), 0u);
    { ProfileScope scope("Test::unregistered"); }
    // The id is made up, since begin returned 0 here. Ends, markers and allocations from an
    // unregistered thread must leave no trace either.
    profiler_end(1);
    profiler_marker("__unregistered");
    Allocator heap;
    heap.alloc(64);
  }).join();
  // The final false keeps empty timelines, which is why "Async" is still listed.
  ConstArray<Timeline> timelines = Profiler::collect_timelines(1, -1, -1, false);
  ASSERT_EQ(timelines.size, 1u);  // "Async" only: no thread slot exists
  EXPECT_EQ(timelines[0].name, str("Async"));
  EXPECT_EQ(timelines[0].scopes.size, 0u);
  Profiler::deinit();
}

TEST_F(ProfilerTest, ScopeOpenAcrossFramesIsOutputOpenThenClosed) {
  uint64_t id = profiler_begin("Test::long");
  ASSERT_NE(id, 0u);
  const Scope* in3 = find_scope(find_timeline(Profiler::collect_timelines(3), "main"), "Test::long");
  ASSERT_NE(in3, nullptr);
  EXPECT_EQ(in3->open, 1);
  EXPECT_EQ(in3->start_frame, 3);
  EXPECT_EQ(in3->end_frame, 3);
  int64_t start = in3->start;
  int64_t end3 = in3->end;
  EXPECT_EQ(in3->duration, end3 - start);

  const Scope* in4 = find_scope(find_timeline(Profiler::collect_timelines(4), "main"), "Test::long");
  ASSERT_NE(in4, nullptr);
  EXPECT_EQ(in4->open, 1);
  EXPECT_EQ(in4->start, start);
  EXPECT_EQ(in4->start_frame, 3);
  // start_frame stays at the frame of the first collection that saw the scope, while end_frame
  // moves with each later one.
  EXPECT_EQ(in4->end_frame, 4);
  EXPECT_GE(in4->end, end3);
  int64_t end4 = in4->end;

  profiler_end(id);
  const Scope* in5 = find_scope(find_timeline(Profiler::collect_timelines(5), "main"), "Test::long");
  ASSERT_NE(in5, nullptr);
  EXPECT_EQ(in5->open, 0);
  EXPECT_EQ(in5->start, start);
  EXPECT_EQ(in5->end_frame, 5);
  EXPECT_GE(in5->end, end4);
  EXPECT_EQ(in5->duration, in5->end - start);
  EXPECT_EQ(in5->self_time, in5->duration);

  // Ended for good: not carried into the next collection.
  EXPECT_EQ(find_scope(find_timeline(Profiler::collect_timelines(6), "main"), "Test::long"), nullptr);
}

TEST_F(ProfilerTest, NestedScopesSubtractTheirDirectChildren) {
  {
    ProfileScope a("Test::a");
    {
      ProfileScope b("Test::b");
      { ProfileScope c("Test::c"); }
      // c has closed by now and b is still open, so the marker lands at depth 2, the same as c.
      profiler_marker("__mark");
    }
  }
  const Timeline* main = find_timeline(Profiler::collect_timelines(1), "main");
  const Scope* a = find_scope(main, "Test::a");
  const Scope* b = find_scope(main, "Test::b");
  const Scope* c = find_scope(main, "Test::c");
  const Scope* mark = find_scope(main, "__mark");
  ASSERT_TRUE(a && b && c && mark);
  EXPECT_EQ(a->depth, 0);
  EXPECT_EQ(b->depth, 1);
  EXPECT_EQ(c->depth, 2);
  EXPECT_EQ(a->children, 1u);
  EXPECT_EQ(b->children, 1u);  // the marker is not a child
  EXPECT_EQ(c->children, 0u);
  // Only direct children are subtracted, because b's duration already contains c. With durations
  // of 100, 60 and 20, the self times are 40, 40 and 20, which add up to a's 100.
  EXPECT_EQ(a->self_time, a->duration - b->duration);
  EXPECT_EQ(b->self_time, b->duration - c->duration);
  EXPECT_EQ(c->self_time, c->duration);
  // Durations are whole nanoseconds; duration_s is the same value in seconds.
  EXPECT_DOUBLE_EQ(a->duration_s, a->duration / 1e9);
  EXPECT_EQ(mark->marker, 1);
  EXPECT_EQ(mark->start, mark->end);
  EXPECT_EQ(mark->depth, 2);
  EXPECT_GE(a->start, 0);
  EXPECT_LE(main->first_start, static_cast<uint64_t>(a->start));
  EXPECT_GE(main->last_end, a->end);
}

TEST_F(ProfilerTest, AsyncEndDrainedBeforeItsBeginIsStillPaired) {
  // The worker takes slot 1, this thread slot 0, so the end (recorded here)
  // is walked before the begin (recorded there).
  uint64_t id = 0;
  // The promises fix the order: the worker's begin comes before this thread's end, and the worker
  // stays registered until the collection is done. Waiting on begun also makes the worker's write
  // to id visible here.
  std::promise<void> begun, collected;
  std::thread worker([&] {
    profiler_thread_begin("worker");
    id = profiler_begin("Test::async", 7, true);
    begun.set_value();
    collected.get_future().wait();
    profiler_thread_end();
  });
  begun.get_future().wait();
  ASSERT_NE(id, 0u);
  profiler_end(id, 7, true);
  ConstArray<Timeline> timelines = Profiler::collect_timelines(1);
  collected.set_value();
  worker.join();

  const Scope* async = find_scope(find_timeline(timelines, "Async"), "Test::async");
  ASSERT_NE(async, nullptr);
  EXPECT_EQ(async->open, 0);
  EXPECT_EQ(async->depth, 0);
  EXPECT_TRUE(profiler_id_is_async(async->value));
  // The caller's value 7 is stored with ASYNC_BIT set as a flag, so the bit is masked off before
  // comparing.
  EXPECT_EQ(async->value & ~Profiler::ASYNC_BIT, 7u);
  EXPECT_GE(async->duration, 0);
  EXPECT_EQ(async->duration, async->end - async->start);
  // An end met before its begin is parked in async_ends. Once paired it has to be removed, or it
  // would linger there.
  EXPECT_TRUE(Profiler::get().async_ends.empty());
}

TEST_F(ProfilerTest, AsyncScopeAcrossCollectionsIsClippedToEachInterval) {
  uint64_t id = profiler_begin("Test::transfer", 0, true);
  const Timeline* async1 = find_timeline(Profiler::collect_timelines(1), "Async");
  const Scope* partial1 = find_scope(async1, "Test::transfer[partial]");
  ASSERT_NE(partial1, nullptr);  // still open: shown up to now
  // The cut-off of the first collection must be the start of the next partial scope, so that the
  // pieces meet without gap or overlap.
  int64_t first_collection = partial1->end;

  profiler_end(id, 0, true);
  const Timeline* async2 = find_timeline(Profiler::collect_timelines(2), "Async");
  ASSERT_NE(async2, nullptr);
  // The collection that sees the end reports both the piece since the last collection and the
  // whole scope. For a begin at 10, a first collection at 50 and an end at 70, these are 50 to 70
  // and 10 to 70.
  ASSERT_EQ(async2->scopes.size, 2u);
  const Scope& clipped = async2->scopes[0];
  const Scope& whole = async2->scopes[1];
  EXPECT_EQ(clipped.name, str("Test::transfer[partial]"));
  EXPECT_EQ(clipped.start, first_collection);
  EXPECT_EQ(whole.name, str("Test::transfer"));
  EXPECT_EQ(whole.start, partial1->start);
  EXPECT_EQ(whole.end, clipped.end);
  EXPECT_EQ(whole.start_frame, 1);
  EXPECT_EQ(whole.end_frame, 2);
}

TEST_F(ProfilerTest, UnmatchedEndsAreIgnored) {
  profiler_end(999);            // no such scope
  profiler_end(998, 0, true);   // an asynchronous end waits for its begin
  { ProfileScope scope("Test::after"); }
  const Timeline* main = find_timeline(Profiler::collect_timelines(1), "main");
  const Scope* after = find_scope(main, "Test::after");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->open, 0);
  // Unlike the synchronous end, which is dropped, this one is kept, since its begin may still sit
  // in a buffer not yet walked.
  EXPECT_EQ(Profiler::get().async_ends.count(998), 1u);
  EXPECT_EQ(find_scope(find_timeline(Profiler::collect_timelines(1), "Async"), ""), nullptr);
}

TEST_F(ProfilerTest, AllocationsCountInTheInnermostScopeOrTheThreadTotals) {
  {
    ProfileScope scope("Test::allocating");
    Allocator heap;   // no buffer: every block is a heap block
    heap.alloc(100);  // 104 bytes and a 32-byte node
    heap.reset();
  }
  Allocator outside;
  outside.alloc(8);

  const Timeline* main = find_timeline(Profiler::collect_timelines(1), "main");
  const Scope* scope = find_scope(main, "Test::allocating");
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(scope->alloc_count, 2u);
  // 104 + 32 = 136 bytes in two blocks, both charged to the scope and not to the thread totals
  // below.
  EXPECT_EQ(scope->alloc_bytes, 136u);
  EXPECT_EQ(scope->free_count, 2u);
  EXPECT_EQ(scope->free_bytes, 136u);
  EXPECT_EQ(main->alloc_count, 2u);
  // Allocated outside any scope: 8 bytes plus the 32-byte node.
  EXPECT_EQ(main->alloc_bytes, 40u);

  // Freed only after the first collection, so the second one sees two frees and no allocations.
  outside.reset();
  main = find_timeline(Profiler::collect_timelines(2), "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->alloc_count, 0u);  // totals restart with each collection
  EXPECT_EQ(main->free_count, 2u);
}

TEST_F(ProfilerTest, SkipEmptyLeavesOutIdleThreadsAndEmptyAsync) {
  std::promise<void> registered, collected;
  std::thread idle([&] {
    profiler_thread_begin("idle");
    registered.set_value();
    // Keeps the thread registered but idle while the three collections run.
    collected.get_future().wait();
    profiler_thread_end();
  });
  registered.get_future().wait();
  EXPECT_EQ(find_timeline(Profiler::collect_timelines(1, -1, -1, true), "idle"), nullptr);
  EXPECT_EQ(find_timeline(Profiler::collect_timelines(2, -1, -1, true), "Async"), nullptr);
  ConstArray<Timeline> all = Profiler::collect_timelines(3, -1, -1, false);
  const Timeline* idle_timeline = find_timeline(all, "idle");
  ASSERT_NE(idle_timeline, nullptr);
  EXPECT_EQ(idle_timeline->scopes.size, 0u);
  // These are the starting values of a minimum and a maximum, left as they were because no scope
  // updated them.
  EXPECT_EQ(idle_timeline->first_start, ~uint64_t{0});
  EXPECT_EQ(idle_timeline->last_end, 0);
  EXPECT_NE(find_timeline(all, "Async"), nullptr);
  collected.set_value();
  idle.join();
}

TEST_F(ProfilerTest, ReleasedSlotIsReusedByTheNextThread) {
  // Runs a thread to completion and returns its slot. The join ensures the slot is released before
  // the next thread asks for one.
  auto run_thread = [](const char* name) {
    uint32_t slot = 0;
    std::thread([&] {
      Profiler::ThreadState* state = *profiler_thread_begin(name);
      slot = state->slot;
      profiler_thread_end();
      EXPECT_EQ(Profiler::thread_state, nullptr);
    }).join();
    return slot;
  };
  uint32_t first = run_thread("first");
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(run_thread("second"), first);
  // One slot for this thread and one shared in turn by the two others: the array did not grow for
  // the second.
  EXPECT_EQ(Profiler::get().threads.xar.count, 2u);
}

TEST_F(ProfilerTest, ReservationsAreCommittedOnlyAsUsed) {
  // The low bit of flags selects which of the thread's buffers is currently recorded into.
  VirtualAllocator& buffer = main_state->buffer_arrays[main_state->flags.load() & 1];
  uint8_t* begin = buffer.buffer_begin;
  ASSERT_NE(begin, nullptr);
  // buffer_end marks the end of the committed part and buffer_limit the end of the reservation;
  // the pages between them are inaccessible.
  EXPECT_EQ(buffer.buffer_end, begin);  // nothing committed yet
  EXPECT_EQ(protection_at(begin), "---p");
  EXPECT_EQ(buffer.buffer_limit - begin, static_cast<int64_t>(Profiler::THREAD_BUFFER_RESERVATION));

  { ProfileScope scope("Test::first"); }
  // A single small scope commits a whole step of 65536 bytes, so offset 65535 is writable and
  // offset 65536 is not.
  EXPECT_EQ(buffer.buffer_end - begin, 65536);
  EXPECT_EQ(protection_at(begin), "rw-p");
  EXPECT_EQ(protection_at(begin + 65535), "rw-p");
  EXPECT_EQ(protection_at(begin + 65536), "---p");

  VirtualAllocator& events = Profiler::get().events_allocator;
  EXPECT_EQ(protection_at(events.buffer_begin), "---p");
  // Flushing moves recorded data into the shared events storage, whose first pages are committed
  // only at this point.
  Profiler::flush_threads(1);
  EXPECT_EQ(protection_at(events.buffer_begin), "rw-p");
  EXPECT_EQ(protection_at(events.buffer_begin + 65536), "---p");
}

TEST_F(ProfilerTest, SwitchedOffRecordsNothingAndKeepsTheRun) {
  Profiler::set_active(false);
  EXPECT_EQ(profiler_begin("Test::off"), 0u);
  Profiler::deinit();  // recording off: the run stays
  EXPECT_TRUE(Profiler::get().initialized);
  Profiler::set_active(true);
  { ProfileScope scope("Test::on"); }
  const Timeline* main = find_timeline(Profiler::collect_timelines(1), "main");
  EXPECT_EQ(find_scope(main, "Test::off"), nullptr);
  EXPECT_NE(find_scope(main, "Test::on"), nullptr);
}

TEST_F(ProfilerTest, ThreadStillRegisteredAtDeinitStopsRecordingSafely) {
  std::promise<void> registered, ended;
  std::thread late([&] {
    profiler_thread_begin("late");
    registered.set_value();
    ended.get_future().wait();
    // The run is gone: these must neither record nor touch released storage.
    EXPECT_EQ(profiler_begin("Test::late"), 0u);
    Allocator heap;
    heap.alloc(8);
    profiler_thread_end();
  });
  registered.get_future().wait();
  // This thread leaves first, so "late" is the only one still registered when the run ends.
  profiler_thread_end();
  Profiler::deinit();
  ended.set_value();
  // The join has to come before init, because the new run starts with no slots only after every
  // old thread has left.
  late.join();
  Profiler::init();  // a new run after every thread left starts empty
  EXPECT_EQ(Profiler::get().threads.xar.count, 0u);
  // Registers again so that TearDown finds the state it expects: a run with this thread in it.
  main_state = *profiler_thread_begin("main");
  EXPECT_EQ(main_state->slot, 0u);
  EXPECT_EQ(main_state->thread_number, 0);
}

TEST_F(ProfilerTest, CollectingWhileAnotherThreadRecordsLosesNothing) {
  constexpr int kScopes = 100000;
  std::promise<void> finished, collected;
  std::thread worker([&] {
    profiler_thread_begin("busy");
    for (int i = 0; i < kScopes; ++i) {
      ProfileScope scope("Test::busy");
    }
    finished.set_value();
    collected.get_future().wait();
    profiler_thread_end();
  });
  auto done = finished.get_future();
  uint64_t closed = 0;
  int frame = 1;
  auto count = [&](ConstArray<Timeline> timelines) {
    if (const Timeline* busy = find_timeline(timelines, "busy")) {
      // A scope caught open by one collection is reported again when it closes. Counting closed
      // ones only counts each scope once.
      for (const Scope& scope : busy->scopes) closed += scope.name == str("Test::busy") && !scope.open;
    }
  };
  // A zero timeout polls without blocking, so collections keep overlapping with the worker's
  // recording.
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    count(Profiler::collect_timelines(frame++));
  }
  // Picks up what was recorded between the last collection in the loop and the worker's finish.
  count(Profiler::collect_timelines(frame++));
  collected.set_value();
  worker.join();
  EXPECT_EQ(closed, static_cast<uint64_t>(kScopes));
}

TEST(ProfilerDeathTest, InitTwiceAsserts) {
  // The statement runs in a child process, so this process is left without a run. The fixture is
  // not used because it would already have called init.
  EXPECT_DEATH(
      {
        Profiler::init();
        Profiler::init();
      },
      "this->active == false");
}

}  // namespace
