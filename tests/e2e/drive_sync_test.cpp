// Head and object sync between two clients (two databases, two machine
// ids) on one drive of the loopback test server: commits travel both ways,
// concurrent changes merge, and failed pulls and a server restart in the
// middle of a push end with both clients on the server's head.

#include "abstract/model/file_tree_ops.h"
#include "abstract/model/subdrive_spec.h"
#include "abstract/types/path.h"
#include "abstract/types/record_header.h"
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include "common/db/drive_db_delegate.h"
#include "e2e/drive_client.h"
#include "e2e/drive_connection_fixture.h"
#include "support/file_contents.h"
#include "support/main_loop_pump.h"
#include "support/mount_invalidate_recorder.h"
#include "support/recording_mount_driver.h"
#include "support/tree_fixture.h"
#include "vemrafs/commands/command_runner.h"

namespace drive_test {
namespace {

using Status = DriveConnection::Status;

struct DriveHeads {
  ObjectIdV1 local{};
  ObjectIdV1 remote{};
  bool has_patch = false;
};

// One client: its own database, drive number and machine id.
struct Client {
  db_test::TempDir temp;
  DriveDB db;
  uint32_t drive = 0;
  Hash machine_id{};
  DriveConnection* connection = nullptr;
  uint64_t push_send_window_bytes = PUSH_SEND_WINDOW_BYTES;
  uint64_t pull_store_batch_objects = PULL_STORE_BATCH_OBJECTS;
  uint64_t commit_early_patch_bytes = COMMIT_EARLY_PATCH_BYTES;
  DriveConnectionImpl* impl() { return DriveConnectionImpl::from(connection); }

  DriveHeads heads() {
    DriveHeads out;
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    Allocator copies;
    const DriveState* record = DriveDB::lookup_drive(txn, drive, &copies);
    if (record != nullptr) {
      out.local = record->local_head;
      out.remote = record->remote_head;
      out.has_patch = record->local_patch.get() != nullptr;
    }
    DriveDB::txn_abort(&txn);
    return out;
  }
  // The names in the root tree of the local head commit.
  std::set<std::string> root_names() { return names_in(""); }
  // The names in a folder of the local head commit ("" is the root, "a"
  // a folder in it; one level only).
  std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    const Object* head = delegate.object(heads().local);
    if (head != nullptr && Object::type_of(head) == Object::TYPE_COMMIT) {
      const Object* tree = delegate.object(static_cast<const ObjectCommit*>(head)->root);
      if (!folder.empty() && tree != nullptr && Object::type_of(tree) == Object::TYPE_TREE_NODE) {
        const Object* child = nullptr;
        for (const auto& entry : static_cast<const ObjectTree*>(tree)->entries.get()) {
          if (to_string_view(entry.first.get()) == folder) child = delegate.object(entry.second);
        }
        tree = child;
      }
      if (tree != nullptr && Object::type_of(tree) == Object::TYPE_TREE_NODE) {
        for (const auto& entry : static_cast<const ObjectTree*>(tree)->entries.get()) {
          names.insert(std::string(to_string_view(entry.first.get())));
        }
      }
    }
    DriveDB::txn_abort(&txn);
    return names;
  }
  // A new directory, as the file system would record it.
  void mkdir(const char* path) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READWRITE);
    {
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Patch patch;
      ASSERT_EQ(file_tree_op_mkdir_recursive(delegate, &allocator, drive, machine_id,
                                             Path::from_c_string(&allocator, path, '/'), &patch),
                ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
};

class DriveSyncTest : public DriveConnectionTest {
 protected:
  void SetUp() override {
    DriveConnectionTest::SetUp();
    install_recording_mount_driver();
    open_client(&a, 1, machine(0x11));
    open_client(&b, 2, machine(0x22));
    ASSERT_NE(mount_with_recording_driver(a.drive), nullptr);
    ASSERT_NE(mount_with_recording_driver(b.drive), nullptr);
  }
  void TearDown() override {
    remove_recording_mount_driver();
    for (Client* client : {&a, &b}) {
      if (client->connection != nullptr) {
        client->connection->close(Status::DISCONNECTING);
        pump_until([&] { return client->connection->status() == Status::INITIAL; });
        DriveConnection::destroy(client->connection);
        client->connection = nullptr;
      }
      GenericDB::close(&client->db);
    }
    DriveConnectionTest::TearDown();
  }

  void open_client(Client* client, uint32_t drive, const Hash& machine_id) {
    client->drive = drive;
    client->machine_id = machine_id;
    ASSERT_EQ(DriveDB::open(db_test::view(client->temp.path()), db_test::CREATE_FLAGS, &client->db,
                            db_test::dummy_registry()),
              GenericDB::SUCCESS);
    DriveDB::Txn txn = DriveDB::txn_begin(&client->db, DriveDB::Txn::READWRITE);
    std::string seed = kSeed + std::to_string(drive);
    ASSERT_TRUE(DriveDB::set_machine_seed(txn, {seed.size(), reinterpret_cast<const unsigned char*>(seed.data())}));
    Allocator allocator;
    DriveStateBuilder builder(&allocator);
    builder.set_drive_number(drive).set_remote_uri(str(remote)).set_user(str(std::string("alice@example.com")));
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
    // The token store writes to global::db.
    DriveDB* saved = global::db;
    global::db = &client->db;
    store_token(remote);
    global::db = saved;
  }

  void connect(Client* client) {
    DriveConnectionOptions options;
    options.timers = &timers;
    options.db = &client->db;
    options.machine_id = &client->machine_id;
    options.push_send_window_bytes = client->push_send_window_bytes;
    options.pull_store_batch_objects = client->pull_store_batch_objects;
    options.commit_early_patch_bytes = client->commit_early_patch_bytes;
    client->connection = DriveConnection::init(client->drive, options);
    ASSERT_TRUE(client->connection->connect());
  }

  // The head the server shows the client: the drive's, or for a sub-drive
  // token its view's (OBJECT_NONE when that cannot be made).
  ObjectIdV1 server_head_for(Client* client) {
    const std::vector<uint8_t>& bytes = client->impl()->subdrive_spec;
    if (bytes.empty()) return server->drives().head(kDrivePath);
    std::vector<uint32_t> spec((bytes.size() + 3) / 4);
    std::memcpy(spec.data(), bytes.data(), bytes.size());
    ObjectIdV1 head = OBJECT_NONE;
    server->drives().subdrive_head(kDrivePath, reinterpret_cast<const SubdriveSpec*>(spec.data()), &head);
    return head;
  }

  // The client is IDLE on the server's head with nothing left to do.
  bool settled(Client* client) {
    if (client->connection->status() != Status::IDLE) return false;
    DriveHeads heads = client->heads();
    ObjectIdV1 server_head = server_head_for(client);
    return ObjectIdV1::equal(heads.local, server_head) && ObjectIdV1::equal(heads.remote, server_head) &&
           !heads.has_patch;
  }
  bool both_settled() {
    return pump_until([&] { return settled(&a) && settled(&b); });
  }
  // Closes the client's connection and opens a new one, first storing a
  // drive token with the "paths" claim when paths is not null (the whole
  // drive otherwise).
  void reconnect(Client* client, const nlohmann::json* paths) {
    disconnect(client);
    store_client_token(client, paths);
    connect(client);
  }
  void disconnect(Client* client) {
    client->connection->close(Status::DISCONNECTING);
    ASSERT_TRUE(pump_until([&] { return client->connection->status() == Status::INITIAL; }));
    DriveConnection::destroy(client->connection);
    client->connection = nullptr;
  }
  void store_client_token(Client* client, const nlohmann::json* paths) {
    std::string value = server->issue_drive_token("alice@example.com", kDrivePath, paths);
    DriveDB* saved = global::db;
    global::db = &client->db;
    ASSERT_TRUE(Auth::put_token(str(Auth::DRIVE_TOKEN_TYPE), str(remote), str(value), nullptr));
    global::db = saved;
  }
  // The sub-drive path set the drive record keeps (empty: none).
  std::vector<unsigned char> stored_subdrive_spec(Client* client) {
    DriveDB::Txn txn = DriveDB::txn_begin(&client->db, DriveDB::Txn::READONLY);
    Allocator allocator;
    std::vector<unsigned char> out;
    const DriveState* record = DriveDB::lookup_drive(txn, client->drive, &allocator);
    if (record != nullptr) {
      ConstArray<unsigned char> value = DriveState::get_attribute(record, DriveState::ATTRIBUTE_SUBDRIVE_SPEC);
      out.assign(value.begin(), value.end());
    }
    DriveDB::txn_abort(&txn);
    return out;
  }

  // Syncs a at debug level until the server's head is `head`; false when
  // it never gets there. The debug lines of the push go to *lines.
  bool push_logged(const ObjectIdV1& head, std::vector<std::string>* lines) {
    std::shared_ptr<spdlog::logger> drive_log = a.impl()->logger;
    LogCapture log(drive_log);
    auto level = drive_log->level();
    drive_log->set_level(spdlog::level::debug);
    a.connection->sync();
    bool pushed = pump_until([&] { return ObjectIdV1::equal(server->drives().head(kDrivePath), head); });
    drive_log->set_level(level);
    *lines = log.messages(spdlog::level::debug);
    return pushed;
  }

  // Commits the client's local changes the way the commit timer does.
  void commit(Client* client) {
    EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
    ASSERT_TRUE(timers.fire(ManualTimers::of(client->impl()->commit_timer)));
  }

  // The size of the client's pending local patch; 0 without one.
  uint64_t local_patch_bytes(Client* client) {
    DriveDB::Txn txn = DriveDB::txn_begin(&client->db, DriveDB::Txn::READONLY);
    Allocator copies;
    const DriveState* record = DriveDB::lookup_drive(txn, client->drive, &copies);
    EXPECT_NE(record, nullptr);
    const PatchPacked* patch = record != nullptr ? record->local_patch.get() : nullptr;
    const uint64_t bytes = patch != nullptr ? PatchPacked::size_of(patch) : 0;
    DriveDB::txn_abort(&txn);
    return bytes;
  }

  // See its definition.
  void prepare_unrelated_history(std::string* patch_bytes, ObjectIdV1* local_head);

  Client a;
  Client b;
};

bool logged(const LogCapture& log, const std::string& text) {
  for (const std::string& line : log.messages()) {
    if (line == text) return true;
  }
  return false;
}

TEST_F(DriveSyncTest, CommitsTravelBetweenTwoClients) {
  LogCapture log(spdlog::get("drive_conn"));
  MountInvalidateRecorder notices;
  connect(&a);
  connect(&b);
  ASSERT_TRUE(both_settled());
  ObjectIdV1 initial = server->drives().head(kDrivePath);
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, initial));

