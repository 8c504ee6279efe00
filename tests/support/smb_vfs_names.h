// Names as the test file systems take them from the SMB file-system
// interface. Thread safety: pure functions.
#pragma once

#include "abstract/base/array.h"

// One path component: not empty, ".", "..", nor holding '/' or a zero byte.
inline bool smb_vfs_is_component(ConstArray<char> name) {
  if (name.empty() || name == str(".") || name == str("..")) return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}
