#include "vemrafs/mount/smb/server/smb_read_write.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_lease.h"
#include "vemrafs/mount/smb/proto/smb2_read_write_codec.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_lock.h"
#include "vemrafs/mount/smb/server/smb_lock_table.h"
#include "vemrafs/mount/smb/server/smb_notify_report.h"
#include "vemrafs/mount/smb/server/smb_open_file.h"
#include "vemrafs/mount/smb/server/smb_oplock_break.h"
#include "vemrafs/mount/smb/server/smb_streams.h"
#include "vemrafs/mount/smb/server/smb_write_sweep.h"
#include "vemrafs/mount/smb/server/smb_write_time.h"
#include "vemrafs/mount/smb/smb_path.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

// Access bits that let an open read: FILE_READ_DATA, FILE_EXECUTE,
// GENERIC_READ, GENERIC_ALL and MAXIMUM_ALLOWED.
constexpr uint32_t RW_READ_RIGHTS = 0x00000001 | 0x00000020 | 0x80000000 | 0x10000000 | 0x02000000;

// Where a request's range must end at the latest: offsets are signed
// 64-bit numbers on the file system's side.
constexpr uint64_t LAST_VALID_OFFSET = 0x7FFFFFFFFFFFFFFFULL;

// Offset and offset + length both within the signed 64-bit range.
bool range_fits(uint64_t offset, uint64_t length) {
  return offset <= LAST_VALID_OFFSET && length <= LAST_VALID_OFFSET - offset;
}

// Reports a change of the open's file to the watchers of its directory.
void report_change(SmbConnection* conn, const SmbOpenFile& open, uint32_t action, uint32_t filter) {
  smb_notify_changed(conn, smb_notify_dir_of(conn, open), action, str(open.name), filter);
}

// The read sink's view of the request it answers.
struct ReadSink {
  SmbConnection* conn;
  Smb2Writer* writer;
  const Smb2PacketView* request;
  Smb2ReadResponse response;
  uint32_t minimum_count;
  SmbOpenFile* open;
  uint64_t offset;
  // The writer's size once the fixed part is in: where the data begins.
  uint64_t data_start;
  // The connection thread, the one thread that may send on the socket
  // itself (SmbConnSender::send_pair).
  std::thread::id connection_thread;
};

// Sends the response from the writer's header and fixed part and the
// file system's bytes as one frame. A failed send cannot be retried: the
// connection closes.
void send_read_direct(ReadSink* sink, const uint8_t* data, uint64_t length) {
  SmbConnection* conn = sink->conn;
  smb2_finish_read_response(sink->writer, sink->response, static_cast<uint32_t>(length));
  sink->open->position = sink->offset + length;
  conn->encode_response_header(sink->writer, *sink->request, STATUS_SUCCESS);
  uint64_t start = smb_now_us();
  bool sent = conn->send_pair(sink->writer->data, sink->writer->size, data, length);
  conn->send_us += smb_now_us() - start;
  conn->sent_direct = sent;
  if (!sent) conn->state = SMB_CONN_CLOSING;
}

// The file system's bytes of a read answered at once. The file system
// hands them in one piece; should another come, it is appended unless
// the response has already gone out. They may come from another thread
// while the read still runs (the main loop, when a download ended first):
// that thread only appends them, since a send waits for as long as the
// client reads nothing.
void take_read_bytes(void* context, const uint8_t* data, uint64_t length) {
  auto* sink = static_cast<ReadSink*>(context);
  SmbConnection* conn = sink->conn;
  if (length == 0 || conn->sent_direct || conn->state == SMB_CONN_CLOSING) return;
  bool nothing_yet = sink->writer->size == sink->data_start;
  if (nothing_yet && length >= sink->minimum_count && conn->single_message && conn->send_pair &&
      std::this_thread::get_id() == sink->connection_thread) {
    send_read_direct(sink, data, length);
    return;
  }
  sink->writer->bytes(data, length);
}

