// The order in which the pipeline visits transfers and the chunk cursor.
#include "vemrafs/transfers/transfers_sorted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/transfer_fixture.h"
#include "transfers_fixture.h"
#include "vemrafs/transfers/transfers_manager.h"

namespace transfers_test {
namespace {

class ChunksIteratorTest : public ::testing::Test {
 protected:
  void SetUp() override { global::transfers.clear(); }
  void TearDown() override { global::transfers.clear(); }

  // A transfer of `chunks` chunks, all in `state`.
  static BlobId add(uint64_t counter, uint32_t drive, const std::string& path, uint64_t chunks,
                    ChunkState state = ChunkState::READY_TO_HASH) {
    const BlobId id = BlobId::create(machine(0x11), counter);
    transfer_fixture::put_local_transfer(id, drive, path, chunks * 8 * MiB, state);
    return id;
  }
  // The paths of the transfers of ids.
  static std::vector<std::string> paths(const std::vector<BlobId>& ids) {
    std::vector<std::string> texts;
    for (const BlobId& id : ids) {
      const BlobTransferState* state = global::transfers.get(id);
      texts.push_back(state == nullptr ? "(gone)" : std::string(to_string_view(state->path.get())));
    }
    return texts;
  }
  // The paths of every transfer visited for chunks in `state`, one entry
  // per matching chunk.
  static std::vector<std::string> visit(ChunkState state, uint8_t priority = 1) {
    std::vector<std::string> visited;
    ChunksIterator it;
    BlobTransferState* transfer = nullptr;
    int index = -1;
    while (it.find_next(state, priority, &transfer, &index)) {
      visited.push_back(std::string(to_string_view(transfer->path.get())) + "[" + std::to_string(index) + "]");
    }
    return visited;
  }
};

TEST_F(ChunksIteratorTest, SmallTransfersFirstThenDriveThenPath) {
  // Chunk counts across every class boundary, drives and names that would
  // sort the other way.
  add(1, 1, "a-two", 2);
  add(2, 9, "z-one", 1);
  add(3, 9, "z-none", 0);
  add(4, 1, "above-fifty", 51);
  add(5, 1, "fifty", 50);
  add(6, 1, "twenty-one", 21);
  add(7, 1, "twenty", 20);
  add(8, 1, "eleven", 11);
  add(9, 1, "ten", 10);
  add(10, 1, "three", 3);
  add(11, 2, "b", 1);
  add(12, 1, "c", 1);
  add(13, 1, "cc", 1);  // a proper prefix sorts first

  std::vector<std::string> first_chunks;
  for (const std::string& entry : visit(ChunkState::READY_TO_HASH)) {
    if (entry.ends_with("[0]")) first_chunks.push_back(entry.substr(0, entry.size() - 3));
  }
  EXPECT_EQ(first_chunks, (std::vector<std::string>{"c", "cc", "b", "z-one", "a-two", "ten", "three", "eleven",
                                                    "twenty", "fifty", "twenty-one", "above-fifty"}));
  EXPECT_EQ(transfer_chunk_count_class(0), 0);
  EXPECT_EQ(transfer_chunk_count_class(2), 1);
  EXPECT_EQ(transfer_chunk_count_class(3), 2);
}

TEST_F(ChunksIteratorTest, SkipsWhatThePipelineMustNotTouchAndFollowsRebuiltRecords) {
  const BlobId plain = add(1, 1, "plain", 2);
  const BlobId parked = add(2, 1, "parked", 1);
  const BlobId finished = add(3, 1, "finished", 1);
  const BlobId unlinked = add(4, 1, "unlinked", 1);
  const BlobId foreign = add(5, 1, "foreign", 1);
  global::transfers.at(parked)->status = BlobTransferState::ERR_CACHE_FILE;
  global::transfers.at(finished)->status = BlobTransferState::FINISHED;
  global::transfers.at(unlinked)->is_unlinked = 1;
  global::transfers.at(foreign)->is_local = 0;
  EXPECT_EQ(visit(ChunkState::READY_TO_HASH), (std::vector<std::string>{"plain[0]", "plain[1]"}));

  // The record is rebuilt (and may move); the next cursor sees the new one.
  transfer_fixture::set_chunk_states(plain, {ChunkState::UPLOAD_DONE, ChunkState::READY_TO_HASH}, 16 * MiB);
  EXPECT_EQ(visit(ChunkState::READY_TO_HASH), (std::vector<std::string>{"plain[1]"}));
  // A blob that left the set is not visited.
  global::transfers.erase(plain);
  add(6, 1, "other", 1);
  EXPECT_EQ(visit(ChunkState::READY_TO_HASH), (std::vector<std::string>{"other[0]"}));

  // The cursor can leave the rest of a transfer out.
  add(7, 1, "three", 3);
  ChunksIterator it;
  BlobTransferState* transfer = nullptr;
  int index = -1;
  ASSERT_TRUE(it.find_next(ChunkState::READY_TO_HASH, 1, &transfer, &index));
  EXPECT_EQ(to_string_view(transfer->path.get()), "other");
  ASSERT_TRUE(it.find_next(ChunkState::READY_TO_HASH, 1, &transfer, &index));
  EXPECT_EQ(index, 0);
  it.skip_transfer();
  EXPECT_FALSE(it.find_next(ChunkState::READY_TO_HASH, 1, &transfer, &index));
}

TEST_F(ChunksIteratorTest, HighPriorityTakesOnlyChunksPeersAskedFor) {
  // A counter no other test asks peers for: the requests stay for the
  // whole program (also across repeats, where this asks a second time).
  const BlobId asked = add(0xA5A5, 1, "asked", 3, ChunkState::READY_TO_PRESIGN);
  add(2, 1, "first", 1, ChunkState::READY_TO_PRESIGN);
  TransfersManager::queue_peer_chunk_request(asked, 2);
  EXPECT_EQ(visit(ChunkState::READY_TO_PRESIGN, 3), std::vector<std::string>{"asked[2]"});
  EXPECT_EQ(visit(ChunkState::READY_TO_PRESIGN, 2),
            (std::vector<std::string>{"first[0]", "asked[0]", "asked[1]", "asked[2]"}));
}

// The transfers in the order a full sort gives (ties by blob id), each
// with a record of the set.
std::vector<const BlobTransferState*> full_sort() {
  std::vector<const BlobTransferState*> states;
  for (const auto& [id, box] : global::transfers) states.push_back(box.get());
  std::sort(states.begin(), states.end(), [](const BlobTransferState* a, const BlobTransferState* b) {
    if (transfer_sorts_before(a, b)) return true;
    if (transfer_sorts_before(b, a)) return false;
    return BlobId::cmp(a->blob_id, b->blob_id) < 0;
  });
  return states;
}

std::string describe(const std::vector<const BlobTransferState*>& states) {
  std::string text;
  for (const BlobTransferState* state : states) {
    text += std::string(to_string_view(state->path.get())) + "/" + std::to_string(state->chunk_states.size) + "@" +
            std::to_string(state->drive_number) + " ";
  }
  return text;
}

// Every way the set changes, one after the other on the same set; after
// each the kept list must be what a full sort gives, with the set's own
// records (a stale pointer would show under ASan, or as a mismatch). A
// cursor that was handed a chunk before the change goes on after it and
// must hand out only live records.
TEST_F(ChunksIteratorTest, TheKeptListIsTheFullSortAfterEveryKindOfChange) {
  uint64_t counter = 100;
  std::vector<BlobId> ids;
  for (int i = 0; i < 24; i++) {
    const std::string path = std::string(1, char('a' + i % 7)) + std::to_string(i % 5);
    ids.push_back(add(counter++, 1 + i % 3, path, uint64_t(i % 4), ChunkState::READY_TO_HASH));
  }
  const auto rebuild = [](const BlobId& id, uint32_t drive, const std::string& path, uint64_t chunks) {
    const BlobTransferState* old = global::transfers.at(id).get();
    Allocator allocator;
    std::vector<ChunkState> states(chunks, ChunkState::READY_TO_HASH);
    global::transfers.store(BlobTransferState::build(&allocator, id, drive, old->status, old->is_local != 0,
                                                     old->is_unlinked != 0, {states.size(), states.data()}, str(path),
                                                     nullptr, chunks * 8 * MiB));
  };
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"a new transfer", [&] { ids.push_back(add(counter++, 2, "b2", 1)); }},
      {"a record rebuilt with the same key", [&] { rebuild(ids[3], 1 + 3 % 3, "d3", 3); }},
      {"more chunks: another class", [&] { rebuild(ids[5], 3, "f0", 60); }},
      {"another drive", [&] { rebuild(ids[1], 9, "b1", 1); }},
      {"another path, a proper prefix of others", [&] { rebuild(ids[7], 2, "a", 2); }},
      {"a record that grows and moves", [&] { rebuild(ids[8], 2, std::string(4000, 'z'), 1); }},
      {"erased by id", [&] { global::transfers.erase(ids[2]); }},
      {"erased through an iterator",
       [&] {
         for (auto it = global::transfers.begin(); it != global::transfers.end();) {
           it = BlobId::equal(it->first, ids[4]) || BlobId::equal(it->first, ids[6]) ? global::transfers.erase(it)
                                                                                      : std::next(it);
         }
       }},
      {"erased and stored again before anyone looked",
       [&] {
         global::transfers.erase(ids[9]);
         ids[9] = add(109, 1, "b0", 0);  // the same id
         rebuild(ids[10], 1, "c9", 11);
         rebuild(ids[10], 2, "c8", 2);
       }},
      {"more changes than the notes keep",
       [&] {
         for (int round = 0; round < 300; round++) rebuild(ids[11 + round % 10], 1 + round % 2, "r" + std::to_string(round), 1);
       }},
      {"cleared and filled again",
       [&] {
         global::transfers.clear();
         ids.clear();
         for (int i = 0; i < 6; i++) ids.push_back(add(counter++, 1, "n" + std::to_string(5 - i), 1));
       }},
  };
  for (const Change& change : changes) {
    // A cursor in the middle of the list when the change comes.
    ChunksIterator cursor;
    BlobTransferState* transfer = nullptr;
    int index = -1;
    const bool started = cursor.find_next(ChunkState::READY_TO_HASH, 1, &transfer, &index);
    change.apply();
    const std::vector<const BlobTransferState*> kept = transfers_in_sorted_order();
    const std::vector<const BlobTransferState*> expected = full_sort();
    EXPECT_EQ(kept, expected) << change.name << "\n kept:     " << describe(kept) << "\n expected: " << describe(expected);
    while (started && cursor.find_next(ChunkState::READY_TO_HASH, 1, &transfer, &index)) {
      ASSERT_EQ(transfer, global::transfers.get(transfer->blob_id)) << change.name << ": a record not of the set";
      ASSERT_LT(uint64_t(index), transfer->chunk_states.size) << change.name;
    }
  }
}

