// The built program's command line: usage, refusals, where commands run
// (here, with or without a database, or forwarded to a daemon that the test
// plays with a scripted IPC server), and the migrate and raw:token commands.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "abstract/crypto/machine_key.h"
#include "abstract/types/token.h"
#include "common/db/drive_db.h"
#include "common/db/token_rows.h"
#include "common/os/file_lock.h"
#include "common/os/machine.h"
#include "support/database_edit.h"
#include "support/main_loop_pump.h"
#include "support/program_run.h"
#include "support/scratch_directory.h"
#include "support/scripted_ipc_server.h"

namespace {

constexpr char PROGRAM[] = VEMRAFS_PROGRAM;
constexpr char REMOTE[] = "http://drives.test/team/one";

// Stores a drive token for uri, encrypted under key, or in plain form when key is null. The
// builder's allocator lives until the insert is done.
void add_token(DriveDB::Txn txn, const char* uri, const char* value, const Hash* key) {
  Allocator allocator;
  TokenBuilder builder(&allocator);
  builder.set_type(str(Auth::DRIVE_TOKEN_TYPE));
  builder.set_uri(str(uri));
  if (key) {
    builder.set_value_encrypted(*key, str(value));
  } else {
    builder.set_value_plain(str(value));
  }
  ASSERT_TRUE(TokenRows::insert(txn, builder.finish()));
}

// Reads the remote straight from the database, not through the program. "(none)" stands for a
// missing drive record, so it stays distinct from a record whose remote is empty, which gives an
// empty string.
std::string drive_remote(const std::string& directory, uint32_t number) {
  std::string remote = "(none)";
  read_database(directory, [&](DriveDB::Txn txn) {
    Allocator allocator;
    const DriveState* drive = DriveDB::lookup_drive(txn, number, &allocator);
    if (drive) remote = std::string(to_string_view(drive->remote_uri.get()));
  });
  return remote;
}

class ProgramTest : public ::testing::Test {
 protected:
  // argv0 changes the name the program sees itself called by, while PROGRAM stays the file that is
  // run; tests that check printed command names set it.
  ProgramResult vemrafs(std::vector<std::string> args, std::string argv0 = {}) {
    ProgramRun run;
    run.program = PROGRAM;
    run.args = std::move(args);
    run.directory = scratch_.path();
    run.argv0 = std::move(argv0);
    // Log lines go to standard error and the log file: standard output
    // holds the texts under test alone, even at the most detailed level.
    run.environment = {"SPDLOG_LEVEL=trace"};
    return run_program(run);
  }
  // An initialised database (machine seed and id) in a directory of the
  // scratch space; returns its path.
  std::string initialised_database(const std::string& name = "db") {
    std::string directory = scratch_.file(name);
    ProgramResult init = vemrafs({"init", "-d", directory});
    EXPECT_EQ(init.exit_code, 0) << init.out;
    return directory;
  }
  void store_address(const std::string& directory, uint16_t port) {
    // Makes the database point at a daemon on this port. The subprotocol name matters: with
    // "vemrafs-v1.5" in its place a daemon command stops with "wrong subprotocol".
    with_database(directory, [&](DriveDB::Txn txn) {
      ASSERT_TRUE(DriveDB::set_ipc_address(txn, port, str("vemrafs-host-v1")));
    });
  }

