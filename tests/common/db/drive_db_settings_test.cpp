/*
 * Checks how the settings of a drive database are stored in its global table and read back through
 * the DriveDB accessors. The fixture opens a new database with one write transaction, and the
 * tests compare two views of it: the accessors on one side, raw LMDB reads, writes and row counts
 * on the other. Both views share that transaction, so uncommitted values are visible to both. One
 * test commits and closes the database itself so that an outside tool can read the file, and
 * another swaps the transaction for a read-only one.
 */
#include <optional>

#include <gtest/gtest.h>

#include "common/db/drive_db.h"
#include "db_test_util.h"

namespace {

using db_test::CREATE_FLAGS;
using db_test::dummy_registry;
using db_test::TempDir;
using db_test::view;

class DriveDBSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(DriveDB::open(view(temp.path()), CREATE_FLAGS, &db, dummy_registry()), GenericDB::SUCCESS);
    txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
  }
  // Also runs after a test that has already committed the transaction and closed the database, so
  // both calls must accept finished objects.
  void TearDown() override {
    DriveDB::txn_abort(&txn);
    GenericDB::close(&db);
  }

  // The raw bytes stored under key, or nullopt when there is no row.
  std::optional<std::string> raw(const std::string& key) {
    // The key length leaves out the terminating zero, so a row stored with one would not be found.
    // A nonzero result of any kind, not just a missing row, gives nullopt. The value is copied
    // because LMDB's pointer is valid only until the next write or the end of the transaction.
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
    if (mdb_get(txn.txn, db.dbi_global, &k, &v) != 0) return std::nullopt;
    return std::string(static_cast<char*>(v.mv_data), v.mv_size);
  }
  // Bypasses the setters, so a test can store a value of a size they would not write. A failed
  // assertion returns from this helper only; the calling test goes on.
  void put_raw(const std::string& key, const std::string& value) {
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
    ASSERT_EQ(mdb_put(txn.txn, db.dbi_global, &k, &v, 0), 0);
  }
  uint64_t global_rows() {
    MDB_stat stat;
    mdb_stat(txn.txn, db.dbi_global, &stat);
    return stat.ms_entries;
  }
  // Copies the bytes in host order, so the expected rows are little-endian on a little-endian
  // machine.
  template <typename T>
  static std::string le(T n) {
    return std::string(reinterpret_cast<const char*>(&n), sizeof n);
  }

  // Declared before db and txn, so it is destroyed after them.
  TempDir temp;
  DriveDB db;
  DriveDB::Txn txn;
};

TEST_F(DriveDBSettings, FreshDatabaseHoldsOnlyTheVersionAndAnswersDefaults) {
  // The single row is db_version. The defaults expected below therefore come from the getters, not
  // from stored rows.
  EXPECT_EQ(global_rows(), 1u);
  int32_t major = -1, minor = -1, patch = -1;
  ASSERT_TRUE(DriveDB::get_db_version(txn, &major, &minor, &patch));
  EXPECT_EQ((std::vector<int32_t>{major, minor, patch}), (std::vector<int32_t>{0, 4, 8}));

  uint64_t cache_size = 0;
  double ratio = 0;
  // recv and send start at -1 because their default is 0; starting at 0 would hide a getter that
  // writes nothing.
  int64_t interval = 0, recv = -1, send = -1;
  EXPECT_TRUE(DriveDB::get_max_cache_size(txn, &cache_size));
  EXPECT_TRUE(DriveDB::get_cache_clear_ratio(txn, &ratio));
  EXPECT_TRUE(DriveDB::get_cache_clean_interval(txn, &interval));
  EXPECT_TRUE(DriveDB::get_max_recv_speed_large(txn, &recv));
  EXPECT_TRUE(DriveDB::get_max_send_speed_large(txn, &send));
  EXPECT_EQ(cache_size, 25600u);
  EXPECT_EQ(ratio, 0.9);
  EXPECT_EQ(interval, 300000);
  EXPECT_EQ(recv, 0);
  EXPECT_EQ(send, 0);

  // Getters without a default report absence and leave their outputs alone.
  uint64_t untouched = 99;
  uint16_t port = 99;
  ConstArray<char> text{3, "abc"};
  ConstArray<unsigned char> seed{};
  EXPECT_FALSE(DriveDB::get_client_pid(txn, &untouched));
  EXPECT_FALSE(DriveDB::get_next_ino(txn, &untouched));
  EXPECT_EQ(untouched, 99u);
  EXPECT_FALSE(DriveDB::get_ipc_address(txn, &port, &text));
  EXPECT_EQ(port, 99);
  EXPECT_FALSE(DriveDB::get_cache_root_dir(txn, &text));
  EXPECT_FALSE(DriveDB::get_host_executable(txn, &text));
  // The port and text getters above share this variable, so one comparison shows that none of the
  // three changed it.
  EXPECT_EQ(to_string_view(text), "abc");
  EXPECT_FALSE(DriveDB::get_machine_seed(txn, &seed));
  Hash id = HASH_NONE;
  EXPECT_FALSE(DriveDB::get_machine_id(txn, &id));
  EXPECT_FALSE(DriveDB::get_mount_is_configured(txn));
}

