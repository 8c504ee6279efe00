/*
 * Walks the files of the writable drives and either counts those lacking a content fingerprint or
 * computes and stores the missing ones. Both sub-commands share recurse_node, which hands the
 * nodes of a drive to a visitor member function. The check visitor fills two counters, while the
 * compute visitor runs on a worker thread and gathers records in results_. compute_finish, posted
 * by that worker to the main loop, joins the thread before it touches the results and then writes
 * them in one transaction. As a drive can change between walk and write, a record is stored only
 * if the file still has the blob it was computed from.
 */
#include "vemrafs/commands/command_fingerprint.h"

#include <cstdio>
#include <mutex>
#include <string_view>

#include "abstract/model/estimate_direntry_size.h"
#include "abstract/model/local_head.h"
#include "abstract/model/patch_builder.h"
#include "abstract/types/blob_fingerprint.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/machine_id.h"
#include "abstract/types/object.h"
#include "abstract/types/path.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/txn_draft_lookup.h"
#include "common/event_emitter_inodes_change.h"
#include "common/io_context.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"

namespace {

const bool fingerprint_registered = CommandDef::define<CommandFingerprint>("fingerprint");

// Made at start-up, so that the daemon's log file sink reaches it.
std::shared_ptr<spdlog::logger> fingerprint_logger = create_logger("fingerprint");

const ConstArray<char> FINGERPRINT_XATTR = str(Object::XATTR_DEV_VEMRAFS_FINGERPRINT);

// The compute workers still running, for the daemon's teardown.
std::mutex running_mutex;
// Holds borrowed pointers, guarded by running_mutex. execute_compute adds a command, and either
// compute_finish erases it or stop_running_workers takes the whole list.
std::vector<CommandFingerprint*> running;

// A file that takes part: a file node, synchronised, with a blob.
bool is_counted_file(const DeriveAttributes& attributes) {
  return attributes.type == Object::TYPE_FILE_NODE && !attributes.nosync &&
         !BlobId::equal(attributes.file_blob_id, BLOB_NONE);
}

// The file carries a fingerprint attribute that is a valid record.
bool has_valid_fingerprint(const DriveDBDelegate& delegate, uint64_t ino) {
  ConstArray<unsigned char> value;
  // An attribute that cannot be derived counts as missing, so compute will make a new one rather
  // than stop.
  if (derive_xattr(delegate, ino, FINGERPRINT_XATTR, &value) != ModelResult::SUCCESS) return false;
  // The size test comes before the cast, so that is_valid is not handed a value too short to hold
  // the record's header.
  if (value.size < BlobFingerprint::HEADER_SIZE) return false;
  return BlobFingerprint::is_valid(reinterpret_cast<const BlobFingerprint*>(value.data), value);
}

// The drives with a root inode that may be written, in key order; false
// when they cannot be read. A read-only drive (a checkout) is left out: a
// fingerprint would be a local change to it, which it must never carry, so
// its files would count as missing one for ever.
bool drives_with_root(DriveDB::Txn txn, Allocator* allocator, std::vector<const DriveState*>* out) {
  // The DriveState pointers are used after this returns, so the caller keeps both the allocator
  // and the transaction alive until it is done with them.
  ConstArray<const DriveState*> drives;
  if (!DriveDB::lookup_all_drives(txn, allocator, &drives)) return false;
  for (const DriveState* drive : drives) {
    if (drive->root_ino != 0 && (drive->flags & DriveState::FLAG_READ_ONLY) == 0) out->push_back(drive);
  }
  return true;
}

// Reads for BlobFingerprint::compute_v1 through the command's blocking
// read, under the lock the caller holds.
class LockedReader final : public BlobFingerprint::ReadDelegate {
 public:
  LockedReader(BlockingRead* read, CacheFileRef* cf_ref, CacheFileLock* lock, uint32_t drive)
      : read_(read), cf_ref_(cf_ref), lock_(lock), drive_(drive) {}
  bool read(uint64_t start, uint64_t end, uint8_t* buffer) override {
    uint64_t count = 0;
    const FileIOResult result = read_->read(*cf_ref_, lock_, drive_, start, end, buffer, &count);
    // A short read is a failure too: for start 100 and end 164 a count of 60 gives false, since a
    // fingerprint over partly filled bytes would be wrong.
    return result == FileIOResult::SUCCESS && count == end - start;
  }

