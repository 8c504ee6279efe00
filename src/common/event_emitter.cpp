/*
 * Keeps the listener lists and runs synchronous dispatch. EventEmitterBase::get hands out one
 * emitter per id from a static map; each emitter owns its listeners and numbers them itself.
 * Removal clears a flag that dispatch tests before each call, and the list shrinks only when a
 * dispatch has finished its loop.
 */
#include "common/event_emitter.h"

#include <cstdlib>
#include <map>
#include <vector>

#include "abstract/base/profiler_hooks.h"

// The filter bytes come from malloc in add_listener, so they go back through free, not delete.
void ListenerDeleter::operator()(Listener* listener) const {
  std::free(const_cast<unsigned char*>(listener->filter.data));
  delete listener;
}

namespace {

class EventEmitterImpl final : public EventEmitterBase {
 public:
  int add_listener(ConstArray<unsigned char> filter, EventCallback callback, void* user_data) override {
    ConstArray<unsigned char> filter_copy;
    if (filter.size) {
      auto* bytes = static_cast<unsigned char*>(std::malloc(filter.size));
      VEMRAFS_ASSERT(bytes != nullptr);
      std::memcpy(bytes, filter.data, filter.size);
      filter_copy = {filter.size, bytes};
    }
    int id = next_id++;
    listeners.emplace_back(new Listener{filter_copy, callback, user_data, id, true});
    return id;
  }

  void remove_listener(int id) override {
    for (auto& listener : listeners) {
      if (listener->id == id) {
        listener->active = false;
        return;
      }
    }
  }

  void remove_listener(void* user_data) override {
    for (auto& listener : listeners) {
      if (listener->user_data == user_data) {
        listener->active = false;
        return;
      }
    }
  }

  void dispatch_event(ConstArray<unsigned char> payload) override {
    // Listeners added by a callback land beyond n and are not called now; the
    // bound is re-checked because a nested dispatch may compact the list.
    size_t n = listeners.size();
    for (size_t i = 0; i < n && i < listeners.size(); ++i) {
      Listener* listener = listeners[i].get();
      if (!listener->active || !matches(listener->filter, payload)) continue;
      ProfileScope scope("EventEmitter::dispatch_event");
      listener->callback(payload, listener->user_data);
    }
    std::erase_if(listeners, [](const auto& listener) { return !listener->active; });
  }

 private:
  // The length test comes first so memcmp stays inside the payload: filter {1, 2} matches {1, 2,
  // 3} but not {1}.
  static bool matches(ConstArray<unsigned char> filter, ConstArray<unsigned char> payload) {
    if (filter.size == 0) return true;
    return payload.size >= filter.size && std::memcmp(payload.data, filter.data, filter.size) == 0;
  }

  // Each listener has its own heap block, so the pointer dispatch_event holds survives when a
  // callback adds one and the vector reallocates.
  std::vector<std::unique_ptr<Listener, ListenerDeleter>> listeners;
  int next_id = 1;
};

}  // namespace

EventEmitterBase* EventEmitterBase::get(uint8_t id) {
  // A lock here costs little (typed fronts cache the result) and makes a
  // first use from two threads harmless.
  static std::mutex emitters_mutex;
  // Holds the concrete type because the base's protected destructor bars deletion through a base
  // pointer.
  static std::map<uint8_t, std::unique_ptr<EventEmitterImpl>> event_emitters;
  std::lock_guard<std::mutex> lock(emitters_mutex);
  auto& emitter = event_emitters[id];
  if (!emitter) emitter = std::make_unique<EventEmitterImpl>();
  return emitter.get();
}
