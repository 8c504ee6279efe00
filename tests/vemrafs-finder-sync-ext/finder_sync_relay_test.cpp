// FinderSync as a client of the relay: registration and subscriptions,
// host choice, calls and their ids, the drives from "status:mount", the
// watched directories and the remembered mount paths, reconnects.
#include <cstring>

#include "finder_fixture.h"

namespace finder_test {
namespace {

using FinderSyncRelayTest = FinderFixture;

TEST_F(FinderSyncRelayTest, RegistersBeforeSubscribingAndCallsTheFirstHost) {
  start_relay({"a", "b"});
  // An empty Answer leaves the call unanswered, so no reply adds traffic to the messages checked
  // below.
  relay_->set_responder([](const std::string&, const std::string&) { return Answer{}; });
  start_extension();
  // The mount call is the last of the start-up messages, so once it is here the earlier ones can
  // be read by position.
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_STATUS_MOUNT, 1)) << relay_->describe();

  std::vector<OSXPCDictionary> received = relay_->received();
  // Registration, two subscriptions and the mount call make four. This has to be an ASSERT because
  // the list is indexed next.
  ASSERT_GE(received.size(), 4u);
  EXPECT_EQ(get_type(received[0]), CLIENT_REGISTER);
  EXPECT_EQ(get_string(received[0], "client_id"), "finder-sync");
  EXPECT_EQ(get_type(received[1]), SUBSCRIBE_EVENT);
  EXPECT_EQ(get_string(received[1], XPC_KEY_EVENT_TYPE), "cache_watch_change");
  EXPECT_EQ(get_type(received[2]), SUBSCRIBE_EVENT);
  EXPECT_EQ(get_string(received[2], XPC_KEY_EVENT_TYPE), "mount_state_change");

  OSXPCDictionary call = relay_->calls(FINDER_METHOD_STATUS_MOUNT)[0];
  EXPECT_EQ(get_string(call, XPC_KEY_HOST_ID), "a");
  // Request ids count up from 1, and the mount call is the first request made.
  EXPECT_EQ(get_string(call, XPC_KEY_REQUEST_ID), "req-1");
  ConstArray<uint8_t> params;
  EXPECT_FALSE(os_xpc_dictionary_get_data(call, XPC_KEY_PARAMS, &params)) << "no params for an empty text";
  EXPECT_TRUE(log_.wait_for("Registered as: client-1 (2 hosts)")) << log_.dump();
  EXPECT_TRUE(log_.wait_for("Host available: a")) << log_.dump();
  EXPECT_EQ(extension_->reconnectAttempts(), 0u);
}

TEST_F(FinderSyncRelayTest, TheNewestHostIsCalledAndOnlyTheCurrentHostsLeavingClearsIt) {
  start_relay({"a", "b"});
  serve_mounts({{1, 2, 11, "/m/d"}});
  start_extension();
  ASSERT_TRUE(wait_until([&] { return extension_->drives().size() == 1; })) << log_.dump();
  // The host's directories are waited for separately, since they are updated on the main queue
  // after the drives have changed.
  ASSERT_TRUE(wait_until([&] { return host_.directory_paths() == std::vector<std::string>{"/m/d"}; }));

  // "c" never answers: its call stays pending until it goes.
  relay_->set_responder([](const std::string&, const std::string&) { return Answer{}; });
  relay_->send_host_notice(HOST_CONNECTED, "c");
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_STATUS_MOUNT, 2)) << relay_->describe();
  EXPECT_EQ(get_string(relay_->calls(FINDER_METHOD_STATUS_MOUNT)[1], XPC_KEY_HOST_ID), "c");
  EXPECT_EQ(extension_->hostId(), "c");
  EXPECT_EQ(extension_->pendingCallCount(), 1u);

  // Another host leaving changes nothing.
  relay_->send_host_notice(HOST_DISCONNECTED, "b");
  // The log line shows that the notice has been handled. Without this wait the checks below could
  // pass merely by running too early.
  ASSERT_TRUE(log_.wait_for("Host disconnected: b"));
  EXPECT_EQ(extension_->hostId(), "c");
  EXPECT_EQ(extension_->drives().size(), 1u);

  relay_->send_host_notice(HOST_DISCONNECTED, "c");
  // Losing the current host clears the host id, the drives and the pending calls together.
  ASSERT_TRUE(wait_until([&] { return !extension_->hostId(); })) << log_.dump();
  EXPECT_TRUE(extension_->drives().empty());
  EXPECT_EQ(extension_->pendingCallCount(), 0u) << "the relay never answers a departed host's calls";
  // Draining first gives a queued directory update the chance to show itself before the list is
  // compared.
  drain_main_queue();
  EXPECT_EQ(host_.directory_paths(), std::vector<std::string>{"/m/d"}) << "the watched directories stay";

  // Without a host nothing is sent and nothing recorded.
  size_t sent = relay_->received_of_type(RPC_REQUEST).size();
  EXPECT_FALSE(extension_->sendRPC(FINDER_METHOD_PIN, "add 5"));
  EXPECT_EQ(extension_->pendingCallCount(), 0u);
  relay_->send_host_notice(HOST_CONNECTED, "d");  // a marker behind anything sent
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_STATUS_MOUNT, 3));
  // The one additional request is the mount call to "d". A pin call sent in spite of the missing
  // host would make it two.
  EXPECT_EQ(relay_->received_of_type(RPC_REQUEST).size(), sent + 1) << relay_->describe();
}

