/*
 * Sends whole command lines through parsing, prepare and execution and checks what reaches the
 * callback. Small commands registered under "test:" names pair a set of prepare bits with an entry
 * point, and three callers supply different client texts, numbers and rules. The fixture opens a
 * scratch database, and run() passes one line to run_command_line with a RecordingCallback whose
 * fields the tests compare. Stored values are read back in a separate transaction, so only what a
 * command committed counts. Commands are created out of the tests' reach, so CommandLater reports
 * through static members.
 */
#include "vemrafs/commands/command_protocol.h"

#include <gtest/gtest.h>

#include <lmdb.h>

#include <string>
#include <vector>

#include "common/db/drive_db.h"
#include "support/scratch_directory.h"
#include "support/who_am_i_command.h"

namespace {

// Copies by pointer and size, so the value needs no terminating zero and the string stays valid
// after the source buffer is gone.
std::string text(ConstArray<char> value) { return std::string(value.data, value.size); }

// The starting values differ from those of a successful completion: aborted begins as true and
// code as -1, so a callback that never ran cannot pass for a success. The counter tells one
// completion from two.
struct RecordingCallback : ICommandCallback {
  int calls = 0;
  bool aborted = true;
  std::string message;
  int code = -1;
  void operator()(bool aborted_in, const CommandResult& result) override {
    ++calls;
    aborted = aborted_in;
    code = result.code;
    message = text(result.message);
  }
};

// Runs without a database wherever it is called.
class CommandLocal : public ICommand {
 public:
  // Zero means no bits at all. The IPC and XPC rules refuse such a command even though prepare
  // succeeds; the command line runs it.
  PrepareResult prepare(Options*, ConstArray<char>*) override { return 0; }
  CommandResult execute() override { return {0, false, str("ran locally")}; }
};

// Fails to prepare unless given a drive number.
class CommandNeedsDrive : public ICommand {
 public:
  PrepareResult prepare(Options* options, ConstArray<char>* error) override {
    unsigned int drive = 0;
    // Fails both when the argument is missing and when it is no number, so "test:drive" and
    // "test:drive word" end in the same error. A successful call also marks the argument as used:
    // with "2 x", only x is left over.
    if (!options->use_extra_argument(0, &drive)) {
      *error = str("invalid drive number");
      return PREPARE_FAILED;
    }
    return NEEDS_INSTANCE;
  }
  CommandResult execute() override { return {0, false, str("drive ok")}; }
};

// Reads the clean interval in a read-only transaction.
class CommandRead : public ICommand {
 public:
  explicit CommandRead(Allocator* allocator) : allocator_(allocator) {}
  PrepareResult prepare(Options*, ConstArray<char>*) override { return NEEDS_READ_TXN | NEEDS_INSTANCE; }
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override {
    int64_t interval = 0;
    DriveDB::get_cache_clean_interval(txn, &interval);
    // The suffix comes from the transaction actually received, not from the requested bits, so the
    // message alone shows which kind was opened, as in "read 5555 ro".
    return CommandResult::success(allocator_, "read ", interval, txn.type == DriveDB::Txn::READONLY ? " ro" : " rw");
  }

 private:
  Allocator* allocator_;
};

// Writes the clean interval and commits. With both transaction bits set it
// must still be given the read-write transaction.
class CommandWrite : public ICommand {
 public:
  explicit CommandWrite(PrepareResult bits) : bits_(bits) {}
  PrepareResult prepare(Options* options, ConstArray<char>*) override {
    // Null when -n is absent, in which case 0 is written. The number is kept in a member because
    // the entry point receives the transaction but not the options.
    const int32_t* value = options->use_option<int32_t>("-n");
    value_ = value ? *value : 0;
    return bits_;
  }
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override {
    // Turns a wrongly chosen transaction into code 1 with a readable message, before any write is
    // tried.
    if (txn.type != DriveDB::Txn::READWRITE) return {1, false, str("not a write transaction")};
    DriveDB::set_cache_clean_interval(txn, value_);
    // The commit has to happen here, before the result is returned: the tests read the value back
    // in a new transaction, which sees committed data only.
    DriveDB::txn_commit(&txn);
    return {0, false, str("written")};
  }

