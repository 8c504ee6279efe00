// The order in which the pipeline visits transfers and the chunk cursor.
#include "vemrafs/transfers/transfers_sorted.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace transfers_test
