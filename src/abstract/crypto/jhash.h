// JHash: the tree hash that names a blob's content.
//
// Leaves are 1024-byte pieces hashed with SHA-256; a parent is SHA-256 of
// its two children's hashes (left then right). Nodes combine like a binary
// counter, so at most MAX_COUNT pending node hashes are kept and content of
// any size hashes in constant memory. Content of at most 1024 bytes hashes
// to its plain SHA-256. Callers that know node hashes already (the chunk
// hashes of a blob, the buckets of a tree's entries) push them with
// insert_hash instead of feeding bytes.
//
// Thread safety: the state is the caller's value, used by one thread at a
// time. It cannot be copied (it owns a SHA256 state).
#pragma once

#include <cstddef>
#include <cstdint>

#include "abstract/crypto/sha256.h"

struct JHash {
  static constexpr int MAX_COUNT = 40;
  static constexpr uint64_t LEAF_SIZE = 1024;

  // The leaf being filled.
  SHA256 leaf;
  // Bytes the tree covers so far: bytes fed plus LEAF_SIZE << level for
  // every inserted node.
  uint64_t byte_count = 0;
  // Pending node hashes, bottom first; a node of level k covers 1024 << k
  // bytes. Levels never increase from bottom to top between calls.
  Hash hashes[MAX_COUNT];
  int8_t levels[MAX_COUNT];
  int32_t hash_count = 0;

  // Empty tree: no bytes, no pending nodes, leaf started.
  static void init(JHash* ctx);
  // Feeds content bytes, cut into 1024-byte leaves.
  static void update(JHash* ctx, const void* bytes, size_t length);
  // Pushes a ready node covering 1024 << level bytes. It does not close a
  // partly filled leaf: callers either feed whole leaves or only insert.
  // REQUIRES: fewer than MAX_COUNT pending nodes (assertion).
  static void insert_hash(JHash* ctx, const Hash& hash, int level);
  // The root hash; no data gives SHA-256 of zero bytes.
  static void finalize(JHash* ctx, Hash* out);
};
