// The steps by which a command line becomes a running command, shared by the
// command line, the IPC server and the XPC host:
//   1. parse the command line into Options and set the caller's identity;
//   2. look the command up by name;
//   3. construct it in the invocation's allocator and prepare it once;
//   4. refuse leftovers: an unused positional argument first, then an
//      unused option;
//   5. choose the entry point by the prepare bits (write before read).
// The callers differ only in their texts and in what they do with a command
// that needs no database (CommandRules), and in where the transaction comes
// from: the daemon's callers begin it here (run_command_line), the command
// line decides between running and forwarding itself (prepare_command_line,
// then execute_prepared).
//
// Thread safety: the main event loop's thread, like the commands.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "common/db/drive_db.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

// What tells one caller of the protocol from another.
struct CommandRules {
  // Put before the name of a command that is not registered.
  const char* unknown_command;
  // The answer to a command whose prepare gives 0 (it needs no database and
  // runs where it is called); null when such commands run.
  const char* refuse_no_database;
};

// The command line runs every command.
inline constexpr CommandRules COMMAND_LINE_RULES{"Unrecognised command: ", nullptr};
// Remote calls over IPC and relayed calls over XPC run only commands that
// belong in the daemon.
inline constexpr CommandRules IPC_RULES{"Unrecognised command: ",
                                        "Command should not be invoked as a remote procedure call"};
inline constexpr CommandRules XPC_RULES{"Unknown command: ", "Command cannot be invoked via RPC"};

// Who runs the command line: the command line has an empty host name and
// connection id -1; remote calls give the client's.
struct CommandCaller {
  ConstArray<char> host_name;
  int32_t connection_id;
  CommandRules rules;
  // Called between prepare and the check for leftovers, when prepare did not
  // fail and the rules let the command run (the command line takes its
  // database option here). Optional.
  void (*after_prepare)(void* context, Options* options, ICommand::PrepareResult result) = nullptr;
  void* context = nullptr;
};

struct PreparedCommand {
  Options* options = nullptr;
  ICommand* command = nullptr;
  ICommand::PrepareResult result = 0;
};

// The leftover that makes a run fail: "Unused argument: '<text>'" for the
// first unused positional argument, else "Unused option: '<name>'" for the
// first unused option, in the allocator. False when everything was used.
bool find_unused(Allocator* allocator, const Options& options, ConstArray<char>* error);

// Steps 1 to 4. False with the error text (static or in the allocator) for
// a parse error, an unknown command, a failed prepare, a command the rules
// refuse, or a leftover. On success out holds the prepared command, whose
// result has PREPARE_FAILED clear.
bool prepare_command_line(Allocator* allocator, ConstArray<ConstArray<char>> args, const CommandCaller& caller,
                          PreparedCommand* out, ConstArray<char>* error);

// Step 5 with the caller's transaction: NEEDS_WRITE_TXN hands the
// read-write transaction over to the command, else NEEDS_READ_TXN passes the
// read-only one (still the caller's afterwards), else execute without one.
// REQUIRES: txn is READWRITE when NEEDS_WRITE_TXN is set, READONLY when only
//           NEEDS_READ_TXN is set.
void execute_prepared(ICommand* command, ICommand::PrepareResult result, DriveDB::Txn txn,
                      ICommandCallback* callback);

// Step 5 in the daemon: begins the transaction the bits ask for on db, runs
// the command and aborts a read-only transaction as soon as the entry point
// returns (the command completes later without it).
// REQUIRES: db is open when either transaction bit is set.
void run_prepared(const PreparedCommand& prepared, DriveDB* db, ICommandCallback* callback);

// The whole protocol for the daemon's callers. Every failure of steps 1 to 4
// is answered through the callback, not aborted, with {1, text}.
void run_command_line(Allocator* allocator, ConstArray<ConstArray<char>> args, const CommandCaller& caller,
                      DriveDB* db, ICommandCallback* callback);
