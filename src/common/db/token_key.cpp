#include "common/db/token_key.h"

#include <cstring>

TokenKey* TokenKey::build(Allocator* allocator, ConstArray<char> type, ConstArray<char> uri) {
  auto* bytes = static_cast<uint8_t*>(allocator->alloc_zeroed(HEADER_SIZE + type.size + uri.size));
  auto* key = reinterpret_cast<TokenKey*>(bytes);
  // The URI follows the type directly, or the header when the type is empty.
  char* type_bytes = reinterpret_cast<char*>(bytes + HEADER_SIZE);
  char* uri_bytes = type_bytes + type.size;
  if (type.size) std::memcpy(type_bytes, type.data, type.size);
  if (uri.size) std::memcpy(uri_bytes, uri.data, uri.size);
  key->type.set(ConstArray<char>{type.size, type_bytes});
  key->uri.set(ConstArray<char>{uri.size, uri_bytes});
  return key;
}
