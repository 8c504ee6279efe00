// The per-user folders where small programs of vemrafs keep their state and
// settings: the Finder extension's library keeps its log under the state
// folder and its remembered mount paths under the config folder.
//
//   home     os_home_directory() (common/os/home_directory.h)
//   state    $XDG_STATE_HOME when it is an absolute path, else
//            <home>/.local/state
//   config   $XDG_CONFIG_HOME when it is an absolute path, else
//            <home>/.config
//
// Each is the empty string when it cannot be found (no home).
//
// Thread safety: reads the environment, which nobody may change meanwhile;
// otherwise reentrant.
#pragma once

#include <string>

std::string os_user_state_directory();
std::string os_user_config_directory();

// Makes path and every missing folder above it, each new one with mode
// 0700 (folders that exist keep their mode). Returns 0, or the errno of the
// step that failed (ENOTDIR when something else is in the way).
int os_make_private_directories(const std::string& path);
