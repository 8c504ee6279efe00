// CommandCacheWatch: the "cache:watch" command. It installs, replaces or
// removes one of the caller's cache watch lists in the running daemon
// (CacheWatch): the inodes whose cache information the daemon then sends
// back as CACHE_WATCH_UPDATE events, at most once per interval.
//
//   cache:watch [--interval <duration>] [--parameter <int>] [--clean] [ino ...]
//
// --interval is the list's update interval (default 250 ms); --parameter
// the watch id, which tells one caller's lists apart and is the first
// field of each of its events (default 0); --clean first drops every list
// of the caller. The inos are read until the first argument that is
// missing, 0 or not a number; no inos remove the list. The list belongs to
// the caller's connection id and host name.
//
// Thread safety: as every command, the main event loop's thread.
#pragma once

#include <cstdint>
#include <functional>

#include "abstract/base/dynamic_array.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandCacheWatch : public ICommand {
 public:
  static constexpr int64_t DEFAULT_INTERVAL_MS = 250;

  explicit CommandCacheWatch(Allocator* allocator) : allocator_(allocator), inos_(allocator) {}

  // Reads the options, the caller's identity and the inos (an ascending
  // set; duplicates collapse). The argument that ends the inos is used up;
  // any after it stays unused, which refuses the call. NEEDS_INSTANCE.
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute;
  // Cleans when asked, then updates the list: {0, binary, empty}.
  CommandResult execute() override;

  // A success prints nothing.
  int post_execute(bool aborted, const CommandResult& result) override;

 private:
  Allocator* allocator_;
  int32_t connection_id_ = -1;
  ConstArray<char> host_name_;
  int64_t interval_ms_ = DEFAULT_INTERVAL_MS;
  int32_t watch_id_ = 0;
  bool clean_ = false;
  DynamicArraySet<uint64_t, std::less<uint64_t>> inos_;
};
