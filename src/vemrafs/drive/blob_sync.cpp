/*
 * Keeps the drafts of one drive in step with the server: it opens them there, sends what changed
 * in this machine's own drafts and applies the updates that come back. The work is done by a timer
 * pass under one database transaction, which steps the entries of global::transfers by status,
 * applies or holds back received updates, switches finished drafts in the tree and closes what is
 * done. The pass builds outgoing updates against blobs_on_server_, the remembered server copies,
 * and applies incoming ones to them. Messages leave through one ordered queue that waits until the
 * records they describe are on disk.
 */
#include "vemrafs/drive/blob_sync.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "abstract/base/allocator.h"
#include "abstract/base/assert.h"
#include "abstract/model/derive.h"
#include "abstract/model/patch_builder.h"
#include "abstract/model/patch_merger.h"
#include "abstract/types/bit_field.h"
#include "abstract/types/path.h"
#include "abstract/utils/log_text.h"
#include "abstract/utils/name_safety.h"
#include "common/db/blob_relations.h"
#include "common/db/db_flusher.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter.h"
#include "common/event_emitter_inodes_change.h"
#include "common/file_io/file_io.h"
#include "common/file_io/file_io_remote.h"
#include "common/io_context.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/mounts_manager.h"
#include "vemrafs/mount/write_coherency.h"

namespace {

// The flag bits of an update that are compared with the server copy's
// FROZEN and FINISHED bits when deciding whether an update says anything.
constexpr uint8_t SERVER_COPY_FLAG_MASK = BlobDraft::FLAG_FROZEN | BlobDraft::FLAG_FINISHED;
// The server side of the comparison is masked to two flags, so any further bit inside this mask
// counts as news as soon as an update sets it. Bits 0x10 and 0x80 are ignored.
constexpr uint8_t UPDATE_FLAG_MASK = 0x6F;

// Scratch space of one step; larger records spill to the heap.
constexpr uint64_t STEP_ARENA = 16384;

// Wall-clock milliseconds, used when the options bring no clock. The resend waits are differences
// of such values, so setting the system clock shortens or stretches them.
int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The short text of a blob id, for log lines.
std::string short_id(const BlobId& id) {
  // The text is built in this stack arena, so it is copied into a string before the arena goes.
  AllocatorFixed<256> allocator;
  return std::string(to_string_view(BlobId::to_string_short(&allocator, id)));
}

std::string path_text(const Path* path) {
  AllocatorFixed<1024> allocator;
  return std::string(to_string_view(Path::to_string(path, &allocator, '/', NameSafety::UNICODE)));
}

// True when sending update to the server would tell it something: a
// changed frozen or finished flag, a changed chunk, or other uploaded bits.
bool update_says_something(const BlobDraft* server_copy, const BlobUpdate* update) {
  if ((BlobDraft::flags_of(server_copy) & SERVER_COPY_FLAG_MASK) != (update->flags & UPDATE_FLAG_MASK)) return true;
  if (update->changed_chunks.size != 0) return true;
  // A missing bit field counts as one without set bits, so a copy that merely lacks the field does
  // not cause an update.
  return !BitField::equal_absent_as_clear(update->chunk_is_uploaded.pointer.get(),
                                          server_copy->chunk_is_uploaded.pointer.get());
}

// The chunk states of another machine's draft as the server describes it.
std::vector<ChunkState> chunk_states_of(const BlobDraft* draft) {
  // Uploaded chunks become UPLOAD_DONE, chunks with an id but no uploaded bit READY_TO_PRESIGN,
  // the rest stay DIRTY. With bits 1,0,0 and ids a,b,none for the first three of four chunks, the
  // result is done, ready, dirty, dirty: the fourth lies past the bit field and stays DIRTY even
  // if it has an id.
  std::vector<ChunkState> states(BlobDraft::num_chunks(draft), ChunkState::DIRTY);
  const BitField* uploaded = draft->chunk_is_uploaded.pointer.get();
  // Without a bit field this is 0 and every chunk stays DIRTY.
  uint64_t known = uploaded ? uploaded->count : 0;
  for (uint64_t i = 0; i < states.size() && i < known; ++i) {
    if ((*uploaded)[i]) {
      states[i] = ChunkState::UPLOAD_DONE;
    } else if (!Hash16::equal(BlobDraft::get_chunk_id(draft, static_cast<int>(i)), CHUNK_NONE)) {
      states[i] = ChunkState::READY_TO_PRESIGN;
    }
  }
  return states;
}


}  // namespace

// Gives a static string that needs no freeing; a code outside the list gives "unknown" rather than
// null, so it can go straight into a log line.
const char* blob_error_name(uint8_t code) {
  switch (code) {
    case MessageBlobError::NOT_FOUND: return "NOT_FOUND";
    case MessageBlobError::NOT_OPEN: return "NOT_OPEN";
    case MessageBlobError::ALREADY_OPEN: return "ALREADY_OPEN";
    case MessageBlobError::BLOB_IS_COMMITTED: return "BLOB_IS_COMMITTED";
    case MessageBlobError::BLOB_IS_FROZEN: return "BLOB_IS_FROZEN";
    case MessageBlobError::NOT_OWNER: return "NOT_OWNER";
    case MessageBlobError::INVALID_UPDATE: return "INVALID_UPDATE";
    case MessageBlobError::SERVER_ERROR: return "SERVER_ERROR";
    default: return "unknown";
  }
}

