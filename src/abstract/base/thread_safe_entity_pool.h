// Pools of reference-counted entities addressed by 64-bit ids.
//
// Long-lived objects that several threads hand to each other (HTTP
// requests, file streams, open-file handles) live in a pool and are named by
// a ThreadSafeEntityId rather than by pointer. An id can be stored, copied
// into events and timers, and presented later: the pool turns it back into
// a pointer only while the slot still holds the same entity (its generation
// matches) and counts a reference for the caller. The last reference calls
// the owner's destroy function, bumps the generation and recycles the slot,
// so an id that outlives its entity is detected instead of followed.
//
// Slot state word (atomic u64): bits 0-23 slot index, 24-31 generation
// (1 to 255, never 0), 32-62 reference count, 63 alive flag.
// An id: bits 32-63 the pool's MAGIC (four characters, most significant
// first, spell the pool tag), bits 0-31 the low word of the slot state.
//
// Thread safety: every operation may be called from any thread. Reference
// counts change only by compare-and-swap on the state word; taking and
// returning slots is under `mutex`, parking under `released_mutex`; the two
// are never held together and no callback runs under either. The pool's
// allocator is used only under `mutex`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>

#include "abstract/base/xar.h"

struct ThreadSafeEntityId {
  uint64_t raw = 0;

  constexpr ThreadSafeEntityId() = default;
  constexpr explicit ThreadSafeEntityId(uint64_t raw_in) : raw(raw_in) {}

  constexpr uint32_t pool_id() const { return static_cast<uint32_t>(raw >> 32); }
  constexpr uint64_t value() const { return raw; }
  constexpr uint64_t raw_id() const { return raw; }
  constexpr uint32_t slot_idx() const { return static_cast<uint32_t>(raw & 0xFFFFFF); }
  constexpr uint32_t generation() const { return static_cast<uint32_t>((raw >> 24) & 0xFF); }
  constexpr explicit operator bool() const { return (raw & 0xFFFFFFFF) != 0; }
  constexpr bool operator==(const ThreadSafeEntityId& other) const { return raw == other.raw; }

  // Text form for logs: "NULL", or the pool tag, slot and generation, as in
  // "HTTP-5-1". Tag bytes outside printable ASCII show as '0'.
  struct Str {
    char buffer[24];

    explicit Str(ThreadSafeEntityId id) {
      if (!id) {
        std::snprintf(buffer, sizeof(buffer), "NULL");
        return;
      }
      char tag[4];
      for (int i = 0; i < 4; ++i) {
        auto c = static_cast<unsigned char>(id.raw >> (56 - 8 * i));
        tag[i] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '0';
      }
      std::snprintf(buffer, sizeof(buffer), "%c%c%c%c-%u-%u", tag[0], tag[1], tag[2], tag[3], id.slot_idx(),
                    id.generation());
    }
    const char* c_str() const { return buffer; }
  };
};

// Which entities fetch_and_ref finds.
enum FetchAndRefOption : int {
  FETCH_ALIVE = 0,             // only an alive entity
  FETCH_ALSO_DEAD = 1,         // also one whose alive flag is clear
  FETCH_ALSO_DEAD_REVIVE = 2,  // as 1, and sets the alive flag again
};

// What unref does besides dropping one reference.
enum UnrefOption : int {
  UNREF_ONLY = 0,
  UNREF_AND_KILL = 1,  // also clears the alive flag
};

template <typename T, uint32_t MAGIC>
class ThreadSafeEntityPool {
 public:
  static constexpr uint64_t MAX_SLOTS = uint64_t{1} << 24;
  static constexpr uint64_t MAX_REF_COUNT = 0x7FFFFFFE;

  using DestroyFunction = std::function<void(ThreadSafeEntityId, T*)>;

  struct Slot {
    std::atomic<uint64_t> state;
    Slot* next;
    // The entity's bytes; the pool never constructs or destroys them.
    alignas(T) unsigned char entity[sizeof(T)];
  };
  static constexpr uint64_t offset_of_entity = 16;

