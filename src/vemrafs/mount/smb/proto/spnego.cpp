/*
 * Builds and takes apart the nested DER elements of the SPNEGO exchange. The builders work from
 * the inside out, because each element states the length of its content, and put every layer in
 * the caller's allocator. The extractor works from the outside in, narrowing a view of the
 * client's blob at each level until it reaches the OCTET STRING with the token.
 */
#include "vemrafs/mount/smb/proto/spnego.h"

#include "abstract/base/dynamic_array.h"
#include "vemrafs/mount/smb/proto/der.h"

namespace {

constexpr uint8_t TAG_OCTET_STRING = 0x04;
constexpr uint8_t TAG_SEQUENCE = 0x30;
constexpr uint8_t TAG_APPLICATION_0 = 0x60;
// The meaning of a context tag depends on its level. [0] is the negotiation token in the outer
// wrapper, the mechanism list in a NegTokenInit and the state in a NegTokenResp; [1] is both the
// whole NegTokenResp and the mechanism inside it.
constexpr uint8_t TAG_CONTEXT_0 = 0xA0;
constexpr uint8_t TAG_CONTEXT_1 = 0xA1;
constexpr uint8_t TAG_CONTEXT_2 = 0xA2;

// OBJECT IDENTIFIER elements, tag and length included.
constexpr uint8_t NTLMSSP_OID[] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
constexpr uint8_t SPNEGO_OID[] = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};

// negHints: [3] { SEQUENCE { [0] { GeneralString hintName } } } with the
// placeholder principal that clients are told to ignore.
constexpr uint8_t NEG_HINTS[] = {
    0xA3, 0x2A, 0x30, 0x28, 0xA0, 0x26, 0x1B, 0x24,
    'n', 'o', 't', '_', 'd', 'e', 'f', 'i', 'n', 'e', 'd', '_', 'i', 'n', '_', 'R',
    'F', 'C', '4', '1', '7', '8', '@', 'p', 'l', 'e', 'a', 's', 'e', '_', 'i', 'g',
    'n', 'o', 'r', 'e',
};
// The four nested lengths are written by hand, each counting the bytes after it: 42, 40, 38 and
// 36. The text has 36 characters and the headers 8 bytes, so a changed text needs all four
// adjusted.
static_assert(sizeof(NEG_HINTS) == 44);

// The returned view is used after the local array is gone, so it relies on the bytes staying in
// the allocator.
ConstArray<uint8_t> concat(Allocator* allocator, ConstArray<uint8_t> a, ConstArray<uint8_t> b) {
  DynamicArray<uint8_t> out(allocator);
  out.reserve(a.size + b.size);
  out.append(a);
  out.append(b);
  return out;
}

ConstArray<uint8_t> tlv(Allocator* allocator, uint8_t tag, ConstArray<uint8_t> content) {
  return der_tlv(allocator, tag, content.data, content.size);
}

// Reads the first element of content into an element view; false when it
// does not fit or content is empty.
bool first_element(ConstArray<uint8_t> content, uint8_t* tag, ConstArray<uint8_t>* element) {
  // Bytes after the first element are not looked at.
  DerReader reader{content.data, content.size};
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  if (!reader.next(tag, &data, &length)) return false;
  *element = {length, data};
  return true;
}

// The content of the first element tagged wanted among the elements of
// content; false when none is found or an element does not fit before it.
bool find_element(ConstArray<uint8_t> content, uint8_t wanted, ConstArray<uint8_t>* element) {
  DerReader reader{content.data, content.size};
  uint8_t tag = 0;
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  // Elements with other tags are stepped over, which is how optional fields ahead of the wanted
  // one are skipped. The search does not descend into them.
  while (reader.next(&tag, &data, &length)) {
    if (tag == wanted) {
      *element = {length, data};
      return true;
    }
  }
  return false;
}

// [2] { OCTET STRING token }: the token inside a mechToken or
// responseToken element.
bool octet_string_of(ConstArray<uint8_t> tagged, ConstArray<uint8_t>* token) {
  uint8_t tag = 0;
  ConstArray<uint8_t> inner;
  if (!first_element(tagged, &tag, &inner) || tag != TAG_OCTET_STRING) return false;
  *token = inner;
  return true;
}

}  // namespace

