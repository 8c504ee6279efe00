// The main event loop: one process-wide asio io_context that the daemon's
// main thread runs (and that the command-line process pumps while a local
// command runs). Timers, socket callbacks, event-bus listeners, command
// execution and the completion of work started elsewhere all run on it.
//
// A work guard is held for the life of the process, so the loop never runs
// out of work: io_context_run returns only when the context is stopped and
// io_context_run_one waits for a handler.
//
// Thread safety: the context is run by one thread at a time. Other threads
// reach loop-owned state only through io_context_post, asynchronous events
// or an IOContextLock parking. The keepalive functions are called on the
// loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// Declared, not defined: the event bus and most of its users only post to
// the loop, and asio's header costs each of them seconds to compile. Code
// that makes timers or sockets on the loop includes asio's headers itself.
namespace asio {
class io_context;
}

// The main loop. Other subsystems create their timers and sockets on it.
extern asio::io_context context;

// Period of the keepalive timer that keeps the loop ticking.
inline constexpr std::chrono::milliseconds KEEPALIVE_PERIOD{100};

// Each of these throws std::system_error when the loop reports an error.
// Runs the loop until it is stopped; the number of handlers run.
size_t io_context_run();
// Runs at most one handler, waiting for one; 1, or 0 when stopped.
size_t io_context_run_one();
// Runs one ready handler without waiting; 1, or 0 when none was ready.
size_t io_context_poll_one();

// Queues handler to run on the loop thread; any thread may call it.
// Handlers posted from one thread run in posting order.
void io_context_post(std::function<void()>&& handler);

// Starts the keepalive timer; nothing when it already runs.
void io_context_start_keepalive();
// Cancels and frees the keepalive timer; nothing when it does not run.
void io_context_stop_keepalive();
// True while the keepalive timer exists.
bool io_context_keepalive_running();