  a.mkdir("alpha");
  EXPECT_TRUE(a.heads().has_patch);
  commit(&a);
  ASSERT_TRUE(pump_until([&] { return !ObjectIdV1::equal(server->drives().head(kDrivePath), initial); }));
  ASSERT_TRUE(both_settled());
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, b.heads().local));
  EXPECT_EQ(b.root_names().count("alpha"), 1u);
  // b's mount was handed the change: the root's attributes are stale.
  const std::string root_notice = std::to_string(b.drive) + ":inval_inode(";
  ASSERT_TRUE(pump_main_loop_until([&] {
    return std::any_of(notices.texts.begin(), notices.texts.end(),
                       [&](const std::string& text) { return text.rfind(root_notice, 0) == 0 && text.find(", -1, 0)") != std::string::npos; });
  }));
  EXPECT_TRUE(logged(log, "local_head ahead of remote_head, pushing changes"));
  EXPECT_TRUE(logged(log, "remote_head ahead of local_head, pulling changes"));
  EXPECT_TRUE(logged(log, "local_head and remote_head are equal, nothing to do"));

  // A second commit of the same machine soon after replaces the first one
  // (same parent); the replaced head counts as behind, so it is pushed.
  ObjectIdV1 first = a.heads().local;
  a.mkdir("alpha2");
  commit(&a);
  ASSERT_TRUE(pump_until([&] { return !ObjectIdV1::equal(server->drives().head(kDrivePath), first); }));
  ASSERT_TRUE(both_settled());
  auto head = server->drives().object(kDrivePath, server->drives().head(kDrivePath));
  ASSERT_TRUE(head);
  EXPECT_TRUE(ObjectIdV1::equal(static_cast<const ObjectCommit*>(head->get())->parent, initial));
  EXPECT_EQ(b.root_names().count("alpha2"), 1u);

  // And the other way.
  b.mkdir("beta");
  commit(&b);
  ASSERT_TRUE(pump_until([&] { return a.root_names().count("beta") == 1; }));
  ASSERT_TRUE(both_settled());
  EXPECT_EQ(a.root_names(), b.root_names());
}

TEST_F(DriveSyncTest, ConcurrentChangesMerge) {
  connect(&a);
  connect(&b);
  ASSERT_TRUE(both_settled());
  a.mkdir("alpha");
  b.mkdir("beta");
  b.mkdir("shared/from-b");
  a.mkdir("shared/from-a");
  // a commits and pushes; b, with its changes not committed yet, rebases
  // them onto a's commit, commits and pushes in turn.
  commit(&a);
  ASSERT_TRUE(both_settled());
  std::set<std::string> names = a.root_names();
  EXPECT_EQ(names.count("alpha"), 1u);
  EXPECT_EQ(names.count("beta"), 1u);
  EXPECT_EQ(names.count("shared"), 1u);
  EXPECT_EQ(a.root_names(), b.root_names());
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, b.heads().local));
}

TEST_F(DriveSyncTest, CommitFollowsTheFirstChangeOnly) {
  connect(&a);
  ASSERT_TRUE(pump_until([&] { return settled(&a); }));
  ManualTimers::Timer* timer = ManualTimers::of(a.impl()->commit_timer);
  ObjectIdV1 before = a.heads().local;

  // A tick without local changes commits nothing.
  EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
  ASSERT_TRUE(timer->pending());
  EXPECT_EQ(timer->delay_ms(), COMMIT_DELAY_MS);
  ASSERT_TRUE(timers.fire(timer));
  pump_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, before));

  // Later changes do not move the commit that the first one armed.
  a.mkdir("epsilon");
  EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
  size_t waits = timers.started().size();
  EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
  EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
  EXPECT_EQ(timers.started().size(), waits) << "an armed commit timer is not started again";
  int64_t armed_at = timers.now_ms();
  ASSERT_TRUE(timers.fire(timer));
  EXPECT_EQ(timers.now_ms() - armed_at, COMMIT_DELAY_MS);
  ASSERT_TRUE(pump_until([&] { return settled(&a) && !ObjectIdV1::equal(a.heads().local, before); }));
  EXPECT_EQ(a.root_names().count("epsilon"), 1u);
}

