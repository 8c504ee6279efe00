// FinderSync's path cache: the "fs:lookup" params and answers, the
// "cache_watch_change" payloads, the debounced "cache:watch", revalidation
// and the end of a directory's observation.
#include <cstring>

#include "common/types/cache_watch_update_event.h"
#include "finder_fixture.h"

namespace finder_test {
namespace {

// The fields of a cache record that the tests vary; watch_payload leaves the other bytes zero. As
// the table in WatchEventsSetTheBadgesOfCachedPathsOnly shows, uploads of 1 gives "Uploading" with
// pin 0 as well as with pin 2.
struct WatchRecord {
  uint64_t ino;
  uint8_t pin;
  // With pin 1 the two sizes tell a finished pin from a running one: 5 of 10 on disk is "Pinning",
  // 10 of 10 is "Pinned". With pin 0 they give no badge, even at 5 of 10.
  int64_t pinned_size;
  int64_t pinned_on_disk;
  int64_t uploads;
};

// A "cache_watch_change" payload as the cache manager builds it.
std::string watch_payload(const std::vector<WatchRecord>& records) {
  std::vector<CacheINodeInfo> infos;
  for (const WatchRecord& record : records) {
    CacheINodeInfo info{};
    memcpy(info.bytes + CacheINodeInfo::INO_OFFSET, &record.ino, 8);
    info.bytes[CacheINodeInfo::PIN_STATE_OFFSET] = record.pin;
    // The sizes and the upload count go in at literal byte offsets, so these three lines must move
    // with the layout of CacheINodeInfo. A stale offset still compiles and shows up only as a
    // wrong badge.
    memcpy(info.bytes + 24, &record.pinned_size, 8);
    memcpy(info.bytes + 32, &record.pinned_on_disk, 8);
    memcpy(info.bytes + 88, &record.uploads, 8);
    infos.push_back(info);
  }
  Allocator allocator;
  CacheWatchUpdateEvent* event = CacheWatchUpdateEvent::build(&allocator, 0, {infos.size(), infos.data()});
  // The record is copied into a string here because the allocator it was built with ends with this
  // function.
  return std::string(reinterpret_cast<const char*>(event), event->record_size);
}

class FinderSyncCacheTest : public FinderFixture {
 protected:
  struct Entry {
    uint64_t ino = 0;
    uint8_t pin = 0;
    int64_t badge = -1;
  };
  // Empty when the extension has no inode for the path, so a test can tell "not cached" from
  // "cached with no badge". Dereferencing the result is valid only once the path is known to be
  // cached.
  std::optional<Entry> cached(const std::string& path) {
    Entry entry;
    if (!extension_->getInode(path, &entry.ino, &entry.pin, &entry.badge)) return std::nullopt;
    return entry;
  }
  // Asks for the badges of paths and waits until each is cached.
  void cache(const std::vector<std::string>& paths) {
    // The requests all go out before the first wait, so their lookups overlap. The responder must
    // give each path a nonzero ino: an answer of "0 0" caches nothing, and the wait below would
    // run to WAIT_LIMIT.
    for (const std::string& path : paths) extension_->requestBadgeIdentifierForURL(path);
    for (const std::string& path : paths) {
      ASSERT_TRUE(wait_until([&] { return cached(path).has_value(); })) << path << "\n" << relay_->describe();
    }
  }
  // Hands the payload straight to the handler, without the relay or its host id. The drain lets
  // badge updates queued on the main queue reach the recording host, so a test can check host_
  // right after the call.
  void deliver(const std::string& payload) {
    extension_->handleCacheWatchChange(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    drain_main_queue();
  }
  // The lookups the relay saw, as their words.
  std::vector<std::vector<std::string>> lookups() {
    std::vector<std::vector<std::string>> out;
    for (const OSXPCDictionary& call : relay_->calls(FINDER_METHOD_LOOKUP)) {
      out.push_back(split_params(FINDER_METHOD_LOOKUP, get_params(call)));
    }
    return out;
  }
};

// Checks the quoting against the daemon's own splitter: what finder_lookup_params writes must come
// back word for word. In the first case the quote and the backslash each gain a backslash, and the
// space stays inside the quotes.
TEST_F(FinderSyncCacheTest, LookupParamsQuoteWhatTheDaemonsSplittingGivesBack) {
  std::string params = finder_lookup_params(3, {"a b/c\"d", "x\\y"});
  EXPECT_EQ(params, "3 \"a b/c\\\"d\" \"x\\\\y\"");
  EXPECT_EQ(split_params(FINDER_METHOD_LOOKUP, params), (std::vector<std::string>{"3", "a b/c\"d", "x\\y"}));
  for (const std::string& awkward : {std::string("\\"), std::string("\\\""), std::string("end\\"),
                                     std::string("\"\""), std::string("tab\there"), std::string("é ü")}) {
    // The "z" behind the awkward word catches bad escaping at its end. If the last backslash of
    // "end\" were left single, it would escape the closing quote and "z" would no longer be a word
    // of its own.
    EXPECT_EQ(split_params(FINDER_METHOD_LOOKUP, finder_lookup_params(7, {awkward, "z"})),
              (std::vector<std::string>{"7", awkward, "z"}))
        << awkward;
  }

  // Through the extension: the relative path in the drive; a path holding
  // a line feed is never sent, and logged once.
  start_with_drives({{3, 2, 30, "/m/d"}}, {{"/a b/c\"d", "5 0"}, {"/x\\y", "6 1"}});
  cache({"/m/d/a b/c\"d", "/m/d/x\\y"});
  EXPECT_EQ(lookups(), (std::vector<std::vector<std::string>>{{"3", "/a b/c\"d"}, {"3", "/x\\y"}}));
  EXPECT_EQ(cached("/m/d/x\\y")->ino, 6u);
  // Two lookups have gone out by now. The marker below must be the third: had one of the refused
  // paths been sent, it would have taken that place. The marker is answered "0 0" and never
  // becomes cached, so the test waits for the call instead.
  size_t sent = relay_->calls(FINDER_METHOD_LOOKUP).size();
  extension_->requestBadgeIdentifierForURL("/m/d/two\nlines");
  extension_->requestBadgeIdentifierForURL("/m/d/two\nlines");
  // The explicit length keeps the NUL and the "l" behind it; built from the literal alone, the
  // string would end at "/n".
  extension_->sendLookup(3, "/m/d/nul", std::string("/n\0l", 4));
  EXPECT_EQ(log_.count("lookup: not sending a path holding a line feed or NUL: /m/d/two\nlines"), 1u) << log_.dump();
  EXPECT_EQ(extension_->pendingLookupCount(), 0u);
  extension_->requestBadgeIdentifierForURL("/m/d/marker");
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_LOOKUP, sent + 1));
  EXPECT_EQ(lookups().back(), (std::vector<std::string>{"3", "/marker"})) << relay_->describe();
}

// Answers are sent by hand here, one call at a time, so that each rule for merging an answer into
// the cache is seen alone. The steps build on each other: inos 10 and 11 from the first answer are
// the starting point of the next ones.
TEST_F(FinderSyncCacheTest, LookupAnswersFollowTheRules) {
  start_with_drives({{3, 2, 30, "/m/d"}});
  // A default Answer has kind NONE, so the relay records the calls and stays silent until
  // answer_next replies.
  relay_->set_responder([](const std::string&, const std::string&) { return Answer{}; });
  // The call index counts lookups from the start of the test, beginning at 0, so a lookup added
  // between two steps shifts the later indices. A failed ASSERT leaves only this lambda, not the
  // test.
  auto answer_next = [&](size_t call, const std::string& result, Answer::Kind kind = Answer::RESULT) {
    ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_LOOKUP, call + 1)) << relay_->describe();
    std::string request_id = get_string(relay_->calls(FINDER_METHOD_LOOKUP)[call], XPC_KEY_REQUEST_ID);
    relay_->send_answer(request_id, {kind, result});
  };
  auto batch = [&](const std::vector<std::string>& rels) {
    std::vector<PathInfo> infos;
    for (const std::string& rel : rels) infos.push_back({"/m/d" + rel, 3, rel});
    extension_->sendBatchLookup(3, infos);
  };

  // Fewer lines than paths: only the first paths.
  batch({"/p1", "/p2", "/p3"});
  // A line is read as ino, then pin, and the text behind them is ignored: p1 gets ino 10 with pin
  // 0, p2 gets ino 11 with pin 1. There is no line for p3, so it stays uncached.
  answer_next(0, "10 0\n11 1 7 x");
  ASSERT_TRUE(wait_until([&] { return cached("/m/d/p2").has_value(); }));
  EXPECT_EQ(cached("/m/d/p1")->badge, FINDER_BADGE_NONE);
  EXPECT_EQ(cached("/m/d/p2")->pin, 1);
  EXPECT_EQ(cached("/m/d/p2")->badge, FINDER_BADGE_PINNED);
  EXPECT_FALSE(cached("/m/d/p3"));
  EXPECT_TRUE(log_.wait_for("lookup: resolved 2 paths"));
  drain_main_queue();
  EXPECT_EQ(host_.badge_of("/m/d/p2"), "Pinned");
  EXPECT_EQ(host_.badge_of("/m/d/p1"), "");

  // Uploading stays through an answer of the same ino, even with pin 0;
  // ino 0 leaves a path as it was; another ino moves the path.
  deliver(watch_payload({{10, 0, 0, 0, 1}}));
  ASSERT_EQ(cached("/m/d/p1")->badge, FINDER_BADGE_UPLOADING);
  batch({"/p1", "/p2"});
  // The second line has ino 0, so p2 keeps ino 11 and is not counted; that is why the log says 1
  // path was resolved out of 2.
  answer_next(1, "10 0\n0 0");
  ASSERT_TRUE(log_.wait_for("lookup: resolved 1 paths")) << log_.dump();
  EXPECT_EQ(cached("/m/d/p1")->badge, FINDER_BADGE_UPLOADING);
  EXPECT_EQ(cached("/m/d/p2")->ino, 11u);
  batch({"/p2"});
  answer_next(2, "12 0");
  ASSERT_TRUE(wait_until([&] { return cached("/m/d/p2")->ino == 12; }));
  // Both directions of the cache must change together. If p2 stayed listed under 11, a later event
  // for that inode would set a badge on the wrong file.
  EXPECT_TRUE(extension_->pathsOfInode(11).empty());
  EXPECT_EQ(extension_->pathsOfInode(12), std::vector<std::string>{"/m/d/p2"});
  EXPECT_EQ(cached("/m/d/p2")->badge, FINDER_BADGE_NONE);

  // The whole 64-bit ino is kept.
  const uint64_t big = (uint64_t{1} << 61) + 5;
  batch({"/p3"});
  answer_next(3, std::to_string(big) + " 1");
  ASSERT_TRUE(wait_until([&] { return cached("/m/d/p3").has_value(); }));
  EXPECT_EQ(cached("/m/d/p3")->ino, big);
  EXPECT_EQ(extension_->pathsOfInode(big), std::vector<std::string>{"/m/d/p3"});
  EXPECT_TRUE(extension_->pathsOfInode(5).empty());

  // An error drops the pending lookup.
  batch({"/p4"});
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_LOOKUP, 5));
  EXPECT_EQ(extension_->pendingLookupCount(), 1u);
  answer_next(4, "no such drive", Answer::ERROR);
  ASSERT_TRUE(log_.wait_for("RPC fs:lookup failed: no such drive")) << log_.dump();
  EXPECT_EQ(extension_->pendingLookupCount(), 0u);
  EXPECT_FALSE(cached("/m/d/p4"));
}

