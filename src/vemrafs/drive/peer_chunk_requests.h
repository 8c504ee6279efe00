// Peer chunk requests: a reader that needs a chunk of a draft another
// machine is still writing asks the drive server, over its drive
// connection, to have that chunk uploaded; the server relays the request to
// the machine that owns the draft, which queues the chunk for upload. The
// reader then downloads the chunk from blob storage like any other.
//
// Each request is one 56-byte message; no answer is awaited here (the
// downloader's own time-outs govern the waiting read).
//
// Thread safety: main event loop only, like the drive connection.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

#include "abstract/types/blob_id.h"
#include "abstract/types/drive_messages.h"
#include "abstract/types/hash.h"

struct Websocket;

// Told how a chunk request ended: 1 is failure. Nothing in this system
// waits for an answer, so nothing implements it yet; callers pass null.
class IChunkRequestCallback {
 public:
  virtual void on_chunk_request_result(int result) = 0;

 protected:
  ~IChunkRequestCallback() = default;
};

// Sends the request for chunk chunk_index (byte offset >> 23) of the draft
// on websocket. The connection's status is the caller's business; with no
// websocket (null) the request is dropped.
void send_peer_chunk_request(Websocket* websocket, const BlobId& blob_id, int chunk_index);

// Message 16 from the server: a peer wants a chunk of one of our drafts.
// Queues exactly one upload of it with the transfers manager, also when
// the same chunk was asked for before.
// REQUIRES: the message passed Message::is_valid.
void on_message_peer_chunk_request(spdlog::logger& logger, const MessagePeerChunkRequest* message);
