// What connections report to the server's hooks: trace lines of handlers
// and refusals of requests. The server start installs the hooks that turn
// them into log lines; an empty hook costs nothing and nothing is formatted
// for it.
//
// Thread safety: records are plain values; a hook is called on the
// connection's own thread, one report at a time per connection.
#pragma once

#include <cstdint>
#include <functional>

#include "abstract/base/array.h"

// Extra fields some trace lines carry (create and set-info decisions).
struct SmbTraceDetail {
  uint32_t access = 0;
  uint32_t share = 0;
  uint32_t opts = 0;
  uint32_t disp = 0;
};

// A request the create or set-info handler refused, with what it clashed
// with.
struct SmbRefusalReport {
  uint64_t conn = 0;
  ConstArray<char> why;
  uint16_t cmd = 0;
  uint32_t status = 0;
  uint64_t node = 0;
  uint64_t holder = 0;
  ConstArray<char> name;
};

// (label, command, value, detail). The label is valid during the call only.
using SmbTraceHook = std::function<void(ConstArray<char>, uint16_t, uint64_t, const SmbTraceDetail&)>;
using SmbRefusalHook = std::function<void(const SmbRefusalReport&)>;
