#include "common/types/http_stats_state.h"

#include "common/types/status_record.h"

bool HttpPoolStats::is_valid(const HttpPoolStats* stats, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, stats);
}

bool HttpStatsState::is_valid(const HttpStatsState* state, ConstArray<unsigned char> buffer) {
  return status_record::check_fixed_and_size(buffer, state) &&
         status_record::check_pointer_array(buffer, state->pools);
}