// Given the host to follow, the extension chooses it from the relay's list
// whatever its place, and a newer host that connects is not followed: a
// second daemon of the user no longer takes the file manager over.
TEST_F(FinderSyncRelayTest, AFollowedHostIsTheOnlyOneChosen) {
  // The followed host is second in the list, so simply taking the first would fail the test.
  start_relay({"vemrafs-/other/db", "vemrafs-/demo/db"});
  relay_->set_responder([](const std::string&, const std::string&) { return Answer{}; });
  extension_ = FinderSync::create(&host_, &store_);
  // The host is set between create and init, so that the choice is in place before the relay's
  // list can arrive.
  extension_->followHost(FinderSync::hostIdForSetting("/demo/db"));
  extension_->init();
  ASSERT_TRUE(relay_->wait_for_calls(FINDER_METHOD_STATUS_MOUNT, 1)) << relay_->describe();
  EXPECT_EQ(get_string(relay_->calls(FINDER_METHOD_STATUS_MOUNT)[0], XPC_KEY_HOST_ID), "vemrafs-/demo/db");
  EXPECT_EQ(extension_->hostId(), "vemrafs-/demo/db");

  relay_->send_host_notice(HOST_CONNECTED, "vemrafs-/third/db");
  // Once this line is logged the notice has been dealt with, so the unchanged host and the single
  // mount call are final.
  ASSERT_TRUE(log_.wait_for("Host connected: vemrafs-/third/db (not followed)")) << log_.dump();
  EXPECT_EQ(extension_->hostId(), "vemrafs-/demo/db");
  EXPECT_EQ(relay_->calls(FINDER_METHOD_STATUS_MOUNT).size(), 1u);

  // A setting that already has the prefix is passed through, where "/demo/db" above had it added.
  // An empty setting stays empty.
  EXPECT_EQ(FinderSync::hostIdForSetting("vemrafs-/x"), "vemrafs-/x");
  EXPECT_EQ(FinderSync::hostIdForSetting(""), "");
}

TEST_F(FinderSyncRelayTest, MountedDrivesBecomeWatchedDirectoriesAndAreRememberedForTheNextStart) {
  JsonLastMountPathsStore store(scratch_.file("config/vemrafs/finder-sync.json"));
  start_relay({"a"});
  // The fields are drive number, state, root inode and mount path. Only state 2 with a path counts
  // as mounted, so drives 3 and 4 are left out. The rest keep the order of the record, 2 before 1,
  // and are not sorted.
  serve_mounts({{2, 2, 20, "/m/two"}, {3, 1, 30, "/m/mounting"}, {4, 2, 40, ""}, {1, 2, 10, "/m/one"}});
  start_extension(&store);
  ASSERT_TRUE(wait_until([&] { return host_.directory_paths().size() == 2; })) << log_.dump();

  std::vector<DriveInfo> drives = extension_->drives();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].driveNumber, 2u);
  EXPECT_EQ(drives[0].rootIno, 20u);
  EXPECT_EQ(drives[0].mountPath, "/m/two");
  EXPECT_EQ(drives[0].mountPathSlash, "/m/two/");
  EXPECT_EQ(drives[1].driveNumber, 1u);
  EXPECT_EQ(host_.directory_paths(), (std::vector<std::string>{"/m/two", "/m/one"}));
  EXPECT_EQ(store.load(), (std::vector<std::string>{"/m/two", "/m/one"}));
  EXPECT_TRUE(log_.wait_for("Drive 2: ino=20 path=/m/two"));
  EXPECT_TRUE(log_.wait_for("Updated watched directories: 2"));
  struct stat st;
  ASSERT_EQ(stat(store.path().c_str(), &st), 0);
  // The file of mount paths is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new instance claims them before any relay answer.
  end_extension(&extension_);
  relay_.reset();
  RecordingHost next_host;
  auto next = FinderSync::create(&next_host, &store);
  next->init();
  // There is no wait here: the remembered directories are already claimed when init returns.
  EXPECT_EQ(next_host.directory_paths(), (std::vector<std::string>{"/m/two", "/m/one"}));
  EXPECT_TRUE(log_.wait_for("Claimed 2 last known directories"));
  end_extension(&next);

  // A record without a mounted drive empties both.
  start_relay({"a"});
  // State 3 is not mounted, so this is a valid record with no usable drive. It clears the watched
  // directories and the stored paths, unlike the loss of a host, which leaves the directories
  // alone.
  serve_mounts({{1, 3, 10, "/m/one"}});
  // Starting from a non-empty list makes the empty result below something the extension had to
  // bring about.
  host_.set_directories({"/old"});
  start_extension(&store);
  ASSERT_TRUE(wait_until([&] { return host_.directory_paths().empty(); })) << log_.dump();
  EXPECT_TRUE(store.load().empty());
}