BlobSync::BlobSync(IBlobSyncConnection* connection, uint32_t drive_number, std::shared_ptr<spdlog::logger> logger,
                   BlobSyncOptions options)
    : connection_(connection),
      drive_number_(drive_number),
      logger_(std::move(logger)),
      options_(std::move(options)),
      alive_(std::make_shared<BlobSync*>(this)) {
  // A factory from the options replaces the main loop's timers, which lets a caller drive the
  // passes itself.
  DriveTimerFactory* timers = options_.timers ? options_.timers : main_loop_timer_factory();
  timer_ = timers->create_timer();
  // The listener is registered with this object's address, so the object must stay where it is
  // until the destructor removes it.
  transfers_listener_id_ =
      EventEmitter<TRANSFERS_CHANGE, Origin>::add_listener<&BlobSync::on_transfers_change>(this);
}

// Cuts the ways back into this object: the cleared handle makes a sync answer that is still posted
// return early, then the listener and the timer go, so that no event arms another pass.
BlobSync::~BlobSync() {
  *alive_ = nullptr;
  EventEmitter<TRANSFERS_CHANGE, Origin>::remove_listener(transfers_listener_id_);
  sync_blobs_timer_cancel();
}

int64_t BlobSync::now_ms() const { return options_.now_ms ? options_.now_ms() : system_now_ms(); }

void BlobSync::fatal_error(const char* text) { connection_->blob_sync_fatal_error(text); }

void BlobSync::send(const Message* message, uint64_t records_commit) {
  // The queue must be empty as well: a message whose records are already on disk would otherwise
  // overtake an older one that still waits, and the server would see an update before the open it
  // belongs to.
  if (waiting_messages_.empty() && DbFlusher::records_on_disk(records_commit)) {
    connection_->blob_sync_send(message);
    return;
  }
  // Callers build messages in stack arenas, so a waiting one needs its own copy. Storing it in
  // 64-bit words keeps it aligned for the cast back to Message; the size is rounded up, so 41
  // bytes take (41 + 7) / 8 = 6 words.
  WaitingMessage waiting{records_commit, std::vector<uint64_t>((Message::size_of(message) + 7) / 8)};
  std::memcpy(waiting.words.data(), message, Message::size_of(message));
  waiting_messages_.push_back(std::move(waiting));
  // Tried at once, so that the sync is asked for now and not at the next pass.
  send_waiting_messages();
}

// Sends from the front and stops at the first message whose records are not on disk yet, which
// keeps the order. Without a websocket the messages stay queued; the next pass that finds one
// continues here.
void BlobSync::send_waiting_messages() {
  while (!waiting_messages_.empty() && connection_->blob_sync_has_websocket()) {
    const WaitingMessage& next = waiting_messages_.front();
    // One sync asked for at a time; its answer, on the main loop, sends
    // what it covers and asks for the next.
    const bool on_disk = DbFlusher::records_on_disk_or_ask(
        next.records_commit, &records_sync_awaited_, [alive = std::weak_ptr<BlobSync*>(alive_)](bool synced) {
          // The answer is moved to the main loop before it touches this object, whose state has no
          // lock. The weak handle keeps a late answer from using a destroyed object.
          io_context_post([alive, synced] {
            std::shared_ptr<BlobSync*> self = alive.lock();
            if (self == nullptr || *self == nullptr) return;
            BlobSync* sync = *self;
            // Cleared after a failed sync too; otherwise the following pass would take the sync as
            // still awaited and could not ask again.
            sync->records_sync_awaited_ = 0;
            if (!synced) {
              sync->logger_->error("blob messages wait: the database sync failed; the next pass asks again");
              return;
            }
            sync->send_waiting_messages();
          });
        });
    if (!on_disk) return;
    connection_->blob_sync_send(reinterpret_cast<const Message*>(next.words.data()));
    // Removed after the send, because next refers to the queue's own storage.
    waiting_messages_.pop_front();
  }
}

// Goes through the same queue as opens and updates, so a close cannot pass an earlier message
// about the same blob.
void BlobSync::send_close(const BlobId& blob_id) {
  MessageBlobClose close;
  MessageBlobClose::build(&close, blob_id);
  send(reinterpret_cast<const Message*>(&close));
}

// --- Timer and hooks -----------------------------------------------------------

void BlobSync::sync_blobs_timer_set() {
  // Events may ask for a pass many times; one armed wait serves them all.
  if (timer_armed_) return;
  timer_armed_ = true;
  // A dropped wait never runs, so the handler never meets a destroyed
  // object.
  timer_->start(options_.tick.count(), [this] { sync_blobs_timer_tick({}); });
}

void BlobSync::sync_blobs_timer_cancel() {
  // Must be cleared with the wait, or the next sync_blobs_timer_set would return early and no pass
  // would ever be armed again.
  timer_armed_ = false;
  timer_->cancel();
}

void BlobSync::on_transfers_change(const Origin& origin) {
  // The passes dispatch this event themselves with this origin and arm the next wait on their own,
  // so reacting to it would add nothing.
  if (origin.value == Origin::DRIVE_CONNECTION) return;
  if (connection_->blob_sync_is_online()) sync_blobs_timer_set();
}

void BlobSync::on_message_blob_update(const MessageBlobUpdate* message) {
  // Applying needs the pass's transaction and the hold-back check, so the update only joins the
  // queue here. It also stays queued when a pass ends early because the connection is offline.
  pending_blob_updates_.push_back(Box<MessageBlobUpdate>::create(message));
  sync_blobs_timer_set();
}

