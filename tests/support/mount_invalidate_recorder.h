// Records the MOUNT_INVALIDATE events (id 22) the main loop delivers while
// it lives, each as one text in the form the FUSE notices are written in
// fake_fuse_requests.h: "inval_inode(ino, offset, length)",
// "inval_entry(dir, name)", "delete(dir, child, name)", prefixed with
// "<drive>:". Notices queued before it was made are drained first and not
// recorded.
//
//   MountInvalidateRecorder notices;
//   mount.handle_remote_patch(txn, patch);
//   ASSERT_TRUE(pump_main_loop_until([&] { return notices.texts.size() == 2; }));
//
// Thread safety: the test thread, which runs the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/event_emitter.h"
#include "common/types/mount_invalidate_event.h"
#include "support/main_loop_pump.h"

class MountInvalidateRecorder {
 public:
  // Long enough for the drain of notices queued by earlier code.
  static constexpr std::chrono::milliseconds kEarlierNoticesDrain{20};

  MountInvalidateRecorder() {
    pump_main_loop_for(kEarlierNoticesDrain);
    listener_ = Emitter::add_listener<&MountInvalidateRecorder::on_notice>(this);
  }
  ~MountInvalidateRecorder() { Emitter::remove_listener(listener_); }
  MountInvalidateRecorder(const MountInvalidateRecorder&) = delete;
  MountInvalidateRecorder& operator=(const MountInvalidateRecorder&) = delete;

  // Runs the main loop until count notices were recorded; false when they
  // never came.
  bool wait_for(size_t count) {
    return pump_main_loop_until([&] { return texts.size() >= count; });
  }

  std::vector<std::string> texts;

 private:
  using Emitter = EventEmitter<MOUNT_INVALIDATE, MountInvalidateEvent>;

  void on_notice(const MountInvalidateEvent* event) {
    const std::string name(to_string_view(event->name.get()));
    std::string text = std::to_string(event->drive_number) + ":";
    switch (event->kind) {
      case MOUNT_INVALIDATE_INVAL_ENTRY:
        text += "inval_entry(" + std::to_string(event->ino) + ", " + name + ")";
        break;
      case MOUNT_INVALIDATE_DELETE:
        text += "delete(" + std::to_string(event->ino) + ", " + std::to_string(event->child) + ", " + name + ")";
        break;
      case MOUNT_INVALIDATE_INVAL_INODE:
        text += "inval_inode(" + std::to_string(event->ino) + ", " + std::to_string(event->offset) + ", " +
                std::to_string(event->length) + ")";
        break;
      default:
        text += "kind " + std::to_string(event->kind);
    }
    texts.push_back(text);
  }

  int listener_ = 0;
};
