#include "abstract/crypto/jhash.h"

#include <cstring>

#include "abstract/crypto/sha256_short.h"

namespace {

// The level given to the top node when finishing: higher than any real
// level, so every pending pair merges.
constexpr int8_t FINAL_LEVEL = JHash::MAX_COUNT;

// Merges the two top nodes while the top is at least as high as the one
// below it. ">=" (not "==") also folds a larger node pushed onto a smaller
// one, and lets finalize fold everything.
void join_hashes(JHash* ctx) {
  static_assert(sizeof(ctx->hashes[0]) == Hash::SIZE, "pending hashes lie side by side");
  while (ctx->hash_count > 1) {
    int top = ctx->hash_count - 1;
    if (ctx->levels[top] < ctx->levels[top - 1]) break;
    // The two children are adjacent in the array: their 64 bytes are the
    // parent's message, and the parent takes the left child's place.
    sha256_join64(&ctx->hashes[top - 1], &ctx->hashes[top - 1]);
    ctx->levels[top - 1] = static_cast<int8_t>(ctx->levels[top] + 1);
    --ctx->hash_count;
  }
}

void push_leaf(JHash* ctx) {
  VEMRAFS_ASSERT_MSG(ctx->hash_count < JHash::MAX_COUNT, "ctx->hash_count < JHash::MAX_COUNT");
  SHA256::finalize(&ctx->leaf, &ctx->hashes[ctx->hash_count]);
  ctx->levels[ctx->hash_count] = 0;
  ++ctx->hash_count;
  SHA256::init(&ctx->leaf);
}

}  // namespace

void JHash::init(JHash* ctx) {
  ctx->byte_count = 0;
  ctx->hash_count = 0;
  SHA256::init(&ctx->leaf);
}

void JHash::update(JHash* ctx, const void* bytes, size_t length) {
  const auto* cursor = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    uint64_t room = LEAF_SIZE - ctx->byte_count % LEAF_SIZE;
    if (length < room) {
      SHA256::update(&ctx->leaf, cursor, length);
      ctx->byte_count += length;
      return;
    }
    SHA256::update(&ctx->leaf, cursor, room);
    ctx->byte_count += room;
    cursor += room;
    length -= room;
    push_leaf(ctx);
    join_hashes(ctx);
  }
}

void JHash::insert_hash(JHash* ctx, const Hash& hash, int level) {
  VEMRAFS_ASSERT_MSG(ctx->hash_count < MAX_COUNT, "ctx->hash_count < MAX_COUNT");
  ctx->hashes[ctx->hash_count] = hash;
  ctx->levels[ctx->hash_count] = static_cast<int8_t>(level);
  ++ctx->hash_count;
  ctx->byte_count += LEAF_SIZE << level;
  join_hashes(ctx);
}

void JHash::finalize(JHash* ctx, Hash* out) {
  if (ctx->byte_count % LEAF_SIZE != 0 || ctx->byte_count == 0) push_leaf(ctx);
  ctx->levels[ctx->hash_count - 1] = FINAL_LEVEL;
  join_hashes(ctx);
  *out = ctx->hashes[0];
}
