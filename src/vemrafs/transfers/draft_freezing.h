// Freezing uploaded drafts and cleaning the transfer set.
//
// Freezing: the pipeline pass queues a local draft once every chunk is
// uploaded and no writer holds its file (uploader.h); 3 s later the freeze
// timer stores the draft with FLAG_FROZEN, after flushing its cache file,
// unless a writer holds the file then (the entry waits for the next run).
// Just before freezing, the entry is checked again: every chunk of the
// transfer must still be UPLOAD_DONE and the cache file's write count the
// one seen when the entry was queued; otherwise the entry is dropped (a
// write whose change event has not been handled yet would otherwise
// freeze the old chunk hashes), and the pass queues the draft again once
// its new chunks are up.
//
// Cleanup (from the pass at most once a CLEANUP_WALK_INTERVAL_MS, and
// 20.5 s after the last change of the set): finished transfers that no
// tree of their drive references are removed 20 s after they finished; a
// transfer with 10 or more hash failures is parked for good; unlinked
// transfers are removed; parked transfers below that count are taken up
// again (SYNCED). The cleanup walks the whole set; a burst of small files
// runs a hundred passes a second over a set of thousands, so the passes
// between two walks skip it (what it finds can wait that long), except the
// pass after an inode-change run that marked transfers unlinked.
//
// Thread safety: main event loop only.
#pragma once

#include "common/db/drive_db.h"

// Age after which a finished transfer may leave the set.
inline constexpr int64_t FINISHED_TRANSFER_KEEP_MS = 20000;
// Least time between two cleanups run by passes (uploader_clock); a clock
// that went back runs one at once.
inline constexpr int64_t CLEANUP_WALK_INTERVAL_MS = 1000;

// Installs the freeze run and the cleanup into the transfers manager's
// stages (install_upload_pipeline does it).
void install_draft_freezing();

// The freeze timer's work: freezes the due drafts (see above).
void freeze_due_drafts();
// One cleanup of the set in txn; true when it changed the set.
bool cleanup_transfers_set(DriveDB::Txn txn);
// The pass's cleanup: cleanup_transfers_set when the last one a pass ran
// is CLEANUP_WALK_INTERVAL_MS old or more (or none ran since the install);
// false without a walk otherwise.
bool cleanup_transfers_set_if_due(DriveDB::Txn txn);
// Makes the next pass walk whatever the time: the inode-change run that
// marked transfers unlinked starts a pass that removes them.
void cleanup_walk_at_next_pass();
