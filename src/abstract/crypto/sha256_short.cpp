#include "abstract/crypto/sha256_short.h"

#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define VEMRAFS_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr size_t BLOCK_SIZE = 64;
constexpr size_t DIGEST_SIZE = 32;
constexpr size_t LENGTH_FIELD_SIZE = 8;
// The longest message whose marker byte and length field fit in its block.
constexpr size_t SINGLE_BLOCK_MAX = BLOCK_SIZE - 1 - LENGTH_FIELD_SIZE;

// Writes the marker byte and the big-endian bit length of a message of
// `length` bytes into its last block(s), block_end being the end of the
// padded message. REQUIRES: the bytes between are zero.
void write_padding(uint8_t* message_end, uint8_t* block_end, uint64_t length) {
  *message_end = 0x80;
  const uint64_t bit_length = length * 8;
  for (size_t i = 1; i <= LENGTH_FIELD_SIZE; ++i) {
    *(block_end - i) = static_cast<uint8_t>(bit_length >> (8 * (i - 1)));
  }
}

// Set by tests to force the OpenSSL path.
std::atomic<bool> extensions_switched_off{false};

void fallback_digest(const void* bytes, size_t length, void* out) {
  // OpenSSL's one-shot digest; it writes all 32 bytes to out.
  ::SHA256(static_cast<const unsigned char*>(bytes), length, static_cast<unsigned char*>(out));
}

#if VEMRAFS_SHA256_X86

bool cpu_has_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  bool has_ssse3 = (ecx & bit_SSSE3) != 0;
  bool has_sse41 = (ecx & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  bool has_sha = (ebx & bit_SHA) != 0;
  return has_ssse3 && has_sse41 && has_sha;
}

bool cpu_supported() {
  static const bool supported = cpu_has_sha_extensions();
  return supported;
}

constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

alignas(16) constexpr std::array<uint32_t, 64> ROUND_CONSTANTS_ALIGNED = [] {
  std::array<uint32_t, 64> k{};
  for (int i = 0; i < 64; ++i) k[i] = ROUND_CONSTANTS[i];
  return k;
}();

constexpr uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The second block of every 64-byte message is the same: the 0x80 marker,
// zeros, and the length 512 bits. Its message schedule, with the round
// constants already added, is therefore a constant.
alignas(16) constexpr std::array<uint32_t, 64> PADDING_BLOCK_SCHEDULE = [] {
  constexpr uint32_t MESSAGE_BITS = 512;
  uint32_t w[64] = {};
  w[0] = 0x80000000u;
  w[15] = MESSAGE_BITS;
  for (int t = 16; t < 64; ++t) {
    uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::array<uint32_t, 64> schedule{};
  for (int t = 0; t < 64; ++t) schedule[t] = w[t] + ROUND_CONSTANTS[t];
  return schedule;
}();

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

// The instructions keep the eight state words as two vectors, (A, B, E, F)
// and (C, D, G, H), highest word first.
struct Lane {
  __m128i abef;
  __m128i cdgh;
};

SHA_TARGET __m128i byte_swap_mask() { return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL); }

SHA_TARGET Lane initial_lane() {
  return {_mm_set_epi32(0x6a09e667, static_cast<int>(0xbb67ae85), 0x510e527f, static_cast<int>(0x9b05688c)),
          _mm_set_epi32(0x3c6ef372, static_cast<int>(0xa54ff53a), 0x1f83d9ab, 0x5be0cd19)};
}

SHA_TARGET __m128i round_constants(int group) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS_ALIGNED.data() + 4 * group));
}

// Four rounds of every lane with message words plus constants in wk[n].
template <int N>
SHA_TARGET void four_rounds(Lane* lanes, const __m128i* wk) {
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) lanes[n].cdgh = _mm_sha256rnds2_epu32(lanes[n].cdgh, lanes[n].abef, wk[n]);
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) {
    lanes[n].abef = _mm_sha256rnds2_epu32(lanes[n].abef, lanes[n].cdgh, _mm_shuffle_epi32(wk[n], 0x0E));
  }
}

