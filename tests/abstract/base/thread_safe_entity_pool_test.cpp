/*
 * Exercises a pool that hands out reference-counted entities under ids made of a tag, a slot and a
 * generation. An entity lives from alloc, through fetches and references that raise its count, to
 * the unref that brings the count to 0 and runs the destroy function. Its slot then returns with
 * the next generation, so ids kept from before stop matching. The last two tests run four threads
 * on one pool and check the totals after joining them.
 */
#include "abstract/base/thread_safe_entity_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t STRM = 0x5354524D;
constexpr uint32_t HTTP = 0x48545450;

struct Stream {
  uint64_t bytes;
};
using StreamPool = ThreadSafeEntityPool<Stream, STRM>;

// Packs the tag into the upper 32 bits, the generation into bits 24 to 31 and the slot into the
// low 24. For example, HTTP with slot 5 and generation 1 gives 0x4854545001000005. Nothing is
// masked, so a slot of 2^24 or more would spill into the generation.
ThreadSafeEntityId make_id(uint32_t magic, uint32_t slot, uint32_t generation) {
  return ThreadSafeEntityId(uint64_t{magic} << 32 | uint64_t{generation} << 24 | slot);
}

// Goes from the entity pointer to its slot's packed state, so reading the count needs no id and
// takes no reference.
uint32_t ref_count(const Stream* stream) {
  return StreamPool::decode_ref_count(StreamPool::slot_for_entity(stream)->state.load());
}

// Counts destroy calls and remembers the last id it was given.
struct DestroyLog {
  int calls = 0;
  ThreadSafeEntityId last_id;
  StreamPool::DestroyFunction function() {
    // The function captures this log by pointer, so the log must outlive it. The fields are plain,
    // not atomic: a test that destroys from several threads needs its own counter.
    return [this](ThreadSafeEntityId id, Stream*) {
      ++calls;
      last_id = id;
    };
  }
};

TEST(ThreadSafeEntityId, TextForm) {
  struct Case {
    ThreadSafeEntityId id;
    const char* text;
  };
  // The third case uses the largest slot and generation that fit in 24 and 8 bits. In the fourth,
  // tag bytes 0x01 and 0x7F each print as 0, while 0x41 and 0x5A print as A and Z.
  const Case cases[] = {
      {ThreadSafeEntityId(), "NULL"},
      {make_id(HTTP, 5, 1), "HTTP-5-1"},
      {make_id(0x4E4F4445, 16777215, 255), "NODE-16777215-255"},
      {make_id(0x01415A7F, 3, 2), "0AZ0-3-2"},  // unprintable tag bytes
  };
  for (const Case& c : cases) EXPECT_STREQ(ThreadSafeEntityId::Str(c.id).c_str(), c.text);
  EXPECT_FALSE(ThreadSafeEntityId(uint64_t{STRM} << 32));  // tag alone is null
}

TEST(ThreadSafeEntityPool, LastReleaseDestroysOnceAndRecyclesWithNextGeneration) {
  AllocatorFixed<0> a;
  StreamPool pool(&a);
  DestroyLog log;
  Stream* stream = pool.alloc(1);
  ThreadSafeEntityId id = pool.get_entity_id(stream);
  EXPECT_STREQ(ThreadSafeEntityId::Str(id).c_str(), "STRM-0-1");

  EXPECT_EQ(pool.fetch_and_ref(id), stream);
  EXPECT_EQ(ref_count(stream), 2u);
  // Only takes the count from 2 back to 1, so the destroy function must not run yet.
  pool.unref(id, log.function());
  EXPECT_EQ(log.calls, 0);
  pool.unref(&stream, log.function());  // by pointer: the variable is cleared
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.last_id, id);  // the destroyed entity's own id

  EXPECT_EQ(pool.fetch_and_ref(id), nullptr);
  // A second release through the dead id has to be ignored, or the entity would be destroyed
  // twice.
  pool.unref(id, log.function());
  EXPECT_EQ(log.calls, 1);

  Stream* again = pool.alloc(1);
  ThreadSafeEntityId new_id = pool.get_entity_id(again);
  EXPECT_EQ(new_id.slot_idx(), 0u);
  EXPECT_EQ(new_id.generation(), 2u);
  EXPECT_EQ(pool.fetch_and_ref(id), nullptr);  // the old id never reaches the new entity
  EXPECT_EQ(ref_count(again), 1u);
}

TEST(ThreadSafeEntityPool, StaleForeignNullAndUnknownIdsAreIgnored) {
  AllocatorFixed<0> a;
  StreamPool pool(&a);
  DestroyLog log;
  Stream* stream = pool.alloc(1);
  const ThreadSafeEntityId ignored[] = {
      ThreadSafeEntityId(),   // null
      make_id(HTTP, 0, 1),    // same slot and generation, another pool
      make_id(STRM, 0, 2),    // stale generation
      make_id(STRM, 0, 0),    // generation 0 never occurs
      make_id(STRM, 7, 1),    // a slot never made
      make_id(STRM, 40, 1),   // ... in a chunk that does not exist
  };
  // Neither call may touch the live entity in slot 0, so its count has to stay 1 after every id.
  for (ThreadSafeEntityId id : ignored) {
    EXPECT_EQ(pool.fetch_and_ref(id), nullptr) << ThreadSafeEntityId::Str(id).c_str();
    pool.unref(id, log.function());
    EXPECT_EQ(ref_count(stream), 1u) << ThreadSafeEntityId::Str(id).c_str();
  }
  EXPECT_EQ(log.calls, 0);
}

