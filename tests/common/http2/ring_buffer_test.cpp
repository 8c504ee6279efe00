/*
 * Exercises a byte ring that joins one producer to one consumer. Each side asks with a begin call
 * for up to two slices, works on them in place, then commits a byte count together with its own
 * state. A commit also runs the waiting signal functions whose condition has come true, on the
 * committing thread. The tests build up from the packed state words through wrapping, ending and
 * signalling to a stream between two real threads.
 */
#include "common/http2/ring_buffer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

uint64_t slice_offset(const RingBuffer& ring, Array<uint8_t> slice) { return slice.data - ring.buffer; }

// Moves the ring to the given counts by committing and consuming whole
// blocks; the bytes do not matter.
void advance(RingBuffer* ring, uint64_t produced, uint64_t consumed) {
  // The begin call may grant less than was asked, so writes and reads alternate until both totals
  // are met. The caller must keep consumed at or below produced, and produced at most
  // RING_BUFFER_SIZE ahead of consumed; otherwise no step can make progress and the loop never
  // ends.
  Array<uint8_t> a, b;
  uint64_t done_p = 0, done_c = 0;
  while (done_p < produced || done_c < consumed) {
    if (done_p < produced) {
      ring->producer_begin_write(&a, &b, produced - done_p);
      uint64_t n = a.size + b.size;
      ring->producer_commit_write(n, RingBuffer::OPEN);
      done_p += n;
    }
    // Limited to what has been produced so far, so the consumer's count never overtakes the
    // producer's.
    uint64_t want = std::min(consumed - done_c, done_p - done_c);
    ring->consumer_commit_read(want, RingBuffer::OPEN);
    done_c += want;
  }
}

TEST(RingBuffer, SideWordsKeepCountAndStateWithErrWinning) {
  struct Case {
    // The count 2^62 - 1 fills every bit below the two state bits, so a count spilling into them
    // would change the state. The last row sets both state bits by hand.
    uint64_t word;
    RingBuffer::State state;
    uint64_t count;
  } cases[] = {
      {RingBuffer::encode_state(RingBuffer::OPEN, 12345), RingBuffer::OPEN, 12345},
      {RingBuffer::encode_state(RingBuffer::END, 7), RingBuffer::END, 7},
      {RingBuffer::encode_state(RingBuffer::ERR, (uint64_t{1} << 62) - 1), RingBuffer::ERR, (uint64_t{1} << 62) - 1},
      {RingBuffer::END_BIT | RingBuffer::ERR_BIT | 3, RingBuffer::ERR, 3},
  };
  for (const Case& c : cases) {
    uint64_t count = 0;
    EXPECT_EQ(RingBuffer::get_state(c.word, &count), c.state);
    EXPECT_EQ(count, c.count);
  }
}

TEST(RingBuffer, NewRingHandsOutWholeBufferAsOneSliceAndNothingToRead) {
  auto ring = std::make_unique<RingBuffer>();
  Array<uint8_t> a, b;
  // A request larger than the ring is cut down to the free room, not refused. With nothing written
  // yet that room starts at offset 0 and does not wrap, so the second slice is empty.
  EXPECT_EQ(ring->producer_begin_write(&a, &b, RING_BUFFER_SIZE + 68928), RingBuffer::OPEN);
  EXPECT_EQ(a.size, RING_BUFFER_SIZE);
  EXPECT_EQ(a.data, ring->buffer);
  EXPECT_EQ(b.size, 0u);

  // The slices above were never committed, so the consumer still finds nothing. Empty slices
  // together with OPEN mean "not yet", not the end.
  EXPECT_EQ(ring->consumer_begin_read(&a, &b, RING_BUFFER_SIZE + 68928), RingBuffer::OPEN);
  EXPECT_EQ(a.size + b.size, 0u);
}

