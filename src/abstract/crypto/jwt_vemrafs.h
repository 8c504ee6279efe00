// VEMRAFS: the system's own token signatures, BIP-340 Schnorr signatures on
// secp256k1 over the SHA-256 of the signing input (libsecp256k1). The
// signing key is a 32-byte secret key; the verifying key its 32-byte x-only
// public key (for the machine key, the machine id).
//
// Each context owns its own library context, so different contexts may run
// in parallel; key material is wiped on destruction.
//
// Thread safety: a context is used by one thread at a time.
#pragma once

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include "abstract/types/jwt.h"

class VemraFSVerifyContext : public JWTVerifyContext {
 public:
  VemraFSVerifyContext() = default;
  ~VemraFSVerifyContext() override;

  // JWT_UNUSABLE_KEY when the 32 bytes are not an x-coordinate on the curve.
  int init(const Hash& public_key) override;
  // JWT_MISMATCH for a signature of any length but 64 or one that fails.
  int verify(ConstArray<char> signing_input, ConstArray<unsigned char> signature) override;

 private:
  secp256k1_context* library_ = nullptr;
  secp256k1_xonly_pubkey public_key_{};
};

class VemraFSSignContext : public JWTSignContext {
 public:
  VemraFSSignContext() = default;
  ~VemraFSSignContext() override;

  // JWT_LIBRARY_FAILURE for an invalid secret key (zero or not below the
  // group order).
  int init(const Hash& secret_key) override;
  // A 64-byte signature, deterministic (no auxiliary randomness).
  int sign(Allocator* allocator, ConstArray<char> signing_input, ConstArray<unsigned char>* signature) override;

 private:
  secp256k1_context* library_ = nullptr;
  secp256k1_keypair key_pair_{};
};
