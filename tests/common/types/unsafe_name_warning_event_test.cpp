// The unsafe-name warning record as its builder lays it out: the texts
// back to back after the 32-byte fixed part, each offset counted from its
// own field, an empty text with offset 0, and the size covering them all.

#include "common/types/unsafe_name_warning_event.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

int32_t offset_at(const UnsafeNameWarningEvent* event, size_t at) {
  int32_t offset;
  std::memcpy(&offset, reinterpret_cast<const unsigned char*>(event) + at, sizeof offset);
  return offset;
}

TEST(UnsafeNameWarningEventTest, TheBuilderLaysTheTextsOutBackToBack) {
  AllocatorFixed<256> allocator;
  const UnsafeNameWarningEvent* event =
      UnsafeNameWarningEvent::build(&allocator, 7, str("create"), str("a:b"), str("x^{3a}y/z"));
  ASSERT_TRUE(UnsafeNameWarningEvent::is_valid(event, {event->record_size, reinterpret_cast<const unsigned char*>(event)}));
  EXPECT_EQ(event->record_size, 32u + 6 + 3 + 9);
  EXPECT_EQ(event->drive_number, 7u);
  EXPECT_EQ(offset_at(event, 12), 20) << "op starts right after the fixed part";
  EXPECT_EQ(offset_at(event, 20), 32 - 20 + 6);
  EXPECT_EQ(offset_at(event, 28), 32 - 28 + 9);
  std::string texts(reinterpret_cast<const char*>(event) + 32, event->record_size - 32);
  EXPECT_EQ(texts, "createa:bx^{3a}y/z");
  EXPECT_EQ(to_string_view(event->texts[UnsafeNameWarningEvent::BASENAME].get()), "a:b");

  const UnsafeNameWarningEvent* at_root = UnsafeNameWarningEvent::build(&allocator, 1, str("mkdir"), str("p:q"), {});
  EXPECT_EQ(at_root->record_size, 32u + 5 + 3);
  EXPECT_EQ(at_root->texts[UnsafeNameWarningEvent::PARENT_PATH].size, 0u);
  EXPECT_EQ(offset_at(at_root, 28), 0) << "an empty text has no offset";
  EXPECT_TRUE(UnsafeNameWarningEvent::is_valid(at_root, {at_root->record_size,
                                                         reinterpret_cast<const unsigned char*>(at_root)}));
}

}  // namespace
