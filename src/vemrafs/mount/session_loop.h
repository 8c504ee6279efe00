// The FUSE driver's multi-threaded request loop. Up to two threads at a
// time wait for the next request, the others park. A thread that gets a
// request while the other still waits just processes it: the kernel hands
// the next request to the waiting one, and with one request in flight at a
// time (a listing's look-ups, a sequential read) the work alternates
// between two warm threads at one wake-up per request. Only when no thread
// is left waiting does the one that got a request hand the waiting on, to
// the thread that parked last (or a new thread when none is parked), before
// it processes its request; so a request that blocks never stops the next
// one being received. A thread that finishes goes back to waiting when
// fewer than two wait, else parks on top of the others. The library's own
// loop let every idle thread wait in the kernel, which woke the one that
// had waited longest, a cold one.
//
// The loop's threads block every signal but a fault's, as the library's
// own loop blocked them in its threads.
//
// The receive and process calls are injected, so that the hand-off can be
// run without a kernel; the mount runs it over the FUSE library's session.
//
// Thread safety: session_loop_run blocks its caller until the loop ended;
// the calls are made from the loop's own threads, receive by at most
// SESSION_LOOP_MAX_RECEIVERS at once, process by any number at once.
#pragma once

#include <cstddef>
#include <functional>

#include "vemrafs/mount/fuse_api.h"

// Threads that wait in the receive at once. Two keep a thread waiting
// while the other processes a request, without a wake-up of the loop's own.
inline constexpr size_t SESSION_LOOP_MAX_RECEIVERS = 2;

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
// the loop has ended (those processing a request finish it first; one
// still waiting in the receive ends when it returns, as the device's end
// reaches every thread waiting on it). 0 when
// the session ended, -1 when a receive failed.
int session_loop_run(const SessionLoopCalls& calls, size_t max_parked = SESSION_LOOP_MAX_PARKED);
