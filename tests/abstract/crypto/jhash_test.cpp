/*
 * Tests a tree hash that cuts its input into 1024-byte leaves, hashes each with SHA-256 and joins
 * the hashes in pairs up to one root. The expected roots are built by hand from sha and join, so
 * they do not depend on the streaming code. Data enters either as bytes through update or as ready
 * hashes with a level through insert_hash.
 */
#include "abstract/crypto/jhash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace {

// Oracle: OpenSSL's one-shot digest, independent of the wrapper under test.
Hash sha(const void* data, size_t n) {
  Hash out;
  EVP_Digest(data, n, out.bytes, nullptr, EVP_sha256(), nullptr);
  return out;
}
Hash sha(const std::vector<uint8_t>& v) { return sha(v.data(), v.size()); }
// A parent is the SHA-256 of the left hash followed by the right one, so swapping the children
// changes the result.
Hash join(const Hash& left, const Hash& right) {
  uint8_t both[64];
  memcpy(both, left.bytes, 32);
  memcpy(both + 32, right.bytes, 32);
  return sha(both, 64);
}

std::vector<uint8_t> content(size_t n) {
  std::vector<uint8_t> v(n);
  // i * 131 alone repeats every 256 bytes and would make all full leaves equal. Adding the leaf
  // number, i >> 10, keeps them distinct, so leaves joined in the wrong order are noticed.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + (i >> 10));
  return v;
}

Hash jhash_of(const std::vector<uint8_t>& data, size_t piece) {
  JHash ctx;
  JHash::init(&ctx);
  // The last piece is cut to what remains, and empty data makes no update call at all. A piece of
  // 0 would loop forever on non-empty data.
  for (size_t i = 0; i < data.size(); i += piece) JHash::update(&ctx, data.data() + i, std::min(piece, data.size() - i));
  Hash out;
  JHash::finalize(&ctx, &out);
  return out;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + to);
}

TEST(JHash, ContentUpToOneLeafIsPlainSha256) {
  for (size_t n : {0, 1000, 1024}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> data = content(n);
    EXPECT_TRUE(Hash::equal(jhash_of(data, 4096), sha(data)));
  }
  EXPECT_EQ(test_hex::encode(jhash_of({}, 1)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Leaves combine like a binary counter; the last, partial leaf folds in
// from the right. Fed in pieces that straddle leaf borders.
TEST(JHash, LeavesCombineAsBinaryCounter) {
  std::vector<uint8_t> data = content(2048);
  Hash two = join(sha(slice(data, 0, 1024)), sha(slice(data, 1024, 2048)));
  EXPECT_TRUE(Hash::equal(jhash_of(data, 2048), two));
  // The fourth piece covers bytes 999 to 1331 and so crosses the leaf border at 1024.
  EXPECT_TRUE(Hash::equal(jhash_of(data, 333), two));

  data = content(5 * 1024 + 100);
  Hash leaf[6];
  for (int i = 0; i < 6; ++i) leaf[i] = sha(slice(data, i * 1024, std::min<size_t>((i + 1) * 1024, data.size())));
  // The first four leaves form a complete subtree. Leaf 4 and the 100-byte leaf 5 are joined
  // first, and that pair then goes to the right of the four.
  Hash expected = join(join(join(leaf[0], leaf[1]), join(leaf[2], leaf[3])), join(leaf[4], leaf[5]));
  EXPECT_TRUE(Hash::equal(jhash_of(data, 1000), expected));
  EXPECT_TRUE(Hash::equal(jhash_of(data, 1024), expected));
}

TEST(JHash, InsertedNodes) {
  Hash a = sha("A", 1), b = sha("B", 1), c = sha("C", 1), d = sha("D", 1);
  auto tree = [](std::initializer_list<std::pair<Hash, int>> nodes) {
    JHash ctx;
    JHash::init(&ctx);
    for (auto& [hash, level] : nodes) JHash::insert_hash(&ctx, hash, level);
    Hash out;
    JHash::finalize(&ctx, &out);
    return out;
  };
  EXPECT_TRUE(Hash::equal(tree({{a, 0}}), a));
  // c has no partner, so it joins the finished pair as it is, without being hashed again on its
  // own.
  EXPECT_TRUE(Hash::equal(tree({{a, 0}, {b, 0}, {c, 0}}), join(join(a, b), c)));
  EXPECT_TRUE(Hash::equal(tree({{a, 0}, {b, 0}, {c, 0}, {d, 0}}), join(join(a, b), join(c, d))));
  // A larger node pushed on a smaller one merges with it at once.
  EXPECT_TRUE(Hash::equal(tree({{a, 0}, {b, 1}}), join(a, b)));
  EXPECT_TRUE(Hash::equal(tree({{a, 0}, {b, 1}, {c, 0}}), join(join(a, b), c)));
}

}  // namespace
