#include "vemrafs/commands/command_raw_token.h"

#include <gtest/gtest.h>

#include "vemrafs/commands/command_runner.h"

namespace {

// A token's plain value must not travel back over the daemon's connection:
// a remote caller is refused before anything is read. (The command line's
// own runs are covered by the built program's tests.)
TEST(CommandRawTokenTest, RemoteCallerIsRefused) {
  CommandRunner runner(nullptr);
  CommandRun run = runner.run({"raw:token", "1"}, /*connection_id=*/4);
  EXPECT_FALSE(run.prepared);
  EXPECT_EQ(run.error, "Command should not be invoked as a remote procedure call");
}

}  // namespace