uint32_t read_stream(SmbConnection* conn, SmbOpenFile* open, const Smb2ReadRequest& read, Smb2Writer* out) {
  SmbVfs* vfs = conn->vfs;
  DynamicArray<uint8_t> value(&conn->frame_arena);
  ConstArray<char> stream = str(open->stream);
  SmbVfsStatus status = smb_stream_get(vfs, open->node, stream, &value);
  if (status == SMB_VFS_NOT_FOUND) {
    if (!zero_stream_listed(vfs, open->node, stream)) return STATUS_OBJECT_NAME_NOT_FOUND;
    value.clear();
  } else if (status != SMB_VFS_OK) {
    return smb_status_from_vfs(status);
  }
  if (read.offset >= value.size) {
    if (read.length != 0 || read.minimum_count != 0) return STATUS_END_OF_FILE;
    smb2_encode_read_response(out, nullptr, 0, 0);
    return STATUS_SUCCESS;
  }
  uint64_t n = std::min<uint64_t>(value.size - read.offset, read.length);
  open->position = read.offset + n;
  smb2_encode_read_response(out, value.data + read.offset, static_cast<uint32_t>(n), 0);
  return STATUS_SUCCESS;
}

uint32_t write_stream(SmbConnection* conn, SmbOpenFile* open, const Smb2WriteRequest& write, Smb2Writer* out) {
  // A write of nothing changes nothing, wherever it points (as for files).
  if (write.length == 0) {
    smb2_encode_write_response(out, 0);
    return STATUS_SUCCESS;
  }
  if (write.offset + write.length > SMB_STREAM_MAX_SIZE) return STATUS_DISK_FULL;
  SmbVfs* vfs = conn->vfs;
  ConstArray<char> stream = str(open->stream);
  DynamicArray<uint8_t> value(&conn->frame_arena);
  SmbVfsStatus status = zero_stream_update(vfs, open->node, stream, &value, [&write](DynamicArray<uint8_t>* bytes) {
    uint64_t end = write.offset + write.length;
    if (bytes->size < end) bytes->resize(end);
    std::memcpy(bytes->data + write.offset, write.data, write.length);
  });
  if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
  open->info.end_of_file = value.size;
  open->info.allocation_size = value.size;
  report_change(conn, *open, FILE_ACTION_MODIFIED_STREAM,
                FILE_NOTIFY_CHANGE_STREAM_SIZE | FILE_NOTIFY_CHANGE_STREAM_WRITE);
  smb2_encode_write_response(out, static_cast<uint32_t>(write.length));
  return STATUS_SUCCESS;
}

}  // namespace

uint32_t smb_on_read(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  SmbVfs* vfs = conn->vfs;
  if (vfs == nullptr) return STATUS_NOT_SUPPORTED;
  Smb2ReadRequest read;
  if (!smb2_decode_read(request, &read)) return STATUS_INVALID_PARAMETER;
  uint64_t file_id = 0;
  SmbOpenFile* open = smb_find_open(conn, read.file_id, &file_id);
  if (open == nullptr) return STATUS_FILE_CLOSED;
  if (open->is_dir) return STATUS_INVALID_DEVICE_REQUEST;
  if ((open->access & RW_READ_RIGHTS) == 0) return STATUS_ACCESS_DENIED;
  if (!range_fits(read.offset, read.length)) return STATUS_INVALID_PARAMETER;
  if (!open->stream.empty()) return read_stream(conn, open, read, out);

  if (!open->has_handle) return STATUS_INVALID_HANDLE;
  if (SmbLockTable::instance().read_conflict(smb_lock_file_of(conn, *open), smb_lock_owner_of(conn, file_id),
                                             read.offset, read.length)) {
    return STATUS_FILE_LOCK_CONFLICT;
  }

  SmbIoContext io = conn->make_io_context(request);
  io.read_length = read.length;
  io.read_minimum = read.minimum_count;
  uint64_t fixed_end = out->size + SMB2_READ_RESPONSE_FIXED_SIZE;
  ReadSink sink{conn, out,         &request, smb2_begin_read_response(out, 0), read.minimum_count,
                open, read.offset, fixed_end, std::this_thread::get_id()};
  uint64_t count = 0;
  conn->router->hold_final(conn->conn_id, io.message_id);
  SmbVfsStatus status = vfs->read(open->handle, read.offset, read.length, take_read_bytes, &sink, &count, io);
  if (status != SMB_VFS_PENDING) conn->router->drop_hold(conn->conn_id, io.message_id);
  if (conn->sent_direct || conn->state == SMB_CONN_CLOSING) return STATUS_SUCCESS;
  if (status == SMB_VFS_PENDING) return STATUS_PENDING;
  if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
  // What the sink appended is what the response carries.
  count = out->size - fixed_end;
  if (count < read.minimum_count || (count == 0 && read.length != 0)) {
    out->resize(fixed_end);
    return STATUS_END_OF_FILE;
  }
  open->position = read.offset + count;
  smb2_finish_read_response(out, sink.response, static_cast<uint32_t>(count));
  return STATUS_SUCCESS;
}