// One 64-byte block of each of N independent messages; block n at
// blocks + stride * n. All loads happen before the caller stores anything.
template <int N>
SHA_TARGET void compress_blocks(Lane* lanes, const uint8_t* blocks, size_t stride) {
  const __m128i swap = byte_swap_mask();
  __m128i w[N][4];
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + stride * n + 16 * j));
      w[n][j] = _mm_shuffle_epi8(raw, swap);
    }
  }
  Lane saved[N];
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) saved[n] = lanes[n];
#pragma GCC unroll 16
  for (int group = 0; group < 16; ++group) {
    __m128i wk[N];
    const int slot = group & 3;
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) {
      if (group >= 4) {
        // w[t] from w[t-16..t-13], w[t-15..t-12], w[t-7..t-4], w[t-4..t-1].
        __m128i older = _mm_sha256msg1_epu32(w[n][slot], w[n][(group + 1) & 3]);
        older = _mm_add_epi32(older, _mm_alignr_epi8(w[n][(group + 3) & 3], w[n][(group + 2) & 3], 4));
        w[n][slot] = _mm_sha256msg2_epu32(older, w[n][(group + 3) & 3]);
      }
      wk[n] = _mm_add_epi32(w[n][slot], round_constants(group));
    }
    four_rounds<N>(lanes, wk);
  }
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) {
    lanes[n].abef = _mm_add_epi32(lanes[n].abef, saved[n].abef);
    lanes[n].cdgh = _mm_add_epi32(lanes[n].cdgh, saved[n].cdgh);
  }
}

// The constant second block of a 64-byte message.
template <int N>
SHA_TARGET void compress_padding_block(Lane* lanes) {
  Lane saved[N];
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) saved[n] = lanes[n];
#pragma GCC unroll 16
  for (int group = 0; group < 16; ++group) {
    __m128i wk = _mm_load_si128(reinterpret_cast<const __m128i*>(PADDING_BLOCK_SCHEDULE.data() + 4 * group));
    __m128i wk_all[N];
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n) wk_all[n] = wk;
    four_rounds<N>(lanes, wk_all);
  }
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) {
    lanes[n].abef = _mm_add_epi32(lanes[n].abef, saved[n].abef);
    lanes[n].cdgh = _mm_add_epi32(lanes[n].cdgh, saved[n].cdgh);
  }
}

SHA_TARGET void store_digest(const Lane& lane, uint8_t* out) {
  const __m128i swap = byte_swap_mask();
  __m128i feba = _mm_shuffle_epi32(lane.abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(lane.cdgh, 0xB1);
  __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(dcba, swap));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(hgfe, swap));
}

// N joins side by side: their rounds interleave, so the latency of one
// round instruction is hidden behind the others.
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) void join_lanes(const uint8_t* messages, uint8_t* digests) {
  Lane lanes[N];
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) lanes[n] = initial_lane();
  compress_blocks<N>(lanes, messages, BLOCK_SIZE);
  compress_padding_block<N>(lanes);
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) store_digest(lanes[n], digests + DIGEST_SIZE * n);
}

__attribute__((target("sha,sse4.1,ssse3"))) void digest_with_extensions(const uint8_t* bytes, size_t length,
                                                                        uint8_t* out) {
  Lane lane = initial_lane();
  const size_t total = length;
  for (; length >= BLOCK_SIZE; bytes += BLOCK_SIZE, length -= BLOCK_SIZE) compress_blocks<1>(&lane, bytes, 0);
  // The tail, the marker and the length fill one or two more blocks.
  uint8_t tail[2 * BLOCK_SIZE] = {};
  if (length) std::memcpy(tail, bytes, length);
  size_t tail_size = length <= SINGLE_BLOCK_MAX ? BLOCK_SIZE : 2 * BLOCK_SIZE;
  write_padding(tail + length, tail + tail_size, total);
  for (size_t offset = 0; offset < tail_size; offset += BLOCK_SIZE) compress_blocks<1>(&lane, tail + offset, 0);
  store_digest(lane, out);
}

// N messages of one block each, padded already; digest n goes to outs[n].
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) void digest_single_blocks(const uint8_t* blocks, Hash* const* outs) {
  Lane lanes[N];
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) lanes[n] = initial_lane();
  compress_blocks<N>(lanes, blocks, BLOCK_SIZE);
#pragma GCC unroll 4
  for (int n = 0; n < N; ++n) store_digest(lanes[n], outs[n]->bytes);
}

