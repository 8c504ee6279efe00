// AES-256 (FIPS-197) with ECB, CBC and CTR modes, table-driven, in software
// and without hardware instructions. The token store encrypts token values
// with it (see abstract/types/secret.h); the ECB and CTR functions complete
// the module.
//
// Only 32-byte keys (14 rounds). Buffers are transformed in place; no
// padding is ever added. The context holds the expanded key and the CBC
// chaining value or CTR counter block, which the buffer functions advance so
// that consecutive calls continue one stream.
//
// Thread safety: a context is used by one thread at a time; the tables are
// constant.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t AES_BLOCKLEN = 16;
constexpr size_t AES_KEYLEN = 32;
// 15 round keys of one block each.
constexpr size_t AES_KEYEXPSIZE = 240;

struct AES_ctx {
  uint8_t RoundKey[AES_KEYEXPSIZE];
  uint8_t Iv[AES_BLOCKLEN];
};
static_assert(sizeof(AES_ctx) == 256);

void AES_init_ctx(AES_ctx* ctx, const uint8_t* key);
void AES_init_ctx_iv(AES_ctx* ctx, const uint8_t* key, const uint8_t* iv);
// Replaces the CBC chaining value or CTR counter block.
void AES_ctx_set_iv(AES_ctx* ctx, const uint8_t* iv);

// One 16-byte block.
void AES_ECB_encrypt(const AES_ctx* ctx, uint8_t* block);
void AES_ECB_decrypt(const AES_ctx* ctx, uint8_t* block);

// CBC over length bytes; afterwards the context's IV is the last ciphertext
// block, so calls chain.
// REQUIRES: length is a multiple of AES_BLOCKLEN (assertion).
void AES_CBC_encrypt_buffer(AES_ctx* ctx, uint8_t* buffer, size_t length);
void AES_CBC_decrypt_buffer(AES_ctx* ctx, uint8_t* buffer, size_t length);

// CTR: encryption and decryption alike, any length. Each keystream block is
// the encryption of the counter block, which then counts up as one
// big-endian 128-bit number. Keystream left over from a partial last block
// is dropped; the next call starts at the next counter.
void AES_CTR_xcrypt_buffer(AES_ctx* ctx, uint8_t* buffer, size_t length);
