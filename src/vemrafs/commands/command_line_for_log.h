// The text of a command line for log lines, with its secrets hidden.
//
// Remote callers send whole command lines; the daemon logs what it runs. The
// two values after "--token" and the one after "--seed" become "<redacted>",
// so no token or machine seed reaches a log file.
//
// Thread safety: a pure function.
#pragma once

#include <string>

#include "abstract/base/array.h"

// The words joined by single spaces, secrets replaced.
std::string command_line_for_log(ConstArray<ConstArray<char>> words);