// Only logs and changes no transfer. A draft left in OPENING or SENDING_UPDATE by a rejected
// message is sent again by the pass once resend_after_ms has gone by.
void BlobSync::on_message_blob_error(const MessageBlobError* message) {
  BlobId blob_id = read_blob_id(&message->blob_id);
  uint8_t code = message->error_type;
  // An open of a blob the server already has open is the normal answer to
  // a re-open; an invalid update of a finished blob is a late update that
  // crossed the server's finish. Neither needs anybody's attention.
  if (code == MessageBlobError::ALREADY_OPEN) return;
  auto it = global::transfers.find(blob_id);
  // An entry of the set may hold no record, so both the lookup and the pointer are tested; an
  // unknown blob falls through to the error log.
  const BlobTransferState* transfer = it != global::transfers.end() ? it->second.get() : nullptr;
  if (code == MessageBlobError::INVALID_UPDATE && transfer != nullptr &&
      transfer->status == BlobTransferState::FINISHED) {
    return;
  }
  // Another machine's draft that its owner has not opened (yet, or any
  // more): the follower asks again later. A clone of a repository that
  // another client is writing meets hundreds of them.
  if (code == MessageBlobError::NOT_OPEN && transfer != nullptr && !transfer->is_local) {
    logger_->debug("blob:{} is not open on the server (another machine's draft)", short_id(blob_id));
    return;
  }
  logger_->error("error on blob:{}: {}", short_id(blob_id), blob_error_name(code));
}

// Puts every transfer that relied on an open at the server back to NOT_OPEN, so that the next pass
// opens it again. Returns whether a status changed.
bool BlobSync::reopen_unfinished_transfers(uint32_t drive_number) {
  bool changed = false;
  for (auto& [blob_id, box] : global::transfers) {
    BlobTransferState* state = box.get();
    if (state == nullptr || state->drive_number != drive_number) continue;
    // A refused finish keeps its status: it is reopened through finish_retry_due, and NOT_OPEN
    // would skip both its waiting time and its limit of attempts.
    if (state->status == BlobTransferState::FINISHED || state->status == BlobTransferState::NOT_OPEN ||
        state->status == BlobTransferState::ERR_FINISH_REFUSED) {
      continue;
    }
    state->status = BlobTransferState::NOT_OPEN;
    changed = true;
  }
  // This origin is ignored by on_transfers_change, so the event by itself arms no pass.
  if (changed) EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::DRIVE_CONNECTION});
  return changed;
}

// --- The pass --------------------------------------------------------------------

void BlobSync::sync_blobs_timer_tick(const std::error_code& error) {
  // Cleared before any return, since the wait has fired and a later event must be able to arm a
  // new one.
  timer_armed_ = false;
  if (error) return;
  // Ends without arming the next wait, so there are no idle passes while offline. A transfers
  // change once online, or a received update, starts them again.
  if (!connection_->blob_sync_is_online() || !connection_->blob_sync_has_websocket()) return;

  // What a sync covered since the last pass goes first.
  send_waiting_messages();
  // Opening and sending only read the database; applying updates writes it. A pass without
  // received or held updates therefore leaves the single writer free for others.
  bool read_write = !pending_blob_updates_.empty() || !held_back_blob_updates_.empty();
  DriveDB* db = options_.db ? options_.db : global::db;
  DriveDB::Txn txn = DriveDB::txn_begin(db, read_write ? DriveDB::Txn::READWRITE : DriveDB::Txn::READONLY);
  bool changed = false;

  // This machine's drafts: open, re-open, update.
  int64_t now = now_ms();
  // The steps called from this loop change transfer records in place. Records are replaced through
  // rebuild_transfer only further down, when this iteration is over.
  for (auto& [blob_id, box] : global::transfers) {
    BlobTransferState* state = box.get();
    if (state == nullptr || state->drive_number != drive_number_) continue;
    if (!state->is_local) {
      changed |= open_followed_transfer(txn, state, now);
      continue;
    }
    // OPENING and SENDING_UPDATE wait for the server's answer, which process_blob_update turns
    // into SYNCED or FINISHED. With a message sent at 1000 and resend_after_ms at 5000, a pass at
    // 6000 still waits and one at 6001 repeats it.
    switch (state->status) {
      case BlobTransferState::NOT_OPEN: changed |= open_transfer(txn, state); break;
      case BlobTransferState::OPENING:
        if (now - state->time_open_sent > options_.resend_after_ms) changed |= open_transfer(txn, state);
        break;
      case BlobTransferState::SENDING_UPDATE:
        if (now - state->time_update_sent > options_.resend_after_ms) changed |= sync_upload(txn, state);
        break;
      // A synced draft is compared with the server copy on each pass; this is how new local
      // changes are found.
      case BlobTransferState::SYNCED: changed |= sync_upload(txn, state); break;
      case BlobTransferState::ERR_FINISH_REFUSED:
        if (finish_retry_due(state, now)) changed |= resend_from_chunks(state);
        break;
      default: break;
    }
  }

  // Received updates, in arrival order.
  while (!pending_blob_updates_.empty()) {
    Box<MessageBlobUpdate> message = std::move(pending_blob_updates_.front());
    pending_blob_updates_.pop_front();
    BlobId blob_id = read_blob_id(&message->blob_id);

    auto held = held_back_blob_updates_.find(blob_id);
    // Once one update of a blob is held, later ones queue up behind it: each is applied to the
    // result of the one before, so overtaking would mix up the copy.
    if (held != held_back_blob_updates_.end()) {
      held->second.updates.push_back(std::move(message));
      continue;
    }
    auto transfer = global::transfers.find(blob_id);
    bool local = transfer != global::transfers.end() && transfer->second != nullptr && transfer->second->is_local;
    // Applying another machine's update clears cached pages, which would drop writes that a mount
    // client has not flushed yet. This machine's own drafts are not affected and skip the test.
    if (!local && blob_is_write_leased(txn, blob_id)) {
      logger_->debug("hold back update blob:{}, held by an SMB client", short_id(blob_id));
      HeldBackBlobUpdates& entry = held_back_blob_updates_[blob_id];
      entry.updates.push_back(std::move(message));
      // The release step further down runs in this same pass and already counts it as tick 1.
      entry.ticks = 0;
      break_smb_caching_for_blob(txn, blob_id);
      continue;
    }
    // Asks for a flush even without outstanding writes; for a draft of this machine the call
    // returns at once.
    break_smb_caching_for_blob(txn, blob_id);
    changed |= process_blob_update(txn, message.get());
  }

  // Runs after the queue is empty, so an update that arrived in this pass already stands behind
  // the held ones of its blob when they are released.
  changed |= release_held_back_blob_updates(txn);
  // The local patch is rewritten whole for each change: the finishes of
  // the tick go into it together.
  apply_replacements(txn);

  // Close what the server no longer needs to keep open for us.
  for (auto it = blobs_on_server_.begin(); it != blobs_on_server_.end();) {
    auto transfer = global::transfers.find(it->first);
    // Finished drafts are closed in the very pass that finished them. A refused finish is not met
    // here, as refuse_finish has closed and erased its copy already.
    bool gone = transfer == global::transfers.end() || transfer->second == nullptr ||
                transfer->second->status == BlobTransferState::FINISHED;
    if (!gone) {
      ++it;
      continue;
    }
    logger_->debug("send close blob:{}", short_id(it->first));
    send_close(it->first);
    it = blobs_on_server_.erase(it);
  }

  if (changed) EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::DRIVE_CONNECTION});

  if (txn.type == DriveDB::Txn::READWRITE) {
    // The transfers and server copies in memory have moved on by now and are not rolled back, so a
    // failed commit is fatal and not retried.
    if (!DriveDB::txn_commit(&txn)) fatal_error("Failed to update blob state");
  } else {
    DriveDB::txn_abort(&txn);
  }
  // Armed again even when nothing changed: resend waits, finish retries and held updates all
  // depend on passes that keep coming.
  sync_blobs_timer_set();
}