  // FIFO of slots linked through next.
  struct SlotQueue {
    Slot* front = nullptr;
    Slot* back = nullptr;

    bool empty() const { return front == nullptr; }
    void push_back(Slot* slot) {
      VEMRAFS_ASSERT(slot->next == nullptr);
      if (back) {
        back->next = slot;
      } else {
        front = slot;
      }
      back = slot;
    }
    Slot* pop_front() {
      VEMRAFS_ASSERT(this->front != nullptr);
      Slot* slot = front;
      front = slot->next;
      if (!front) back = nullptr;
      slot->next = nullptr;
      return slot;
    }
  };

  static constexpr uint64_t encode_state(uint64_t index, uint64_t generation, uint64_t count, bool alive) {
    return (index & 0xFFFFFF) | (generation & 0xFF) << 24 | (count & 0x7FFFFFFF) << 32 |
           (alive ? uint64_t{1} << 63 : 0);
  }
  static constexpr uint32_t decode_slot_idx(uint64_t state) { return state & 0xFFFFFF; }
  static constexpr uint32_t decode_gen(uint64_t state) { return (state >> 24) & 0xFF; }
  static constexpr uint32_t decode_ref_count(uint64_t state) { return (state >> 32) & 0x7FFFFFFF; }
  static constexpr bool decode_is_alive(uint64_t state) { return (state >> 63) != 0; }

  // REQUIRES: allocator outlives the pool; it is used only under mutex.
  explicit ThreadSafeEntityPool(Allocator* allocator) : slots(allocator) {}
  ThreadSafeEntityPool(const ThreadSafeEntityPool&) = delete;
  ThreadSafeEntityPool& operator=(const ThreadSafeEntityPool&) = delete;

