// CommandCheckXAttrs: the "check:xattrs" command, which measures how much
// of the object table extended attributes account for. It prints, as a
// table, the objects that carry attributes, the objects that lead to such an
// object (the folders on its path and the commits above them) and all the
// others, each with its count and the size of its records, and the time the
// walk over the references took.
//
// Reads only; runs in the command-line process with a read transaction.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandCheckXAttrs : public ICommand {
 public:
  explicit CommandCheckXAttrs(Allocator* allocator) : allocator_(allocator) {}

  // No arguments: anything given is left unused and refused. NEEDS_READ_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  // Prints the table; {0, binary, empty}. A malformed object row fails the
  // command with "DriveDBObjectIterator::next() failed".
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
};
