// The fetch command on a drive connection to the loopback test server: the
// drive has three commits, c1 and c2 sharing one root tree and c3 with a
// tree of its own, and the database holds only what the connection stored
// (every commit and c3's tree). fetch asks for what is missing and stores
// it; answers built by the tests are handed to the command's handler to
// show that nothing is stored before the answer's end, and that every way
// of ending completes the command once and unhooks it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "abstract/types/drive_messages.h"
#include "e2e/drive_client.h"
#include "e2e/drive_connection_fixture.h"
#include "vemrafs/commands/command_fetch.h"
#include "vemrafs/commands/command_runner.h"

namespace fetch_test {

using drive_test::DriveConnectionTest;
using drive_test::pump_until;
using test_server_e2e::make_commit;
using test_server_e2e::make_file;
using test_server_e2e::make_tree;
using test_server_e2e::OwnedObject;
using Status = DriveConnection::Status;

// The command lines in the cases spell this number out as "3", so both must change together.
constexpr uint32_t DRIVE = 3;
constexpr int64_t START_MS = 1700000000000;
// Any call the daemon received runs the command.
constexpr int32_t DAEMON_CALL = 1;

std::string hex(const ObjectIdV1& id) {
  Allocator allocator;
  return std::string(to_string_view(ObjectIdV1::to_string(&allocator, id)));
}

// An id for content that exists nowhere here: the hash is one byte repeated, and different fills
// and sizes keep the ids apart. Only the file objects naming these blobs are put on the server.
BlobId blob(uint64_t size, uint8_t fill) {
  Hash hash;
  std::memset(hash.bytes, fill, sizeof hash.bytes);
  return BlobId::create(0, size, hash);
}

// The wait of a fetch, on a clock the test moves.
class FetchTimers final : public DriveTimerFactory {
 public:
  class Timer final : public DriveTimer {
   public:
    explicit Timer(FetchTimers* owner) : owner_(owner) { owner_->live_ = this; }
    ~Timer() override {
      // Clears the entry only if it is still this timer's; destroying an older timer must not hide
      // a newer one.
      if (owner_->live_ == this) owner_->live_ = nullptr;
    }
    // The delay is ignored: the handler is kept and runs only when expire() is called.
    void start(int64_t, std::function<void()> handler) override { handler_ = std::move(handler); }
    void cancel() override { handler_ = nullptr; }

   private:
    friend class FetchTimers;
    FetchTimers* owner_;
    std::function<void()> handler_;
  };

  std::unique_ptr<DriveTimer> create_timer() override { return std::make_unique<Timer>(this); }
  // Runs the pending wait's handler; false when there is none.
  bool expire() {
    if (live_ == nullptr || !live_->handler_) return false;
    // Moved out before the call because the handler completes the fetch, which releases this
    // timer; a handler run in place would be destroyed while it runs.
    std::function<void()> handler = std::move(live_->handler_);
    handler();
    return true;
  }
  // A cancelled timer still counts here, so false means that the command has released it, not
  // merely stopped it.
  bool has_timer() const { return live_ != nullptr; }

