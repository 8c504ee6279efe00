// Runs a command line through the command protocol as the command line and
// the daemon do (prepare, the transaction the prepare bits ask for, then
// post_execute), capturing what post_execute prints. A command that answers
// later is waited for on the main loop, which the test's thread runs.
//
// Thread safety: the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/db/drive_db.h"
#include "support/main_loop_pump.h"
#include "support/stream_capture.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/command_protocol.h"
#include "vemrafs/global.h"

// Steps 1 to 4 of the command protocol over words (a command line without
// the program name) as caller. The texts that the options keep point into
// words, which must outlive the prepared command.
inline bool prepare_words(Allocator* allocator, const std::vector<std::string>& words, const CommandCaller& caller,
                          PreparedCommand* out, std::string* error) {
  std::vector<ConstArray<char>> views;
  for (const std::string& word : words) views.push_back({word.size(), word.data()});
  ConstArray<char> refusal;
  if (prepare_command_line(allocator, {views.size(), views.data()}, caller, out, &refusal)) return true;
  *error = std::string(to_string_view(refusal));
  return false;
}

// The answer of a command started without waiting for it (start_words).
struct PendingAnswer : ICommandCallback {
  int calls = 0;
  CommandResult result;
  void operator()(bool, const CommandResult& answer) override {
    ++calls;
    result = answer;
  }
};

// Prepares words as a call the daemon received (connection connection_id)
// and starts the command on db; the answer comes to *answer, at once or
// from the main loop, which the test's thread runs.
inline void start_words(Allocator* allocator, const std::vector<std::string>& words, int32_t connection_id,
                        DriveDB* db, PendingAnswer* answer) {
  PreparedCommand prepared;
  std::string error;
  ASSERT_TRUE(prepare_words(allocator, words, {{}, connection_id, IPC_RULES}, &prepared, &error)) << error;
  run_prepared(prepared, db, answer);
}

struct CommandRun {
  bool prepared = false;
  std::string error;  // the protocol's refusal when not prepared
  ICommand::PrepareResult bits = 0;
  CommandResult result;
  int exit_code = -1;
  std::string output;  // what post_execute printed
};

class CommandRunner {
 public:
  // db becomes global::db for the runs (the reports read it there).
  explicit CommandRunner(DriveDB* db) : saved_db_(global::db) { global::db = db; }
  ~CommandRunner() { global::db = saved_db_; }
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // connection_id -1 runs as the command-line process, any other as a call
  // the daemon received.
  CommandRun run(const std::vector<std::string>& args, int32_t connection_id = -1) {
    CommandRun run;
    CommandCaller caller{{}, connection_id, connection_id == -1 ? COMMAND_LINE_RULES : IPC_RULES};
    PreparedCommand prepared;
    if (!prepare_words(&allocator_, args, caller, &prepared, &run.error)) return run;
    run.prepared = true;
    run.bits = prepared.result;
    Completion completion;
    run_prepared(prepared, global::db, &completion);
    EXPECT_TRUE(pump_main_loop_until([&] { return completion.calls != 0; })) << "the command never answered";
    EXPECT_EQ(completion.calls, 1);
    run.result = completion.result;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    run.exit_code = prepared.command->post_execute(completion.aborted, completion.result);
    std::fflush(stdout);
    run.output = testing::internal::GetCapturedStdout();
    return run;
  }

  Allocator* allocator() { return &allocator_; }

 private:
  struct Completion : ICommandCallback {
    int calls = 0;
    bool aborted = false;
    CommandResult result;
    void operator()(bool aborted_in, const CommandResult& result_in) override {
      ++calls;
      aborted = aborted_in;
      result = result_in;
    }
  };

  DriveDB* saved_db_;
  Allocator allocator_;
};

// A run together with what the command printed on standard output while
// it ran (post_execute's printing stays in output).
struct PrintedCommandRun : CommandRun {
  std::string printed;
};

inline PrintedCommandRun run_capturing_stdout(CommandRunner& runner, const std::vector<std::string>& args,
                                              int32_t connection_id = -1) {
  PrintedCommandRun run;
  StreamCapture printed(stdout);
  static_cast<CommandRun&>(run) = runner.run(args, connection_id);
  run.printed = printed.text();
  return run;
}
