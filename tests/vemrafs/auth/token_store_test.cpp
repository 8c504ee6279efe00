/*
 * Checks how Auth encrypts, stores, caches, returns and deletes tokens, using the fixture's
 * database, machine seed and settable clock. Tokens mostly go in through Auth::put_token, which
 * writes a row and keeps a decrypted copy in memory. They are read back through Auth, where that
 * copy may answer, or as raw row bytes, where it can't. Tests that need the row itself to be read
 * therefore clear the token cache first. The helpers read the row at fixed byte positions, so they
 * must change together with the Token layout.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abstract/types/jwt.h"
#include "auth_test_util.h"
#include "common/db/token_rows.h"

namespace {

using auth_test::AuthDatabase;
using auth_test::clock_ms;
using auth_test::plain_value;
using auth_test::text;

const char kUri[] = "http://127.0.0.1:1/team/drive";

// The stored row's bytes, read in a transaction of its own.
std::string stored_row(DriveDB* db, const char* type, const char* uri) {
  DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
  AllocatorFixed<1024> allocator;
  const Token* token = TokenRows::lookup(txn, &allocator, str(type), str(uri));
  // Copied out before the transaction and the local allocator end, as the token may lie in the
  // memory of either. A missing row gives an empty string, which the tests use as proof of
  // absence.
  std::string bytes = token ? std::string(reinterpret_cast<const char*>(token), Token::size_of(token)) : "";
  DriveDB::txn_abort(&txn);
  return bytes;
}

// Decrypts a stored encrypted token with OpenSSL alone: the key is SHA-256
// of the fingerprint followed by the seed, the cipher AES-256-CBC with
// PKCS#7 padding over the Secret's payload.
std::string openssl_decrypt(const std::string& row, const std::string& seed) {
  // The explicit length keeps zero bytes of the fingerprint, at which a plain C string would end.
  std::string material(reinterpret_cast<const char*>(auth_test::test_fingerprint().bytes), 32);
  material += seed;
  unsigned char key[32];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key);

  int32_t secret_offset;
  // The offset counts from its own position at byte 40, not from the start of the row: a value of
  // 16 would put the secret at byte 56. memcpy avoids a misaligned read from the string's buffer.
  std::memcpy(&secret_offset, row.data() + 40, 4);
  size_t secret_at = 40 + secret_offset;
  uint32_t header;
  std::memcpy(&header, row.data() + secret_at, 4);
  // The low 8 bits are not part of the size. The size covers the whole secret, including the 24
  // bytes before the payload, of which the last 16 are the IV. The 16 characters of
  // "the-drive-secret" are padded to 32 bytes, so the size is 56 and 56 - 24 gives 32 again.
  size_t secret_size = header >> 8;
  const auto* iv = reinterpret_cast<const unsigned char*>(row.data() + secret_at + 8);
  const auto* payload = reinterpret_cast<const unsigned char*>(row.data() + secret_at + 24);
  int payload_size = static_cast<int>(secret_size - 24);

  // EVP_DecryptUpdate may need room for one block more than its input.
  std::vector<unsigned char> out(payload_size + 16);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
  EVP_DecryptUpdate(ctx, out.data(), &n1, payload, payload_size);
  // Update holds back the last block until its padding can be checked here. For a payload of 32
  // bytes n1 is 16, and n2 is 0 when the last block is all padding.
  int ok = EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  // A wrong key usually ends here, but its output can have valid padding by chance. Callers should
  // compare with the expected plaintext and not rely on this marker.
  if (ok != 1) return "<padding error>";
  return std::string(reinterpret_cast<char*>(out.data()), n1 + n2);
}

std::string make_jwt(int64_t iat_ms, int64_t exp_ms) {
  AllocatorFixed<2048> allocator;
  JWTBuilder builder(&allocator);
  builder.alg = JWT::HS256;
  builder.iat = iat_ms;
  builder.exp = exp_ms;
  builder.sub = str("ann@example.com");
  ConstArray<char> out;
  // EXPECT, because ASSERT returns without a value and would not compile in a function that
  // returns a string.
  EXPECT_EQ(builder.finish(str("secret"), &out), JWT_OK);
  return text(out);
}

using TokenStore = AuthDatabase;

TEST_F(TokenStore, StoredValueIsEncryptedUnderTheMachineKey) {
  const Token* cached = nullptr;
  ASSERT_TRUE(Auth::put_token(str("drive"), str(kUri), str("the-drive-secret"), &cached));
  EXPECT_EQ(plain_value(cached), "the-drive-secret");

  std::string row = stored_row(&db, "drive", kUri);
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(static_cast<uint8_t>(row[0]), 0x11) << "version 1, encrypted";
  EXPECT_EQ(row.find("the-drive-secret"), std::string::npos);
  EXPECT_EQ(openssl_decrypt(row, auth_test::kSeed), "the-drive-secret");
  EXPECT_NE(openssl_decrypt(row, "another seed"), "the-drive-secret");
}

TEST_F(TokenStore, WithoutTheSeedOrWithAnotherSeedTheValueIsNotRevealed) {
  ASSERT_TRUE(Auth::put_token(str("drive"), str(kUri), str("the-drive-secret"), nullptr));
  // Only compared as an address, never dereferenced.
  const Token* sentinel = reinterpret_cast<const Token*>(0x1);

  for (bool remove_seed : {true, false}) {
    SCOPED_TRACE(remove_seed ? "seed removed" : "other seed");
    // The put left a decrypted copy in the cache, which could answer without the seed.
    Auth::clear_token_cache();
    if (remove_seed) delete_seed(); else set_seed("a different machine");
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    const Token* out = sentinel;
    EXPECT_FALSE(Auth::get_token(txn, str("drive"), str(kUri), &out));
    EXPECT_EQ(out, sentinel) << "out stays untouched";
    DriveDB::txn_abort(&txn);
    EXPECT_EQ(Auth::token_cache_size(), 0u);
  }

  // With the right seed back the same row decrypts, so the failed reads neither changed nor
  // removed it.
  set_seed(auth_test::kSeed);
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  const Token* out = nullptr;
  EXPECT_TRUE(Auth::get_token(txn, str("drive"), str(kUri), &out));
  EXPECT_EQ(plain_value(out), "the-drive-secret");
  EXPECT_EQ(Auth::token_cache_size(), 1u) << "decrypted once, then cached";
  DriveDB::txn_abort(&txn);

  // Without a seed nothing can be stored either.
  delete_seed();
  EXPECT_FALSE(Auth::put_token(str("drive"), str("http://other/x"), str("v"), nullptr));
  EXPECT_EQ(stored_row(&db, "drive", "http://other/x"), "");
}

TEST_F(TokenStore, PlainStoredTokenIsReturnedButNotCached) {
  // The second pass replaces the row behind Auth's back; a copy cached in the first pass would
  // show up as the old value.
  for (const char* value : {"plain-value", "replaced plain value"}) {
    AllocatorFixed<1024> allocator;
    TokenBuilder builder(&allocator);
    builder.set_type(str("drive"));
    builder.set_uri(str(kUri));
    builder.set_value_plain(str(value));
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(TokenRows::insert(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));

    txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    const Token* out = nullptr;
    EXPECT_TRUE(Auth::get_token(txn, str("drive"), str(kUri), &out));
    EXPECT_EQ(plain_value(out), value) << "read from the table every time";
    EXPECT_EQ(Auth::token_cache_size(), 0u);
    DriveDB::txn_abort(&txn);
  }
}

TEST_F(TokenStore, ValidityAtNow) {
  // Times in a JWT are whole seconds.
  const int64_t now = 1'700'000'000'000;
  clock_ms = now;
  // A token is valid only while now is less than its expiry, so one that expires exactly now is
  // already invalid. An expiry of 0 means none. The cases lie 1000 ms from now because that is the
  // smallest step a JWT can express.
  struct Case {
    const char* name;
    std::string value;
    bool valid;
    int64_t expiry;
  } cases[] = {
      {"no expiry (not a JWT)", "opaque", true, 0},
      {"expires one second later", make_jwt(now - 60000, now + 1000), true, now + 1000},
      {"expires now", make_jwt(now - 60000, now), false, now},
      {"expired", make_jwt(now - 60000, now - 1000), false, now - 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uri = std::string("http://h/") + c.name;
    ASSERT_TRUE(Auth::put_token(str("drive"), str(uri), str(c.value), nullptr));
    // The cached pass has to come first, while the copy made by the put is still there; the second
    // pass then reads the row.
    for (bool cached : {true, false}) {
      if (!cached) Auth::clear_token_cache();
      DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
      const Token* out = nullptr;
      EXPECT_EQ(Auth::get_token(txn, str("drive"), str(uri), &out), c.valid);
      ASSERT_NE(out, nullptr) << "an expired token is still handed out";
      EXPECT_EQ(out->time_expiry, c.expiry);
      EXPECT_EQ(plain_value(out), c.value);
      DriveDB::txn_abort(&txn);
    }
  }
}

TEST_F(TokenStore, TimesComeFromTheJwtElseNowAndNever) {
  const Token* out = nullptr;
  ASSERT_TRUE(Auth::put_token(str("drive"), str("http://h/a"), str(make_jwt(1'600'000'000'000, 1'900'000'000'000)), &out));
  EXPECT_EQ(out->time_issued, 1'600'000'000'000);
  EXPECT_EQ(out->time_expiry, 1'900'000'000'000);
  // Has a dot but does not parse as a JWT, so the issue time falls back to the clock and the
  // expiry to 0.
  ASSERT_TRUE(Auth::put_token(str("drive"), str("http://h/b"), str("not.a-jwt"), &out));
  EXPECT_EQ(out->time_issued, clock_ms);
  EXPECT_EQ(out->time_expiry, 0);
  // The stored row carries the same times.
  std::string row = stored_row(&db, "drive", "http://h/a");
  int64_t issued, expiry;
  std::memcpy(&issued, row.data() + 8, 8);
  std::memcpy(&expiry, row.data() + 16, 8);
  EXPECT_EQ(issued, 1'600'000'000'000);
  EXPECT_EQ(expiry, 1'900'000'000'000);
}

TEST_F(TokenStore, CacheAnswersInsideATransactionOpenedBeforeThePut) {
  // Begins before the row is written, so the value has to come from the cache.
  DriveDB::Txn before = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  ASSERT_TRUE(Auth::put_token(str("drive"), str(kUri), str("v1"), nullptr));
  const Token* out = nullptr;
  EXPECT_TRUE(Auth::get_token(before, str("drive"), str(kUri), &out));
  EXPECT_EQ(plain_value(out), "v1");
  DriveDB::txn_abort(&before);

  // Replacing keeps one entry per key and the order of the others.
  ASSERT_TRUE(Auth::put_token(str("drive"), str("http://h/second"), str("s"), nullptr));
  const Token* replaced = nullptr;
  // The new value is longer than "v1", so the entry can't simply be overwritten in place. It must
  // keep its position ahead of "second": moved to the end, it would make the lookup by type below
  // return "s".
  ASSERT_TRUE(Auth::put_token(str("drive"), str(kUri), str("a much longer second value"), &replaced));
  EXPECT_EQ(Auth::token_cache_size(), 2u);
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  EXPECT_TRUE(Auth::get_token_by_type(txn, str("drive"), &out));
  EXPECT_EQ(out, replaced) << "first cached copy of the type";
  EXPECT_EQ(plain_value(out), "a much longer second value");
  DriveDB::txn_abort(&txn);
}

TEST_F(TokenStore, DeleteRemovesRowAndCopyOnlyWhenTheRowExisted) {
  ASSERT_TRUE(Auth::put_token(str("drive"), str(kUri), str("v"), nullptr));
  // A cached copy whose row is gone (deleted behind the store's back).
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
  ASSERT_TRUE(TokenRows::remove(txn, str("drive"), str(kUri)));
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
  // Without a row the delete reports failure and leaves the cached copy alone.
  EXPECT_FALSE(Auth::del_token(str("drive"), str(kUri)));
  EXPECT_EQ(Auth::token_cache_size(), 1u);

  // Writes the row again and replaces the stale copy, so the delete below finds both.
  ASSERT_TRUE(Auth::put_token(str("drive"), str(kUri), str("v"), nullptr));
  EXPECT_TRUE(Auth::del_token(str("drive"), str(kUri)));
  EXPECT_EQ(Auth::token_cache_size(), 0u);
  EXPECT_EQ(stored_row(&db, "drive", kUri), "");
}

TEST_F(TokenStore, TokenByTypeFallsBackToTheTableInKeyOrder) {
  ASSERT_TRUE(Auth::put_token(str("other"), str("http://h/x"), str("x"), nullptr));
  ASSERT_TRUE(Auth::put_token(str("drive"), str("http://h/b"), str("b"), nullptr));
  ASSERT_TRUE(Auth::put_token(str("drive"), str("http://h/a"), str("a"), nullptr));
  // "b" was put before "a", so the cache would answer with "b"; only the table gives "a".
  Auth::clear_token_cache();
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  const Token* out = nullptr;
  EXPECT_TRUE(Auth::get_token_by_type(txn, str("drive"), &out));
  EXPECT_EQ(text(out->uri.get()), "http://h/a");
  // "none" sorts between "drive" and "other", so a search that took the next key without comparing
  // its type would return the "other" token.
  EXPECT_FALSE(Auth::get_token_by_type(txn, str("none"), &out));
  DriveDB::txn_abort(&txn);
}

}  // namespace