ConstArray<uint8_t> spnego_build_neg_token_init2(Allocator* allocator) {
  VEMRAFS_ASSERT(allocator != nullptr);
  // The sizes grow layer by layer: the 12-byte OID becomes 14 as a SEQUENCE and 16 as [0], 60 with
  // the hints, 62 as a SEQUENCE, 64 as [0], 72 with the SPNEGO OID and 74 in the outer wrapper.
  ConstArray<uint8_t> mech_list = tlv(allocator, TAG_SEQUENCE, {sizeof(NTLMSSP_OID), NTLMSSP_OID});
  ConstArray<uint8_t> mech_types = tlv(allocator, TAG_CONTEXT_0, mech_list);
  ConstArray<uint8_t> init = tlv(allocator, TAG_SEQUENCE, concat(allocator, mech_types, {sizeof(NEG_HINTS), NEG_HINTS}));
  ConstArray<uint8_t> negotiation_token = tlv(allocator, TAG_CONTEXT_0, init);
  ConstArray<uint8_t> body = concat(allocator, {sizeof(SPNEGO_OID), SPNEGO_OID}, negotiation_token);
  return tlv(allocator, TAG_APPLICATION_0, body);
}

ConstArray<uint8_t> spnego_build_neg_token_resp(Allocator* allocator, SpnegoNegState state,
                                                const uint8_t* token, uint64_t token_length, bool with_mech) {
  VEMRAFS_ASSERT(allocator != nullptr);
  // A complete ENUMERATED element: tag, length 1 and the state.
  const uint8_t enumerated[] = {0x0A, 0x01, static_cast<uint8_t>(state)};
  DynamicArray<uint8_t> fields(allocator);
  // The fields must be appended in ascending tag order, as the SEQUENCE defines them.
  fields.append(tlv(allocator, TAG_CONTEXT_0, {sizeof(enumerated), enumerated}));
  if (with_mech) fields.append(tlv(allocator, TAG_CONTEXT_1, {sizeof(NTLMSSP_OID), NTLMSSP_OID}));
  // Without a token the field is left out altogether instead of being sent empty.
  if (token != nullptr && token_length != 0) {
    fields.append(tlv(allocator, TAG_CONTEXT_2, der_tlv(allocator, TAG_OCTET_STRING, token, token_length)));
  }
  return tlv(allocator, TAG_CONTEXT_1, tlv(allocator, TAG_SEQUENCE, fields));
}

ConstArray<uint8_t> spnego_build_accept_completed(Allocator* allocator) {
  // The 3-byte state grows to 5 bytes as [0], 7 as a SEQUENCE and 9 as [1].
  return spnego_build_neg_token_resp(allocator, SPNEGO_ACCEPT_COMPLETED, nullptr, 0, false);
}

bool spnego_extract_mech_token(const uint8_t* blob, uint64_t blob_length, const uint8_t** token,
                               uint64_t* token_length) {
  // A DER element needs at least a tag and a length byte.
  if (blob == nullptr || blob_length < 2) return false;
  uint8_t outer_tag = 0;
  ConstArray<uint8_t> outer;
  if (!first_element({blob_length, blob}, &outer_tag, &outer)) return false;

  ConstArray<uint8_t> token_element;
  if (outer_tag == TAG_APPLICATION_0) {
    // GSS-API wrapper: the mechanism OID (not checked), then the
    // NegotiationToken, whose first [0] must be a NegTokenInit SEQUENCE.
    ConstArray<uint8_t> negotiation_token;
    if (!find_element(outer, TAG_CONTEXT_0, &negotiation_token)) return false;
    uint8_t tag = 0;
    ConstArray<uint8_t> init;
    if (!first_element(negotiation_token, &tag, &init) || tag != TAG_SEQUENCE) return false;
    if (!find_element(init, TAG_CONTEXT_2, &token_element)) return false;
  } else if (outer_tag == TAG_CONTEXT_1) {
    uint8_t tag = 0;
    ConstArray<uint8_t> resp;
    // Here the tagged element holds the SEQUENCE directly, with no OID to step over as in the
    // wrapped form.
    if (!first_element(outer, &tag, &resp) || tag != TAG_SEQUENCE) return false;
    if (!find_element(resp, TAG_CONTEXT_2, &token_element)) return false;
  } else {
    return false;
  }

  ConstArray<uint8_t> found;
  // Both forms meet here. The outputs are set only after this last check, which is what leaves
  // them untouched on failure.
  if (!octet_string_of(token_element, &found)) return false;
  *token = found.data;
  *token_length = found.size;
  return true;
}
