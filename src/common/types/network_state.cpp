#include "common/types/network_state.h"

#include <cstring>

#include "common/types/status_record.h"
#include "common/types/status_record_builder.h"

namespace {

// A download record holds 64-bit fields (its type is the downloader's).
constexpr uint64_t RESOURCE_REQUEST_ALIGNMENT = 8;

}  // namespace

bool NetworkState::is_valid(const NetworkState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_pointer_array(buffer, state->drive_connections) &&
         status_record::check_pointer_array(buffer, state->transfers);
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
  status_record::set_pointer_array(allocator_, &record_, &NetworkState::resource_requests, requests,
                                   RESOURCE_REQUEST_ALIGNMENT,
                                   [](const ResourceRequest* request) {
                                     uint32_t type_and_size;
                                     std::memcpy(&type_and_size, request, sizeof(type_and_size));
                                     return type_and_size >> 8;
                                   });
}
