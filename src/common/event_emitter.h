// The process-wide event bus: one emitter per one-byte event id, listeners
// registered by callback, events that are byte records.
//
// A synchronous dispatch calls the matching listeners at once, on the
// caller's thread, in registration order. A listener may filter by a byte
// prefix of the payload (the IPC server forwards events this way). Removing
// a listener only marks it inactive; it is deleted at the end of the next
// dispatch of its id, so listeners may remove themselves (or others) while
// a dispatch runs. Listeners added during a dispatch are not called by it.
//
// An asynchronous dispatch, meant for threads other than the main loop
// thread, copies the event into its type's queue and posts one drain to the
// main loop, which dispatches every queued event synchronously, in order.
// Only the ids that need it have an asynchronous form.
//
// EventEmitter<ID, Event> is the typed front: Event is a fixed-size
// structure passed by value, a variable-size record that states its own size
// (SizedRecord), or Void_t for events without payload.
//
// Thread safety: get, add_listener, remove_listener and dispatch_event run
// on the main loop thread or on a thread that has parked it with an
// IOContextLock. dispatch_event_async may be called from any thread; each
// queue's mutex is held only while copying, never while listeners run.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/base/record_size.h"
#include "common/io_context.h"

// The event ids. Asynchronous dispatch exists for READ_REQUEST_START,
// READ_AHEAD_CANCEL, INODES_CHANGE, MOUNT_INVALIDATE, UNSAFE_NAME_WARNING,
// CACHE_FILE_CHANGE (also synchronous) and CACHE_FILE_CLOSE only.
enum EventId : uint8_t {
  CONFIG_CHANGE = 1,
  MOUNT_STATE_CHANGE = 2,
  LOCAL_PATCH_CHANGE = 3,
  LOCAL_HEAD_COMMIT = 4,
  TRANSFERS_CHANGE = 5,
  DRIVE_CONN_STATE_CHANGE = 6,
  DRIVE_CONN_PEER_CHANGE = 7,
  DOWNLOADER_UPDATE = 8,
  READ_REQUEST_START = 9,
  READ_REQUEST_CHANGE = 10,
  READ_AHEAD_CANCEL = 11,
  AUTH_TOKEN_CHANGE = 12,
  AUTH_TOKEN_USED = 13,
  INODES_CHANGE = 16,
  IPC_HOST_CONNECTED = 18,
  IPC_HOST_DISCONNECTED = 19,
  PINS_CHANGE = 20,
  CACHE_WATCH_UPDATE = 21,
  MOUNT_INVALIDATE = 22,
  UNSAFE_NAME_WARNING = 23,
  CACHE_FILE_CHANGE = 254,
  CACHE_FILE_CLOSE = 255,
};

// The payload type of events that carry none.
struct Void_t {};

using EventCallback = void (*)(ConstArray<unsigned char> payload, void* user_data);

struct Listener {
  ConstArray<unsigned char> filter;  // private heap copy; empty = every payload
  EventCallback callback;
  void* user_data;
  int id;
  bool active;
};

// Frees the listener and its filter copy.
struct ListenerDeleter {
  void operator()(Listener* listener) const;
};

// The untyped emitter of one event id (implemented by EventEmitterImpl).
class EventEmitterBase {
 public:
  // The emitter of id, created on first call; it lives until exit.
  static EventEmitterBase* get(uint8_t id);

  // Registers callback for payloads that begin with filter (copied); an
  // empty filter matches every payload. Returns the listener id: 1, 2, 3, ...
  // per emitter, in registration order.
  virtual int add_listener(ConstArray<unsigned char> filter, EventCallback callback, void* user_data) = 0;
  // Marks the first listener with that id (or user data) inactive; nothing
  // when none has it.
  virtual void remove_listener(int id) = 0;
  virtual void remove_listener(void* user_data) = 0;
  // Calls the active matching listeners in registration order, then deletes
  // the inactive ones.
  virtual void dispatch_event(ConstArray<unsigned char> payload) = 0;

 protected:
  ~EventEmitterBase() = default;
};

// The queue and drain behind dispatch_event_async of fixed-size events:
// copies of up to 128 events inline, one posted drain per batch.
template <typename Event>
struct AsyncEventQueue {
  static_assert(std::is_trivially_copyable_v<Event>, "queued events are copied as bytes");

  std::mutex queue_mutex;
  DynamicArrayFixed<Event, 128> queue;
  bool dispatched = false;

  void push(uint8_t id, const Event& event) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue.push_back(event);
    if (!dispatched) {
      dispatched = true;
      io_context_post([this, id] { drain(id); });
    }
  }

  void drain(uint8_t id) {
    AllocatorFixed<4096> local;
    ConstArray<Event> events;
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      dispatched = false;
      auto* copies = static_cast<Event*>(local.alloc(queue.size * sizeof(Event)));
      if (queue.size) std::memcpy(static_cast<void*>(copies), queue.data, queue.size * sizeof(Event));
      events = {queue.size, copies};
      queue.reset();
      queue.inline_allocator.reset();
    }
    EventEmitterBase* emitter = EventEmitterBase::get(id);
    for (const Event& event : events) {
      emitter->dispatch_event({sizeof(Event), reinterpret_cast<const unsigned char*>(&event)});
    }
  }
};