 private:
  Timer* live_ = nullptr;
};

// The completion of one fetch.
struct Answer : ICommandCallback {
  int calls = 0;
  int32_t code = -1;
  std::string text;
  void operator()(bool aborted, const CommandResult& result) override {
    EXPECT_FALSE(aborted);
    ++calls;
    code = result.code;
    text = std::string(to_string_view(result.message));
  }
};

// Public: the cases' lambdas build their messages through it.
class FetchTest : public DriveConnectionTest {
 public:
  void SetUp() override {
    DriveConnectionTest::SetUp();
    CommandFetch::timers = &fetch_timers;
    std::string error;
    ASSERT_TRUE(server->drives().ensure_drive(drive_test::kDrivePath, START_MS, &error)) << error;
    const ObjectIdV1 initial = server->drives().head(drive_test::kDrivePath);
    file1 = make_file(blob(10, 0x11), START_MS);
    root1 = make_tree({{"one.txt", file1.id}}, START_MS);
    c1 = make_commit(root1.id, initial, START_MS + 1);
    c2 = make_commit(root1.id, c1.id, START_MS + 2);
    file3 = make_file(blob(30, 0x33), START_MS);
    root3 = make_tree({{"three.txt", file3.id}}, START_MS);
    c3 = make_commit(root3.id, c2.id, START_MS + 3);
    // Objects go in before the head moves to c3, so the head does not name a commit the server
    // lacks.
    for (const OwnedObject* object : {&file1, &root1, &c1, &c2, &file3, &root3, &c3}) {
      ASSERT_TRUE(server->drives().put_object(drive_test::kDrivePath, object->id, object->get()));
    }
    ASSERT_EQ(server->drives().set_head(drive_test::kDrivePath, c3.id), test_server::SetHeadResult::OK);

    add_drive(remote, DRIVE);
    store_token(remote);
    make_connection(DRIVE);
    ASSERT_TRUE(connection->connect());
    ASSERT_TRUE(pump_until([&] { return connection->status() == Status::IDLE && local_head_is(c3.id); }));
    // The command finds its connection by drive number in this global map, so making the
    // connection is not enough.
    global::drive_connections[DRIVE] = connection;
    ASSERT_TRUE(stored(c1.id) && stored(root3.id));
    // Guards the premise of the tests: with root1 and file1 already stored, a fetch of c1 would
    // ask for nothing.
    ASSERT_FALSE(stored(root1.id) || stored(file1.id)) << "the connection stores only the head's tree";
  }
  void TearDown() override {
    global::drive_connections.erase(DRIVE);
    CommandFetch::timers = nullptr;
    DriveConnectionTest::TearDown();
  }

  bool local_head_is(const ObjectIdV1& id) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    Allocator allocator;
    const DriveState* drive = DriveDB::lookup_drive(txn, DRIVE, &allocator);
    bool same = drive != nullptr && ObjectIdV1::equal(drive->local_head, id);
    DriveDB::txn_abort(&txn);
    return same;
  }
  // Opens a new read transaction on each call, so checks made before and after a message see the
  // database as it is at that moment.
  bool stored(const ObjectIdV1& id) {
    DriveDB::Txn txn = DriveDB::txn_begin(&db, DriveDB::Txn::READONLY);
    Allocator allocator;
    bool found = DriveDB::lookup_object(txn, id, &allocator) != nullptr;
    DriveDB::txn_abort(&txn);
    return found;
  }
  // Whether the command is among the connection's interceptors.
  bool hooked(CommandFetch* fetch) {
    for (const auto& entry : impl()->message_interceptors) {
      // An inactive entry does not count as hooked, even with the same pointer. The cast yields
      // the interface pointer that the entries hold, which may differ from the command's own
      // address.
      if (entry.active && entry.interceptor == static_cast<IMessageInterceptor*>(fetch)) return true;
    }
    return false;
  }

  // Prepares and starts `fetch <args>` as the daemon does; null (with the
  // refusal in *refusal) when the command line is refused.
  CommandFetch* start(const std::vector<std::string>& args, Answer* answer, std::string* refusal = nullptr) {
    std::vector<std::string> words{"fetch"};
    words.insert(words.end(), args.begin(), args.end());
    // Kept on the heap until the fixture ends, so the words stay at the same address for the
    // prepared command even when words_ grows.
    words_.push_back(std::make_unique<std::vector<std::string>>(words));
    CommandCaller caller{{}, DAEMON_CALL, IPC_RULES};
    PreparedCommand prepared;
    std::string error;
    if (!prepare_words(&allocator_, *words_.back(), caller, &prepared, &error)) {
      if (refusal != nullptr) *refusal = error;
      return nullptr;
    }
    run_prepared(prepared, &db, answer);
    // Callers go on using this pointer after the command has answered, so the command must outlive
    // its completion.
    return static_cast<CommandFetch*>(prepared.command);
  }
  // Runs `fetch <args>` until it answers.
  Answer run_fetch(const std::vector<std::string>& args) {
    Answer answer;
    std::string refusal;
    // A refused command line never reaches the callback, so it is turned into an Answer with code
    // 1; the cases can then treat a refusal and a failed run alike.
    if (start(args, &answer, &refusal) == nullptr) {
      answer.calls = 1;
      answer.code = 1;
      answer.text = refusal;
      return answer;
    }
    EXPECT_TRUE(pump_until([&] { return answer.calls > 0; }));
    EXPECT_EQ(answer.calls, 1);
    return answer;
  }

