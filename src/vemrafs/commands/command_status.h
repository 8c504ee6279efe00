// The status commands, each answering with a status record of the running
// daemon that the command line prints in a short text form:
//   status:mount    the mounts (MountStates), or one placeholder state
//                   when no mount is known;
//   status:network  the drive connections, transfers and downloads
//                   (NetworkState); with --basic the per-drive summary
//                   (BasicNetworkState), with --blob <id> that transfer's
//                   record, with --detailed the bytes left to upload as text;
//   status:http     the HTTP statistics and the tuning in force
//                   (HttpStatsState).
// All three run only in the daemon (NEEDS_INSTANCE).
//
// Thread safety: as every command, the main event loop's thread. The
// transfer and connection maps are read there without locks, the
// downloader's list under its shared lock, the HTTP statistics inside
// Stats::for_each_host.
#pragma once

#include <cstdint>

#include "abstract/types/blob_id.h"
#include "vemrafs/commands/command.h"

class CommandStatusMount : public ICommand {
 public:
  explicit CommandStatusMount(Allocator* allocator) : allocator_(allocator) {}

  // Takes nothing. NEEDS_INSTANCE.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute;
  // {0, binary MountStates}.
  CommandResult execute() override;
  // Prints each state as four lines ("status: ...", "drive_number: ...",
  // "root_ino: ...", "abs_path: ..."), or "No mounts"; 0. A failed result
  // goes to the default printer.
  int post_execute(bool aborted, const CommandResult& result) override;

 private:
  Allocator* allocator_;
};

class CommandStatusNetwork : public ICommand {
 public:
  explicit CommandStatusNetwork(Allocator* allocator) : allocator_(allocator) {}

  // Takes --blob <blob id>, --basic and --detailed. NEEDS_INSTANCE.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute;
  // More than one of the three: {1, "Choose to use either --basic or
  // --blob <blob_id> or --detailed"}. --blob: {0, binary copy of the
  // transfer's record} or {1, "Transfer not found"}. --basic: {0, binary
  // BasicNetworkState}. --detailed: {0, "Total bytes left in transfer: N"}.
  // Otherwise {0, binary NetworkState}.
  CommandResult execute() override;
  // "bytes: N" for a binary result, the text and a line end for a text
  // one; 0. A failed result goes to the default printer.
  int post_execute(bool aborted, const CommandResult& result) override;

 private:
  Allocator* allocator_;
  bool blob_given_ = false;
  BlobId blob_ = BLOB_NONE;
  bool basic_ = false;
  bool detailed_ = false;
};

class CommandStatusHttp : public ICommand {
 public:
  explicit CommandStatusHttp(Allocator* allocator) : allocator_(allocator) {}

  // Takes nothing. NEEDS_INSTANCE.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;
  using ICommand::execute;
  // {0, binary HttpStatsState} with one pool per statistics entry and the
  // current g_http_config.
  CommandResult execute() override;
  // "HttpStatsState: N pools, captured_time_ns=T" and one line per pool;
  // "bytes: N" for a binary result shorter than an HttpStatsState; nothing
  // for a text one; 0. A failed result goes to the default printer.
  int post_execute(bool aborted, const CommandResult& result) override;

 private:
  Allocator* allocator_;
};
