/*
 * Converts leases and oplock breaks between their wire form and plain structs. Parsing a lease
 * request records in is_v2 which form the client used, and that later decides the size of the
 * response and whether a break notification carries the epoch. Notifications are built as messages
 * of their own around a shared header, while break responses only append a body to the caller's
 * writer.
 */
#include "vemrafs/mount/smb/proto/smb2_lease.h"

#include <cstring>

namespace {

// The header every break notification carries: OPLOCK_BREAK, synchronous,
// no session or tree, no credits, the all-ones message id.
Smb2Header break_header() {
  Smb2Header header;
  header.command = SMB2_OPLOCK_BREAK;
  header.message_id = SMB2_BREAK_MESSAGE_ID;
  return header;
}

}  // namespace

bool lease_parse_request(const uint8_t* data, uint64_t length, Smb2Lease* out) {
  // The length alone tells the two forms apart, so a size between or beyond them is refused rather
  // than cut down.
  if (data == nullptr || (length != SMB2_LEASE_V1_SIZE && length != SMB2_LEASE_V2_SIZE)) return false;
  std::memcpy(out->key, data, 16);
  out->state = smb_load_u32(data + 16);
  out->flags = smb_load_u32(data + 20);
  out->is_v2 = length == SMB2_LEASE_V2_SIZE;
  out->epoch = 0;
  if (out->is_v2) {
    out->epoch = smb_load_u16(data + 48);
    // Without the flag the key bytes are ignored, and parent_key and has_parent keep what out held
    // before.
    if (out->flags & SMB2_LEASE_FLAG_PARENT_LEASE_KEY_SET) {
      std::memcpy(out->parent_key, data + 32, 16);
      out->has_parent = true;
    }
  }
  return true;
}

ConstArray<uint8_t> lease_build_response(Allocator* allocator, const Smb2Lease& lease) {
  Smb2Writer writer(allocator);
  writer.bytes(lease.key, 16);
  writer.u32(lease.state);
  uint32_t flags = lease.flags;
  if (lease.is_v2 && lease.has_parent) flags |= SMB2_LEASE_FLAG_PARENT_LEASE_KEY_SET;
  writer.u32(flags);
  writer.u64(0);  // LeaseDuration
  if (lease.is_v2) {
    if (lease.has_parent) {
      writer.bytes(lease.parent_key, 16);
    } else {
      // The field is written even without a parent, so that the epoch lands at 32 + 16 = 48, the
      // offset lease_parse_request reads it from.
      writer.zero(16);
    }
    writer.u16(lease.epoch);
    writer.u16(0);
  }
  return writer;
}

void lease_build_break_notification(DynamicArray<uint8_t>* out, const Smb2Lease& lease, uint32_t new_state) {
  uint8_t body[SMB2_LEASE_BREAK_NOTIFY_SIZE] = {};
  smb_store_u16(body + 0, SMB2_LEASE_BREAK_NOTIFY_SIZE);
  // The epoch goes out as it stands in the lease; it is not advanced here.
  smb_store_u16(body + 2, lease.is_v2 ? lease.epoch : 0);
  // The state held before the break decides, not new_state: a lease with read caching alone needs
  // no acknowledgement, while one with read and write caching asks for it even when it keeps read.
  smb_store_u32(body + 4, lease.state == SMB2_LEASE_READ_CACHING ? 0 : SMB2_NOTIFY_BREAK_LEASE_FLAG_ACK_REQUIRED);
  std::memcpy(body + 8, lease.key, 16);
  smb_store_u32(body + 24, lease.state);
  smb_store_u32(body + 28, new_state);
  // BreakReason, AccessMaskHint and ShareMaskHint stay 0.
  out->clear();
  smb2_build_response(out, break_header(), body, sizeof(body));
}

bool lease_parse_break_ack(const uint8_t* data, uint64_t length, uint8_t out_key[16], uint32_t* out_state) {
  if (data == nullptr || length < SMB2_LEASE_BREAK_ACK_SIZE) return false;
  // The size field must match exactly, though a longer buffer is accepted and its tail ignored.
  // Nothing is stored in the outputs until both checks pass.
  if (smb_load_u16(data) != SMB2_LEASE_BREAK_ACK_SIZE) return false;
  std::memcpy(out_key, data + 8, 16);
  *out_state = smb_load_u32(data + 24);
  return true;
}

void lease_encode_break_response(Smb2Writer* writer, const uint8_t* key, uint32_t state) {
  writer->u16(SMB2_LEASE_BREAK_ACK_SIZE);
  writer->u16(0);  // Reserved
  writer->u32(0);  // Flags
  if (key != nullptr) writer->bytes(key, 16);
  writer->u32(state);
  writer->u64(0);  // LeaseDuration
}

bool oplock_parse_break_ack(const uint8_t* data, uint64_t length, Smb2OplockBreak* out) {
  if (data == nullptr || length < SMB2_OPLOCK_BREAK_SIZE) return false;
  if (smb_load_u16(data) != SMB2_OPLOCK_BREAK_SIZE) return false;
  // A null out makes the call a check of the form only.
  if (out != nullptr) {
    out->level = data[2];
    out->file_id_persistent = smb_load_u64(data + 8);
    out->file_id_volatile = smb_load_u64(data + 16);
  }
  return true;
}

void oplock_encode_break_response(Smb2Writer* writer, const Smb2OplockBreak& brk) {
  writer->u16(SMB2_OPLOCK_BREAK_SIZE);
  writer->u8(brk.level);
  writer->u8(0);
  writer->u32(0);
  writer->u64(brk.file_id_persistent);
  writer->u64(brk.file_id_volatile);
}

void oplock_build_break_notification(DynamicArray<uint8_t>* out, const Smb2OplockBreak& brk) {
  // Zeroed first because bytes 3 to 7, between the level and the file id, are not stored below.
  uint8_t body[SMB2_OPLOCK_BREAK_SIZE] = {};
  smb_store_u16(body + 0, SMB2_OPLOCK_BREAK_SIZE);
  body[2] = brk.level;
  smb_store_u64(body + 8, brk.file_id_persistent);
  smb_store_u64(body + 16, brk.file_id_volatile);
  out->clear();
  smb2_build_response(out, break_header(), body, sizeof(body));
}

// An acknowledgement may only lower the level, so each case lists those strictly below the held
// one. With exclusive held, level II and none pass, while exclusive itself and batch are refused.
// A held level of none falls to the default, as there is nothing left to give up.
bool oplock_ack_level_permitted(uint8_t held, uint8_t acked) {
  switch (held) {
    case SMB2_OPLOCK_LEVEL_II:
      return acked == SMB2_OPLOCK_LEVEL_NONE;
    case SMB2_OPLOCK_LEVEL_EXCLUSIVE:
      return acked == SMB2_OPLOCK_LEVEL_NONE || acked == SMB2_OPLOCK_LEVEL_II;
    case SMB2_OPLOCK_LEVEL_BATCH:
      return acked == SMB2_OPLOCK_LEVEL_NONE || acked == SMB2_OPLOCK_LEVEL_II ||
             acked == SMB2_OPLOCK_LEVEL_EXCLUSIVE;
    default:
      return false;
  }
}
