/*
 * Passes bytes from one producer to one consumer by handing out slices of a circular buffer and
 * publishing running counts. Each side begins, copies outside the lock, then commits; the commit
 * updates that side's own word and runs the waiting functions whose targets it has reached. A side
 * that finds too little registers a function through set_signal, which tests the other side's
 * count under the mutex the commits also take. Signal records move from the free list to a waiting
 * list and back.
 */
#include "common/http2/ring_buffer.h"

#include <algorithm>
#include <new>
#include <utility>

#include "abstract/base/assert.h"

namespace {

// How many due functions fire_signals collects without touching the heap.
constexpr uint64_t FIRE_INLINE_COUNT = 32;

// No target exceeds this limit, so an ending side wakes every waiter.
constexpr uint64_t FIRE_ALL = ~uint64_t{0};

}  // namespace

RingBuffer::RingBuffer()
    : free_signals(&signal_allocator), consumer_signals(&signal_allocator), producer_signals(&signal_allocator) {}

RingBuffer::~RingBuffer() {
  // Waiting functions are dropped unrun; the records themselves live in
  // signal_allocator, which frees its blocks after this body.
  for (Signal* signal : consumer_signals) signal->~Signal();
  for (Signal* signal : producer_signals) signal->~Signal();
  while (!free_signals.empty()) free_signals.pop_front()->~Signal();
}

void RingBuffer::set_buffer_slices(uint64_t position, uint64_t length, Array<uint8_t>* a, Array<uint8_t>* b) {
  uint64_t offset = position % RING_BUFFER_SIZE;
  *a = {};
  *b = {};
  // Without this return, length - 1 would wrap at position 0 and the range would be split wrongly.
  if (length == 0) return;
  // Compares the laps of the first and last byte. Position 524280 with length 16 ends at 524295,
  // one lap later, so a gets 8 bytes and b gets 8 from the buffer's start.
  if (position / RING_BUFFER_SIZE == (position + length - 1) / RING_BUFFER_SIZE) {
    *a = {length, buffer + offset};
    return;
  }
  *a = {RING_BUFFER_SIZE - offset, buffer + offset};
  *b = {length - (RING_BUFFER_SIZE - offset), buffer};
}

RingBuffer::State RingBuffer::producer_begin_write(Array<uint8_t>* a, Array<uint8_t>* b, uint64_t size_wanted) {
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t producer_idx, consumer_idx;
  get_state(producer_word, &producer_idx);
  State consumer = get_state(consumer_word, &consumer_idx);
  if (consumer != OPEN) {
    *a = {};
    *b = {};
    return consumer;
  }
  // The difference may wrap below zero, but adding the size brings it back: producer 600000 and
  // consumer 100000 leave 24288 bytes.
  uint64_t room = consumer_idx - producer_idx + RING_BUFFER_SIZE;
  set_buffer_slices(producer_idx, std::min(size_wanted, room), a, b);
  return OPEN;
}

void RingBuffer::producer_commit_write(uint64_t n, State state) {
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t producer_idx;
  get_state(producer_word, &producer_idx);
  producer_idx += n;
  producer_word = encode_state(state, producer_idx);
  fire_signals(lock, &consumer_signals, state == OPEN ? producer_idx : FIRE_ALL);
}

RingBuffer::State RingBuffer::consumer_begin_read(Array<uint8_t>* a, Array<uint8_t>* b, uint64_t size_wanted) {
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t producer_idx, consumer_idx;
  State producer = get_state(producer_word, &producer_idx);
  get_state(consumer_word, &consumer_idx);
  *a = {};
  *b = {};
  if (producer == ERR) return ERR;
  uint64_t n = std::min(size_wanted, producer_idx - consumer_idx);
  set_buffer_slices(consumer_idx, n, a, b);
  // END is held back while bytes remain beyond this slice. With the producer ended at 1000 and the
  // consumer at 400, asking for 500 yields OPEN, asking for 600 yields END.
  return producer == END && consumer_idx + n >= producer_idx ? END : OPEN;
}

