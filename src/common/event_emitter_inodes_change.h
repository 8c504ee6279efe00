// The inode-change event (id 16) and its merging emitter.
//
// Threads that change inodes add the changed inode numbers to one pending
// set, given as numbers or as the patch that changed them; a single drain on
// the main loop turns everything pending into one INodesChangeEvent whose
// inodes are sorted and unique. Changes made between two drains are
// therefore merged into one event.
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

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/patch.h"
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

// Inode numbers order as unsigned 64-bit values.
struct INodeIdCompare {
  bool operator()(unsigned long long a, unsigned long long b) const { return a < b; }
};

template <uint8_t ID>
struct EventEmitterINodesChange : EventEmitter<ID, INodesChangeEvent> {
  using INodeSet = DynamicArraySetFixed<unsigned long long, INodeIdCompare, 256>;

  // Adds inodes to the pending set and schedules one drain when none is
  // pending. Any thread.
  static void dispatch_event_async(ConstArray<unsigned long long> inodes) {
    Pending& pending = pending_changes();
    std::lock_guard<std::mutex> lock(pending.mutex);
    for (unsigned long long inode : inodes) pending.inodes.set(inode);
    schedule_drain(pending);
  }

  // As above with the inodes that patch changes (find_changed_inodes_in_patch).
  // REQUIRES: the patch's inputs are linked to inodes.
  static void dispatch_event_async(const Patch& patch) {
    Pending& pending = pending_changes();
    std::lock_guard<std::mutex> lock(pending.mutex);
    find_changed_inodes_in_patch(patch, &pending.inodes);
    schedule_drain(pending);
  }

  // Adds to *set the inode of every operation that changes something, and
  // the inodes its entry changes take away and put in place. Operations
  // that change nothing add nothing, not even their entries.
  // REQUIRES: every input reached carries its inode (assertion "ino != 0").
  static void find_changed_inodes_in_patch(const Patch& patch,
                                           DynamicArraySet<unsigned long long, INodeIdCompare>* set) {
    auto add_input = [&](int ref) {
      unsigned long long ino = patch.inputs[ref].ino;
      VEMRAFS_ASSERT_MSG(ino != 0, "ino != 0");
      set->set(ino);
    };
    for (const PatchOp& op : patch.operations) {
      if (op.is_noop()) continue;
      add_input(op.input_ref);
      for (const auto& entry : op.entries_to_set) {
        if (entry.second.before != 0) add_input(entry.second.before);
        if (entry.second.after != 0) add_input(entry.second.after);
      }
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

  // REQUIRES: pending.mutex held.
  static void schedule_drain(Pending& pending) {
    if (pending.dispatched) return;
    pending.dispatched = true;
    io_context_post(&drain);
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
