// ProfilerUserData: the optional record a profiling scope may carry as its
// user data (the bytes given to profiler_begin), a list of key and value
// texts that the trace-event file and the trace export show with the scope.
//
// Layout, little-endian and self-contained, every offset counted from the
// offset field itself (0 = none):
//   0  u32 magic (PROFILER_USER_DATA_MAGIC)   4  u32 size of the record
//   8  u32 entry count                        12 i32 offset of the first entry
// then 16-byte entries, consecutive:
//   0  u32 key length    4  i32 key offset    8  u32 value length    12 i32 value offset
//
// Thread safety: a view over caller-owned bytes; pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "abstract/base/array.h"

inline constexpr uint32_t PROFILER_USER_DATA_MAGIC = 0x50554400;

struct ProfilerUserData {
  static constexpr uint64_t HEADER_SIZE = 16;
  static constexpr uint64_t ENTRY_SIZE = 16;

  struct Entry {
    ConstArray<char> key;
    ConstArray<char> value;
  };

  const uint8_t* data;
  uint32_t size;
  uint32_t entry_count;

  // The record, or null when the bytes are not one: null data, fewer than
  // HEADER_SIZE bytes, another magic, a size field other than length, or an
  // entry, key or value reaching outside the record.
  static std::optional<ProfilerUserData> check_signature(const void* data, uint64_t length);

  // Entry i. REQUIRES: the record passed check_signature, i < entry_count.
  Entry entry(uint32_t i) const;
};