  ScratchDirectory scratch_;
};

TEST_F(ProgramTest, NoArgumentsPrintUsageAndHelp) {
  // The directory part of argv0 must not show up in the usage text, which says plain "vemrafs".
  ProgramResult result = vemrafs({}, "/opt/somewhere/vemrafs");
  EXPECT_EQ(result.exit_code, 1);
  const std::string usage = "usage: vemrafs <command> [-d <database>] [<args>]\n\ncommands:\n";
  EXPECT_EQ(result.out.substr(0, usage.size()), usage);
  // One line per registered command, then where each command's usage is.
  EXPECT_NE(result.out.find("\n   status:network "), std::string::npos);
  EXPECT_NE(result.out.find("\n   purge-history "), std::string::npos);
  const std::string end =
      "\nRun 'vemrafs <command> --help' for a command's usage, 'vemrafs --version' for the version.\n";
  ASSERT_GE(result.out.size(), end.size());
  EXPECT_NE(result.out.find(end), std::string::npos);
}

TEST_F(ProgramTest, RefusalsPrintTheirTextAndExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {{"bogus"}, "Unrecognised command: bogus\n\n"},
      {{"query", "extra"}, "Unused argument: 'extra'\n\n"},
      {{"raw:token", "0"}, "Requires one argument <drive_num>\n\n"},
      // A command that needs a database, where there is none.
      {{"config", "--token", REMOTE, "t"}, "drive at path " + scratch_.path() + " doesn't exist\n\n"},
      {{"query", "-d", scratch_.file("elsewhere")}, "drive at path " + scratch_.file("elsewhere") + " doesn't exist\n\n"},
  };
  // Whole outputs are compared, so an extra line on standard output fails the row as much as a
  // wrong text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProgramResult result = vemrafs(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, c.output);
  }
}

TEST_F(ProgramTest, CommandWithoutDatabaseRunsWhereThereIsNone) {
  // Without -d the database goes into the working directory, which is why data.mdb is looked for
  // in the scratch directory itself.
  ProgramResult result = vemrafs({"init"});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  struct stat info;
  ASSERT_EQ(stat(scratch_.file("data.mdb").c_str(), &info), 0);
  // Created under the program's file-creation mask: the user's alone.
  EXPECT_EQ(info.st_mode & 077, 0u);
  EXPECT_NE(stat(scratch_.file("vemrafs.log").c_str(), &info), 0) << "a command without a database keeps no log";
}

