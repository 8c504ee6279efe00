/*
 * Drives the init, config, config:drive and query commands in this process and checks their exit
 * codes, printed reports and the state they leave in the database. A fixture creates a database in
 * a scratch directory by running init itself, then opens it, and every later command of the test
 * works on that one open database. What a command wrote is mostly read back from its text report
 * through small regex helpers, so the tests depend on the report's row layout. Change counters see
 * only what happens after they are constructed, which is why they are built after the setup
 * commands.
 */
#include "vemrafs/commands/command_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "abstract/crypto/machine_key.h"
#include "abstract/model/file_tree_ops.h"
#include "abstract/types/path.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_state_builder.h"
#include "common/db/token_rows.h"
#include "common/event_emitter.h"
#include "common/os/machine.h"
#include "support/file_contents.h"
#include "support/recording_mount_driver.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/command_runner.h"
#include "vemrafs/commands/config_changes.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/global.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The pattern has to match a whole line, not a part of it, so patterns here start with " +" for
// the indentation and end with ".*" when further columns follow. Each match adds true, that is 1,
// to the count.
int count_lines(const std::string& text, const std::string& pattern) {
  std::regex line(pattern);
  int n = 0;
  std::istringstream lines(text);
  std::string each;
  while (std::getline(lines, each)) n += std::regex_match(each, line);
  return n;
}

// The value of a report row ("    name   value"), or "" when missing.
std::string row_value(const std::string& report, const std::string& name) {
  // The pattern begins with a newline, so a row on the very first line of the report is not found,
  // and of several rows with the same name the first one wins. With "\n    db_version   0.4.8" and
  // the name db_version the result is "0.4.8". The name goes into the regex unescaped, so it must
  // hold no special characters.
  std::smatch found;
  if (!std::regex_search(report, found, std::regex("\n +" + name + " +([^\n]*)"))) return "";
  // The match only points into the report; the conversion to std::string makes the copy that the
  // caller keeps.
  return found[1];
}

std::string command_config_read_file(const std::string& path) {
  return file_contents(path);
}

class ConfigTest : public ::testing::Test {
 protected:
  // The token is process-wide state that config --token sets, so it is dropped after each test to
  // keep it from reaching the next one.
  void TearDown() override { global::access_token.reset(); }

  std::string db_dir() const { return directory_.file("db"); }

  // init -d <db dir>, and the database opened for the other commands.
  void init_database(std::vector<std::string> extra = {}) {
    // No database is open yet, hence the null pointer. The extra words follow the directory, so
    // {"--seed", "abc"} gives init -d <dir> --seed abc.
    CommandRunner runner(nullptr);
    std::vector<std::string> args{"init", "-d", db_dir()};
    args.insert(args.end(), extra.begin(), extra.end());
    CommandRun run = runner.run(args);
    ASSERT_EQ(run.exit_code, 0) << run.error << run.output;
    ASSERT_EQ(global::db, nullptr) << "init closes the database it created";
    init_output_ = run.output;
    // OSPath is built from a pointer and a length, so the string needs a name that keeps it alive
    // through the open call; db_dir() itself returns a temporary.
    std::string path = db_dir();
    ASSERT_EQ(DriveDB::open(OSPath{path.size(), path.data()}, DriveDB::OPEN_KIND_DEFAULT, &db_), GenericDB::SUCCESS);
    // Reached only after a successful open. A failed ASSERT above leaves this function early, and
    // the destructor then has nothing to close.
    opened_ = true;
  }
  // The body runs before the members are destroyed, so the database is closed while directory_,
  // where its files are, still exists.
  ~ConfigTest() override {
    if (opened_) GenericDB::close(&db_);
  }

  // Reads the id in a transaction of its own, so it sees what the commands have committed. The
  // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value; if the lookup fails, the test is marked failed and the initial id is returned.
  Hash stored_machine_id() {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
    Hash id{};
    EXPECT_TRUE(DriveDB::get_machine_id(txn, &id));
    DriveDB::txn_abort(&txn);
    return id;
  }

