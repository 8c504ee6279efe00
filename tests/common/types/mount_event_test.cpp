#include "common/types/mount_event.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Stored event streams are decoded with these numbers; a name that moves by
// one slot would mislabel every later event.
TEST(MountEventTest, TypeNamesFollowTheStoredNumbering) {
  // Number 12 is a gap inside the table and reads like an unknown type. Closing it would shift
  // every later name.
  const std::pair<int, const char*> cases[] = {
      {0, "-"},            {1, "lookup"},        {2, "getattr"},       {3, "setattr"},
      {4, "mkdir"},        {5, "unlink"},        {6, "rename"},        {7, "open"},
      {8, "read"},         {9, "write"},         {10, "flush"},        {11, "release"},
      {12, "???"},         {13, "fsync"},        {14, "opendir"},      {15, "readdir"},
      {16, "releasedir"},  {17, "fsyncdir"},     {18, "statfs"},       {19, "setxattr"},
      {20, "getxattr"},    {21, "listxattr"},    {22, "removexattr"},  {23, "create"},
      {24, "getxtimes"},   {25, "readlink"},     {26, "setvolname"},   {27, "forget"},
      {28, "truncate"},    {29, "reply"},        {30, "reply_xtimes"}, {31, "reply_entry"},
      {32, "reply_create"}, {33, "reply_attr"},  {34, "reply_open"},   {35, "reply_write"},
      {36, "reply_buf"},   {37, "reply_data"},   {38, "reply_statfs"}, {39, "reply_xattr"},
  };
  for (const auto& [type, name] : cases) {
    // Wrapping in std::string compares the text; two char pointers would compare addresses.
    EXPECT_EQ(std::string(MountEvent::type_name(static_cast<uint8_t>(type))), name) << "type " << type;
  }
}

TEST(MountEventTest, UnknownTypesReadAsQuestionMarks) {
  // 40 is the first number past the table, 128 the first with the top bit set, and 255 the largest
  // a uint8_t holds.
  for (int type : {40, 41, 128, 254, 255}) {
    EXPECT_EQ(std::string(MountEvent::type_name(static_cast<uint8_t>(type))), "???") << "type " << type;
  }
}

}  // namespace