// "/g" and "/h" share ino 21, as two names of one file do, while "/f" has ino 20 to itself.
TEST_F(FinderSyncCacheTest, WatchEventsSetTheBadgesOfCachedPathsOnly) {
  start_with_drives({{3, 2, 30, "/m/d"}}, {{"/f", "20 1"}, {"/g", "21 1"}, {"/h", "21 1"}});
  cache({"/m/d/f", "/m/d/g", "/m/d/h"});
  drain_main_queue();
  size_t badges = host_.badges().size();

  // Shorter than the header: ignored. Too many records: logged.
  deliver(watch_payload({{20, 0, 0, 0, 1}}).substr(0, 15));
  // The payload holds one real record, but the count at byte 8 is overwritten with 10001. The
  // header check must refuse it before a record is applied, so the number of badges set stays the
  // same.
  std::string too_many = watch_payload({{20, 0, 0, 0, 1}});
  uint32_t count = 10001;
  memcpy(&too_many[8], &count, 4);
  deliver(too_many);
  EXPECT_EQ(log_.count("cache_watch_change: invalid header (count=10001, offset="), 1u) << log_.dump();
  EXPECT_EQ(host_.badges().size(), badges);

  struct Case {
    WatchRecord record;
    const char* badge;
  };
  // The records reach the same path one after another, so each also has to replace what the one
  // before left. The third has no uploads and turns "Uploading" into "Pinned"; a lookup answer, by
  // contrast, leaves "Uploading" in place.
  for (const Case& c : {Case{{20, 2, 0, 0, 1}, "Uploading"}, Case{{20, 0, 0, 0, 1}, "Uploading"},
                        Case{{20, 2, 0, 0, 0}, "Pinned"}, Case{{20, 1, 10, 5, 0}, "Pinning"},
                        Case{{20, 1, 10, 10, 0}, "Pinned"}, Case{{20, 0, 10, 5, 0}, ""}}) {
    deliver(watch_payload({c.record}));
    EXPECT_EQ(host_.badge_of("/m/d/f"), c.badge) << "pin " << int(c.record.pin) << " size " << c.record.pinned_size
                                                 << " on disk " << c.record.pinned_on_disk;
    EXPECT_EQ(cached("/m/d/f")->pin, c.record.pin);
  }

  // Every cached path of the ino; inos never looked up and records past
  // the end change nothing.
  badges = host_.badges().size();
  deliver(watch_payload({{21, 1, 10, 5, 0}, {99, 1, 0, 0, 1}}));
  // Two more badges: one each for "/g" and "/h", and none for ino 99, which no cached path has.
  EXPECT_EQ(host_.badges().size(), badges + 2);
  EXPECT_EQ(host_.badge_of("/m/d/g"), "Pinning");
  EXPECT_EQ(host_.badge_of("/m/d/h"), "Pinning");
  std::string cut = watch_payload({{20, 1, 0, 0, 0}, {21, 0, 0, 0, 1}});
  // One byte short, the second record is incomplete although the header still counts two. The
  // first is applied, turning the empty badge of "/f" into "Pinned"; reading the second would have
  // turned "/g" to "Uploading".
  cut.resize(cut.size() - 1);
  deliver(cut);
  EXPECT_EQ(host_.badge_of("/m/d/f"), "Pinned");
  EXPECT_EQ(host_.badge_of("/m/d/g"), "Pinning") << "the cut record is not read";
}

