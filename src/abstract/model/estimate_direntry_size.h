// EstimateDirentrySize: how a directory listing is cut to a byte budget.
// The inode view sums the estimates of the entries it lists and stops once
// the sum reaches the caller's budget. Callers that want every entry pass a
// budget of 1 and an estimator that answers 0.
//
// Thread safety: as the implementation.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"

class EstimateDirentrySize {
 public:
  // Bytes one entry of that name takes in the caller's listing buffer.
  virtual uint64_t estimate_direntry_size(ConstArray<char> name) = 0;

 protected:
  ~EstimateDirentrySize() = default;
};

// Every entry costs nothing: with a budget of 1 the listing is never cut.
class EveryEntryCostsNothing final : public EstimateDirentrySize {
 public:
  uint64_t estimate_direntry_size(ConstArray<char>) override { return 0; }
};
