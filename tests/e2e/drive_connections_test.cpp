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

}  // namespace
}  // namespace drive_test
