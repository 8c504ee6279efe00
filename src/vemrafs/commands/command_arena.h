// CommandArena: the scratch memory of one command call, released when the
// call ends. It reserves a range of address space up front, so that a
// large walk only commits what it uses; when the system refuses the
// reservation (the failure is logged by VirtualAllocator::init), the arena
// takes heap blocks instead, so the call goes on with working memory.
//
// Thread safety: one thread, like any allocator.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"

class CommandArena {
 public:
  explicit CommandArena(uint64_t reservation) : reserved_(VirtualAllocator::init(&reserved_allocator_, reservation)) {}
  ~CommandArena() {
    if (reserved_) VirtualAllocator::destroy(&reserved_allocator_);
  }
  CommandArena(const CommandArena&) = delete;
  CommandArena& operator=(const CommandArena&) = delete;

  Allocator* get() { return reserved_ ? static_cast<Allocator*>(&reserved_allocator_) : &heap_allocator_; }
  // Whether the address range was reserved (false: heap blocks).
  bool reserved() const { return reserved_; }

 private:
  VirtualAllocator reserved_allocator_;
  Allocator heap_allocator_;
  bool reserved_;
};
