// Helpers of the authentication tests: a drive database in a scratch
// directory installed as global::db with a machine seed, a manual clock,
// and an in-memory drive table.
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/db/db_test_util.h"
#include "vemrafs/auth/auth.h"
#include "vemrafs/global.h"

namespace auth_test {

// The manual wall clock installed with Auth::set_clock.
inline int64_t clock_ms = 1'700'000'000'000;
inline int64_t manual_clock() { return clock_ms; }

inline Hash test_fingerprint() {
  Hash h;
  for (int i = 0; i < 32; ++i) h.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return h;
}

inline const std::string kSeed = "seed-of-this-test-machine";

// Drives kept in memory; ignores transactions.
class FakeDrives : public AuthDrives {
 public:
  struct Entry {
    std::string remote_uri;
    std::string user;
  };
  std::map<uint32_t, Entry> drives;
  bool fail_list = false;

  bool list(DriveDB::Txn, Allocator* allocator, ConstArray<AuthDrive>* out) override {
    if (fail_list) return false;
    auto* items = static_cast<AuthDrive*>(allocator->alloc(sizeof(AuthDrive) * (drives.size() + 1)));
    uint64_t n = 0;
    for (auto& [number, entry] : drives) items[n++] = {number, str(entry.remote_uri), str(entry.user)};
    *out = {n, items};
    return true;
  }
  bool lookup(DriveDB::Txn, uint32_t number, AuthDrive* out) override {
    auto it = drives.find(number);
    if (it == drives.end()) return false;
    *out = {number, str(it->second.remote_uri), str(it->second.user)};
    return true;
  }
  bool set_user(DriveDB::Txn, uint32_t number, ConstArray<char> user) override {
    auto it = drives.find(number);
    if (it == drives.end()) return false;
    it->second.user = std::string(to_string_view(user));
    return true;
  }
};

// A fresh database as global::db with kSeed stored, the manual clock and
// the test fingerprint; an empty token cache.
class AuthDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DriveDB::open(db_test::view(temp.path()), db_test::CREATE_FLAGS, &db, db_test::dummy_registry()),
              GenericDB::SUCCESS);
    global::db = &db;
    global::run_flags = global::RUN_FLAGS_DEFAULT;
    global::access_token.reset();
    set_seed(kSeed);
    clock_ms = 1'700'000'000'000;
    Auth::set_clock(&manual_clock);
    Auth::set_machine_fingerprint(test_fingerprint());
    Auth::clear_token_cache();
    Auth::reset_state();
  }
  void TearDown() override {
    Auth::clear_token_cache();
    Auth::set_clock(nullptr);
    global::db = nullptr;
    GenericDB::close(&db);
  }

  void set_seed(const std::string& seed) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    ASSERT_TRUE(DriveDB::set_machine_seed(
        txn, {seed.size(), reinterpret_cast<const unsigned char*>(seed.data())}));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  void delete_seed() { ASSERT_TRUE(db_test::put_global_raw(&db, "machine_seed", nullptr, 0)); }

  db_test::TempDir temp;
  DriveDB db;
};

inline std::string text(ConstArray<char> view) { return std::string(to_string_view(view)); }

// A plain token's value text.
inline std::string plain_value(const Token* token) {
  EXPECT_FALSE(Token::is_encrypted(token));
  return text(token->value.plain.get());
}

}  // namespace auth_test
