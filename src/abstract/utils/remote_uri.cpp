/*
 * Splits an http or https URL into views with one forward scan, and joins an origin and a path
 * back into one zero-terminated text.
 */
#include "abstract/utils/remote_uri.h"

#include <cstring>

namespace {

constexpr ConstArray<char> HTTP_SCHEME{7, "http://"};
constexpr ConstArray<char> HTTPS_SCHEME{8, "https://"};
constexpr ConstArray<char> ROOT_PATH{1, "/"};

bool starts_with(ConstArray<char> text, ConstArray<char> prefix) {
  return text.size >= prefix.size && std::memcmp(text.data, prefix.data, prefix.size) == 0;
}

}  // namespace

bool parse_remote_uri(ConstArray<char> text, RemoteUri* out) {
  uint64_t host_start;
  bool https;
  if (starts_with(text, HTTP_SCHEME)) {
    host_start = HTTP_SCHEME.size;
    https = false;
  } else if (starts_with(text, HTTPS_SCHEME)) {
    host_start = HTTPS_SCHEME.size;
    https = true;
  } else {
    // Nothing has been written to out at this point.
    return false;
  }
  uint64_t host_end = host_start;
  while (host_end < text.size && text[host_end] != '/') ++host_end;
  out->https = https;
  out->host = {host_end - host_start, text.data + host_start};
  out->origin = {host_end, text.data};
  out->path = host_end < text.size ? text.slice(host_end) : ROOT_PATH;
  return true;
}

ConstArray<char> write_remote_uri(Allocator* allocator, ConstArray<char> origin, ConstArray<char> path) {
  uint64_t size = origin.size + path.size;
  char* text = static_cast<char*>(allocator->alloc(size + 1));
  // An empty array may carry a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (origin.size) std::memcpy(text, origin.data, origin.size);
  if (path.size) std::memcpy(text + origin.size, path.data, path.size);
  text[size] = 0;
  return {size, text};
}