TEST_F(FinderSyncCacheTest, ABurstOfAnswersBringsOneCacheWatch) {
  // Longer than the fixture's 100ms, to leave room for five separate answers within one window
  // even on a slow machine. TearDown puts the default back.
  FinderSync::cache_watch_debounce = 400ms;
  start_with_drives({{3, 2, 30, "/m/d"}});
  relay_->set_responder([](const std::string&, const std::string&) { return Answer{}; });
  for (int i = 0; i < 5; ++i) extension_->sendLookup(3, "/m/d/" + std::to_string(i), "/" + std::to_string(i));
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_LOOKUP, 5));
  std::vector<OSXPCDictionary> calls = relay_->calls(FINDER_METHOD_LOOKUP);
  for (int i = 0; i < 5; ++i) {
    relay_->send_answer(get_string(calls[i], XPC_KEY_REQUEST_ID), {Answer::RESULT, std::to_string(40 + i) + " 0"});
  }
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_CACHE_WATCH, 1)) << relay_->describe();
  std::vector<std::string> words =
      split_params(FINDER_METHOD_CACHE_WATCH, get_params(relay_->calls(FINDER_METHOD_CACHE_WATCH)[0]));
  // The order of the inodes is not part of the check, so they are sorted; the first two words, the
  // option and its value, keep their places.
  std::sort(words.begin() + 2, words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"--interval", "100ms", "40", "41", "42", "43", "44"}));
  // Compares the raw text, 17 characters with the closing space, since splitting into words would
  // hide a change in spacing.
  EXPECT_EQ(get_params(relay_->calls(FINDER_METHOD_CACHE_WATCH)[0]).substr(0, 17), "--interval 100ms ");

  // An empty cache removes the watch.
  extension_->endObservingDirectory("/m/d");
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_CACHE_WATCH, 2)) << relay_->describe();
  EXPECT_EQ(relay_->calls(FINDER_METHOD_CACHE_WATCH).size(), 2u) << "one for the burst";
  EXPECT_EQ(get_params(relay_->calls(FINDER_METHOD_CACHE_WATCH)[1]), "--interval 100ms ");
}