TEST_F(DriveSyncTest, ALargeLocalPatchIsCommittedWithoutWaitingForTheTimer) {
  a.commit_early_patch_bytes = 4096;
  connect(&a);
  ASSERT_TRUE(pump_until([&] { return settled(&a); }));
  ManualTimers::Timer* timer = ManualTimers::of(a.impl()->commit_timer);
  auto patch_bytes = [&] { return local_patch_bytes(&a); };
  const ObjectIdV1 before = a.heads().local;

  // Under the bound a change waits for the timer.
  a.mkdir("first");
  EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
  pump_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(timer->pending());
  EXPECT_TRUE(a.heads().has_patch);
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, before));

  // Past it the change is committed at once, and pushed.
  int made = 0;
  while (patch_bytes() < a.commit_early_patch_bytes) {
    a.mkdir(("folder-with-a-rather-long-name-" + std::to_string(made++)).c_str());
  }
  EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
  EXPECT_FALSE(a.heads().has_patch);
  EXPECT_FALSE(ObjectIdV1::equal(a.heads().local, before));
  EXPECT_FALSE(timer->pending());
  ASSERT_TRUE(pump_until([&] { return settled(&a); }));
  EXPECT_TRUE(ObjectIdV1::equal(server->drives().head(kDrivePath), a.heads().local));
  std::set<std::string> names = a.root_names();
  EXPECT_EQ(names.count("first"), 1u);
  EXPECT_EQ(names.count("folder-with-a-rather-long-name-" + std::to_string(made - 1)), 1u);
  EXPECT_LT(patch_bytes(), a.commit_early_patch_bytes);
}

// An early commit rewrites the folders the patch touches whole: in a
// folder many times the patch's size it would cost far more than the
// patch it saves, so the timer commits it.
TEST_F(DriveSyncTest, ChangesInAFolderMuchLargerThanThePatchWaitForTheTimer) {
  connect(&a);
  ASSERT_TRUE(pump_until([&] { return settled(&a); }));
  ManualTimers::Timer* timer = ManualTimers::of(a.impl()->commit_timer);
  const std::string name(60, 'n');
  a.impl()->commit_early_patch_bytes = UINT64_MAX;
  for (int i = 0; i < 400; ++i) a.mkdir(("large/" + name + std::to_string(i)).c_str());
  commit(&a);
  ASSERT_TRUE(pump_until([&] { return settled(&a) && !a.heads().has_patch; }));
  const ObjectIdV1 before = a.heads().local;

  // A patch past the bound, a fraction of the folder it changes (about
  // 4 KB against the folder's 30 KB).
  a.impl()->commit_early_patch_bytes = 4096;
  int made = 0;
  while (local_patch_bytes(&a) < a.impl()->commit_early_patch_bytes) {
    a.mkdir(("large/more-" + name + std::to_string(made++)).c_str());
  }
  EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
  pump_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(a.heads().has_patch);
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, before));
  EXPECT_TRUE(timer->pending());

  // The same patch in a small folder is committed at once.
  a.mkdir("small/one");
  EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
  EXPECT_TRUE(a.heads().has_patch) << "the patch touches the large folder still";
  ASSERT_TRUE(timers.fire(timer));
  ASSERT_TRUE(pump_until([&] { return settled(&a) && !a.heads().has_patch; }));
  for (int i = 0; local_patch_bytes(&a) < a.impl()->commit_early_patch_bytes; ++i) {
    a.mkdir(("small/" + name + std::to_string(i)).c_str());
  }
  const ObjectIdV1 small_before = a.heads().local;
  EventEmitterBase::get(INODES_CHANGE)->dispatch_event({});
  EXPECT_FALSE(a.heads().has_patch);
  EXPECT_FALSE(ObjectIdV1::equal(a.heads().local, small_before));
  EXPECT_FALSE(timer->pending());
}

TEST_F(DriveSyncTest, FailedPullsEndAndTheDriveRecovers) {
  connect(&a);
  ASSERT_TRUE(pump_until([&] { return a.connection->status() == Status::IDLE && !ObjectIdV1::equal(a.heads().local, {}); }));
  // b's first pull of commits is never answered: the request times out
  // and is asked again.
  add_fault({{"route", "ws_req_commits"}, {"action", "ignore"}});
  connect(&b);
  ASSERT_TRUE(pump_until([&] { return b.connection->status() == Status::PULLING && server->faults().pending().empty(); }));
  ManualTimers::Timer* request = ManualTimers::of(b.impl()->request_timer);
  ASSERT_TRUE(request->pending());
  EXPECT_EQ(request->delay_ms(), REQUEST_TIMEOUT_MS);
  pump_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b.connection->status(), Status::PULLING);
  ASSERT_TRUE(timers.fire(request));
  ASSERT_TRUE(both_settled());

  // A server that closes the connection in the middle of a pull of root
  // trees: the pull ends with the connection, and the reconnect pulls again.
  a.mkdir("gamma");
  add_fault({{"route", "ws_req_objects"}, {"action", "close"}, {"code", 1011}});
  commit(&a);
  ASSERT_TRUE(pump_until([&] { return b.connection->status() == Status::CONNECTION_TEMP_LOST; }));
  EXPECT_EQ(b.impl()->request_id, 0u);
  ASSERT_TRUE(pump_until([&] { return b.impl()->reconnect_timer.armed; }));
  ASSERT_TRUE(timers.fire(ManualTimers::of(b.impl()->reconnect_timer)));
  ASSERT_TRUE(both_settled());
  EXPECT_EQ(b.root_names().count("gamma"), 1u);
}

TEST_F(DriveSyncTest, ServerRestartInTheMiddleOfAPushLeavesBothConsistent) {
  connect(&a);
  connect(&b);
  ASSERT_TRUE(both_settled());
  ObjectIdV1 before = server->drives().head(kDrivePath);

  // The objects arrive, then the connection is cut before the head is set.
  a.mkdir("delta");
  add_fault({{"route", "ws_set_head"}, {"action", "drop"}});
  commit(&a);
  ASSERT_TRUE(pump_until([&] { return a.connection->status() == Status::CONNECTION_TEMP_LOST; }));
  EXPECT_TRUE(ObjectIdV1::equal(server->drives().head(kDrivePath), before));

  // The server restarts on the same port with the same store.
  ASSERT_NO_FATAL_FAILURE(restart_server());
  ASSERT_TRUE(pump_until([&] { return b.connection->status() == Status::CONNECTION_TEMP_LOST; }));

  for (Client* client : {&a, &b}) {
    ASSERT_TRUE(pump_until([&] { return client->impl()->reconnect_timer.armed; }));
    ASSERT_TRUE(timers.fire(ManualTimers::of(client->impl()->reconnect_timer)));
  }
  ASSERT_TRUE(both_settled());
  EXPECT_FALSE(ObjectIdV1::equal(server->drives().head(kDrivePath), before));
  EXPECT_EQ(b.root_names().count("delta"), 1u);
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, b.heads().local));
}