  // Built answers to the fetch's request.
  const Object* server_object(const ObjectIdV1& id) {
    // The record is held in kept_ so that the raw pointer returned stays valid until the fixture
    // ends; null when the server has no such object.
    kept_.push_back(server->drives().object(drive_test::kDrivePath, id));
    return kept_.back() ? kept_.back()->get() : nullptr;
  }
  MessageMultiObjectV1_5* multi(uint32_t tag, const std::vector<std::pair<ObjectIdV1, ObjectIdV1>>& entries) {
    MessageMultiObjectV1_5* message = MessageMultiObjectV1_5::create(&messages_, 8192);
    message->tag = tag;
    for (const auto& [announced, content] : entries) {
      // The announced id and the object sent under it are given separately, so a case can send
      // bytes that do not match their id.
      EXPECT_TRUE(MessageMultiObjectV1_5::add(message, announced, server_object(content)));
    }
    return message;
  }
  MessageObjectV1_5* single(uint32_t tag, const ObjectIdV1& id) {
    const Object* object = server_object(id);
    const uint32_t object_size = Object::size_of(object);
    // The object's copy follows the struct after 4 more bytes, and the size in the header has to
    // cover all three parts.
    const uint32_t size = sizeof(MessageObjectV1_5) + 4 + object_size;
    auto* message = static_cast<MessageObjectV1_5*>(messages_.alloc_zeroed(size));
    Message::set_header(reinterpret_cast<Message*>(message), Message::TYPE_OBJECT, size);
    message->tag = tag;
    message->object_id = id;
    auto* bytes = reinterpret_cast<unsigned char*>(message) + sizeof(MessageObjectV1_5) + 4;
    std::memcpy(bytes, object, object_size);
    message->object.set(reinterpret_cast<const Object*>(bytes));
    return message;
  }
  MessageReqObjectsErrorV1_5* request_error(uint32_t tag) {
    auto* message = static_cast<MessageReqObjectsErrorV1_5*>(messages_.alloc_zeroed(sizeof(MessageReqObjectsErrorV1_5)));
    Message::set_header(reinterpret_cast<Message*>(message), Message::TYPE_REQ_OBJECTS_ERR, sizeof *message);
    message->tag = tag;
    return message;
  }
  static const Message* as_message(const void* message) { return static_cast<const Message*>(message); }

  // A fetch of c1 that the server leaves unanswered, waiting.
  CommandFetch* waiting_fetch(Answer* answer) {
    // Needs an "ignore" fault for ws_req_objects set beforehand, otherwise the server would answer
    // by itself. The tree of c1 must also still be missing.
    CommandFetch* fetch = start({"3", hex(c1.id)}, answer);
    EXPECT_NE(fetch, nullptr);
    // ASSERT macros cannot be used in a function that returns a value, so null is returned and the
    // callers assert on it.
    if (fetch == nullptr) return nullptr;
    EXPECT_EQ(answer->calls, 0);
    EXPECT_TRUE(hooked(fetch));
    EXPECT_TRUE(fetch->waiting());
    return fetch;
  }
  // Drops the flag bit from the tag. An answer must carry the same id, and the built answers add
  // FLAG themselves where the answer is to end.
  static uint32_t request_id(CommandFetch* fetch) { return fetch->request()->tag & MessageWithTag::REQUEST_ID_MASK; }

  FetchTimers fetch_timers;
  OwnedObject file1, root1, c1, c2, file3, root3, c3;

 private:
  Allocator allocator_;
  Allocator messages_;
  std::vector<std::unique_ptr<std::vector<std::string>>> words_;
  std::vector<test_server::ObjectRecordPtr> kept_;
};