// Another machine's draft is only opened, or opened again when no answer came. Its content is the
// owner's to send, so the other states need no step here.
bool BlobSync::open_followed_transfer(DriveDB::Txn txn, BlobTransferState* state, int64_t now) {
  switch (state->status) {
    case BlobTransferState::NOT_OPEN: return open_transfer(txn, state);
    case BlobTransferState::OPENING:
      return now - state->time_open_sent > options_.resend_after_ms && open_transfer(txn, state);
    default: return false;
  }
}

bool BlobSync::open_transfer(DriveDB::Txn txn, BlobTransferState* state) {
  AllocatorFixed<STEP_ARENA> allocator;
  BlobId blob_id = state->blob_id;
  // A copy remembered from an earlier open is what the server gets again, not the newer local
  // record. The later update is built against this same copy, so the two sides keep a common base.
  auto it = blobs_on_server_.find(blob_id);
  if (it != blobs_on_server_.end()) {
    if (it->second == nullptr) {
      fatal_error("Found a transfer that doesn't exist in the db");
      return false;
    }
    MessageBlobOpen* open = MessageBlobOpen::build(&allocator, blob_id, it->second.get());
    send(reinterpret_cast<const Message*>(open), state->is_local ? DriveDB::records_commit(txn) : 0);
    logger_->debug("send reopen blob:{}", short_id(blob_id));
    state->time_open_sent = now_ms();
    return true;
  }

  // No record is an error for our own draft, but normal for a draft seen for the first time on
  // another machine.
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob_id, &allocator);
  if (draft == nullptr) {
    if (state->is_local) {
      fatal_error("Found local draft blob on server that we don't have in our DB");
      return false;
    }
    // Following another machine's draft we know nothing of yet: the server
    // answers with everything.
    draft = BlobDraftBuilder(&allocator, false, {}).finish();
  }
  // The server's copy never carries the local flag; the other flags travel.
  Box<BlobDraft>& server_copy = blobs_on_server_[blob_id];
  // This copy is the base of all later updates. The open is therefore built from the stored copy
  // after its flags are set, so both sides start from the same content.
  server_copy.store(draft);
  BlobDraft::set_flags_of(server_copy.get(), BlobDraft::flags_of(draft) & ~BlobDraft::FLAG_LOCAL);

  MessageBlobOpen* open = MessageBlobOpen::build(&allocator, blob_id, server_copy.get());
  // Our draft's open carries its size, chunks and flags as its record
  // has them.
  send(reinterpret_cast<const Message*>(open), state->is_local ? DriveDB::records_commit(txn) : 0);
  logger_->debug("send open blob:{}", short_id(blob_id));
  state->status = BlobTransferState::OPENING;
  state->time_open_sent = now_ms();
  return true;
}