  ScratchDirectory directory_;
  DriveDB db_{};
  bool opened_ = false;
  // The report init printed, kept because init runs inside the helper and its CommandRun is gone
  // afterwards.
  std::string init_output_;
};

TEST_F(ConfigTest, InitCreatesTheDatabaseOnce) {
  init_database();
  EXPECT_EQ(row_value(init_output_, "db_version"), "0.4.8") << init_output_;
  EXPECT_TRUE(std::regex_match(row_value(init_output_, "machine_id"), std::regex("[0-9a-f]{64}"))) << init_output_;
  EXPECT_EQ(row_value(init_output_, "next_ino"), "1");
  EXPECT_TRUE(contains(init_output_, "(database contains no drives)"));
  EXPECT_TRUE(contains(init_output_, "(database contains no tokens)"));

  // The raw bytes of the data file are compared before and after, which shows that the refused
  // second init wrote nothing at all, not merely that the report looks the same.
  std::string before = command_config_read_file(db_dir() + "/data.mdb");
  CommandRunner runner(nullptr);
  CommandRun again = runner.run({"init", "-d", db_dir()});
  // The existing database is noticed when the command runs, not while its arguments are prepared:
  // prepare succeeds, asks for no transaction or daemon (bits 0), and the run then ends with exit
  // code 1.
  ASSERT_TRUE(again.prepared) << again.error;
  EXPECT_EQ(again.bits, 0);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.output, "Database at path " + db_dir() + " already exists\n\n");
  EXPECT_EQ(command_config_read_file(db_dir() + "/data.mdb"), before);
}

TEST_F(ConfigTest, InitStoresTheIdOfTheGivenSeed) {
  init_database({"--seed", "abc"});
  const std::string seed = "abc";
  // The id depends on the seed and on the fingerprint of the machine running the test, so the
  // expected value is computed here and cannot be a constant. The length 3 covers "abc" without
  // its terminating zero.
  Hash expected = compute_machine_id({3, reinterpret_cast<const unsigned char*>(seed.data())}, get_machine_fingerprint());
  EXPECT_TRUE(Hash::equal(stored_machine_id(), expected));
}

TEST_F(ConfigTest, ConfigKeepsTheSeedAndRewritesTheSameId) {
  init_database();
  Hash id = stored_machine_id();
  ConfigChanges changes;
  CommandRunner runner(&db_);
  CommandRun run = runner.run({"config"});
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.bits, ICommand::NEEDS_WRITE_TXN);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // A config without options still commits and announces one change, although the id it writes
  // equals the stored one.
  EXPECT_EQ(changes.count, 1);
  EXPECT_TRUE(Hash::equal(stored_machine_id(), id));
  EXPECT_TRUE(contains(run.output, "GLOBALS")) << run.output;

  run = runner.run({"config", "--host", directory_.file("missing")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output, "Host executable path provided doesn't exist\n\n");
  EXPECT_EQ(changes.count, 1) << "nothing committed";

  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // written and closed before the next command looks for it.
  std::ofstream(directory_.file("host")) << "#!/bin/sh\n";
  run = runner.run({"config", "--host", directory_.file("host")});
  EXPECT_EQ(row_value(run.output, "host_executable"), directory_.file("host")) << run.output;
}

