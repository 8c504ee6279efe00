// The home directory of the user running the process: where per-user files
// (logs, state) go when nothing more specific is set.
//
// Thread safety: reentrant; reads the environment, which nobody may change
// meanwhile.
#pragma once

#include <string>

// HOME when it is set and not empty, else the home directory of the
// effective user in the password database; empty when there is neither.
std::string os_home_directory();
