/*
 * Decodes the fixed body of a CHANGE_NOTIFY request field by field in wire order, after checking
 * its size.
 */
#include "vemrafs/mount/smb/proto/smb2_change_notify_codec.h"

bool smb2_decode_change_notify(const Smb2PacketView& request, Smb2ChangeNotifyRequest* out) {
  Smb2Reader reader = request.body_reader();
  if (reader.remaining() < SMB2_CHANGE_NOTIFY_REQUEST_SIZE) return false;
  uint16_t structure_size = reader.u16();
  if (structure_size != SMB2_CHANGE_NOTIFY_REQUEST_STRUCTURE_SIZE) return false;
  // Filled locally and copied once the reader reports no error, so a refused request leaves out
  // unchanged.
  Smb2ChangeNotifyRequest decoded;
  decoded.flags = reader.u16();
  decoded.output_buffer_length = reader.u32();
  decoded.file_id_persistent = reader.u64();
  decoded.file_id_volatile = reader.u64();
  decoded.completion_filter = reader.u32();
  if (!reader.ok()) return false;
  *out = decoded;
  return true;
}
