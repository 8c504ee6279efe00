// A listener on the relay's service name, for tests that play the relay:
// it accepts peers on a queue of its own, hands every message to the
// owner's handler with the peer it came from, and keeps the last peer that
// connected for what the test sends. stop() ends the listener and its
// peers, as a relay that goes away would.
//
//   class FakeRelay {
//     ...
//     RelayListener listener_{"test.relay", [this](auto peer, auto& m) { ... }};  // declared last
//   };
//
// Declare it after everything its handler touches: it is then destroyed
// first, and its destructor waits for a handler call that is running.
//
// Thread safety: the handler runs on the listener's queue, without the
// listener's lock held; the other members may be called from any thread.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "common/os/dispatch_queue.h"
#include "common/os/xpc_connection.h"
#include "vemrafs/ipc/xpc/xpc_relay_protocol.h"

class RelayListener {
 public:
  using Handler = std::function<void(OSXPCConnectionRef peer, const OSXPCDictionary& message)>;

  RelayListener(const char* queue_name, Handler handler)
      : queue_(os_dispatch_queue_create(queue_name)), handler_(std::move(handler)) {}
  // No handler call begins once its connection is cancelled; the drain
  // waits for one that is running.
  ~RelayListener() {
    stop();
    std::promise<void> drained;
    os_dispatch_async(queue_, [&] { drained.set_value(); });
    drained.get_future().wait();
  }
  RelayListener(const RelayListener&) = delete;
  RelayListener& operator=(const RelayListener&) = delete;

  bool start() {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = os_xpc_connection_create_mach_service(OS_XPC_RELAY_SERVICE_NAME, queue_,
                                                      OS_XPC_CONNECTION_MACH_SERVICE_LISTENER);
    if (!listener_) return false;
    os_xpc_connection_set_event_handler(listener_, [this](OSXPCEvent& event) {
      if (event.kind != OS_XPC_EVENT_PEER) return;
      OSXPCConnectionRef peer = event.peer;
      os_xpc_connection_set_event_handler(peer, [this, weak = std::weak_ptr(peer)](OSXPCEvent& peer_event) {
        if (peer_event.kind == OS_XPC_EVENT_MESSAGE) handler_(weak.lock(), peer_event.message);
      });
      {
        std::lock_guard<std::mutex> peer_lock(mutex_);
        last_peer_ = peer;
        peers_.push_back(peer);
      }
      os_xpc_connection_resume(peer);
    });
    os_xpc_connection_resume(listener_);
    return true;
  }

  // Ends the listener and its peers: they lose their connection.
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_) os_xpc_connection_cancel(listener_);
    for (const OSXPCConnectionRef& peer : peers_) os_xpc_connection_cancel(peer);
    listener_.reset();
    last_peer_.reset();
    peers_.clear();
  }

  // Sends to the last peer that connected; false when none has.
  bool send_to_last_peer(const OSXPCDictionary& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!last_peer_) return false;
    os_xpc_connection_send_message(last_peer_, message);
    return true;
  }

 private:
  OSDispatchQueueRef queue_;
  Handler handler_;
  std::mutex mutex_;
  OSXPCConnectionRef listener_;
  OSXPCConnectionRef last_peer_;
  std::vector<OSXPCConnectionRef> peers_;
};