// A pass's census starts each finder where its state first appears; what
// it hands out is what a walk from the front hands out, also for a chunk
// that became ready during the pass (noted).
TEST_F(ChunksIteratorTest, ThePassCensusHandsOutWhatAFullWalkDoes) {
  add(1, 1, "a", 1, ChunkState::UPLOAD_DONE);
  const BlobId failed = add(2, 1, "b", 1, ChunkState::UPLOAD_FAILED);
  add(3, 1, "c", 1, ChunkState::READY_TO_UPLOAD);
  add(4, 1, "d", 2, ChunkState::READY_TO_PRESIGN);
  const std::vector<std::string> presign_alone = visit(ChunkState::READY_TO_PRESIGN);
  ChunksPassScope pass;
  EXPECT_EQ(visit(ChunkState::READY_TO_PRESIGN), presign_alone);
  EXPECT_EQ(visit(ChunkState::READY_TO_UPLOAD), std::vector<std::string>{"c[0]"});
  EXPECT_TRUE(visit(ChunkState::READY_TO_HASH).empty());
  EXPECT_EQ(paths(ChunksPassScope::retry_candidates()), std::vector<std::string>{"b"});

  // The retry moves b's chunk on: the presign finder that follows must see it.
  global::transfers.at(failed)->chunk_states[0] = ChunkState::READY_TO_PRESIGN;
  ChunksPassScope::note_ready(ChunkState::READY_TO_PRESIGN, failed);
  EXPECT_EQ(visit(ChunkState::READY_TO_PRESIGN), (std::vector<std::string>{"b[0]", "d[0]", "d[1]"}));
}

