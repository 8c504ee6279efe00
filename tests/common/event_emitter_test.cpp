/*
 * Exercises event delivery at three levels: byte payloads with prefix filters, typed wrappers for
 * structs and size-prefixed records, and inode changes merged into one sorted event. A plain
 * dispatch calls the listeners before it returns; an async one queues, and the test thread
 * delivers by polling the loop. Emitters are looked up by number and outlive a test, so tests that
 * add listeners also remove them, the more so as many point to locals. Typed callbacks append to
 * namespace-level vectors, which the tests that read them clear first.
 */
#include "common/event_emitter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/event_emitter_inodes_change.h"
#include "support/patch_fixtures.h"

namespace test_events {

// Same shape as the read-request payload: 112 bytes passed by value.
struct ReadRequestShape {
  uint64_t id;
  unsigned char rest[104];
};
static_assert(sizeof(ReadRequestShape) == 112);

// A record that states its total size in its first u32, as the mount
// invalidation and unsafe-name records do.
struct SizeFirstRecord {
  uint32_t size;
  uint32_t tag;
  static uint64_t size_of(const SizeFirstRecord* record) { return record->size; }
};

}  // namespace test_events

namespace {

using test_events::ReadRequestShape;
using test_events::SizeFirstRecord;

// Polls until a call runs nothing, so handlers queued by other handlers are run too.
void drain_ready_handlers() {
  while (io_context_poll_one() != 0) {
  }
}

// Records the first payload byte (or -1 for an empty payload) of each call.
struct Recorder {
  std::vector<int> calls;
  static void callback(ConstArray<unsigned char> payload, void* user_data) {
    // -1 lies outside a byte's range of 0 to 255, so a call with an empty payload can't be
    // mistaken for one with data. The pointer registered with this callback must be a Recorder.
    static_cast<Recorder*>(user_data)->calls.push_back(payload.size ? payload[0] : -1);
  }
};

// The view borrows the vector's memory. A braced list passed inline lives until the end of the
// full statement, long enough for the call that takes the view.
ConstArray<unsigned char> event_emitter_bytes(const std::vector<unsigned char>& v) { return {v.size(), v.data()}; }

TEST(EventEmitterBase, PrefixFiltersSelectPayloads) {
  struct Case {
    // A payload matches when it begins with all the filter's bytes. Filter 05 07 rejects the
    // payload 05, which ends too soon, and an empty filter accepts everything, even an empty
    // payload.
    std::vector<unsigned char> filter, payload;
    bool called;
  };
  const Case cases[] = {
      {{0x05}, {0x05, 0x01}, true},    {{0x05}, {0x06, 0x05}, false}, {{0x05}, {}, false},
      {{0x05, 0x07}, {0x05}, false},   {{}, {}, true},                {{}, {0x06}, true},
      {{0x05, 0x07}, {0x05, 0x07}, true},
  };
  EventEmitterBase* emitter = EventEmitterBase::get(200);
  for (const Case& c : cases) {
    Recorder recorder;
    int id = emitter->add_listener(event_emitter_bytes(c.filter), &Recorder::callback, &recorder);
    emitter->dispatch_event(event_emitter_bytes(c.payload));
    EXPECT_EQ(recorder.calls.size(), c.called ? 1u : 0u)
        << "filter size " << c.filter.size() << ", payload size " << c.payload.size();
    // All cases share emitter 200 and each recorder dies with its iteration, so a listener left
    // here would be called with a dangling pointer in the next round.
    emitter->remove_listener(id);
  }
}

TEST(EventEmitterBase, ListenerIdsCountPerEmitter) {
  Recorder recorder;
  EventEmitterBase* first = EventEmitterBase::get(201);
  EventEmitterBase* second = EventEmitterBase::get(202);
  EXPECT_EQ(EventEmitterBase::get(201), first);
  // Ids start at 1 in each emitter, so 201 and 202 must have had no listeners from other tests.
  EXPECT_EQ(first->add_listener({}, &Recorder::callback, &recorder), 1);
  EXPECT_EQ(first->add_listener({}, &Recorder::callback, &recorder), 2);
  EXPECT_EQ(second->add_listener({}, &Recorder::callback, &recorder), 1);
  EXPECT_EQ(first->add_listener({}, &Recorder::callback, &recorder), 3);
  // A call by user data removes a single listener, hence three rounds for the three that share
  // this recorder.
  for (int i = 0; i < 3; ++i) first->remove_listener(static_cast<void*>(&recorder));
  second->remove_listener(static_cast<void*>(&recorder));
}

// Listeners that change the listener list while a dispatch runs.
struct Mutator {
  explicit Mutator(EventEmitterBase* emitter_in) : emitter(emitter_in) {}
  EventEmitterBase* emitter;
  // Known only once add_listener has returned, so it is filled in after registration and must be
  // set before the first dispatch.
  int own_id = 0;
  int calls = 0;
  // Receives the calls of the listener that add_other registers, apart from the mutator's own
  // count.
  Recorder added;
  static void remove_self(ConstArray<unsigned char>, void* user_data) {
    auto* self = static_cast<Mutator*>(user_data);
    ++self->calls;
    self->emitter->remove_listener(self->own_id);
  }
  static void add_other(ConstArray<unsigned char>, void* user_data) {
    auto* self = static_cast<Mutator*>(user_data);
    ++self->calls;
    self->emitter->add_listener({}, &Recorder::callback, &self->added);
  }
};

TEST(EventEmitterBase, ChangesDuringDispatchTakeEffectAfterIt) {
  EventEmitterBase* emitter = EventEmitterBase::get(203);
  Mutator remover(emitter), adder(emitter);
  Recorder after;
  // The remover comes first on purpose: if its removal shifted the list during the walk, one of
  // the two listeners behind it would be skipped.
  remover.own_id = emitter->add_listener({}, &Mutator::remove_self, &remover);
  int adder_id = emitter->add_listener({}, &Mutator::add_other, &adder);
  int after_id = emitter->add_listener({}, &Recorder::callback, &after);

  const std::vector<unsigned char> payload = {1};
  emitter->dispatch_event(event_emitter_bytes(payload));
  EXPECT_EQ(remover.calls, 1);
  EXPECT_EQ(adder.calls, 1);
  EXPECT_EQ(after.calls.size(), 1u);  // later listeners still run
  EXPECT_TRUE(adder.added.calls.empty());  // added during the dispatch

  // Left in place, the adder would register a second listener in the next dispatch, and the one
  // removal by user data at the end would leave a listener pointing to a dead local.
  emitter->remove_listener(adder_id);
  emitter->dispatch_event(event_emitter_bytes(payload));
  EXPECT_EQ(remover.calls, 1);  // removed itself: never again
  EXPECT_EQ(adder.calls, 1);
  EXPECT_EQ(adder.added.calls.size(), 1u);
  EXPECT_EQ(after.calls.size(), 2u);
  emitter->remove_listener(after_id);
  emitter->remove_listener(static_cast<void*>(&adder.added));
}

TEST(EventEmitterBase, RemoveByUserDataRemovesOnlyTheFirst) {
  EventEmitterBase* emitter = EventEmitterBase::get(204);
  Recorder shared;
  emitter->add_listener(event_emitter_bytes({1}), &Recorder::callback, &shared);
  emitter->add_listener({}, &Recorder::callback, &shared);
  emitter->remove_listener(static_cast<void*>(&shared));
  emitter->remove_listener(99);  // no such id: nothing
  // Both filters match this payload, so two calls would mean that nothing was removed and none
  // that both listeners were.
  emitter->dispatch_event(event_emitter_bytes({1}));
  EXPECT_EQ(shared.calls.size(), 1u);  // the second listener only
  emitter->remove_listener(static_cast<void*>(&shared));
}

std::vector<uint64_t> seen_ids;
void on_read_request(const ReadRequestShape& request) { seen_ids.push_back(request.id); }

struct ConfigWatcher {
  int changes = 0;
  void on_config_change() { ++changes; }
};

TEST(EventEmitter, TypedListenersReceiveTheirPayloads) {
  seen_ids.clear();
  using Emitter = EventEmitter<READ_REQUEST_CHANGE, ReadRequestShape>;
  int id = Emitter::add_listener(&on_read_request);
  ReadRequestShape request{};
  request.id = 42;
  // Delivery is synchronous here, so the id can be checked without polling the loop.
  Emitter::dispatch_event(request);
  EXPECT_EQ(seen_ids, (std::vector<uint64_t>{42}));
  Emitter::remove_listener(id);

  ConfigWatcher watcher;
  using ConfigEmitter = EventEmitter<CONFIG_CHANGE>;
  // The method is fixed at compile time and the object is passed at run time. The watcher is a
  // local, so its listener has to go before the test ends.
  int watcher_id = ConfigEmitter::add_listener<&ConfigWatcher::on_config_change>(&watcher);
  ConfigEmitter::dispatch_event();
  ConfigEmitter::dispatch_event();
  EXPECT_EQ(watcher.changes, 2);
  ConfigEmitter::remove_listener(watcher_id);
  ConfigEmitter::dispatch_event();
  EXPECT_EQ(watcher.changes, 2);
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(EventEmitterDeathTest, FixedListenerRejectsAPayloadOfAnotherSize) {
  using Emitter = EventEmitter<READ_REQUEST_CHANGE, ReadRequestShape>;
  int id = Emitter::add_listener(&on_read_request);
  // 100 bytes against the 112 of ReadRequestShape. Going through the untyped emitter is what
  // allows a wrong size, since the typed dispatch takes a whole struct.
  const std::vector<unsigned char> short_payload(100, 0);
  EXPECT_DEATH(EventEmitterBase::get(READ_REQUEST_CHANGE)->dispatch_event(event_emitter_bytes(short_payload)),
               "payload.size == sizeof\\(Payload_t\\)");
  // EXPECT_DEATH runs its statement in a child process, so the listener is still registered in
  // this one.
  Emitter::remove_listener(id);
}

TEST(EventEmitter, AsyncDispatchesFromAnotherThreadDrainOnceInOrder) {
  seen_ids.clear();
  using Emitter = EventEmitter<READ_REQUEST_START, ReadRequestShape>;
  int id = Emitter::add_listener(&on_read_request);
  std::thread sender([] {
    for (uint64_t i = 1; i <= 3; ++i) {
      ReadRequestShape request{};
      request.id = i;
      Emitter::dispatch_event_async(request);
    }
  });
  // Joining first puts all three requests in the queue before the loop is polled. It also means
  // that seen_ids is touched by the test thread alone, so it needs no lock.
  sender.join();
  EXPECT_TRUE(seen_ids.empty());  // nothing runs before the loop does
  EXPECT_EQ(io_context_poll_one(), 1u);  // one drain for the batch
  EXPECT_EQ(io_context_poll_one(), 0u);
  EXPECT_EQ(seen_ids, (std::vector<uint64_t>{1, 2, 3}));

  // A batch beyond the inline capacity still arrives whole and in order.
  seen_ids.clear();
  for (uint64_t i = 0; i < 300; ++i) {
    ReadRequestShape request{};
    request.id = i;
    Emitter::dispatch_event_async(request);
  }
  // The number of handlers for this batch is not part of the test, so it polls until nothing is
  // left.
  drain_ready_handlers();
  // Must stop the test on a mismatch, as the loop below indexes 300 elements.
  ASSERT_EQ(seen_ids.size(), 300u);
  for (uint64_t i = 0; i < 300; ++i) ASSERT_EQ(seen_ids[i], i);
  Emitter::remove_listener(id);
}

std::vector<std::string> seen_records;
void on_record(const SizeFirstRecord* record) {
  const char* text = reinterpret_cast<const char*>(record + 1);
  // The text follows the 8-byte header without a terminator, so its length comes from the size: a
  // record of 10 bytes carries the 2 of "cc".
  seen_records.emplace_back(text, record->size - sizeof(SizeFirstRecord));
}

TEST(EventEmitter, AsyncRecordsAreCopiedByTheirOwnSize) {
  seen_records.clear();
  using Emitter = EventEmitter<MOUNT_INVALIDATE, SizeFirstRecord>;
  int id = Emitter::add_listener(&on_record);
  // Records of different sizes; together they overflow the inline arena.
  std::vector<std::string> texts = {"a", std::string(600, 'b'), "cc", std::string(700, 'd')};
  std::thread sender([&] {
    for (const std::string& text : texts) {
      std::vector<unsigned char> buffer(sizeof(SizeFirstRecord) + text.size());
      auto* record = reinterpret_cast<SizeFirstRecord*>(buffer.data());
      // Counts header and text, giving 9, 608, 10 and 708 bytes, 1335 together. size_of reads this
      // field, so it must be set before the dispatch.
      record->size = static_cast<uint32_t>(buffer.size());
      record->tag = 0;
      std::memcpy(buffer.data() + sizeof(SizeFirstRecord), text.data(), text.size());
      Emitter::dispatch_event_async(record);
    }  // the caller's buffer is gone before the drain
  });
  sender.join();
  EXPECT_EQ(io_context_poll_one(), 1u);
  EXPECT_EQ(io_context_poll_one(), 0u);
  EXPECT_EQ(seen_records, texts);
  Emitter::remove_listener(id);
}

std::vector<std::vector<uint64_t>> seen_inode_events;
// Filled in step with seen_inode_events: the same index in both describes the same event.
std::vector<uint32_t> seen_inode_sizes;
void on_inodes_change(const INodesChangeEvent* event) {
  std::vector<uint64_t> inodes;
  for (uint32_t i = 0; i < event->inodes.size; ++i) inodes.push_back(event->inode(i));
  seen_inode_events.push_back(inodes);
  seen_inode_sizes.push_back(event->size);
}

// Runs dispatch on another thread before the loop drains: the changes must
// arrive as one event with these inodes (sorted, unique) and its size.
void expect_one_event_from_another_thread(const std::function<void()>& dispatch,
                                          const std::vector<uint64_t>& inodes) {
  std::thread writer(dispatch);
  // With the writer finished, all its changes are queued, so the first poll must deliver them
  // together and the second must find nothing.
  writer.join();
  EXPECT_EQ(io_context_poll_one(), 1u);
  EXPECT_EQ(io_context_poll_one(), 0u);
  // Holds only if the caller has cleared both vectors beforehand.
  ASSERT_EQ(seen_inode_events.size(), 1u);
  EXPECT_EQ(seen_inode_events[0], inodes);
  // A 12-byte header and 8 bytes for each inode, so 2, 5 and 9 make 36.
  EXPECT_EQ(seen_inode_sizes[0], 12 + 8 * inodes.size());
}

TEST(EventEmitterINodesChange, ChangesBeforeADrainMergeIntoOneSortedEvent) {
  using Emitter = EventEmitterINodesChange<INODES_CHANGE>;
  seen_inode_events.clear();
  seen_inode_sizes.clear();
  int id = Emitter::add_listener(&on_inodes_change);
  const unsigned long long first[] = {5, 9};
  // Repeats 9 from the first change and brings the smallest number last, so the merge has to drop
  // a duplicate and sort across both calls.
  const unsigned long long second[] = {9, 2};
  expect_one_event_from_another_thread(
      [&] {
        Emitter::dispatch_event_async({2, first});
        Emitter::dispatch_event_async({2, second});
      },
      {2, 5, 9});

  // The next batch starts empty; inode numbers order as unsigned values.
  const unsigned long long third[] = {~0ull, 7};
  // Read as a signed value, ~0 would be -1 and come before 7.
  Emitter::dispatch_event_async({2, third});
  drain_ready_handlers();
  // The first event is still in the vector, so the new one has index 1.
  ASSERT_EQ(seen_inode_events.size(), 2u);
  EXPECT_EQ(seen_inode_events[1], (std::vector<uint64_t>{7, ~0ull}));
  Emitter::remove_listener(id);
}

// A patch over a root (ino 1) holding folder "d" (ino 5) with file "f"
// (ino 9); the new file (ino 2) is what entry changes put in place.
struct InodePatch {
  // Must stay the first member: the ones below are initialized in declaration order by calls on
  // it.
  PatchFixture fixture;
  // This and the next two members are indexes into fixture.inputs, not inode numbers; the folder's
  // inode number is 5.
  int folder = fixture.entry(1, "d", Object::TYPE_TREE_NODE, 5);
  int file = fixture.entry(folder, "f", Object::TYPE_FILE_NODE, 9);
  int created = fixture.unlinked();
  InodePatch() {
    fixture.inputs[1].ino = 1;
    fixture.inputs[created].ino = 2;
  }
};

// The result comes out in the set's ascending order, so expected lists must be written that way.
std::vector<uint64_t> changed_inodes(const Patch& patch) {
  DynamicArraySetFixed<unsigned long long, INodeIdCompare, 16> set;
  EventEmitterINodesChange<INODES_CHANGE>::find_changed_inodes_in_patch(patch, &set);
  return std::vector<uint64_t>(set.array.begin(), set.array.end());
}

TEST(EventEmitterINodesChange, ChangedInodesOfAPatch) {
  const BlobId other = BlobId::create(BlobId::STORAGE_CLASS_MAIN, 3, Hash{});
  struct Case {
    const char* what;
    std::function<void(InodePatch&)> build;
    // Inode numbers, not input indexes. Replacing "f" in the folder gives 5 for the folder, 9 for
    // the old file and 2 for the new one. A creation passes 0 as the entry before, which adds
    // nothing, leaving 2 and 5.
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"a new blob adds only its own input",
       [&](InodePatch& p) { p.fixture.op(p.file).set_blob(BLOB_NONE, other); }, {9}},
      {"an entry change adds its input and the entry's before and after inputs",
       [&](InodePatch& p) { p.fixture.op(p.folder).set_entry("f", p.file, p.created); }, {2, 5, 9}},
      {"a creation adds the parent and the new node",
       [&](InodePatch& p) { p.fixture.op(p.folder).set_entry("g", 0, p.created); }, {2, 5}},
      {"operations that change nothing add nothing",
       [&](InodePatch& p) {
         // Before and after are equal in each of these, so the operations exist but count as no
         // change.
         p.fixture.op(p.folder).set_executable(true, true).set_time(7, 7);
         p.fixture.op(p.file).set_blob(other, other);
       },
       {}},
      {"executable, time and xattr changes each count",
       [&](InodePatch& p) {
         // Each kind of change goes to a different node, so one that was overlooked would show as
         // a missing inode.
         p.fixture.op(1).set_executable(false, true);
         p.fixture.op(p.folder).set_time(1, 2);
         p.fixture.op(p.file).set_xattr("user.a", "", "x");
       },
       {1, 5, 9}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so operations don't carry over.
    InodePatch p;
    c.build(p);
    EXPECT_EQ(changed_inodes(p.fixture.patch()), c.expected) << c.what;
  }
}

TEST(EventEmitterINodesChange, PatchesQueuedBeforeADrainMergeIntoOneEvent) {
  using Emitter = EventEmitterINodesChange<INODES_CHANGE>;
  seen_inode_events.clear();
  seen_inode_sizes.clear();
  int id = Emitter::add_listener(&on_inodes_change);
  const BlobId other = BlobId::create(BlobId::STORAGE_CLASS_MAIN, 3, Hash{});
  InodePatch first, second;
  first.fixture.op(first.file).set_blob(BLOB_NONE, other);
  first.fixture.op(first.folder).set_time(1, 2);
  // The first patch touches 9 and 5, the second 9 and 2. The file's blob goes there and back
  // across the two, yet 9 stays in the event, once.
  second.fixture.op(second.file).set_blob(other, BLOB_NONE);
  second.fixture.op(second.created).set_executable(false, true);
  Patch a = first.fixture.patch(), b = second.fixture.patch();
  expect_one_event_from_another_thread(
      [&] {
        Emitter::dispatch_event_async(a);
        Emitter::dispatch_event_async(b);
      },
      {2, 5, 9});
  Emitter::remove_listener(id);
}

TEST(EventEmitterINodesChangeDeathTest, AnUnlinkedInputIsAProgrammingError) {
  InodePatch p;
  // Inode number 0 stands for a node that isn't linked. The operation below has to be a real
  // change, or it would be skipped before the number is checked.
  p.fixture.inputs[p.file].ino = 0;
  p.fixture.op(p.file).set_executable(false, true);
  Patch patch = p.fixture.patch();
  EXPECT_DEATH(changed_inodes(patch), "ino != 0");
}

TEST(EventEmitterINodesChange, EventLayout) {
  AllocatorFixed<256> a;
  const unsigned long long inodes[] = {3, 4};
  auto* event = EventEmitterINodesChange<INODES_CHANGE>::build_event(&a, {2, inodes});
  const auto* raw = reinterpret_cast<const unsigned char*>(event);
  uint32_t words[3];
  std::memcpy(words, raw, 12);
  // The 12-byte header plus two inodes of 8 bytes.
  EXPECT_EQ(words[0], 28u);
  EXPECT_EQ(words[1], 2u);
  EXPECT_EQ(words[2], 4u);  // from the offset field at 8 to byte 12
  uint64_t second;
  // The second inode starts at 12 + 8 = 20, which is no multiple of 8 from the event's start, so
  // it is copied rather than read through a pointer.
  std::memcpy(&second, raw + 20, 8);
  EXPECT_EQ(second, 4u);

  auto* empty = EventEmitterINodesChange<INODES_CHANGE>::build_event(&a, {});
  EXPECT_EQ(empty->size, 12u);
  // Without inodes the offset is 0 instead of 4, and the event is just its header.
  EXPECT_EQ(empty->inodes.data.offset, 0);
}

}  // namespace
