// BlobSync: the blob half of one drive connection. It tells the drive
// server about this machine's blob drafts (BLOB_OPEN, BLOB_UPDATE,
// BLOB_CLOSE), opens the drafts of other machines that our files show (as
// their follower: the server sends their updates, which tell the
// downloader which chunks are uploaded), takes the server's BLOB_UPDATE and
// BLOB_ERR messages, keeps for each opened blob the draft record as the
// server knows it, and, when
// the server reports a draft finished, stores the finished draft and
// switches the drive's inodes from the draft to the finished blob. A
// finished id that is not the id of one of our drafts' own chunks is
// refused: the transfer fails with the reason (ERR_FINISH_REFUSED), the
// server's copy is closed, and the draft is sent again from its chunks
// after a growing wait, a bounded number of times; nothing is repointed
// until a finish matches.
//
// Nothing leaves the machine before the records it depends on are on disk:
// an open or update of one of our drafts (its size, chunk ids, frozen flag)
// is built from the records of the pass's transaction, and waits until a
// database sync covers that transaction (DbFlusher); one sync is asked for
// and its end sends what waited, from the main loop. The messages keep
// their order: while one waits, every later one (a close, a follower's
// open) waits behind it. A reset or close of the connection drops them.
//
// Everything happens in one pass of the sync-blobs timer (500 ms, one-shot,
// re-armed after each pass while the connection is online): received
// updates are only queued by the message handler. An update for a blob
// that an SMB client caches writes to is held back while that caching is
// broken, for at most 40 passes, and then applied.
//
// The connection owns one BlobSync and reaches it through small hooks: the
// handshake success, TRANSFERS_CHANGE, messages 10 and 12, its reset and
// close. BlobSync reaches the connection through IBlobSyncConnection.
//
// Thread safety: main event loop only, like the connection, the timer and
// global::transfers; no lock is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/box.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/blob_id.h"
#include "abstract/types/drive_messages.h"
#include "common/db/drive_db.h"
#include "common/types/blob_transfer_state.h"
#include "vemrafs/drive/drive_timer.h"

// What blob sync needs of the drive connection that owns it.
class IBlobSyncConnection {
 public:
  // The connection's status is one of the online ones (5 to 8).
  virtual bool blob_sync_is_online() const = 0;
  // A websocket is open.
  virtual bool blob_sync_has_websocket() const = 0;
  // Sends the message on the connection's websocket.
  virtual void blob_sync_send(const Message* message) = 0;
  // The connection's fatal error: logged, and the connection closes with
  // ERROR_FATAL. Must not destroy the BlobSync while it runs.
  virtual void blob_sync_fatal_error(const char* text) = 0;

 protected:
  ~IBlobSyncConnection() = default;
};

// The waits of blob sync (tests shorten them and inject the clock), and
// what it runs on.
struct BlobSyncOptions {
  static constexpr std::chrono::milliseconds DEFAULT_TICK{500};
  // An open or update without an answer is sent again after more than this.
  static constexpr int64_t DEFAULT_RESEND_AFTER_MS = 20000;
  // A held-back update is applied at the latest at this release check.
  static constexpr int32_t DEFAULT_MAX_HELD_BACK_CHECKS = 40;
  // A draft whose finish was refused is sent again after this wait,
  // doubled for every further refusal; after this many refusals it stays
  // failed.
  static constexpr int64_t DEFAULT_FINISH_RETRY_MS = 5000;
  static constexpr uint64_t DEFAULT_MAX_FINISH_REFUSALS = 5;

  std::chrono::milliseconds tick = DEFAULT_TICK;
  int64_t resend_after_ms = DEFAULT_RESEND_AFTER_MS;
  int32_t max_held_back_checks = DEFAULT_MAX_HELD_BACK_CHECKS;
  // Wall-clock milliseconds since the epoch; empty: the system clock.
  std::function<int64_t()> now_ms;
  // Where the sync-blobs timer comes from; null: the main loop's.
  DriveTimerFactory* timers = nullptr;
  // The drive database of the connection; null: global::db.
  DriveDB* db = nullptr;
  int64_t finish_retry_ms = DEFAULT_FINISH_RETRY_MS;
  uint64_t max_finish_refusals = DEFAULT_MAX_FINISH_REFUSALS;
};

