// What the daemon may learn about another process before it signals it: its
// executable, its user and the files it holds open. A process id stored by
// a daemon that crashed may since belong to any program.
//
// All answers come from the system's process table (/proc) at the time of
// the call; the process may change or end right after.
//
// Thread safety: reentrant.
#pragma once

#include <cstdint>
#include <string>

// The path of the process's executable. False when it cannot be read (no
// such process, or not ours to inspect).
bool process_executable_path(uint64_t pid, std::string* path);

// True when every user id of the process (real, effective, saved, file
// system) is the calling process's effective user.
bool process_runs_as_current_user(uint64_t pid);

// True when the process holds the file at path open (compared by device
// and inode, so links and other spellings of the path count).
bool process_has_file_open(uint64_t pid, const std::string& path);

// This process's id and its effective user.
uint64_t current_process_id();
uint32_t current_user_id();

// Asks the process to terminate (the system's termination signal) without
// waiting for it. False when the signal could not be sent.
bool terminate_process(uint64_t pid);
