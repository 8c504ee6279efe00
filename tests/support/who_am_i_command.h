// A command for the tests of the command callers (the command line, the IPC
// server, the XPC host): it runs only in the daemon and answers the host
// name and connection id it was given, "<host name> <connection id>". It
// notes the thread it ran on, for tests that check where commands run.
//
// Thread safety: runs on the thread that executes commands; last_thread is
// atomic for the test thread that reads it.
#pragma once

#include <atomic>
#include <thread>

#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"

class CommandWhoAmI : public ICommand {
 public:
  static inline std::atomic<std::thread::id> last_thread;

  explicit CommandWhoAmI(Allocator* allocator) : allocator_(allocator) {}
  PrepareResult prepare(Options* options, ConstArray<char>*) override {
    options_ = options;
    return NEEDS_INSTANCE;
  }
  CommandResult execute() override {
    last_thread = std::this_thread::get_id();
    return CommandResult::success(allocator_, options_->source_host_name, " ", options_->ipc_connection_id);
  }

 private:
  Allocator* allocator_;
  Options* options_ = nullptr;
};
