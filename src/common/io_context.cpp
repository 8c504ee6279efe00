#include "common/io_context.h"

#include <memory>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

// Defined together so that the guard is made after the context and
// destroyed before it.
asio::io_context context;

namespace {
asio::executor_work_guard<asio::io_context::executor_type> work_guard = asio::make_work_guard(context);
std::unique_ptr<asio::steady_timer> keepalive_timer;

void keepalive_tick(const asio::error_code& error) {
  // A cancelled wait (keepalive stopped) ends the chain silently.
  if (error || !keepalive_timer) return;
  keepalive_timer->expires_after(KEEPALIVE_PERIOD);
  keepalive_timer->async_wait(keepalive_tick);
}
}  // namespace

size_t io_context_run() { return context.run(); }
size_t io_context_run_one() { return context.run_one(); }
size_t io_context_poll_one() { return context.poll_one(); }

void io_context_post(std::function<void()>&& handler) { asio::post(context, std::move(handler)); }

void io_context_start_keepalive() {
  if (keepalive_timer) return;
  keepalive_timer = std::make_unique<asio::steady_timer>(context);
  keepalive_timer->expires_after(KEEPALIVE_PERIOD);
  keepalive_timer->async_wait(keepalive_tick);
}

void io_context_stop_keepalive() {
  if (!keepalive_timer) return;
  keepalive_timer->cancel();
  keepalive_timer.reset();
}

bool io_context_keepalive_running() { return keepalive_timer != nullptr; }
