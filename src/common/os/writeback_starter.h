// WritebackStarter: starts the disk writes of file ranges that are done
// being written, on a thread of its own, without waiting for them.
//
// A large file written through the mount stays in the kernel's page cache
// until something syncs it. The daemon's deferred syncs (deferred_fsync.h)
// fsync a closed cache file before the next database sync, and every upload
// whose records that sync carries waits for it: a gigabyte written in two
// seconds then waits another second or more for that fsync. Started chunk
// by chunk while the file is written, the disk writes overlap the writing
// and the fsync finds little left to do. A request is only a hint: one that
// is refused or whose start fails costs nothing but the later fsync's time,
// and the fsync still decides what is on the disk.
//
// The start runs on the thread because it may block while the device's
// queue is full (a tenth of a second is common), and neither the writers
// nor the hasher should wait for that.
//
// Requests are taken only between start and stop (the daemon's lifetime).
// Each keeps a duplicate of the caller's descriptor until its start was
// made, so the caller may close its own at once.
//
// Thread safety: request and wait_idle may be called from any thread; start
// and stop from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace WritebackStarter {

// Requests waiting at most; beyond that they are refused (the device is
// behind anyway).
inline constexpr size_t MAX_QUEUED = 64;

// What the thread calls for each request; tests record instead.
using StartFunction = void (*)(int fd, uint64_t offset, uint64_t length);

// Starts the thread with start_function (null: the system's writeback,
// OSFile::start_writeback). Nothing when it runs already.
void start(StartFunction start_function = nullptr);
// Drops the requests still queued (their descriptors closed) and joins the
// thread; requests are refused afterwards.
void stop();
bool running();

// Queues [offset, offset + length) of fd. False, with nothing kept, when
// the thread does not run, the queue is full or the duplicate fails.
bool request(int fd, uint64_t offset, uint64_t length);

// Waits until every request queued before the call has been started.
void wait_idle();

}  // namespace WritebackStarter
