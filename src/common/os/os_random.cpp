#include "common/os/os_random.h"

#include <sys/random.h>

#include <cerrno>

void random_bytes(void* out, size_t n) {
  auto* cursor = static_cast<uint8_t*>(out);
  while (n > 0) {
    // Without GRND_NONBLOCK the call waits only until the kernel's pool is
    // first initialised; afterwards it never blocks. Large requests may be
    // cut short, so the loop asks again for the rest.
    ssize_t got = getrandom(cursor, n, 0);
    if (got < 0) {
      VEMRAFS_ASSERT_MSG(errno == EINTR, "getrandom failed");
      continue;
    }
    cursor += got;
    n -= static_cast<size_t>(got);
  }
}

uint64_t create_random_uint64() {
  uint64_t value;
  random_bytes(&value, sizeof(value));
  return value;
}

uint32_t create_random_uint32() {
  uint32_t value;
  random_bytes(&value, sizeof(value));
  return value;
}

uint16_t create_random_uint16() {
  uint16_t value;
  random_bytes(&value, sizeof(value));
  return value;
}

ConstArray<unsigned char> create_random_seed(Allocator* allocator, uint64_t size) {
  VEMRAFS_ASSERT_MSG(size % 4 == 0, "size % 4 == 0");
  auto* bytes = static_cast<unsigned char*>(allocator->alloc(size));
  // Raw random bytes are already random little-endian words.
  if (size) random_bytes(bytes, size);
  return {size, bytes};
}
