// The sidebar favourites over an in-memory shared-file-list service: an
// adder replaces stale items, succeeds when one list takes the item,
// retries every 100 ms at most 50 times, and the removal takes what points
// to the volume or carries its name without resolving.

#include "vemrafs/mount/sidebar_favorites.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/main_loop_pump.h"
#include "support/scratch_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

// Two lists in memory; the adder's workers call it from their threads.
class MemoryFavorites final : public SidebarFavorites {
 public:
  // Workers change these fields under MemoryFavorites::mutex through open_list and List. Tests
  // read opened and insert_times without the lock, after the log shows that the adder has finished
  // its attempts.
  struct ListState {
    std::vector<SidebarItem> items;
    bool refuses_inserts = false;
    bool opens = true;
    int opened = 0;
    std::vector<Clock::time_point> insert_times;
    uint64_t next_id = 1;
  };

  // Counts the call before looking at opens, so opened also counts attempts on a list that cannot
  // be opened. The List gets a raw pointer into lists, so the favourites must outlive it.
  std::unique_ptr<SidebarList> open_list(int index) override {
    std::lock_guard<std::mutex> lock(mutex);
    ListState& state = lists[index];
    ++state.opened;
    if (!state.opens) return nullptr;
    return std::make_unique<List>(this, &state);
  }

  // Overwrites the caller's id, which is why the tests pass 0. Ids come from the counter that
  // insert_last uses too, so an id names one item within its list.
  void add(int index, SidebarItem item) {
    std::lock_guard<std::mutex> lock(mutex);
    item.id = lists[index].next_id++;
    lists[index].items.push_back(item);
  }
  // The display names of a list's items, in order.
  std::vector<std::string> names(int index) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const SidebarItem& item : lists[index].items) out.push_back(item.display_name);
    return out;
  }

  std::mutex mutex;
  ListState lists[SIDEBAR_LISTS];

 private:
  class List final : public SidebarList {
   public:
    List(MemoryFavorites* owner, ListState* state) : owner_(owner), state_(state) {}
    std::vector<SidebarItem> snapshot() override {
      std::lock_guard<std::mutex> lock(owner_->mutex);
      return state_->items;
    }
    bool insert_last(const std::string& name, const std::string& path) override {
      std::lock_guard<std::mutex> lock(owner_->mutex);
      // Recorded before the refusal check, because the give-up test counts and times the refused
      // inserts.
      state_->insert_times.push_back(Clock::now());
      if (state_->refuses_inserts) return false;
      state_->items.push_back({state_->next_id++, true, path, name});
      return true;
    }
    void remove(uint64_t id) override {
      std::lock_guard<std::mutex> lock(owner_->mutex);
      std::erase_if(state_->items, [id](const SidebarItem& item) { return item.id == id; });
    }

   private:
    MemoryFavorites* owner_;
    ListState* state_;
  };
};

// Always a mounted file system, so an adder for it finds a volume.
constexpr char kVolume[] = "/proc";

class SidebarFavoritesTest : public ::testing::Test {
 protected:
  void SetUp() override { set_sidebar_favorites(&favorites); }
  // An attempt's worker still posts its outcome after the item is added:
  // the favourites and the main loop must outlive it.
  void TearDown() override {
    EXPECT_TRUE(pump_main_loop_until([] { return sidebar_adders_alive() == 0; }));
    set_sidebar_favorites(nullptr);
  }

  bool logged(const std::string& text) {
    for (const std::string& line : log.messages()) {
      if (line == text) return true;
    }
    return false;
  }

  MemoryFavorites favorites;
  LogCapture log{spdlog::get("fuse")};
};

// Of the four items, with ids 1 to 4, the first goes by path and the second by name. The item at
// /elsewhere and "Other" stay, and the new item is appended: "Drive", "Other", "Drive".
TEST_F(SidebarFavoritesTest, StaleItemsOfTheVolumeAreReplacedByOne) {
  for (int index = 0; index < SIDEBAR_LISTS; ++index) {
    favorites.add(index, {0, true, kVolume, "Old name"});       // same path
    favorites.add(index, {0, false, "", "Drive"});             // gone, same name
    favorites.add(index, {0, true, "/elsewhere", "Drive"});    // resolves elsewhere: another item
    favorites.add(index, {0, false, "", "Other"});             // gone, other name
  }
  add_mount_to_finder_sidebar(kVolume, "Drive");
  ASSERT_TRUE(pump_main_loop_until([&] { return logged("[sidebar] added 'Drive' to Finder Favorites"); }));
  for (int index = 0; index < SIDEBAR_LISTS; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(favorites.names(index), (std::vector<std::string>{"Drive", "Other", "Drive"}));
    // A single insert per list shows that one attempt was enough.
    EXPECT_EQ(favorites.lists[index].insert_times.size(), 1u);
  }
  EXPECT_TRUE(log.messages(spdlog::level::err).empty());
}