// A transfer whose chunks are all uploaded is a freezing candidate until
// its draft is seen frozen; from then on the pass does not look it up
// again, whatever happens to it in place, until its record is stored anew.
TEST_F(ChunksIteratorTest, ATransferWithAFixedDraftLeavesTheUploadedListUntilStoredAgain) {
  const BlobId done = add(1, 1, "done", 2, ChunkState::UPLOAD_DONE);
  add(2, 1, "empty", 0);
  add(3, 1, "busy", 1, ChunkState::UPLOADING);
  const BlobId parked = add(4, 1, "parked", 1, ChunkState::UPLOAD_DONE);
  global::transfers.at(parked)->status = BlobTransferState::ERR_CACHE_FILE;
  EXPECT_EQ(paths(ChunksPassScope::freeze_candidates()), (std::vector<std::string>{"empty", "done"}));

  transfers_sorted_mark_fixed(done);
  EXPECT_EQ(paths(ChunksPassScope::freeze_candidates()), std::vector<std::string>{"empty"});
  global::transfers.at(done)->status = BlobTransferState::SYNCED;  // in place
  EXPECT_EQ(paths(ChunksPassScope::freeze_candidates()), std::vector<std::string>{"empty"});
  {
    ChunksPassScope pass;
    EXPECT_EQ(paths(ChunksPassScope::freeze_candidates()), std::vector<std::string>{"empty"});
  }

  // Nor is it walked for chunks or retries: the passes cost what is under
  // way, not everything the set holds.
  global::transfers.at(done)->chunk_states[0] = ChunkState::READY_TO_HASH;
  global::transfers.at(done)->chunk_states[1] = ChunkState::UPLOAD_FAILED;
  EXPECT_TRUE(visit(ChunkState::READY_TO_HASH).empty());
  EXPECT_TRUE(ChunksPassScope::retry_candidates().empty());
  EXPECT_EQ(transfers_in_sorted_order().size(), 3u);

  transfer_fixture::set_chunk_states(done, {ChunkState::UPLOAD_DONE, ChunkState::UPLOAD_DONE}, 16 * MiB);
  EXPECT_EQ(paths(ChunksPassScope::freeze_candidates()), (std::vector<std::string>{"empty", "done"}));
  EXPECT_EQ(transfers_in_sorted_order().size(), 4u);
  transfers_sorted_mark_fixed(done);
  global::transfers.erase(done);
  add(1, 1, "done", 2, ChunkState::UPLOAD_DONE);  // the same id comes back
  EXPECT_EQ(paths(ChunksPassScope::freeze_candidates()), (std::vector<std::string>{"empty", "done"}));
}

