// One-shot SHA-256 of short messages, and of the 64-byte joins of tree
// hashes (a node = SHA-256 of its left child's 32 bytes then its right
// child's 32 bytes).
//
// A tree's entries hash joins about a thousand node pairs, so a folder's
// id is dominated by the fixed cost of tiny digests rather than by bytes.
// These functions therefore run the SHA-256 rounds directly on the CPU's
// SHA instructions when it has them: no digest context, the padding block
// of a 64-byte message is a constant whose message schedule is computed
// once, and several independent joins are interleaved so that their rounds
// overlap. Without the instructions (or when switched off) they fall back
// to OpenSSL's one-shot digest. Both paths give the same digests.
//
// Thread safety: all functions may be called from any thread. The switch
// sha256_use_cpu_extensions is meant for tests and should not be flipped
// while other threads hash.
#pragma once

#include <cstddef>

#include "abstract/types/hash.h"

// Digest of `length` bytes. out may be unaligned.
void sha256_digest(const void* bytes, size_t length, Hash* out);

// Digest of the 64 bytes at `message` (e.g. two child hashes side by
// side), written as 32 bytes to `digest`. Neither pointer need be aligned;
// digest may point into message.
void sha256_join64(const void* message, void* digest);

// Convenience: SHA-256(left || right).
void sha256_join(const Hash& left, const Hash& right, Hash* out);

// count independent joins: digest i (32 bytes at digests + 32 i) is the
// SHA-256 of the 64 bytes at messages + 64 i. The two ranges may be the
// same buffer (the digests then pack into its first half), so a tree level
// can be folded in place; other overlaps are not allowed.
void sha256_join_many(const void* messages, void* digests, size_t count);

// count digests: digests[i] is the SHA-256 of messages[i]. Messages short
// enough for one block (at most 55 bytes) are digested side by side, like
// joins; longer ones one by one.
void sha256_digest_many(const ConstArray<uint8_t>* messages, size_t count, Hash* digests);

// Whether the functions above use the CPU's SHA instructions.
bool sha256_cpu_extensions_enabled();

// Turns use of the SHA instructions on (only where the CPU has them) or
// off; returns the previous state. For tests of the fallback path.
bool sha256_use_cpu_extensions(bool wanted);