  // The entity of a fresh or recycled slot, alive with initial_ref_count
  // references; null when all 2^24 slots are in use. The entity's bytes are
  // whatever the slot held: the caller constructs or reinitialises it.
  T* alloc(uint32_t initial_ref_count) {
    VEMRAFS_ASSERT(initial_ref_count > 0);
    Slot* slot;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!free_slots.empty()) {
        slot = free_slots.pop_front();
      } else {
        if (slots.count >= MAX_SLOTS) return nullptr;
        uint64_t index = slots.count;
        slot = new (slots.alloc_back()) Slot;
        slot->state.store(encode_state(index, 1, 0, false), std::memory_order_relaxed);
        // Lookups by id read only slots below this count, so a forged or
        // foreign index never reaches a chunk that does not exist yet.
        published_count.store(slots.count, std::memory_order_release);
      }
      slot->next = nullptr;
    }
    uint64_t state = slot->state.load(std::memory_order_relaxed);
    VEMRAFS_ASSERT(!decode_is_alive(state) && decode_ref_count(state) == 0);
    slot->state.store(encode_state(decode_slot_idx(state), decode_gen(state), initial_ref_count, true),
                      std::memory_order_release);
    return entity_of(slot);
  }

  static Slot* slot_for_entity(const T* entity) {
    return reinterpret_cast<Slot*>(reinterpret_cast<uintptr_t>(entity) - offset_of_entity);
  }

  // The id of a pooled entity (its slot's current generation).
  ThreadSafeEntityId get_entity_id(const T* entity, std::memory_order order = std::memory_order_relaxed) const {
    VEMRAFS_ASSERT(entity != nullptr);
    uint64_t state = slot_for_entity(entity)->state.load(order);
    return ThreadSafeEntityId(uint64_t{MAGIC} << 32 | (state & 0xFFFFFFFF));
  }

  // The entity with one more reference, or null when the id is null, of
  // another pool, stale, names no slot, or the entity is not alive (option
  // 0), or the count is saturated.
  T* fetch_and_ref(ThreadSafeEntityId id, int option = FETCH_ALIVE) {
    Slot* slot = find_slot(id);
    if (!slot) return nullptr;
    uint64_t state = slot->state.load(std::memory_order_relaxed);
    for (;;) {
      if (decode_gen(state) != id.generation()) return nullptr;
      bool alive = decode_is_alive(state);
      if (option == FETCH_ALIVE && !alive) return nullptr;
      uint64_t count = decode_ref_count(state);
      if (count + 1 > MAX_REF_COUNT) return nullptr;
      uint64_t desired = encode_state(decode_slot_idx(state), decode_gen(state), count + 1,
                                      alive || option == FETCH_ALSO_DEAD_REVIVE);
      if (slot->state.compare_exchange_weak(state, desired, std::memory_order_relaxed,
                                            std::memory_order_relaxed)) {
        return entity_of(slot);
      }
    }
  }

  // A new reference to a live entity, owned by the holder of the returned
  // id; the null id when the entity is no longer alive.
  ThreadSafeEntityId create_ref(const T* entity) {
    VEMRAFS_ASSERT(entity != nullptr);
    ThreadSafeEntityId id = get_entity_id(entity);
    return fetch_and_ref(id, FETCH_ALIVE) ? id : ThreadSafeEntityId();
  }

  // Drops one reference. A null, foreign, stale or spent id is ignored. On
  // the last reference: with a destroy function, calls it on this thread
  // (no pool lock held) with the entity's id and recycles the slot under a
  // new generation; without one, the slot is parked and never reused.
  void unref(ThreadSafeEntityId id, const DestroyFunction& destroy, int option = UNREF_ONLY) {
    Slot* slot = find_slot(id);
    if (!slot) return;
    uint64_t state = slot->state.load(std::memory_order_relaxed);
    uint64_t desired;
    for (;;) {
      uint64_t count = decode_ref_count(state);
      if (decode_gen(state) != id.generation() || count == 0) return;
      uint64_t new_count = count - 1;
      bool alive = decode_is_alive(state) && new_count > 0 && option != UNREF_AND_KILL;
      uint64_t generation = decode_gen(state);
      if (new_count == 0 && destroy) generation = generation == 255 ? 1 : generation + 1;
      desired = encode_state(decode_slot_idx(state), generation, new_count, alive);
      if (slot->state.compare_exchange_weak(state, desired, std::memory_order_acq_rel,
                                            std::memory_order_relaxed)) {
        break;
      }
    }
    if (decode_ref_count(desired) > 0) return;
    if (destroy) {
      destroy(ThreadSafeEntityId(uint64_t{MAGIC} << 32 | (state & 0xFFFFFFFF)), entity_of(slot));
      std::lock_guard<std::mutex> lock(mutex);
      free_slots.push_back(slot);
    } else if (decode_is_alive(state)) {
      std::lock_guard<std::mutex> lock(released_mutex);
      released_slots.push_back(slot);
    }
  }

  // Takes the pointer out of *entity (which becomes null) and drops one
  // reference of that entity; a null pointer does nothing.
  void unref(T** entity, const DestroyFunction& destroy, int option = UNREF_ONLY) {
    T* taken = *entity;
    *entity = nullptr;
    if (!taken) return;
    unref(get_entity_id(taken), destroy, option);
  }

  std::mutex mutex;  // guards slots growth and free_slots
  Xar<Slot, 4> slots;
  SlotQueue free_slots;
  std::mutex released_mutex;  // guards released_slots
  SlotQueue released_slots;   // parked for good: nothing takes them out

 private:
  static T* entity_of(Slot* slot) { return reinterpret_cast<T*>(slot->entity); }

  // The slot an id names, or null when the id is null, of another pool, of
  // generation 0, or beyond the slots made so far.
  Slot* find_slot(ThreadSafeEntityId id) {
    if (!id || id.pool_id() != MAGIC || id.generation() == 0) return nullptr;
    if (id.slot_idx() >= published_count.load(std::memory_order_acquire)) return nullptr;
    return &slots[id.slot_idx()];
  }

  std::atomic<uint64_t> published_count{0};
};

using ThreadSafeEntityPoolLayoutCheck = ThreadSafeEntityPool<uint64_t, 0>;
static_assert(offsetof(ThreadSafeEntityPoolLayoutCheck::Slot, entity) ==
              ThreadSafeEntityPoolLayoutCheck::offset_of_entity);
