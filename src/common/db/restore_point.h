// RestorePoint: the newest state of an LMDB database known to be whole on
// the disk, recorded beside its data file, so that a power loss or a
// kernel crash between two syncs never leaves a database that does not
// open.
//
// The daemon commits with MDB_NOSYNC and syncs about once a second
// (DbFlusher). Every commit writes a meta page naming its trees, and the
// kernel writes dirty pages back in any order: after a power loss the data
// file may hold a meta page whose pages never reached the disk, or pages of
// the last synced state overwritten by a later commit that reused them.
//
// The keeper (the daemon) keeps the last synced state recoverable:
//   - Before each sync it pins the newest committed state with a read
//     transaction (LMDB reuses no page a reader may still read) and reads
//     that state's meta page and its two tree roots.
//   - Once the sync is done it records the state in the side file
//     "<data file>-restore" (the meta page's head bytes, checksums of the
//     two roots, the data file's identity and the boot id), syncs it, and
//     only then lets go of the state recorded before.
// So while a record is the newest on the disk, every page of its state is
// on the disk and none of them is written again.
//
// Every opener checks the record before LMDB opens the file, unless a
// keeper keeps it (check_before_open):
//   - no record, a stopped keeper, a record of another file: nothing to do.
//     The record names the file by its inode number and birth time, which
//     a restart keeps (same_file_after_restart); where the file system
//     records no birth time and the device or inode differs, the file's
//     meta pages and the recorded roots decide, as below;
//   - a keeper that died in this boot: the kernel still holds every page it
//     committed; the data file is synced and the record marked stopped;
//   - a keeper that died before a restart of the system: when the newest
//     meta page is the recorded one, nothing was lost; otherwise the
//     recorded meta page is written back over both meta pages and the
//     database opens at the recorded state (what was committed after it is
//     free space again). When the recorded roots are not what the file
//     holds, the file was damaged beyond what a power loss does: the open
//     is refused and the file left exactly as it is, for inspection.
//
// The side file holds two slots, written in turn, each with a checksum of
// its own: a torn write leaves the slot before it.
//
// The layout of LMDB's meta page read here is liblmdb 0.9's on a 64-bit
// machine; the keeper checks it against LMDB's own figures for every state
// it records and keeps no restore points when they differ.
//
// Thread safety: check_before_open may run on any thread. A Keeper is
// started and stopped by its owner; pin and record are called by one
// thread at a time (the flusher's); growth_since_record and
// freed_since_record from any thread.
#pragma once

#include <lmdb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "abstract/types/hash.h"
#include "common/os/file_identity.h"
#include "common/os/path.h"

