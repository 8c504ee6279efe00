/*
 * Serves blocks by moving a cursor through one contiguous buffer and falls back to the system heap
 * when the buffer cannot hold a request. The bytes up to buffer_end are usable now, and those up
 * to buffer_limit may become usable through buffer_resize, which the virtual-memory variant
 * implements by opening more of its reserved range. Heap blocks hang on a newest-first list, so
 * going back to a saved state means restoring two pointers and popping the nodes added since. Heap
 * traffic is reported to the profiler hooks; buffer blocks are not.
 */
#include "abstract/base/allocator.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>

#include "abstract/base/profiler_hooks.h"

void Allocator::init(void* buffer, unsigned long length) {
  buffer_begin = static_cast<uint8_t*>(buffer);
  last = cursor = buffer_begin;
  // With both ends equal there is no room to grow into. A null buffer leaves every pointer null,
  // which sends each alloc to the heap.
  buffer_end = buffer_limit = buffer_begin ? buffer_begin + length : nullptr;
  heap_last = nullptr;
}

bool Allocator::buffer_resize(uint64_t) { return false; }

void* Allocator::heap_alloc(uint64_t size) {
  auto* node = static_cast<HeapNode*>(std::malloc(sizeof(HeapNode)));
  void* data = std::malloc(size);
  // Callers rely on a non-null block for a non-zero size; running out of
  // heap is not a state the program can continue from.
  VEMRAFS_ASSERT_MSG(node != nullptr && data != nullptr, "heap allocation failed");
  // New nodes must go in at the head, because heap_free_until relies on newest-first order.
  node->next = heap_last;
  node->prev = nullptr;
  node->data = data;
  node->size = size;
  if (heap_last) heap_last->prev = node;
  heap_last = node;
  profiler_alloc(sizeof(HeapNode));
  profiler_alloc(static_cast<int64_t>(size));
  return data;
}

void* Allocator::alloc(uint64_t n) {
  uint64_t size = align_8(n);
  if (size == 0) return nullptr;
  if (cursor) {
    if (size <= static_cast<uint64_t>(buffer_end - cursor)) {
      last = cursor;
      cursor += size;
      return last;
    }
    // Reached when the usable part is too short. The limit is tested first so that buffer_resize
    // is asked only for sizes the range can hold.
    if (size <= static_cast<uint64_t>(buffer_limit - cursor) &&
        buffer_resize(cursor + size - buffer_begin) &&
        size <= static_cast<uint64_t>(buffer_end - cursor)) {
      last = cursor;
      cursor += size;
      return last;
    }
  }
  // last and cursor stay as they are, so the newest buffer block can still grow in place after a
  // heap fallback.
  return heap_alloc(size);
}

void* Allocator::alloc_zeroed(uint64_t n) {
  void* p = alloc(n);
  // Clears the rounded size: for n = 5, all 8 bytes.
  if (p) std::memset(p, 0, align_8(n));
  return p;
}

ConstArray<char> Allocator::copy_string(ConstArray<char> text) {
  // The extra byte makes the request non-zero, so even an empty text gets a real, terminated
  // block.
  auto* p = static_cast<char*>(alloc(text.size + 1));
  if (text.size) std::memcpy(p, text.data, text.size);
  p[text.size] = 0;
  return {text.size, p};
}

void* Allocator::realloc(void* p, uint64_t n) {
  if (!p) return alloc(n);
  uint64_t size = align_8(n);
  // A new size of zero leaves the block and the cursor untouched.
  if (size == 0) return p;
  auto* bytes = static_cast<uint8_t*>(p);
  uint64_t copy_length;
  // Only the newest buffer block ends at the cursor, so it can be resized by moving the cursor
  // alone, forwards or back.
  if (bytes == last && cursor) {
    if (bytes + size <= buffer_end) {
      cursor = bytes + size;
      return p;
    }
    if (bytes + size <= buffer_limit && buffer_resize(bytes + size - buffer_begin) &&
        bytes + size <= buffer_end) {
      cursor = bytes + size;
      return p;
    }
    copy_length = cursor - bytes;
  } else {
    // The old size of a block is not recorded: everything up to the cursor
    // is taken, bounded by the new size.
    copy_length = cursor > bytes ? static_cast<uint64_t>(cursor - bytes) : 0;
    // With a block at offset 0, the cursor at 48 and a new size of 32, 32 bytes are copied. Bytes
    // past the old size therefore hold unspecified data, not zeros.
    if (copy_length > size) copy_length = size;
  }
  if (buffer_begin && bytes >= buffer_begin && bytes < buffer_limit) {
    void* q = alloc(size);
    std::memcpy(q, p, copy_length);
    return q;
  }
  HeapNode* heap_node = heap_find_node(p);
  VEMRAFS_ASSERT(heap_node != nullptr);
  profiler_free(static_cast<int64_t>(heap_node->size));
  profiler_alloc(static_cast<int64_t>(size));
  void* data = std::realloc(heap_node->data, size);
  VEMRAFS_ASSERT_MSG(data != nullptr, "heap allocation failed");
  // The node keeps its address and its place in the list, so a saved State that points at it stays
  // valid.
  heap_node->data = data;
  heap_node->size = size;
  return data;
}