// A transfer found fixed while a pass's cursor stands on it: the cursor
// goes on with the next transfer, and later finders of the pass start right.
TEST_F(ChunksIteratorTest, ATransferFixedUnderACursorIsStepped) {
  const BlobId a = add(1, 1, "a", 1, ChunkState::READY_TO_HASH);
  add(2, 1, "b", 1, ChunkState::READY_TO_HASH);
  add(3, 1, "c", 1, ChunkState::READY_TO_PRESIGN);
  ChunksPassScope pass;
  ChunksIterator cursor;
  BlobTransferState* transfer = nullptr;
  int index = -1;
  ASSERT_TRUE(cursor.find_next(ChunkState::READY_TO_HASH, 1, &transfer, &index));
  EXPECT_TRUE(BlobId::equal(transfer->blob_id, a));
  transfers_sorted_mark_fixed(a);
  std::vector<std::string> rest;
  while (cursor.find_next(ChunkState::READY_TO_HASH, 1, &transfer, &index)) {
    rest.push_back(std::string(to_string_view(transfer->path.get())) + "[" + std::to_string(index) + "]");
  }
  EXPECT_EQ(rest, std::vector<std::string>{"b[0]"});
  EXPECT_EQ(visit(ChunkState::READY_TO_PRESIGN), std::vector<std::string>{"c[0]"});
  EXPECT_EQ(visit(ChunkState::READY_TO_HASH), std::vector<std::string>{"b[0]"});
}

// A transfer stored FINISHED (as the drive connection stores it, without
// chunks) is not walked while it waits for its cleanup; stored again under
// another status it is walked again.
TEST_F(ChunksIteratorTest, ATransferStoredFinishedIsNotWalked) {
  const BlobId finished = add(1, 1, "finished", 1, ChunkState::UPLOAD_DONE);
  add(2, 1, "busy", 1, ChunkState::READY_TO_HASH);
  global::transfers.at(finished)->status = BlobTransferState::FINISHED;
  transfer_fixture::set_chunk_states(finished, {}, 0);
  EXPECT_EQ(transfers_in_sorted_order().size(), 1u);
  EXPECT_EQ(visit(ChunkState::READY_TO_HASH), std::vector<std::string>{"busy[0]"});
  EXPECT_TRUE(ChunksPassScope::freeze_candidates().empty());

  global::transfers.at(finished)->status = BlobTransferState::SYNCED;
  transfer_fixture::set_chunk_states(finished, {ChunkState::READY_TO_HASH}, 4096);
  EXPECT_EQ(visit(ChunkState::READY_TO_HASH), (std::vector<std::string>{"busy[0]", "finished[0]"}));
}

