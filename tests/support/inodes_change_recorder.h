// Records the INODES_CHANGE events (id 16) the main loop delivers while it
// lives: the inode numbers of each event, in order. Changes queued before
// it was made are drained first and not recorded.
//
//   INodesChangeRecorder changes;
//   ... operations that change inodes ...
//   ASSERT_TRUE(pump_main_loop_until([&] { return !changes.events.empty(); }));
//
// Thread safety: the test thread, which runs the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/event_emitter_inodes_change.h"
#include "support/main_loop_pump.h"

class INodesChangeRecorder {
 public:
  // Long enough for the drain of changes queued by earlier code.
  static constexpr std::chrono::milliseconds kEarlierChangesDrain{20};

  INodesChangeRecorder() {
    pump_main_loop_for(kEarlierChangesDrain);
    listener_ = Emitter::add_listener<&INodesChangeRecorder::on_change>(this);
  }
  ~INodesChangeRecorder() { Emitter::remove_listener(listener_); }
  INodesChangeRecorder(const INodesChangeRecorder&) = delete;
  INodesChangeRecorder& operator=(const INodesChangeRecorder&) = delete;

  std::vector<std::vector<uint64_t>> events;

 private:
  using Emitter = EventEmitterINodesChange<INODES_CHANGE>;

  void on_change(const INodesChangeEvent* event) {
    std::vector<uint64_t> inodes;
    for (uint32_t i = 0; i < event->inodes.size; ++i) inodes.push_back(event->inode(i));
    events.push_back(inodes);
  }

  int listener_ = 0;
};
