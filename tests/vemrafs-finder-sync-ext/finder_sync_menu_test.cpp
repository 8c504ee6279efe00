// FinderSync's visible side: badge registration and badge requests, the
// context menu's rules and titles, pin toggling, and the deep links.
#include "finder_fixture.h"

namespace finder_test {
namespace {

// The helpers here let each test state its files as path and line pairs and then compare a menu by
// its titles alone.
class FinderSyncMenuTest : public FinderFixture {
 protected:
  // Drive 3 at /m/d with the files of lines cached.
  void start_with_files(std::map<std::string, std::string> lines) {
    // Each key is a path below the mount and begins with a slash, since it is appended to "/m/d"
    // as it stands. Each value is the inode and then the pin state, so "7 1" is inode 7, pinned.
    start_with_drives({{3, 2, 30, "/m/d"}}, lines);
    // Asking for a badge is what makes the extension fetch a file's line. All requests go out
    // before the first wait below.
    for (const auto& [rel, line] : lines) extension_->requestBadgeIdentifierForURL("/m/d" + rel);
    for (const auto& entry : lines) {
      const std::string& rel = entry.first;
      // getInode succeeding is the sign that the answer has been cached. The null out-pointers
      // mean that no value is wanted.
      ASSERT_TRUE(wait_until([&] { return extension_->getInode("/m/d" + rel, nullptr, nullptr, nullptr); }))
          << rel << "\n"
          << relay_->describe();
    }
    // Blocks the answers left on the main queue run now, so they cannot disturb the counts a test
    // takes later.
    drain_main_queue();
  }
  // No menu and a menu without items both give an empty list, so callers check the optional itself
  // first.
  std::vector<std::string> titles(const std::optional<FinderMenu>& menu) {
    std::vector<std::string> out;
    if (menu) {
      for (const FinderMenuItem& item : menu->items) out.push_back(item.title);
    }
    return out;
  }
};

TEST_F(FinderSyncMenuTest, RegistersTheBadgesWithAFallbackForAMissingImage) {
  // The image has to be missing before the start, because the badges are registered then.
  host_.set_missing_image("pinned");
  start_extension();
  // Only the third column of the first row changes with the missing image. Its identifier and
  // label stay "Pinned".
  EXPECT_EQ(host_.badge_images(), (std::vector<std::vector<std::string>>{{"Pinned", "Pinned", "status-partially-available"},
                                                                         {"Pinning", "Pinning", "pinning"},
                                                                         {"Uploading", "Uploading", "uploading"},
                                                                         {"", "Empty", ""}}));
  EXPECT_EQ(log_.count("Badge image 'pinned' not found, using fallback"), 1u) << log_.dump();
  // Only 1 to 3 have an identifier. Zero, the next higher number and a negative one all give the
  // empty one.
  for (auto [badge, identifier] : std::vector<std::pair<int64_t, std::string>>{
           {0, ""}, {1, "Pinned"}, {2, "Pinning"}, {3, "Uploading"}, {4, ""}, {-1, ""}}) {
    EXPECT_EQ(finder_badge_identifier(badge), identifier) << badge;
  }
}

TEST_F(FinderSyncMenuTest, ACachedBadgeIsSetAtOnceAndPathsOutsideTheDrivesSendNothing) {
  start_with_files({{"/f", "7 1"}});
  // Set on the asking thread, before any main-queue block could run.
  std::promise<void> release;
  // A shared_future can be copied into the block, while a plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  // This block holds the main queue until the promise is set, so a badge that shows up meanwhile
  // was set by the calling thread.
  os_dispatch_async(os_dispatch_get_main_queue(), [released] { released.wait(); });
  // The file was loaded as pinned, so "Pinning" below proves that the changed cache entry was
  // read.
  extension_->setPinState(1, FINDER_BADGE_PINNING, 7);
  size_t badges = host_.badges().size();
  extension_->requestBadgeIdentifierForURL("/m/d/f");
  EXPECT_EQ(host_.badges().size(), badges + 1);
  EXPECT_EQ(host_.badge_of("/m/d/f"), "Pinning") << "set while the main queue is held";
  // The release must come before the drain, which would otherwise wait behind the held block.
  release.set_value();
  drain_main_queue();

  size_t calls = relay_->received_of_type(RPC_REQUEST).size();
  // "/m/dx/f" begins with the characters of "/m/d" but lies beside it, so a bare prefix comparison
  // would wrongly send a request.
  extension_->requestBadgeIdentifierForURL("/m/dx/f");
  extension_->requestBadgeIdentifierForURL("/elsewhere");
  EXPECT_EQ(extension_->pendingCallCount(), 0u);
  EXPECT_EQ(relay_->received_of_type(RPC_REQUEST).size(), calls);
}

TEST_F(FinderSyncMenuTest, MenusFollowTheirRules) {
  start_with_files({{"/pinning", "1 1"}, {"/p1", "2 1"}, {"/p2", "3 2"}, {"/u", "4 0"}});
  extension_->setPinState(1, FINDER_BADGE_PINNING, 1);

  struct Case {
    int32_t kind;
    std::vector<std::string> selected;
    std::optional<std::string> targeted;
    std::vector<std::string> titles;  // empty: no menu
  };
  // Open appears for a single item only. With p1 pinned and u unpinned the title offers Pin for 2
  // items, while p1, p2 and the unresolved path give Unpin for 3: an unresolved path is counted
  // but does not turn the title to Pin.
  const std::vector<Case> cases = {
      {0, {"/m/d"}, {}, {}},                     // the mount root
      {0, {"/m/d/p1", "/m/d"}, {}, {}},          // with the mount root
      {0, {"/m/dx/f"}, {}, {}},                  // outside the watched directories
      {0, {"/m/d/../dx/f"}, {}, {}},             // outside once standardised
      {0, {}, {}, {}},                           // nothing selected
      {1, {"/m/d/p1"}, {}, {}},                  // a container menu without a target
      {0, {"/m/d/pinning"}, {}, {"Open in Vemra", "Pinning...", "Share with Vemra"}},
      {0, {"/m/d/p1", "/m/d/p2", "/m/d/unknown"}, {}, {"Unpin 3 Items from Cache", "Share with Vemra"}},
      {0, {"/m/d/p1", "/m/d/u"}, {}, {"Pin 2 Items to Cache", "Share with Vemra"}},
      {0, {"/m/d/p1"}, {}, {"Open in Vemra", "Unpin from Cache", "Share with Vemra"}},
      {0, {"/m/d/u/"}, {}, {"Open in Vemra", "Pin to Cache", "Share with Vemra"}},
      {0, {"/m/d/unknown"}, {}, {"Open in Vemra", "Share with Vemra"}},
      {1, {}, "/m/d/u", {"Share with Vemra"}},
      {1, {}, "/m/d", {}},
      {3, {"/m/d/p1"}, {}, {"Share with Vemra"}},
      {0, {"/m/d/../d/p1"}, {}, {"Open in Vemra", "Unpin from Cache", "Share with Vemra"}},
  };
  for (const Case& c : cases) {
    // Both the selection and the target are overwritten for each case, so nothing carries over
    // from the one before.
    host_.set_selected(c.selected);
    host_.set_targeted(c.targeted);
    std::optional<FinderMenu> menu = extension_->menuForMenuKind(c.kind);
    std::string what = "kind " + std::to_string(c.kind) + " selected " +
                       (c.selected.empty() ? std::string("-") : c.selected[0]) + " targeted " +
                       c.targeted.value_or("-");
    if (c.titles.empty()) {
      EXPECT_FALSE(menu) << what;
      continue;
    }
    ASSERT_TRUE(menu) << what;
    EXPECT_EQ(menu->title, "VemraFS FinderSync Menu");
    EXPECT_EQ(titles(menu), c.titles) << what;
  }

  host_.set_selected({"/m/d/pinning"});
  std::optional<FinderMenu> menu = extension_->menuForMenuKind(0);
  ASSERT_TRUE(menu);
  // While a file is being pinned its item stays visible but disabled, with an action that does
  // nothing to the pin.
  EXPECT_FALSE(menu->items[1].enabled);
  EXPECT_EQ(menu->items[1].action, FINDER_ACTION_DUMMY);
  EXPECT_EQ(menu->items[0].action, FINDER_ACTION_OPEN);
  EXPECT_EQ(menu->items[2].action, FINDER_ACTION_SHARE);
  EXPECT_EQ(menu->items[0].image, "tray-icon");

  // Without watched directories there is no menu.
  host_.set_directories({});
  // The drive is still known here, so the menu depends on the host's directory list and not on the
  // drives alone.
  EXPECT_FALSE(extension_->menuForMenuKind(0));
  host_.set_directories({"/m/d"});
  host_.set_missing_image("tray-icon");
  // Unlike a badge, a menu item gets no fallback image. Its image name is left empty and the menu
  // still appears.
  EXPECT_EQ(extension_->menuForMenuKind(0)->items[0].image, "");
}

TEST_F(FinderSyncMenuTest, TogglingFollowsTheFirstItem) {
  start_with_files({{"/pinned", "11 1"}, {"/plain", "12 0"}});
  // Counting from here keeps the checks independent of pin calls made while the files were loaded.
  size_t pins = relay_->calls(FINDER_METHOD_PIN).size();

  host_.set_selected({"/m/d/pinned", "/m/d/plain", "/m/d/unknown"});
  extension_->togglePinToCache();
  // The first item is pinned, so the whole selection is to be unpinned. "plain" already is and
  // needs no call, and the unresolved path is only logged, which leaves one call.
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_PIN, pins + 1));
  EXPECT_EQ(log_.count("Cannot pin/unpin: inode not resolved for /m/d/unknown"), 1u) << log_.dump();
  drain_main_queue();
  EXPECT_EQ(host_.badge_of("/m/d/pinned"), "");
  // The value 9 differs from both expected results, so a match shows that getInode wrote them.
  uint8_t pin = 9;
  int64_t badge = 9;
  ASSERT_TRUE(extension_->getInode("/m/d/pinned", nullptr, &pin, &badge));
  EXPECT_EQ(pin, 0);
  EXPECT_EQ(badge, FINDER_BADGE_NONE);
  ASSERT_TRUE(extension_->getInode("/m/d/plain", nullptr, &pin, nullptr));
  EXPECT_EQ(pin, 0) << "left alone";

