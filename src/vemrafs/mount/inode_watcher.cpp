#include "vemrafs/mount/inode_watcher.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include <spdlog/spdlog.h>

#include "abstract/base/profiler_hooks.h"
#include "abstract/base/allocator.h"
#include "abstract/model/derive.h"
#include "abstract/types/blob_draft.h"
#include "common/db/drive_db_delegate.h"
#include "common/logging.h"
#include "vemrafs/drive/drive_connection.h"
#include "vemrafs/global.h"
#include "vemrafs/mount/fuse_logger.h"
#include "vemrafs/mount/remote_invalidation.h"

namespace {

// A watched inode and the flag it had when the refresh began.
struct InodeState {
  uint64_t ino;
  bool readable;
};

// Which watched inodes a refresh derives again.
enum class Scope : uint8_t {
  ALL = 0,
  DRAFTS = 1,  // a draft's file but an own draft found readable, or not derived yet
  LISTED = 2,  // the inodes of a list
};

const char* bool_text(bool value) { return value ? "true" : "false"; }

bool in_drafts_scope(const MountContext::WatchedInode& watched) {
  return !watched.blob_known || (BlobId::is_draft(watched.blob) && !watched.own_draft);
}

// The watched inodes of the scope in inode order, leaving out those in
// skipped; for LISTED, those of listed.
std::vector<InodeState> snapshot_watched(MountContext* ctx, const std::set<uint64_t>& skipped, Scope scope,
                                         const std::set<uint64_t>* listed) {
  std::vector<InodeState> states;
  std::lock_guard<std::mutex> lock(ctx->watcher_mutex);
  if (scope != Scope::ALL) {
    for (uint64_t ino : scope == Scope::LISTED ? *listed : ctx->draft_scope_inodes) {
      auto it = ctx->watched_inodes.find(ino);
      if (it != ctx->watched_inodes.end() && skipped.count(ino) == 0) states.push_back({ino, it->second.readable});
    }
    return states;
  }
  states.reserve(ctx->watched_inodes.size());
  for (const auto& [ino, watched] : ctx->watched_inodes) {
    if (skipped.count(ino) == 0) states.push_back({ino, watched.readable});
  }
  return states;
}

// Stores the flag and the derived blob when the inode is still watched.
void store_derived(MountContext* ctx, uint64_t ino, bool readable, const BlobId& blob, bool own_draft) {
  std::lock_guard<std::mutex> lock(ctx->watcher_mutex);
  auto it = ctx->watched_inodes.find(ino);
  if (it == ctx->watched_inodes.end()) return;
  it->second.readable = readable;
  it->second.blob = blob;
  it->second.blob_known = true;
  it->second.own_draft = own_draft;
  if (in_drafts_scope(it->second)) {
    ctx->draft_scope_inodes.insert(ino);
  } else {
    ctx->draft_scope_inodes.erase(ino);
  }
}

// True when blob is a draft of this machine (its record says local).
bool is_own_draft(DriveDB::Txn txn, const BlobId& blob) {
  if (!BlobId::is_draft(blob)) return false;
  Allocator allocator;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, &allocator);
  return draft != nullptr && BlobDraft::is_local(draft);
}

void refresh(MountContext* ctx, Scope scope, const std::set<uint64_t>* listed = nullptr);

}  // namespace

void inode_watcher_watch(MountContext* ctx, uint64_t ino, bool readable) {
  std::lock_guard<std::mutex> lock(ctx->watcher_mutex);
  auto [it, inserted] = ctx->watched_inodes.try_emplace(ino, MountContext::WatchedInode{1, readable});
  if (inserted) {
    ctx->draft_scope_inodes.insert(ino);  // not derived yet
  } else {
    ++it->second.watch_count;
  }
}

void inode_watcher_forget(MountContext* ctx, uint64_t ino, int32_t n) {
  std::lock_guard<std::mutex> lock(ctx->watcher_mutex);
  auto it = ctx->watched_inodes.find(ino);
  if (it == ctx->watched_inodes.end()) return;
  if (n >= it->second.watch_count) {
    ctx->watched_inodes.erase(it);
    ctx->draft_scope_inodes.erase(ino);
  } else {
    it->second.watch_count -= n;
  }
}

bool inode_watcher_open_keeps_pages(MountContext* ctx, uint64_t ino, const BlobId& blob) {
  const bool committed = !BlobId::is_draft(blob) && !BlobId::equal(blob, BLOB_NONE);
  std::lock_guard<std::mutex> lock(ctx->watcher_mutex);
  auto it = ctx->watched_inodes.find(ino);
  if (it == ctx->watched_inodes.end()) return false;
  const bool keeps = committed && BlobId::equal(it->second.pages_blob, blob);
  it->second.pages_blob = committed ? blob : BLOB_NONE;
  return keeps;
}

bool inode_is_readable(MountContext* ctx, uint64_t ino) {
  if (ino == ctx->root_ino) return true;
  std::lock_guard<std::mutex> lock(ctx->watcher_mutex);
  auto it = ctx->watched_inodes.find(ino);
  return it != ctx->watched_inodes.end() && it->second.readable;
}

