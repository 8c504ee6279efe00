// The checks that open every message validator: the fixed part of the
// record type and the size its header declares lie in the received
// buffer. Shared by the drive-protocol and host-IPC records.
//
// Thread safety: pure functions.
#pragma once

#include <cstring>

#include "abstract/base/allocator.h"
#include "abstract/types/message.h"
#include "abstract/types/record_validator.h"

// The fixed part of T and the declared size lie in the buffer.
template <typename T>
bool message_frame_is_valid(const T* message, ConstArray<unsigned char> buffer) {
  return check_bounds_fixed_aligned(buffer, message) && check_bounds_range(buffer, message, T::size_of(message));
}

// For the fixed-size types: the fixed part lies in the buffer and the
// header declares exactly its size.
template <typename T>
bool message_exact_is_valid(const T* message, ConstArray<unsigned char> buffer) {
  return check_bounds_fixed_aligned(buffer, message) && T::size_of(message) == sizeof(T);
}

// A zeroed fixed part of T with its header, in the allocator.
template <typename T>
T* message_alloc(Allocator* allocator, uint8_t type) {
  auto* message = static_cast<T*>(allocator->alloc_zeroed(sizeof(T)));
  Message::set_header(reinterpret_cast<Message*>(message), type, sizeof(T));
  return message;
}

// Zeroes a caller-provided fixed-size record and writes its header.
template <typename T>
void message_fill(T* message, uint8_t type) {
  std::memset(static_cast<void*>(message), 0, sizeof(T));
  Message::set_header(reinterpret_cast<Message*>(message), type, sizeof(T));
}
