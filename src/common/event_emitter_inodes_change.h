// The inode-change event (id 16) and its merging emitter.
//
// Threads that change inodes add the changed inode numbers to one pending
// set; a single drain on the main loop turns everything pending into one
// INodesChangeEvent whose inodes are sorted and unique. Changes made between
// two drains are therefore merged into one event.
//
// INodesChangeEvent layout (little-endian, 12 + 8 x count bytes):
//   0  u32  record size
//   4  u32  inode count           } a relative array: the offset is counted
//   8  i32  offset to the inodes  } from its own field (4, or 0 when empty)
//   12 u64  inode numbers, ascending as unsigned values
// The inode numbers sit at a 4-byte boundary only, so they are read through
// inode(), never through a u64 pointer.
//
// Thread safety: dispatch_event_async may be called from any thread; the
// rest as for EventEmitter (main loop thread or under a parking).
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>

#include "abstract/base/dynamic_array.h"
#include "abstract/types/rel_pointer.h"
#include "common/event_emitter.h"

struct INodesChangeEvent {
  uint32_t size;
  RelArray<unsigned long long> inodes;

  static constexpr uint32_t FIXED_SIZE = 12;

  static uint64_t size_of(const INodesChangeEvent* event) { return event->size; }

  // REQUIRES: index < inodes.size.
  uint64_t inode(uint64_t index) const {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(inodes.data.get()) + index * sizeof(uint64_t),
                sizeof(value));
    return value;
  }
};
static_assert(sizeof(INodesChangeEvent) == INodesChangeEvent::FIXED_SIZE);

template <uint8_t ID>
struct EventEmitterINodesChange : EventEmitter<ID, INodesChangeEvent> {
  // Inode numbers order as unsigned 64-bit values.
  struct InodeOrder {
    bool operator()(unsigned long long a, unsigned long long b) const { return a < b; }
  };
  using INodeSet = DynamicArraySetFixed<unsigned long long, InodeOrder, 256>;

  // Adds inodes to the pending set and schedules one drain when none is
  // pending. Any thread. (The form that takes a Patch collects the changed
  // inodes of its operations into the same set.)
  static void dispatch_event_async(ConstArray<unsigned long long> inodes) {
    Pending& pending = pending_changes();
    std::lock_guard<std::mutex> lock(pending.mutex);
    for (unsigned long long inode : inodes) pending.inodes.set(inode);
    if (!pending.dispatched) {
      pending.dispatched = true;
      io_context_post(&drain);
    }
  }

  // Writes the event for the given sorted inodes into allocator.
  static INodesChangeEvent* build_event(Allocator* allocator, ConstArray<unsigned long long> inodes) {
    uint64_t size = INodesChangeEvent::FIXED_SIZE + inodes.size * sizeof(uint64_t);
    auto* event = static_cast<INodesChangeEvent*>(allocator->alloc(size));
    event->size = static_cast<uint32_t>(size);
    auto* first = reinterpret_cast<unsigned long long*>(reinterpret_cast<unsigned char*>(event) +
                                                        INodesChangeEvent::FIXED_SIZE);
    if (inodes.size) std::memcpy(first, inodes.data, inodes.size * sizeof(uint64_t));
    event->inodes.set(ConstArray<unsigned long long>(inodes.size, first));
    return event;
  }

 private:
  struct Pending {
    std::mutex mutex;
    INodeSet inodes;
    bool dispatched = false;
  };
  static Pending& pending_changes() {
    static Pending pending;
    return pending;
  }

  static void drain() {
    AllocatorFixed<1024> local;
    INodesChangeEvent* event;
    {
      Pending& pending = pending_changes();
      std::lock_guard<std::mutex> lock(pending.mutex);
      pending.dispatched = false;
      event = build_event(&local, pending.inodes.array.get());
      pending.inodes.array.reset();
      pending.inodes.inline_allocator.reset();
    }
    EventEmitter<ID, INodesChangeEvent>::dispatch_event(event);
  }
};