namespace RestorePoint {

inline constexpr char FILE_SUFFIX[] = "-restore";
inline constexpr uint64_t SLOT_SIZE = 512;

// The head of an LMDB meta page: the page header and the meta record.
inline constexpr uint64_t META_HEAD_BYTES = 152;

// The file grows while a state is pinned (pages freed since cannot be
// reused); after this much growth the keeper asks for a sync at once.
inline constexpr uint64_t EARLY_SYNC_GROWTH_BYTES = 32ull << 20;

// The pages freed since the recorded state are garbage until the next
// record: LMDB takes fresh pages at the end of the file instead, and the
// file never shrinks. A burst of commits (an rm -rf of many files) frees
// pages far faster than a sync brings a state to the disk, so the flusher
// asks for a sync once this much was freed, and holds new writers back
// from FREED_LIMIT_BYTES until the next record (db_flusher.h). The file
// then holds at most about twice the limit beyond its live pages: the
// garbage of the current record and the reusable pages of the one before.
inline constexpr uint64_t EARLY_SYNC_FREED_BYTES = 16ull << 20;
inline constexpr uint64_t FREED_LIMIT_BYTES = 32ull << 20;

enum class KeeperState : uint32_t { RUNNING = 1, STOPPED = 2 };

// One slot of the side file, as read back.
struct Record {
  KeeperState state = KeeperState::STOPPED;
  uint64_t sequence = 0;  // the newer valid slot wins
  uint64_t txn_id = 0;
  uint32_t page_size = 0;
  FileIdentity data_file;
  std::string boot_id;
  uint8_t meta[META_HEAD_BYTES] = {};
  Hash free_root{};  // checksums of the two roots' pages; zero for an empty tree
  Hash main_root{};
};

// What check_before_open found.
enum class Check {
  NO_RECORD,       // no side file, or no valid slot in it
  KEPT,            // a keeper holds the database now
  STOPPED,         // the keeper stopped (or a check settled it before)
  OTHER_FILE,      // the record speaks of another data file
  SETTLED,         // the keeper died in this boot; the data file is synced now
  INTACT,          // the keeper died before a restart; nothing was lost
  RESTORED,        // ... and the recorded state was written back
  REFUSED,         // the recorded state is damaged: open nothing, touch nothing
  FAILED,          // the check could not be made (a read or write failed)
};

const char* check_name(Check check);

// The side file's path for a data file, in the allocator-free form.
std::string side_path(OSPath data_path);

// Checks the record of the data file at data_path before it is opened
// (see above). Open the database unless the result is REFUSED or FAILED.
Check check_before_open(OSPath data_path);

// Reads the newest valid slot of the side file; false when there is none.
bool read_record(const std::string& side_file, Record* record);

// Makes every valid slot of the side file name another data file: a test
// that copies a data file to model what a disk held keeps its record.
bool retarget_for_testing(const std::string& side_file, const FileIdentity& data_file);

// The boot id the records are made and checked with: the kernel's, unless
// a test set one (empty restores the kernel's).
void set_boot_id_for_testing(const std::string& boot_id);

// A test can keep restore points without pinning their states, to show
// what the pin is for.
struct KeeperTestOptions {
  bool pin = true;
};

class Keeper {
 public:
  using TestOptions = KeeperTestOptions;

  Keeper(MDB_env* env, OSPath data_path) : Keeper(env, data_path, KeeperTestOptions{}) {}
  Keeper(MDB_env* env, OSPath data_path, KeeperTestOptions options);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Takes the keeper's lock on the side file, syncs the data file and
  // records its state; from then on the keeper is active. False when
  // restore points cannot be kept (logged): pin then answers 0 and the
  // syncs run without them. Another thread may call pin and record
  // meanwhile (they do nothing while the keeper is not active).
  // REQUIRES: the calling thread holds no read-write transaction.
  bool start();

  // Before a sync: pins the newest committed state and reads what its
  // record needs. Its transaction id, or 0 (logged) when it could not.
  // Takes LMDB's writer lock for a moment.
  // REQUIRES: the calling thread holds no read-write transaction.
  uint64_t pin();

  // Once the sync that followed pin succeeded: records the pinned state
  // and lets go of the one recorded before. False when the record could
  // not be written.
  bool record();

  // Stops keeping: with all_synced (the last sync covered everything
  // committed) syncs the data file and marks the record stopped; then lets
  // go of the pins and the lock.
  void stop(bool all_synced);

  bool active() const { return active_.load(); }

  // How many bytes the data file's pages grew by since the last record.
  uint64_t growth_since_record() const;

  // How many bytes of pages the commits since the last record freed: LMDB
  // reuses none of them while that state is pinned. Reads only the free
  // list's entries of the commits it has not counted yet.
  uint64_t freed_since_record();

 private:
  struct Pinned {
    MDB_txn* txn = nullptr;
    Record record;
    uint64_t last_page = 0;
  };

  uint64_t pin_now();
  bool record_now();
  void release(Pinned* pinned);

  MDB_env* env_;
  std::string data_path_;
  std::string side_path_;
  TestOptions options_;
  int side_fd_ = -1;
  int data_fd_ = -1;
  uint32_t page_size_ = 0;
  FileIdentity identity_;
  std::atomic<bool> active_{false};
  uint64_t sequence_ = 0;
  Pinned pending_;
  Pinned recorded_;
  std::atomic<uint64_t> recorded_last_page_{0};
  std::atomic<uint64_t> recorded_txn_{0};
  // The running count of freed_since_record: the pages freed by the
  // commits after counted_from_ up to counted_to_.
  std::mutex freed_mutex_;
  uint64_t counted_from_ = 0;
  uint64_t counted_to_ = 0;
  uint64_t freed_pages_ = 0;
};

}  // namespace RestorePoint