// Puts b on another drive of the server, where it makes a change it does
// not commit, then points it back at this drive, whose history shares
// nothing with b's: the next sync resets b. Gives the bytes of b's local
// patch and b's local head.
void DriveSyncTest::prepare_unrelated_history(std::string* patch_bytes, ObjectIdV1* local_head) {
  std::string other = server->origin() + "/team/other";
  {
    std::string value = server->issue_drive_token("alice@example.com", "team/other", nullptr);
    DriveDB* saved = global::db;
    global::db = &b.db;
    ASSERT_TRUE(Auth::put_token(str(Auth::DRIVE_TOKEN_TYPE), str(other), str(value), nullptr));
    global::db = saved;
    DriveDB::Txn txn = DriveDB::txn_begin(&b.db, DriveDB::Txn::READWRITE);
    Allocator allocator;
    DriveStateBuilder builder(&allocator);
    const DriveState* record = DriveDB::lookup_drive(txn, b.drive, &allocator);
    ASSERT_NE(record, nullptr);
    builder.set_remote_uri(str(other)).copy_rest_from(record);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  connect(&b);
  ASSERT_TRUE(pump_until([&] {
    return b.connection->status() == Status::IDLE &&
           ObjectIdV1::equal(b.heads().local, server->drives().head("team/other"));
  }));
  disconnect(&b);
  b.mkdir("kept-aside");
  DriveDB::Txn txn = DriveDB::txn_begin(&b.db, DriveDB::Txn::READWRITE);
  Allocator allocator;
  const DriveState* record = DriveDB::lookup_drive(txn, b.drive, &allocator);
  ASSERT_NE(record->local_patch.get(), nullptr);
  const PatchPacked* patch = record->local_patch.get();
  *patch_bytes = std::string(reinterpret_cast<const char*>(patch), PatchPacked::size_of(patch));
  *local_head = record->local_head;
  DriveStateBuilder builder(&allocator);
  builder.set_remote_uri(str(remote)).copy_rest_from(record);
  ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
  ASSERT_TRUE(DriveDB::txn_commit(&txn));
}

std::string file_bytes(const std::filesystem::path& path) {
  return file_contents(path);
}

mode_t permissions_of(const std::filesystem::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(DriveSyncTest, UnrelatedHistoryResetsAndKeepsTheDiscardedPatch) {
  std::string patch_bytes;
  ObjectIdV1 old_head{};
  ASSERT_NO_FATAL_FAILURE(prepare_unrelated_history(&patch_bytes, &old_head));
  LogCapture log(spdlog::get("drive_conn"));
  connect(&b);
  ASSERT_TRUE(pump_until([&] { return settled(&b); }));
  EXPECT_TRUE(logged(log, "history on server and client are disjointed, attempting reset"));
  EXPECT_TRUE(logged(log, "discarding local patch to perform reset"));
  EXPECT_EQ(b.root_names().count("kept-aside"), 0u);
  // The discarded changes are on disk, not lost, readable by the owner
  // only, and named with the commit they apply to.
  const std::filesystem::path folder = b.temp.sub("discarded-patches");
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(file_bytes(saved.front()), patch_bytes) << "the whole packed patch, to restore the changes from";
  EXPECT_EQ(permissions_of(folder), 0700u);
  EXPECT_EQ(permissions_of(saved.front()), 0600u);
  Allocator allocator;
  const std::string head_text(to_string_view(ObjectIdV1::to_string(&allocator, old_head)));
  EXPECT_EQ(saved.front().filename().string().rfind("drive-" + std::to_string(b.drive) + "-", 0), 0u);
  EXPECT_NE(saved.front().filename().string().find("-" + head_text + ".patch"), std::string::npos);
  EXPECT_TRUE(logged(log, "local patch saved to " + saved.front().string() + " before the reset discards it"));
}

// A local patch that cannot be saved is not discarded: the reset waits, and
// the next sync makes it once the copy can be written.
TEST_F(DriveSyncTest, ResetWaitsWhileTheDiscardedPatchCannotBeSaved) {
  std::string patch_bytes;
  ObjectIdV1 old_head{};
  ASSERT_NO_FATAL_FAILURE(prepare_unrelated_history(&patch_bytes, &old_head));
  const std::string folder = b.temp.sub("discarded-patches");
  { std::ofstream(folder) << "in the way"; }
  LogCapture log(spdlog::get("drive_conn"));
  connect(&b);
  ASSERT_TRUE(pump_until([&] { return logged(log, "local patch kept, the reset waits for the next sync"); }));
  ASSERT_TRUE(pump_until([&] { return b.connection->status() == Status::IDLE; }));
  DriveHeads heads = b.heads();
  EXPECT_TRUE(heads.has_patch);
  EXPECT_TRUE(ObjectIdV1::equal(heads.local, old_head));

  std::filesystem::remove(folder);
  b.connection->sync();
  ASSERT_TRUE(pump_until([&] { return settled(&b); }));
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(file_bytes(saved.front()), patch_bytes);
}

TEST_F(DriveSyncTest, PullRepliesOutOfStepAreDroppedAndAnErrorEndsThePull) {
  connect(&a);
  ASSERT_TRUE(pump_until([&] { return settled(&a); }));
  DriveConnectionImpl* conn = a.impl();
  auto deliver = [&](const void* bytes) {
    const auto* message = static_cast<const Message*>(bytes);
    conn->on_message(conn->ws, message, {Message::size_of(message), static_cast<const uint8_t*>(bytes)});
  };
  ObjectIdV1 head_id = server->drives().head(kDrivePath);
  auto head_record = server->drives().object(kDrivePath, head_id);
  ASSERT_TRUE(head_record);
  const Object* head_object = head_record->get();
  Allocator allocator;
  auto multi_object = [&](uint32_t tag, const ObjectIdV1& id) {
    MessageMultiObjectV1_5* message = MessageMultiObjectV1_5::create(&allocator, 4096);
    message->tag = tag;
    EXPECT_TRUE(MessageMultiObjectV1_5::add(message, id, head_object));
    return message;
  };
  auto single_object = [&](uint32_t tag) {
    uint32_t object_size = record_header::size_of(head_object);
    uint32_t size = sizeof(MessageObjectV1_5) + 4 + object_size;
    auto* message = static_cast<MessageObjectV1_5*>(allocator.alloc_zeroed(size));
    Message::set_header(reinterpret_cast<Message*>(message), Message::TYPE_OBJECT, size);
    message->tag = tag;
    message->object_id = head_id;
    auto* bytes = reinterpret_cast<unsigned char*>(message) + sizeof(MessageObjectV1_5) + 4;
    std::memcpy(bytes, head_object, object_size);
    message->object.set(reinterpret_cast<const Object*>(bytes));
    return message;
  };
  constexpr uint32_t kRequest = 5;

  // Objects nobody asked for are dropped.
  deliver(multi_object(kRequest | MessageWithTag::FLAG, head_id));
  EXPECT_TRUE(conn->received_objects.empty());
  EXPECT_EQ(conn->status, Status::IDLE);

  // A pull of objects in flight.
  conn->set_status(Status::PULLING);
  conn->request_id = kRequest;
  conn->request_is_objects = true;
  // A head announced meanwhile is kept for when the pull ends.
  MessageHead announced{};
  Message::set_header(reinterpret_cast<Message*>(&announced), Message::TYPE_HEAD, sizeof announced);
  announced.head.bytes[0] = 0x5A;
  deliver(&announced);
  EXPECT_TRUE(ObjectIdV1::equal(conn->server_head, announced.head));
  EXPECT_EQ(conn->status, Status::PULLING);
  // A reply for another request, and an object under an id that is not its
  // content (with the end mark), change nothing.
  deliver(multi_object((kRequest + 1) | MessageWithTag::FLAG, head_id));
  deliver(multi_object(kRequest | MessageWithTag::FLAG, announced.head));
  EXPECT_TRUE(conn->received_objects.empty());
  EXPECT_EQ(conn->request_id, kRequest);
  // A single object that repeats one already received does not end the
  // request, even with the end mark.
  deliver(single_object(kRequest));
  EXPECT_EQ(conn->received_objects.size(), 1u);
  deliver(single_object(kRequest | MessageWithTag::FLAG));
  EXPECT_EQ(conn->request_id, kRequest);
  EXPECT_EQ(conn->status, Status::PULLING);

  // The server cannot answer: the pull ends instead of waiting for ever.
  MessageReqObjectsErrorV1_5 error{};
  Message::set_header(reinterpret_cast<Message*>(&error), Message::TYPE_REQ_OBJECTS_ERR, sizeof error);
  error.tag = kRequest | MessageWithTag::FLAG;
  deliver(&error);
  EXPECT_EQ(conn->status, Status::IDLE);
  EXPECT_EQ(conn->request_id, 0u);
  EXPECT_TRUE(conn->received_objects.empty());

  // A final multi-object message that repeats an object already received
  // ends the request all the same: nothing else will come for it. The head
  // announced during the pull is asked for next; the server does not know
  // it, and the drive waits for its next head.
  constexpr uint32_t kNextRequest = kRequest + 2;
  conn->set_status(Status::PULLING);
  conn->request_id = kNextRequest;
  conn->request_is_objects = true;
  deliver(single_object(kNextRequest));
  EXPECT_EQ(conn->received_objects.size(), 1u);
  deliver(multi_object(kNextRequest | MessageWithTag::FLAG, head_id));
  EXPECT_NE(conn->request_id, kNextRequest);
  EXPECT_FALSE(conn->request_is_objects);
  EXPECT_TRUE(ObjectIdV1::equal(conn->commits_pull_head, announced.head));
  EXPECT_TRUE(pump_until([&] { return conn->status == Status::IDLE; }));
  EXPECT_EQ(conn->request_id, 0u);
}

TEST_F(DriveSyncTest, PulledObjectsAreStoredAsSoonAsEverythingBelowThemIs) {
  // Every object that becomes ready is written at once.
  a.pull_store_batch_objects = 1;
  connect(&a);
  ASSERT_TRUE(pump_until([&] { return settled(&a); }));
  DriveConnectionImpl* conn = a.impl();

  // The objects come from b's database, where a tree of two files in a
  // folder is stored.
  TreeFixture tree;
  tree.file("dir/f1").file("dir/f2");
  DriveDB::Txn source_txn = DriveDB::txn_begin(&b.db, DriveDB::Txn::READWRITE);
  DriveDBDelegate source(source_txn);
  ObjectIdV1 root = tree.store(source);
  ObjectIdV1 dir = tree.id_of(source, "dir");
  ObjectIdV1 f1 = tree.id_of(source, "dir/f1");
  ObjectIdV1 f2 = tree.id_of(source, "dir/f2");

  Allocator allocator;
  constexpr uint32_t kRequest = 9;
  // The server sends parents first, as its breadth-first walk does.
  auto deliver = [&](uint32_t tag, std::initializer_list<ObjectIdV1> ids) {
    MessageMultiObjectV1_5* message = MessageMultiObjectV1_5::create(&allocator, 65536);
    message->tag = tag;
    for (const ObjectIdV1& id : ids) ASSERT_TRUE(MessageMultiObjectV1_5::add(message, id, source.object(id)));
    const auto* bytes = reinterpret_cast<const uint8_t*>(message);
    conn->on_message(conn->ws, reinterpret_cast<const Message*>(message), {Message::size_of(reinterpret_cast<const Message*>(message)), bytes});
  };
  auto stored = [&](const ObjectIdV1& id) {
    DriveDB::Txn txn = DriveDB::txn_begin(&a.db, DriveDB::Txn::READONLY);
    bool found = DriveDBDelegate(txn).object(id) != nullptr;
    DriveDB::txn_abort(&txn);
    return found;
  };
  auto start_pull = [&] {
    conn->set_status(Status::PULLING);
    conn->request_id = kRequest;
    conn->request_is_objects = true;
    conn->wanted_roots = {root};
  };

  // A pull that breaks off: what is complete below itself is stored, the
  // folder and the root that lack a file are not.
  start_pull();
  deliver(kRequest, {root, dir, f1});
  EXPECT_TRUE(stored(f1));
  EXPECT_FALSE(stored(dir));
  EXPECT_FALSE(stored(root));
  EXPECT_EQ(conn->received_objects.size(), 2u);
  MessageReqObjectsErrorV1_5 error{};
  Message::set_header(reinterpret_cast<Message*>(&error), Message::TYPE_REQ_OBJECTS_ERR, sizeof error);
  error.tag = kRequest | MessageWithTag::FLAG;
  conn->on_message(conn->ws, reinterpret_cast<const Message*>(&error), {sizeof error, reinterpret_cast<const uint8_t*>(&error)});
  EXPECT_EQ(conn->status, Status::IDLE);
  EXPECT_FALSE(stored(dir));
  EXPECT_FALSE(stored(root));

  // Again, whole: the last file completes the folder, which completes the
  // root; f1 is found stored already.
  start_pull();
  deliver(kRequest, {root, dir});
  EXPECT_FALSE(stored(dir));
  deliver(kRequest | MessageWithTag::FLAG, {f2});
  for (const ObjectIdV1& id : {root, dir, f1, f2}) EXPECT_TRUE(stored(id));
  EXPECT_TRUE(conn->received_objects.empty());

  // The reference rows are those of the source's tree.
  DriveDB::Txn txn = DriveDB::txn_begin(&a.db, DriveDB::Txn::READONLY);
  {
    DriveDBDelegate pulled(txn);
    for (const ObjectIdV1& id : {dir, f1, f2}) {
      Allocator lists;
      ConstArray<const ObjectIdV1*> refs = pulled.object_refs(&lists, id);
      ConstArray<const ObjectIdV1*> expected = source.object_refs(&lists, id);
      ASSERT_EQ(refs.size, expected.size);
      for (size_t i = 0; i < refs.size; ++i) EXPECT_TRUE(ObjectIdV1::equal(*refs[i], *expected[i]));
    }
  }
  DriveDB::txn_abort(&txn);
  DriveDB::txn_abort(&source_txn);
}

// Stores tree as the root of a new local head commit of client on parent;
// returns the commit's id.
ObjectIdV1 commit_tree(Client* client, const TreeFixture& tree, const ObjectIdV1& parent) {
  DriveDB::Txn txn = DriveDB::txn_begin(&client->db, DriveDB::Txn::READWRITE);
  DriveDBDelegate delegate(txn);
  ObjectIdV1 root = tree.store(delegate);
  Allocator allocator;
  ObjectBuilder builder(&allocator, Object::TYPE_COMMIT, false);
  builder.set_time_created(TreeFixture::kDefaultTime);
  std::string author = "alice@example.com";
  ConstArray<char> authors[] = {str(author)};
  builder.set_commit_authors(ConstArray<ConstArray<char>>{1, authors});
  builder.set_commit_root(root);
  builder.set_commit_parent(parent);
  const Object* commit = builder.finish();
  ObjectIdV1 commit_id = ObjectIdV1::from_hash(Object::compute_hash(commit));
  EXPECT_TRUE(delegate.put_object(commit_id, commit));
  const DriveState* record = DriveDB::lookup_drive(txn, client->drive, &allocator);
  EXPECT_NE(record, nullptr);
  if (record != nullptr) {
    EXPECT_TRUE(delegate.put_local_head(client->drive, commit_id, nullptr, record->root_ino));
  }
  EXPECT_TRUE(DriveDB::txn_commit(&txn));
  return commit_id;
}

// Room for entries in one multi-object message of a push.
constexpr uint64_t kMessageRoom = 1048576;

TEST_F(DriveSyncTest, ObjectTooLargeForAMessageIsPushedAloneAndArrivesIntact) {
  connect(&a);
  connect(&b);
  ASSERT_TRUE(both_settled());
  ObjectIdV1 initial = server->drives().head(kDrivePath);

  // A file whose extended attribute alone outgrows a message (a tree of
  // that size needs tens of thousands of entries, which the rebase on the
  // other client takes minutes to take in).
  TreeFixture tree;
  tree.file("big").xattr("big", "user.filler", std::string(kMessageRoom + 4096, 'x'));
  for (int i = 0; i < 20; ++i) tree.file("small/" + std::to_string(i));
  ObjectIdV1 commit_id = commit_tree(&a, tree, initial);
  ObjectIdV1 big_id{};
  uint32_t big_size = 0;
  {
    DriveDB::Txn txn = DriveDB::txn_begin(&a.db, DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    big_id = tree.id_of(delegate, "big");
    const Object* big = delegate.object(big_id);
    if (big != nullptr) big_size = record_header::size_of(big);
    DriveDB::txn_abort(&txn);
  }
  ASSERT_GT(big_size, kMessageRoom);

  std::vector<std::string> push_lines;
  ASSERT_TRUE(push_logged(commit_id, &push_lines));
  ASSERT_TRUE(both_settled());

  // The large object went out on its own, the rest in multi-object messages.
  Allocator text_allocator;
  std::string big_text = std::string(to_string_view(ObjectIdV1::to_string(&text_allocator, big_id)));
  int alone = 0;
  for (const std::string& line : push_lines) {
    if (line.rfind("send object ", 0) == 0) {
      ++alone;
      EXPECT_EQ(line.find("send object " + big_text + " ("), 0u) << line;
    }
  }
  EXPECT_EQ(alone, 1);

  // b has the object under its id, whole.
  EXPECT_TRUE(ObjectIdV1::equal(b.heads().local, commit_id));
  {
    DriveDB::Txn txn = DriveDB::txn_begin(&b.db, DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    const Object* received = delegate.object(big_id);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(record_header::size_of(received), big_size);
    EXPECT_TRUE(ObjectIdV1::equal(ObjectIdV1::from_hash(Object::compute_hash(received)), big_id));
    DriveDB::txn_abort(&txn);
  }
  EXPECT_EQ(b.names_in("small").size(), 20u);
  EXPECT_EQ(b.root_names(), (std::set<std::string>{"big", "small"}));
}

TEST_F(DriveSyncTest, PushWaitingOnTheSocketAndPullStoredInSmallBatchesKeepEveryObject) {
  // a waits for the socket to drain before each message after the first;
  // b stores what it pulls three objects per transaction.
  a.push_send_window_bytes = 0;
  b.pull_store_batch_objects = 3;
  connect(&a);
  connect(&b);
  ASSERT_TRUE(both_settled());
  ObjectIdV1 initial = server->drives().head(kDrivePath);

  // Files of about a third of a message each, so the push takes several
  // messages, and enough small ones in nested folders for many batches.
  TreeFixture tree;
  for (int i = 0; i < 8; ++i) {
    std::string path = "wide/" + std::to_string(i);
    tree.file(path).xattr(path, "user.filler", std::string(kMessageRoom / 3, static_cast<char>('a' + i)));
  }
  for (int i = 0; i < 30; ++i) tree.file("deep/d" + std::to_string(i % 3) + "/f" + std::to_string(i));
  ObjectIdV1 commit_id = commit_tree(&a, tree, initial);

  std::vector<std::string> push_lines;
  ASSERT_TRUE(push_logged(commit_id, &push_lines));
  ASSERT_TRUE(both_settled());
  int messages = 0;
  for (const std::string& line : push_lines) {
    if (line.rfind("send ", 0) == 0 && line.find(" objects (") != std::string::npos) ++messages;
  }
  EXPECT_GE(messages, 3);
  EXPECT_EQ(a.impl()->push_stream, nullptr);

  // b holds every object of the tree under its id.
  EXPECT_TRUE(ObjectIdV1::equal(b.heads().local, commit_id));
  DriveDB::Txn a_txn = DriveDB::txn_begin(&a.db, DriveDB::Txn::READONLY);
  DriveDB::Txn b_txn = DriveDB::txn_begin(&b.db, DriveDB::Txn::READONLY);
  {
    DriveDBDelegate a_delegate(a_txn);
    DriveDBDelegate b_delegate(b_txn);
    for (const std::string& path : tree.paths()) {
      ObjectIdV1 id = tree.id_of(a_delegate, path);
      const Object* received = b_delegate.object(id);
      ASSERT_NE(received, nullptr) << path;
      EXPECT_TRUE(ObjectIdV1::equal(ObjectIdV1::from_hash(Object::compute_hash(received)), id)) << path;
    }
  }
  DriveDB::txn_abort(&a_txn);
  DriveDB::txn_abort(&b_txn);
  EXPECT_EQ(b.names_in("wide").size(), 8u);
  EXPECT_EQ(b.names_in("deep").size(), 3u);
}

// Runs "cleanup run" on a client's database, as the daemon would run it
// beside the client's connection, just before the second message of
// objects of a pull is handled. The objects the pull had stored by then
// must all stay.
class CleanupBeforeSecondMessage final : public IMessageInterceptor {
 public:
  explicit CleanupBeforeSecondMessage(DriveDB* db, DriveConnection* connection) : db_(db), connection_(connection) {}

  bool handle_message(const Message* message) override {
    uint8_t type = Message::type_of(message);
    DriveConnectionImpl* impl = DriveConnectionImpl::from(connection_);
    if ((type != Message::TYPE_MULTI_OBJECT && type != Message::TYPE_OBJECT) || !impl->request_is_objects) return false;
    if (++messages != 2) return false;
    std::vector<ObjectIdV1> pulled(impl->pull_done.begin(), impl->pull_done.end());
    global::drive_connections[impl->drive_number] = connection_;
    {
      CommandRunner runner(db_);
      CommandRun run = runner.run({"cleanup", "run"});
      output = std::string(to_string_view(run.result.message));
    }
    global::drive_connections.erase(impl->drive_number);
    DriveDB::Txn txn = DriveDB::txn_begin(db_, DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    for (const ObjectIdV1& id : pulled) {
      ++stored_before;
      if (delegate.object(id) != nullptr) ++kept;
    }
    DriveDB::txn_abort(&txn);
    return false;
  }
  void handle_end() override {}

  int messages = 0;
  int stored_before = 0;
  int kept = 0;
  std::string output;

 private:
  DriveDB* db_;
  DriveConnection* connection_;
};

TEST_F(DriveSyncTest, CleanupDuringAPullKeepsWhatThePullStoredAndThePullReachesItsHead) {
  // b writes every object as soon as everything below it is there.
  b.pull_store_batch_objects = 1;
  connect(&a);
  connect(&b);
  ASSERT_TRUE(both_settled());
  ObjectIdV1 initial = server->drives().head(kDrivePath);

  // Files of a third of a message each: the first message of the answer
  // completes two folders, the second the rest and the root.
  TreeFixture tree;
  for (int i = 0; i < 4; ++i) {
    std::string path = "folder" + std::to_string(i) + "/file";
    tree.file(path).xattr(path, "user.filler", std::string(kMessageRoom / 3, static_cast<char>('a' + i)));
  }
  ObjectIdV1 commit_id = commit_tree(&a, tree, initial);

  CleanupBeforeSecondMessage cleanup(&b.db, b.connection);
  b.connection->attach_message_interceptor(&cleanup);
  std::vector<std::string> push_lines;
  ASSERT_TRUE(push_logged(commit_id, &push_lines));
  bool reached = pump_until([&] { return settled(&b); });
  b.connection->detach_message_interceptor(&cleanup);

  ASSERT_GE(cleanup.messages, 2) << "the answer came in one message";
  EXPECT_GT(cleanup.stored_before, 0);
  EXPECT_EQ(cleanup.kept, cleanup.stored_before) << cleanup.output;
  ASSERT_TRUE(reached) << b.impl()->last_error;
  EXPECT_TRUE(ObjectIdV1::equal(b.heads().local, commit_id));
  EXPECT_EQ(b.root_names(), (std::set<std::string>{"folder0", "folder1", "folder2", "folder3"}));
  EXPECT_EQ(b.names_in("folder1"), (std::set<std::string>{"file"}));
}

TEST_F(DriveSyncTest, AHeadWithMissingDescendantsPullsThemAgain) {
  connect(&a);
  connect(&b);
  ASSERT_TRUE(both_settled());
  ObjectIdV1 initial = server->drives().head(kDrivePath);
  TreeFixture tree;
  tree.file("kept/f").file("lost/f1").file("lost/deeper/f2");
  ObjectIdV1 commit_id = commit_tree(&a, tree, initial);
  std::vector<std::string> push_lines;
  ASSERT_TRUE(push_logged(commit_id, &push_lines));
  ASSERT_TRUE(both_settled());

  // b as a cleanup during its first pull left it: the head's root tree is
  // stored, a folder below it is not, and the local state is still to be
  // made from the remote head.
  disconnect(&b);
  {
    DriveDB::Txn txn = DriveDB::txn_begin(&b.db, DriveDB::Txn::READWRITE);
    DriveDBDelegate delegate(txn);
    for (const char* path : {"lost", "lost/deeper"}) {
      ObjectIdV1 id = tree.id_of(delegate, path);
      const Object* object = delegate.object(id);
      ASSERT_NE(object, nullptr) << path;
      std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(object),
                                reinterpret_cast<const uint8_t*>(object) + record_header::size_of(object));
      ASSERT_TRUE(delegate.del_object(id, reinterpret_cast<const Object*>(copy.data()))) << path;
    }
    Allocator allocator;
    const DriveState* record = DriveDB::lookup_drive(txn, b.drive, &allocator);
    ASSERT_NE(record, nullptr);
    DriveStateBuilder builder(&allocator);
    builder.set_local_head(OBJECT_NONE).set_root_ino(0).set_local_patch(nullptr).copy_rest_from(record);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }

  connect(&b);
  ASSERT_TRUE(pump_until([&] { return settled(&b); })) << b.impl()->last_error;
  EXPECT_TRUE(ObjectIdV1::equal(b.heads().local, commit_id));
  EXPECT_EQ(b.names_in("lost"), (std::set<std::string>{"deeper", "f1"}));
}

TEST_F(DriveSyncTest, AnnouncedHeadThatIsNotACommitIsNotUsed) {
  LogCapture log(spdlog::get("drive_conn"));
  connect(&a);
  ASSERT_TRUE(pump_until([&] { return settled(&a); }));
  DriveConnectionImpl* conn = a.impl();
  auto deliver = [&](const void* bytes) {
    const auto* message = static_cast<const Message*>(bytes);
    conn->on_message(conn->ws, message, {Message::size_of(message), static_cast<const uint8_t*>(bytes)});
  };
  auto announce = [&](const ObjectIdV1& id) {
    MessageHead head{};
    Message::set_header(reinterpret_cast<Message*>(&head), Message::TYPE_HEAD, sizeof head);
    head.head = id;
    deliver(&head);
  };
  DriveHeads before = a.heads();
  ObjectIdV1 root_tree{};
  {
    DriveDB::Txn txn = DriveDB::txn_begin(&a.db, DriveDB::Txn::READONLY);
    DriveDBDelegate delegate(txn);
    const Object* head = delegate.object(before.local);
    ASSERT_NE(head, nullptr);
    root_tree = static_cast<const ObjectCommit*>(head)->root;
    DriveDB::txn_abort(&txn);
  }

  // A stored object that is a tree: the drive stays where it is.
  announce(root_tree);
  EXPECT_EQ(conn->status, Status::IDLE);
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, before.local));
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().remote, before.remote));
  // And keeps syncing: a later change is pushed and the server's next head
  // is taken.
  a.mkdir("after");
  commit(&a);
  ASSERT_TRUE(pump_until([&] { return settled(&a) && !ObjectIdV1::equal(a.heads().local, before.local); }));
  EXPECT_EQ(a.root_names().count("after"), 1u);
  before = a.heads();

  // An unknown head the server has no commits for: its empty answer ends
  // the pull, and the drive waits for the next head.
  ObjectIdV1 unknown{};
  unknown.bytes[0] = 0x5A;
  announce(unknown);
  ASSERT_EQ(conn->status, Status::PULLING);
  ASSERT_TRUE(pump_until([&] { return conn->status == Status::IDLE; }));
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, before.local));
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().remote, before.remote));

  // An unknown head whose commit pull brings a tree instead of a commit:
  // the pull ends in an error and nothing of it is stored.
  Allocator allocator;
  ObjectBuilder builder(&allocator, Object::TYPE_TREE_NODE, false);
  builder.set_time_created(12345);
  const Object* stray = builder.finish();
  ObjectIdV1 stray_id = ObjectIdV1::from_hash(Object::compute_hash(stray));
  add_fault({{"route", "ws_req_commits"}, {"action", "ignore"}});
  announce(stray_id);
  ASSERT_EQ(conn->status, Status::PULLING);
  ASSERT_FALSE(conn->request_is_objects);
  MessageMultiObjectV1_5* reply = MessageMultiObjectV1_5::create(&allocator, 4096);
  reply->tag = conn->request_id | MessageWithTag::FLAG;
  ASSERT_TRUE(MessageMultiObjectV1_5::add(reply, stray_id, stray));
  deliver(reply);
  EXPECT_EQ(conn->status, Status::ERROR_FATAL);
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, before.local));
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().remote, before.remote));
  DriveDB::Txn txn = DriveDB::txn_begin(&a.db, DriveDB::Txn::READONLY);
  DriveDBDelegate delegate(txn);
  EXPECT_EQ(delegate.object(stray_id), nullptr);
  DriveDB::txn_abort(&txn);
}

