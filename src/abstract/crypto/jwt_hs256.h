// HS256: HMAC-SHA-256 token signatures with a shared secret, for both
// verifying and signing (one object serves as either context).
//
// Any key length is accepted, the empty key included; init with a text
// uses its bytes and init with a Hash its 32 bytes. The key lives in a
// small inline allocator (larger keys spill to the heap) and is wiped when
// the context is destroyed.
//
// Thread safety: a context is used by one thread at a time.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/types/jwt.h"

class HS256Context : public JWTVerifyContext, public JWTSignContext {
 public:
  HS256Context();
  ~HS256Context() override;

  int init(ConstArray<char> key_text) override;
  int init(ConstArray<unsigned char> key_bytes) override;
  int init(const Hash& key) override;
  // JWT_MISMATCH for a signature of any length but 32, without computing
  // the HMAC; the comparison takes the same time wherever bytes differ.
  int verify(ConstArray<char> signing_input, ConstArray<unsigned char> signature) override;
  // The 32-byte HMAC of the input.
  int sign(Allocator* allocator, ConstArray<char> signing_input, ConstArray<unsigned char>* signature) override;

 private:
  static constexpr uint64_t INLINE_KEY_BYTES = 256;

  void wipe_key();

  AllocatorFixed<INLINE_KEY_BYTES> key_allocator_;
  DynamicArray<unsigned char> key_;
};