// The file names differ between the drives because the responder looks up the relative path alone:
// "/a" would get the same ino on each drive.
TEST_F(FinderSyncCacheTest, RevalidationLooksUpCachedPathsPerDrive) {
  start_with_drives({{3, 2, 30, "/m/d"}, {4, 2, 40, "/m/e"}, {5, 2, 50, "/m/f"}},
                    {{"/a", "1 0"}, {"/b", "2 0"}, {"/c", "3 0"}, {"/z", "4 0"}});
  cache({"/m/d/a", "/m/d/b", "/m/e/c", "/m/f/z"});
  // Drive 5 goes away; its path stays cached but is no longer looked up.
  serve({{3, 2, 30, "/m/d"}, {4, 2, 40, "/m/e"}}, {{"/a", "1 0"}, {"/b", "2 0"}, {"/c", "3 0"}});
  // The event makes the extension ask for the mounts again, and the new responder now reports two
  // drives. The responder has to be replaced before the event is sent, or the old list would come
  // back.
  relay_->send_event(FINDER_EVENT_MOUNT_STATE, "");
  ASSERT_TRUE(wait_until([&] { return extension_->drives().size() == 2; }));
  size_t before = relay_->calls(FINDER_METHOD_LOOKUP).size();

  extension_->revalidatePaths();
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_LOOKUP, before + 2)) << relay_->describe();
  std::vector<std::vector<std::string>> sent = lookups();
  sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
  // Neither the order of paths within a lookup nor the order of the drives is checked. Sorting
  // starts behind the first word so that the drive number stays in front.
  for (auto& words : sent) std::sort(words.begin() + 1, words.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"3", "/a", "/b"}, {"4", "/c"}}));
  EXPECT_TRUE(log_.wait_for("Revalidating 3 paths"));
  EXPECT_TRUE(cached("/m/f/z").has_value());

  // Without a host: a registration instead.
  size_t registrations = relay_->received_of_type(CLIENT_REGISTER).size();
  // The host list is emptied before the notice, so that a registration sent from here on does not
  // hand "a" back and revalidation finds no host.
  relay_->set_hosts({});
  relay_->send_host_notice(HOST_DISCONNECTED, "a");
  ASSERT_TRUE(wait_until([&] { return !extension_->hostId(); }));
  size_t lookups_before = relay_->calls(FINDER_METHOD_LOOKUP).size();
  extension_->revalidatePaths();
  ASSERT_TRUE(wait_until([&] { return relay_->received_of_type(CLIENT_REGISTER).size() == registrations + 1; }))
      << relay_->describe();
  EXPECT_EQ(relay_->calls(FINDER_METHOD_LOOKUP).size(), lookups_before);
}

