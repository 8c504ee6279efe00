#include "vemrafs/mount/write_coherency.h"

#include <map>
#include <set>
#include <utility>

namespace {

struct StandIn {
  std::set<uint64_t> write_cached;
  std::map<uint64_t, int> flushes;
  std::function<void(uint64_t)> flush_handler;
};

StandIn& state() {
  static StandIn stand_in;
  return stand_in;
}

}  // namespace

bool WriteCoherency::has_outstanding_writes(uint64_t ino) { return state().write_cached.count(ino) != 0; }

void WriteCoherency::request_write_flush(uint64_t ino) {
  ++state().flushes[ino];
  if (state().flush_handler) state().flush_handler(ino);
}

void WriteCoherency::set_outstanding_writes(uint64_t ino, bool outstanding) {
  if (outstanding) {
    state().write_cached.insert(ino);
  } else {
    state().write_cached.erase(ino);
  }
}

int WriteCoherency::flush_requests(uint64_t ino) {
  auto it = state().flushes.find(ino);
  return it == state().flushes.end() ? 0 : it->second;
}

void WriteCoherency::set_flush_handler(std::function<void(uint64_t ino)> handler) {
  state().flush_handler = std::move(handler);
}

void WriteCoherency::reset() { state() = StandIn{}; }