TEST(RingBuffer, RoomAndDataWrapAroundTheEndInTwoSlices) {
  auto ring = std::make_unique<RingBuffer>();
  const uint64_t near_end = RING_BUFFER_SIZE - 72;
  // The free room is now 72 bytes before the end of the buffer plus the 40000 already consumed at
  // its front, 40072 in all. The request for 50000 is therefore cut to slices of 72 and 40000
  // bytes.
  advance(ring.get(), near_end, 40000);
  Array<uint8_t> a, b;
  EXPECT_EQ(ring->producer_begin_write(&a, &b, 50000), RingBuffer::OPEN);
  EXPECT_EQ(a.size, 72u);
  EXPECT_EQ(slice_offset(*ring, a), near_end);
  EXPECT_EQ(b.size, 40000u);
  EXPECT_EQ(slice_offset(*ring, b), 0u);

  // Fill the wrapped room with a counter pattern and read it back through
  // the consumer's own two slices.
  for (uint64_t i = 0; i < a.size; ++i) a.data[i] = static_cast<uint8_t>(i);
  // The pattern carries on at 72 across the seam, so swapped or misplaced slices would show up
  // when read back.
  for (uint64_t i = 0; i < b.size; ++i) b.data[i] = static_cast<uint8_t>(a.size + i);
  ring->producer_commit_write(a.size + b.size, RingBuffer::OPEN);
  // Consumes the rest of the filler, which puts the consumer at near_end as well. Its next 1000
  // bytes then split into 72 and 928.
  ring->consumer_commit_read(near_end - 40000, RingBuffer::OPEN);
  EXPECT_EQ(ring->consumer_begin_read(&a, &b, 1000), RingBuffer::OPEN);
  ASSERT_EQ(a.size, 72u);
  ASSERT_EQ(b.size, 1000u - 72u);
  for (uint64_t i = 0; i < a.size; ++i) ASSERT_EQ(a.data[i], static_cast<uint8_t>(i));
  for (uint64_t i = 0; i < b.size; ++i) ASSERT_EQ(b.data[i], static_cast<uint8_t>(72 + i));

  // Once the producer is a whole ring ahead there is no room at all.
  ring->producer_begin_write(&a, &b, RING_BUFFER_SIZE);
  // The read above was not committed, so 40072 bytes are still unread and this commit adds the
  // remaining RING_BUFFER_SIZE - 40072.
  ring->producer_commit_write(a.size + b.size, RingBuffer::OPEN);
  EXPECT_EQ(ring->producer_begin_write(&a, &b, 10), RingBuffer::OPEN);
  EXPECT_EQ(a.size + b.size, 0u);
}

TEST(RingBuffer, ConsumerSeesEndOnlyWhenItDrainsEverything) {
  struct Case {
    // END arrives together with the last bytes, not on a later empty call: with 10 unread, asking
    // for 4 gives OPEN, while asking for 10 gives 10 bytes and END. A reader must therefore use
    // the slices before it acts on the state.
    uint64_t unread;
    uint64_t size_wanted;
    RingBuffer::State expected;
    uint64_t handed_out;
  } cases[] = {
      {0, 100, RingBuffer::END, 0},
      {10, 4, RingBuffer::OPEN, 4},
      {10, 10, RingBuffer::END, 10},
      {10, 1000, RingBuffer::END, 10},
  };
  for (const Case& c : cases) {
    auto ring = std::make_unique<RingBuffer>();
    advance(ring.get(), 5000 + c.unread, 5000);
    // A commit of zero bytes changes only the state of the side that makes it.
    ring->producer_commit_write(0, RingBuffer::END);
    Array<uint8_t> a, b;
    EXPECT_EQ(ring->consumer_begin_read(&a, &b, c.size_wanted), c.expected) << c.unread << "/" << c.size_wanted;
    EXPECT_EQ(a.size + b.size, c.handed_out);
  }
}

TEST(RingBuffer, EachSideLearnsHowTheOtherEnded) {
  auto ring = std::make_unique<RingBuffer>();
  advance(ring.get(), 100, 0);
  ring->producer_commit_write(0, RingBuffer::ERR);
  Array<uint8_t> a, b;
  // A failed producer wins over the 100 unread bytes.
  EXPECT_EQ(ring->consumer_begin_read(&a, &b, 100), RingBuffer::ERR);
  EXPECT_EQ(a.size + b.size, 0u);

  for (RingBuffer::State end : {RingBuffer::END, RingBuffer::ERR}) {
    auto other = std::make_unique<RingBuffer>();
    other->consumer_commit_read(0, end);
    // The ring is empty, yet a consumer that has ended leaves the producer no room to write into,
    // and the producer learns which of the two endings it was.
    EXPECT_EQ(other->producer_begin_write(&a, &b, 100), end);
    EXPECT_EQ(a.size + b.size, 0u);
  }
}

TEST(RingBuffer, SignalWhoseConditionHoldsIsDroppedUnrun) {
  auto ring = std::make_unique<RingBuffer>();
  int runs = 0;
  advance(ring.get(), 16384, 0);
  // False means the condition already holds and the function was not kept, so the caller carries
  // on by itself. Exactly 16384 bytes are unread here, so reaching the threshold is enough.
  EXPECT_FALSE(ring->consumer_set_signal(16384, [&] { ++runs; }));
  ring->consumer_commit_read(16384, RingBuffer::OPEN);
  // The progress variant looks at the total consumed so far, not at what is unread: the ring is
  // empty now, yet the targets 16384 and 100 both count as reached.
  EXPECT_FALSE(ring->consumer_progress_set_signal(16384, [&] { ++runs; }));
  EXPECT_FALSE(ring->consumer_progress_set_signal(100, [&] { ++runs; }));

  // A side that has ended wakes nobody later: registering fails at once.
  ring->producer_commit_write(0, RingBuffer::END);
  EXPECT_FALSE(ring->consumer_set_signal(1, [&] { ++runs; }));
  ring->producer_commit_write(0, RingBuffer::OPEN);
  EXPECT_EQ(runs, 0);
}

