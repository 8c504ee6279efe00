/*
 * Checks a network status answer and assembles one from records built elsewhere. Connections and
 * transfers are checked through their own types, while the downloader's records are known here
 * only by sizes and offsets, so their bounds are worked out by hand. The builder starts with empty
 * lists, and each setter appends one list and may move the record.
 */
#include "common/types/network_state.h"

#include <cstring>

#include "common/types/status_record.h"
#include "common/types/status_record_builder.h"

namespace {

// A download record holds 64-bit fields (its type is the downloader's).
constexpr uint64_t RESOURCE_REQUEST_ALIGNMENT = 8;

// An inline array of records whose type this layer does not see: the
// elements, element_size bytes each, lie in the buffer.
template <typename E>
bool check_opaque_array(ConstArray<unsigned char> buffer, const RelArray<E>& array, uint64_t element_size) {
  // An empty array passes whatever its offset holds, since no element will be read.
  if (array.size == 0) return true;
  if (array.data.is_null()) return false;
  // The product is taken in 64 bits: 50,000,000 elements of 112 bytes make 5,600,000,000, which
  // would wrap in 32 bits.
  return check_bounds_range(buffer, array.data.get(), uint64_t{array.size} * element_size);
}

// One download record: its fixed part and declared size (upper 24 bits of
// its first word) lie in the buffer, the size covers the fixed part, and
// the URL lies inside the record.
bool resource_request_is_valid(const ResourceRequest* request, ConstArray<unsigned char> buffer) {
  // The fixed part is checked before the first word is read, because the declared size comes from
  // that word.
  if (!check_bounds_range(buffer, request, NetworkState::RESOURCE_REQUEST_FIXED_SIZE)) return false;
  uint32_t type_and_size;
  std::memcpy(&type_and_size, request, sizeof(type_and_size));
  // Dropping the kind byte leaves the size: 0x0000C803 gives 200 bytes and kind 3.
  const uint64_t size = type_and_size >> 8;
  if (size < NetworkState::RESOURCE_REQUEST_FIXED_SIZE || !check_bounds_range(buffer, request, size)) return false;
  const auto* start = reinterpret_cast<const unsigned char*>(request);
  const auto* url = reinterpret_cast<const RelArray<char>*>(start + NetworkState::RESOURCE_REQUEST_URL_OFFSET);
  // The record itself serves as the buffer here, so a URL that points into a neighbouring record
  // fails even though it lies in the outer buffer.
  return status_record::check_array(ConstArray<unsigned char>(size, start), *url);
}

bool resource_requests_are_valid(ConstArray<unsigned char> buffer,
                                 const RelArray<RelPointer<ResourceRequest>>& requests) {
  // The table must be in the buffer before the loop reads its elements.
  if (!status_record::check_array(buffer, requests)) return false;
  for (const RelPointer<ResourceRequest>& element : requests) {
    if (element.is_null() || !resource_request_is_valid(element.get(), buffer)) return false;
  }
  return true;
}

}  // namespace

// The checks stop at the first failure, so the list fields are read only after the fixed part has
// passed.
bool NetworkState::is_valid(const NetworkState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_pointer_array(buffer, state->drive_connections) &&
         status_record::check_pointer_array(buffer, state->transfers) &&
         check_opaque_array(buffer, state->read_requests, READ_REQUEST_SIZE) &&
         check_opaque_array(buffer, state->range_requests, RANGE_REQUEST_SIZE) &&
         resource_requests_are_valid(buffer, state->resource_requests);
}

NetworkStateBuilder::NetworkStateBuilder(Allocator* allocator)
    : allocator_(allocator), record_(static_cast<NetworkState*>(allocator->alloc_zeroed(sizeof(NetworkState)))) {
  record_->record_size = sizeof(NetworkState);
}

void NetworkStateBuilder::set_drive_connections(ConstArray<const DriveConnectionState*> connections) {
  status_record::set_pointer_array(allocator_, &record_, &NetworkState::drive_connections, connections);
}

void NetworkStateBuilder::set_transfers(ConstArray<const BlobTransferState*> transfers) {
  status_record::set_pointer_array(allocator_, &record_, &NetworkState::transfers, transfers);
}

void NetworkStateBuilder::set_resource_requests(ConstArray<const ResourceRequest*> requests) {
  // ResourceRequest is only declared here, so the helper is given the alignment and a function
  // that reads the size from the packed first word.
  status_record::set_pointer_array(allocator_, &record_, &NetworkState::resource_requests, requests,
                                   RESOURCE_REQUEST_ALIGNMENT,
                                   [](const ResourceRequest* request) {
                                     uint32_t type_and_size;
                                     std::memcpy(&type_and_size, request, sizeof(type_and_size));
                                     return type_and_size >> 8;
                                   });
}