// The same for variable-size records, copied by their own size into an
// inline 1024-byte arena (heap blocks beyond it).
template <typename Event>
struct AsyncRecordQueue {
  std::mutex queue_mutex;
  AllocatorFixed<1024> allocator;
  DynamicArray<const Event*> queue{&allocator};
  bool dispatched = false;

  void push(uint8_t id, const Event* record) {
    std::lock_guard<std::mutex> lock(queue_mutex);
    uint64_t size = record_size_of(record);
    void* copy = allocator.alloc(size);
    std::memcpy(copy, static_cast<const void*>(record), size);
    queue.push_back(static_cast<const Event*>(copy));
    if (!dispatched) {
      dispatched = true;
      io_context_post([this, id] { drain(id); });
    }
  }

  void drain(uint8_t id) {
    AllocatorFixed<1024> local;
    DynamicArray<ConstArray<unsigned char>> records(&local);
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      dispatched = false;
      records.reserve(queue.size);
      for (const Event* record : queue) {
        uint64_t size = record_size_of(record);
        void* copy = local.alloc(size);
        std::memcpy(copy, static_cast<const void*>(record), size);
        records.push_back({size, static_cast<const unsigned char*>(copy)});
      }
      queue.reset();
      allocator.reset();
    }
    EventEmitterBase* emitter = EventEmitterBase::get(id);
    for (ConstArray<unsigned char> record : records) emitter->dispatch_event(record);
  }
};

template <uint8_t ID, typename Event = Void_t>
struct EventEmitter {
  using Payload_t = Event;
  static constexpr bool IS_VOID = std::is_same_v<Event, Void_t>;
  static constexpr bool IS_RECORD = !IS_VOID && SizedRecord<Event>;

  // Listener function types by payload kind.
  using FixedFunction = void (*)(const Event&);
  using RecordFunction = void (*)(const Event*);
  using VoidFunction = void (*)();

  static EventEmitterBase* get() {
    static EventEmitterBase* emitter = EventEmitterBase::get(ID);
    return emitter;
  }

  // Registers a plain function (the function pointer is the user data).
  static int add_listener(FixedFunction function)
    requires(!IS_VOID && !IS_RECORD)
  {
    return get()->add_listener({}, &call_fixed_function, reinterpret_cast<void*>(function));
  }
  static int add_listener(RecordFunction function)
    requires IS_RECORD
  {
    return get()->add_listener({}, &call_record_function, reinterpret_cast<void*>(function));
  }
  static int add_listener(VoidFunction function)
    requires IS_VOID
  {
    return get()->add_listener({}, &call_void_function, reinterpret_cast<void*>(function));
  }
  // Registers a member function of object (the object is the user data):
  //   EventEmitter<2, MountStateChangeEvent>::add_listener<&Mount::on_state>(this);
  template <auto Method, typename C>
  static int add_listener(C* object) {
    return get()->add_listener({}, &call_method<Method, C>, object);
  }

  static void remove_listener(int id) { get()->remove_listener(id); }

  static void dispatch_event(const Event& event)
    requires(!IS_VOID && !IS_RECORD)
  {
    get()->dispatch_event({sizeof(Event), reinterpret_cast<const unsigned char*>(&event)});
  }
  static void dispatch_event(const Event* record)
    requires IS_RECORD
  {
    get()->dispatch_event({record_size_of(record), reinterpret_cast<const unsigned char*>(record)});
  }
  static void dispatch_event()
    requires IS_VOID
  {
    get()->dispatch_event({});
  }

  // Queues a copy for the main loop. Any thread.
  static void dispatch_event_async(const Event& event)
    requires(!IS_VOID && !IS_RECORD)
  {
    static_assert(ID == READ_REQUEST_START || ID == READ_AHEAD_CANCEL || ID == CACHE_FILE_CLOSE,
                  "this event id has no asynchronous dispatch");
    static AsyncEventQueue<Event> queue;
    queue.push(ID, event);
  }
  static void dispatch_event_async(const Event* record)
    requires IS_RECORD
  {
    static_assert(ID == MOUNT_INVALIDATE || ID == UNSAFE_NAME_WARNING || ID == CACHE_FILE_CHANGE,
                  "this event id has no asynchronous dispatch");
    static AsyncRecordQueue<Event> queue;
    queue.push(ID, record);
  }

 private:
  static void call_fixed_function(ConstArray<unsigned char> payload, void* user_data) {
    VEMRAFS_ASSERT(payload.size == sizeof(Payload_t));
    reinterpret_cast<FixedFunction>(user_data)(*reinterpret_cast<const Event*>(payload.data));
  }
  static void call_record_function(ConstArray<unsigned char> payload, void* user_data) {
    reinterpret_cast<RecordFunction>(user_data)(reinterpret_cast<const Event*>(payload.data));
  }
  static void call_void_function(ConstArray<unsigned char>, void* user_data) {
    reinterpret_cast<VoidFunction>(user_data)();
  }
  template <auto Method, typename C>
  static void call_method(ConstArray<unsigned char> payload, void* user_data) {
    C* object = static_cast<C*>(user_data);
    if constexpr (IS_VOID) {
      (object->*Method)();
    } else if constexpr (IS_RECORD) {
      (object->*Method)(reinterpret_cast<const Event*>(payload.data));
    } else {
      VEMRAFS_ASSERT(payload.size == sizeof(Payload_t));
      (object->*Method)(*reinterpret_cast<const Event*>(payload.data));
    }
  }
};