TEST(RingBuffer, ConsumerSignalRunsOnceOnTheProducersThread) {
  for (bool end_instead : {false, true}) {
    auto ring = std::make_unique<RingBuffer>();
    advance(ring.get(), 1000, 0);
    int runs = 0;
    std::thread::id ran_on;
    // With 1000 bytes already unread, 15384 more are needed. The commits below bring the total to
    // 16383, 16384 and 16385, and only the second may run the function.
    ASSERT_TRUE(ring->consumer_set_signal(16384, [&] {
      ++runs;
      ran_on = std::this_thread::get_id();
    }));
    std::thread producer([&] {
      if (end_instead) {
        ring->producer_commit_write(0, RingBuffer::END);
      } else {
        ring->producer_commit_write(15383, RingBuffer::OPEN);  // one byte short
        ring->producer_commit_write(1, RingBuffer::OPEN);
        ring->producer_commit_write(1, RingBuffer::OPEN);
      }
      // These plain variables need no lock: the function runs inside the commit on this thread,
      // and the main thread looks at them only after the join.
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(ran_on, std::this_thread::get_id());
    });
    producer.join();
    EXPECT_EQ(runs, 1);
  }
}

TEST(RingBuffer, DueSignalsRunInRegistrationOrderAndOthersWait) {
  auto ring = std::make_unique<RingBuffer>();
  advance(ring.get(), 2000, 0);
  std::vector<int> ran;
  // The targets are totals of consumed bytes. A commit of 25 makes 10 and 20 due, which run as 2
  // and 3, while the first registration waits until 5 more bytes bring the total to 30.
  ASSERT_TRUE(ring->consumer_progress_set_signal(30, [&] { ran.push_back(1); }));
  ASSERT_TRUE(ring->consumer_progress_set_signal(10, [&] { ran.push_back(2); }));
  ASSERT_TRUE(ring->consumer_progress_set_signal(20, [&] { ran.push_back(3); }));
  ring->consumer_commit_read(25, RingBuffer::OPEN);
  EXPECT_EQ(ran, (std::vector<int>{2, 3}));
  ring->consumer_commit_read(5, RingBuffer::OPEN);
  EXPECT_EQ(ran, (std::vector<int>{2, 3, 1}));

  // Records are recycled: many rounds of register-and-fire keep working.
  for (int round = 0; round < 1000; ++round) {
    // The total consumed is 30 + round at this point, so each target lies one byte ahead and each
    // commit fires one function. The rounds end at 1030 consumed bytes, within the 2000 produced.
    ASSERT_TRUE(ring->consumer_progress_set_signal(31 + round, [&] { ran.push_back(0); }));
    ring->consumer_commit_read(1, RingBuffer::OPEN);
  }
  EXPECT_EQ(ran.size(), 1003u);
}

TEST(RingBuffer, ProducerSignalWaitsForRoomOrConsumerEnd) {
  for (RingBuffer::State consumer_end : {RingBuffer::OPEN, RingBuffer::END, RingBuffer::ERR}) {
    auto ring = std::make_unique<RingBuffer>();
    advance(ring.get(), RING_BUFFER_SIZE - 100, 0);  // 100 bytes of room
    int runs = 0;
    ASSERT_TRUE(ring->producer_set_signal(16384, [&] { ++runs; }));
    // Room grows from 100 to 16100, still 284 short of the 16384 asked for.
    ring->consumer_commit_read(16000, RingBuffer::OPEN);
    EXPECT_EQ(runs, 0);
    if (consumer_end == RingBuffer::OPEN) {
      ring->consumer_commit_read(284, RingBuffer::OPEN);  // room is now 16384
    } else {
      ring->consumer_commit_read(0, consumer_end);  // an ending side wakes everyone
    }
    EXPECT_EQ(runs, 1);
  }
}