TEST_F(DriveSyncTest, AHeadAnnouncedWhileACommitsPullRunsIsPulledWhenItEnds) {
  connect(&a);
  ASSERT_TRUE(pump_until([&] { return settled(&a); }));
  DriveConnectionImpl* conn = a.impl();
  auto announce = [&](const ObjectIdV1& id) {
    MessageHead head{};
    Message::set_header(reinterpret_cast<Message*>(&head), Message::TYPE_HEAD, sizeof head);
    head.head = id;
    conn->on_message(conn->ws, reinterpret_cast<const Message*>(&head),
                     {sizeof head, reinterpret_cast<const uint8_t*>(&head)});
  };
  // Two commits another client pushed one after the other; the server's
  // store takes them without announcing, the test announces them.
  const ObjectIdV1 start = server->drives().head(kDrivePath);
  auto start_commit = server->drives().object(kDrivePath, start);
  ASSERT_TRUE(start_commit);
  const ObjectIdV1 root = static_cast<const ObjectCommit*>(start_commit->get())->root;
  test_server_e2e::OwnedObject first = test_server_e2e::make_commit(root, start, 1'000'001);
  test_server_e2e::OwnedObject second = test_server_e2e::make_commit(root, first.id, 1'000'002);
  for (const auto* commit : {&first, &second}) {
    ASSERT_TRUE(server->drives().put_object(kDrivePath, commit->id, commit->get()));
  }
  ASSERT_EQ(server->drives().set_head(kDrivePath, second.id), test_server::SetHeadResult::OK);

  // The second head arrives before the answer to the pull of the first:
  // when that pull ends the second is pulled, though nothing announces it
  // again.
  announce(first.id);
  ASSERT_EQ(conn->status, Status::PULLING);
  announce(second.id);
  EXPECT_TRUE(pump_until([&] { return settled(&a); }));
  EXPECT_TRUE(ObjectIdV1::equal(a.heads().local, second.id));
}