 private:
  BlockingRead* read_;
  CacheFileRef* cf_ref_;
  CacheFileLock* lock_;
  uint32_t drive_;
};

}  // namespace

ICommand::PrepareResult CommandFingerprint::prepare(Options* options, ConstArray<char>* error) {
  // An unknown word is marked used as well, but leaves sub_command_ at NONE, so the switch below
  // refuses it with the same text as a missing word.
  if (options->arguments.size > 0) {
    const std::string_view word = to_string_view(options->arguments[0].text);
    if (word == "check") sub_command_ = CHECK;
    if (word == "compute") sub_command_ = COMPUTE;
    options->arguments[0].used = true;
  }
  switch (sub_command_) {
    case CHECK:
      return NEEDS_READ_TXN;
    case COMPUTE:
      return NEEDS_INSTANCE | NEEDS_READ_TXN;
    default:
      return refuse(error, "Requires sub-command 'check' or 'compute'");
  }
}

void CommandFingerprint::execute_with_read_txn(DriveDB::Txn txn, ICommandCallback* callback) {
  // The transaction passed in is not used by compute: the worker outlives this call and opens its
  // own in run_thread.
  if (sub_command_ == COMPUTE) {
    execute_compute(callback);
    return;
  }
  (*callback)(false, execute_check(txn));
}

