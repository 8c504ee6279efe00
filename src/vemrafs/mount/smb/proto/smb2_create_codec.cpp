/*
 * Turns CREATE requests into structs and response structs into bytes. Decoding reads the fixed
 * part first, then resolves the name and the context region it points to, and hands the region to
 * the chain walk. Encoding runs the other way: offsets and lengths that are not yet known are
 * written as 0 and patched once the bytes they describe are in place. Both sides use the same
 * context offsets, counted from the start of each context.
 */
#include "vemrafs/mount/smb/proto/smb2_create_codec.h"

#include "abstract/base/assert.h"
#include "vemrafs/mount/smb/proto/smb_names.h"

namespace {

// Offsets inside one create context.
constexpr uint64_t CONTEXT_NEXT = 0;
constexpr uint64_t CONTEXT_NAME_OFFSET = 4;
constexpr uint64_t CONTEXT_NAME_LENGTH = 6;
constexpr uint64_t CONTEXT_DATA_OFFSET = 10;
constexpr uint64_t CONTEXT_DATA_LENGTH = 12;

}  // namespace

bool smb2_decode_create_contexts(ConstArray<uint8_t> region, DynamicArray<Smb2CreateContext>* out) {
  uint64_t position = 0;
  while (position < region.size) {
    // Bounds are measured from the current context, because its name, data and Next offsets all
    // count from there.
    uint64_t left = region.size - position;
    if (left < SMB2_CREATE_CONTEXT_HEADER_SIZE) return false;
    const uint8_t* context = region.data + position;

    uint64_t name_offset = smb_load_u16(context + CONTEXT_NAME_OFFSET);
    uint64_t name_length = smb_load_u16(context + CONTEXT_NAME_LENGTH);
    if (name_offset > left) return false;
    // The subtraction relies on the check just above; swapped, it could wrap for an offset beyond
    // the region.
    if (name_length < SMB2_CREATE_CONTEXT_MIN_NAME || name_length > left - name_offset) return false;

    Smb2CreateContext entry;
    entry.name = {name_length, context + name_offset};
    uint64_t data_length = smb_load_u32(context + CONTEXT_DATA_LENGTH);
    // Without data the offset is not looked at, and entry.data stays empty.
    if (data_length != 0) {
      uint64_t data_offset = smb_load_u16(context + CONTEXT_DATA_OFFSET);
      if (data_offset > left || data_length > left - data_offset) return false;
      entry.data = {data_length, context + data_offset};
    }
    out->push_back(entry);

    uint64_t next = smb_load_u32(context + CONTEXT_NEXT);
    if (next == 0) break;
    // At least a header's length, so the walk always moves on.
    if (next < SMB2_CREATE_CONTEXT_HEADER_SIZE || next > left) return false;
    // A Next equal to left is accepted and lands on the region's end, which finishes the loop just
    // as a Next of 0 does.
    position += next;
  }
  return true;
}

bool smb2_decode_create(Allocator* allocator, const Smb2PacketView& request,
                        Smb2CreateRequest* out) {
  if (!request.data || request.size < SMB2_HEADER_SIZE + SMB2_CREATE_REQUEST_FIXED_SIZE) {
    return false;
  }
  // The reader spans the 56 fixed bytes and no more; the variable parts are reached by their
  // offsets instead.
  Smb2Reader reader(request.data + SMB2_HEADER_SIZE, SMB2_CREATE_REQUEST_FIXED_SIZE);
  if (reader.u16() != SMB2_CREATE_REQUEST_STRUCTURE_SIZE) return false;
  reader.u8();  // SecurityFlags
  out->oplock_level = reader.u8();
  out->impersonation_level = reader.u32();
  reader.skip(16);  // SmbCreateFlags and Reserved
  out->desired_access = reader.u32();
  out->file_attributes = reader.u32();
  out->share_access = reader.u32();
  out->create_disposition = reader.u32();
  out->create_options = reader.u32();
  uint16_t name_offset = reader.u16();
  uint16_t name_length = reader.u16();
  uint32_t contexts_offset = reader.u32();
  uint32_t contexts_length = reader.u32();
  if (!reader.ok()) return false;

  const uint8_t* name = nullptr;
  uint64_t name_size = 0;
  if (!resolve_buffer(request, name_offset, name_length, &name, &name_size)) return false;
  out->name = name_size == 0 ? str("")
                             : smb_utf16le_to_utf8(allocator, {name_size, name}, false);

  // The walk appends to this array, so it needs its allocator first; the assignment also discards
  // contexts from an earlier use of out.
  out->contexts = DynamicArray<Smb2CreateContext>(allocator);
  const uint8_t* region = nullptr;
  uint64_t region_size = 0;
  if (!resolve_buffer(request, contexts_offset, contexts_length, &region, &region_size)) {
    return false;
  }
  return smb2_decode_create_contexts({region_size, region}, &out->contexts);
}