  // Now both are unpinned: both are pinned, and show Pinning.
  host_.set_selected({"/m/d/plain", "/m/d/pinned"});
  extension_->togglePinToCache();
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_PIN, pins + 3));
  std::vector<std::string> sent;
  for (const OSXPCDictionary& call : relay_->calls(FINDER_METHOD_PIN)) sent.push_back(get_params(call));
  // The calls from before the first toggle are dropped, leaving one removal and then two additions
  // in selection order.
  sent.erase(sent.begin(), sent.begin() + static_cast<long>(pins));
  EXPECT_EQ(sent, (std::vector<std::string>{"remove 11", "add 12", "add 11"}));
  drain_main_queue();
  EXPECT_EQ(host_.badge_of("/m/d/plain"), "Pinning");
  EXPECT_EQ(host_.badge_of("/m/d/pinned"), "Pinning");

  // An unresolved first item: nothing is sent.
  host_.set_selected({"/m/d/unknown", "/m/d/plain"});
  extension_->togglePinToCache();
  EXPECT_EQ(log_.count("Cannot pin/unpin: inode not resolved for /m/d/unknown"), 2u);
  relay_->send_host_notice(HOST_CONNECTED, "a");  // a marker behind anything sent
  // The first mount call came from the start and the second answers the notice. Once it arrives, a
  // pin call sent earlier would have arrived too.
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_STATUS_MOUNT, 2));
  EXPECT_EQ(relay_->calls(FINDER_METHOD_PIN).size(), pins + 3);
}

