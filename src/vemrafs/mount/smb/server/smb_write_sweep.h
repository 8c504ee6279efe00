// Files written through the SMB2 server and then left quiet get their
// caching broken, so that clients flush the writes they still hold and
// the drive sees the data soon after the last write.
//
// Each write notes its file's node with the time; a one-second sweep on
// the daemon's main loop breaks every lease and oplock on the unnamed
// stream of each file quiet for SMB_WRITE_QUIET_MS, and expires lease and
// oplock breaks that were not acknowledged in time. Closing a writable
// open forgets the file: the close has already flushed.
//
// Thread safety: smb_note_write, smb_forget_write and the queries may be
// called from any thread (one mutex guards the map and is never held while
// breaking). smb_timers_start and smb_timers_stop run on the main loop's
// thread or while it is not running; a tick runs on the main loop, and
// start, stop and every tick are serialised by a second mutex.
#pragma once

#include <cstdint>

inline constexpr int64_t SMB_SWEEP_PERIOD_MS = 1000;
inline constexpr int64_t SMB_WRITE_QUIET_MS = 3000;

// The file was written (or a write answered pending): now is its last
// write.
void smb_note_write(uint64_t node);
// A writable open of the file closed.
void smb_forget_write(uint64_t node);
// Breaks all caching on the unnamed stream of every file whose last write
// is at least quiet_ms old, and forgets those files.
void smb_break_quiet_written_leases(int64_t quiet_ms);
uint64_t smb_pending_write_count();
void smb_reset_write_tracking();

// Starts the sweep (a second start while it runs does nothing) and stops
// it (nothing when it does not run).
void smb_timers_start();
void smb_timers_stop();
bool smb_timers_running();

// What the sweep runs on; tests shorten the times and replace the clock
// and the daemon's stop flag. Set while the sweep is stopped.
struct SmbSweepTuning {
  int64_t period_ms = SMB_SWEEP_PERIOD_MS;
  int64_t quiet_ms = SMB_WRITE_QUIET_MS;
  int64_t (*clock_ms)() = nullptr;  // steady milliseconds; null: the steady clock
  bool (*is_stopping)() = nullptr;  // null: the daemon's global::is_stopping
};
void smb_set_sweep_tuning(const SmbSweepTuning& tuning);
// Ticks that ran to the end (broke and re-armed), for tests.
uint64_t smb_sweep_ticks();
