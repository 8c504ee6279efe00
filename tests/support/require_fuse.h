// Tests that mount a FUSE volume need /dev/fuse and root. The test
// machines and CI have both; on CI (CI=true) a test that cannot mount is a
// failure, since a skipped mount test there would hide a broken mount;
// elsewhere it is skipped.
//
// Thread safety: for the test's own thread.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#define VEMRAFS_REQUIRE_FUSE()                                                                 \
  do {                                                                                         \
    const char* missing = ::access("/dev/fuse", R_OK | W_OK) != 0 ? "/dev/fuse is not usable"  \
                          : geteuid() != 0                        ? "mounting needs root"      \
                                                                  : nullptr;                   \
    if (missing != nullptr) {                                                                  \
      const char* ci_value = getenv("CI");                                                     \
      if (ci_value && std::strcmp(ci_value, "true") == 0) FAIL() << missing << " (CI=true)";   \
      GTEST_SKIP() << missing;                                                                 \
    }                                                                                          \
  } while (0)
