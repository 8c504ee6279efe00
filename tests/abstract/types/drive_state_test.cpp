#include "abstract/types/drive_state.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "abstract/model/subdrive_spec.h"
#include "abstract/types/record_builder.h"
#include "support/subdrive_spec_fixture.h"

namespace {

ConstArray<unsigned char> bytes_of(const DriveState* state) {
  return {DriveState::size_of(state), reinterpret_cast<const unsigned char*>(state)};
}

DriveState* empty_state(Allocator* a) {
  auto* state = static_cast<DriveState*>(a->alloc_zeroed(DriveState::FIXED_SIZE));
  DriveState::set_header(state, DriveState::FIXED_SIZE);
  return state;
}

// A state with a remote URI and the given attributes (keys ascending),
// laid out as the database lays it out.
DriveState* state_with(Allocator* a, const std::vector<std::pair<uint16_t, std::string>>& attributes,
                       uint64_t value_alignment = 4) {
  DriveState* state = empty_state(a);
  state->drive_number = 7;
  Array<char> uri = copy_array_into(a, &state, str("wss://drive.example/7"), 1);
  state->remote_uri.set(uri);
  Array<DriveState::Attribute> table =
      alloc_array_into<DriveState::Attribute>(a, &state, attributes.size(), 4);
  if (table.size) std::memset(static_cast<void*>(table.data), 0, table.size * sizeof(DriveState::Attribute));
  state->attributes.set(table);
  for (size_t i = 0; i < attributes.size(); ++i) {
    ConstArray<unsigned char> value{attributes[i].second.size(),
                                    reinterpret_cast<const unsigned char*>(attributes[i].second.data())};
    if (value_alignment == 1) copy_array_into(a, &state, str("x"), 1);  // so that 4 would differ
    Array<unsigned char> copy = copy_array_into(a, &state, value, value_alignment);
    state->attributes[i].key = attributes[i].first;
    state->attributes[i].value.set(copy);
  }
  return state;
}

std::string text(ConstArray<unsigned char> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data), bytes.size);
}

TEST(DriveState, MinimalRecordIsValid) {
  AllocatorFixed<512> a;
  DriveState* state = empty_state(&a);
  EXPECT_EQ(state->version, 3u);
  EXPECT_TRUE(DriveState::is_valid(state, bytes_of(state)));
  EXPECT_FALSE(DriveState::is_valid(state, {135, bytes_of(state).data}));
  // A declared size past the buffer fails although the fixed part fits.
  DriveState::set_size_of(state, 137);
  EXPECT_FALSE(DriveState::is_valid(state, {136, bytes_of(state).data}));
  EXPECT_EQ(DriveState::get_attribute(state, 1).size, 0u);
}

// Only remote_uri is bounded: the record comes from this machine's own
// database, and readers of the other parts rely on how it was written.
TEST(DriveState, ValidatorBoundsTheRemoteUri) {
  AllocatorFixed<512> a;
  DriveState* state = state_with(&a, {});
  ASSERT_TRUE(DriveState::is_valid(state, bytes_of(state)));
  state->remote_uri.size += 1;
  EXPECT_FALSE(DriveState::is_valid(state, bytes_of(state)));
  state->remote_uri.size -= 1;

  state->user.size = 1000;
  state->user.data.offset = 4;
  EXPECT_TRUE(DriveState::is_valid(state, bytes_of(state)));
}

TEST(DriveState, AttributeLookup) {
  AllocatorFixed<1024> a;
  DriveState* state = state_with(&a, {{1, std::string(11, 's')}, {4, "four"}, {9, ""}, {300, "big"}});
  ASSERT_TRUE(DriveState::is_valid(state, bytes_of(state)));
  EXPECT_EQ(text(DriveState::get_attribute(state, DriveState::ATTRIBUTE_SUBDRIVE_SPEC)), std::string(11, 's'));
  EXPECT_EQ(text(DriveState::get_attribute(state, 4)), "four");
  EXPECT_EQ(text(DriveState::get_attribute(state, 300)), "big");
  for (uint16_t absent : {0, 2, 5, 9, 301, 65535}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(DriveState::get_attribute(state, absent).size, 0u);
  }
}

// The sub-drive attribute read as a path set: only a value of at least 12
// bytes that is a valid path set over its own bytes.
TEST(DriveState, SubdriveSpecAttribute) {
  AllocatorFixed<1024> spec_memory;
  const SubdriveSpec* docs = make_subdrive_spec(&spec_memory, {"docs", "music/live"});
  const std::string whole(reinterpret_cast<const char*>(docs), docs->size);
  const SubdriveSpec* none = make_subdrive_spec(&spec_memory, {});
  const std::string empty(reinterpret_cast<const char*>(none), none->size);
  constexpr uint16_t KEY = DriveState::ATTRIBUTE_SUBDRIVE_SPEC;

  struct Case {
    const char* why;
    std::vector<std::pair<uint16_t, std::string>> attributes;
    uint64_t alignment;
    uint64_t entries;  // of the path set read; -1 for none
  };
  const Case cases[] = {
      {"a path set", {{KEY, whole}}, 4, 2},
      {"a path set without entries", {{KEY, empty}, {4, "four"}}, 4, 0},
      {"no attribute", {{4, "four"}}, 4, uint64_t(-1)},
      {"11 bytes", {{KEY, empty.substr(0, 11)}}, 4, uint64_t(-1)},
      // The record goes on behind the value, but the path set may only
      // reach its own bytes.
      {"cut short inside the record", {{KEY, whole.substr(0, whole.size() - 1)}, {4, whole}}, 4, uint64_t(-1)},
      {"an entry without its path",
       {{KEY, whole.substr(0, 12) + std::string(8, '\0') + whole.substr(20)}}, 4, uint64_t(-1)},
      {"not at a multiple of 4", {{KEY, whole}}, 1, uint64_t(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AllocatorFixed<2048> a;
    DriveState* state = state_with(&a, c.attributes, c.alignment);
    const SubdriveSpec* spec = DriveState::get_attribute<SubdriveSpec>(state, KEY);
    if (c.entries == uint64_t(-1)) {
      EXPECT_EQ(spec, nullptr);
      continue;
    }
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(static_cast<const void*>(spec), static_cast<const void*>(DriveState::get_attribute(state, KEY).data));
    EXPECT_EQ(spec->entries.size, c.entries);
  }
}

}  // namespace
