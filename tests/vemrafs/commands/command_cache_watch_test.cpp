#include "vemrafs/commands/command_cache_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/event_emitter.h"
#include "common/types/cache_watch_update_event.h"
#include "vemrafs/cache/cache_manager.h"
#include "vemrafs/cache/cache_state.h"
#include "vemrafs/cache/cache_watch.h"
#include "vemrafs/commands/command_runner.h"

namespace {

// Runs cache:watch as the daemon runs a remote call: with the caller's
// connection id and host name, without a transaction.
class CacheWatchCommandTest : public ::testing::Test {
 protected:
  static constexpr int32_t CALLER = 7;
  static constexpr int32_t OTHER_CALLER = 8;

  void SetUp() override {
    saved_state_ = CacheManager::state;
    CacheManager::state = &state_;
    listener_ = EventEmitter<CACHE_WATCH_UPDATE, CacheWatchUpdateEvent>::add_listener(&count_update);
    updates = 0;
  }
  void TearDown() override {
    EventEmitter<CACHE_WATCH_UPDATE, CacheWatchUpdateEvent>::remove_listener(listener_);
    CacheWatch::clean(CALLER);
    CacheWatch::clean(OTHER_CALLER);
    CacheManager::state = saved_state_;
  }

  // The call's output, or its refusal.
  std::string watch(const std::vector<std::string>& words, int32_t connection = CALLER) {
    std::vector<std::string> args = {"cache:watch"};
    args.insert(args.end(), words.begin(), words.end());
    const std::string host = "host-" + std::to_string(connection);
    CommandCaller caller{{host.size(), host.data()}, connection, IPC_RULES};
    PreparedCommand prepared;
    std::string error;
    if (!prepare_words(&allocator_, args, caller, &prepared, &error)) return error;
    EXPECT_EQ(prepared.result, ICommand::NEEDS_INSTANCE);
    Completion completion;
    run_prepared(prepared, nullptr, &completion);
    EXPECT_EQ(completion.result.code, 0);
    EXPECT_TRUE(completion.result.binary);
    EXPECT_TRUE(completion.result.message.empty());
    return "";
  }

  // The lists as "connection/watch id/host/interval: inos".
  static std::vector<std::string> lists() {
    std::vector<std::string> out;
    for (const auto& list : CacheWatch::watch_lists()) {
      std::string text = std::to_string(list->connection_id) + "/" + std::to_string(list->parameter) + "/" +
                         list->host_name + "/" + std::to_string(list->interval_ms) + ":";
      for (const CacheINodeInfo& record : list->info) text += " " + std::to_string(CacheWatch::record_ino(record));
      out.push_back(text);
    }
    return out;
  }

  static void count_update(const CacheWatchUpdateEvent*) { ++updates; }
  static inline int updates = 0;

 private:
  struct Completion : ICommandCallback {
    CommandResult result;
    void operator()(bool, const CommandResult& result_in) override { result = result_in; }
  };

  Allocator allocator_;
  CacheState state_;
  CacheState* saved_state_ = nullptr;
  int listener_ = 0;
};

TEST_F(CacheWatchCommandTest, ListsAreInstalledReplacedAndRemoved) {
  EXPECT_EQ(watch({"5", "3", "5"}), "");
  EXPECT_EQ(lists(), std::vector<std::string>{"7/0/host-7/250: 3 5"});
  EXPECT_EQ(updates, 1);  // the new inodes are sent at once

  // The same caller and watch id replace the list.
  EXPECT_EQ(watch({"--interval", "100ms", "7", "9"}), "");
  EXPECT_EQ(watch({"--interval", "100ms", "9"}), "");
  EXPECT_EQ(lists(), std::vector<std::string>{"7/0/host-7/100: 9"});

  // Another watch id, and another caller, keep lists of their own.
  EXPECT_EQ(watch({"--parameter", "2", "--interval", "1s", "4"}), "");
  EXPECT_EQ(watch({"4"}, OTHER_CALLER), "");
  EXPECT_EQ(lists(), (std::vector<std::string>{"7/0/host-7/100: 9", "7/2/host-7/1000: 4", "8/0/host-8/250: 4"}));

  // No inos remove the list of watch id 0 only.
  EXPECT_EQ(watch({}), "");
  EXPECT_EQ(lists(), (std::vector<std::string>{"7/2/host-7/1000: 4", "8/0/host-8/250: 4"}));

  // --clean alone removes every list of the caller.
  EXPECT_EQ(watch({"5", "--parameter", "3"}), "");
  EXPECT_EQ(watch({"--clean"}), "");
  EXPECT_EQ(lists(), std::vector<std::string>{"8/0/host-8/250: 4"});
  // --clean with inos starts afresh.
  EXPECT_EQ(watch({"--clean", "6"}, OTHER_CALLER), "");
  EXPECT_EQ(lists(), std::vector<std::string>{"8/0/host-8/250: 6"});
}

// Reading stops at the first argument that is not an ino, which is used
// up: anything after it refuses the call.
TEST_F(CacheWatchCommandTest, InosEndAtTheFirstNonIno) {
  EXPECT_EQ(watch({"5", "x", "7"}), "Unused argument: '7'");
  EXPECT_EQ(watch({"5", "0", "7"}), "Unused argument: '7'");
  EXPECT_TRUE(lists().empty());
  EXPECT_EQ(watch({"5", "x"}), "");
  EXPECT_EQ(lists(), std::vector<std::string>{"7/0/host-7/250: 5"});
  EXPECT_EQ(watch({"--interval", "soon", "5"}), "Option --interval failed to parse argument(s)");
}

}  // namespace
