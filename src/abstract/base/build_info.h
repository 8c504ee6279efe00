// Build information: the release's version text, the user agent sent to
// servers, and the target flags that tell shared code whether it runs in the
// daemon or inside the desktop addon.
//
// Thread safety: all functions may be called from any thread. The flag word
// is set once by the addon's initialisation before any other use.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"

namespace global {

// Bit value 1: log shipping takes its credentials from the environment and a
// commit counts blob references. Set by neither the daemon nor the addon.
constexpr uint32_t TARGET_FLAG_STANDALONE = 1;
// Bit value 2: running inside the desktop addon; a transaction that cannot
// begin is reported to the caller instead of ending the process.
constexpr uint32_t TARGET_FLAG_ADDON = 2;

// "v1.2.44" for this release.
ConstArray<char> get_version();
// The source revision the build was made from: the short commit hash, or
// "0000000" when the tree was not a git checkout.
ConstArray<char> get_revision();
// "VemraFS/<version>-<revision> (<platform>)".
ConstArray<char> get_user_agent();
uint32_t get_target_flags();
// ORs flags into the word; bits are never cleared.
void set_target_flags(uint32_t flags);

}  // namespace global
