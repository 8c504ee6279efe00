/*
 * Checks what a command gets from its base class and from the registry of names. Small command
 * classes register themselves while static objects are initialized, before a test body runs; the
 * tests then look them up or construct them directly in an allocator. Running one through a
 * recording callback shows which result a default entry point delivers, and how often. The forms
 * that take a transaction run against a scratch database, where an aborted write can be told from
 * a committed one. The last tests cover the default printer and the way result texts are put
 * together.
 */
#include "vemrafs/commands/command.h"

#include <gtest/gtest.h>

#include <string>

#include "common/db/drive_db.h"
#include "support/scratch_directory.h"
#include "vemrafs/commands/options.h"

namespace {

std::string command_text(ConstArray<char> value) { return std::string(value.data, value.size); }

// Keeps what the callback was called with.
struct CommandRecordingCallback : ICommandCallback {
  int calls = 0;
  // Starts as true so that a later check for false also proves that the callback set it.
  bool aborted = true;
  CommandResult result;
  void operator()(bool aborted_in, const CommandResult& result_in) override {
    ++calls;
    aborted = aborted_in;
    result = result_in;
  }
};

// A command that overrides only prepare: every entry point is a default.
class CommandDefaults : public ICommand {
 public:
  PrepareResult prepare(Options*, ConstArray<char>*) override { return NEEDS_WRITE_TXN; }
};

// A command that overrides only the synchronous form without a transaction.
class CommandSyncOnly : public ICommand {
 public:
  // This class can be built only from an allocator, CommandDefaults only without arguments, and
  // both register through the same define. The allocator is kept because the result text is built
  // in it when the command runs.
  explicit CommandSyncOnly(Allocator* allocator) : allocator_(allocator) {}
  PrepareResult prepare(Options*, ConstArray<char>*) override { return 0; }
  CommandResult execute() override { return CommandResult::success(allocator_, "ran ", 3, " times"); }

 private:
  Allocator* allocator_;
};

// Two types that behave alike, so that a dynamic_cast can tell which registration won.
class CommandFirst : public CommandDefaults {};
class CommandSecond : public CommandDefaults {};

// Registered the way every command's file registers its class.
const bool first_registered = CommandDef::define<CommandFirst>("test:twice");
// Static objects in one source file are initialized from top to bottom, so CommandFirst is in
// place by now and this call returns false. Swapping the two lines would turn the test's
// expectations around.
const bool second_registered = CommandDef::define<CommandSecond>("test:twice");
const bool status_registered = CommandDef::define<CommandDefaults>("test:status");
const bool status_mount_registered = CommandDef::define<CommandSyncOnly>("status:sync-test");

TEST(CommandTest, FirstRegistrationOfANameStays) {
  EXPECT_TRUE(first_registered);
  EXPECT_FALSE(second_registered);
  const CommandDef* def = lookup_command(str("test:twice"));
  ASSERT_NE(def, nullptr);
  Allocator allocator;
  ICommand* command = def->construct(&allocator);
  EXPECT_NE(dynamic_cast<CommandFirst*>(command), nullptr);
  EXPECT_EQ(dynamic_cast<CommandSecond*>(command), nullptr);
}

TEST(CommandTest, LookupIsExactAndCaseSensitive) {
  (void)status_registered;
  (void)status_mount_registered;
  EXPECT_NE(lookup_command(str("status")), nullptr);
  EXPECT_NE(lookup_command(str("status:sync-test")), nullptr);
  EXPECT_NE(lookup_command(str("status")), lookup_command(str("status:sync-test")));
  // The near misses differ in case, lack the last letter, or, as "status:" does, extend one
  // registered name while being the start of another. A lookup by prefix in either direction would
  // find something for them.
  EXPECT_EQ(lookup_command(str("Status")), nullptr);
  EXPECT_EQ(lookup_command(str("statu")), nullptr);
  EXPECT_EQ(lookup_command(str("status:")), nullptr);
  EXPECT_EQ(lookup_command(str("")), nullptr);
  EXPECT_EQ(COMMANDS.count(str("status")), 1u);
}

TEST(CommandTest, DefaultAsynchronousFormCompletesThroughTheSynchronousOne) {
  Allocator allocator;
  ICommand* command = lookup_command(str("status:sync-test"))->construct(&allocator);
  CommandRecordingCallback callback;
  // The default form calls the command's own execute() and hands its result to the callback once,
  // as not aborted.
  command->execute(&callback);
  EXPECT_EQ(callback.calls, 1);
  EXPECT_FALSE(callback.aborted);
  EXPECT_EQ(callback.result.code, 0);
  EXPECT_FALSE(callback.result.binary);
  EXPECT_EQ(command_text(callback.result.message), "ran 3 times");
}

class CommandDatabaseTest : public testing::Test {
 protected:
  // Opens the database here and not in a constructor because a failed ASSERT in SetUp keeps the
  // test body from running.
  void SetUp() override {
    OSPath path{scratch_.path().size(), scratch_.path().data()};
    ASSERT_EQ(DriveDB::open(path, DriveDB::OPEN_KIND_DEFAULT | GenericDB::OPEN_CREATE, &db_), GenericDB::SUCCESS);
  }
  void TearDown() override { GenericDB::close(&db_); }