void refresh_inode_readable_states(MountContext* ctx) { refresh(ctx, Scope::ALL); }

void refresh_inode_readable_states_of(MountContext* ctx, const std::set<uint64_t>& inos) {
  if (!inos.empty()) refresh(ctx, Scope::LISTED, &inos);
}


void schedule_transfers_refresh(MountContext* ctx) {
  if (ctx->transfers_refresh_pending) return;
  if (!ctx->transfers_refresh_timer) ctx->transfers_refresh_timer = main_loop_timer_factory()->create_timer();
  ctx->transfers_refresh_pending = true;
  // The timer belongs to the Mount: freeing the Mount drops the wait.
  ctx->transfers_refresh_timer->start(transfers_refresh_delay_ms, [ctx] {
    ctx->transfers_refresh_pending = false;
    if (ctx->status.load() == MountStatus::MOUNTED) refresh(ctx, Scope::DRAFTS);
  });
}

namespace {

// Derives the readable flag of each of states under one read view, and
// adds the parent of each inode whose flag changed to parents.
void refresh_slice(MountContext* ctx, const InodeState* states, size_t count, std::set<uint64_t>* parents) {
  DriveDB::Txn txn;
  {
    ProfileScope begin_scope("DriveDB::txn_begin(RDONLY)");
    txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  }
  ++ctx->readable_views;
  {
    DriveDBDelegate delegate(txn);
    for (const InodeState& state : std::span(states, count)) {
      DeriveAttributes attributes;
      ++ctx->readable_derives;
      if (derive_attributes(delegate, state.ino, &attributes, Attr::ALL) != ModelResult::SUCCESS) {
        // Not a draft's file as far as anyone can tell: only the full
        // refreshes look at it again.
        store_derived(ctx, state.ino, state.readable, BLOB_NONE, false);
        continue;
      }
      const bool is_file = attributes.type == Object::TYPE_FILE_NODE;
      const bool readable = !is_file || global::blob_is_readable(txn, ctx->drive_number, attributes.file_blob_id);
      if (readable != state.readable) {
        fuse_logger->debug("invalidate ino {}: readable {} -> {}", state.ino, bool_text(state.readable),
                      bool_text(readable));
        queue_inval_inode(ctx, state.ino, 0, 0);
        uint64_t parent = 0;
        ConstArray<char> name;
        if (derive_parent_ino(delegate, state.ino, &parent, &name) == ModelResult::SUCCESS && parent != 0) {
          parents->insert(parent);
        }
      }
      const bool own_draft = is_file && readable && is_own_draft(txn, attributes.file_blob_id);
      store_derived(ctx, state.ino, readable, is_file ? attributes.file_blob_id : BLOB_NONE, own_draft);
    }
  }
  DriveDB::txn_abort(&txn);
}

void refresh(MountContext* ctx, Scope refresh_scope, const std::set<uint64_t>* listed) {
  ProfileScope scope("refresh_inode_readable_states");
  // The refresh runs later, from the loop: a process whose connections
  // work on databases of their own (tests of two machines) has none here.
  if (global::db == nullptr) return;
  const std::set<uint64_t> busy = inodes_with_async_requests(ctx);
  const std::vector<InodeState> states = snapshot_watched(ctx, busy, refresh_scope, listed);
  // A view per slice: a connection that drops refreshes every watched
  // inode, which takes seconds with tens of thousands, and LMDB reuses no
  // page a writer frees while an older view lasts; meanwhile every create
  // rewrites its folder's and the drive's records.
  const size_t slice = std::max<size_t>(1, readable_refresh_slice);
  std::set<uint64_t> parents;
  for (size_t first = 0; first < states.size(); first += slice) {
    refresh_slice(ctx, states.data() + first, std::min(slice, states.size() - first), &parents);
  }
  // A listing shows its children's readability: each parent once.
  for (uint64_t parent : parents) {
    fuse_logger->debug("invalidate ino {} (child readability)", parent);
    queue_inval_inode(ctx, parent, -1, 0);
  }
}

}  // namespace

void MountContext::on_drive_conn_state_changed(const DriveConnStateChangeEvent& event) {
  if (status.load() != MountStatus::MOUNTED) return;
  // Readability follows whether a connection is online (and which peers it
  // reaches, which has an event of its own): a step between two online
  // statuses (each push and pull) or two offline ones (each attempt to
  // reconnect) changes nothing a refresh would find, and a refresh derives
  // every watched inode. Whatever drive changed otherwise: another drive's
  // connection may serve this one.
  const DriveConnection* changed = global::get_drive_connection_for_drive(event.drive_number);
  const auto previous = static_cast<DriveConnection::Status>(event.previous_status);
  if (changed != nullptr && DriveConnection::is_online(previous) == changed->is_online()) return;
  refresh_inode_readable_states(this);
}

void MountContext::on_drive_conn_peer_changed(const uint32_t& changed_drive) {
  if (status.load() == MountStatus::MOUNTED && changed_drive == drive_number) refresh_inode_readable_states(this);
}

void MountContext::on_transfers_changed(const Origin&) {
  if (status.load() == MountStatus::MOUNTED) schedule_transfers_refresh(this);
}