TEST_F(ProgramTest, DaemonCommandWithoutDaemonNamesTheReason) {
  std::string db = initialised_database();
  ProgramResult result = vemrafs({"-d", db, "config", "--token", REMOTE, "t"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "No VemraFS instance is currently running.\n(no IPC address in database)\n\n");

  // An address is stored now, but under a foreign subprotocol name, and the message names that as
  // the reason. The same port under the expected name is reported as unresponsive in the
  // busy-daemon test.
  with_database(db, [](DriveDB::Txn txn) { ASSERT_TRUE(DriveDB::set_ipc_address(txn, 1, str("vemrafs-v1.5"))); });
  result = vemrafs({"-d", db, "config", "--token", REMOTE, "t"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "No VemraFS instance is currently running.\n(wrong subprotocol)\n\n");
}

TEST_F(ProgramTest, OldSchemaPrintsTheMigrationHintWithThePathAsTyped) {
  // An old database is made by writing version 0.4.7 into a new one. It lies in the scratch
  // directory, so the relative "old" below reaches it.
  with_database(scratch_.file("old"), [](DriveDB::Txn txn) { ASSERT_TRUE(DriveDB::set_db_version(txn, 0, 4, 7)); });
  // Both the program name and the path in the hint come from the command line as typed, so the
  // printed line can be run from the same directory.
  ProgramResult result = vemrafs({"query", "-d", "old"}, "./vemrafs");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "a db migration is necessary to open this db, run:\n\n    ./vemrafs -d old migrate\n\n");

  result = vemrafs({"migrate", "-d", "old"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Migration successful\n\n");
  result = vemrafs({"query", "-d", "old"});
  EXPECT_EQ(result.exit_code, 0) << result.out;
}

TEST_F(ProgramTest, MigrateReportsTheOpenResult) {
  std::string db = initialised_database();
  ProgramResult result = vemrafs({"migrate", "-d", db});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Migration successful\n\n");

  // The scratch directory itself holds no database; the one made above is in its "db"
  // subdirectory.
  result = vemrafs({"migrate"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "ERR_DOESNT_EXIST\n\n");
}

TEST_F(ProgramTest, WriteCommandRunsHereWithoutDaemonAndIsForwardedToOne) {
  std::string db = initialised_database();
  ProgramResult result = vemrafs({"config:drive", "1", "-d", db, "--create", "--remote", REMOTE});
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(drive_remote(db, 1), REMOTE);

  ScriptedIpcServer server;
  // Exit code 3 and this text are the scripted server's, so seeing them below shows that the
  // command was forwarded.
  server.set_reply({3, false, "from the daemon"});
  store_address(db, server.port());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> forwarded;
  };
  // Each row gives the typed arguments and what the daemon should receive. In the first two, -d
  // and its path are taken out on either side of the command, since they choose the database on
  // this side.
  const Case cases[] = {
      {{"config:drive", "2", "-d", db, "--create"}, {"config:drive", "2", "--create"}},
      {{"-d", db, "config:drive", "2", "--create"}, {"config:drive", "2", "--create"}},
      // "-d" as another option's value goes, with the word after it.
      {{"config", "--host", "-d", "-d", db}, {"config", "--host", db}},
      // A path is resolved here: the daemon's working directory is another.
      {{"config", "--host", "MyApp", "-d", db}, {"config", "--host", scratch_.path() + "/MyApp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // Cleared per row, so that the count of one below means exactly one call for this run.
    server.calls.clear();
    result = vemrafs(c.args);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.out, "from the daemon\n\n");
    ASSERT_EQ(server.calls.size(), 1u);
    EXPECT_EQ(server.calls[0], c.forwarded);
  }
  EXPECT_EQ(drive_remote(db, 2), "(none)") << "the daemon, not the command line, runs a forwarded command";
}

// A daemon that holds the database's lock but does not answer (busy, or
// still starting) is not an absent one: nothing runs behind its back, and
// the command line says so. Once the lock is free the same commands run
// here again.
TEST_F(ProgramTest, BusyDaemonIsReportedAndNothingRunsBehindIt) {
  std::string db = initialised_database();
  store_address(db, 1);  // nothing answers there
  // The test process takes the lock itself, so the PID the program reports as the holder is
  // getpid().
  FileLock lock;
  uint64_t holder = 0;
  ASSERT_EQ(claim_file_lock(OSPath(str(db + "/daemon.lock")), &lock, &holder), FileLockClaim::CLAIMED);
  const std::string not_responding = "VemraFS is already running on this database (PID: " + std::to_string(getpid()) +
                                     ") but is not responding.\n(server unresponsive)\n\n";
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"-d", db, "config:drive", "2", "--create"}},  // would run here without a daemon
      {{"-d", db, "status"}},                         // needs the daemon
      {{"-d", db, "start", "--inproc"}},              // a second daemon
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    ProgramResult result = vemrafs(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, not_responding);
  }
  EXPECT_EQ(drive_remote(db, 2), "(none)");
  {
    Allocator allocator;
    // Starts as true so that a read that never runs its callback fails the check instead of
    // passing it.
    bool exists = true;
    read_database(db, [&](DriveDB::Txn txn) { exists = DriveDB::lookup_drive(txn, 2, &allocator) != nullptr; });
    EXPECT_FALSE(exists) << "a command ran locally behind the daemon";
  }

  release_file_lock(&lock);
  with_database(db, [](DriveDB::Txn txn) { ASSERT_TRUE(DriveDB::del_ipc_address(txn)); });
  ProgramResult result = vemrafs({"-d", db, "config:drive", "2", "--create"});
  EXPECT_EQ(result.exit_code, 0) << result.out;
}

TEST_F(ProgramTest, HandshakeDoesNotHoldTheWriterLock) {
  std::string db = initialised_database();
  ScriptedIpcServer server;
  server.set_reply({0, false, "forwarded"});
  // One second between registration and acceptance leaves the 5 ms poll below ample time to see
  // the registration and write inside that gap.
  server.set_accept_delay(std::chrono::milliseconds(1000));
  store_address(db, server.port());

  // While the command line waits for the acceptance, another process (this
  // one) writes: it must not wait for the command line.
  bool written = false;
  // -1 is no possible count, so a write that never happened cannot pass for one made before any
  // acceptance.
  int accepted_when_written = -1;
  ProgramRun run;
  run.program = PROGRAM;
  run.args = {"-d", db, "config:drive", "2", "--create"};
  std::function<void()> write_during_handshake = [&] {
    // Acts once, and only after the register message has reached the server: from then until the
    // acceptance the command line is in its handshake. The count of acceptances is taken right
    // after the write returns, so 0 shows that the write did not have to wait for the handshake to
    // end.
    if (written || server.of_type(Message::TYPE_IPC_HOST_REGISTER).empty()) return;
    with_database(db, [](DriveDB::Txn txn) { add_drive_record(txn, 7, REMOTE); });
    written = true;
    accepted_when_written = server.accepted;
  };
  // Polled from the loop that run_program pumps.
  asio::steady_timer poll(context);
  std::function<void(const asio::error_code&)> tick = [&](const asio::error_code& error) {
    if (error) return;
    write_during_handshake();
    poll.expires_after(std::chrono::milliseconds(5));
    poll.async_wait(tick);
  };
  poll.expires_after(std::chrono::milliseconds(5));
  poll.async_wait(tick);
  ProgramResult result = run_program(run);
  poll.cancel();
  // The cancelled wait still delivers its handler through the loop; it has to run while poll and
  // tick, which it refers to, exist.
  pump_main_loop_for(std::chrono::milliseconds(20));

  EXPECT_EQ(result.exit_code, 0) << result.out;
  ASSERT_TRUE(written);
  EXPECT_EQ(accepted_when_written, 0) << "the write committed before the daemon accepted";
  ASSERT_EQ(server.calls.size(), 1u) << "the command line still reached the daemon";
  EXPECT_EQ(drive_remote(db, 7), REMOTE);
}

TEST_F(ProgramTest, RawTokenPrintsTheStoredValueOrWhyNot) {
  const std::string other_seed = "another machine's seed";
  // Same machine fingerprint, different seed: the seed alone makes the token undecryptable on this
  // machine.
  const Hash foreign_key = compute_machine_key(
      {other_seed.size(), reinterpret_cast<const unsigned char*>(other_seed.data())}, get_machine_fingerprint());
  struct Case {
    const char* name;
    bool initialised;  // machine seed and id stored
    std::function<void(DriveDB::Txn)> fill;
    std::string output;
    int exit_code;
  };
  // The "no seed" database has no drive either, so its message shows that the seed is looked at
  // before the drive. A token value is printed bare, without the blank line that ends the error
  // texts.
  const Case cases[] = {
      {"no seed", false, [](DriveDB::Txn) {}, "Database has no seed\n\n", 1},
      {"no drive", true, [](DriveDB::Txn) {}, "Drive doesn't exist\n\n", 1},
      {"no remote", true, [](DriveDB::Txn txn) { add_drive_record(txn, 1, ""); }, "Drive doesn't have a remote_uri\n\n", 1},
      {"no token", true, [](DriveDB::Txn txn) { add_drive_record(txn, 1, REMOTE); }, "No token\n\n", 1},
      {"token of another machine", true,
       [&](DriveDB::Txn txn) {
         add_drive_record(txn, 1, REMOTE);
         add_token(txn, REMOTE, "secret", &foreign_key);
       },
       "Couldn't decrypt token\n\n", 1},
      {"token of this machine", true,
       [](DriveDB::Txn txn) {
         add_drive_record(txn, 1, REMOTE);
         ConstArray<unsigned char> seed;
         // The program has to arrive at the same key by itself, so the seed is read from this very
         // database rather than made up.
         ASSERT_TRUE(DriveDB::get_machine_seed(txn, &seed));
         Hash key = compute_machine_key(seed, get_machine_fingerprint());
         add_token(txn, REMOTE, "decrypted-value", &key);
       },
       "decrypted-value", 0},
      {"plain token", true,
       [](DriveDB::Txn txn) {
         add_drive_record(txn, 1, REMOTE);
         add_token(txn, REMOTE, "plain-value", nullptr);
       },
       "plain-value", 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "db" + std::to_string(index++);
    // For a row without a seed, with_database creates the database, so even its empty fill is
    // needed: raw:token then finds a database that was never initialised.
    std::string db = c.initialised ? initialised_database(name) : scratch_.file(name);
    with_database(db, c.fill);
    ProgramResult result = vemrafs({"raw:token", "1", "-d", db});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.output);
  }
}

}  // namespace
