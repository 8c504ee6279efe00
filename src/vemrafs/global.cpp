/*
 * Defines the daemon's shared variables and answers from them whether a blob can be read, which
 * drive holds it and which connection serves it. A readability check consults the memory of recent
 * failures before it looks for a connection, then branches on draft or committed blob. Drive
 * lookups combine drive_connections with the drive records read through the caller's transaction.
 * Stopping takes two steps: stop posts a handler, and that handler, on the main loop, sets
 * should_quit, runs the hook and ends the loop.
 */
#include "vemrafs/global.h"

#include <chrono>
#include <string_view>

#include <asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "abstract/base/build_info.h"
#include "abstract/model/object_relations.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/patch_packed.h"
#include "common/db/drive_db_delegate.h"
#include "common/file_io/file_io.h"
#include "common/io_context.h"
#include "common/os/machine.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/drive/drive_timer.h"

namespace global {
namespace {

std::string read_machine_name() {
  Allocator allocator;
  // Copied into a string of its own, because memory from the allocator ends with this function.
  return std::string(to_string_view(get_machine_name(&allocator)));
}

int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DriveDB* db = nullptr;
std::unique_ptr<TokenOnHeap> access_token;
RunFlags run_flags = RUN_FLAGS_DEFAULT;
const std::vector<std::string> test_subdrive_paths = {"shared/subpath"};
std::string machine_description = read_machine_name();
std::string user_agent(to_string_view(get_user_agent()));
int64_t time_started = wall_clock_ms();
std::map<uint32_t, DriveConnection*> drive_connections;
TransferMap transfers;
MountEventStreamWriter mount_event_stream;
UnreadableBlobMap unreadable_blobs;
std::mutex unreadable_blobs_mutex;
std::atomic<bool> should_quit{false};
uint64_t own_pid = 0;
// global.h only forward-declares DriveTimer, and unique_ptr needs the full type to destroy it, so
// drive_timer.h must stay included here.
std::unique_ptr<DriveTimer> drive_db_cleanup_timer;
std::unique_ptr<DriveTimer> pid_validation_timer;
std::unique_ptr<DriveTimer> heap_release_timer;

int64_t unreadable_blobs_clock_default() { return wall_clock_ms(); }

// ---- Blob readability --------------------------------------------------------

void unreadable_blob_record(const BlobId& blob) {
  int64_t now = unreadable_blobs_clock();
  std::lock_guard<std::mutex> lock(unreadable_blobs_mutex);
  unreadable_blobs[blob] = now;
}

bool unreadable_blob_recent(const BlobId& blob) {
  std::lock_guard<std::mutex> lock(unreadable_blobs_mutex);
  auto found = unreadable_blobs.find(blob);
  if (found == unreadable_blobs.end()) return false;
  // A blob recorded at 100000 is still recent at 129999 (age 29999); at 130000 the age is 30000,
  // so the entry is erased and the next check tries the blob afresh.
  if (unreadable_blobs_clock() - found->second < UNREADABLE_BLOB_MEMORY_MS) return true;
  unreadable_blobs.erase(found);
  return false;
}

namespace {

// True when the blob's cache file exists and no byte of it is missing.
bool cache_holds_every_byte(const BlobId& blob) {
  CacheFileRef ref;
  if (FileIO::open_if_exists(FileIO::NO_LOCK, blob, &ref) != FileIOResult::SUCCESS) return false;
  CacheFileLock lock = FileIO::acquire(ref);
  Allocator allocator;
  DynamicArray<MissingRange> missing(&allocator);
  FileIO::identify_missing_ranges(&missing, ref, lock, 0, FileIO::get_file_size(lock));
  // The lock goes back before the reference, since unref is told that no lock is held.
  FileIO::release(&lock);
  FileIO::unref(&ref, FileIO::NO_LOCK);
  return missing.size == 0;
}

// A draft another machine is writing can be read through the server only
// while that machine is connected to upload the chunks asked of it.
bool draft_is_readable(DriveDB::Txn txn, const BlobId& blob, const DriveConnection* connection, bool online) {
  Allocator allocator;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, &allocator);
  if (draft == nullptr) return false;
  if (BlobDraft::is_local(draft)) return true;
  if (!(BlobDraft::flags_of(draft) & (BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED))) return false;
  // online is tested first because connection may be null; blob_is_readable sets online only for a
  // connection that exists.
  return online && connection->peer_is_connected(blob.hash);
}

}  // namespace

bool blob_is_readable(DriveDB::Txn txn, uint32_t drive, const BlobId& blob) {
  if (BlobId::equal(blob, BLOB_NONE)) return true;
  // Comes before the connection lookup, so a recent failure wins even when the drive is online or
  // the cache is complete.
  if (unreadable_blob_recent(blob)) return false;
  const DriveConnection* connection = get_drive_connection_for_remote_uri(txn, drive);
  bool online = connection != nullptr && connection->is_online();
  if (BlobId::is_draft(blob)) return draft_is_readable(txn, blob, connection, online);
  return online || cache_holds_every_byte(blob);
}

// ---- Drives and connections ------------------------------------------------

namespace {

// True when an operation of the drive's local patch gives a file the blob.
bool local_patch_sets_blob(const DriveState* drive, const BlobId& blob) {
  const PatchPacked* patch = drive->local_patch.get();
  if (patch == nullptr || !PatchPacked::is_v1(patch)) return false;
  for (const PatchPackedOp& op : patch->operations.get()) {
    if ((op.flags & PatchPackedOp::FLAG_BLOB) && BlobId::equal(op.blob.read_after(), blob)) return true;
  }
  return false;
}

bool drive_holds_blob(const IModelDelegate& delegate, const DriveState* drive, const BlobId& blob) {
  return local_patch_sets_blob(drive, blob) || ObjectRelations::is_descendant(delegate, drive->local_head, blob);
}

}  // namespace

uint32_t get_drive_number_for_blob(DriveDB::Txn txn, const BlobId& blob) {
  Allocator allocator;
  ConstArray<const DriveState*> drives;
  if (!DriveDB::lookup_all_drives(txn, &allocator, &drives)) {
    spdlog::critical("DriveDB::lookup_all_drives() failed");
    return 0;
  }
  DriveDBDelegate delegate(txn);
  // A drive that is connected can fetch what it holds, so it serves first.
  for (const auto& [number, connection] : drive_connections) {
    for (const DriveState* drive : drives) {
      if (drive->drive_number != number) continue;
      if (drive_holds_blob(delegate, drive, blob)) return number;
      break;
    }
  }
  // Reached when no connected drive holds the blob. With connections for drives 2 and 5 and the
  // blob in drives 1 and 5, the first pass already returned 5; had only drive 1 held it, this pass
  // would return 1.
  for (const DriveState* drive : drives) {
    if (drive_holds_blob(delegate, drive, blob)) return drive->drive_number;
  }
  return 0;
}

DriveConnection* get_drive_connection_for_drive(uint32_t drive) {
  auto found = drive_connections.find(drive);
  return found == drive_connections.end() ? nullptr : found->second;
}

DriveConnection* get_drive_connection_for_remote_uri(DriveDB::Txn txn, uint32_t drive) {
  if (DriveConnection* own = get_drive_connection_for_drive(drive)) return own;
  Allocator allocator;
  const DriveState* state = DriveDB::lookup_drive(txn, drive, &allocator);
  // An empty remote URI names no server, so it must not be compared with those of the connections.
  if (state == nullptr || state->remote_uri.size == 0) return nullptr;
  ConstArray<char> remote_uri = state->remote_uri.get();
  for (const auto& [number, connection] : drive_connections) {
    if (connection->fetch_state(&allocator)->remote_uri.get() == remote_uri) return connection;
  }
  return nullptr;
}

DriveConnection* get_drive_connection_for_blob(DriveDB::Txn txn, const BlobId& blob) {
  uint32_t drive = get_drive_number_for_blob(txn, blob);
  // Null also when the holding drive has no connection of its own: one to the same remote URI is
  // not used in its place.
  return drive == 0 ? nullptr : get_drive_connection_for_drive(drive);
}

// ---- Stopping the daemon ---------------------------------------------------

namespace {

// Set by the first stop request, so that a burst of them (signals, the
// stop command, the process-id check) posts the handler once.
std::atomic<bool> stop_posted{false};
StopHook stop_hook = nullptr;

void run_stop_handler() {
  // Set before the hook runs, so is_stopping is already true inside the hook.
  if (should_quit.exchange(true)) return;
  if (stop_hook != nullptr) stop_hook();
  // Comes last, so that the hook does its work before the loop is told to end.
  context.stop();
}

}  // namespace

void stop() {
  // Kept apart from should_quit: between this call and the handler's run, further stops are
  // dropped while is_stopping is still false.
  if (stop_posted.exchange(true)) return;
  io_context_post(run_stop_handler);
}

bool is_stopping() { return should_quit.load(); }

void set_stop_hook(StopHook hook) { stop_hook = hook; }

void reset_stop() {
  // Resets the two flags and nothing else: stop_hook stays installed, and a stopped asio context
  // needs its own restart before it runs again.
  should_quit = false;
  stop_posted = false;
}

}  // namespace global
