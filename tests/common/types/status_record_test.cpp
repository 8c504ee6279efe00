// The status record validators, driven by one table of the record layouts.
// The offsets below are written out as numbers, independently of the
// structs, so a field that drifts in a header shows up here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/types/basic_network_state.h"
#include "common/types/blob_transfer_state.h"
#include "common/types/cache_watch_update_event.h"
#include "common/types/drive_connection_state.h"
#include "common/types/http_stats_state.h"
#include "common/types/mount_invalidate_event.h"
#include "common/types/mount_state.h"
#include "common/types/network_state.h"
#include "common/types/unsafe_name_warning_event.h"

namespace {

using Validate = bool (*)(const uint8_t* record, ConstArray<unsigned char> buffer);

template <typename T>
bool validate_as(const uint8_t* record, ConstArray<unsigned char> buffer) {
  return T::is_valid(reinterpret_cast<const T*>(record), buffer);
}

struct RecordSpec;

struct ArraySpec {
  uint32_t offset;
  uint32_t element_size;          // 4 for a pointer array
  const RecordSpec* target;       // the pointed-to record type, or null
};

struct RecordSpec {
  const char* name;
  uint32_t fixed_size;
  uint32_t size_offset;
  std::vector<ArraySpec> arrays;
  Validate validate;
};

const RecordSpec MOUNT_STATE{"MountState", 56, 0, {{24, 1, nullptr}, {32, 24, nullptr}, {40, 16, nullptr}},
                             validate_as<MountState>};
const RecordSpec DRIVE_CONNECTION_STATE{"DriveConnectionState", 28, 0, {{12, 1, nullptr}, {20, 1, nullptr}},
                                        validate_as<DriveConnectionState>};
const RecordSpec BLOB_TRANSFER_STATE{"BlobTransferState", 128, 0, {{56, 1, nullptr}}, validate_as<BlobTransferState>};
const RecordSpec BASIC_TRANSFER_STATE{"BasicTransferState", 24, 0, {}, validate_as<BasicTransferState>};
const RecordSpec HTTP_POOL_STATS{"HttpPoolStats", 344, 0, {}, validate_as<HttpPoolStats>};

const RecordSpec MOUNT_STATES{"MountStates", 12, 0, {{4, 4, &MOUNT_STATE}}, validate_as<MountStates>};
// The read and range requests are inline 112- and 104-byte records; the
// resource requests have a test of their own (their size shares a word).
const RecordSpec NETWORK_STATE{"NetworkState",
                               44,
                               0,
                               {{4, 4, &DRIVE_CONNECTION_STATE},
                                {12, 4, &BLOB_TRANSFER_STATE},
                                {20, 112, nullptr},
                                {28, 104, nullptr}},
                               validate_as<NetworkState>};
const RecordSpec BASIC_NETWORK_STATE{"BasicNetworkState", 12, 0, {{4, 4, &BASIC_TRANSFER_STATE}},
                                     validate_as<BasicNetworkState>};
const RecordSpec HTTP_STATS_STATE{"HttpStatsState", 200, 0, {{188, 4, &HTTP_POOL_STATS}}, validate_as<HttpStatsState>};
// The size of this one is its second word; the first is the parameter.
const RecordSpec CACHE_WATCH_UPDATE_EVENT{"CacheWatchUpdateEvent", 16, 4, {{8, 112, nullptr}},
                                          validate_as<CacheWatchUpdateEvent>};
const RecordSpec MOUNT_INVALIDATE_EVENT{"MountInvalidateEvent", 56, 0, {{32, 1, nullptr}},
                                        validate_as<MountInvalidateEvent>};
const RecordSpec UNSAFE_NAME_WARNING_EVENT{"UnsafeNameWarningEvent", 32, 0,
                                           {{8, 1, nullptr}, {16, 1, nullptr}, {24, 1, nullptr}},
                                           validate_as<UnsafeNameWarningEvent>};

const RecordSpec* const ALL_RECORDS[] = {
    &MOUNT_STATES,         &MOUNT_STATE,      &DRIVE_CONNECTION_STATE,   &BLOB_TRANSFER_STATE,
    &NETWORK_STATE,        &BASIC_TRANSFER_STATE, &BASIC_NETWORK_STATE,  &HTTP_POOL_STATS,
    &HTTP_STATS_STATE,     &CACHE_WATCH_UPDATE_EVENT, &MOUNT_INVALIDATE_EVENT, &UNSAFE_NAME_WARNING_EVENT,
};

uint32_t align_8(uint32_t n) { return (n + 7) & ~uint32_t{7}; }

// An 8-byte aligned byte buffer; records are written at chosen offsets.
class Buffer {
 public:
  explicit Buffer(uint32_t size) : words_((size + 7) / 8 + 1, 0), size_(size) {}

