// The connection's entry points of blob sync and peer chunk requests.
// Until blob sync runs on the connection, received blob and peer messages
// are logged and dropped, and there is no blob state to forget.

#include "vemrafs/drive/drive_connection_impl.h"

void DriveConnectionImpl::blob_sync_on_reset() {}

void DriveConnectionImpl::blob_sync_on_close() {}

void DriveConnectionImpl::sync_blobs_timer_set() {}

void DriveConnectionImpl::on_message_blob_update(const Message*) { logger->debug("blob update dropped"); }

void DriveConnectionImpl::on_message_blob_error(const Message*) { logger->debug("blob error dropped"); }

void DriveConnectionImpl::on_message_peer_chunk_request(const Message*) { logger->debug("peer chunk request dropped"); }
