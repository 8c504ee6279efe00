/*
 * Checks a first-in, first-out queue that takes its nodes from an allocator and keeps popped ones
 * for later pushes. The tests read the node pointers and the allocator's cursor directly, so they
 * pin down memory reuse as well as order. An unchanged cursor shows that a push took no new
 * memory.
 */
#include "abstract/base/queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

TEST(Queue, PopsInPushOrderAndReusesNodes) {
  AllocatorFixed<1024> a;
  Queue<int> queue(&a);
  for (int i : {1, 2, 3}) queue.push_back(i);
  EXPECT_EQ(queue.pop_front(), 1);
  auto* recycled = queue.free_nodes;
  ASSERT_NE(recycled, nullptr);

  uint8_t* cursor = a.cursor;
  queue.push_back(4);
  EXPECT_EQ(queue.back_node, recycled);
  EXPECT_EQ(queue.free_nodes, nullptr);
  EXPECT_EQ(a.cursor, cursor);

  // Steady state: popping and pushing one at a time takes nothing new.
  queue.push_back(5);
  // This pop leaves one spare node, so each push in the loop reuses the node freed just before it,
  // and three values stay queued after every round.
  queue.pop_front();
  cursor = a.cursor;
  for (int i = 6; i < 100; ++i) {
    queue.push_back(i);
    queue.pop_front();
  }
  EXPECT_EQ(a.cursor, cursor);

  std::vector<int> rest;
  while (!queue.empty()) rest.push_back(queue.pop_front());
  EXPECT_EQ(rest, (std::vector<int>{97, 98, 99}));
  EXPECT_EQ(queue.back_node, nullptr);
  queue.push_back(7);  // after draining, front and back are set again
  EXPECT_EQ(queue.front_node, queue.back_node);
  EXPECT_EQ(queue.pop_front(), 7);
}

TEST(Queue, PopDestroysTheValueInItsNode) {
  auto shared = std::make_shared<int>(1);
  QueueFixed<std::function<void()>, 32> queue;
  queue.push_back([shared] {});
  EXPECT_EQ(shared.use_count(), 2);
  queue.pop_front();  // the returned copy dies here as well
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(QueueFixed, KeepsNInlineThenTakesAHeapBlock) {
  QueueFixed<int, 64> queue;
  for (int i = 0; i < 64; ++i) queue.push_back(i);
  EXPECT_EQ(queue.inline_allocator.heap_last, nullptr);
  // The 65th value is one more than the inline room holds.
  queue.push_back(64);
  EXPECT_NE(queue.inline_allocator.heap_last, nullptr);
  for (int i = 0; i <= 64; ++i) ASSERT_EQ(queue.pop_front(), i);
}

TEST(QueueDeathTest, PopOfEmptyQueueAsserts) {
  QueueFixed<int, 64> queue;
  EXPECT_DEATH(queue.pop_front(), "this->front_node != nullptr");
}

}  // namespace