TEST_F(DriveSyncTest, SubdriveTokenResetsTheDriveAndKeepsTheChangesInsideIt) {
  connect(&a);
  connect(&b);
  ASSERT_TRUE(both_settled());
  a.mkdir("docs/old");
  a.mkdir("other/old");
  commit(&a);
  ASSERT_TRUE(pump_until([&] { return b.root_names().count("other") == 1; }));
  ASSERT_TRUE(both_settled());
  nlohmann::json docs_only = nlohmann::json::array({"docs"});

  // Offline, b changes inside and outside "docs", then comes back with a
  // token for "docs" only.
  disconnect(&b);
  b.mkdir("docs/inside");
  b.mkdir("other/outside");
  store_client_token(&b, &docs_only);
  {
    LogCapture log(spdlog::get("drive_conn"));
    connect(&b);
    ASSERT_TRUE(pump_until([&] {
      return b.connection->status() == Status::IDLE &&
             logged(log, "recovered local changes after subdrive spec change");
    }));
    EXPECT_TRUE(logged(log, "subdrive spec has changed, attempting reset"));
    EXPECT_FALSE(logged(log, "discarded local patch, no operations valid under new subdrive spec"));
  }
  std::vector<unsigned char> spec = stored_subdrive_spec(&b);
  ASSERT_GE(spec.size(), SubdriveSpec::FIXED_SIZE);
  EXPECT_EQ(spec, b.impl()->subdrive_spec);
  EXPECT_TRUE(b.heads().has_patch);

  // Only the change inside is pushed; the full drive keeps what lies
  // outside.
  commit(&b);
  ASSERT_TRUE(pump_until([&] { return a.names_in("docs").count("inside") == 1; }));
  ASSERT_TRUE(both_settled());
  EXPECT_EQ(a.names_in("docs"), (std::set<std::string>{"inside", "old"}));
  EXPECT_EQ(a.names_in("other"), (std::set<std::string>{"old"}));
  EXPECT_EQ(a.root_names(), (std::set<std::string>{"docs", "other"}));

  // Back to the whole drive: the stored path set goes.
  {
    LogCapture log(spdlog::get("drive_conn"));
    reconnect(&b, nullptr);
    ASSERT_TRUE(pump_until([&] { return settled(&b) && logged(log, "subdrive spec removed, continuing as root"); }));
    EXPECT_TRUE(stored_subdrive_spec(&b).empty());
  }

  // Changes that lie wholly outside a new path set are dropped, with a
  // warning.
  disconnect(&b);
  b.mkdir("other/outside-again");
  store_client_token(&b, &docs_only);
  {
    LogCapture log(spdlog::get("drive_conn"));
    connect(&b);
    ASSERT_TRUE(pump_until([&] {
      return b.connection->status() == Status::IDLE &&
             logged(log, "discarded local patch, no operations valid under new subdrive spec");
    }));
    EXPECT_FALSE(b.heads().has_patch);
  }
  EXPECT_TRUE(ObjectIdV1::equal(b.heads().local, server_head_for(&b)));
  EXPECT_EQ(b.root_names(), (std::set<std::string>{"docs"}));
}