bool CommandFingerprint::recurse_node(DriveDB::Txn txn, uint64_t ino, Visitor visitor) {
  DriveDBDelegate delegate(txn);
  DeriveAttributes attributes{};
  if (derive_attributes(delegate, ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) return false;
  // The visitor runs before the type test, so it sees folders as well as files and must filter
  // them itself, as is_counted_file does. Its false unwinds the whole recursion.
  if (!(this->*visitor)(txn, ino, attributes)) return false;
  if (attributes.type != Object::TYPE_TREE_NODE) return true;
  // The arena belongs to this level because the entries are still being iterated while the
  // children are walked; one listing per level of depth is thus held at a time.
  Allocator listing_arena;
  EveryEntryCostsNothing estimator;
  DeriveEntryList entries;
  if (derive_entries(delegate, ino, 0, 1, &listing_arena, &estimator, &entries, false) != ModelResult::SUCCESS) {
    return false;
  }
  for (const auto& entry : entries) {
    if (!recurse_node(txn, entry.second.ino, visitor)) return false;
  }
  return true;
}

// ---- check ---------------------------------------------------------------------

bool CommandFingerprint::visit_check(DriveDB::Txn txn, uint64_t ino, const DeriveAttributes& attributes) {
  if (!is_counted_file(attributes)) return true;
  DriveDBDelegate delegate(txn);
  if (has_valid_fingerprint(delegate, ino)) {
    ++with_fingerprint_;
  } else {
    ++without_fingerprint_;
  }
  return true;
}

CommandResult CommandFingerprint::execute_check(DriveDB::Txn txn) {
  Allocator scratch;
  std::vector<const DriveState*> drives;
  if (!drives_with_root(txn, &scratch, &drives)) return CommandResult::failure("Failed to read drives");
  int64_t total_without = 0;
  for (const DriveState* drive : drives) {
    // The visitor signature has no place for a running count, so the counters are members. Without
    // this reset the second drive's figures would include the first's.
    with_fingerprint_ = 0;
    without_fingerprint_ = 0;
    if (!recurse_node(txn, drive->root_ino, &CommandFingerprint::visit_check)) {
      return CommandResult::error(allocator_, 1, "Failed to walk drive ", drive->drive_number);
    }
    std::printf("Drive %u:\n", drive->drive_number);
    std::printf("    Files with fingerprints:    %5d\n", with_fingerprint_);
    std::printf("    Files without fingerprints: %5d\n", without_fingerprint_);
    std::printf("\n");
    total_without += without_fingerprint_;
  }
  // With 3 files missing on one drive and 2 on another the total is 5 and the hint is printed. A
  // total of 0, which also arises when there is no writable drive, gives the closing message
  // instead.
  if (total_without > 0) {
    std::printf("%d files don't have fingerprints.\nRun 'vemrafs fingerprint compute' to fill them in.\n\n",
                static_cast<int>(total_without));
    std::fflush(stdout);
    return {};
  }
  std::fflush(stdout);
  return {0, false, str("All files have fingerprints.")};
}

// ---- compute: the worker ---------------------------------------------------------

bool CommandFingerprint::stopping() const { return stop_.load() || global::is_stopping(); }

// Everything the worker relies on is set up before the thread starts: the read settings, the
// listener that receives its answers, and the entry in the running list.
void CommandFingerprint::execute_compute(ICommandCallback* callback) {
  callback_ = callback;
  read_.requests = read_requests != nullptr ? read_requests : downloader_read_requests();
  read_.requester = FINGERPRINT_REQUESTER;
  read_.priority = FINGERPRINT_READ_PRIORITY;
  read_.stamp_times = false;
  read_.logger = fingerprint_logger;
  read_.miss_prefix = "[fingerprint compute] ";
  read_.wait_prefix = "[fingerprint compute] ";
  read_.progress_level = spdlog::level::debug;
  read_.wait_limit_ms = read_wait_limit_ms;
  read_.wait_slice_ms = read_wait_slice_ms;
  read_.stopping = [this] { return stopping(); };
  read_.reset();
  listener_id_ = ReadRequestChangeEmitter::add_listener<&CommandFingerprint::on_read_request_change>(this);
  {
    std::lock_guard<std::mutex> guard(running_mutex);
    running.push_back(this);
  }
  worker_ = std::thread([this] { run_thread(); });
}

void CommandFingerprint::run_thread() {
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  Allocator scratch;
  std::vector<const DriveState*> drives;
  // On failure the list stays empty, so the loop is passed over and compute_finish reports the
  // error from drives_read_.
  drives_read_ = drives_with_root(txn, &scratch, &drives);
  for (const DriveState* drive : drives) {
    // visit_compute learns the current drive from this member, both for its reads and as the key
    // into results_.
    drive_number_ = drive->drive_number;
    if (!recurse_node(txn, drive->root_ino, &CommandFingerprint::visit_compute)) {
      // The break gives up the remaining drives too; what was gathered so far stays in results_
      // and is still written.
      walk_stopped_on_drive_ = drive->drive_number;
      break;
    }
  }
  std::fflush(stdout);
  DriveDB::txn_abort(&txn);
  if (walk_done_hook) walk_done_hook();
  // This is the worker's last act, so the join in compute_finish has next to nothing to wait for.
  io_context_post([this] { compute_finish(); });
}

bool CommandFingerprint::visit_compute(DriveDB::Txn txn, uint64_t ino, const DeriveAttributes& attributes) {
  // A stopping daemon ends the walk; what was gathered is still written.
  if (stopping()) return false;
  if (!is_counted_file(attributes)) return true;
  DriveDBDelegate delegate(txn);
  if (has_valid_fingerprint(delegate, ino)) return true;

  Allocator scratch;
  Path* path = nullptr;
  // A path that cannot be derived ends the walk, unlike the open and read failures below, which
  // are counted and passed over.
  if (derive_path(delegate, ino, &scratch, &path) != ModelResult::SUCCESS) return false;
  const char* shown = Path::to_string(path, &scratch, '/', NameSafety::ALL).data;

  const BlobId& blob = attributes.file_blob_id;
  // A draft's hash field is compared with this machine's id: a draft of another machine is
  // skipped.
  if (BlobId::is_draft(blob) && !MachineId::equal(blob.hash, global::machine_id)) {
    std::printf("%s -> remote draft (skipping)\n", shown);
    ++skipped_;
    return true;
  }
  TxnDraftLookup drafts(txn);
  CacheFileRef cf_ref;
  if (FileIO::open_or_create(FileIO::NO_LOCK, &drafts, blob, &cf_ref) != FileIOResult::SUCCESS) {
    std::printf("%s -> failed to open cache file (error)\n", shown);
    ++failed_;
    return true;
  }
  CacheFileLock lock = FileIO::acquire(cf_ref);
  const uint64_t size = FileIO::get_file_size(lock);
  LockedReader reader(&read_, &cf_ref, &lock, drive_number_);
  const BlobFingerprint* fingerprint = BlobFingerprint::compute_v1(&scratch, size, reader);
  // The lock goes before the reference, and both go before the null test, so a failed computation
  // leaves neither behind.
  FileIO::release(&lock);
  FileIO::unref(&cf_ref, FileIO::NO_LOCK);
  // A stop during a read also lands here and counts the file as failed; the next visit then ends
  // the walk.
  if (fingerprint == nullptr) {
    std::printf("%s -> read failed (error)\n", shown);
    ++failed_;
    return true;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(fingerprint);
  // The record is copied because scratch ends with this visit, and the blob id goes along for the
  // comparison in write_results.
  results_[drive_number_].push_back(
      Result{ino, blob, std::vector<unsigned char>(bytes, bytes + BlobFingerprint::size_of(fingerprint))});
  std::printf("%s -> %s\n", shown, BlobFingerprint::to_string(&scratch, fingerprint).data);
  return true;
}

// ---- compute: the main loop ------------------------------------------------------

void CommandFingerprint::on_read_request_change(const ReadRequest& request) {
  read_.on_change(static_cast<uint8_t>(request.requester), request.id, static_cast<uint8_t>(request.status));
}

void CommandFingerprint::stop_running_workers() {
  std::vector<CommandFingerprint*> workers;
  {
    std::lock_guard<std::mutex> guard(running_mutex);
    workers.swap(running);
  }
  for (CommandFingerprint* command : workers) {
    // The flag is set before the wake, so a woken read finds stopping() true. The join happens
    // outside running_mutex, on the list swapped out above.
    command->stop_ = true;
    command->read_.wake();
    if (command->worker_.joinable()) command->worker_.join();
  }
}

const char* CommandFingerprint::write_results(DriveDB::Txn txn) {
  DriveDBDelegate delegate(txn);
  for (const auto& [drive, results] : results_) {
    Allocator scratch;
    PatchBuilder builder(&scratch);
    builder.set_delegate(delegate);
    bool any = false;
    for (const Result& result : results) {
      DeriveAttributes attributes{};
      // A file edited during the walk has another blob id by now, and the old fingerprint would
      // describe contents it no longer has.
      if (derive_attributes(delegate, result.ino, &attributes, Attr::ALL) != ModelResult::SUCCESS ||
          !BlobId::equal(attributes.file_blob_id, result.blob)) {
        ++skipped_;  // changed since the walk
        continue;
      }
      ConstArray<unsigned char> current;
      if (derive_xattr(delegate, result.ino, FINGERPRINT_XATTR, &current) != ModelResult::SUCCESS) current = {};
      int ref = 0;
      builder.add_object(result.ino, &ref);
      builder.operation(ref).update_xattr(FINGERPRINT_XATTR, current,
                                          {result.fingerprint.size(), result.fingerprint.data()});
      ++updated_;
      any = true;
    }
    // A drive whose every result was skipped has nothing to write.
    if (!any) continue;
    Patch patch{};
    if (builder.finish_and_derive(&patch) != ModelResult::SUCCESS) return "Failed to create patch";
    if (local_head_add_patch(delegate, drive, patch) != ModelResult::SUCCESS) return "Failed to add patch";
    MountsManager::handle_remote_patch(drive, txn, patch);
    EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async(patch);
  }
  return nullptr;
}

void CommandFingerprint::compute_finish() {
  // The join makes the worker's results and counters readable here without a lock. It is passed
  // over when stop_running_workers has already joined the thread.
  if (worker_.joinable()) worker_.join();
  ReadRequestChangeEmitter::remove_listener(listener_id_);
  {
    std::lock_guard<std::mutex> guard(running_mutex);
    std::erase(running, this);
  }
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READWRITE);
  const char* failure = write_results(txn);
  // The result lists go now: the command object itself is never destroyed.
  std::map<uint32_t, std::vector<Result>>().swap(results_);
  CommandResult result;
  // The order matters: a walk that stopped early is reported only after the commit, so its
  // fingerprints are stored although the command ends with an error.
  if (!drives_read_) {
    result = CommandResult::failure(&txn, "Failed to read drives");
  } else if (failure != nullptr) {
    result = CommandResult::failure(&txn, failure);
  } else if (!DriveDB::txn_commit(&txn)) {
    result = CommandResult::failure("Failed to commit txn");
  } else if (walk_stopped_on_drive_ != 0) {
    result = CommandResult::error(allocator_, 1, "Files skipped: ", skipped_, "\nFiles failed: ", failed_,
                                  "\nFiles updated: ", updated_, "\nWalk stopped early on drive ",
                                  walk_stopped_on_drive_);
  } else {
    result = CommandResult::success(allocator_, "Files skipped: ", skipped_, "\nFiles failed: ", failed_,
                                    "\nFiles updated: ", updated_, "\n");
  }
  (*callback_)(false, result);
}