// Runs against the server's own answer rather than a built one. Only the root tree is asked for,
// yet two objects arrive, because the server sends file1 along with the tree that names it.
TEST_F(FetchTest, FetchStoresTheMissingTreeOnceAndThenHasNothingToAsk) {
  Answer answer;
  CommandFetch* fetch = start({"3", hex(c1.id), hex(c2.id)}, &answer);
  ASSERT_NE(fetch, nullptr);
  ASSERT_NE(fetch->request(), nullptr);
  ASSERT_EQ(fetch->request()->want.size, 1u) << "c1 and c2 share their root tree";
  EXPECT_TRUE(ObjectIdV1::equal(fetch->request()->want[0], root1.id));
  EXPECT_TRUE(fetch->request()->tag & MessageWithTag::FLAG);
  ASSERT_TRUE(pump_until([&] { return answer.calls > 0; }));
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.code, 0);
  EXPECT_EQ(answer.text, "Received 2 objects");
  EXPECT_TRUE(stored(root1.id) && stored(file1.id));
  EXPECT_FALSE(hooked(fetch));
  EXPECT_FALSE(fetch_timers.has_timer()) << "the wait's timer is released";

  CommandRunner query(&db);
  PrintedCommandRun found = run_capturing_stdout(query, {"query", "--object", hex(root1.id)});
  EXPECT_EQ(found.result.code, 0) << found.printed;
  EXPECT_EQ(found.printed.find("Object not found"), std::string::npos) << found.printed;

  // Nothing is missing now: nothing is asked, so the rule stays unused.
  add_fault({{"route", "ws_req_objects"}, {"action", "ignore"}});
  for (const ObjectIdV1& commit : {c1.id, c3.id}) {
    Answer again = run_fetch({"3", hex(commit)});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.text, "Commit already fetched");
  }
  // A request would have used up the rule, so its still being pending shows that nothing was
  // asked.
  EXPECT_EQ(server->faults().pending().size(), 1u) << "no request reached the server";
}

TEST_F(FetchTest, RefusedCommandsAndRequestsAnswerAtOnce) {
  const std::string usage =
      "Fetches trees from the server for one or more commits\nUsage:\n\n"
      "    vemrafs fetch <drive_num> [<commit_id> <commit_id> ...]\n";
  ObjectIdV1 unknown{};
  unknown.bytes[0] = 0x42;
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Covers refusals of the command line as well as failures found on running. In the fourth case
  // the complaint names 'more' and not 'xyz'; in the sixth, one unknown commit refuses the whole
  // command although c1 is known.
  const std::vector<Case> cases = {
      {{"3"}, usage},
      {{"0", hex(c1.id)}, usage},
      {{"3", "xyz"}, usage},
      {{"3", hex(c1.id), "xyz", "more"}, "Unused argument: 'more'"},
      {{"3", hex(unknown)}, "Commit not found"},
      {{"3", hex(c1.id), hex(unknown)}, "Commit not found"},
      {{"3", hex(root3.id)}, "Object is not a commit"},
      {{"4", hex(c1.id)}, "No drive connection open for drive 4"},
  };
  for (const Case& c : cases) {
    Answer answer = run_fetch(c.args);
    EXPECT_EQ(answer.code, 1) << c.text;
    EXPECT_EQ(answer.text, c.text);
  }
  EXPECT_FALSE(stored(root1.id));

  // The connection goes offline: fetch refuses before asking.
  connection->close(Status::DISCONNECTING);
  ASSERT_TRUE(pump_until([&] { return connection->status() == Status::INITIAL; }));
  // The test leaves the connection in the global map, so the same message as for an unknown drive
  // must come from its status.
  Answer offline = run_fetch({"3", hex(c1.id)});
  EXPECT_EQ(offline.code, 1);
  EXPECT_EQ(offline.text, "No drive connection open for drive 3");
}

