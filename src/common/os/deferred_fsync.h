// DeferredFsync: files whose bytes must reach the disk before the next
// database sync, instead of being synced where they were written.
//
// A cache file closed on the mount's small-file path used to be fsynced
// (data) and msynced (meta) before the close answered; with the daemon's
// database synced in the background (DbFlusher), the file only has to be on
// disk before the records that name it are. `defer` keeps a duplicate of
// the file's descriptor; `sync_all`, which the database flusher calls just
// before each database sync, fsyncs every kept descriptor and closes it.
//
// Deferral is off until `set_enabled(true)` (the daemon turns it on while
// its database flusher runs): callers ask `enabled()` and sync as before
// when it is off. At most MAX_PENDING descriptors are kept; `defer` returns
// false beyond that and the caller syncs the file itself.
//
// Thread safety: every function may be called from any thread; the set is
// guarded by a mutex of its own, which no fsync is made under (sync_all
// takes the set out first).
#pragma once

#include <cstddef>
#include <cstdint>

namespace DeferredFsync {

// How many descriptors wait at most between two database syncs. From
// HALF_FULL on, each defer calls the filling hook (the daemon's asks its
// flusher for an early sync), so that a burst of closes rarely finds the
// set full.
inline constexpr size_t MAX_PENDING = 512;
inline constexpr size_t HALF_FULL = MAX_PENDING / 2;

// The hook called (outside the set's mutex) by a defer that finds the set
// at least half full; null for none. Set before deferral is enabled.
void set_filling_hook(void (*hook)());

void set_enabled(bool enabled);
bool enabled();

// Keeps a duplicate of fd until the next sync_all. False (nothing kept)
// when deferral is off, the set is full or the duplicate fails; the caller
// then syncs the file itself. On success *round (when not null) names the
// sync_all that will take the descriptor; see synced.
bool defer(int fd, uint64_t* round = nullptr);

// Fsyncs and closes every kept descriptor. False when any fsync failed
// (each failure is logged). A file whose fsync failed is remembered
// (sync_failures.h): every later round that holds it fails too, although
// the kernel reports the error only once. Runs one at a time (a second
// caller waits for the first).
bool sync_all();

// Whether the sync_all named by round (from defer) has ended and every
// fsync it made succeeded: what was deferred in it is on the disk. A file
// closed after its bytes were deferred and untouched since needs no sync of
// its own then.
bool synced(uint64_t round);

// The number of descriptors kept now.
size_t pending();

// ---- Around a database sync ----------------------------------------------------

// The database sync comes right after a sync_all, and covers every commit
// made before it ends. A defer made after sync_all took the set would be
// synced only in the next round, while the records committed after it may
// reach the disk with this database sync: they would name bytes that are
// not on the disk. So from sync_all_before_records (a sync_all) until
// records_synced (called once that database sync ended, whatever its
// result) every defer is refused, and callers sync their files themselves
// meanwhile. The daemon's database flusher calls the two around each sync.
//
// Unless the database sync covers only a state pinned before sync_all took
// the set (state_pinned: a restore point, restore_point.h). After a power
// loss the database opens at that state, whatever later commits reached the
// disk, and every record in it was committed after its file was deferred,
// so before the pin: the set holds them all. A defer made meanwhile belongs
// to a later commit and joins the next round; nobody syncs on the request
// path.
bool sync_all_before_records(bool state_pinned);
void records_synced();

}  // namespace DeferredFsync