 private:
  PrepareResult bits_;
  int32_t value_ = 0;
};

// CommandDef::define is given a type and no arguments, so each set of bits needs a class of its
// own with a default constructor.
class CommandWriteOnly : public CommandWrite {
 public:
  CommandWriteOnly() : CommandWrite(NEEDS_WRITE_TXN) {}
};
class CommandWriteAndRead : public CommandWrite {
 public:
  CommandWriteAndRead() : CommandWrite(NEEDS_WRITE_TXN | NEEDS_READ_TXN | NEEDS_INSTANCE) {}
};

// Lines that LMDB lists for its readers that hold a snapshot.
int active_readers(DriveDB* db) {
  int lines = 0;
  mdb_reader_list(
      db->env,
      [](const char* line, void* counter) {
        std::string text(line);
        // LMDB also passes a heading line, which contains "pid", or a single "no active readers"
        // line. Neither is a reader: a heading and one reader make two calls but a count of 1.
        if (text.find("pid") == std::string::npos && text.find("no active readers") == std::string::npos) {
          ++*static_cast<int*>(counter);
        }
        // A negative value would stop the listing early.
        return 0;
      },
      &lines);
  return lines;
}

// Keeps its callback and completes later, as commands that wait for the
// network do. It counts the readers while its entry point runs.
class CommandLater : public ICommand {
 public:
  PrepareResult prepare(Options*, ConstArray<char>*) override { return NEEDS_READ_TXN | NEEDS_INSTANCE; }
  void execute_with_read_txn(DriveDB::Txn txn, ICommandCallback* callback) override {
    // Counted while the transaction is still open; a count after the return could not show that
    // the snapshot was held during the call.
    readers_during_call = active_readers(txn.db);
    pending = callback;
  }
  // Stays -1 if the entry point is never reached, which differs from a real count of 0.
  static inline int readers_during_call = -1;
  static inline ICommandCallback* pending = nullptr;
};

// Runs during static initialization, before a test starts. The && chain stops at the first failed
// definition, leaving the later names undefined and the flag false.
const bool registered = CommandDef::define<CommandLocal>("test:local") &&
                        CommandDef::define<CommandWhoAmI>("test:whoami") &&
                        CommandDef::define<CommandNeedsDrive>("test:drive") &&
                        CommandDef::define<CommandRead>("test:read") &&
                        CommandDef::define<CommandWriteOnly>("test:write") &&
                        CommandDef::define<CommandWriteAndRead>("test:write-read") &&
                        CommandDef::define<CommandLater>("test:later");

class CommandProtocolTest : public testing::Test {
 protected:
  void SetUp() override {
    // Reports a failed registration directly instead of letting it show up later as an unknown
    // command.
    ASSERT_TRUE(registered);
    OSPath path{scratch_.path().size(), scratch_.path().data()};
    ASSERT_EQ(DriveDB::open(path, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db_), GenericDB::SUCCESS);
  }
  // Runs before the members are destroyed, so the database is closed while scratch_ still exists.
  void TearDown() override { GenericDB::close(&db_); }

  RecordingCallback run(const std::vector<std::string>& line, const CommandCaller& caller) {
    std::vector<ConstArray<char>> args;
    // Each entry points into the strings of line, which must therefore outlive the call below.
    for (const std::string& arg : line) args.push_back({arg.size(), arg.data()});
    RecordingCallback callback;
    run_command_line(&allocator_, {args.size(), args.data()}, caller, &db_, &callback);
    return callback;
  }

  int64_t stored_clean_interval() {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
    int64_t interval = 0;
    DriveDB::get_cache_clean_interval(txn, &interval);
    DriveDB::txn_abort(&txn);
    return interval;
  }

