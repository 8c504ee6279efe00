// CommandRawToken: the "raw:token" command. It prints the plain value of
// the access token stored for one drive's remote, decrypting it with this
// machine's key (the stored seed and the machine fingerprint). The value
// exists only at run time and only on the standard output of the command
// line, without a line end, so that scripts can capture it.
//
// A plain token value must not leave the process that reads it: the
// command refuses to run for a remote caller (IPC or the relay).
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>

#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandRawToken : public ICommand {
 public:
  explicit CommandRawToken(Allocator* allocator) : allocator_(allocator) {}

  // The drive number is the first positional argument; missing or 0 fails
  // with "Requires one argument <drive_num>". A remote caller is refused
  // with "Command should not be invoked as a remote procedure call".
  // NEEDS_READ_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  // {0, the token's plain value}, or {1, why not}. Reads only.
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

  // A success prints the value alone, without a line end; anything else
  // goes to the default printer.
  int post_execute(bool aborted, const CommandResult& result) override;

 private:
  Allocator* allocator_;
  uint32_t drive_ = 0;
};
