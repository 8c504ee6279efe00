// Tests that act as another user (switch a child to it, hand it a file)
// need root. The test machines run them as root; on CI (CI=true) a test
// that cannot is a failure, elsewhere it is skipped.
//
// Thread safety: for the test's own thread.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#define VEMRAFS_REQUIRE_ROOT()                                                               \
  do {                                                                                       \
    if (geteuid() != 0) {                                                                    \
      const char* ci_value = getenv("CI");                                                   \
      if (ci_value && std::strcmp(ci_value, "true") == 0) FAIL() << "needs root on CI";      \
      GTEST_SKIP() << "needs root to act as another user";                                   \
    }                                                                                        \
  } while (0)