  uint8_t* at(uint32_t offset) { return reinterpret_cast<uint8_t*>(words_.data()) + offset; }
  void put_u32(uint32_t offset, uint32_t value) { std::memcpy(at(offset), &value, 4); }
  void put_i32(uint32_t offset, int32_t value) { std::memcpy(at(offset), &value, 4); }
  // The count and the offset of the array whose count is at `field`,
  // pointing at `target`.
  void put_array(uint32_t field, uint32_t count, uint32_t target) {
    put_u32(field, count);
    put_i32(field + 4, static_cast<int32_t>(target) - static_cast<int32_t>(field + 4));
  }
  ConstArray<unsigned char> view(uint32_t size) { return {size, at(0)}; }
  ConstArray<unsigned char> view() { return view(size_); }
  bool valid(const RecordSpec& spec, uint32_t record = 0) { return spec.validate(at(record), view()); }
  bool valid(const RecordSpec& spec, uint32_t record, uint32_t size) { return spec.validate(at(record), view(size)); }

 private:
  std::vector<uint64_t> words_;
  uint32_t size_;
};

// Writes the fixed part of an empty record at `at`: declared size = fixed
// size, every array empty. A record whose size is not the first word gets
// an all-ones first word, which the validator must ignore.
void write_empty(Buffer& buffer, const RecordSpec& spec, uint32_t at) {
  if (spec.size_offset != 0) buffer.put_u32(at, 0xFFFFFFFF);
  buffer.put_u32(at + spec.size_offset, spec.fixed_size);
}

TEST(StatusRecordTest, FixedPartAndDeclaredSize) {
  for (const RecordSpec* spec : ALL_RECORDS) {
    SCOPED_TRACE(spec->name);
    const uint32_t m = spec->fixed_size;
    Buffer buffer(m + 16);
    write_empty(buffer, *spec, 0);
    EXPECT_TRUE(buffer.valid(*spec, 0, m)) << "exactly the fixed part";
    EXPECT_FALSE(buffer.valid(*spec, 0, m - 1)) << "fixed part cut by one byte";

    // A record that starts before the buffer handed in.
    Buffer shifted(m + 16);
    write_empty(shifted, *spec, 8);
    EXPECT_FALSE(spec->validate(shifted.at(8), {m, shifted.at(16)}));

    buffer.put_u32(spec->size_offset, 0);
    EXPECT_TRUE(buffer.valid(*spec, 0, m)) << "a zero size is not compared with the fixed size";
    buffer.put_u32(spec->size_offset, m + 16);
    EXPECT_TRUE(buffer.valid(*spec, 0, m + 16));
    EXPECT_FALSE(buffer.valid(*spec, 0, m + 15)) << "declared size beyond the buffer";
  }
}

TEST(StatusRecordTest, ByteAndElementArrays) {
  for (const RecordSpec* spec : ALL_RECORDS) {
    for (const ArraySpec& array : spec->arrays) {
      if (array.target) continue;
      SCOPED_TRACE(std::string(spec->name) + " array at " + std::to_string(array.offset));
      const uint32_t m = spec->fixed_size;
      const uint32_t end = m + 2 * array.element_size;
      Buffer buffer(end);
      write_empty(buffer, *spec, 0);

      // Two elements ending exactly at the end of the buffer.
      buffer.put_array(array.offset, 2, m);
      EXPECT_TRUE(buffer.valid(*spec, 0, end));
      EXPECT_FALSE(buffer.valid(*spec, 0, end - 1)) << "one byte short";

      // A target in front of the buffer.
      buffer.put_array(array.offset, 1, 0);
      buffer.put_i32(array.offset + 4, -static_cast<int32_t>(array.offset + 4) - 8);
      EXPECT_FALSE(buffer.valid(*spec, 0, end));

      // A count with a null offset fails; an empty array's offset is never
      // followed.
      buffer.put_u32(array.offset, 3);
      buffer.put_i32(array.offset + 4, 0);
      EXPECT_FALSE(buffer.valid(*spec, 0, end));
      buffer.put_u32(array.offset, 0);
      buffer.put_i32(array.offset + 4, 0x7FFFFFFF);
      EXPECT_TRUE(buffer.valid(*spec, 0, end));
    }
  }
}

TEST(StatusRecordTest, PointerArraysCheckEveryTarget) {
  for (const RecordSpec* spec : ALL_RECORDS) {
    for (const ArraySpec& array : spec->arrays) {
      if (!array.target) continue;
      const RecordSpec& target = *array.target;
      SCOPED_TRACE(std::string(spec->name) + " pointer array at " + std::to_string(array.offset));
      // The fixed part, a table of two offsets, then two empty targets.
      const uint32_t table = align_8(spec->fixed_size);
      const uint32_t first = align_8(table + 8);
      const uint32_t second = align_8(first + target.fixed_size);
      const uint32_t end = second + target.fixed_size;
      Buffer buffer(end);
      write_empty(buffer, *spec, 0);
      write_empty(buffer, target, first);
      write_empty(buffer, target, second);
      buffer.put_array(array.offset, 2, table);
      buffer.put_i32(table, static_cast<int32_t>(first - table));
      buffer.put_i32(table + 4, static_cast<int32_t>(second - (table + 4)));
      ASSERT_TRUE(buffer.valid(*spec, 0, end));

      EXPECT_FALSE(buffer.valid(*spec, 0, end - 1)) << "last target cut by one byte";

      buffer.put_u32(second + target.size_offset, target.fixed_size + 1);
      EXPECT_FALSE(buffer.valid(*spec, 0, end)) << "target's declared size beyond the buffer";
      buffer.put_u32(second + target.size_offset, target.fixed_size);

      // The target's own arrays are checked too.
      for (const ArraySpec& inner : target.arrays) {
        buffer.put_u32(second + inner.offset, 3);
        EXPECT_FALSE(buffer.valid(*spec, 0, end)) << "target array at " << inner.offset << " with a null offset";
        buffer.put_u32(second + inner.offset, 0);
      }
      ASSERT_TRUE(buffer.valid(*spec, 0, end));

      buffer.put_i32(table + 4, 0);
      EXPECT_FALSE(buffer.valid(*spec, 0, end)) << "null second element";

      // The table itself must lie inside the buffer.
      buffer.put_array(array.offset, 2, end - 4);
      EXPECT_FALSE(buffer.valid(*spec, 0, end));
      buffer.put_u32(array.offset, 3);
      buffer.put_i32(array.offset + 4, 0);
      EXPECT_FALSE(buffer.valid(*spec, 0, end)) << "count with a null offset";
      buffer.put_u32(array.offset, 0);
      EXPECT_TRUE(buffer.valid(*spec, 0, end)) << "empty table";
    }
  }
}

// A MountStates that lists nothing is complete with its 12 bytes.
TEST(StatusRecordTest, EmptyMountStatesIsTwelveBytes) {
  alignas(8) uint8_t bytes[12] = {12};
  EXPECT_TRUE(MountStates::is_valid(reinterpret_cast<const MountStates*>(bytes), {12, bytes}));
  EXPECT_FALSE(MountStates::is_valid(reinterpret_cast<const MountStates*>(bytes), {11, bytes}));
}

// A NetworkState listing one download: its record is 192 fixed bytes with
// its kind in the low byte of the first word and its size in the upper 24
// bits, the URL array at 104.
TEST(StatusRecordTest, ResourceRequestsNeedTheirFixedPartAndUrl) {
  constexpr uint32_t TABLE = 48;
  constexpr uint32_t REQUEST = 56;
  constexpr uint32_t URL = REQUEST + 192;
  constexpr uint32_t END = URL + 8;
  Buffer buffer(END);
  write_empty(buffer, NETWORK_STATE, 0);
  buffer.put_u32(0, END);
  buffer.put_array(36, 1, TABLE);
  buffer.put_i32(TABLE, REQUEST - TABLE);
  auto set_size = [&](uint32_t size) { buffer.put_u32(REQUEST, size << 8 | 1); };
  set_size(END - REQUEST);
  buffer.put_array(REQUEST + 104, 8, URL);
  ASSERT_TRUE(buffer.valid(NETWORK_STATE, 0, END));
  EXPECT_FALSE(buffer.valid(NETWORK_STATE, 0, END - 1)) << "cut by one byte";

  set_size(191);
  buffer.put_array(REQUEST + 104, 0, 0);
  EXPECT_FALSE(buffer.valid(NETWORK_STATE, 0, END)) << "declared size below the fixed part";
  set_size(END - REQUEST + 1);
  EXPECT_FALSE(buffer.valid(NETWORK_STATE, 0, END)) << "declared size beyond the bytes";
  set_size(192);
  EXPECT_TRUE(buffer.valid(NETWORK_STATE, 0, END)) << "no URL";

  buffer.put_array(REQUEST + 104, 8, URL);
  EXPECT_FALSE(buffer.valid(NETWORK_STATE, 0, END)) << "URL in the bytes but outside its record";
  set_size(END - REQUEST);
  buffer.put_array(REQUEST + 104, 9, URL);
  EXPECT_FALSE(buffer.valid(NETWORK_STATE, 0, END)) << "URL past the end";
  buffer.put_u32(REQUEST + 104, 8);
  buffer.put_i32(REQUEST + 108, 0);
  EXPECT_FALSE(buffer.valid(NETWORK_STATE, 0, END)) << "URL with a null offset";
  buffer.put_array(REQUEST + 104, 8, URL);
  ASSERT_TRUE(buffer.valid(NETWORK_STATE, 0, END));

  buffer.put_i32(TABLE, 0);
  EXPECT_FALSE(buffer.valid(NETWORK_STATE, 0, END)) << "null element";
  buffer.put_i32(TABLE, static_cast<int32_t>(END - 100 - TABLE));
  EXPECT_FALSE(buffer.valid(NETWORK_STATE, 0, END)) << "fixed part leaves the bytes";
}

}  // namespace
