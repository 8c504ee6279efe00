/*
 * Keeps signed URLs in one unordered vector that is searched linearly, under a single mutex that
 * each public function holds for its whole body. Insert stamps an expiry from the caller's clock
 * value, and lookup and sweep drop entries that are past it. Removal reorders the vector, so a
 * position or reference into it means nothing once the lock is released.
 */
#include "common/http2/signed_url_cache.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct SignedUrlCacheEntry {
  std::string url;
  std::string authorization;  // empty when the request had none
  std::string signed_url;
  int64_t expires_ms;
};

std::mutex signed_url_cache_lock;
std::vector<SignedUrlCacheEntry> signed_url_cache;

// Replaces a null pointer with a literal, so an absent authorization gives a valid empty view and
// matches an entry stored with an empty string.
std::string_view text_view(ConstArray<char> text) { return {text.data ? text.data : "", text.size}; }

bool matches(const SignedUrlCacheEntry& entry, ConstArray<char> url, ConstArray<char> authorization) {
  return entry.url == text_view(url) && entry.authorization == text_view(authorization);
}

// REQUIRES: the lock is held. Moves the last entry into position i.
void remove_at(size_t i) {
  // The test avoids moving the last entry onto itself. Removing position 0 of [A, B, C] leaves [C,
  // B].
  if (i + 1 != signed_url_cache.size()) signed_url_cache[i] = std::move(signed_url_cache.back());
  signed_url_cache.pop_back();
}

}  // namespace

ConstArray<char> signed_url_cache_lookup(ConstArray<char> url, ConstArray<char> authorization, Allocator* arena,
                                         int64_t now_ms) {
  std::lock_guard<std::mutex> lock(signed_url_cache_lock);
  size_t i = 0;
  while (i < signed_url_cache.size()) {
    SignedUrlCacheEntry& entry = signed_url_cache[i];
    // Strict comparison: an entry inserted at 1000 is still served at 241000 and dropped at
    // 241001.
    if (entry.expires_ms < now_ms) {
      remove_at(i);  // examine the moved-in entry at the same position
      continue;
    }
    if (matches(entry, url, authorization)) {
      // Copied while the lock is held, because another thread may change or erase the entry as
      // soon as it is released.
      return arena->copy_string({entry.signed_url.size(), entry.signed_url.data()});
    }
    ++i;
  }
  return {};
}

void signed_url_cache_insert(ConstArray<char> url, ConstArray<char> authorization, ConstArray<char> signed_url,
                             int64_t now_ms) {
  std::lock_guard<std::mutex> lock(signed_url_cache_lock);
  int64_t expires_ms = now_ms + SIGNED_URL_CACHE_TTL_MS;
  for (SignedUrlCacheEntry& entry : signed_url_cache) {
    // Overwriting a match keeps at most one entry per key, which lets remove stop at its first
    // hit.
    if (matches(entry, url, authorization)) {
      entry.signed_url.assign(text_view(signed_url));
      entry.expires_ms = expires_ms;
      return;
    }
  }
  signed_url_cache.push_back({std::string(text_view(url)), std::string(text_view(authorization)),
                              std::string(text_view(signed_url)), expires_ms});
}

void signed_url_cache_remove(ConstArray<char> url, ConstArray<char> authorization) {
  std::lock_guard<std::mutex> lock(signed_url_cache_lock);
  for (size_t i = 0; i < signed_url_cache.size(); ++i) {
    if (matches(signed_url_cache[i], url, authorization)) {
      remove_at(i);
      return;
    }
  }
}

void signed_url_cache_sweep(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(signed_url_cache_lock);
  size_t i = 0;
  while (i < signed_url_cache.size()) {
    if (signed_url_cache[i].expires_ms < now_ms) {
      remove_at(i);
    } else {
      ++i;
    }
  }
}

uint64_t signed_url_cache_size() {
  std::lock_guard<std::mutex> lock(signed_url_cache_lock);
  return signed_url_cache.size();
}

void signed_url_cache_clear() {
  std::lock_guard<std::mutex> lock(signed_url_cache_lock);
  std::vector<SignedUrlCacheEntry>().swap(signed_url_cache);
}
