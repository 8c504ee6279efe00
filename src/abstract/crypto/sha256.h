// Streaming SHA-256 (FIPS 180-4) over OpenSSL's EVP digest interface.
//
// The state is a value the caller holds (on its stack or inside a larger
// structure, such as JHash). It owns one OpenSSL digest context, made by the
// first init and reused by every later init, and freed by the destructor;
// copying is therefore not allowed.
//
// Thread safety: a state is used by one thread at a time; distinct states
// are independent.
#pragma once

#include <cstddef>

#include "abstract/types/hash.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

struct SHA256 {
  SHA256() = default;
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  // Starts a digest (also after a finalize).
  static void init(SHA256* state);
  static void update(SHA256* state, const void* bytes, size_t length);
  // Writes the digest. REQUIRES: init was called; init again before reuse.
  static void finalize(SHA256* state, Hash* out);

  EVP_MD_CTX* context = nullptr;
};
