// A FIFO queue whose nodes come from a caller's Allocator and are recycled
// through a free list instead of being freed, so a queue in steady state
// allocates nothing. QueueFixed keeps its first N nodes in an inline buffer.
//
// pop_front moves the value out and destroys it in the node; values still
// queued when the queue is destroyed are not destroyed: owners drain first.
//
// Thread safety: none; one thread at a time or under the owner's lock.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "abstract/base/allocator.h"

template <typename T>
struct Queue {
  struct Node {
    T value;
    Node* next;
  };

  Allocator* allocator = nullptr;
  Node* front_node = nullptr;
  Node* back_node = nullptr;
  Node* free_nodes = nullptr;  // a stack linked through next

  Queue() = default;
  explicit Queue(Allocator* allocator_in) : allocator(allocator_in) {}

  bool empty() const { return front_node == nullptr; }

  void push_back(const T& value) { link_back(new (create_node()) Node{value, nullptr}); }
  void push_back(T&& value) { link_back(new (create_node()) Node{std::move(value), nullptr}); }

  // REQUIRES: !empty().
  T pop_front() {
    VEMRAFS_ASSERT_MSG(this->front_node != nullptr, "this->front_node != nullptr");
    Node* node = front_node;
    front_node = node->next;
    if (!front_node) back_node = nullptr;
    T value = std::move(node->value);
    node->value.~T();
    dispose_node(node);
    return value;
  }

  // Raw storage for one node: a recycled one when available.
  void* create_node() {
    if (free_nodes) {
      Node* node = free_nodes;
      free_nodes = node->next;
      return node;
    }
    return allocator->alloc(sizeof(Node));
  }
  // REQUIRES: node's value has been destroyed.
  void dispose_node(Node* node) {
    node->next = free_nodes;
    free_nodes = node;
  }

 private:
  void link_back(Node* node) {
    if (back_node) back_node->next = node;
    back_node = node;
    if (!front_node) front_node = node;
  }
};

template <typename T, uint64_t N>
struct QueueFixed : Queue<T> {
  AllocatorFixed<N * Allocator::align_8(sizeof(typename Queue<T>::Node))> inline_allocator;

  QueueFixed() { this->allocator = &inline_allocator; }
  QueueFixed(const QueueFixed&) = delete;
  QueueFixed& operator=(const QueueFixed&) = delete;
};