TEST_F(DriveDBSettings, NextInoHandsOutOneAndStoresTwo) {
  uint64_t ino = 0;
  // A missing counter counts as 1. This call gives 1 and stores 2, the next gives 2 and stores 3;
  // after the reset the sequence begins again, which leaves 2 in the row.
  ASSERT_TRUE(DriveDB::next_ino(txn, &ino));
  EXPECT_EQ(ino, 1u);
  ASSERT_TRUE(DriveDB::next_ino(txn, &ino));
  EXPECT_EQ(ino, 2u);
  ASSERT_TRUE(DriveDB::next_ino_reset(txn));
  ASSERT_TRUE(DriveDB::next_ino(txn, &ino));
  EXPECT_EQ(ino, 1u);
  // The dump tool runs as another process and sees committed data only.
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
  GenericDB::close(&db);

  // Read back by LMDB's own dump tool: "next_ino" = u64 2, little-endian.
  auto dump = db_test::run_command("mdb_dump -s global " + temp.path());
  ASSERT_EQ(dump.status, 0) << dump.output;
  EXPECT_NE(dump.output.find(" 6e6578745f696e6f\n 0200000000000000\n"), std::string::npos) << dump.output;
}

TEST_F(DriveDBSettings, SettersStoreUnderTheExactKeysAndGettersReadBack) {
  ASSERT_TRUE(DriveDB::set_max_cache_size(txn, 1234));
  ASSERT_TRUE(DriveDB::set_cache_clear_ratio(txn, 0.5));
  ASSERT_TRUE(DriveDB::set_cache_clean_interval(txn, 60000));
  ASSERT_TRUE(DriveDB::set_max_recv_speed_large(txn, 1000));
  ASSERT_TRUE(DriveDB::set_max_send_speed_large(txn, 2000));
  ASSERT_TRUE(DriveDB::set_cache_root_dir(txn, str("/data/cache")));
  ASSERT_TRUE(DriveDB::set_ipc_address(txn, 8123, str("vemrafs-host-v1")));
  ASSERT_TRUE(DriveDB::set_client_pid(txn, 31337));
  ASSERT_TRUE(DriveDB::set_host_executable(txn, str("/opt/app")));
  ASSERT_TRUE(DriveDB::set_mount_is_configured(txn, true));
  // The zero in fourth place would cut the seed to three bytes if it were handled as a C string,
  // so its size travels with it.
  const unsigned char seed_bytes[] = {1, 2, 3, 0, 5};
  ASSERT_TRUE(DriveDB::set_machine_seed(txn, {sizeof seed_bytes, seed_bytes}));
  // Replaces the 0.4.8 that was written when the database was created.
  ASSERT_TRUE(DriveDB::set_db_version(txn, 1, 2, 3));
  Hash machine;
  // Bytes 0 to 31 all differ, so a shortened or reordered id cannot compare equal.
  for (uint8_t i = 0; i < 32; ++i) machine.bytes[i] = i;
  ASSERT_TRUE(DriveDB::set_machine_id(txn, machine));

  const std::pair<const char*, std::string> rows[] = {
      {"max_cache_size", le<uint64_t>(1234)},
      {"cache_clear_ratio", le(0.5)},
      {"cache_clean_interval", le<int64_t>(60000)},
      {"max_recv_speed_large", le<int64_t>(1000)},
      {"max_send_speed_large", le<int64_t>(2000)},
      {"cache_root_dir", "/data/cache"},
      {"ipc_port", le<uint16_t>(8123)},
      {"ipc_subprotol", "vemrafs-host-v1"},
      {"client_pid", le<uint64_t>(31337)},
      {"host_executable", "/opt/app"},
      {"mount_configured", std::string(1, '\x01')},
      {"machine_seed", std::string("\x01\x02\x03\x00\x05", 5)},
      {"db_version", le<int32_t>(1) + le<int32_t>(2) + le<int32_t>(3)},
      {"machine_id", std::string(reinterpret_cast<const char*>(machine.bytes), 32)},
  };
  // A missing row gives nullopt, which equals no string, so a setter that used another key fails
  // here with the expected key in the message.
  for (const auto& [key, bytes] : rows) EXPECT_EQ(raw(key), bytes) << key;

  uint64_t u = 0;
  double d = 0;
  int64_t i = 0;
  uint16_t port = 0;
  ConstArray<char> text;
  ConstArray<unsigned char> seed;
  // The output variables are reused below, but successive expected values differ, so a getter that
  // reports success without writing its output cannot pass on the previous value.
  EXPECT_TRUE(DriveDB::get_max_cache_size(txn, &u) && u == 1234);
  EXPECT_TRUE(DriveDB::get_cache_clear_ratio(txn, &d) && d == 0.5);
  EXPECT_TRUE(DriveDB::get_cache_clean_interval(txn, &i) && i == 60000);
  EXPECT_TRUE(DriveDB::get_max_recv_speed_large(txn, &i) && i == 1000);
  EXPECT_TRUE(DriveDB::get_max_send_speed_large(txn, &i) && i == 2000);
  EXPECT_TRUE(DriveDB::get_cache_root_dir(txn, &text) && to_string_view(text) == "/data/cache");
  EXPECT_TRUE(DriveDB::get_ipc_address(txn, &port, &text) && port == 8123 && to_string_view(text) == "vemrafs-host-v1");
  EXPECT_TRUE(DriveDB::get_client_pid(txn, &u) && u == 31337);
  EXPECT_TRUE(DriveDB::get_host_executable(txn, &text) && to_string_view(text) == "/opt/app");
  // The result is the setting itself, so a stored true is the case that returns true; a missing
  // row and "not configured" look the same to the caller.
  EXPECT_TRUE(DriveDB::get_mount_is_configured(txn));
  ASSERT_TRUE(DriveDB::get_machine_seed(txn, &seed));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(seed.data), seed.size), std::string("\x01\x02\x03\x00\x05", 5));
  Hash read_back = HASH_NONE;
  EXPECT_TRUE(DriveDB::get_machine_id(txn, &read_back));
  EXPECT_TRUE(Hash::equal(read_back, machine));
}