class BlobSync {
 public:
  // The updates held back for one blob while an SMB client caches writes.
  struct HeldBackBlobUpdates {
    std::vector<Box<MessageBlobUpdate>> updates;  // in arrival order
    int32_t ticks = 0;                            // release checks gone through
  };
  using BlobsOnServer = std::map<BlobId, Box<BlobDraft>, BlobId::Compare>;
  using HeldBack = std::map<BlobId, HeldBackBlobUpdates, BlobId::Compare>;

  // Registers the TRANSFERS_CHANGE listener; the timer is not armed.
  // REQUIRES: connection outlives this object; on the main loop.
  BlobSync(IBlobSyncConnection* connection, uint32_t drive_number, std::shared_ptr<spdlog::logger> logger,
           BlobSyncOptions options = {});
  // Cancels the timer and removes the listener.
  ~BlobSync();
  BlobSync(const BlobSync&) = delete;
  BlobSync& operator=(const BlobSync&) = delete;

  // --- Hooks of the connection ---------------------------------------------

  // Arms the timer for one tick unless it is armed already (an armed timer
  // keeps its deadline). The connection calls it when its handshake
  // succeeds.
  void sync_blobs_timer_set();
  // Drops a pending wait and clears the armed flag (the connection's close
  // and reset).
  void sync_blobs_timer_cancel();
  bool sync_blobs_timer_armed() const { return timer_armed_; }
  // The timer itself (tests fire it on their own clock).
  DriveTimer* sync_blobs_timer() const { return timer_.get(); }

  // TRANSFERS_CHANGE: changes of other origins arm the timer while online.
  void on_transfers_change(const Origin& origin);
  // Message 10: queues a copy and arms the timer.
  // REQUIRES: the message passed Message::is_valid.
  void on_message_blob_update(const MessageBlobUpdate* message);
  // Message 12: logs the error (see the .cpp for which codes stay silent).
  void on_message_blob_error(const MessageBlobError* message);

  // Empties blobs_on_server and drops the messages waiting for their
  // records (the connection's reset and websocket close).
  void forget_server_copies() {
    blobs_on_server_.clear();
    waiting_messages_.clear();
  }
  // Puts every transfer of the drive that is not FINISHED back to NOT_OPEN
  // (a refused finish keeps its own schedule) and, when one changed,
  // dispatches TRANSFERS_CHANGE with the connection's origin. Returns
  // whether one changed.
  static bool reopen_unfinished_transfers(uint32_t drive_number);

  // --- The pass ---------------------------------------------------------------

  // One pass; the timer's handler. A set error code (cancelled), an offline
  // connection or no websocket end it at once without re-arming.
  void sync_blobs_timer_tick(const std::error_code& error);

  // Each returns true when it changed the transfer set.
  bool open_transfer(DriveDB::Txn txn, BlobTransferState* state);
  // A transfer following another machine's draft: opened as our own are
  // (sent again after the same wait without answer); never uploaded.
  bool open_followed_transfer(DriveDB::Txn txn, BlobTransferState* state, int64_t now);
  bool sync_upload(DriveDB::Txn txn, BlobTransferState* state);
  bool process_blob_update(DriveDB::Txn txn, const MessageBlobUpdate* message);
  // Follows another machine's draft in the cache: resizes the cache file
  // and clears the pages of the changed chunks, then tells the mounts.
  void sync_download(DriveDB::Txn txn, const BlobDraft* old_copy, const MessageBlobUpdate* message);

  // Held-back updates.
  bool blob_is_write_leased(DriveDB::Txn txn, const BlobId& blob_id) const;
  void break_smb_caching_for_blob(DriveDB::Txn txn, const BlobId& blob_id) const;
  bool release_held_back_blob_updates(DriveDB::Txn txn);

  // --- State, for the status commands and tests ---------------------------

