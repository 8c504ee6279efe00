/*
 * Answers SMB2 IOCTL requests: smb_on_ioctl decodes the request, finds the open it names and hands
 * it to one helper per control code. A helper returns an NTSTATUS, and on success has written its
 * body through answer(). Resume keys and copies belong together: a key is stored in the source's
 * open first, and a later copy request on the same connection presents it to
 * smb_find_open_by_resume_key. The copy then passes its checks of limits, rights, handles and
 * locks before it moves bytes through one buffer taken from the connection's frame arena.
 * Replacing a file by a link changes the open in place, so its node, info, handle and registration
 * have to move together.
 */
#include "vemrafs/mount/smb/server/smb_ioctl.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/ntstatus.h"
#include "vemrafs/mount/smb/proto/smb2_ioctl_codec.h"
#include "vemrafs/mount/smb/proto/smb2_lease.h"
#include "vemrafs/mount/smb/proto/smb_reparse.h"
#include "vemrafs/mount/smb/server/smb_close.h"
#include "vemrafs/mount/smb/server/smb_connection.h"
#include "vemrafs/mount/smb/server/smb_lease_table.h"
#include "vemrafs/mount/smb/server/smb_lock.h"
#include "vemrafs/mount/smb/server/smb_lock_table.h"
#include "vemrafs/mount/smb/server/smb_notify_report.h"
#include "vemrafs/mount/smb/server/smb_notify_table.h"
#include "vemrafs/mount/smb/server/smb_oplock_break.h"
#include "vemrafs/mount/smb/server/smb_streams.h"
#include "vemrafs/mount/smb/server/smb_write_sweep.h"
#include "vemrafs/mount/smb/server/smb_write_time.h"
#include "vemrafs/mount/smb/smb_path.h"
#include "vemrafs/mount/smb/smb_vfs.h"

