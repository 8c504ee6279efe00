// Gives the pages of freed heap memory back to the system.
//
// The C library keeps what the program frees for its next allocations, in
// one arena per thread that allocated; it returns little of it on its own.
// A daemon whose work comes in bursts (ten thousand small files written,
// then quiet) would otherwise keep its peak for as long as it runs, and
// every FUSE thread's arena holds its own share of it.
//
// Thread safety: may be called from any thread; the allocator locks each
// arena while it is released, so other threads' allocations wait briefly.
#pragma once

// Returns the freed pages of every arena to the system; a no-op where the
// C library has no such call.
void release_free_heap_memory();