TEST(ThreadSafeEntityPool, GenerationWrapsFrom255ToOne) {
  AllocatorFixed<0> a;
  StreamPool pool(&a);
  DestroyLog log;
  for (uint32_t generation = 1; generation <= 255; ++generation) {
    Stream* stream = pool.alloc(1);
    ASSERT_EQ(pool.get_entity_id(stream).generation(), generation);
    pool.unref(&stream, log.function());
  }
  // The 255 rounds above all reuse slot 0. The wrap skips generation 0, because slot 0 with
  // generation 0 would leave only the tag, which reads as a null id.
  Stream* stream = pool.alloc(1);
  EXPECT_EQ(pool.get_entity_id(stream).generation(), 1u);
  EXPECT_EQ(pool.get_entity_id(stream).slot_idx(), 0u);
}

TEST(ThreadSafeEntityPool, AliveFlagOptionsAndParkedSlots) {
  AllocatorFixed<0> a;
  StreamPool pool(&a);
  Stream* stream = pool.alloc(2);
  ThreadSafeEntityId id = pool.get_entity_id(stream);

  pool.unref(id, nullptr, UNREF_AND_KILL);  // one reference left, no longer alive
  EXPECT_EQ(pool.fetch_and_ref(id, FETCH_ALIVE), nullptr);
  EXPECT_FALSE(pool.create_ref(stream));
  // FETCH_ALSO_DEAD raises the count from 1 to 2 but leaves the entity dead, as the next line
  // shows. The reviving fetch makes it 3 and alive again, and only then can create_ref succeed and
  // make it 4.
  EXPECT_EQ(pool.fetch_and_ref(id, FETCH_ALSO_DEAD), stream);
  EXPECT_EQ(pool.fetch_and_ref(id, FETCH_ALIVE), nullptr);
  EXPECT_EQ(pool.fetch_and_ref(id, FETCH_ALSO_DEAD_REVIVE), stream);
  ThreadSafeEntityId ref = pool.create_ref(stream);
  EXPECT_EQ(ref, id);
  EXPECT_EQ(ref_count(stream), 4u);

  // Without a destroy function the last release parks the slot for good.
  for (int i = 0; i < 4; ++i) pool.unref(id, nullptr);
  // The parked slot is not offered to alloc again, so the next entity gets slot 1.
  EXPECT_EQ(pool.released_slots.front, StreamPool::slot_for_entity(stream));
  EXPECT_EQ(pool.fetch_and_ref(id), nullptr);
  Stream* next = pool.alloc(1);
  EXPECT_EQ(pool.get_entity_id(next).slot_idx(), 1u);
}

TEST(ThreadSafeEntityPoolDeathTest, ZeroInitialCountAsserts) {
  AllocatorFixed<0> a;
  StreamPool pool(&a);
  EXPECT_DEATH(pool.alloc(0), "initial_ref_count > 0");
}

TEST(ThreadSafeEntityPool, ConcurrentFetchAndUnrefKeepExactCounts) {
  constexpr int kIterations = 100000;
  AllocatorFixed<0> a;
  StreamPool pool(&a);
  DestroyLog log;
  // Enough references that unrefs running ahead of fetches never reach 0.
  constexpr uint32_t kInitial = 2 * kIterations + 1;
  Stream* stream = pool.alloc(kInitial);
  ThreadSafeEntityId id = pool.get_entity_id(stream);

  // Each thread writes only its own element, and the sums are read after the join, so plain ints
  // are enough.
  std::vector<int> fetched(4, 0), dropped(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        // Even threads fetch every round and release every third time, odd threads release every
        // round. An even thread's releases follow its own fetches, so only the 200000 odd ones can
        // run ahead, and 200001 initial references leave at least 1.
        if (t % 2 == 0) {
          if (pool.fetch_and_ref(id) == stream) ++fetched[t];
          if (i % 3 == 0) {
            pool.unref(id, log.function());
            ++dropped[t];
          }
        } else {
          pool.unref(id, log.function());
          ++dropped[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int64_t expected = kInitial;
  for (int t = 0; t < 4; ++t) expected += fetched[t] - dropped[t];
  EXPECT_EQ(fetched[0], kIterations);
  EXPECT_EQ(static_cast<int64_t>(ref_count(stream)), expected);
  EXPECT_EQ(log.calls, 0);
}

TEST(ThreadSafeEntityPool, ConcurrentAllocAndDestroyNeverShareASlot) {
  AllocatorFixed<0> a;
  StreamPool pool(&a);
  std::atomic<int> destroyed{0};
  std::vector<std::thread> threads;
  std::atomic<bool> mixup{false};
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 20000; ++i) {
        Stream* stream = pool.alloc(1);
        // The value names the thread and the round, so a slot handed to two threads at once would
        // show a foreign number.
        stream->bytes = t << 32 | i;
        ThreadSafeEntityId id = pool.get_entity_id(stream);
        Stream* fetched = pool.fetch_and_ref(id);
        if (fetched != stream || fetched->bytes != (t << 32 | i)) mixup = true;
        // Drops the fetched reference. The one from alloc is still held, so this cannot be the
        // last release and needs no destroy function.
        pool.unref(id, nullptr);
        pool.unref(id, [&](ThreadSafeEntityId, Stream*) { ++destroyed; });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(mixup);
  // Each of the 4 threads destroys one entity in each of 20000 rounds. A thread holds one entity
  // at a time, which is why four slots are enough.
  EXPECT_EQ(destroyed.load(), 80000);
  EXPECT_LE(pool.slots.count, 4u);  // every slot came back and was reused
}

}  // namespace
