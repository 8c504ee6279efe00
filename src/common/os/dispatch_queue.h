// Serial dispatch queues: the threads on which the XPC host, the relay
// service and the Finder extension's library run their handlers.
//
// A queue runs its blocks one at a time in the order they were queued.
// `os_dispatch_queue_create` gives a queue its own thread. The main queue has
// none: the thread that calls `os_dispatch_main` runs it until
// `os_dispatch_main_stop`. `os_dispatch_after` queues a block once its delay
// has passed; from then on it waits its turn behind the blocks queued before
// it, so it never runs early and never overtakes.
//
// A queue lives while a reference to it exists. When the last one goes, the
// blocks already queued still run on its thread, `after` blocks not yet due
// are dropped, and the thread ends; nobody waits for it.
//
// The other two primitives the callers need come from the standard library:
// one-time initialisation is std::call_once and the small locks are
// std::mutex.
//
// Thread safety: every function may be called from any thread, blocks
// included (a block may queue further blocks on its own queue).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

class OSDispatchQueue;
using OSDispatchQueueRef = std::shared_ptr<OSDispatchQueue>;
using OSDispatchBlock = std::function<void()>;

// A new serial queue with its own thread. The label names the queue (and
// its thread, cut to what the system keeps).
OSDispatchQueueRef os_dispatch_queue_create(const char* label);
// The process's main queue, labelled "main".
const OSDispatchQueueRef& os_dispatch_get_main_queue();

const char* os_dispatch_queue_get_label(const OSDispatchQueueRef& queue);
// True while the calling thread runs a block of queue.
bool os_dispatch_queue_is_current(const OSDispatchQueueRef& queue);

// Queues block at the end of queue.
void os_dispatch_async(const OSDispatchQueueRef& queue, OSDispatchBlock block);
// Queues block at the end of queue once delay has passed (measured on the
// steady clock from this call).
void os_dispatch_after(const OSDispatchQueueRef& queue, std::chrono::nanoseconds delay, OSDispatchBlock block);

// Runs the main queue's blocks on the calling thread until
// os_dispatch_main_stop is called; blocks still queued then wait for the
// next call. REQUIRES: no other thread runs the main queue.
void os_dispatch_main();
// Makes os_dispatch_main return after the block it is running (or at once
// when it waits). A stop requested while the main queue is not run ends the
// next run as soon as it starts.
void os_dispatch_main_stop();
