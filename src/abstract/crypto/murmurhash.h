// MurmurHash3, x86 32-bit variant: the bucket hash of tree entry names
// (every content-model caller uses seed 0).
//
// Reads the key four bytes at a time without alignment requirements.
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>

uint32_t murmurhash(const void* key, uint32_t length, uint32_t seed);