uint32_t smb_on_write(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  SmbVfs* vfs = conn->vfs;
  if (vfs == nullptr) return STATUS_NOT_SUPPORTED;
  Smb2WriteRequest write;
  if (!smb2_decode_write(request, &write)) return STATUS_INVALID_PARAMETER;
  uint64_t file_id = 0;
  SmbOpenFile* open = smb_find_open(conn, write.file_id, &file_id);
  if (open == nullptr) return STATUS_FILE_CLOSED;
  if (open->is_dir) return STATUS_INVALID_DEVICE_REQUEST;
  if (!open->writable) return STATUS_ACCESS_DENIED;
  if (!range_fits(write.offset, write.length)) return STATUS_INVALID_PARAMETER;

  if (write.length != 0) {
    SmbBreakingOpen breaking;
    breaking.conn_id = conn->conn_id;
    breaking.file_id = file_id;
    breaking.node = open->node;
    breaking.stream = open->stream;
    std::memcpy(breaking.lease_key, open->lease_key, sizeof(breaking.lease_key));
    breaking.has_lease_key = open->has_lease_key;
    break_leases_for_handle(breaking, SMB2_LEASE_READ_CACHING | SMB2_LEASE_WRITE_CACHING);
  }
  if (!open->stream.empty()) return write_stream(conn, open, write, out);

  if (!open->has_handle) return STATUS_INVALID_HANDLE;
  if (SmbLockTable::instance().write_conflict(smb_lock_file_of(conn, *open), smb_lock_owner_of(conn, file_id),
                                              write.offset, write.length)) {
    return STATUS_FILE_LOCK_CONFLICT;
  }

  SmbIoContext io = conn->make_io_context(request);
  uint64_t count = 0;
  conn->router->hold_final(conn->conn_id, io.message_id);
  SmbVfsStatus status = vfs->write(open->handle, write.offset, write.data, write.length, &count, io);
  if (status != SMB_VFS_PENDING) conn->router->drop_hold(conn->conn_id, io.message_id);
  if (status == SMB_VFS_OK || status == SMB_VFS_PENDING) smb_note_write(open->node);
  if (status == SMB_VFS_PENDING) return STATUS_PENDING;
  if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
  smb_write_time_arm(conn, open);
  report_change(conn, *open, FILE_ACTION_MODIFIED, FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
  smb2_encode_write_response(out, static_cast<uint32_t>(count));
  return STATUS_SUCCESS;
}

uint32_t smb_on_flush(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  SmbVfs* vfs = conn->vfs;
  if (vfs == nullptr) return STATUS_NOT_SUPPORTED;
  Smb2FlushRequest flush;
  if (!smb2_decode_flush(request, &flush)) return STATUS_INVALID_PARAMETER;
  SmbOpenFile* open = smb_find_open(conn, flush.file_id, nullptr);
  if (open == nullptr) return STATUS_FILE_CLOSED;
  // Directories and named streams hold no handle: nothing to make durable.
  if (open->has_handle) {
    SmbVfsStatus status = vfs->flush(open->handle, open->write_time_frozen);
    if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
  }
  // A write's time not yet published goes to the file system now.
  if (open->write_pending && !open->write_time_frozen) {
    if (open->has_handle) vfs->flush_metadata(open->handle);
    open->write_pending = false;
    open->write_time_armed = false;
  }
  smb2_encode_small_response(out);
  return STATUS_SUCCESS;
}