// A full-drive client (a) and a client whose token names "shared" only
// (b), on a drive that holds shared/base and outside/base.
class SubdriveSyncTest : public DriveSyncTest {
 protected:
  void start_with_shared_only() {
    connect(&a);
    ASSERT_TRUE(pump_until([&] { return settled(&a); }));
    a.mkdir("shared/base");
    a.mkdir("outside/base");
    commit(&a);
    ASSERT_TRUE(pump_until([&] { return settled(&a) && a.root_names().size() == 2; }));
    nlohmann::json shared_only = nlohmann::json::array({"shared"});
    store_client_token(&b, &shared_only);
    connect(&b);
    ASSERT_TRUE(both_settled());
    // The drive was created from the cut head: its path set is stored at
    // once, so no later sync takes the paths for changed and resets it.
    EXPECT_EQ(stored_subdrive_spec(&b), b.impl()->subdrive_spec);
  }
};

TEST_F(SubdriveSyncTest, SubdriveClientSeesOnlyItsPathsAndChangesTravelBothWays) {
  ASSERT_NO_FATAL_FAILURE(start_with_shared_only());
  EXPECT_EQ(b.root_names(), (std::set<std::string>{"shared"}));
  EXPECT_EQ(b.names_in("shared"), (std::set<std::string>{"base"}));
  EXPECT_FALSE(ObjectIdV1::equal(b.heads().local, server->drives().head(kDrivePath)));

  // Of a's changes inside and outside "shared", only the inside one
  // reaches b.
  a.mkdir("shared/inside");
  a.mkdir("outside-new");
  commit(&a);
  ASSERT_TRUE(pump_until([&] { return b.names_in("shared").count("inside") == 1; }));
  ASSERT_TRUE(both_settled());
  EXPECT_EQ(b.root_names(), (std::set<std::string>{"shared"}));

  // b's change inside reaches a at the same path; what lies outside stays.
  // b's head is what it pushed: no reset follows.
  LogCapture log(spdlog::get("drive_conn"));
  b.mkdir("shared/from-sub");
  commit(&b);
  ASSERT_TRUE(pump_until([&] { return a.names_in("shared").count("from-sub") == 1; }));
  ASSERT_TRUE(both_settled());
  EXPECT_EQ(a.names_in("shared"), (std::set<std::string>{"base", "from-sub", "inside"}));
  EXPECT_EQ(a.root_names(), (std::set<std::string>{"outside", "outside-new", "shared"}));
  EXPECT_EQ(a.names_in("outside"), (std::set<std::string>{"base"}));
  EXPECT_EQ(b.names_in("shared"), a.names_in("shared"));
  EXPECT_EQ(b.root_names(), (std::set<std::string>{"shared"}));
  EXPECT_FALSE(logged(log, "history on server and client are disjointed, attempting reset"));

  // Both again, one after the other: the histories stay in step.
  a.mkdir("shared/inside-2");
  commit(&a);
  ASSERT_TRUE(pump_until([&] { return b.names_in("shared").count("inside-2") == 1; }));
  ASSERT_TRUE(both_settled());
  b.mkdir("shared/from-sub-2");
  commit(&b);
  ASSERT_TRUE(pump_until([&] { return a.names_in("shared").count("from-sub-2") == 1; }));
  ASSERT_TRUE(both_settled());
  EXPECT_EQ(b.names_in("shared"), a.names_in("shared"));
  EXPECT_FALSE(logged(log, "history on server and client are disjointed, attempting reset"));
}