void RingBuffer::consumer_commit_read(uint64_t n, State state) {
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t producer_idx, consumer_idx;
  get_state(producer_word, &producer_idx);
  get_state(consumer_word, &consumer_idx);
  consumer_idx += n;
  // A consumer ahead of the producer would make the unsigned count of readable bytes wrap to a
  // huge number.
  VEMRAFS_ASSERT_MSG(consumer_idx <= producer_idx, "consumer_idx <= producer_idx");
  consumer_word = encode_state(state, consumer_idx);
  fire_signals(lock, &producer_signals, state == OPEN ? consumer_idx : FIRE_ALL);
}

bool RingBuffer::producer_set_signal(uint64_t size_wanted, std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mutex);
  VEMRAFS_ASSERT_MSG(size_wanted <= RING_BUFFER_SIZE, "size_wanted <= RING_BUFFER_SIZE");
  uint64_t producer_idx, consumer_idx;
  get_state(producer_word, &producer_idx);
  State consumer = get_state(consumer_word, &consumer_idx);
  // Checked before subtracting: a target that wrapped below zero would be a
  // signal that never fires while the consumer lives.
  VEMRAFS_ASSERT_MSG(producer_idx + size_wanted > RING_BUFFER_SIZE,
                     "producer_idx + size_wanted - RING_BUFFER_SIZE > 0");
  // The consumer count at which enough room exists: a producer at 524288 wanting 65536 bytes waits
  // for count 65536.
  uint64_t target = producer_idx + size_wanted - RING_BUFFER_SIZE;
  return set_signal(lock, &producer_signals, target, std::move(fn), consumer, consumer_idx);
}

bool RingBuffer::consumer_set_signal(uint64_t size_wanted, std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mutex);
  VEMRAFS_ASSERT_MSG(size_wanted <= RING_BUFFER_SIZE, "size_wanted <= RING_BUFFER_SIZE");
  uint64_t producer_idx, consumer_idx;
  State producer = get_state(producer_word, &producer_idx);
  get_state(consumer_word, &consumer_idx);
  return set_signal(lock, &consumer_signals, consumer_idx + size_wanted, std::move(fn), producer, producer_idx);
}

bool RingBuffer::consumer_progress_set_signal(uint64_t target, std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t consumer_idx;
  State consumer = get_state(consumer_word, &consumer_idx);
  // Waits among the producer signals because consumer commits are what fire that list.
  return set_signal(lock, &producer_signals, target, std::move(fn), consumer, consumer_idx);
}

bool RingBuffer::set_signal(std::unique_lock<std::mutex>& lock, DynamicArray<Signal*>* list, uint64_t target,
                            std::function<void()>&& fn, State other_state, uint64_t other_index) {
  VEMRAFS_ASSERT_MSG(lock.owns_lock(), "lock.owns_lock()");
  // Testing and storing under one lock loses no wake: a commit either came earlier and is seen
  // here, or comes later and finds the signal.
  if (other_state != OPEN || other_index >= target) return false;
  Signal* signal;
  if (!free_signals.empty()) {
    signal = free_signals.pop_front();
  } else {
    signal = new (signal_allocator.alloc(sizeof(Signal))) Signal{};
  }
  signal->index = target;
  signal->fn = std::move(fn);
  list->push_back(signal);
  return true;
}

void RingBuffer::fire_signals(std::unique_lock<std::mutex>& lock, DynamicArray<Signal*>* list, uint64_t limit) {
  VEMRAFS_ASSERT_MSG(lock.owns_lock(), "lock.owns_lock()");
  QueueFixed<std::function<void()>, FIRE_INLINE_COUNT> due;
  uint64_t kept = 0;
  for (uint64_t i = 0; i < list->size; ++i) {
    Signal* signal = (*list)[i];
    if (signal->index <= limit) {
      due.push_back(std::move(signal->fn));
      // A moved-from std::function has an unspecified value, so it is cleared before the record is
      // reused.
      signal->fn = nullptr;
      free_signals.push_back(signal);
    } else {
      (*list)[kept++] = signal;  // the waiting ones keep their order
    }
  }
  list->size = kept;
  // The due functions now sit in a local queue, so one that registers a new signal cannot disturb
  // this pass; that signal waits for a later commit.
  lock.unlock();
  while (!due.empty()) due.pop_front()();
}