// Sends the difference between the server copy and the local record. The copy is not advanced here
// but by the server's answer, so a lost update repairs itself: if chunk 3 was sent without an
// answer and chunk 5 changes meanwhile, the repeat carries both.
bool BlobSync::sync_upload(DriveDB::Txn txn, BlobTransferState* state) {
  AllocatorFixed<STEP_ARENA> allocator;
  BlobId blob_id = state->blob_id;
  const BlobDraft* local = DriveDB::lookup_blob_draft(txn, blob_id, &allocator);
  if (local == nullptr) {
    fatal_error("Found a transfer that doesn't exist in the db");
    return false;
  }
  if (BlobDraft::is_finished(local)) return false;

  auto it = blobs_on_server_.find(blob_id);
  // Without a server copy there is no base for a difference, so the draft is opened first and its
  // changes follow in a later pass.
  if (it == blobs_on_server_.end()) {
    logger_->warn("found an untracked transfer");
    return open_transfer(txn, state);
  }
  const BlobDraft* server_copy = it->second.get();
  VEMRAFS_ASSERT_MSG(server_copy != nullptr && !BlobDraft::is_finished(server_copy),
                     "!BlobDraft::is_finished(blob_on_server.get())");

  // The transfers manager has not caught up with a size change yet.
  if (state->chunk_states.size != BlobDraft::num_chunks(local)) return false;

  MessageBlobUpdate* update = MessageBlobUpdate::build(&allocator, blob_id, server_copy, local);
  // Null means that the difference does not fit into a message. The status stays as it is, so a
  // later pass tries again.
  if (update == nullptr) {
    logger_->error("update blob:{} too large for one message, not sent", short_id(blob_id));
    return false;
  }
  // Leaves the status and the send time alone; the draft is looked at again in the next pass.
  if (!update_says_something(server_copy, &update->update)) return false;
  // The update describes the local record, so it may not leave before that record is on disk:
  // after a power loss the server would otherwise know more of our draft than we do.
  send(reinterpret_cast<const Message*>(update), DriveDB::records_commit(txn));
  state->time_update_sent = now_ms();
  logger_->debug("send update blob:{}", short_id(blob_id));
  state->status = BlobTransferState::SENDING_UPDATE;
  return true;
}

// Applies one update to the server copy and carries the result to the database, the cache file and
// the transfer. Returns true when listeners should hear of the transfers; an update without a
// transfer or a server copy is dropped.
bool BlobSync::process_blob_update(DriveDB::Txn txn, const MessageBlobUpdate* message) {
  AllocatorFixed<STEP_ARENA> allocator;
  BlobId blob_id = read_blob_id(&message->blob_id);
  auto transfer = global::transfers.find(blob_id);
  if (transfer == global::transfers.end() || transfer->second == nullptr) {
    logger_->warn("recv update blob:{}, but no transfer found", short_id(blob_id));
    return false;
  }
  logger_->debug("recv update blob:{}", short_id(blob_id));
  auto on_server = blobs_on_server_.find(blob_id);
  if (on_server == blobs_on_server_.end() || on_server->second == nullptr) {
    logger_->warn("No blob on server found for blob:{}", short_id(blob_id));
    return false;
  }

  const BlobDraft* old_copy = on_server->second.get();
  DriveDBDelegate delegate(txn);
  const BlobDraft* new_copy;
  bool newly_finished = false;
  // A second finish can arrive before the pass closes the blob. The tree then still shows the
  // draft, because switches are only queued until the queue is done; it is queued again and
  // apply_replacements removes the double.
  if (BlobDraft::is_finished(old_copy)) {
    if (!BlobRelations::exists_in_tree_by_drive(delegate, blob_id, drive_number_)) {
      logger_->debug("    blob:{} is already marked finished, no update needed", short_id(blob_id));
      return true;
    }
    logger_->debug("    blob:{} is already marked finished whilst the draft exists in tree, should be swapped",
                   short_id(blob_id));
    // Copied to the arena because the store below replaces the very record that old_copy points
    // to.
    new_copy = static_cast<const BlobDraft*>(
        std::memcpy(allocator.alloc(BlobDraft::size_of(old_copy)), old_copy, BlobDraft::size_of(old_copy)));
  } else {
    new_copy = BlobUpdate::apply_update(&allocator, old_copy, &message->update);
    if (new_copy == nullptr) {
      logger_->error("recv update blob:{} for a file too large for a draft record, ignored", short_id(blob_id));
      return false;
    }
    // Set only when this update brought the finish, so the check of the finished id runs once per
    // finish.
    newly_finished = BlobDraft::is_finished(new_copy);
  }

  bool is_local = transfer->second->is_local != 0;
  BlobId finished_id = BLOB_NONE;
  if (BlobDraft::is_finished(new_copy)) finished_id = read_blob_id(new_copy->finished_blob_id.get());
  // Repointing the user's files at a blob whose content is not the draft's
  // would lose their data: a finished id for one of our drafts must be the
  // id of the chunks we hashed. A copy already accepted as finished was
  // checked when it arrived.
  if (is_local && newly_finished) {
    BlobTransferState::FailureReason refused = check_finished_id(txn, blob_id, finished_id);
    // Returns before anything is stored: record, tree and cache keep the unfinished draft.
    if (refused != BlobTransferState::NO_FAILURE) {
      refuse_finish(transfer->second.get(), refused);
      return true;
    }
  }

  // Must come before the store on the next line, which replaces the record behind old_copy; the
  // mounts are handed that old copy.
  if (!is_local) sync_download(txn, old_copy, message);
  on_server->second.store(new_copy);

  if (!BlobDraft::is_finished(new_copy)) {
    // The local record is not overwritten, since it holds the newest content of our own draft.
    // SYNCED makes the next pass compare it with the copy just stored.
    if (is_local) {
      transfer->second->status = BlobTransferState::SYNCED;
      return true;
    }
    // For another machine's draft the server's description is the best one known, so it becomes
    // the record.
    if (!DriveDB::insert_blob_draft(txn, blob_id, new_copy)) {
      fatal_error("Failed to insert updated blob");
      return false;
    }
    std::vector<ChunkState> states = chunk_states_of(new_copy);
    rebuild_transfer(transfer->second.get(), BlobTransferState::SYNCED, false, {states.size(), states.data()});
    return true;
  }

  logger_->debug("    finished -> blob:{}", short_id(finished_id));
  if (!DriveDB::insert_blob_draft(txn, blob_id, new_copy)) {
    fatal_error("Failed to insert updated blob");
    return false;
  }
  if (is_local) replace_draft_in_tree(txn, blob_id, finished_id);
  // Replaces the REPLACING state that may have been set a line earlier, so the closing step of
  // this pass finds the draft finished.
  rebuild_transfer(transfer->second.get(), BlobTransferState::FINISHED, is_local, {});
  // Set after the rebuild, which makes a new record without this time.
  transfer->second->time_finished = now_ms();
  return true;
}

