// Times as the commands print them for a person.
//
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <string>

// Wall-clock ms since the epoch as local "YYYY-MM-DD HH:MM:SS"; "?" when
// the time cannot be broken down.
std::string local_time_text(int64_t ms);
// The same time formatted with strftime's format; at most 31 characters
// (longer results give ""), "?" when the time cannot be broken down.
std::string local_time_text(int64_t ms, const char* format);
