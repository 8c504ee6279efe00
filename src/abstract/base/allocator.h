// Arena allocators. Nearly every function that produces variable-sized data
// takes an Allocator* from its caller and places everything it makes there;
// the owner releases it all at once by resetting or destroying the allocator.
//
//   Allocator             no buffer of its own unless given one: heap blocks.
//   AllocatorFixed<N>     an N-byte buffer inside the object, then heap blocks.
//   VirtualAllocator      a reserved address range committed in 64 KiB steps.
//   ChunkAllocator<C, N>  a thread-safe pool of N equal C-byte chunks.
//   LeakyHeapAllocator    heap blocks that outlive the allocator object.
//
// Sizes are raised to multiples of 8. Nothing is freed one by one; realloc
// grows the most recent block in place.
//
// Thread safety: an allocator is used by one thread at a time, except
// ChunkAllocator::acquire and ::release, which lock and may be called from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "abstract/base/array.h"

class Allocator {
 public:
  // One block on the system heap; the nodes form a list from heap_last,
  // newest first.
  struct HeapNode {
    HeapNode* next;  // next older
    HeapNode* prev;  // next newer
    void* data;
    uint64_t size;
  };
  static_assert(sizeof(HeapNode) == 32);

  struct State {
    uint8_t* last;
    uint8_t* cursor;
    HeapNode* heap_last;
  };

  Allocator() = default;
  Allocator(void* buffer, unsigned long length) { init(buffer, length); }
  ~Allocator() { reset(); }
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  void init(void* buffer, unsigned long length);

  static constexpr uint64_t align_8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

  // n bytes (raised to a multiple of 8), uninitialised; null for 0. Never
  // fails for a non-zero size: when the buffer cannot hold the block it
  // takes a heap block.
  void* alloc(uint64_t n);
  // A block of the new size holding the old contents. Grows or shrinks the
  // most recent block in place when it fits; otherwise copies.
  void* realloc(void* p, uint64_t n);

  template <typename T>
  Array<T> alloc_array(uint64_t count) {
    return {count, static_cast<T*>(alloc(count * sizeof(T)))};
  }
  template <typename T>
  T* alloc_type(uint64_t bytes) {
    return static_cast<T*>(alloc(bytes));
  }
  // n zero-filled bytes.
  void* alloc_zeroed(uint64_t n);
  // A copy of the bytes followed by a zero byte the returned size excludes.
  ConstArray<char> copy_string(ConstArray<char> text);

  // Makes at least new_used_size bytes from buffer_begin usable. The base
  // version cannot grow and returns false.
  virtual bool buffer_resize(uint64_t new_used_size);

  HeapNode* heap_find_node(const void* p) const;
  void heap_free_all();
  void heap_free_until(HeapNode* node);

  void reset();
  State save_state() const { return {last, cursor, heap_last}; }
  void reset_to_state(const State& state);

  uint8_t* buffer_begin = nullptr;
  uint8_t* buffer_end = nullptr;
  uint8_t* last = nullptr;
  uint8_t* cursor = nullptr;
  uint8_t* buffer_limit = nullptr;
  HeapNode* heap_last = nullptr;

 protected:
  void* heap_alloc(uint64_t size);
};

// Restores the allocator's state when the scope ends: scratch memory made
// inside the scope is released.
class AllocatorScope {
 public:
  explicit AllocatorScope(Allocator* allocator) : allocator_(allocator), state_(allocator->save_state()) {}
  ~AllocatorScope() { allocator_->reset_to_state(state_); }
  AllocatorScope(const AllocatorScope&) = delete;
  AllocatorScope& operator=(const AllocatorScope&) = delete;

 private:
  Allocator* allocator_;
  Allocator::State state_;
};

template <size_t N>
class AllocatorFixed : public Allocator {
 public:
  AllocatorFixed() : Allocator(N ? inline_buffer_ : nullptr, N) {}

 private:
  alignas(8) uint8_t inline_buffer_[N ? N : 1];
};

// Stateless wrappers over the system's virtual-memory calls.
struct VirtualMemory {
  // A new anonymous private mapping with no access; null on failure.
  static void* reserve(uint64_t length);
  // Unmaps; a null address does nothing.
  static void release(void* address, uint64_t length);
  // Makes the range readable and writable.
  static bool commit(void* address, uint64_t length);
  // Removes access and tells the system the pages are free; a null address
  // or zero length does nothing.
  static void decommit(void* address, uint64_t length);
};

class VirtualAllocator : public Allocator {
 public:
  static constexpr uint64_t COMMIT_STEP = 65536;

  VirtualAllocator() = default;

  // Reserves size bytes of address space; nothing is committed yet.
  // REQUIRES: not initialised, no heap blocks.
  static bool init(VirtualAllocator* allocator, uint64_t size);
  // Frees heap blocks, decommits and releases the range.
  // REQUIRES: initialised.
  static void destroy(VirtualAllocator* allocator);

  bool buffer_resize(uint64_t new_used_size) override;
};

class LeakyHeapAllocator : public Allocator {
 public:
  LeakyHeapAllocator() = default;
  // Frees only the bookkeeping nodes; the blocks live on.
  ~LeakyHeapAllocator();
};

template <uint64_t CHUNK, uint64_t COUNT>
class ChunkAllocator {
 public:
  static constexpr uint64_t MAX_CHUNKS = COUNT;

  static bool init(ChunkAllocator* pool) {
    pool->free_count = 0;
    pool->chunk_count = 0;
    return VirtualAllocator::init(&pool->allocator, CHUNK * COUNT);
  }
  static void destroy(ChunkAllocator* pool) {
    VirtualAllocator::destroy(&pool->allocator);
    pool->free_count = 0;
    pool->chunk_count = 0;
  }

  // A CHUNK-byte chunk, the most recently released first; null when all
  // COUNT chunks are out.
  void* acquire() {
    std::lock_guard<std::mutex> lock(mutex);
    if (free_count > 0) return free_chunks[--free_count];
    if (chunk_count < COUNT) {
      void* chunk = allocator.alloc(CHUNK);
      if (chunk) ++chunk_count;
      return chunk;
    }
    return nullptr;
  }

  void release(void* chunk) {
    VEMRAFS_ASSERT_MSG(chunk != nullptr, "chunk != nullptr");
    std::lock_guard<std::mutex> lock(mutex);
    VEMRAFS_ASSERT_MSG(free_count < MAX_CHUNKS, "free_count < MAX_CHUNKS");
    free_chunks[free_count++] = chunk;
  }

  VirtualAllocator allocator;
  std::mutex mutex;
  void* free_chunks[COUNT] = {};
  uint64_t free_count = 0;
  uint64_t chunk_count = 0;
};