// Joins interleaved per call; measured best on the machines we run on.
constexpr size_t JOIN_LANES = 4;

#endif  // VEMRAFS_SHA256_X86

bool use_extensions() {
#if VEMRAFS_SHA256_X86
  return cpu_supported() && !extensions_switched_off.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

}  // namespace

void sha256_digest(const void* bytes, size_t length, Hash* out) {
#if VEMRAFS_SHA256_X86
  if (use_extensions()) {
    digest_with_extensions(static_cast<const uint8_t*>(bytes), length, out->bytes);
    return;
  }
#endif
  fallback_digest(bytes, length, out->bytes);
}

void sha256_digest_many(const ConstArray<uint8_t>* messages, size_t count, Hash* digests) {
#if VEMRAFS_SHA256_X86
  if (use_extensions()) {
    // Short messages wait in padded blocks until a group is full.
    alignas(16) uint8_t blocks[JOIN_LANES * BLOCK_SIZE];
    Hash* outs[JOIN_LANES];
    size_t waiting = 0;
    for (size_t i = 0; i < count; ++i) {
      const ConstArray<uint8_t>& message = messages[i];
      if (message.size > SINGLE_BLOCK_MAX) {
        digest_with_extensions(message.data, message.size, digests[i].bytes);
        continue;
      }
      uint8_t* block = blocks + waiting * BLOCK_SIZE;
      std::memset(block, 0, BLOCK_SIZE);
      if (message.size) std::memcpy(block, message.data, message.size);
      write_padding(block + message.size, block + BLOCK_SIZE, message.size);
      outs[waiting++] = &digests[i];
      if (waiting == JOIN_LANES) {
        digest_single_blocks<JOIN_LANES>(blocks, outs);
        waiting = 0;
      }
    }
    size_t done = 0;
    if (waiting - done >= 2) {
      digest_single_blocks<2>(blocks, outs);
      done += 2;
    }
    if (waiting - done == 1) digest_single_blocks<1>(blocks + done * BLOCK_SIZE, outs + done);
    return;
  }
#endif
  for (size_t i = 0; i < count; ++i) fallback_digest(messages[i].data, messages[i].size, digests[i].bytes);
}

void sha256_join64(const void* message, void* digest) {
#if VEMRAFS_SHA256_X86
  if (use_extensions()) {
    join_lanes<1>(static_cast<const uint8_t*>(message), static_cast<uint8_t*>(digest));
    return;
  }
#endif
  // Through a copy: OpenSSL's output may not overlap its input.
  uint8_t result[DIGEST_SIZE];
  fallback_digest(message, BLOCK_SIZE, result);
  std::memcpy(digest, result, DIGEST_SIZE);
}

void sha256_join(const Hash& left, const Hash& right, Hash* out) {
  uint8_t message[BLOCK_SIZE];
  std::memcpy(message, left.bytes, DIGEST_SIZE);
  std::memcpy(message + DIGEST_SIZE, right.bytes, DIGEST_SIZE);
  sha256_join64(message, out->bytes);
}

void sha256_join_many(const void* messages, void* digests, size_t count) {
  const auto* in = static_cast<const uint8_t*>(messages);
  auto* out = static_cast<uint8_t*>(digests);
#if VEMRAFS_SHA256_X86
  if (use_extensions()) {
    // Each group loads all its messages before storing its digests, and the
    // digests of earlier groups end before the messages of later ones begin,
    // so folding in place is safe.
    for (; count >= JOIN_LANES; count -= JOIN_LANES, in += JOIN_LANES * BLOCK_SIZE, out += JOIN_LANES * DIGEST_SIZE) {
      join_lanes<JOIN_LANES>(in, out);
    }
    if (count >= 2) {
      join_lanes<2>(in, out);
      count -= 2, in += 2 * BLOCK_SIZE, out += 2 * DIGEST_SIZE;
    }
    if (count == 1) join_lanes<1>(in, out);
    return;
  }
#endif
  for (; count > 0; --count, in += BLOCK_SIZE, out += DIGEST_SIZE) sha256_join64(in, out);
}

bool sha256_cpu_extensions_enabled() { return use_extensions(); }

bool sha256_use_cpu_extensions(bool wanted) {
  bool previous = use_extensions();
  extensions_switched_off.store(!wanted, std::memory_order_relaxed);
  return previous;
}