bool server_logged(const LogCapture& log, const std::string& text) {
  for (const std::string& line : log.messages()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(SubdriveSyncTest, PushOutsideThePathsIsRefusedAndTheDriveStaysUnchanged) {
  ASSERT_NO_FATAL_FAILURE(start_with_shared_only());
  ObjectIdV1 before = server->drives().head(kDrivePath);
  ObjectIdV1 view_before = server_head_for(&b);
  LogCapture log(spdlog::get("test_server"));

  // b's model stores a new top-level folder (a mount would refuse it
  // before that); the server must refuse the push.
  b.mkdir("x");
  commit(&b);
  ASSERT_TRUE(pump_until([&] { return server_logged(log, "push outside the token's paths refused"); }));
  EXPECT_TRUE(server_logged(log, "push outside the token's paths refused: the folder \"/\" changed"));
  ASSERT_TRUE(pump_until([&] { return b.connection->status() == Status::IDLE; }));
  EXPECT_TRUE(ObjectIdV1::equal(server->drives().head(kDrivePath), before));
  EXPECT_TRUE(ObjectIdV1::equal(server_head_for(&b), view_before));
  EXPECT_TRUE(settled(&a));
  EXPECT_EQ(a.root_names(), (std::set<std::string>{"outside", "shared"}));
}

}  // namespace
}  // namespace drive_test
