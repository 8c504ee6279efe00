/*
 * Hashes one chunk id, not the chunk's data, into a tree leaf; callers must add chunks in index
 * order.
 */
#include "abstract/types/blob_content_hash.h"

#include "abstract/crypto/sha256.h"

void blob_content_hash_insert_chunk(JHash* content_hash, const Hash16& chunk_id) {
  SHA256 leaf;
  SHA256::init(&leaf);
  SHA256::update(&leaf, chunk_id.bytes, sizeof(chunk_id.bytes));
  Hash leaf_hash;
  SHA256::finalize(&leaf, &leaf_hash);
  JHash::insert_hash(content_hash, leaf_hash, 0);
}