  const BlobsOnServer& blobs_on_server() const { return blobs_on_server_; }
  const HeldBack& held_back_blob_updates() const { return held_back_blob_updates_; }
  size_t pending_blob_update_count() const { return pending_blob_updates_.size(); }
  // Messages built but waiting for a database sync of their records.
  size_t waiting_message_count() const { return waiting_messages_.size(); }
  uint32_t drive_number() const { return drive_number_; }

 private:
  int64_t now_ms() const;
  void fatal_error(const char* text);
  // Sends the message once the records of transaction records_commit are
  // on disk (0: it depends on none), after every message still waiting.
  void send(const Message* message, uint64_t records_commit = 0);
  // Sends the waiting messages whose records are on disk, in order, up to
  // the first that still waits; asks for a sync for that one.
  void send_waiting_messages();
  void send_close(const BlobId& blob_id);
  // NO_FAILURE when a finished id reported by the server for a local draft
  // is the id of the draft's own chunks; else why not (logged).
  BlobTransferState::FailureReason check_finished_id(DriveDB::Txn txn, const BlobId& draft_id,
                                                     const BlobId& finished_id);
  // A refused finish: the transfer fails with the reason, the server's
  // copy is closed and forgotten, and the draft is sent again from its
  // chunks later (resend_from_chunks). Nothing is repointed.
  void refuse_finish(BlobTransferState* state, BlobTransferState::FailureReason reason);
  // Whether the wait after the transfer's last refusal is over.
  bool finish_retry_due(const BlobTransferState* state, int64_t now) const;
  // Opens the draft again as one the server knows nothing of, so that the
  // next update carries every chunk and the server finishes it anew.
  bool resend_from_chunks(BlobTransferState* state);
  // Queues the switch of every derivable inode of the drive from the
  // draft to the finished blob; apply_replacements makes the switches of
  // one tick through one change of the local patch.
  void replace_draft_in_tree(DriveDB::Txn txn, const BlobId& draft_id, const BlobId& finished_id);
  // Applies the queued switches through the local patch, tells the mounts
  // and empties the queue. A file that no longer shows the draft, or whose
  // switch does not derive, is logged and left as it is; the others are
  // switched. False after a fatal error (the patch could not be stored).
  bool apply_replacements(DriveDB::Txn txn);
  // Stores in global::transfers a record rebuilt from old with the status
  // and chunk states, keeping path, fingerprint and size. old (the set's
  // record) may move or be freed by it.
  void rebuild_transfer(const BlobTransferState* old, BlobTransferState::Status status, bool is_local,
                        ConstArray<ChunkState> chunk_states);

  IBlobSyncConnection* connection_;
  uint32_t drive_number_;
  std::shared_ptr<spdlog::logger> logger_;
  BlobSyncOptions options_;

  BlobsOnServer blobs_on_server_;
  std::deque<Box<MessageBlobUpdate>> pending_blob_updates_;
  HeldBack held_back_blob_updates_;
  // The inode switches of this tick (replace_draft_in_tree): each ino with
  // its draft and finished blob.
  struct Replacement {
    uint64_t ino;
    BlobId draft;
    BlobId finished;
  };
  std::vector<Replacement> replacements_;

  // Messages waiting for their records, oldest first: each a copy of the
  // message and the transaction its records were read in.
  struct WaitingMessage {
    uint64_t records_commit;
    std::vector<uint64_t> words;
  };
  std::deque<WaitingMessage> waiting_messages_;
  // The records the pass reads were committed by this transaction or before.
  uint64_t pass_records_commit_ = 0;
  // The transaction a sync was asked for, until its answer; 0: none asked.
  uint64_t records_sync_awaited_ = 0;
  // Points at this object until it is destroyed: the answer of a sync,
  // posted onto the main loop, finds it gone.
  std::shared_ptr<BlobSync*> alive_;

  std::unique_ptr<DriveTimer> timer_;
  bool timer_armed_ = false;
  int transfers_listener_id_ = 0;
};

// The name of a BLOB_ERR code: "NOT_FOUND", ..., "SERVER_ERROR", "unknown".
const char* blob_error_name(uint8_t code);
