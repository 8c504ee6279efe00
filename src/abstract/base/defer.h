// A scope guard: runs a callable when its scope ends, on every exit path.
//
//   auto cleanup = deferrer << [&] { close(fd); };
//
// Thread safety: a plain value owned by one scope.
#pragma once

#include <utility>

template <typename F>
struct defer_finalizer {
  F callable;
  explicit defer_finalizer(F&& f) : callable(std::forward<F>(f)) {}
  ~defer_finalizer() { callable(); }
  defer_finalizer(const defer_finalizer&) = delete;
  defer_finalizer& operator=(const defer_finalizer&) = delete;
};

struct DeferDummy {};
template <typename F>
defer_finalizer<F> operator<<(DeferDummy, F&& f) {
  return defer_finalizer<F>(std::forward<F>(f));
}
inline constexpr DeferDummy deferrer{};

#define VEMRAFS_DEFER_CONCAT_(a, b) a##b
#define VEMRAFS_DEFER_CONCAT(a, b) VEMRAFS_DEFER_CONCAT_(a, b)
// DEFER { ... }; runs the block when the enclosing scope ends. Upper case,
// unlike the functions called defer (asio's executors have one), so that
// it may come before or after any other header.
#define DEFER auto VEMRAFS_DEFER_CONCAT(defer_, __LINE__) = deferrer << [&]()