TEST_F(DriveDBSettings, ValuesOfAnotherSizeReadAsDefaultOrAbsent) {
  // These values have the wrong width for their getter: 4 bytes where 8 are read, 9 for 8, 2 for
  // 1, 11 for the 12 of three int32 values, and 31 for the 32 of an id.
  put_raw("max_cache_size", le<uint32_t>(7));
  put_raw("cache_clear_ratio", le<float>(0.25f));
  put_raw("cache_clean_interval", std::string(9, '\x01'));
  put_raw("next_ino", le<uint32_t>(40));
  put_raw("client_pid", le<uint32_t>(5));
  put_raw("mount_configured", le<uint16_t>(1));
  put_raw("db_version", std::string(11, '\0'));
  put_raw("machine_id", std::string(31, 'm'));

  uint64_t u = 0;
  double d = 0;
  int64_t i = 0;
  EXPECT_TRUE(DriveDB::get_max_cache_size(txn, &u));
  EXPECT_EQ(u, 25600u);
  EXPECT_TRUE(DriveDB::get_cache_clear_ratio(txn, &d));
  EXPECT_EQ(d, 0.9);
  EXPECT_TRUE(DriveDB::get_cache_clean_interval(txn, &i));
  EXPECT_EQ(i, 300000);
  // Reset to a value no getter would produce here, to show that the two failing getters leave it
  // alone.
  u = 99;
  EXPECT_FALSE(DriveDB::get_next_ino(txn, &u));
  EXPECT_FALSE(DriveDB::get_client_pid(txn, &u));
  EXPECT_EQ(u, 99u);
  EXPECT_FALSE(DriveDB::get_mount_is_configured(txn));
  int32_t a = 0, b = 0, c = 0;
  EXPECT_FALSE(DriveDB::get_db_version(txn, &a, &b, &c));
  Hash id = HASH_NONE;
  EXPECT_FALSE(DriveDB::get_machine_id(txn, &id));
  EXPECT_TRUE(Hash::equal(id, HASH_NONE));

  // next_ino starts over at 1 when the stored counter is unreadable.
  ASSERT_TRUE(DriveDB::next_ino(txn, &u));
  EXPECT_EQ(u, 1u);
  // The unreadable 4-byte 40 is replaced by a full 8-byte 2, so the counter can be read again from
  // now on.
  EXPECT_EQ(raw("next_ino"), le<uint64_t>(2));
}