TEST_F(FinderSyncCacheTest, ATickDropsCallsUnansweredForTooLong) {
  // Shorter than the sleep below, so both calls are over age at the tick. SetUp restores the
  // default for the next test.
  FinderSync::pending_call_limit = 50ms;
  start_with_drives({{3, 2, 30, "/m/d"}});
  relay_->set_responder([](const std::string&, const std::string&) { return Answer{}; });
  extension_->requestBadgeIdentifierForURL("/m/d/never");
  extension_->sendPinAdd(9);
  ASSERT_EQ(extension_->pendingLookupCount(), 1u);
  // The pin call counts as a pending call but not as a lookup: two calls, one lookup. The mount
  // query was answered before the drives became known, so it adds nothing.
  ASSERT_EQ(extension_->pendingCallCount(), 2u);
  std::this_thread::sleep_for(120ms);  // the calls' age, not a wait for an event
  extension_->revalidatePaths();
  // Both counts can reach zero because the cache is empty: the same tick finds no path to
  // revalidate and sends no new lookup.
  EXPECT_EQ(extension_->pendingLookupCount(), 0u);
  EXPECT_EQ(extension_->pendingCallCount(), 0u);
}

TEST_F(FinderSyncCacheTest, TheTimerRevalidatesWhileTheExtensionLives) {
  // Set before the extension is created. The fixture's period of one hour keeps the timer out of
  // the other tests.
  FinderSync::revalidation_period = 100ms;
  start_with_drives({{3, 2, 30, "/m/d"}}, {{"/a", "1 0"}});
  cache({"/m/d/a"});
  // Two log lines are needed: one would also come from a timer that fires once and is not armed
  // again.
  ASSERT_TRUE(log_.wait_for("Revalidating 1 paths", 2)) << log_.dump();
}

