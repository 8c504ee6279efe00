/*
 * Checks that model_result_to_string gives the exact name for sampled codes, and "UNKNOWN" for 29,
 * -1 and 1 << 30 cast straight from int.
 */
#include "abstract/model/model_result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ModelResult, Names) {
  const std::pair<int, const char*> cases[] = {
      {0, "SUCCESS"},          {8, "MISSING_ROOTS"}, {15, "PUT_INO_REF_FAILED"}, {26, "INVALID_PATCH"},
      {28, "READONLY"},        {29, "UNKNOWN"},      {-1, "UNKNOWN"},            {1 << 30, "UNKNOWN"},
  };
  for (auto [value, name] : cases) EXPECT_STREQ(model_result_to_string(ModelResult(value)), name) << value;
}

}  // namespace
