/*
 * Reads the AAPL server query and builds the reply, whose bitmap is settled first because it
 * decides which optional blocks are written, in ascending bit order.
 */
#include "vemrafs/mount/smb/proto/smb_aapl.h"

#include "vemrafs/mount/smb/proto/smb2_packet.h"
#include "vemrafs/mount/smb/proto/smb_names.h"

bool aapl_parse_server_query(const uint8_t* data, uint64_t length, AaplServerQuery* out) {
  if (data == nullptr || length < 8) return false;
  if (smb_load_u32(data) != AAPL_SERVER_QUERY) return false;
  if (length < AAPL_SERVER_QUERY_SIZE) return false;
  out->request_bitmap = smb_load_u64(data + 8);
  out->client_capabilities = smb_load_u64(data + 16);
  return true;
}

ConstArray<uint8_t> aapl_build_server_response(Allocator* allocator, const AaplServerQuery& query,
                                               const AaplServerResponse& response) {
  uint64_t reply = query.request_bitmap & (AAPL_REQ_SERVER_CAPS | AAPL_REQ_VOLUME_CAPS);
  // The model bit is set only if a model block will follow, so the bitmap matches the content. A
  // request of 0x7 with an empty model gives 0x3 and a reply of 16 + 8 + 8 = 32 bytes.
  if ((query.request_bitmap & AAPL_REQ_MODEL_INFO) != 0 && response.model.size != 0) reply |= AAPL_REQ_MODEL_INFO;

  Smb2Writer writer(allocator);
  writer.u32(AAPL_SERVER_QUERY);
  writer.u32(0);
  writer.u64(reply);
  if (reply & AAPL_REQ_SERVER_CAPS) writer.u64(response.server_capabilities);
  if (reply & AAPL_REQ_VOLUME_CAPS) writer.u64(response.volume_capabilities);
  if (reply & AAPL_REQ_MODEL_INFO) {
    ConstArray<uint8_t> model = smb_utf8_to_utf16le(allocator, response.model, false);
    writer.u32(0);
    // Counts bytes, not characters: a three-letter ASCII model gives 6.
    writer.u32(static_cast<uint32_t>(model.size));
    writer.bytes(model.data, model.size);
  }
  return writer;
}
