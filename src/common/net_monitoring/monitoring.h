// The identity of this run as the log service sees it: the session id of
// the run and the user id. Log shipping sets both when it starts; the
// crash report and the trace export read them.
//
// Thread safety: written once, while log shipping starts and before any
// crash report can read them; read without a lock afterwards.
#pragma once

#include <string>

struct Monitoring {
  // 36 characters, lower-case hexadecimal in the 8-4-4-4-12 grouping;
  // empty until log shipping starts.
  static std::string app_session_id;
  // The user id log shipping was started with; empty until then.
  static std::string user_id;
};
