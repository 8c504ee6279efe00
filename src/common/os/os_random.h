// Random numbers for identifiers, seeds, nonces and jitter, drawn straight
// from the kernel's random source.
//
// Every call reads fresh bytes from the kernel: no generator state is kept
// in the process, so values drawn by different calls or threads never
// repeat a generator sequence and ids made from them do not collide.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/base/allocator.h"

// Fills n bytes at out with random bytes from the kernel. A failure to read
// the kernel's source (it does not fail on a running Linux system) ends the
// process: handing out predictable ids or keys would be worse.
void random_bytes(void* out, size_t n);

// A value uniformly distributed over the whole range of its type.
uint64_t create_random_uint64();
uint32_t create_random_uint32();
uint16_t create_random_uint16();

// size random bytes in the allocator, made of size / 4 random 32-bit words
// in little-endian order.
// REQUIRES: size % 4 == 0 (assertion).
ConstArray<unsigned char> create_random_seed(Allocator* allocator, uint64_t size);