BlobTransferState::FailureReason BlobSync::check_finished_id(DriveDB::Txn txn, const BlobId& draft_id,
                                                             const BlobId& finished_id) {
  AllocatorFixed<STEP_ARENA> allocator;
  const BlobDraft* local = DriveDB::lookup_blob_draft(txn, draft_id, &allocator);
  // A record that is missing or already finished has no chunk list to compute an id from, so the
  // server's id cannot be confirmed.
  if (local == nullptr || BlobDraft::is_finished(local)) {
    logger_->error("finished blob:{} reported for draft blob:{}, which has no local chunk list; not replacing",
                   short_id(finished_id), short_id(draft_id));
    return BlobTransferState::FINISH_WITHOUT_LOCAL_CHUNKS;
  }
  for (const RelPointer<Hash16>& chunk : local->chunk_ids) {
    // A null entry is a chunk without a hash yet. The server cannot have finished content that we
    // have not hashed, and the id below needs every hash.
    if (chunk.is_null()) {
      logger_->error("finished blob:{} reported for draft blob:{}, whose chunks are not all hashed; not replacing",
                     short_id(finished_id), short_id(draft_id));
      return BlobTransferState::FINISH_OF_UNHASHED_CHUNKS;
    }
  }
  // The id follows from the chunk list, so computing it here shows whether server and draft mean
  // the same content.
  BlobId expected = BlobDraft::compute_finished_blob_id(local);
  if (!BlobId::equal(expected, finished_id)) {
    logger_->error("finished blob:{} reported for draft blob:{} does not match its chunks (blob:{}); not replacing",
                   short_id(finished_id), short_id(draft_id), short_id(expected));
    return BlobTransferState::FINISHED_ID_MISMATCH;
  }
  return BlobTransferState::NO_FAILURE;
}

void BlobSync::refuse_finish(BlobTransferState* state, BlobTransferState::FailureReason reason) {
  const BlobId blob_id = state->blob_id;
  state->status = BlobTransferState::ERR_FINISH_REFUSED;
  state->failure_reason = reason;
  state->finish_refusals++;
  // Marks the moment of the refusal; finish_retry_due measures its waiting time from this field.
  state->time_update_sent = now_ms();
  // The server keeps the draft finished under the wrong id until it is
  // closed; the next open starts it afresh.
  send_close(blob_id);
  // Erased so that the retry starts from a new, empty base instead of a copy the server no longer
  // keeps.
  blobs_on_server_.erase(blob_id);
  if (state->finish_refusals >= options_.max_finish_refusals) {
    logger_->error("finish of draft blob:{} refused {} times, giving up; the draft stays unfinished",
                   short_id(blob_id), state->finish_refusals);
  } else {
    logger_->warn("finish of draft blob:{} refused ({} of {}), sending it again later", short_id(blob_id),
                  state->finish_refusals, options_.max_finish_refusals);
  }
}

// The waiting time doubles with each refusal. With finish_retry_ms at 1000, the first refusal
// waits 1000 ms, the second 2000 and the third 4000; at max_finish_refusals the draft is not tried
// again.
bool BlobSync::finish_retry_due(const BlobTransferState* state, int64_t now) const {
  if (state->finish_refusals >= options_.max_finish_refusals) return false;
  // The test for 0 avoids a wrap below zero, and the cap of 20 keeps the shift within 64 bits.
  const uint64_t doublings = std::min<uint64_t>(state->finish_refusals == 0 ? 0 : state->finish_refusals - 1, 20);
  return now - state->time_update_sent >= options_.finish_retry_ms * (int64_t{1} << doublings);
}

bool BlobSync::resend_from_chunks(BlobTransferState* state) {
  AllocatorFixed<STEP_ARENA> allocator;
  const BlobId blob_id = state->blob_id;
  // With an empty copy as the base, the update after the server's answer contains the whole draft,
  // including chunks that were sent before the refusal.
  const BlobDraft* empty = BlobDraftBuilder(&allocator, false, {}).finish();
  blobs_on_server_[blob_id].store(empty);
  MessageBlobOpen* open = MessageBlobOpen::build(&allocator, blob_id, empty);
  // No record commit is named because an empty draft says nothing about our database.
  send(reinterpret_cast<const Message*>(open));
  logger_->debug("send open blob:{} again after a refused finish", short_id(blob_id));
  state->status = BlobTransferState::OPENING;
  // The refusal count is left as it is, so repeated refusals add up to the limit.
  state->failure_reason = BlobTransferState::NO_FAILURE;
  state->time_open_sent = now_ms();
  return true;
}