TEST_F(FinderSyncRelayTest, MalformedMountRecordsChangeNothing) {
  start_with_drives({{1, 2, 10, "/m/d"}});
  drain_main_queue();
  // The baseline is taken after the drain, so the directory update from the start is not counted
  // later.
  int sets = host_.directory_sets();

  // A header is three 32-bit numbers: its own size of 12, the count of entries and the offset at
  // which they begin.
  auto header = [](uint32_t count, uint32_t offset) {
    std::string bytes(12, '\0');
    uint32_t size = 12;
    memcpy(&bytes[0], &size, 4);
    memcpy(&bytes[4], &count, 4);
    memcpy(&bytes[8], &offset, 4);
    return bytes;
  };
  // Offset 6 points into the 12-byte header itself and is rejected without a log line. Offset 20
  // lies past the end of the record and is rejected with one.
  std::string silent = header(1, 6);
  extension_->parseMountStates(reinterpret_cast<const uint8_t*>(silent.data()), silent.size());
  EXPECT_EQ(log_.count("invalid header"), 0u);
  std::string beyond = header(1, 20);
  extension_->parseMountStates(reinterpret_cast<const uint8_t*>(beyond.data()), beyond.size());
  EXPECT_EQ(log_.count("status:mount: invalid header (offset=20 > len=12)"), 1u) << log_.dump();

  // A path of invalid UTF-8 drops its entry; a record cut short drops the
  // entries past its end.
  std::string bad_path = mount_states({{5, 2, 50, "/m/\xff"}, {6, 2, 60, "/m/six"}});
  extension_->parseMountStates(reinterpret_cast<const uint8_t*>(bad_path.data()), bad_path.size());
  // A record replaces the whole list: drive 1 from the start is gone, drive 5 was dropped for its
  // path, and only drive 6 remains.
  ASSERT_EQ(extension_->drives().size(), 1u);
  EXPECT_EQ(extension_->drives()[0].driveNumber, 6u);
  std::string cut = mount_states({{7, 2, 70, "/m/seven"}});
  // Passing one byte less than the record holds cuts its only entry short. The header is still
  // valid, so the list is replaced by an empty one.
  extension_->parseMountStates(reinterpret_cast<const uint8_t*>(cut.data()), cut.size() - 1);
  EXPECT_TRUE(extension_->drives().empty());
  drain_main_queue();
  // The two updates belong to the record with the bad path and the one cut short.
  EXPECT_EQ(host_.directory_sets(), sets + 2) << "the two malformed headers set nothing";
}

TEST_F(FinderSyncRelayTest, DriveForPathMatchesTheMountAndBelowOnly) {
  start_relay({"a"});
  serve_mounts({{1, 2, 10, "/m/d"}});
  start_extension();
  ASSERT_TRUE(wait_until([&] { return extension_->drives().size() == 1; })) << log_.dump();
  struct Case {
    const char* path;
    bool found;
    const char* rel;
  };
  // The relative path keeps its leading slash, so the mount itself is "/" with or without a
  // trailing slash. "/m/dx" shares the prefix but not the path component and is not matched.
  for (const Case& c : {Case{"/m/d", true, "/"}, Case{"/m/d/", true, "/"}, Case{"/m/d/x", true, "/x"},
                        Case{"/m/d/x/y z", true, "/x/y z"}, Case{"/m/dx", false, ""}, Case{"/m", false, ""}}) {
    DriveInfo drive;
    ASSERT_EQ(extension_->driveForPath(c.path, &drive), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(FinderSync::relativePathForPath(c.path, drive), c.rel) << c.path;
    }
  }
}