TEST_F(FinderSyncCacheTest, EndingAnObservationCleansThatDirectoryOnly) {
  // "/D2" begins with the same text as "/D" but lies beside it, not in it. A plain prefix
  // comparison would clean it too.
  start_with_drives({{3, 2, 30, "/m/d"}}, {{"/D", "1 0"}, {"/D/x", "2 0"}, {"/D2", "3 0"}});
  cache({"/m/d/D", "/m/d/D/x", "/m/d/D2"});
  // The last refresh of the burst lands before the next is counted.
  ASSERT_TRUE(wait_until([&] {
    std::vector<OSXPCDictionary> calls = relay_->calls(FINDER_METHOD_CACHE_WATCH);
    // Five words are "--interval", "100ms" and the inodes 1, 2 and 3, so the last watch covers the
    // whole cache. Counting earlier could take a late refresh for the one that the cleaning
    // causes.
    return !calls.empty() && split_params(FINDER_METHOD_CACHE_WATCH, get_params(calls.back())).size() == 5;
  }));
  size_t watches = relay_->calls(FINDER_METHOD_CACHE_WATCH).size();

  extension_->endObservingDirectory("/m/d/D");
  EXPECT_FALSE(cached("/m/d/D"));
  EXPECT_FALSE(cached("/m/d/D/x"));
  EXPECT_TRUE(cached("/m/d/D2"));
  EXPECT_TRUE(extension_->pathsOfInode(1).empty());
  EXPECT_EQ(log_.count("endObservingDirectory: /m/d/D - cleaned 2 paths"), 1u);
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_CACHE_WATCH, watches + 1)) << relay_->describe();
  // Only ino 3, that of "/D2", is left. A space follows each inode, the last one included.
  EXPECT_EQ(get_params(relay_->calls(FINDER_METHOD_CACHE_WATCH).back()), "--interval 100ms 3 ");
}

