/*
 * Checks received HTTP statistics records and assembles new ones. Pool records are built
 * separately first, and the state builder then copies them behind its fixed part. The tuning
 * fields stay zero here until the caller fills them.
 */
#include "common/types/http_stats_state.h"

#include <algorithm>
#include <cstring>

#include "common/types/status_record.h"
#include "common/types/status_record_builder.h"

bool HttpPoolStats::is_valid(const HttpPoolStats* stats, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, stats);
}

HttpPoolStats* HttpPoolStats::build(Allocator* allocator, ConstArray<char> name) {
  auto* stats = static_cast<HttpPoolStats*>(allocator->alloc_zeroed(sizeof(HttpPoolStats)));
  stats->record_size = sizeof(HttpPoolStats);
  // At most 255 bytes go into zeroed memory, so even a 300-byte name keeps a terminating zero.
  if (name.size) std::memcpy(stats->name, name.data, std::min<uint64_t>(name.size, NAME_BYTES - 1));
  return stats;
}

bool HttpStatsState::is_valid(const HttpStatsState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_pointer_array(buffer, state->pools);
}

HttpStatsStateBuilder::HttpStatsStateBuilder(Allocator* allocator, int64_t captured_time_ns)
    : allocator_(allocator),
      record_(static_cast<HttpStatsState*>(allocator->alloc_zeroed(sizeof(HttpStatsState)))) {
  record_->record_size = sizeof(HttpStatsState);
  record_->captured_time_ns = captured_time_ns;
}

void HttpStatsStateBuilder::set_pools(ConstArray<const HttpPoolStats*> pools) {
  // Passing the address of record_ lets the builder follow the record when growing moves it.
  status_record::set_pointer_array(allocator_, &record_, &HttpStatsState::pools, pools);
}
