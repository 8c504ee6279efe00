// RS256: RSASSA-PKCS1-v1_5 token signatures with SHA-256 over OpenSSL 3.
//
// Keys are PEM text: public keys as "RSA PUBLIC KEY" (PKCS#1) or "PUBLIC
// KEY" (SubjectPublicKeyInfo, which must hold an RSA key); private keys as
// "RSA PRIVATE KEY" (PKCS#1) or any form OpenSSL reads, which must hold an
// RSA key. Encrypted private keys are refused rather than prompting for a
// passphrase.
//
// Thread safety: a context is used by one thread at a time (it reuses one
// digest context across calls).
#pragma once

#include "abstract/types/jwt.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

class RS256VerifyContext : public JWTVerifyContext {
 public:
  RS256VerifyContext() = default;
  ~RS256VerifyContext() override;

  // JWT_UNUSABLE_KEY for text that is not one of the two public-key PEM
  // forms, does not decode, or holds another key type; JWT_LIBRARY_FAILURE
  // when OpenSSL cannot set up the decoding or reads no key from a
  // SubjectPublicKeyInfo block.
  int init(ConstArray<char> key_text) override;
  int verify(ConstArray<char> signing_input, ConstArray<unsigned char> signature) override;

 private:
  EVP_PKEY* key_ = nullptr;
  EVP_MD_CTX* digest_ = nullptr;
};

class RS256SignContext : public JWTSignContext {
 public:
  RS256SignContext() = default;
  ~RS256SignContext() override;

  // JWT_UNUSABLE_KEY when a PKCS#1 block does not decode or the key is not
  // RSA; JWT_LIBRARY_FAILURE when OpenSSL reads no key from other text.
  int init(ConstArray<char> key_text) override;
  int sign(Allocator* allocator, ConstArray<char> signing_input, ConstArray<unsigned char>* signature) override;

 private:
  EVP_PKEY* key_ = nullptr;
  EVP_MD_CTX* digest_ = nullptr;
};
