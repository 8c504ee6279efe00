// The daemon's set of connections follows the drives of the database.

#include "e2e/drive_connection_fixture.h"
#include "vemrafs/drive/drive_connections.h"

namespace drive_test {
namespace {

using Status = DriveConnection::Status;

class DriveConnectionsTest : public DriveConnectionTest {
 protected:
  void TearDown() override {
    ASSERT_TRUE(pump_until([] { return global::stop_drive_connections(); }));
    global::run_flags = global::RUN_FLAGS_DEFAULT;
    DriveConnectionTest::TearDown();
  }
  DriveConnectionOptions options() {
    DriveConnectionOptions result;
    result.timers = &timers;
    return result;
  }
};

TEST_F(DriveConnectionsTest, ConnectionsFollowTheDrives) {
  add_drive(remote, 1);
  add_drive(remote, 2, /*read_only=*/true);
  add_drive("", 3);
  store_token(remote);

  global::run_flags |= global::RUN_FLAG_OFFLINE;
  global::refresh_global_state(options());
  EXPECT_TRUE(global::drive_connections.empty()) << "offline: no connections";

  global::run_flags = global::RUN_FLAGS_DEFAULT;
  global::start_drive_connections(options());
  ASSERT_EQ(global::drive_connections.size(), 1u);
  DriveConnection* first = global::drive_connections.at(1);
  ASSERT_TRUE(pump_until([&] { return first->status() == Status::IDLE; }));

  // The drive moves to another URI: the old connection closes; once it is
  // back in INITIAL the next refresh replaces it by one to the new place.
  std::string moved = server->origin() + "/team/other";
  add_drive(moved, 1);
  EventEmitterBase::get(CONFIG_CHANGE)->dispatch_event({});
  ASSERT_TRUE(pump_until([&] { return first->status() == Status::INITIAL; }));
  EventEmitterBase::get(CONFIG_CHANGE)->dispatch_event({});
  ASSERT_TRUE(pump_until([&] {
    auto it = global::drive_connections.find(1);
    return it != global::drive_connections.end() && DriveConnectionImpl::from(it->second)->remote_uri == moved;
  }));
}

// A read-only drive of the same remote has no connection of its own: the
// other drive's connection, once online, serves its blobs.
TEST_F(DriveConnectionsTest, SharedRemoteServesTheDriveWithoutAConnection) {
  add_drive(remote, 1);
  add_drive(remote, 2, /*read_only=*/true);
  store_token(remote);
  global::start_drive_connections(options());
  ASSERT_EQ(global::drive_connections.size(), 1u);
  DriveConnection* first = global::drive_connections.at(1);
  ASSERT_TRUE(pump_until([&] { return first->status() == Status::IDLE; }));

  const BlobId blob = BlobId::create(BlobId::STORAGE_CLASS_MAIN, 1234, machine(0x5C));
  DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
  EXPECT_EQ(global::get_drive_connection_for_remote_uri(txn, 2), first);
  EXPECT_TRUE(global::blob_is_readable(txn, 2, blob)) << "online: committed blobs can be fetched";
  EXPECT_EQ(global::get_drive_connection_for_remote_uri(txn, 3), nullptr);
  DriveDB::txn_abort(&txn);
}

}  // namespace
}  // namespace drive_test