namespace {

// The serial of the next resume key, shared by every connection.
std::atomic<uint64_t> g_resume_key_counter{1};
// Makes the temporary names of links being put in place unique.
std::atomic<uint64_t> g_link_counter{1};

// Signing enabled, not required: what NEGOTIATE announced.
constexpr uint16_t VALIDATE_SECURITY_MODE = 0x0001;
// Capabilities (4 bytes), server GUID (16), security mode (2) and dialect (2) make 24.
constexpr uint32_t VALIDATE_NEGOTIATE_SIZE = 24;
// Four ids of 16 bytes each.
constexpr uint32_t OBJECT_ID_SIZE = 64;
// The 24-byte key, a 4-byte context length and 4 bytes of padding make 32.
constexpr uint32_t RESUME_KEY_RESPONSE_SIZE = 32;

// Access bits.
constexpr uint32_t FILE_READ_DATA = 0x1;
constexpr uint32_t FILE_WRITE_DATA = 0x2;
constexpr uint32_t FILE_APPEND_DATA = 0x4;
constexpr uint32_t FILE_EXECUTE = 0x20;
// Covers the read, write, append and execute bits above, so or-ing it in satisfies the tests made
// on a copy's target.
constexpr uint32_t FILE_ALL_ACCESS = 0x1F01FF;
// Holds FILE_READ_DATA but neither FILE_WRITE_DATA nor FILE_APPEND_DATA: the low byte 0x89 has
// bits 0x80, 0x08 and 0x01.
constexpr uint32_t FILE_GENERIC_READ = 0x120089;
constexpr uint32_t IOCTL_GENERIC_ALL = 0x10000000;
constexpr uint32_t IOCTL_GENERIC_READ = 0x80000000;
constexpr uint32_t IOCTL_MAXIMUM_ALLOWED = 0x02000000;
// One of these bits is enough for an open to serve as a copy source. Execute counts as reading,
// and the generic bits are tested as they were requested, without being expanded first.
constexpr uint32_t IOCTL_READ_RIGHTS = FILE_READ_DATA | FILE_EXECUTE | IOCTL_GENERIC_READ | IOCTL_GENERIC_ALL | IOCTL_MAXIMUM_ALLOWED;

// Returns STATUS_SUCCESS so that a helper can end with a single return. A control without output
// passes a null pointer and length 0.
uint32_t answer(Smb2Writer* out, const Smb2IoctlRequest& ioctl, const uint8_t* output, uint64_t length) {
  smb2_encode_ioctl_response(out, ioctl.ctl_code, ioctl.file_id, output, length);
  return STATUS_SUCCESS;
}

// Repeats what the connection negotiated so that the client can compare it with the NEGOTIATE
// answer it received. It needs no open, which is why smb_on_ioctl calls it before resolving the
// FileId.
uint32_t validate_negotiate(SmbConnection* conn, const Smb2IoctlRequest& ioctl, Smb2Writer* out) {
  if (ioctl.max_output < VALIDATE_NEGOTIATE_SIZE) return STATUS_BUFFER_TOO_SMALL;
  // Not zeroed: the four stores at offsets 0, 4, 20 and 22 cover the 24 bytes completely. A field
  // added or resized here must keep that true, or stack bytes would go out.
  uint8_t output[VALIDATE_NEGOTIATE_SIZE];
  smb_store_u32(output, conn->capabilities);
  std::memcpy(output + 4, conn->server_guid, sizeof(conn->server_guid));
  smb_store_u16(output + 20, VALIDATE_SECURITY_MODE);
  smb_store_u16(output + 22, conn->dialect);
  return answer(out, ioctl, output, sizeof(output));
}

uint32_t get_compression(const Smb2IoctlRequest& ioctl, Smb2Writer* out) {
  if (ioctl.max_output < 2) return STATUS_INVALID_PARAMETER;
  uint8_t none[2] = {0, 0};  // COMPRESSION_FORMAT_NONE
  return answer(out, ioctl, none, sizeof(none));
}

// Succeeds only for format 0, which get_compression reports anyway, so the two agree without any
// state being kept.
uint32_t set_compression(const Smb2IoctlRequest& ioctl, Smb2Writer* out) {
  if (ioctl.input_length < 2) return STATUS_INVALID_PARAMETER;
  if (smb_load_u16(ioctl.input) != 0) return STATUS_NOT_SUPPORTED;
  return answer(out, ioctl, nullptr, 0);
}

// The id is derived from the node and not stored, so repeated requests for the same node get the
// same answer. Bytes that no store touches stay zero.
uint32_t object_id(const SmbOpenFile& open, const Smb2IoctlRequest& ioctl, Smb2Writer* out) {
  if (ioctl.max_output < OBJECT_ID_SIZE) return STATUS_INVALID_PARAMETER;
  // ObjectId, BirthVolumeId, BirthObjectId, DomainId: the node stands for
  // both object ids.
  uint8_t output[OBJECT_ID_SIZE] = {};
  smb_store_u64(output, open.node);
  // Offset 32 skips ObjectId and BirthVolumeId, 16 bytes each.
  smb_store_u64(output + 32, open.node);
  return answer(out, ioctl, output, sizeof(output));
}

// Makes the key on the first request and keeps it in the open, so a repeated request returns the
// same bytes and a key handed out earlier goes on working. ioctl_copychunk later finds the open by
// comparing these bytes.
uint32_t ioctl_resume_key(SmbConnection* conn, SmbOpenFile* open, const Smb2IoctlRequest& ioctl,
                          Smb2Writer* out) {
  if (ioctl.max_output < RESUME_KEY_RESPONSE_SIZE) return STATUS_INVALID_PARAMETER;
  if (!open->has_resume_key) {
    // Three 8-byte parts fill the 24-byte key. The serial keeps two opens of the same node on one
    // connection apart, where the first two parts are equal.
    smb_store_u64(open->resume_key, conn->conn_id);
    smb_store_u64(open->resume_key + 8, open->node);
    smb_store_u64(open->resume_key + 16, g_resume_key_counter.fetch_add(1));
    open->has_resume_key = true;
  }
  uint8_t output[RESUME_KEY_RESPONSE_SIZE] = {};  // the key, ContextLength 0, 4 zero bytes
  std::memcpy(output, open->resume_key, SMB_RESUME_KEY_SIZE);
  return answer(out, ioctl, output, sizeof(output));
}

// The link target and the reparse buffer both live in the frame arena, so nothing is freed here on
// either the success or the error path.
uint32_t get_reparse_point(SmbConnection* conn, const SmbOpenFile& open, const Smb2IoctlRequest& ioctl,
                           Smb2Writer* out) {
  ConstArray<char> target;
  SmbVfsStatus status = conn->vfs->readlink(&conn->frame_arena, open.node, &target);
  if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
  ConstArray<uint8_t> buffer = reparse_build_symlink(&conn->frame_arena, target);
  // An empty buffer means no reparse data was built; it shares the answer of one that exceeds the
  // client's output limit.
  if (buffer.size == 0 || buffer.size > ioctl.max_output) return STATUS_BUFFER_TOO_SMALL;
  return answer(out, ioctl, buffer.data, buffer.size);
}

// Turns the opened file into a symbolic link. The link is made under a
// hidden name beside the file and renamed over it in one step, so a link
// that cannot be made, or cannot take the name, leaves the file as it was.
uint32_t set_reparse_point(SmbConnection* conn, SmbOpenFile* open, uint64_t file_id, const Smb2IoctlRequest& ioctl,
                           Smb2Writer* out) {
  SmbVfs* vfs = conn->vfs;
  if (!open->writable) return STATUS_ACCESS_DENIED;
  ConstArray<char> target;
  if (!reparse_parse_symlink(&conn->frame_arena, ioctl.input, ioctl.input_length, &target)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Without a name there is no directory entry for the link to be renamed over.
  if (open->name.empty()) return STATUS_ACCESS_DENIED;
  // The name may have passed to another file since the open was made. Renaming over it then would
  // replace that other file, so the name must still lead to this open's node.
  if (!smb_name_still_names_node(vfs, *open)) return STATUS_OBJECT_NAME_NOT_FOUND;

  // Large enough for the longest name: 14 characters of prefix, three numbers of up to 16 hex
  // digits and two dashes make 64, plus the terminator.
  char temporary[96];
  std::snprintf(temporary, sizeof(temporary), ".vemrafs-link-%llx-%llx-%llx",
                static_cast<unsigned long long>(conn->conn_id), static_cast<unsigned long long>(file_id),
                static_cast<unsigned long long>(g_link_counter.fetch_add(1)));
  uint64_t node = 0;
  FsccFileInfo info;
  SmbVfsStatus status = vfs->symlink(open->parent, str(temporary), target, &node, &info);
  if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
  status = vfs->rename(open->parent, str(temporary), open->parent, str(open->name));
  if (status != SMB_VFS_OK) {
    // Takes the hidden link away again. Its result is ignored so that the client learns why the
    // rename failed.
    vfs->remove(open->parent, str(temporary), false);
    return smb_status_from_vfs(status);
  }

  // The file is gone; the open now stands for the link and holds no
  // handle, so data commands on it answer STATUS_INVALID_HANDLE.
  if (open->has_handle) {
    vfs->release(open->handle, open->write_time_frozen);
    open->has_handle = false;
  }
  // Must run while open->node is still the replaced file's number; after the assignment below, the
  // leases, oplocks and waiters kept under the old node could no longer be named.
  smb_lease_file_deleted(open->node);
  open->node = node;
  open->info = info;
  // An open the table does not hold would be invisible to others' share
  // modes: when another open of the link came in between, this one is
  // answered with the conflict.
  if (smb_register_open(conn, open, file_id) != SmbOpenCheck::REGISTERED) {
    conn->trace("set reparse share conflict", SMB2_IOCTL, STATUS_SHARING_VIOLATION);
    return STATUS_SHARING_VIOLATION;
  }
  return answer(out, ioctl, nullptr, 0);
}

// ---- Server-side copy ----

// A copy failure that reports how far the copy came: the error status with
// SRV_COPYCHUNK_RESPONSE as the body.
uint32_t copychunk_failure_response(SmbConnection* conn, const Smb2IoctlRequest& ioctl, Smb2Writer* out,
                                    uint32_t status, uint32_t chunks, uint32_t chunk_bytes, uint32_t total) {
  // Three 32-bit counters at offsets 0, 4 and 8: chunks, bytes of a partly written chunk, and
  // total bytes.
  uint8_t result[SMB2_COPYCHUNK_RESPONSE_SIZE];
  smb_store_u32(result, chunks);
  smb_store_u32(result + 4, chunk_bytes);
  smb_store_u32(result + 8, total);
  SmbConnection::begin_message(out);
  smb2_encode_ioctl_response(out, ioctl.ctl_code, ioctl.file_id, result, sizeof(result));
  // The returned status is an error although a body has been written; the flag records this on the
  // connection.
  conn->own_error_body = true;
  return status;
}

// Here the three counters carry the server's maxima instead of progress: 256 chunks, 1 MiB per
// chunk and 16 MiB in all. A client can read them and split its copy accordingly.
uint32_t copychunk_limits_response(SmbConnection* conn, const Smb2IoctlRequest& ioctl, Smb2Writer* out) {
  return copychunk_failure_response(conn, ioctl, out, STATUS_INVALID_PARAMETER, SMB_COPYCHUNK_MAX_CHUNKS,
                                    SMB_COPYCHUNK_MAX_CHUNK_SIZE, SMB_COPYCHUNK_MAX_TOTAL);
}

// Checks the request's shape before a file is touched. The sum is kept in 64 bits and the count is
// bounded first, so it cannot wrap. Sixteen chunks of 1 MiB just pass, a seventeenth of any length
// fails, and a request with no chunks passes with total 0.
bool copy_within_limits(const Smb2CopychunkRequest& copy) {
  if (copy.chunk_count > SMB_COPYCHUNK_MAX_CHUNKS) return false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < copy.chunk_count; ++i) {
    const Smb2CopychunkChunk& chunk = copy.chunks[i];
    // Refusing empty chunks also means that a copy which completed with total 0 had no chunks at
    // all.
    if (chunk.length == 0 || chunk.length > SMB_COPYCHUNK_MAX_CHUNK_SIZE) return false;
    // Read as signed, the target may be -1 but nothing below it.
    if (static_cast<int64_t>(chunk.target_offset) < -1) return false;
    total += chunk.length;
  }
  return total <= SMB_COPYCHUNK_MAX_TOTAL;
}

// The target's rights with the generic ones spelled out.
uint32_t target_rights(uint32_t access) {
  uint32_t rights = access;
  // Both bits are taken as full rights. An access of only 0x80000000 is not caught here; the next
  // line turns it into 0x80120089, which can read but not write, so such an open is refused as a
  // target.
  if ((access & (IOCTL_GENERIC_ALL | IOCTL_MAXIMUM_ALLOWED)) != 0) rights |= FILE_ALL_ACCESS;
  if ((access & IOCTL_GENERIC_READ) != 0) rights |= FILE_GENERIC_READ;
  return rights;
}

// The source needs one reading right, the target the right to write or append. FSCTL_SRV_COPYCHUNK
// also demands that the target be readable, while FSCTL_SRV_COPYCHUNK_WRITE does not: a target
// opened with just FILE_WRITE_DATA passes with the second code and is denied with the first.
bool copy_access_allowed(const SmbOpenFile& source, const SmbOpenFile& target, uint32_t ctl_code) {
  if ((source.access & IOCTL_READ_RIGHTS) == 0) return false;
  uint32_t rights = target_rights(target.access);
  if ((rights & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == 0) return false;
  return ctl_code != FSCTL_SRV_COPYCHUNK || (rights & FILE_READ_DATA) != 0;
}

// Describes the copying open by its ids, node, stream and lease key, so the break can be aimed at
// that one stream and knows on whose behalf it is made.
void break_for_copy(SmbConnection* conn, const SmbOpenFile& open, uint64_t file_id, uint32_t mask) {
  SmbBreakingOpen breaking;
  breaking.conn_id = conn->conn_id;
  breaking.file_id = file_id;
  breaking.node = open.node;
  breaking.stream = open.stream;
  std::memcpy(breaking.lease_key, open.lease_key, sizeof(breaking.lease_key));
  breaking.has_lease_key = open.has_lease_key;
  break_leases_for_handle(breaking, mask);
}

// The read sink of the copy: a buffer filled chunk by chunk.
struct ChunkStage {
  // Memory of the frame arena, reused for chunk after chunk; fill goes back to 0 when a new chunk
  // is read.
  uint8_t* data = nullptr;
  uint64_t fill = 0;
  uint64_t capacity = 0;
};

// May be called several times for one read, so it appends at fill. Bytes beyond capacity are
// dropped, which keeps the copy inside the buffer whatever length is delivered.
void stage_chunk_bytes(void* context, const uint8_t* bytes, uint64_t length) {
  auto* stage = static_cast<ChunkStage*>(context);
  uint64_t n = std::min(length, stage->capacity - stage->fill);
  std::memcpy(stage->data + stage->fill, bytes, n);
  stage->fill += n;
}

// Stages one chunk of an unnamed-stream source.
uint32_t read_chunk(SmbVfs* vfs, const SmbOpenFile& source, const Smb2CopychunkChunk& chunk, ChunkStage* stage) {
  // A read may deliver less than asked, so the loop continues behind what has been staged. If a
  // 1000-byte chunk gets 600 bytes first, the second read asks for 400 at source_offset + 600.
  // Progress is measured by fill, not by count.
  stage->fill = 0;
  while (stage->fill < chunk.length) {
    uint64_t before = stage->fill;
    uint64_t count = 0;
    SmbVfsStatus status = vfs->read_blocking(source.handle, chunk.source_offset + before, chunk.length - before,
                                             stage_chunk_bytes, stage, &count);
    if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
    // No progress without an error, for example when the file has shrunk since its size was taken.
    // Without this test the loop would not end.
    if (stage->fill == before) return STATUS_UNEXPECTED_IO_ERROR;
  }
  return STATUS_SUCCESS;
}

// Copies ranges from the open named by a resume key into the open the request was sent on. Files
// go through blocking reads and writes chunk by chunk; named streams are handled as whole values
// in memory and stored once after the last chunk.
uint32_t ioctl_copychunk(SmbConnection* conn, const Smb2IoctlRequest& ioctl, SmbOpenFile* target,
                         uint64_t target_id, Smb2Writer* out) {
  SmbVfs* vfs = conn->vfs;
  Smb2CopychunkRequest copy;
  if (!smb2_decode_copychunk(&conn->frame_arena, ioctl.input, ioctl.input_length, &copy)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  uint64_t source_id = 0;
  SmbOpenFile* source = smb_find_open_by_resume_key(conn, copy.source_key, target->session_id, &source_id);
  if (source == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // A source open on another tree of the session belongs to that tree's
  // file system, whose handle numbers are its own: it is read there, and
  // only while that tree is still served.
  SmbVfs* source_vfs = source->tree_id == conn->tree_id ? vfs : conn->live_vfs_for_tree(source->tree_id);
  // An open that recorded a different file system from the one its tree now leads to is refused as
  // well, because its handle number would be looked up in the wrong place.
  if (source_vfs == nullptr || (source->vfs != nullptr && source->vfs != source_vfs)) {
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // Tested ahead of the limits because the limits answer itself carries this body.
  if (ioctl.max_output < SMB2_COPYCHUNK_RESPONSE_SIZE) return STATUS_INVALID_PARAMETER;
  if (!copy_within_limits(copy)) return copychunk_limits_response(conn, ioctl, out);
  if (!copy_access_allowed(*source, *target, ioctl.ctl_code)) return STATUS_ACCESS_DENIED;
  if (source->is_dir || target->is_dir) return STATUS_INVALID_DEVICE_REQUEST;
  // Named streams are read and written by node and name, so only an unnamed stream needs a handle.
  if ((source->stream.empty() && !source->has_handle) || (target->stream.empty() && !target->has_handle)) {
    return STATUS_INVALID_HANDLE;
  }

  // The source's size, and a named-stream target's present value.
  uint64_t source_size = 0;
  // A snapshot taken before the first chunk: when source and target are the same named stream,
  // later chunks do not see what earlier ones placed in target_value.
  DynamicArray<uint8_t> source_value(&conn->frame_arena);
  if (!source->stream.empty()) {
    SmbVfsStatus status = smb_stream_get(source_vfs, source->node, str(source->stream), &source_value);
    if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
    source_size = source_value.size;
  } else {
    FsccFileInfo info;
    SmbVfsStatus status = source_vfs->getattr(source->node, &info);
    if (status != SMB_VFS_OK) return smb_status_from_vfs(status);
    source_size = info.end_of_file;
  }
  DynamicArray<uint8_t> target_value(&conn->frame_arena);
  if (!target->stream.empty() && smb_stream_get(vfs, target->node, str(target->stream), &target_value) != SMB_VFS_OK) {
    target_value.clear();
  }

  // The target's contents are about to change, so cached reads and cached writes of it both have
  // to go. The source is merely read: unwritten data held by a client matters there, while read
  // caches stay valid.
  break_for_copy(conn, *target, target_id, SMB2_LEASE_READ_CACHING | SMB2_LEASE_WRITE_CACHING);
  break_for_copy(conn, *source, source_id, SMB2_LEASE_WRITE_CACHING);

  // Every range is checked before anything moves.
  SmbLockTable& locks = SmbLockTable::instance();
  // Locks are looked up per file system and node, so the source is named with the file system of
  // its own tree, which may differ from the target's.
  SmbLockFile source_file{source_vfs, source->node};
  SmbLockFile target_file = smb_lock_file_of(conn, *target);
  SmbLockOwner source_owner{conn->conn_id, source_id, source->tree_id, conn->session_id};
  SmbLockOwner target_owner = smb_lock_owner_of(conn, target_id);
  uint32_t longest = 0;
  for (uint32_t i = 0; i < copy.chunk_count; ++i) {
    const Smb2CopychunkChunk& chunk = copy.chunks[i];
    longest = std::max(longest, chunk.length);
    // A conflict on any chunk refuses the whole request with zero progress, since no byte has
    // moved yet.
    if (locks.read_conflict(source_file, source_owner, chunk.source_offset, chunk.length) ||
        locks.write_conflict(target_file, target_owner, chunk.target_offset, chunk.length)) {
      return copychunk_failure_response(conn, ioctl, out, STATUS_FILE_LOCK_CONFLICT, 0, 0, 0);
    }
  }

  ChunkStage stage;
  stage.capacity = longest;
  // A request without chunks leaves longest at 0; one byte is then allocated so that the size
  // passed is not zero.
  stage.data = static_cast<uint8_t*>(conn->frame_arena.alloc(longest == 0 ? 1 : longest));
  uint32_t chunks_done = 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < copy.chunk_count; ++i) {
    const Smb2CopychunkChunk& chunk = copy.chunks[i];
    // Captures by reference, so it reports the progress at the moment of failure. The limits keep
    // total within 16 MiB, which fits the 32-bit field.
    auto fail = [&](uint32_t status) {
      return copychunk_failure_response(conn, ioctl, out, status, chunks_done, 0, static_cast<uint32_t>(total));
    };
    // Written as a subtraction so that offset plus length cannot wrap; the first test keeps the
    // subtraction from going below zero. With size 1000, offset 900 and length 200, 200 exceeds
    // the remaining 100 and the chunk fails.
    if (chunk.source_offset > source_size || chunk.length > source_size - chunk.source_offset) {
      return fail(STATUS_INVALID_VIEW_SIZE);
    }
    if (!source->stream.empty()) {
      std::memcpy(stage.data, source_value.data + chunk.source_offset, chunk.length);
      stage.fill = chunk.length;
    } else {
      uint32_t status = read_chunk(source_vfs, *source, chunk, &stage);
      if (status != STATUS_SUCCESS) return fail(status);
    }
    if (!target->stream.empty()) {
      // The end must fit in 64 bits and in a stream's largest size.
      if (chunk.target_offset > SMB_STREAM_MAX_SIZE || chunk.length > SMB_STREAM_MAX_SIZE - chunk.target_offset) {
        // A target offset of -1, which the limits let through, is the largest value when read as
        // unsigned and ends here.
        return fail(STATUS_DISK_FULL);
      }
      uint64_t end = chunk.target_offset + chunk.length;
      if (target_value.size < end) target_value.resize(end);  // new bytes are zero
      std::memcpy(target_value.data + chunk.target_offset, stage.data, chunk.length);
      total += chunk.length;
    } else {
      uint64_t written = 0;
      SmbVfsStatus status = vfs->write_blocking(target->handle, chunk.target_offset, stage.data, chunk.length,
                                                &written);
      if (status != SMB_VFS_OK) return fail(smb_status_from_vfs(status));
      // Comes before the length test, so a short write that already changed the file is noted too.
      smb_note_write(target->node);
      total += written;
      if (written != chunk.length) {
        // If two chunks of 1000 bytes are sent and the second stops after 300, the answer is 1
        // chunk, 300 bytes of the partial one and 1300 in total.
        return copychunk_failure_response(conn, ioctl, out, STATUS_UNEXPECTED_IO_ERROR, chunks_done,
                                          static_cast<uint32_t>(written), static_cast<uint32_t>(total));
      }
    }
    ++chunks_done;
  }

  // Total 0 here means the request had no chunks: nothing is stored and no change is reported.
  if (total != 0) {
    SmbNotifyChangeDir dir = smb_notify_dir_of(conn, *target);
    if (!target->stream.empty()) {
      SmbVfsStatus status = zero_stream_store(vfs, target->node, str(target->stream),
                                              ConstArray<uint8_t>(target_value.size, target_value.data));
      if (status != SMB_VFS_OK) {
        return copychunk_failure_response(conn, ioctl, out, smb_status_from_vfs(status), 0, 0, 0);
      }
      // The open keeps its own copy of the sizes, which has to follow the stored value; this is
      // done only after the store succeeded.
      target->info.end_of_file = target_value.size;
      target->info.allocation_size = target_value.size;
      smb_notify_changed(conn, dir, FILE_ACTION_MODIFIED_STREAM, str(target->name),
                         FILE_NOTIFY_CHANGE_STREAM_SIZE | FILE_NOTIFY_CHANGE_STREAM_WRITE);
    } else {
      smb_write_time_arm(conn, target);
      smb_notify_changed(conn, dir, FILE_ACTION_MODIFIED, str(target->name),
                         FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    }
  }
  uint8_t result[SMB2_COPYCHUNK_RESPONSE_SIZE];
  smb_store_u32(result, chunks_done);
  // No partly written chunk on success.
  smb_store_u32(result + 4, 0);
  smb_store_u32(result + 8, static_cast<uint32_t>(total));
  return answer(out, ioctl, result, sizeof(result));
}

}  // namespace

// Scans the connection's opens one by one. file_id may be null when the caller does not need it.
// The result points into conn->opens, so it must not be used after that open has been removed.
SmbOpenFile* smb_find_open_by_resume_key(SmbConnection* conn, const uint8_t* key, uint64_t session_id,
                                         uint64_t* file_id) {
  for (auto& [id, open] : conn->opens) {
    // The flag is tested first, so an open that was not given a key cannot match through the
    // contents of its key field.
    if (!open.has_resume_key || std::memcmp(open.resume_key, key, SMB_RESUME_KEY_SIZE) != 0) continue;
    if (open.session_id != session_id) return nullptr;
    if (file_id != nullptr) *file_id = id;
    return &open;
  }
  return nullptr;
}

uint32_t smb_on_ioctl(SmbConnection* conn, const Smb2PacketView& request, Smb2Writer* out) {
  if (conn->vfs == nullptr) return STATUS_NOT_SUPPORTED;
  Smb2IoctlRequest ioctl;
  if (!smb2_decode_ioctl(request, &ioctl)) return STATUS_INVALID_PARAMETER;
  // Served before the lookup below because this control concerns the connection and does not name
  // an open file.
  if (ioctl.ctl_code == FSCTL_VALIDATE_NEGOTIATE_INFO) return validate_negotiate(conn, ioctl, out);

  uint64_t file_id = 0;
  SmbOpenFile* open = smb_find_open(conn, ioctl.file_id, &file_id);
  if (open == nullptr) return STATUS_FILE_CLOSED;
  switch (ioctl.ctl_code) {
    case FSCTL_GET_COMPRESSION:
      return get_compression(ioctl, out);
    case FSCTL_SET_COMPRESSION:
      return set_compression(ioctl, out);
    case FSCTL_CREATE_OR_GET_OBJECT_ID:
      return object_id(*open, ioctl, out);
    case FSCTL_GET_REPARSE_POINT:
      return get_reparse_point(conn, *open, ioctl, out);
    case FSCTL_SET_REPARSE_POINT:
      return set_reparse_point(conn, open, file_id, ioctl, out);
    case FSCTL_SRV_REQUEST_RESUME_KEY:
      return ioctl_resume_key(conn, open, ioctl, out);
    // Both codes run the same copy; the difference is the read right that copy_access_allowed asks
    // of the target.
    case FSCTL_SRV_COPYCHUNK:
    case FSCTL_SRV_COPYCHUNK_WRITE:
      return ioctl_copychunk(conn, ioctl, open, file_id, out);
    default:
      conn->trace("ioctl declined, code", SMB2_IOCTL, ioctl.ctl_code);
      return STATUS_NOT_SUPPORTED;
  }
}