// A transfer set aside (its draft waits for its freeze) is out of every
// walk until it is taken back or stored anew; taking back one that is
// walked already, or that the set no longer holds, changes nothing.
TEST_F(ChunksIteratorTest, ATransferSetAsideIsWalkedAgainOnlyWhenTakenBackOrStoredAnew) {
  const BlobId waiting = add(1, 1, "waiting", 1, ChunkState::UPLOAD_DONE);
  add(2, 1, "busy", 1, ChunkState::READY_TO_HASH);
  const BlobId gone = add(3, 1, "gone", 1, ChunkState::UPLOAD_DONE);
  EXPECT_EQ(paths(ChunksPassScope::freeze_candidates()), (std::vector<std::string>{"gone", "waiting"}));

  transfers_sorted_set_aside(waiting);
  transfers_sorted_set_aside(gone);
  EXPECT_EQ(transfers_in_sorted_order().size(), 1u);
  EXPECT_TRUE(ChunksPassScope::freeze_candidates().empty());
  global::transfers.at(waiting)->chunk_states[0] = ChunkState::READY_TO_HASH;  // in place: not seen
  EXPECT_EQ(visit(ChunkState::READY_TO_HASH), std::vector<std::string>{"busy[0]"});

  transfers_sorted_take_back(waiting);
  EXPECT_EQ(visit(ChunkState::READY_TO_HASH), (std::vector<std::string>{"busy[0]", "waiting[0]"}));
  transfers_sorted_take_back(waiting);
  EXPECT_EQ(transfers_in_sorted_order().size(), 2u) << "taken back twice, listed once";

  global::transfers.erase(gone);
  transfers_sorted_take_back(gone);
  EXPECT_EQ(transfers_in_sorted_order().size(), 2u);

  transfers_sorted_set_aside(waiting);
  transfer_fixture::set_chunk_states(waiting, {ChunkState::UPLOAD_DONE}, 8 * MiB);
  EXPECT_EQ(paths(ChunksPassScope::freeze_candidates()), std::vector<std::string>{"waiting"}) << "stored anew";
}

// Within a pass, transfers set aside and taken back leave the census true
// without a walk of its own: the finders that follow start no later than
// the first chunk of their state, and one taken back that belongs on the
// retry or freezing list is on it.
TEST_F(ChunksIteratorTest, WithinAPassSetAsideAndTakenBackTransfersKeepTheCensusTrue) {
  const BlobId a = add(1, 1, "a", 1, ChunkState::READY_TO_UPLOAD);
  add(2, 1, "b", 1, ChunkState::READY_TO_UPLOAD);
  const BlobId c = add(3, 1, "c", 1, ChunkState::READY_TO_HASH);
  add(4, 1, "d", 1, ChunkState::READY_TO_UPLOAD);
  const BlobId e = add(5, 1, "e", 1, ChunkState::READY_TO_HASH);
  ChunksPassScope pass;
  ASSERT_EQ(visit(ChunkState::READY_TO_UPLOAD), (std::vector<std::string>{"a[0]", "b[0]", "d[0]"}));

  transfers_sorted_set_aside(a);  // the first of its state
  EXPECT_EQ(visit(ChunkState::READY_TO_UPLOAD), (std::vector<std::string>{"b[0]", "d[0]"}));
  transfers_sorted_set_aside(c);
  EXPECT_EQ(visit(ChunkState::READY_TO_HASH), std::vector<std::string>{"e[0]"});
  transfers_sorted_take_back(a);  // before the first of its state
  EXPECT_EQ(visit(ChunkState::READY_TO_UPLOAD), (std::vector<std::string>{"a[0]", "b[0]", "d[0]"}));

  // Changed in place while aside, each into what a list of the census holds.
  global::transfers.at(c)->chunk_states[0] = ChunkState::UPLOAD_FAILED;
  transfers_sorted_take_back(c);
  EXPECT_EQ(paths(ChunksPassScope::retry_candidates()), std::vector<std::string>{"c"});
  transfers_sorted_set_aside(e);
  global::transfers.at(e)->chunk_states[0] = ChunkState::UPLOAD_DONE;
  transfers_sorted_take_back(e);
  EXPECT_EQ(paths(ChunksPassScope::freeze_candidates()), std::vector<std::string>{"e"});
  transfers_sorted_set_aside(a);
  global::transfers.at(a)->chunk_states[0] = ChunkState::READY_TO_HASH;
  transfers_sorted_take_back(a);
  EXPECT_EQ(visit(ChunkState::READY_TO_HASH), std::vector<std::string>{"a[0]"});
  EXPECT_EQ(visit(ChunkState::READY_TO_UPLOAD), (std::vector<std::string>{"b[0]", "d[0]"}));
}

}  // namespace
}  // namespace transfers_test