void smb2_encode_create_response(Smb2Writer* writer, const Smb2CreateResponse& response) {
  writer->u16(SMB2_CREATE_RESPONSE_STRUCTURE_SIZE);
  writer->u8(response.oplock_level);
  writer->u8(response.flags);
  writer->u32(response.create_action);
  writer->u64(response.creation_time);
  writer->u64(response.last_access_time);
  writer->u64(response.last_write_time);
  writer->u64(response.change_time);
  writer->u64(response.allocation_size);
  writer->u64(response.end_of_file);
  writer->u32(response.file_attributes);
  writer->u32(0);  // Reserved2
  writer->u64(response.file_id_persistent);
  writer->u64(response.file_id_volatile);
  // Remembers where the two context fields lie, as they can be filled in only after the contexts
  // are placed.
  uint64_t contexts_fields = writer->size;
  writer->u32(0);  // CreateContextsOffset, filled below
  writer->u32(0);  // CreateContextsLength
  // Without contexts both fields stay 0 and the body ends here.
  if (response.contexts.empty()) return;

  writer->align8();
  uint64_t first = writer->size;
  // The offset on the wire counts from the message's start, while first is a position in the
  // writer and is used for the length.
  writer->patch_u32(contexts_fields, static_cast<uint32_t>(writer->offset_in_message()));
  uint64_t previous = 0;
  for (uint64_t i = 0; i < response.contexts.size; ++i) {
    const Smb2CreateContext& context = response.contexts[i];
    VEMRAFS_ASSERT(context.name.size <= 0xFFFF);
    VEMRAFS_ASSERT(context.data.size <= 0xFFFFFFFF);
    // The padding goes in before the next context, so Next includes it and the last context gets
    // none. A 4-byte name and 5 data bytes put the data at 24 and its end at 29, so Next becomes
    // 32.
    if (i > 0) {
      writer->align8();
      writer->patch_u32(previous + CONTEXT_NEXT, static_cast<uint32_t>(writer->size - previous));
    }
    uint64_t start = writer->size;
    writer->u32(0);  // Next: stays 0 on the last context
    // The name always follows the 16-byte header directly, so its offset is constant.
    writer->u16(static_cast<uint16_t>(SMB2_CREATE_CONTEXT_HEADER_SIZE));
    writer->u16(static_cast<uint16_t>(context.name.size));
    writer->u16(0);  // Reserved
    writer->u16(0);  // DataOffset, set when data follows
    writer->u32(static_cast<uint32_t>(context.data.size));
    writer->bytes(context.name.data, context.name.size);
    if (!context.data.empty()) {
      writer->align8();
      // Measured after the padding and from the context's start, as the decoder expects.
      uint64_t data_offset = writer->size - start;
      VEMRAFS_ASSERT(data_offset <= 0xFFFF);
      writer->patch_u16(start + CONTEXT_DATA_OFFSET, static_cast<uint16_t>(data_offset));
      writer->bytes(context.data.data, context.data.size);
    }
    previous = start;
  }
  // Runs from the first context to the end of the last, without the padding before the first.
  writer->patch_u32(contexts_fields + 4, static_cast<uint32_t>(writer->size - first));
}