TEST(RingBuffer, SignalFunctionMayCallBackIntoTheRing) {
  auto ring = std::make_unique<RingBuffer>();
  RingBuffer* r = ring.get();
  int rearmed = 0;
  // A registered function runs once, so a lasting wait must register itself again from inside its
  // own call. That happens while the producer's commit is still in progress, so the ring has to
  // accept calls at that moment.
  std::function<void()> wait_for_more = [&] {
    Array<uint8_t> a, b;
    r->consumer_begin_read(&a, &b, 10);
    r->consumer_commit_read(a.size + b.size, RingBuffer::OPEN);
    // The read above has emptied the ring, so this registration waits and returns true. If the 10
    // bytes were left unread it would return false and the chain would stop.
    if (r->consumer_set_signal(10, wait_for_more)) ++rearmed;
  };
  ASSERT_TRUE(r->consumer_set_signal(10, wait_for_more));
  for (int i = 0; i < 5; ++i) {
    Array<uint8_t> a, b;
    r->producer_begin_write(&a, &b, 10);
    r->producer_commit_write(10, RingBuffer::OPEN);
  }
  EXPECT_EQ(rearmed, 5);
}

TEST(RingBuffer, DestroyingWithWaitingSignalsRunsNone) {
  int runs = 0;
  auto flag = std::make_shared<int>(0);
  {
    auto ring = std::make_unique<RingBuffer>();
    // Each lambda holds its own copy of flag, so the use count shows whether the functions are
    // still alive: one for the local variable and one for each waiting function, 3 in all.
    ASSERT_TRUE(ring->consumer_set_signal(1, [&runs, flag] { ++runs; }));
    ASSERT_TRUE(ring->consumer_progress_set_signal(1, [&runs, flag] { ++runs; }));
    EXPECT_EQ(flag.use_count(), 3);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(flag.use_count(), 1);  // the dropped functions were destroyed
}

// One producer and one consumer thread move a pseudo-random byte stream in
// pieces of random sizes, each waiting for the other through signals only.
// The consumer checks every byte and ends exactly when the stream ends.
TEST(RingBuffer, TwoThreadsMoveAStreamIntactWaitingOnSignals) {
  constexpr uint64_t TOTAL = 8 << 20;
  auto ring = std::make_unique<RingBuffer>();
  // A byte depends only on its position in the stream, so both threads can compute it without
  // sharing data.
  auto byte_at = [](uint64_t position) { return static_cast<uint8_t>((position * 2654435761u) >> 13); };

  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    // Remembers a wake that arrives between registering the signal and calling wait(). Without it
    // that notification would be lost and the thread could sleep forever.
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
  Waiter producer_waiter, consumer_waiter;

  std::thread producer([&] {
    std::mt19937 rng(1);
    uint64_t position = 0;
    while (position < TOTAL) {
      uint64_t want = std::min<uint64_t>(1 + rng() % 40000, TOTAL - position);
      Array<uint8_t> a, b;
      ASSERT_EQ(ring->producer_begin_write(&a, &b, want), RingBuffer::OPEN);
      // The producer writes a piece whole or not at all. Nothing has been committed at this point,
      // so it can simply ask again after waiting.
      if (a.size + b.size < want) {
        // False means enough room appeared after the begin call. No function was kept then, so
        // waiting would hang.
        if (ring->producer_set_signal(want, [&] { producer_waiter.wake(); })) producer_waiter.wait();
        continue;
      }
      for (uint64_t i = 0; i < a.size; ++i) a.data[i] = byte_at(position + i);
      for (uint64_t i = 0; i < b.size; ++i) b.data[i] = byte_at(position + a.size + i);
      position += want;
      // END travels in the same commit as the last bytes, so the consumer cannot find the ring
      // drained and still OPEN at the end of the stream.
      ring->producer_commit_write(want, position == TOTAL ? RingBuffer::END : RingBuffer::OPEN);
    }
  });

  std::mt19937 rng(2);
  uint64_t position = 0;
  RingBuffer::State state = RingBuffer::OPEN;
  while (state == RingBuffer::OPEN) {
    uint64_t want = 1 + rng() % 50000;
    Array<uint8_t> a, b;
    state = ring->consumer_begin_read(&a, &b, want);
    ASSERT_NE(state, RingBuffer::ERR);
    uint64_t got = a.size + b.size;
    if (got == 0 && state == RingBuffer::OPEN) {
      // The consumer waits only on an empty ring, when the producer has all the room it could ask
      // for, so the two cannot wait for each other. If fewer bytes than the threshold remain in
      // the stream, the END commit wakes it anyway.
      if (ring->consumer_set_signal(std::min<uint64_t>(want, 16384), [&] { consumer_waiter.wake(); })) {
        consumer_waiter.wait();
      }
      continue;
    }
    for (uint64_t i = 0; i < a.size; ++i) ASSERT_EQ(a.data[i], byte_at(position + i)) << position + i;
    for (uint64_t i = 0; i < b.size; ++i) ASSERT_EQ(b.data[i], byte_at(position + a.size + i));
    position += got;
    ring->consumer_commit_read(got, state);
  }
  producer.join();
  EXPECT_EQ(state, RingBuffer::END);
  EXPECT_EQ(position, TOTAL);
}

}  // namespace
