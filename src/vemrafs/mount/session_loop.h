// The FUSE driver's multi-threaded request loop. Exactly one thread at a
// time waits for the next request. Once it has one, it hands the waiting
// on to the thread that parked last (or starts a thread when none is
// parked) and then processes its request; a thread that finishes parks on
// top of the others. With one request in flight at a time (a listing's
// look-ups, a sequential read) the work thus stays on two threads that
// are still warm, where the library's own loop let every idle thread wait
// in the kernel and the kernel woke the one that had waited longest. A
// request that blocks never stops the next one being received: the
// waiting has moved on before it is processed.
//
// The loop's threads block every signal but a fault's, as the library's
// own loop blocked them in its threads.
//
// The receive and process calls are injected, so that the hand-off can be
// run without a kernel; the mount runs it over the FUSE library's session.
//
// Thread safety: session_loop_run blocks its caller until the loop ended;
// the calls are made from the loop's own threads, receive by one thread
// at a time, process by any number at once.
#pragma once

#include <cstddef>
#include <functional>

#include "vemrafs/mount/fuse_api.h"

// More parked threads than this and a finishing thread ends instead of
// parking (the library's own loop kept as many idle threads).
inline constexpr size_t SESSION_LOOP_MAX_PARKED = 10;

struct SessionLoopCalls {
  // The size of each thread's receive buffer (allocated once per thread,
  // reused for every request it receives).
  size_t buffer_size = 0;
  // The channel each thread starts receiving on.
  struct fuse_chan* channel = nullptr;
  // Waits for the next request. buf comes with the thread's buffer (mem,
  // size: buffer_size, no flags); the call may turn it into another kind
  // of buffer and may change the thread's channel. Returns the request's
  // size, 0 at the end of the session, or -errno: -EINTR and -EAGAIN are
  // tried again, any other failure ends the loop.
  std::function<int(struct fuse_buf* buf, struct fuse_chan** channel)> receive;
  // Processes one received request, on the channel it came from.
  std::function<void(const struct fuse_buf* buf, struct fuse_chan* channel)> process;
  // Whether the session was marked ended (asked before each receive and
  // after each request received).
  std::function<bool()> exited;
  // Optional: told on a thread about to park after its request, so that a
  // test can wait for the loop to settle.
  std::function<void()> parked;
};

// Serves requests until a receive returns 0, fails, or the session is
// marked ended; wakes every parked thread and returns once every thread of
// the loop has ended (those processing a request finish it first). 0 when
// the session ended, -1 when a receive failed.
int session_loop_run(const SessionLoopCalls& calls, size_t max_parked = SESSION_LOOP_MAX_PARKED);