// Queues one switch for each file of this drive that refers to the draft; apply_replacements makes
// the patch at the end of the pass.
void BlobSync::replace_draft_in_tree(DriveDB::Txn txn, const BlobId& draft_id, const BlobId& finished_id) {
  AllocatorFixed<STEP_ARENA> allocator;
  DriveDBDelegate delegate(txn);
  ConstArray<uint64_t> referencing =
      BlobRelations::all_ino_refs_for_blob_by_drive(delegate, &allocator, draft_id, drive_number_);
  size_t queued = 0;
  for (uint64_t ino : referencing) {
    Path* path = nullptr;
    // A file without a derivable path is left on the draft, and the others are still queued.
    if (derive_path(delegate, ino, &allocator, &path) != ModelResult::SUCCESS) {
      logger_->warn("Failed to derive path for ino:{} during replace, not replacing...", ino);
      continue;
    }
    logger_->info("Inserting patch for draft blob:{} -> main blob:{} @ file path:{}", short_id(draft_id),
                  short_id(finished_id), private_text(path_text(path)));
    replacements_.push_back({ino, draft_id, finished_id});
    queued++;
  }
  // Without a file to switch, the transfer does not enter REPLACING.
  if (queued == 0) return;

  logger_->info("Found {} inode references for blob:{}, inserting patch", queued, short_id(draft_id));
  auto transfer = global::transfers.find(draft_id);
  if (transfer != global::transfers.end() && transfer->second != nullptr) {
    rebuild_transfer(transfer->second.get(), BlobTransferState::REPLACING, transfer->second->is_local != 0, {});
  }
}

bool BlobSync::apply_replacements(DriveDB::Txn txn) {
  if (replacements_.empty()) return true;
  std::vector<Replacement> replacements;
  // Taken out of the member first, so a failure below does not leave old switches for the next
  // pass.
  replacements.swap(replacements_);
  // A finish reported twice in one tick switches its files once.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.ino < b.ino; });
  // Doubles are neighbours after the sort, and because the sort is stable the first one queued for
  // a file wins. Files 7, 5, 7 become 5, 7.
  replacements.erase(std::unique(replacements.begin(), replacements.end(),
                                 [](const Replacement& a, const Replacement& b) { return a.ino == b.ino; }),
                     replacements.end());
  // One small patch per file, each derived through a delegate of its own
  // (a delegate keeps a copy of every record it read, and a folder's
  // records grow with its entries), squashed into the one change.
  //
  // A file that no longer shows the draft, or whose switch does not
  // derive, keeps what it shows; the other files of the tick are switched
  // all the same. A reference row outlives a later change of its file
  // until the database cleanup: switching such a file would put the
  // draft's older bytes in place of its newer ones.
  Allocator allocator;
  PatchMerger merger(&allocator);
  std::vector<unsigned long long> changed;
  changed.reserve(replacements.size());
  for (const Replacement& replacement : replacements) {
    DriveDBDelegate delegate(txn);
    DeriveAttributes shown{};
    // Skips only a file known to show another blob. When its attributes do not derive, the patch
    // is still tried, and its own result decides.
    if (derive_attributes(delegate, replacement.ino, &shown, Attr::TYPE) == ModelResult::SUCCESS &&
        !BlobId::equal(shown.file_blob_id, replacement.draft)) {
      logger_->warn("ino:{} not switched from draft blob:{} to blob:{}: it shows blob:{}", replacement.ino,
                    short_id(replacement.draft), short_id(replacement.finished), short_id(shown.file_blob_id));
      continue;
    }
    PatchBuilder builder(&allocator);
    builder.set_delegate(delegate);
    int ref = 0;
    builder.add_object(replacement.ino, &ref);
    // Names both the old and the new blob, so the operation states which content it replaces.
    builder.operation(ref).set_file_blob(replacement.draft, replacement.finished);
    Patch single{};
    const ModelResult derived = builder.finish_and_derive(&single);
    if (derived != ModelResult::SUCCESS) {
      logger_->warn("ino:{} not switched from draft blob:{} to blob:{}: {}", replacement.ino,
                    short_id(replacement.draft), short_id(replacement.finished), model_result_to_string(derived));
      continue;
    }
    merger.add_patch(single, MERGE_LEFT);
    changed.push_back(replacement.ino);
  }
  // All files skipped is not an error: each was logged and keeps what it shows.
  if (changed.empty()) return true;
  Patch patch{};
  if (merger.finish(&patch) != ModelResult::SUCCESS ||
      DriveDB::insert_patch(txn, drive_number_, patch) != ModelResult::SUCCESS) {
    fatal_error("Failed to insert patch for blob");
    return false;
  }
  // Gets the open transaction, in which the inserted patch is already visible although it is not
  // committed yet.
  MountsManager::handle_remote_patch(drive_number_, txn, patch);
  EventEmitterINodesChange<INODES_CHANGE>::dispatch_event_async({changed.size(), changed.data()});
  return true;
}

// Builds a new record in place of a change, since the chunk list has a variable length. Identity,
// path, fingerprint and file size are taken over, and old may be the stored record itself because
// the new one is complete before the store. Pointers to the old record must not be used
// afterwards.
void BlobSync::rebuild_transfer(const BlobTransferState* old, BlobTransferState::Status status, bool is_local,
                                ConstArray<ChunkState> chunk_states) {
  AllocatorFixed<STEP_ARENA> allocator;
  BlobTransferState* state =
      BlobTransferState::build(&allocator, old->blob_id, old->drive_number, status, is_local, false, chunk_states,
                               old->path.get(), old->fingerprint.get(), old->file_size);
  // Through the set, so that its sorted list follows the new record.
  global::transfers.store(state);
}