  int64_t stored_clean_interval() {
    DriveDB::Txn txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
    int64_t interval = 0;
    // Expected to succeed on a freshly created database too, since the first call comes before
    // anything is written.
    EXPECT_TRUE(DriveDB::get_cache_clean_interval(txn, &interval));
    DriveDB::txn_abort(&txn);
    return interval;
  }

  ScratchDirectory scratch_;
  DriveDB db_;
};

// The missing synchronous forms answer "Command not implemented"; the write
// form aborts the transaction it was handed, so what was written in it is
// gone and the writer lock is free again.
TEST_F(CommandDatabaseTest, MissingSynchronousFormsAreNotImplemented) {
  Allocator allocator;
  ICommand* command = CommandDef::constructor_of<CommandDefaults>(&allocator);
  int64_t before = stored_clean_interval();

  CommandRecordingCallback no_txn;
  command->execute(&no_txn);
  CommandRecordingCallback read;
  DriveDB::Txn read_txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READONLY);
  command->execute_with_read_txn(read_txn, &read);
  // The read form leaves its transaction to the caller, who ends it here. The write form below
  // takes its transaction over, so there is no matching abort for write_txn.
  DriveDB::txn_abort(&read_txn);
  CommandRecordingCallback write;
  DriveDB::Txn write_txn = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
  // Writes a value that differs from the stored one, so that the comparison after the run would
  // show a commit.
  ASSERT_TRUE(DriveDB::set_cache_clean_interval(write_txn, before + 1234));
  command->execute_with_write_txn(write_txn, &write);

  for (const CommandRecordingCallback* callback : {&no_txn, &read, &write}) {
    EXPECT_EQ(callback->calls, 1);
    // A missing form counts as a finished command with code 1, not as an aborted one.
    EXPECT_FALSE(callback->aborted);
    EXPECT_EQ(callback->result.code, 1);
    EXPECT_FALSE(callback->result.binary);
    EXPECT_EQ(command_text(callback->result.message), "Command not implemented");
  }
  EXPECT_EQ(stored_clean_interval(), before);
  DriveDB::Txn next = DriveDB::txn_begin(&db_, DriveDB::Txn::READWRITE);
  EXPECT_TRUE(next);
  DriveDB::txn_abort(&next);
}

TEST(CommandTest, DefaultPrinter) {
  // The zero in second place would end a C string after one byte, so the expected "24 bytes" has
  // to come from the array's size.
  static const char RECORD[24] = {1, 0, 2};
  struct Case {
    CommandResult result;
    bool aborted;
    std::string printed;
  };
  // An empty message prints nothing, whether binary or not and whatever the code. A binary one
  // prints its size, and text is followed by two newlines. The aborted flag changes neither the
  // output nor the exit code, which is the result's own code.
  const Case cases[] = {
      {{3, false, {}}, false, ""},
      {{0, true, {}}, false, ""},
      {{0, true, {sizeof(RECORD), RECORD}}, false, "binary (24 bytes)\n"},
      {{0, false, str("drive 3 mounted")}, false, "drive 3 mounted\n\n"},
      {{1, false, str("Command was aborted")}, true, "Command was aborted\n\n"},
  };
  Allocator allocator;
  ICommand* command = CommandDef::constructor_of<CommandDefaults>(&allocator);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    testing::internal::CaptureStdout();
    int code = command->post_execute(c.aborted, c.result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(code, c.result.code);
  }
}

TEST(CommandTest, ResultTextsUseStreamFormatting) {
  Allocator allocator;
  // The double prints with the stream's default of six significant digits, as 0.333333, and ' ' as
  // a character, not as a number.
  CommandResult ok = CommandResult::success(&allocator, "drive ", 7u, ": ", 1.0 / 3, " ", str("ready"), ' ', -2LL);
  EXPECT_EQ(ok.code, 0);
  EXPECT_FALSE(ok.binary);
  EXPECT_EQ(command_text(ok.message), "drive 7: 0.333333 ready -2");
  // A terminator follows the text but is not counted in its size, so data can also be passed on as
  // a C string.
  EXPECT_EQ(ok.message.data[ok.message.size], '\0');

  CommandResult failed = CommandResult::error(&allocator, 4, "no drive ", 12);
  EXPECT_EQ(failed.code, 4);
  EXPECT_FALSE(failed.binary);
  EXPECT_EQ(command_text(failed.message), "no drive 12");
}

}  // namespace