TEST_F(DriveDBSettings, PairedAndDeletingAccessors) {
  uint16_t port = 0;
  ConstArray<char> subprotocol;

  // Only the port stored: false, but the port is filled.
  put_raw("ipc_port", le<uint16_t>(4000));
  EXPECT_FALSE(DriveDB::get_ipc_address(txn, &port, &subprotocol));
  EXPECT_EQ(port, 4000);

  // del fails without a port row and leaves the subprotocol.
  ASSERT_TRUE(DriveDB::set_ipc_address(txn, 4001, str("p")));
  // 8 is the length of "ipc_port" without its terminating zero. Deleting this row by hand leaves a
  // subprotocol without a port.
  MDB_val port_key{8, const_cast<char*>("ipc_port")};
  ASSERT_EQ(mdb_del(txn.txn, db.dbi_global, &port_key, nullptr), 0);
  EXPECT_FALSE(DriveDB::del_ipc_address(txn));
  EXPECT_EQ(raw("ipc_subprotol"), "p");
  // Restores both rows, so the delete that follows can succeed and must remove the pair.
  ASSERT_TRUE(DriveDB::set_ipc_address(txn, 4001, str("p")));
  EXPECT_TRUE(DriveDB::del_ipc_address(txn));
  EXPECT_EQ(raw("ipc_port"), std::nullopt);
  EXPECT_EQ(raw("ipc_subprotol"), std::nullopt);

  EXPECT_FALSE(DriveDB::del_client_pid(txn));
  ASSERT_TRUE(DriveDB::set_client_pid(txn, 1));
  EXPECT_TRUE(DriveDB::del_client_pid(txn));
  EXPECT_EQ(raw("client_pid"), std::nullopt);

  // False is represented by the absence of the row. Clearing a flag that was never set reports
  // false and adds nothing, while clearing a set flag deletes its row and reports true.
  uint64_t rows = global_rows();
  EXPECT_FALSE(DriveDB::set_mount_is_configured(txn, false));
  EXPECT_EQ(global_rows(), rows);
  ASSERT_TRUE(DriveDB::set_mount_is_configured(txn, true));
  EXPECT_TRUE(DriveDB::set_mount_is_configured(txn, false));
  EXPECT_EQ(raw("mount_configured"), std::nullopt);
}

TEST_F(DriveDBSettings, SettersFailInAReadOnlyTransaction) {
  // The write transaction has to end first, since LMDB allows a thread one transaction at a time.
  // TearDown then aborts the read-only one.
  DriveDB::txn_abort(&txn);
  txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  uint64_t ino = 0;
  EXPECT_FALSE(DriveDB::set_max_cache_size(txn, 1));
  EXPECT_FALSE(DriveDB::set_ipc_address(txn, 1, str("x")));
  // The number is written to the output even though the store fails, so a caller must check the
  // result before using it.
  EXPECT_FALSE(DriveDB::next_ino(txn, &ino));
  EXPECT_EQ(ino, 1u);  // handed out, but not stored
  EXPECT_FALSE(DriveDB::set_mount_is_configured(txn, true));
}

}  // namespace
