// Head and object sync of a connection.

#include "abstract/types/drive_messages.h"
#include "vemrafs/drive/drive_connection_impl.h"

void DriveConnectionImpl::sync_forget_request() {}

void DriveConnectionImpl::commit_timer_set() {}

void DriveConnectionImpl::on_local_head_commit() {}

void DriveConnectionImpl::on_message_head(const Message* message) {
  server_head = reinterpret_cast<const MessageHead*>(message)->head;
  if (status == Status::CONNECTION_TEMP_LOST) set_status(Status::IDLE);
}

void DriveConnectionImpl::on_message_set_head_err(const Message*) {}
void DriveConnectionImpl::on_message_object(const Message*) {}
void DriveConnectionImpl::on_message_multi_object(const Message*) {}
void DriveConnectionImpl::on_message_req_objects_err(const Message*) {}
