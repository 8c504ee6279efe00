// Streaming MD5 (RFC 1321) over OpenSSL's EVP digest interface: the chunk
// ids and fingerprint digests of blobs.
//
// Like SHA256, the state owns one OpenSSL digest context, reused across
// init calls and freed by the destructor; it cannot be copied.
//
// Thread safety: a state is used by one thread at a time.
#pragma once

#include <cstddef>

#include "abstract/types/hash.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

struct MD5 {
  MD5() = default;
  ~MD5();
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;

  static void init(MD5* state);
  static void update(MD5* state, const void* bytes, size_t length);
  // REQUIRES: init was called; init again before reuse.
  static void finalize(MD5* state, Hash16* out);

  EVP_MD_CTX* context = nullptr;
};