  ScratchDirectory scratch_;
  DriveDB db_;
  Allocator allocator_;
};

// The client text is empty here, so test:whoami answers " -1": the text, a space, then the number.
const CommandCaller COMMAND_LINE{{}, -1, COMMAND_LINE_RULES};
const CommandCaller IPC_CLIENT{str("client-a"), 7, IPC_RULES};
const CommandCaller XPC_CLIENT{str("xpc-client"), -3, XPC_RULES};

// Each caller's texts and its rule for commands that need no database.
TEST_F(CommandProtocolTest, CommandLinesThroughEachCaller) {
  struct Case {
    std::vector<std::string> line;
    const CommandCaller* caller;
    int code;
    std::string message;
  };
  // In "2 -i in.txt" the file name belongs to -i, so the option is reported. In "2 --add x" the x
  // counts as a positional argument and is named ahead of --add.
  const Case cases[] = {
      {{"test:nosuch"}, &COMMAND_LINE, 1, "Unrecognised command: test:nosuch"},
      {{"test:nosuch"}, &IPC_CLIENT, 1, "Unrecognised command: test:nosuch"},
      {{"test:nosuch"}, &XPC_CLIENT, 1, "Unknown command: test:nosuch"},
      {{"test:local"}, &COMMAND_LINE, 0, "ran locally"},
      {{"test:local"}, &IPC_CLIENT, 1, "Command should not be invoked as a remote procedure call"},
      {{"test:local"}, &XPC_CLIENT, 1, "Command cannot be invoked via RPC"},
      {{"test:whoami"}, &COMMAND_LINE, 0, " -1"},
      {{"test:whoami"}, &IPC_CLIENT, 0, "client-a 7"},
      {{"test:whoami"}, &XPC_CLIENT, 0, "xpc-client -3"},
      {{"query", "--object"}, &IPC_CLIENT, 1, "Option --object requires argument: <object id>"},
      {{"--stats", "--inproc"}, &XPC_CLIENT, 1, "No command specified"},
      {{"test:drive"}, &IPC_CLIENT, 1, "invalid drive number"},
      {{"test:drive", "word"}, &IPC_CLIENT, 1, "invalid drive number"},
      {{"test:drive", "2"}, &IPC_CLIENT, 0, "drive ok"},
      // Leftovers, positional arguments first.
      {{"test:drive", "2", "x"}, &IPC_CLIENT, 1, "Unused argument: 'x'"},
      {{"test:drive", "2", "-i", "in.txt"}, &XPC_CLIENT, 1, "Unused option: '-i'"},
      {{"test:drive", "2", "--add", "x"}, &COMMAND_LINE, 1, "Unused argument: 'x'"},
      {{"test:whoami", "--list"}, &IPC_CLIENT, 1, "Unused option: '--list'"},
      {{"test:whoami", "--remove"}, &IPC_CLIENT, 1, "Unused option: '--remove'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line[0] + " via " + std::string(c.caller->rules.unknown_command));
    RecordingCallback callback = run(c.line, *c.caller);
    // Failures also complete exactly once and without the aborted flag; they differ from success
    // by their code and message.
    EXPECT_EQ(callback.calls, 1);
    EXPECT_FALSE(callback.aborted);
    EXPECT_EQ(callback.code, c.code);
    EXPECT_EQ(callback.message, c.message);
  }
}

// The write transaction is the command's: what it commits stays. Both
// transaction bits choose the write entry point.
TEST_F(CommandProtocolTest, TransactionsByPrepareBits) {
  RecordingCallback write = run({"test:write", "-n", "4321"}, IPC_CLIENT);
  EXPECT_EQ(write.message, "written");
  EXPECT_EQ(stored_clean_interval(), 4321);

  RecordingCallback both = run({"test:write-read", "-n", "5555"}, XPC_CLIENT);
  EXPECT_EQ(both.code, 0);
  EXPECT_EQ(both.message, "written");
  EXPECT_EQ(stored_clean_interval(), 5555);

  // Reads the 5555 left by the previous command, so the order of these runs matters.
  RecordingCallback read = run({"test:read"}, IPC_CLIENT);
  EXPECT_EQ(read.message, "read 5555 ro");
  EXPECT_EQ(active_readers(&db_), 0);
}

// A read-only transaction stays the caller's: it ends when the entry point
// returns, even though the command completes later.
TEST_F(CommandProtocolTest, ReadTransactionEndsWhenTheEntryPointReturns) {
  // Static members survive from one test run to the next, so an old pointer must be cleared before
  // the command runs.
  CommandLater::pending = nullptr;
  RecordingCallback callback = run({"test:later"}, IPC_CLIENT);
  EXPECT_EQ(CommandLater::readers_during_call, 1);
  EXPECT_EQ(active_readers(&db_), 0);
  EXPECT_EQ(callback.calls, 0);
  // Asserted rather than expected, so the test stops before calling through a wrong pointer.
  ASSERT_EQ(CommandLater::pending, &callback);
  (*CommandLater::pending)(false, {0, false, str("later")});
  EXPECT_EQ(callback.calls, 1);
  EXPECT_EQ(callback.message, "later");
}

// The command line takes its database option between prepare and the
// check for leftovers, and only for commands that need a database.
TEST_F(CommandProtocolTest, CallerStepBeforeTheLeftoverCheck) {
  struct Taken {
    std::string path;
  } taken;
  CommandCaller caller = COMMAND_LINE;
  caller.context = &taken;
  // The lambda captures nothing and reaches the local struct through the context pointer.
  caller.after_prepare = [](void* context, Options* options, ICommand::PrepareResult result) {
    // For a command without bits, -d stays unused. That is why the last run in this test, with
    // test:local, ends in "Unused option: '-d'".
    if (result == 0) return;
    const OSPath* path = options->use_option<OSPath>("-d");
    if (path) static_cast<Taken*>(context)->path = text(*path);
  };

  std::vector<std::string> line = {"-d", "/tmp/db", "test:write", "-n", "9"};
  std::vector<ConstArray<char>> args;
  for (const std::string& arg : line) args.push_back({arg.size(), arg.data()});
  PreparedCommand prepared;
  ConstArray<char> error;
  ASSERT_TRUE(prepare_command_line(&allocator_, {args.size(), args.data()}, caller, &prepared, &error))
      << text(error);
  EXPECT_EQ(taken.path, "/tmp/db");
  EXPECT_EQ(prepared.result, ICommand::NEEDS_WRITE_TXN);
  RecordingCallback callback;
  // Here the test itself opens the transaction between the two halves of the protocol. The command
  // then commits it, so nothing is left to close here.
  execute_prepared(prepared.command, prepared.result, DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE), &callback);
  EXPECT_EQ(callback.message, "written");
  EXPECT_EQ(stored_clean_interval(), 9);

  RecordingCallback local = run({"-d", "/tmp/db", "test:local"}, caller);
  EXPECT_EQ(local.message, "Unused option: '-d'");
}

}  // namespace