// The daemon answers one line per path of a batch. An answer with more
// lines has lost that pairing (a stored name holding a line feed): taking
// it would give every later path its neighbour's inode, and "Pin to Cache"
// would pin another file.
TEST_F(FinderSyncCacheTest, AnAnswerWithMoreLinesThanPathsIsDroppedWhole) {
  start_with_drives({{3, 2, 30, "/m/d"}});
  relay_->set_responder([](const std::string&, const std::string&) { return Answer{}; });
  std::vector<PathInfo> infos = {{"/m/d/a", 3, "/a"}, {"/m/d/b", 3, "/b"}};
  extension_->sendBatchLookup(3, infos);
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_LOOKUP, 1)) << relay_->describe();
  relay_->send_answer(get_string(relay_->calls(FINDER_METHOD_LOOKUP)[0], XPC_KEY_REQUEST_ID),
                      {Answer::RESULT, "7 0 new\n8 1 line.txt\n9 0 b"});
  ASSERT_TRUE(log_.wait_for("lookup: dropped an answer of 3 lines for 2 paths")) << log_.dump();
  EXPECT_FALSE(cached("/m/d/a"));
  EXPECT_FALSE(cached("/m/d/b"));
  EXPECT_EQ(extension_->pendingLookupCount(), 0u);
}

// Every daemon's events reach every subscriber; inode numbers of another
// daemon's drives name other files.
TEST_F(FinderSyncCacheTest, OnlyTheChosenHostsEventsSetBadges) {
  start_with_drives({{3, 2, 30, "/m/d"}}, {{"/f", "20 0"}});
  cache({"/m/d/f"});
  drain_main_queue();
  const std::string uploading = watch_payload({{20, 0, 0, 0, 1}});
  // The ino matches a cached path on purpose: the host id is all that sets this event apart from
  // the one at the end of the test.
  relay_->send_event(FINDER_EVENT_CACHE_WATCH, uploading, "b");
  relay_->send_event(FINDER_EVENT_MOUNT_STATE, "", "b");
  // A marker behind them from the chosen host: once it is applied, the
  // other host's events have been handled too.
  relay_->send_event(FINDER_EVENT_CACHE_WATCH, watch_payload({{20, 1, 0, 0, 0}}));
  ASSERT_TRUE(wait_until([&] { return cached("/m/d/f")->pin == 1; }));
  drain_main_queue();
  EXPECT_EQ(host_.badge_of("/m/d/f"), "Pinned");
  for (const auto& [path, badge] : host_.badges()) EXPECT_NE(badge, "Uploading") << path;
  EXPECT_EQ(log_.count("mount_state_change event received"), 0u) << log_.dump();

  // The same bytes from the chosen host do set the badge, which shows that the payload was valid
  // and was passed over earlier because of its host.
  relay_->send_event(FINDER_EVENT_CACHE_WATCH, uploading);
  ASSERT_TRUE(wait_until([&] { return cached("/m/d/f")->badge == FINDER_BADGE_UPLOADING; }));
}