TEST_F(FinderSyncRelayTest, MountStateEventsRefreshTheDrivesAndUnknownMessagesAreLogged) {
  start_relay({"a"});
  serve_mounts({{1, 2, 10, "/m/d"}});
  start_extension();
  ASSERT_TRUE(wait_until([&] { return extension_->drives().size() == 1; })) << log_.dump();
  // The new answer must be in place before the event, because the event makes the extension ask
  // for the mounts again.
  serve_mounts({});
  relay_->send_event(FINDER_EVENT_MOUNT_STATE, "x");
  ASSERT_TRUE(wait_until([&] { return extension_->drives().empty(); })) << log_.dump();
  EXPECT_TRUE(log_.wait_for("mount_state_change event received, refreshing drives"));

  OSXPCDictionary odd;
  os_xpc_dictionary_set_int64(&odd, XPC_KEY_TYPE, 0x41);
  relay_->send(odd);
  EXPECT_TRUE(log_.wait_for("Unknown message type: 0x41")) << log_.dump();

  // This id belongs to no pending call, so there is no method to name and the error is logged as
  // "unknown".
  relay_->send_answer("req-999", {Answer::ERROR, "boom"});
  EXPECT_TRUE(log_.wait_for("RPC unknown failed: boom")) << log_.dump();
}

TEST_F(FinderSyncRelayTest, ReconnectsWithAGrowingDelayAndKeepsTheHost) {
  start_relay({"a"});
  serve_mounts({{1, 2, 10, "/m/d"}});
  start_extension();
  ASSERT_TRUE(wait_until([&] { return extension_->drives().size() == 1; })) << log_.dump();
  // The count so far is the baseline for the connections made after the relay stops.
  size_t connects = log_.count("Connected to XPC service: inc.vemra.xpc");

  relay_->stop();
  ASSERT_TRUE(log_.wait_for("XPC connection interrupted")) << log_.dump();
  // The delay doubles with each attempt: 1, 2, then 4 seconds. Reaching attempt 3 means that the
  // first two reconnects did not lead to a registration.
  ASSERT_TRUE(log_.wait_for("Scheduling XPC reconnect in 4 seconds (attempt 3)")) << log_.dump();
  EXPECT_EQ(log_.count("Scheduling XPC reconnect in 1 seconds (attempt 1)"), 1u);
  EXPECT_EQ(log_.count("Scheduling XPC reconnect in 2 seconds (attempt 2)"), 1u);
  // A connection is logged as made even with no relay behind it, so this line does not show that
  // the extension registered.
  EXPECT_GE(log_.count("Connected to XPC service: inc.vemra.xpc"), connects + 2);
  EXPECT_EQ(extension_->hostId(), "a");

  // A relay that knows no host yet: the host is kept.
  start_relay({});
  serve_mounts({{1, 2, 10, "/m/d"}});
  // The long limit leaves room for the delay, which grew while the relay was away.
  ASSERT_TRUE(wait_until([&] { return !relay_->received_of_type(CLIENT_REGISTER).empty(); }, 60s)) << log_.dump();
  // The attempt count returns to zero once the relay is back, so the next interruption starts
  // again from the shortest delay.
  ASSERT_TRUE(wait_until([&] { return extension_->reconnectAttempts() == 0; })) << log_.dump();
  EXPECT_EQ(extension_->hostId(), "a");
  relay_->send_host_notice(HOST_CONNECTED, "b");
  ASSERT_TRUE(wait_until([&] { return extension_->hostId() == "b"; }));
}

// The reconnects are spaced by the back-off: 1, 2 then 4 base delays.
TEST_F(FinderSyncRelayTest, ReconnectAttemptsAreSpacedByTheBackOff) {
  // The base delay is static and has to be changed before the extension starts, so that the first
  // reconnect already uses it.
  FinderSync::reconnect_base_delay = 100ms;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> connects;
  fs_log_set_observer_for_testing([&](const std::string& line) {
    if (line.find("Connected to XPC service") == std::string::npos) return;
    // Log lines may come from other threads, so the list of times is only touched under the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    connects.push_back(std::chrono::steady_clock::now());
  });
  start_extension();  // no relay at all
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    // Four connections give the three gaps measured below.
    return connects.size() >= 4;
  }));
  end_extension(&extension_);
  // The observer refers to the mutex and the list on this stack, so it is removed before they go
  // out of scope. The extension is ended first so that it stops reconnecting.
  fs_log_set_observer_for_testing(nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  for (int i = 1; i <= 3; ++i) {
    // For i = 3 the gap is at least 100 ms times 4, or 400 ms. Only the lower bound is checked, as
    // a busy machine can lengthen a gap but not shorten it.
    EXPECT_GE(connects[i] - connects[i - 1], 100ms * (1 << (i - 1))) << "attempt " << i;
  }
}

}  // namespace
}  // namespace finder_test
