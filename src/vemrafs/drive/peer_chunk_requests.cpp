/*
 * Turns a chunk request into a websocket message on the asking side, and an arriving message into
 * a queued upload on the other.
 */
#include "vemrafs/drive/peer_chunk_requests.h"

#include "common/net/websocket.h"
#include "vemrafs/transfers/transfers_manager.h"

// A read at byte 20000000 asks for chunk 2, since 20000000 >> 23 is 2.
void send_peer_chunk_request(Websocket* websocket, const BlobId& blob_id, int chunk_index) {
  if (websocket == nullptr) return;
  MessagePeerChunkRequest request;
  MessagePeerChunkRequest::build(&request, blob_id, chunk_index);
  websocket_send_message(websocket, reinterpret_cast<const Message*>(&request));
}

void on_message_peer_chunk_request(spdlog::logger& logger, const MessagePeerChunkRequest* message) {
  logger.info("peer chunk request");
  TransfersManager::queue_peer_chunk_request(read_blob_id(&message->blob_id), message->chunk_index);
}