TEST_F(SidebarFavoritesTest, OneListTakingTheItemIsEnough) {
  // errors is the number of error lines expected: a refused insert logs one, a list that cannot be
  // opened logs none.
  struct Case {
    const char* name;
    bool first_refuses;
    bool second_opens;
    size_t errors;
  };
  const Case cases[] = {
      {"first refuses, second takes it", true, true, 1},
      {"second cannot be opened", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from empty lists and zero counters. Without this, opened would reach 2 in
    // the second case and look like a retry.
    favorites.lists[0] = {};
    favorites.lists[1] = {};
    favorites.lists[0].refuses_inserts = c.first_refuses;
    favorites.lists[1].opens = c.second_opens;
    log.clear();
    add_mount_to_finder_sidebar(kVolume, "Drive");
    ASSERT_TRUE(pump_main_loop_until([&] { return logged("[sidebar] added 'Drive' to Finder Favorites"); }));
    // Runs the loop for three retry delays, so that an unwanted second attempt has time to show up
    // in opened.
    pump_main_loop_for(FAVORITES_RETRY_DELAY * 3);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>(c.errors, "[sidebar] failed to add 'Drive' to a sidebar list"));
    EXPECT_EQ(favorites.lists[0].opened, 1) << "no second attempt";
    EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
  }
}

TEST_F(SidebarFavoritesTest, GivesUpAfterFiftyAttemptsAHundredMillisecondsApart) {
  favorites.lists[0].refuses_inserts = true;
  favorites.lists[1].refuses_inserts = true;
  add_mount_to_finder_sidebar(kVolume, "Drive");
  const std::string giving_up = "[sidebar] 'Drive' never added to Favorites; giving up";
  ASSERT_TRUE(pump_main_loop_until([&] { return logged(giving_up); }));
  // Leaves room for an attempt after the last one, which would break the exact count below.
  pump_main_loop_for(FAVORITES_RETRY_DELAY * 3);
  for (int index = 0; index < SIDEBAR_LISTS; ++index) {
    SCOPED_TRACE(index);
    const std::vector<Clock::time_point>& times = favorites.lists[index].insert_times;
    ASSERT_EQ(times.size(), static_cast<size_t>(FAVORITES_ATTEMPTS));
    // Only the lower bound is checked, since a busy machine may stretch a gap but must not shorten
    // it.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], FAVORITES_RETRY_DELAY);
  }
  // Both lists refuse at each attempt and each refusal logs one error, so 50 attempts give 100
  // lines. The warning comes once, at the end.
  EXPECT_EQ(log.messages(spdlog::level::err).size(), 2u * FAVORITES_ATTEMPTS);
  EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{giving_up});
}

// The scratch directory exists but is not the root of a mount, so each attempt ends before
// open_list is called.
TEST_F(SidebarFavoritesTest, APathThatIsNoVolumeFailsSilentlyUntilTheAdderGivesUp) {
  ScratchDirectory scratch;
  add_mount_to_finder_sidebar(scratch.path(), "Drive");
  ASSERT_TRUE(pump_main_loop_until([&] { return logged("[sidebar] 'Drive' never added to Favorites; giving up"); }));
  EXPECT_EQ(favorites.lists[0].opened + favorites.lists[1].opened, 0) << "no list is touched";
  EXPECT_TRUE(log.messages(spdlog::level::err).empty());
}

// In each list the first item goes by path and the second by name. "/base/Drive 1" stays although
// it is named "Drive", because it resolves to another path, and the unresolved item with the empty
// name does not match.
TEST_F(SidebarFavoritesTest, RemovalTakesTheVolumesItemsFromBothLists) {
  for (int index = 0; index < SIDEBAR_LISTS; ++index) {
    favorites.add(index, {0, true, "/base/Drive", "Drive"});
    favorites.add(index, {0, false, "", "Drive"});
    favorites.add(index, {0, true, "/base/Drive 1", "Drive"});
    favorites.add(index, {0, false, "", ""});
    favorites.add(index, {0, true, "/base/Other", "Other"});
  }
  remove_mount_from_finder_sidebar("/base/Drive", "Drive");
  for (int index = 0; index < SIDEBAR_LISTS; ++index) {
    EXPECT_EQ(favorites.names(index), (std::vector<std::string>{"Drive", "", "Other"}));
  }
  // One line is logged for the whole removal, not one for each list.
  EXPECT_EQ(log.messages(spdlog::level::info), std::vector<std::string>{"[sidebar] removed 'Drive' from Finder Favorites"});
}

// Uses no fixture, so no favourites are installed. It relies on the fixture's TearDown having put
// the pointer back to null.
TEST(SidebarFavoritesOnLinux, NoServiceMeansNothingIsAddedOrRemoved) {
  EXPECT_FALSE(sidebar_favorites_available());
  EXPECT_EQ(sidebar_favorites(), nullptr);
  LogCapture log(spdlog::get("fuse"));
  remove_mount_from_finder_sidebar("/base/Drive", "Drive");
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