TEST_F(FinderSyncMenuTest, LinksEncodeThePathAndOpenOnePerItem) {
  std::string encoded;
  // The characters &, =, + and # would change the meaning of a query, so they are escaped, while
  // slashes stay. The é is two bytes in UTF-8 and becomes %C3%A9.
  ASSERT_TRUE(finder_percent_encode_path("/m/d/a&b=c+d#e f é.txt", &encoded));
  EXPECT_EQ(FINDER_OPEN_LINK_PREFIX + encoded,
            "vemra://modal?type=assetPopupModal&path=/m/d/a%26b%3Dc%2Bd%23e%20f%20%C3%A9.txt");
  ASSERT_TRUE(finder_percent_encode_path("-._~!$'()*,/:;?@%\"<>[]\\^`{|}", &encoded));
  EXPECT_EQ(encoded, "-._~!$'()*,/:;?@%25%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D");
  // The byte 0xff never occurs in valid UTF-8, so the encoder refuses the path.
  EXPECT_FALSE(finder_percent_encode_path("/bad\xff", &encoded));

  start_extension();
  // The middle path cannot be encoded and is skipped without stopping the others: two links for
  // each of the two actions.
  host_.set_selected({"/m/d/one", "/m/d/\xff", "/m/d/two words"});
  extension_->performMenuAction(FINDER_ACTION_OPEN);
  extension_->performMenuAction(FINDER_ACTION_SHARE);
  EXPECT_EQ(host_.urls(), (std::vector<std::string>{"vemra://modal?type=assetPopupModal&path=/m/d/one",
                                                    "vemra://modal?type=assetPopupModal&path=/m/d/two%20words",
                                                    "vemra://modal?type=sharePopupModal&path=/m/d/one",
                                                    "vemra://modal?type=sharePopupModal&path=/m/d/two%20words"}));
  EXPECT_EQ(host_.activations(), std::vector<bool>(4, true));

  host_.set_open_error("no handler");
  extension_->openInVemra();
  // Both encodable paths are tried, so a failure on the first does not keep the second from being
  // opened.
  EXPECT_EQ(log_.count("Error opening Vemra deeplink: no handler"), 2u) << log_.dump();
  extension_->performMenuAction(FINDER_ACTION_DUMMY);
  extension_->beginObservingDirectory("/m/d");
  EXPECT_EQ(log_.count("beginObservingDirectory: /m/d"), 1u);
}

TEST(FinderPathTest, StandardisesPathsLexically) {
  struct Case {
    const char* path;
    const char* standard;
  };
  // At the root ".." has nowhere to go and vanishes. In a relative path it must be kept: in
  // "a/../../b" the first ".." cancels "a" and the second remains, giving "../b".
  for (const Case& c : {Case{"/m/d/../d/x", "/m/d/x"}, Case{"/m//d///x/", "/m/d/x"}, Case{"/m/./d/.", "/m/d"},
                        Case{"/..", "/"}, Case{"/", "/"}, Case{"/a/b/../../..", "/"}, Case{"a/../../b", "../b"}}) {
    EXPECT_EQ(finder_standardize_path(c.path), c.standard) << c.path;
  }
}

}  // namespace
}  // namespace finder_test
