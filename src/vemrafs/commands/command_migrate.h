// CommandMigrate: the "migrate" command. It opens the database of a
// directory with migration allowed, which brings an older schema up to
// date step by step inside the open, and closes it again. The command line
// points users here when it cannot open a database that needs a migration.
//
// It runs in the command-line process without a database of the caller's
// (prepare gives 0): it opens its own.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include "common/os/path.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandMigrate : public ICommand {
 public:
  explicit CommandMigrate(Allocator* allocator) : allocator_(allocator) {}

  // The directory is the first unused -d, else the working directory.
  // Always 0.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute;
  // {0, "Migration successful"}, or {1, the name of the open result}.
  CommandResult execute() override;

 private:
  Allocator* allocator_;
  OSPath directory_;
};
