// CommandFingerprint: the "fingerprint" command. A file's content
// fingerprint (a BlobFingerprint record) lives in its extended attribute
// "dev.vemrafs.fingerprint".
//
//   fingerprint check     counts, per drive, the files with and without a
//                         valid fingerprint (command line, read txn)
//   fingerprint compute   computes the missing ones and stores them
//                         (inside the daemon)
//
// Read-only drives (checkouts) are left out of both: they never carry a
// local change.
//
// compute walks every drive on a worker thread of its own, in its own
// read-only transaction, reading each file through the cache; bytes the
// cache lacks are fetched with one read request at a time (BlockingRead),
// answered by the main loop's READ_REQUEST_CHANGE listener. The worker then
// posts compute_finish to the main loop, which joins it and writes every
// fingerprint as patches in one read-write transaction: all or nothing.
//
// Thread safety: prepare, execute_*, on_read_request_change and
// compute_finish run on the main loop; run_thread and the visitors of
// compute on the worker. The worker's results are handed over by the join.
// The daemon's teardown calls stop_running_workers on the main loop before
// the cache file storage goes, so no worker outlives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "abstract/model/derive.h"
#include "abstract/types/blob_id.h"
#include "common/file_io/file_io.h"
#include "vemrafs/commands/command.h"
#include "vemrafs/commands/options.h"
#include "vemrafs/network/read_request.h"
#include "vemrafs/transfers/blocking_read.h"

class CommandFingerprint : public ICommand {
 public:
  enum SubCommand : uint8_t { CHECK = 0, COMPUTE = 1, NONE = 255 };

  // The requester byte of compute's read requests; it is none of the
  // named Requesters, so their listeners pass these requests by.
  static constexpr uint8_t FINGERPRINT_REQUESTER = 68;
  static constexpr uint8_t FINGERPRINT_READ_PRIORITY = 1;
  // The most a read waits for its request's final status, and the slices
  // of that wait. Tests shorten them.
  static inline int64_t read_wait_limit_ms = 60000;
  static inline int64_t read_wait_slice_ms = 500;
  // Where compute's read requests go; null: the downloader. Tests install
  // a scripted sink.
  static inline ReadRequestSink* read_requests = nullptr;
  // Called on the worker once its walk is over, before compute_finish is
  // posted. Tests use it to change the drive in between.
  static inline std::function<void()> walk_done_hook;

  // One computed fingerprint.
  struct Result {
    uint64_t ino = 0;
    BlobId blob{};
    std::vector<unsigned char> fingerprint;  // the record's bytes
  };

  explicit CommandFingerprint(Allocator* allocator) : allocator_(allocator) {}

  // "check": NEEDS_READ_TXN; "compute": NEEDS_INSTANCE | NEEDS_READ_TXN;
  // anything else "Requires sub-command 'check' or 'compute'".
  PrepareResult prepare(Options* options, ConstArray<char>* error) override;

  using ICommand::execute_with_read_txn;
  // check answers at once; compute keeps the callback, starts the worker
  // and returns (the callback runs from compute_finish).
  void execute_with_read_txn(DriveDB::Txn txn, ICommandCallback* callback) override;

  // Stops every running compute worker and joins it: its reads fail at
  // once and its walk ends. Main loop, on the daemon's way down.
  static void stop_running_workers();

 private:
  using Visitor = bool (CommandFingerprint::*)(DriveDB::Txn txn, uint64_t ino, const DeriveAttributes& attributes);

  CommandResult execute_check(DriveDB::Txn txn);
  void execute_compute(ICommandCallback* callback);
  void run_thread();
  // Pre-order over the node and everything below it; false when an
  // inode's attributes or a listing cannot be derived, or the visitor
  // says stop.
  bool recurse_node(DriveDB::Txn txn, uint64_t ino, Visitor visitor);
  bool visit_check(DriveDB::Txn txn, uint64_t ino, const DeriveAttributes& attributes);
  bool visit_compute(DriveDB::Txn txn, uint64_t ino, const DeriveAttributes& attributes);
  void compute_finish();
  // Writes the results in txn, which stays open; the failure text or null.
  const char* write_results(DriveDB::Txn txn);
  void on_read_request_change(const ReadRequest& request);
  bool stopping() const;

  Allocator* allocator_;
  SubCommand sub_command_ = NONE;

  // check
  int32_t with_fingerprint_ = 0;
  int32_t without_fingerprint_ = 0;

  // compute
  ICommandCallback* callback_ = nullptr;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  int listener_id_ = 0;
  uint32_t skipped_ = 0;
  uint32_t failed_ = 0;
  uint32_t updated_ = 0;
  uint32_t drive_number_ = 0;
  bool drives_read_ = true;
  uint32_t walk_stopped_on_drive_ = 0;  // 0: every drive walked
  std::map<uint32_t, std::vector<Result>> results_;
  BlockingRead read_;
};