TEST_F(ConfigTest, DeleteTokens) {
  init_database();
  {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    Allocator allocator;
    for (auto [type, uri] : {std::pair{"drive", "https://h"}, {"vemra-auth:access", "https://h"}, {"drive", "https://o"}}) {
      TokenBuilder token(&allocator);
      token.set_type(str(type));
      token.set_uri(str(uri));
      token.set_value_plain(str("v"));
      ASSERT_TRUE(TokenRows::insert(txn, token.finish()));
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  CommandRunner runner(&db_);
  CommandRun run = runner.run({"config", "--delete-token", "https://h"});
  ASSERT_EQ(run.exit_code, 0) << run.error << run.output;
  EXPECT_EQ(count_lines(run.output, " +(drive|vemra-auth:access) +https://h .*"), 1) << run.output;
  EXPECT_EQ(count_lines(run.output, " +drive +https://o .*"), 1) << run.output;

  run = runner.run({"config", "--delete-all-tokens"});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_TRUE(contains(run.output, "(database contains no tokens)")) << run.output;
}

// --token sets the daemon's token: the command line without a daemon
// refuses it before anything runs (NEEDS_INSTANCE); here it runs as the
// daemon runs it.
TEST_F(ConfigTest, TokenOfTheDaemon) {
  init_database();
  CommandRunner runner(&db_);
  // The trailing 7 is a connection id, which makes this run count as a remote call inside the
  // daemon.
  CommandRun run = runner.run({"config", "--token", "https://auth", "the-secret-value"}, 7);
  ASSERT_TRUE(run.prepared) << run.error;
  EXPECT_EQ(run.bits, ICommand::NEEDS_INSTANCE | ICommand::NEEDS_WRITE_TXN);
  ASSERT_NE(global::access_token, nullptr);
  EXPECT_EQ(global::access_token->value, "the-secret-value");
  EXPECT_EQ(global::access_token->type, "vemra-auth:access");
  ASSERT_TRUE(run.result.binary);
  // Built from pointer and size because the record is binary and may contain zero bytes, at which
  // a C string would end and hide the rest from the searches below.
  std::string record(run.result.message.data, run.result.message.size);
  EXPECT_TRUE(contains(record, "https://auth"));
  EXPECT_FALSE(contains(record, "the-secret-value")) << "the value stays in the daemon";
  EXPECT_EQ(count_lines(run.output, " +vemra-auth:access +https://auth +unknown +unknown"), 1) << run.output;
  EXPECT_FALSE(contains(run.output, "the-secret-value"));
}

// Starts each test with an initialised database without drives. Its helpers put a drive into
// states that the tests need beyond what config:drive produces: a pending local patch, or a local
// head the server already has.
class ConfigDriveTest : public ConfigTest {
 protected:
  void SetUp() override { init_database(); }

  // Makes a new runner for each command, so only the database carries state from one command to
  // the next. The default connection id of -1 means a command line run; tests pass another value
  // to run as the daemon does.
  CommandRun run(const std::vector<std::string>& args, int32_t connection_id = -1) {
    CommandRunner runner(&db_);
    return runner.run(args, connection_id);
  }
  // The query report without arguments covers the globals and each drive, so comparing two of
  // these strings shows whether a command changed anything visible.
  std::string report() { return run({"query"}).output; }

  void add_local_patch(uint32_t drive) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    {
      // The inner block ends before the commit, so the delegate is destroyed while its transaction
      // is still open.
      DriveDBDelegate delegate(txn);
      Allocator allocator;
      Patch patch;
      ASSERT_EQ(file_tree_op_mkdir_recursive(delegate, &allocator, drive, Hash{},
                                             Path::from_c_string(&allocator, "folder", '/'), &patch),
                ModelResult::SUCCESS);
    }
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
  // Marks the drive's local head as acknowledged by the server.
  void acknowledge(uint32_t drive) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
    Allocator allocator;
    const DriveState* state = DriveDB::lookup_drive(txn, drive, &allocator);
    ASSERT_NE(state, nullptr);
    DriveStateBuilder builder(&allocator);
    // Only the remote head is replaced, by the local head; the other fields keep their stored
    // values. With both heads equal, the drive no longer counts as ahead of the server.
    builder.set_remote_head(state->local_head).copy_rest_from(state);
    ASSERT_TRUE(DriveDB::insert_drive(txn, builder.finish()));
    ASSERT_TRUE(DriveDB::txn_commit(&txn));
  }
};

TEST_F(ConfigDriveTest, CreateWithAFirstCommit) {
  ConfigChanges changes;
  CommandRun created = run({"config:drive", "3", "--create", "--remote", "https://h/x", "--empty"});
  ASSERT_TRUE(created.prepared) << created.error;
  EXPECT_EQ(created.bits, ICommand::NEEDS_WRITE_TXN);
  ASSERT_EQ(created.exit_code, 0) << created.output;
  EXPECT_EQ(changes.count, 1);
  const std::string& out = created.output;
  EXPECT_TRUE(contains(out, "\nDRIVE 3\n")) << out;
  EXPECT_EQ(row_value(out, "remote_uri"), "https://h/x");
  EXPECT_EQ(row_value(out, "user"), DEFAULT_USER_MAILBOX);
  EXPECT_TRUE(std::regex_match(row_value(out, "local_head"), std::regex("[0-9a-f]{64}"))) << out;
  EXPECT_NE(row_value(out, "root_ino"), "0");
  EXPECT_EQ(row_value(out, "num_blobs"), "0");

  // The root inode number is taken from the report just printed, so this also shows that the
  // number in the report can be used to look the directory up.
  CommandRun root = run({"query", "--inode", row_value(out, "root_ino")});
  EXPECT_EQ(count_lines(root.output, " +\\[[0-9A-F]{4}\\] +hello_vemrafs\\.txt +[0-9]{4,}"), 1) << root.output;
  EXPECT_EQ(count_lines(root.output, " +\\[[0-9A-F]{4}\\] +\\.fseventsd +[0-9]{4,}"), 1) << root.output;

  // The commit's author is the drive's user.
  CommandRun commit = run({"query", "--object", row_value(out, "local_head")});
  // rfind with position 0 can only match at the start, so this checks that the text begins with
  // "COMMIT <- ". The parent of 64 zeros below marks a first commit, which has no predecessor.
  EXPECT_EQ(commit.output.rfind("COMMIT <- ", 0), 0u) << commit.output;
  EXPECT_EQ(row_value(commit.output, "parent"), std::string(64, '0'));

  CommandRun again = run({"config:drive", "3", "--create", "--remote", "https://h/x"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.output, "Drive already exists\n\n");
}

TEST_F(ConfigDriveTest, ChangeOnlyTheUser) {
  ASSERT_EQ(run({"config:drive", "3", "--create", "--remote", "https://h/x", "--empty"}).exit_code, 0);
  std::string before = report();
  CommandRun changed = run({"config:drive", "3", "--user", "A <a@b.c>"});
  ASSERT_EQ(changed.exit_code, 0) << changed.error << changed.output;
  EXPECT_EQ(row_value(changed.output, "user"), "A <a@b.c>");
  // row_value() takes the first matching row of a report, which is the right one here because
  // drive 3 is the only drive in the database.
  for (const char* row : {"remote_uri", "local_head", "remote_head", "local_patch", "root_ino"}) {
    EXPECT_EQ(row_value(changed.output, row), row_value(before, row)) << row;
  }
  CommandRun missing = run({"config:drive", "4", "--user", "A <a@b.c>"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.output, "Drive doesn't exist, add the --create option to create it.\n\n");
}

TEST_F(ConfigDriveTest, EmptyIsRefusedWhereLocalChangesWouldBeLost) {
  const std::string refusal = "Drive has local changes that are not on the server; --empty would discard them\n\n";
  ASSERT_EQ(run({"config:drive", "3", "--create", "--remote", "https://h/x", "--empty"}).exit_code, 0);

  // The first commit is not on the server yet: the local head is ahead.
  std::string before = report();
  // Constructed after the create, which counts as a change itself, so the count stays 0 only if
  // the refused command announces nothing.
  ConfigChanges changes;
  // The new remote uri comes along so that the report comparison below can show that it is dropped
  // too, together with the refused --empty.
  CommandRun ahead = run({"config:drive", "3", "--empty", "--remote", "https://h/y"});
  EXPECT_EQ(ahead.exit_code, 1);
  EXPECT_EQ(ahead.output, refusal);
  EXPECT_EQ(report(), before) << "the whole transaction is aborted";
  EXPECT_EQ(changes.count, 0);

  // Acknowledged, but with a local patch.
  acknowledge(3);
  // The heads are equal after acknowledge(), so the patch alone has to cause the next refusal.
  // Both helpers change the report, which is why the snapshot is taken again afterwards.
  add_local_patch(3);
  before = report();
  EXPECT_NE(row_value(before, "local_patch"), "null (clean)");
  CommandRun dirty = run({"config:drive", "3", "--empty", "--user", "B <b@b.c>"});
  EXPECT_EQ(dirty.exit_code, 1);
  EXPECT_EQ(dirty.output, refusal);
  EXPECT_EQ(report(), before);

  // Nothing to lose: a drive created without --empty, and a drive whose
  // local head is on the server.
  ASSERT_EQ(run({"config:drive", "4", "--create", "--remote", "https://h/z"}).exit_code, 0);
  CommandRun plain = run({"config:drive", "4", "--empty"});
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  // The --empty just above gave drive 4 a commit that the server does not have. Without this step
  // the next --empty would be refused, as it was for drive 3.
  acknowledge(4);
  EXPECT_EQ(run({"config:drive", "4", "--empty"}).exit_code, 0);
}

TEST_F(ConfigDriveTest, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"config:drive", "0"}, "Requires argument <drive number>"},
      {{"config:drive"}, "Requires argument <drive number>"},
      {{"config:drive", "3", "--delete", "--create"}, "Unused option: '--create'"},
      {{"config:drive", "3", "--create", "--remote", "https://h"}, "Invalid remote uri. Must have a pathname"},
      {{"config:drive", "3", "--create", "--remote", "https://h/"}, "Invalid remote uri. Must have a pathname"},
  };
  for (const Case& c : cases) {
    CommandRun refused = run(c.args);
    // These are turned down while the arguments are prepared, so the message is in error and the
    // command itself does not run.
    EXPECT_FALSE(refused.prepared) << c.error;
    EXPECT_EQ(refused.error, c.error);
  }
}

