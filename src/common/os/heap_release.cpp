/*
 * Has glibc trim its free heap memory; elsewhere it does nothing.
 */
#include "common/os/heap_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void release_free_heap_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
