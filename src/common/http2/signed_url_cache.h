// The signed URL cache: for 240000 ms it remembers the first redirect
// target of a GET under the pair (request URL, Authorization value), so the
// next GET of the same URL with the same credentials goes straight to the
// signed storage URL, without the Authorization header and without the
// redirect round trip. Only requests that set use_signed_url_cache take
// part (the downloader's blob downloads). Process-wide, memory only.
//
// Matching is byte for byte on both strings, no normalisation. Times are
// wall-clock milliseconds since the epoch passed in by the caller, so tests
// can move time.
//
// Thread safety: every function locks the cache; lookup runs on any thread
// (from Http2::queue), the others on the HTTP thread. No other lock is
// taken while the cache's lock is held.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

inline constexpr int64_t SIGNED_URL_CACHE_TTL_MS = 240000;
// How often the HTTP thread sweeps expired entries.
inline constexpr int64_t SIGNED_URL_CACHE_SWEEP_INTERVAL_MS = 5000;

// The cached signed URL, copied with a NUL into arena; empty on a miss.
// Entries expired at now_ms met on the way are removed.
ConstArray<char> signed_url_cache_lookup(ConstArray<char> url, ConstArray<char> authorization, Allocator* arena,
                                         int64_t now_ms);
// Adds the entry, or refreshes the one with the same key, to expire at
// now_ms + SIGNED_URL_CACHE_TTL_MS.
void signed_url_cache_insert(ConstArray<char> url, ConstArray<char> authorization, ConstArray<char> signed_url,
                             int64_t now_ms);
// Removes the entry with this key, if any.
void signed_url_cache_remove(ConstArray<char> url, ConstArray<char> authorization);
// Removes every entry whose expiry is below now_ms.
void signed_url_cache_sweep(int64_t now_ms);
uint64_t signed_url_cache_size();
// Destroys every entry and releases the memory.
void signed_url_cache_clear();
