// XPCCommandCallback: the completion of one relayed call. It carries what
// the answer needs (the calling client's token and the request id) and the
// arena in which the whole invocation lives (method, words, Options and the
// command object), and turns the command's result into the relay's answer.
//
// The callback owns itself: it is made on the heap for one call and deletes
// itself, arena included, once it has answered, so nothing of the
// invocation may be touched after the callback ran.
//
// Thread safety: made, run and deleted on the main event loop thread, like
// the command it completes.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "vemrafs/commands/command.h"

class XPCCommandCallback final : public ICommandCallback {
 public:
  // Bytes of the arena kept inside the callback; larger invocations
  // continue on the heap.
  static constexpr size_t ARENA_INLINE_BYTES = 4096;

  // A new callback for the call request_id (copied) of the client.
  static XPCCommandCallback* create(uint64_t client_token, ConstArray<char> request_id);

  Allocator* arena() { return &arena_; }

  // Aborted: the error "Command aborted". A code other than 0: the error
  // with the message, or "Command failed" when it is empty. Code 0: the
  // message bytes as the result (text and binary record alike). Then the
  // callback deletes itself.
  void operator()(bool aborted, const CommandResult& result) override;

 private:
  XPCCommandCallback(uint64_t client_token, ConstArray<char> request_id);
  ~XPCCommandCallback() = default;
  XPCCommandCallback(const XPCCommandCallback&) = delete;
  XPCCommandCallback& operator=(const XPCCommandCallback&) = delete;

  uint64_t client_token_;
  AllocatorFixed<ARENA_INLINE_BYTES> arena_;
  // NUL-terminated, in arena_.
  const char* request_id_;
};
