#include "vemrafs/commands/command.h"

#include <cstdio>

namespace {

// Created on first use, so that registrations from any file's static
// initialiser find it, whatever the order of initialisation.
CommandRegistry& registry() {
  static CommandRegistry commands;
  return commands;
}

const CommandResult NOT_IMPLEMENTED{1, false, str("Command not implemented")};

}  // namespace

const CommandRegistry& COMMANDS = registry();

bool CommandDef::define(const char* name, CommandDef constructor) {
  return registry().emplace(str(name), constructor).second;
}

const CommandDef* lookup_command(ConstArray<char> name) {
  const CommandRegistry& commands = registry();
  auto found = commands.find(name);
  return found == commands.end() ? nullptr : &found->second;
}

void ICommand::execute(ICommandCallback* callback) {
  CommandResult result = execute();
  (*callback)(false, result);
}

void ICommand::execute_with_read_txn(DriveDB::Txn txn, ICommandCallback* callback) {
  CommandResult result = execute_with_read_txn(txn);
  (*callback)(false, result);
}

void ICommand::execute_with_write_txn(DriveDB::Txn txn, ICommandCallback* callback) {
  CommandResult result = execute_with_write_txn(txn);
  (*callback)(false, result);
}

CommandResult ICommand::execute() { return NOT_IMPLEMENTED; }

CommandResult ICommand::execute_with_read_txn(DriveDB::Txn) { return NOT_IMPLEMENTED; }

// The transaction is the command's: a command that cannot run it must not
// leave it open (LMDB's writer lock would stay taken).
CommandResult ICommand::execute_with_write_txn(DriveDB::Txn txn) {
  DriveDB::txn_abort(&txn);
  return NOT_IMPLEMENTED;
}

int ICommand::post_execute(bool, const CommandResult& result) {
  if (result.message.empty()) return result.code;
  if (result.binary) {
    std::printf("binary (%d bytes)\n", static_cast<int>(result.message.size));
  } else {
    std::printf("%.*s\n\n", static_cast<int>(result.message.size), result.message.data);
  }
  return result.code;
}
