// RingBuffer: the 512 KiB byte ring inside every file stream that couples
// the disk side and the network side of one transfer.
//
// Exactly one producer writes into it and exactly one consumer reads from
// it, on two different threads (an upload: the file-stream worker produces,
// the HTTP thread consumes; a download the other way round). Each side
// publishes a running byte count and an end state (OPEN, END, ERR); a side
// that cannot go on registers a signal, a function that the other side runs
// once enough has changed.
//
// Positions are running counts that never wrap; the byte of position p is
// buffer[p % RING_BUFFER_SIZE]. Invariant:
//   consumer_idx <= producer_idx <= consumer_idx + RING_BUFFER_SIZE.
//
// Thread safety: every operation locks `mutex`, which guards only the two
// side words and the signal containers. Bytes are copied outside the lock:
// the producer writes only into room it was handed and has not committed,
// the consumer reads only bytes it was handed and has not committed, so the
// two never touch the same bytes. Signal functions run after the lock is
// released, on the thread whose commit made them due (or whose commit ended
// its side), so they may call into the same ring. Nothing allocates in the
// steady state: signal records are recycled.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/base/queue.h"

// At loopback speed one stream brings about 100 MB/s; a ring of 128 KiB
// held a millisecond of it, so every late wake of a worker on a busy
// machine paused the transfer (and a pause costs a heap copy in libcurl
// and a wake of the HTTP thread to resume). 512 KiB rides out such
// delays; the ring lives in the stream pool's reserved range.
inline constexpr uint64_t RING_BUFFER_SIZE = 524288;

class RingBuffer {
 public:
  // End state of one side.
  enum State : uint8_t {
    OPEN = 0,  // still running
    END = 1,   // finished normally
    ERR = 2,   // failed
  };

  struct Signal {
    uint64_t index;           // the count at which it fires
    std::function<void()> fn;
  };

  // Side word: bits 0-61 the side's count, bit 62 END, bit 63 ERR (ERR wins
  // when decoding).
  static constexpr uint64_t END_BIT = uint64_t{1} << 62;
  static constexpr uint64_t ERR_BIT = uint64_t{1} << 63;
  static constexpr uint64_t encode_state(State state, uint64_t count) {
    return count | (state == ERR ? ERR_BIT : state == END ? END_BIT : 0);
  }
  static constexpr State get_state(uint64_t word, uint64_t* count) {
    *count = word & ~(END_BIT | ERR_BIT);
    return (word & ERR_BIT) ? ERR : (word & END_BIT) ? END : OPEN;
  }

  // The slices of [position, position + length): one slice, or two when the
  // range wraps past the end of `buffer`.
  // REQUIRES: length <= RING_BUFFER_SIZE.
  void set_buffer_slices(uint64_t position, uint64_t length, Array<uint8_t>* a, Array<uint8_t>* b);

  RingBuffer();
  // Drops the functions of signals still waiting without running them.
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Producer: free room for up to size_wanted bytes as slices a and b
  // (b empty unless the room wraps), result OPEN. When the consumer has
  // ended, its state (END or ERR) with both slices empty.
  State producer_begin_write(Array<uint8_t>* a, Array<uint8_t>* b, uint64_t size_wanted);
  // Producer: publishes n written bytes and the producer's state (a commit of
  // 0 bytes with END or ERR is how the producer ends), then runs the
  // consumer signals now due (all of them when state is not OPEN).
  // REQUIRES: n does not exceed the room last handed out (not checked).
  void producer_commit_write(uint64_t n, State state);

  // Consumer: up to size_wanted readable bytes as slices a and b. ERR with
  // empty slices when the producer failed (unread bytes are lost); END when
  // the producer finished and these bytes are the last there will be;
  // otherwise OPEN.
  State consumer_begin_read(Array<uint8_t>* a, Array<uint8_t>* b, uint64_t size_wanted);
  // Consumer: publishes n consumed bytes and the consumer's state, then runs
  // the producer signals now due (all of them when state is not OPEN).
  // REQUIRES: consumer_idx + n <= producer_idx (assertion).
  void consumer_commit_read(uint64_t n, State state);

  // The set-signal operations return true when fn was stored and will run
  // exactly once later, false when the condition already holds or the other
  // side has ended (fn is dropped unrun; the caller goes on at once).

  // fn runs when room for size_wanted bytes exists or the consumer ended.
  // REQUIRES: size_wanted <= RING_BUFFER_SIZE, and less room than
  // size_wanted was found (so the target lies ahead of the consumer).
  bool producer_set_signal(uint64_t size_wanted, std::function<void()> fn);
  // fn runs when size_wanted bytes are readable or the producer ended.
  // REQUIRES: size_wanted <= RING_BUFFER_SIZE.
  bool consumer_set_signal(uint64_t size_wanted, std::function<void()> fn);
  // fn runs when the consumer's count reaches target or the consumer ended.
  bool consumer_progress_set_signal(uint64_t target, std::function<void()> fn);

  uint8_t buffer[RING_BUFFER_SIZE];
  std::mutex mutex;
  uint64_t consumer_word = 0;
  uint64_t producer_word = 0;
  AllocatorFixed<4096> signal_allocator;
  Queue<Signal*> free_signals;
  DynamicArray<Signal*> consumer_signals;
  DynamicArray<Signal*> producer_signals;

 private:
  // REQUIRES: lock holds mutex.
  bool set_signal(std::unique_lock<std::mutex>& lock, DynamicArray<Signal*>* list, uint64_t target,
                  std::function<void()>&& fn, State other_state, uint64_t other_index);
  // Takes the due signals out of list, releases the lock, then runs them in
  // list order. REQUIRES: lock holds mutex.
  void fire_signals(std::unique_lock<std::mutex>& lock, DynamicArray<Signal*>* list, uint64_t limit);
};
