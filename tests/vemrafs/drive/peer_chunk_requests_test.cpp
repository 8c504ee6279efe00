// Peer chunk requests: the 56 bytes of a request, and a received request
// listed once more with the transfers manager.
#include "vemrafs/drive/peer_chunk_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/event_emitter.h"
#include "common/logging.h"
#include "support/log_capture.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/transfers/transfers_manager.h"

namespace {

// Gives the id of a draft blob made by a machine whose hash bytes all equal fill; the counter
// tells that machine's drafts apart.
BlobId draft_of(uint8_t fill, uint64_t counter) {
  Hash machine;
  std::memset(machine.bytes, fill, sizeof machine.bytes);
  return BlobId::create(machine, counter);
}

// At file scope because the listener is a plain function and can capture nothing; the test clears
// it before registering.
std::vector<uint8_t> origins_seen;
void record_origin(const Origin& origin) { origins_seen.push_back(origin.value); }

TEST(PeerChunkRequestTest, RequestCarriesTheIdAndChunkIndexAtTheirOffsets) {
  const BlobId id = draft_of(0x5A, 0xABCDEF);
  MessagePeerChunkRequest request;
  std::memset(&request, 0xEE, sizeof request);  // every byte must be written
  MessagePeerChunkRequest::build(&request, id, 3);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
  std::vector<uint8_t> expected(56, 0);
  // The first word is 16 | 56 << 8 = 0x3810, stored little-endian, so bytes 2 and 3 stay zero.
  expected[0] = 16;  // type; the size (56) in the upper 24 bits
  expected[1] = 56;
  std::memcpy(&expected[8], &id, 40);
  expected[48] = 3;
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 56), expected);
  EXPECT_EQ(Message::size_of(reinterpret_cast<const Message*>(&request)), 56u);
}

TEST(PeerChunkRequestTest, EveryReceivedRequestIsListedWithTheTransfersManager) {
  // The manager's list is global and may already hold entries, so the checks count from here and
  // look only at what this test adds.
  const uint64_t before = TransfersManager::peer_chunk_requests().size;
  origins_seen.clear();
  int listener = EventEmitter<TRANSFERS_CHANGE, Origin>::add_listener(&record_origin);
  const BlobId id = draft_of(0x11, 9);
  MessagePeerChunkRequest request;
  MessagePeerChunkRequest::build(&request, id, 2);
  auto logger = create_logger("drive_conn");
  LogCapture capture(logger);
  on_message_peer_chunk_request(*logger, &request);
  on_message_peer_chunk_request(*logger, &request);  // asked again: listed again
  // Removed before the first ASSERT, which on failure would leave the test early and keep the
  // listener registered for later tests.
  EventEmitter<TRANSFERS_CHANGE, Origin>::remove_listener(listener);

  ConstArray<BlobIdAndChunkIdx> listed = TransfersManager::peer_chunk_requests();
  ASSERT_EQ(listed.size, before + 2);
  for (uint64_t i = before; i < listed.size; i++) {
    EXPECT_TRUE(BlobId::equal(listed[i].blob_id, id));
    EXPECT_EQ(listed[i].chunk_idx, 2);
  }
  // Both the blob id and the chunk index must match: chunk 2 was asked for, chunk 1 of the same
  // blob was not.
  EXPECT_TRUE(TransfersManager::is_peer_requested(id, 2));
  EXPECT_FALSE(TransfersManager::is_peer_requested(id, 1));
  EXPECT_TRUE(origins_seen.empty()) << "a pass that changes nothing announces nothing";
  EXPECT_EQ(capture.messages(spdlog::level::info), (std::vector<std::string>{"peer chunk request", "peer chunk request"}));
}

TEST(PeerChunkRequestTest, NoPeerIsEverConnected) {
  Hash id;
  std::memset(id.bytes, 0x11, sizeof id.bytes);
  // Straight from init, with nothing having added a peer.
  DriveConnection* connection = DriveConnection::init(1);
  EXPECT_FALSE(connection->peer_is_connected(id));
  DriveConnection::destroy(connection);
}

}  // namespace