// Makes the cache file follow another machine's draft: it takes the new size, and the pages of
// changed chunks are cleared so that their old bytes are no longer served. Then the mounts are
// told.
void BlobSync::sync_download(DriveDB::Txn txn, const BlobDraft* old_copy, const MessageBlobUpdate* message) {
  BlobId blob_id = read_blob_id(&message->blob_id);
  CacheFileRef ref;
  if (FileIO::open_if_exists(FileIO::NO_LOCK, blob_id, &ref) != FileIOResult::SUCCESS && ref) {
    FileIO::unref(&ref, FileIO::NO_LOCK);
  }
  bool failed = false;
  // Without a cache file nothing is kept here, but the mounts still show
  // the draft's size and may have cached it: they are told all the same.
  if (ref) {
    CacheFileLock lock = FileIO::acquire(ref);
    // Read before the size is changed, because the clearing below still needs the old end.
    uint64_t old_size = FileIO::get_file_size(lock);
    uint64_t new_size = message->update.file_size;
    // The owner changed its size: not a write of ours, so no writable
    // reference is needed and no upload follows from it.
    if (old_size != new_size && FileIORemote::follow_size(lock, new_size) != FileIOResult::SUCCESS) {
      fatal_error("FileIO::truncate() failed");
      failed = true;
    }
    for (const Pair<int32_t, Hash16>& chunk : message->update.changed_chunks) {
      if (failed) break;
      uint64_t start = static_cast<uint64_t>(chunk.first) * BlobDraft::CHUNK_SIZE;
      // Only bytes that lie within both sizes can be stale. Growing from 2.5 to 4 chunks, a change
      // of chunk 2 clears from 2 to 2.5 chunks, while chunk 3 starts past the old end and is
      // skipped.
      uint64_t end = std::min({old_size, new_size, start + BlobDraft::CHUNK_SIZE});
      if (start >= end) continue;
      if (FileIO::clear_pages(lock, start, end) != FileIOResult::SUCCESS) {
        fatal_error("FileIO::clear_pages() failed");
        failed = true;
      }
    }
    // The file lock is given up before the mounts are called; the reference stays until the end
    // and keeps the file open.
    FileIO::release(&lock);
  }
  // Skipped after a failure, so the mounts are not told of content the cache file did not take
  // over.
  if (!failed && MountsManager::knows_about(drive_number_)) {
    AllocatorFixed<STEP_ARENA> allocator;
    DriveDBDelegate delegate(txn);
    ConstArray<uint64_t> inos = BlobRelations::all_ino_refs_for_blob(delegate, &allocator, blob_id);
    if (inos.size == 0) logger_->warn("No INodeId references found for blob:{}", short_id(blob_id));
    for (uint64_t ino : inos) {
      MountsManager::handle_remote_blob_update(drive_number_, txn, ino, old_copy, message);
    }
  }
  if (ref) FileIO::unref(&ref, FileIO::NO_LOCK);
}

// --- Held-back updates ----------------------------------------------------------

bool BlobSync::blob_is_write_leased(DriveDB::Txn txn, const BlobId& blob_id) const {
  AllocatorFixed<STEP_ARENA> allocator;
  DriveDBDelegate delegate(txn);
  for (uint64_t ino : BlobRelations::all_ino_refs_for_blob(delegate, &allocator, blob_id)) {
    // Several files can share the blob, and outstanding writes on a single one are enough to hold
    // the update back.
    if (WriteCoherency::has_outstanding_writes(ino)) return true;
  }
  return false;
}

void BlobSync::break_smb_caching_for_blob(DriveDB::Txn txn, const BlobId& blob_id) const {
  auto transfer = global::transfers.find(blob_id);
  // Our own drafts get their bytes from the mounts here, so a server update about them needs no
  // flush.
  if (transfer == global::transfers.end() || transfer->second == nullptr || transfer->second->is_local) return;
  AllocatorFixed<STEP_ARENA> allocator;
  DriveDBDelegate delegate(txn);
  for (uint64_t ino : BlobRelations::all_ino_refs_for_blob(delegate, &allocator, blob_id)) {
    WriteCoherency::request_write_flush(ino);
  }
}

// Gives each held blob one check per pass and applies its updates when the writes are gone or its
// checks are used up.
bool BlobSync::release_held_back_blob_updates(DriveDB::Txn txn) {
  bool changed = false;
  for (auto it = held_back_blob_updates_.begin(); it != held_back_blob_updates_.end();) {
    const BlobId blob_id = it->first;
    HeldBackBlobUpdates& entry = it->second;
    ++entry.ticks;
    bool leased = blob_is_write_leased(txn, blob_id);
    // The pass that held the update counts as the first check. With max_held_back_checks at 3, it
    // waits at ticks 1 and 2 and is applied at 3 even if still leased, so a client that does not
    // flush cannot block a draft for good.
    if (leased && entry.ticks < options_.max_held_back_checks) {
      break_smb_caching_for_blob(txn, blob_id);
      ++it;
      continue;
    }
    if (leased) {
      logger_->warn("applying update for blob:{} still held by an SMB client after {} ticks, unflushed writes are lost",
                    short_id(blob_id), entry.ticks);
    } else {
      logger_->debug("write lease gone, applying {} held update(s) for blob:{}", entry.updates.size(),
                     short_id(blob_id));
    }
    // Take the entry out first: applying may not see it as still held.
    HeldBackBlobUpdates released = std::move(entry);
    it = held_back_blob_updates_.erase(it);
    // In arrival order, each on the copy the one before left behind.
    for (Box<MessageBlobUpdate>& update : released.updates) changed |= process_blob_update(txn, update.get());
  }
  return changed;
}
