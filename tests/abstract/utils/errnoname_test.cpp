#include "abstract/utils/errnoname.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(ErrnoName, NamesHostValues) {
  EXPECT_STREQ(errnoname(ENOENT), "ENOENT");
  EXPECT_STREQ(errnoname(EAGAIN), "EAGAIN");
  EXPECT_STREQ(errnoname(ENAMETOOLONG), "ENAMETOOLONG");
  EXPECT_STREQ(errnoname(EOWNERDEAD), "EOWNERDEAD");
  EXPECT_EQ(errnoname(0), nullptr);
  EXPECT_EQ(errnoname(-1), nullptr);
  EXPECT_EQ(errnoname(100000), nullptr);
}

#if defined(__GLIBC__)
// The C library's own table is an independent oracle for the host's
// numbering. Aliases share a value; the list keeps its earlier name.
TEST(ErrnoName, AgreesWithCLibraryNames) {
  int named = 0;
  for (int e = 1; e < 200; ++e) {
    const char* name = errnoname(e);
    if (!name) continue;
    ++named;
    const char* expected = strerrorname_np(e);
    ASSERT_NE(expected, nullptr) << name;
    bool alias = std::string(name) == "ENOTSUP" && std::string(expected) == "EOPNOTSUPP";
    EXPECT_TRUE(alias || std::string(name) == expected) << e << " " << name << " " << expected;
  }
  // Most of the list exists on every POSIX host.
  EXPECT_GT(named, 80);
}
#endif

}  // namespace
