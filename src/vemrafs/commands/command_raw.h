// CommandRawGet and CommandRawSet: the "raw:get" and "raw:set" commands,
// which copy one stored record byte for byte between the database and a
// file, for inspecting a drive by hand and repairing it:
//
//   raw:get <file> --patch <drive number>   the drive's local patch
//   raw:get <file> --inode <ino>            one inode record
//   raw:set <file> --patch <drive number>   makes the file the drive's local patch
//   raw:set <file> --inode <ino>            stores the file as that inode
//
// The file holds exactly the stored record (a PatchPacked or an INode),
// nothing added, so a file that raw:get wrote and raw:set reads back
// restores the same bytes.
//
// raw:get names a path of the caller's choosing and writes a drive's data
// there: it runs only in the command-line process, never for a remote
// caller. raw:set asks for the write transaction, so a running daemon would
// receive it; it then refuses, since the daemon holds the records it would
// replace in memory.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>

#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

// Which record a raw command moves, and the file it moves it through.
struct RawRecordTarget {
  static constexpr uint32_t MODE_PATCH = 0;
  static constexpr uint32_t MODE_INODE = 1;

  ConstArray<char> file_name;  // a view into the command line
  uint32_t mode = MODE_PATCH;
  uint32_t drive = 0;  // MODE_PATCH
  uint64_t ino = 0;    // MODE_INODE
};

class CommandRawGet : public ICommand {
 public:
  explicit CommandRawGet(Allocator* allocator) : allocator_(allocator) {}

  // The first positional argument is the file; "--inode" is looked up
  // before "--patch" and the first found decides (so with both, "--patch"
  // stays unused and the run is refused). No file, neither option, or
  // "--inode all": "--patch <drive number> <filename> or --inode <ino>
  // <filename>". A remote caller is refused with "Command should not be
  // invoked as a remote procedure call". NEEDS_READ_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  // Creates the file (never replacing an existing one) and writes the
  // record into it: {0, "Wrote N bytes to file"}, or {1, why not}.
  CommandResult execute_with_read_txn(DriveDB::Txn txn) override;

 private:
  Allocator* allocator_;
  RawRecordTarget target_;
};

class CommandRawSet : public ICommand {
 public:
  explicit CommandRawSet(Allocator* allocator) : allocator_(allocator) {}

  // The arguments of raw:get; notes whether it runs in the daemon.
  // NEEDS_WRITE_TXN.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_write_txn;
  // Reads the file whole, checks it as the record the mode names and stores
  // it: {0, "Successfully set patch"}, or {1, why not} with the transaction
  // aborted, so a refused file changes nothing. An inode record must carry
  // the ino that "--inode" names; a patch may only name inputs whose inode
  // is known.
  CommandResult execute_with_write_txn(DriveDB::Txn txn) override;

 private:
  // Reads the whole file into the command's allocator; null, or a static
  // failure text: invalid when it is too short to be a record,
  // RAW_FILE_TOO_LARGE when it is larger than largest (nothing is read
  // then; file_size_ holds its size).
  const char* read_file(uint64_t largest, const char* invalid, ConstArray<unsigned char>* bytes);
  CommandResult set_inode(DriveDB::Txn txn, ConstArray<unsigned char> bytes);
  CommandResult set_patch(DriveDB::Txn txn, ConstArray<unsigned char> bytes);

  Allocator* allocator_;
  RawRecordTarget target_;
  bool running_in_daemon_ = false;
  uint64_t file_size_ = 0;
};