Allocator::HeapNode* Allocator::heap_find_node(const void* p) const {
  for (HeapNode* node = heap_last; node; node = node->next) {
    if (node->data == p) return node;
  }
  return nullptr;
}

void Allocator::heap_free_all() { heap_free_until(nullptr); }

void Allocator::heap_free_until(HeapNode* until) {
  // The until node itself is kept. A null until, or one not in the list, empties the whole list.
  while (heap_last && heap_last != until) {
    HeapNode* node = heap_last;
    heap_last = node->next;
    profiler_free(static_cast<int64_t>(node->size));
    profiler_free(sizeof(HeapNode));
    std::free(node->data);
    std::free(node);
  }
  if (heap_last) heap_last->prev = nullptr;
}

void Allocator::reset() {
  heap_free_all();
  cursor = last = buffer_begin;
}

// States must be restored in reverse order of saving. An older block that grew in place after the
// save loses that growth, since the cursor returns to its saved position.
void Allocator::reset_to_state(const State& state) {
  last = state.last;
  cursor = state.cursor;
  heap_free_until(state.heap_last);
}

void* VirtualMemory::reserve(uint64_t length) {
  void* p = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void VirtualMemory::release(void* address, uint64_t length) {
  if (!address) return;
  munmap(address, length);
}

bool VirtualMemory::commit(void* address, uint64_t length) {
  return mprotect(address, length, PROT_READ | PROT_WRITE) == 0;
}

void VirtualMemory::decommit(void* address, uint64_t length) {
  if (!address || length == 0) return;
  mprotect(address, length, PROT_NONE);
  madvise(address, length, MADV_FREE);
}

bool VirtualAllocator::init(VirtualAllocator* allocator, uint64_t size) {
  VEMRAFS_ASSERT_MSG(!allocator->buffer_begin,
                     "VirtualAllocator::init called on already-initialized allocator (call destroy first)");
  VEMRAFS_ASSERT_MSG(!allocator->heap_last, "VirtualAllocator::init called with leaked heap allocations");
  auto* range = static_cast<uint8_t*>(VirtualMemory::reserve(size));
  if (!range) {
    spdlog::error("VirtualAllocator::init failed to reserve {} bytes", size);
    return false;
  }
  // An empty usable part makes the first alloc go through buffer_resize, which commits the first
  // step.
  allocator->buffer_begin = allocator->buffer_end = allocator->last = allocator->cursor = range;
  allocator->buffer_limit = range + size;
  return true;
}

bool VirtualAllocator::buffer_resize(uint64_t n) {
  VEMRAFS_ASSERT_MSG(this->buffer_begin, "VirtualAllocator::buffer_resize called on uninitialized allocator");
  if (n <= static_cast<uint64_t>(buffer_end - buffer_begin)) return true;
  uint64_t reserved = buffer_limit - buffer_begin;
  if (n > reserved) return false;
  // Rounds up to whole steps: 70000 becomes 131072. The test before it keeps the addition from
  // wrapping for huge n.
  uint64_t target = n > UINT64_MAX - (COMMIT_STEP - 1) ? n : (n + COMMIT_STEP - 1) & ~(COMMIT_STEP - 1);
  // The last step may be partial: with 100000 bytes reserved, 131072 is cut to 100000.
  if (target > reserved) target = reserved;
  if (!VirtualMemory::commit(buffer_end, buffer_begin + target - buffer_end)) return false;
  buffer_end = buffer_begin + target;
  return true;
}

void VirtualAllocator::destroy(VirtualAllocator* allocator) {
  allocator->heap_free_all();
  allocator->cursor = allocator->last = allocator->buffer_begin;
  VEMRAFS_ASSERT_MSG(allocator->buffer_begin,
                     "VirtualAllocator::destroy called on uninitialized or already-destroyed allocator");
  if (allocator->buffer_begin < allocator->buffer_end) {
    VirtualMemory::decommit(allocator->buffer_begin, allocator->buffer_end - allocator->buffer_begin);
  }
  if (allocator->buffer_begin < allocator->buffer_limit) {
    VirtualMemory::release(allocator->buffer_begin, allocator->buffer_limit - allocator->buffer_begin);
  }
  // Null pointers are what init checks for, so the object can be initialised again.
  allocator->buffer_begin = allocator->buffer_end = allocator->last = allocator->cursor =
      allocator->buffer_limit = nullptr;
}

LeakyHeapAllocator::~LeakyHeapAllocator() {
  while (heap_last) {
    HeapNode* node = heap_last;
    heap_last = node->next;
    // Only the node is reported as freed; the block's bytes stay counted because the block lives
    // on. The emptied list leaves the base destructor nothing to free.
    profiler_free(sizeof(HeapNode));
    std::free(node);
  }
  cursor = last = buffer_begin;
}