// The file manager may name a directory with a trailing "/"; and a lookup
// that was on its way when its directory was cleaned must not bring its
// paths back.
TEST_F(FinderSyncCacheTest, EndingAnObservationCleansWhateverTheSpellingAndLateAnswers) {
  start_with_drives({{3, 2, 30, "/m/d"}}, {{"/D", "1 0"}, {"/D/x", "2 0"}});
  cache({"/m/d/D", "/m/d/D/x"});
  // Silences the relay so that the batch below is still unanswered when its directory is cleaned.
  relay_->set_responder([](const std::string&, const std::string&) { return Answer{}; });
  size_t lookups_before = relay_->calls(FINDER_METHOD_LOOKUP).size();
  std::vector<PathInfo> infos = {{"/m/d/D/y", 3, "/D/y"}, {"/m/d/E", 3, "/E"}};
  extension_->sendBatchLookup(3, infos);
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_LOOKUP, lookups_before + 1)) << relay_->describe();

  // The trailing "/" must not affect the match, and the log gives the path without it. The count
  // stays at 2: "/D/y" is in flight, not cached.
  extension_->endObservingDirectory("/m/d/D/");
  EXPECT_FALSE(cached("/m/d/D"));
  EXPECT_FALSE(cached("/m/d/D/x"));
  EXPECT_EQ(log_.count("endObservingDirectory: /m/d/D - cleaned 2 paths"), 1u) << log_.dump();

  relay_->send_answer(get_string(relay_->calls(FINDER_METHOD_LOOKUP).back(), XPC_KEY_REQUEST_ID),
                      {Answer::RESULT, "3 0 D/y\n4 0 E"});
  // "/E" lies outside the cleaned directory and comes last in the same answer. Once it is cached,
  // the answer has been processed, so the absence of "/D/y" is a result and not a matter of
  // timing.
  ASSERT_TRUE(wait_until([&] { return cached("/m/d/E").has_value(); }));
  EXPECT_FALSE(cached("/m/d/D/y"));
  EXPECT_TRUE(extension_->pathsOfInode(3).empty());
}

// A call too large for the layer would end the extension's own
// connection: a revalidation of many paths goes out as several lookups,
// and a watch list that would not fit one call watches what does.
TEST_F(FinderSyncCacheTest, LargeBatchesStayWithinOneCallsLimit) {
  std::map<std::string, std::string> lines;
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    std::string rel = "/file-" + std::to_string(i);
    lines[rel] = std::to_string(100 + i) + " 0";
    paths.push_back("/m/d" + rel);
  }
  start_with_drives({{3, 2, 30, "/m/d"}}, lines);
  // Small enough to force a split: the twelve paths in one lookup would take at least 99 bytes,
  // even without quotes. It is lowered after the start, and TearDown restores it.
  const size_t limit = 64;
  FinderSync::max_call_params = limit;
  std::vector<PathInfo> infos;
  // The first four characters are the mount path "/m/d"; what remains is the path within the
  // drive, with its leading "/".
  for (const std::string& path : paths) infos.push_back({path, 3, path.substr(4)});
  extension_->sendBatchLookup(3, infos);
  for (const std::string& path : paths) {
    ASSERT_TRUE(wait_until([&] { return cached(path).has_value(); })) << path << "\n" << relay_->describe();
  }
  std::vector<OSXPCDictionary> calls = relay_->calls(FINDER_METHOD_LOOKUP);
  EXPECT_GT(calls.size(), 1u);
  for (const OSXPCDictionary& call : calls) EXPECT_LE(get_params(call).size(), limit) << get_params(call);

  // Twelve three-digit inodes with a space each take 48 bytes, and with the 17 of "--interval
  // 100ms " that makes 65, one more than the limit. The full list cannot go out, so the extension
  // logs that it watches a part. The wait below is still needed, as the log line does not show
  // that the relay has the call.
  ASSERT_TRUE(log_.wait_for("cache:watch: watching ")) << log_.dump();
  ASSERT_TRUE(wait_until([&] { return !relay_->calls(FINDER_METHOD_CACHE_WATCH).empty(); }));
  for (const OSXPCDictionary& call : relay_->calls(FINDER_METHOD_CACHE_WATCH)) {
    EXPECT_LE(get_params(call).size(), limit) << get_params(call);
  }
}

}  // namespace
}  // namespace finder_test
