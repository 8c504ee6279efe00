#include "vemrafs/commands/command_arena.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// An arena whose range cannot be reserved still gives memory.
TEST(CommandArenaTest, FallsBackToTheHeapWhenNothingCanBeReserved) {
  CommandArena arena(uint64_t{1} << 62);
  EXPECT_FALSE(arena.reserved());
  auto* bytes = static_cast<char*>(arena.get()->alloc(1 << 20));
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 1, 1 << 20);

  CommandArena reserved(uint64_t{1} << 20);
  EXPECT_TRUE(reserved.reserved());
  EXPECT_NE(reserved.get()->alloc(4096), nullptr);
}

}  // namespace
