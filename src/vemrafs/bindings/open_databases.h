// The drive databases that DriveDB instances of this process hold open, by
// the id of their data file.
//
// LMDB must not open one environment twice in one process: its locks
// belong to the process, so closing either handle drops the locks of the
// other, beside a daemon that shares the lock file. An instance claims the
// data file before it opens the environment and releases it after closing.
//
// Thread safety: process-wide and locked inside; worker threads load the
// module into environments of their own, whose instances share this table.
#pragma once

#include "common/os/file.h"

// True when no other holder had claimed id; it is then the caller's until
// release_database.
bool claim_database(OSFile::FileId id);
// REQUIRES: the caller claimed id.
void release_database(OSFile::FileId id);
