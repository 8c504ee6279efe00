// The inode-change timer of the transfers manager: keeps the transfer set
// in step with the files that point at this machine's drafts.
//
// Every INODES_CHANGE adds its inodes to one sorted set and arms the timer
// for 100 ms when it waits for nothing; later changes in that window only
// add to the set. When the timer fires, one read-only transaction looks at
// each recorded inode in ascending order:
// - a file showing a draft of this machine that has no transfer gets one
//   (NOT_OPEN, named by the file's path); when the draft record is missing
//   or the path cannot be derived it gets none, and the draft is noted for
//   status (drafts_without_upload.h);
// - a transfer whose file now belongs to another drive takes that drive's
//   number instead of a second transfer being added;
// - an inode that left the tree (unlinked, no parent) is looked at only
//   while its drive's local patch still names it, past the patch's first
//   input.
// Then every transfer that is neither finished nor being replaced and whose
// blob no inode of its drive shows is marked unlinked, and what the
// pipeline keeps for it (presigned URLs, retry times, a pending freeze) is
// dropped; the cleanup of the next pass removes it. A run asks that only
// of the transfers whose answer may have changed since the last run (an
// inode that showed the blob changed, the record was stored, erased or
// moved to another drive, a status that was passed over changed), so that
// its cost follows the change rather than the number of pending
// transfers. When anything changed, a pipeline pass runs and
// TRANSFERS_CHANGE is announced.
//
// Nothing is written to the database. A timer dropped before it fired
// (the manager stopped) leaves the recorded inodes for the next run.
//
// Thread safety: main event loop only, like global::transfers.
#pragma once

#include <cstdint>

#include "abstract/base/array.h"

struct INodesChangeEvent;

// Installs the listener's work and the timer's run into the transfers
// manager's stages (install_upload_pipeline does it).
void install_inode_changes();

// Listener of INODES_CHANGE: records the inodes and arms the timer.
void on_inodes_did_change(const INodesChangeEvent* event);
// The timer's work (see above); true when it changed the transfer set.
bool handle_changed_inodes();
// How many transfers the runs have asked the tree about, since the start.
uint64_t unlinked_checks();
// The inodes recorded since the last run, ascending.
ConstArray<unsigned long long> changed_inodes();