TEST_F(FetchTest, EveryEndOfAnAnswerCompletesOnceAndUnhooks) {
  // With count -1 the rule outlasts a single request; each of the six cases below sends one of its
  // own.
  add_fault({{"route", "ws_req_objects"}, {"action", "ignore"}, {"count", -1}});
  struct Case {
    const char* name;
    std::function<void(FetchTest*, CommandFetch*)> end;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"second entry not its content",
       [](FetchTest* t, CommandFetch* fetch) {
         // With the end mark: the first entry is good, yet nothing stays.
         const uint32_t tag = request_id(fetch) | MessageWithTag::FLAG;
         // The id of root1 is announced over the bytes of root3. The good file1 in the same
         // message must be dropped too, as one bad entry spoils the whole answer.
         EXPECT_TRUE(fetch->handle_message(as_message(t->multi(tag, {{t->file1.id, t->file1.id}, {t->root1.id, t->root3.id}}))));
       },
       "Received invalid object"},
      {"single object not its content",
       [](FetchTest* t, CommandFetch* fetch) {
         MessageObjectV1_5* message = t->single(request_id(fetch), t->root1.id);
         // The message is built whole and only then given another object's id, so the id is all
         // that is wrong with it. No end mark is set: the mismatch fails the fetch without waiting
         // for the rest.
         message->object_id = t->file1.id;
         EXPECT_TRUE(fetch->handle_message(as_message(message)));
       },
       "Received invalid object"},
      {"request error",
       [](FetchTest* t, CommandFetch* fetch) {
         EXPECT_TRUE(fetch->handle_message(as_message(t->request_error(request_id(fetch) | MessageWithTag::FLAG))));
       },
       "Request objects failed"},
      {"answer lacking what lies below the root",
       [](FetchTest* t, CommandFetch* fetch) {
         // The tree root1 names file1, which is neither in this answer nor in the database, so the
         // tree cannot be stored when the end mark closes the answer.
         EXPECT_TRUE(fetch->handle_message(as_message(t->single(request_id(fetch) | MessageWithTag::FLAG, t->root1.id))));
       },
       "Failed to insert objects into DB"},
      {"connection offline", [](FetchTest*, CommandFetch* fetch) { fetch->handle_end(); }, "Drive went offline"},
      {"server silent",
       [](FetchTest* t, CommandFetch* fetch) {
         // Part of the answer came; then nothing more.
         EXPECT_TRUE(fetch->handle_message(as_message(t->single(request_id(fetch), t->file1.id))));
         // True means a wait was still pending: a partial answer does not end it.
         EXPECT_TRUE(t->fetch_timers.expire());
       },
       "Timed out waiting for objects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    CommandFetch* fetch = waiting_fetch(&answer);
    ASSERT_NE(fetch, nullptr);
    c.end(this, fetch);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.code, 1);
    EXPECT_EQ(answer.text, c.text);
    EXPECT_FALSE(hooked(fetch));
    EXPECT_FALSE(fetch_timers.has_timer());
    // The next case depends on this too: with both objects stored, its fetch would have nothing to
    // ask and would not wait.
    EXPECT_FALSE(stored(root1.id) || stored(file1.id));
    // Late messages are not its business any more, and nothing completes twice.
    EXPECT_FALSE(fetch->handle_message(as_message(single(request_id(fetch) | MessageWithTag::FLAG, root1.id))));
    fetch->handle_end();
    EXPECT_FALSE(fetch_timers.expire());
    EXPECT_EQ(answer.calls, 1);
  }
}

TEST_F(FetchTest, AnswerSplitOverMessagesIsStoredAtItsEnd) {
  add_fault({{"route", "ws_req_objects"}, {"action", "ignore"}});
  Answer answer;
  CommandFetch* fetch = waiting_fetch(&answer);
  ASSERT_NE(fetch, nullptr);
  const uint32_t id = request_id(fetch);

  // Messages of other requests and types are left to the connection.
  EXPECT_FALSE(fetch->handle_message(as_message(single((id + 1) & MessageWithTag::REQUEST_ID_MASK, root1.id))));
  // Flips one bit of the id and keeps the end mark: an error meant for another request must not
  // end this one.
  EXPECT_FALSE(fetch->handle_message(as_message(request_error((id ^ 0x40000000u) | MessageWithTag::FLAG))));
  MessageHead head{};
  Message::set_header(reinterpret_cast<Message*>(&head), Message::TYPE_HEAD, sizeof head);
  EXPECT_FALSE(fetch->handle_message(as_message(&head)));

  // Three parts, the last one repeating an object: nothing is stored until
  // the part with the end mark.
  EXPECT_TRUE(fetch->handle_message(as_message(multi(id, {{file1.id, file1.id}}))));
  // Without the end mark a part is taken, as the true result shows, but only collected. The file
  // may arrive before the tree that names it.
  EXPECT_TRUE(fetch->handle_message(as_message(multi(id, {{root1.id, root1.id}}))));
  EXPECT_FALSE(stored(root1.id) || stored(file1.id));
  EXPECT_EQ(answer.calls, 0);
  EXPECT_TRUE(hooked(fetch));
  // The end mark sits on a part that brings nothing new, so the mark and not the content triggers
  // storing; root1 can only come from the parts collected earlier.
  EXPECT_TRUE(fetch->handle_message(as_message(multi(id | MessageWithTag::FLAG, {{file1.id, file1.id}}))));
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.code, 0);
  EXPECT_EQ(answer.text, "Received 2 objects") << "the repeated object counts once";
  EXPECT_TRUE(stored(root1.id) && stored(file1.id));
  EXPECT_FALSE(hooked(fetch));
}

}  // namespace fetch_test
