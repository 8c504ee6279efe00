#include "common/net_monitoring/profiler_user_data.h"

#include <cstring>

namespace {

uint32_t read_u32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

int32_t read_i32(const uint8_t* at) {
  uint32_t bits = read_u32(at);
  int32_t value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The byte range [offset field + offset, + length) inside the record of
// `size` bytes, as a position; false when it reaches outside. An offset of
// 0 names no bytes.
bool relative_range(uint64_t field_position, const uint8_t* field, uint64_t length, uint64_t size,
                    uint64_t* position) {
  int32_t offset = read_i32(field);
  if (offset == 0) {
    *position = 0;
    return true;
  }
  int64_t start = static_cast<int64_t>(field_position) + offset;
  if (start < 0 || static_cast<uint64_t>(start) > size || length > size - static_cast<uint64_t>(start)) return false;
  *position = static_cast<uint64_t>(start);
  return true;
}

// Where entry i's key or value field pair begins.
uint64_t entry_position(uint64_t first_entry, uint32_t i) { return first_entry + uint64_t{i} * ProfilerUserData::ENTRY_SIZE; }

}  // namespace

std::optional<ProfilerUserData> ProfilerUserData::check_signature(const void* data, uint64_t length) {
  if (!data || length < HEADER_SIZE) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (read_u32(bytes) != PROFILER_USER_DATA_MAGIC || read_u32(bytes + 4) != length) return std::nullopt;
  uint32_t count = read_u32(bytes + 8);
  uint64_t first_entry = 0;
  if (count > 0) {
    if (!relative_range(12, bytes + 12, uint64_t{count} * ENTRY_SIZE, length, &first_entry) || first_entry == 0) {
      return std::nullopt;
    }
  }
  // Every entry's key and value must lie inside, so that entry() may read
  // them without further checks.
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = entry_position(first_entry, i);
    uint64_t ignored;
    if (!relative_range(at + 4, bytes + at + 4, read_u32(bytes + at), length, &ignored)) return std::nullopt;
    if (!relative_range(at + 12, bytes + at + 12, read_u32(bytes + at + 8), length, &ignored)) return std::nullopt;
  }
  return ProfilerUserData{bytes, static_cast<uint32_t>(length), count};
}

ProfilerUserData::Entry ProfilerUserData::entry(uint32_t i) const {
  uint64_t first_entry = 12 + static_cast<uint64_t>(static_cast<int64_t>(read_i32(data + 12)));
  uint64_t at = entry_position(first_entry, i);
  auto text = [&](uint64_t length_at, uint64_t offset_at) -> ConstArray<char> {
    int32_t offset = read_i32(data + offset_at);
    if (offset == 0) return {};
    uint64_t start = static_cast<uint64_t>(static_cast<int64_t>(offset_at) + offset);
    return {read_u32(data + length_at), reinterpret_cast<const char*>(data + start)};
  };
  return {text(at, at + 4), text(at + 8, at + 12)};
}