TEST_F(ConfigDriveTest, Delete) {
  ASSERT_EQ(run({"config:drive", "3", "--create", "--remote", "https://h/x"}).exit_code, 0);
  ASSERT_EQ(run({"config:drive", "4", "--create", "--remote", "https://h/y"}).exit_code, 0);
  ConfigChanges changes;
  CommandRun deleted = run({"config:drive", "3", "--delete"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.output;
  // What it did, not the report of the drives left.
  EXPECT_EQ(deleted.output, "Drive 3 deleted\n\n");
  EXPECT_FALSE(contains(report(), "\nDRIVE 3\n"));
  EXPECT_TRUE(contains(report(), "\nDRIVE 4\n"));
  EXPECT_EQ(changes.count, 0) << "no event after a delete";

  CommandRun missing = run({"config:drive", "3", "--delete"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.output, "Drive doesn't exist\n\n");
}

// In the daemon: a mounted drive stays; a deleted drive's connection is
// closed and, once back at INITIAL, destroyed.
TEST_F(ConfigDriveTest, DeleteInTheDaemon) {
  ASSERT_EQ(run({"config:drive", "3", "--create", "--remote", "https://h/x"}).exit_code, 0);
  install_recording_mount_driver();
  ASSERT_NE(mount_with_recording_driver(3), nullptr);
  CommandRun mounted = run({"config:drive", "3", "--delete"}, 7);
  // Ends the mounted state, so the second delete below meets a drive that is no longer mounted.
  // The outcome of the first delete is already held in mounted.
  remove_recording_mount_driver();
  EXPECT_EQ(mounted.exit_code, 1);
  EXPECT_EQ(mounted.output, "Can't delete the drive: it's currently mounted.\n\n");
  EXPECT_TRUE(contains(report(), "\nDRIVE 3\n"));

  DriveDB* saved = global::db;
  // DriveConnection::init() takes only the drive number, so the global points at the test's
  // database just while the connection is made. The commands get their database from the runner
  // and do not need it.
  global::db = &db_;
  global::drive_connections[3] = DriveConnection::init(3);
  global::db = saved;
  CommandRun deleted = run({"config:drive", "3", "--delete"}, 7);
  EXPECT_EQ(deleted.exit_code, 0) << deleted.output;
  EXPECT_EQ(global::drive_connections.count(3), 0u) << "a connection at INITIAL is destroyed at once";
}

}  // namespace
