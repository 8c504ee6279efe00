/*
 * Takes the words of a command line to a running command. run_command_line joins the two halves:
 * prepare_command_line parses, looks up and prepares, and run_prepared opens the transaction that
 * the prepare bits ask for and passes it to execute_prepared. Up to the end of preparation a
 * failure is just false and a text, so a caller that uses prepare_command_line directly must
 * report it itself; run_command_line turns it into a callback answer with code 1.
 */
#include "vemrafs/commands/command_protocol.h"

#include "abstract/base/assert.h"
#include "vemrafs/commands/stream_text.h"

bool find_unused(Allocator* allocator, const Options& options, ConstArray<char>* error) {
  if (const Options::Argument* argument = options.first_unused_argument()) {
    *error = stream_text(allocator, "Unused argument: '", argument->text, "'");
    return true;
  }
  if (const Option* option = options.first_unused_option()) {
    *error = stream_text(allocator, "Unused option: '", option->name, "'");
    return true;
  }
  return false;
}

// Fills out as its last step, after the leftover check, so on false the caller's PreparedCommand
// is unchanged and only error is meaningful.
bool prepare_command_line(Allocator* allocator, ConstArray<ConstArray<char>> args, const CommandCaller& caller,
                          PreparedCommand* out, ConstArray<char>* error) {
  Options* options = parse_options(allocator, args, error);
  if (!options) return false;
  options->source_host_name = caller.host_name;
  options->ipc_connection_id = caller.connection_id;

  const CommandDef* def = lookup_command(options->command);
  if (!def) {
    *error = stream_text(allocator, caller.rules.unknown_command, options->command);
    return false;
  }

  ICommand* command = def->construct(allocator);
  ConstArray<char> prepare_error;
  ICommand::PrepareResult result = command->prepare(options, &prepare_error);
  // Any result with the failure bit fails, whatever else it says.
  if (result & ICommand::PREPARE_FAILED) {
    *error = prepare_error;
    return false;
  }
  // Only a result with no bit at all is refused here. A bit that asks for no transaction, such as
  // NEEDS_INSTANCE, is enough to let the command through.
  if (result == 0 && caller.rules.refuse_no_database) {
    *error = str(caller.rules.refuse_no_database);
    return false;
  }
  if (caller.after_prepare) caller.after_prepare(caller.context, options, result);
  if (find_unused(allocator, *options, error)) return false;

  *out = {options, command, result};
  return true;
}

void execute_prepared(ICommand* command, ICommand::PrepareResult result, DriveDB::Txn txn,
                      ICommandCallback* callback) {
  // The write bit is tested first, so a result with both bits takes the write entry point.
  // run_prepared must test in the same order, or the transaction it begins would fail the type
  // assertion here.
  if (result & ICommand::NEEDS_WRITE_TXN) {
    VEMRAFS_ASSERT_MSG(txn && txn.type == DriveDB::Txn::READWRITE, "txn.type == READWRITE");
    command->execute_with_write_txn(txn, callback);
  } else if (result & ICommand::NEEDS_READ_TXN) {
    VEMRAFS_ASSERT_MSG(txn && txn.type == DriveDB::Txn::READONLY, "txn.type == READONLY");
    command->execute_with_read_txn(txn, callback);
  } else {
    command->execute(callback);
  }
}

void run_prepared(const PreparedCommand& prepared, DriveDB* db, ICommandCallback* callback) {
  if (prepared.result & ICommand::NEEDS_WRITE_TXN) {
    // The command owns the transaction from here on.
    execute_prepared(prepared.command, prepared.result, DriveDB::txn_begin(db, DriveDB::Txn::READWRITE),
                     callback);
  } else if (prepared.result & ICommand::NEEDS_READ_TXN) {
    DriveDB::Txn txn = DriveDB::txn_begin(db, DriveDB::Txn::READONLY);
    execute_prepared(prepared.command, prepared.result, txn, callback);
    DriveDB::txn_abort(&txn);
  } else {
    execute_prepared(prepared.command, prepared.result, {}, callback);
  }
}

void run_command_line(Allocator* allocator, ConstArray<ConstArray<char>> args, const CommandCaller& caller,
                      DriveDB* db, ICommandCallback* callback) {
  PreparedCommand prepared;
  ConstArray<char> error;
  if (!prepare_command_line(allocator, args, caller, &prepared, &error)) {
    (*callback)(false, CommandResult{1, false, error});
    return;
  }
  run_prepared(prepared, db, callback);
}
