#include "vemrafs/transfers/inode_changes.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "abstract/base/dynamic_array.h"
#include "abstract/base/profiler_hooks.h"
#include "abstract/model/derive.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/drive_state.h"
#include "abstract/types/inode.h"
#include "abstract/types/machine_id.h"
#include "abstract/types/object.h"
#include "abstract/types/patch_packed.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db.h"
#include "common/db/drive_db_delegate.h"
#include "common/event_emitter.h"
#include "common/event_emitter_inodes_change.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/draft_freezing.h"
#include "vemrafs/transfers/drafts_without_upload.h"
#include "vemrafs/transfers/transfer_rebuild.h"
#include "vemrafs/transfers/transfers_manager.h"
#include "vemrafs/transfers/transfers_stages.h"
#include "vemrafs/transfers/upload_requests.h"

using upload_pipeline::blob_text;
using upload_pipeline::logger;

namespace {

// Room for this many inodes before the set allocates.
constexpr uint64_t INLINE_CHANGED_INODES = 128;

DynamicArraySetFixed<unsigned long long, INodeIdCompare, INLINE_CHANGED_INODES>& inodes_changed() {
  static DynamicArraySetFixed<unsigned long long, INodeIdCompare, INLINE_CHANGED_INODES> set;
  return set;
}

void local_patch_timer_tick() { handle_changed_inodes(); }

// Whether the local patch of the inode's drive names it past its first
// input: a node that only the local patch creates, or one it deletes.
bool named_by_local_patch(DriveDB::Txn txn, const INode* inode) {
  Allocator copies;
  const DriveState* drive = DriveDB::lookup_drive(txn, inode->drive, &copies);
  if (drive == nullptr) return false;
  const PatchPacked* patch = drive->local_patch.get();
  return patch != nullptr && PatchPacked::ino_to_input_ref(patch, inode->ino) > 0;
}

// A file of the tree shows a draft another machine is still writing: the
// draft is followed (a transfer of its own, opened on the server by the
// drive connection) so that reads of the file can be served once that
// machine has uploaded the chunks. True when a transfer was added.
bool follow_remote_draft(const DriveDBDelegate& delegate, uint64_t ino, const DeriveAttributes& attributes) {
  const BlobId& blob = attributes.file_blob_id;
  if (global::transfers.count(blob) != 0) return false;
  Allocator allocator;
  Path* path = nullptr;
  if (derive_path(delegate, ino, &allocator, &path) != ModelResult::SUCCESS) {
    spdlog::critical("[transfers] could not derive path for ino {}", ino);
    return false;
  }
  add_following_transfer(blob, attributes.drive_number, path);
  spdlog::debug("[transfers] following blob:{} of another machine", blob_text(blob));
  return true;
}

// Looks at one changed inode; true when it changed the transfer set.
bool look_at_inode(DriveDB::Txn txn, const DriveDBDelegate& delegate, uint64_t ino,
                   std::set<BlobId, BlobId::Compare>* moved) {
  Allocator allocator;
  const INode* inode = DriveDB::lookup_inode(txn, ino, &allocator);
  if (inode == nullptr) return false;
  const bool left_tree = (INode::flags(inode) & INode::FLAG_UNLINKED) != 0 && inode->parent_ino == 0;
  if (left_tree && !named_by_local_patch(txn, inode)) return false;

  DeriveAttributes attributes{};
  const ModelResult derived = derive_attributes(delegate, ino, &attributes, Attr::ALL);
  if (derived != ModelResult::SUCCESS) {
    logger()->warn("failed to derive attributes for ino {} ({})", ino, model_result_to_string(derived));
    return false;
  }
  const BlobId& blob = attributes.file_blob_id;
  if (attributes.type != Object::TYPE_FILE_NODE || !BlobId::is_draft(blob)) return false;
  if (!MachineId::equal(blob.hash, global::machine_id)) return follow_remote_draft(delegate, ino, attributes);

  auto found = global::transfers.find(blob);
  if (found != global::transfers.end()) {
    BlobTransferState* transfer = found->second.get();
    if (transfer->drive_number == attributes.drive_number) return false;
    transfer->drive_number = attributes.drive_number;
    moved->insert(blob);
    spdlog::debug("[transfers] transfer blob:{} drive number updated {}", blob_text(blob), attributes.drive_number);
    return true;
  }
  // A draft passed over here is named by the tree and never uploaded:
  // noted, so that status tells.
  Path* path = nullptr;
  const bool have_path = derive_path(delegate, ino, &allocator, &path) == ModelResult::SUCCESS;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, &allocator);
  if (draft == nullptr) {
    spdlog::warn("[transfers] blob:{} not found in db", blob_text(blob));
    note_draft_without_upload(blob, attributes.drive_number, have_path ? transfer_name(path, &allocator) : "");
    return false;
  }
  if (!have_path) {
    spdlog::critical("[transfers] could not derive path for ino {}", ino);
    note_draft_without_upload(blob, attributes.drive_number, "");
    return false;
  }
  add_local_transfer(blob, attributes.drive_number, path, draft);
  spdlog::debug("[transfers] transfer blob:{} added to tree", blob_text(blob));
  return true;
}

// What the runs know of the transfers that no run marked unlinked, so that
// a run checks again only the transfers whose answer may have changed
// rather than every transfer:
// - a transfer found linked keeps one inode of its drive that showed its
//   draft then (its witness). Its draft can lose its last inode only
//   through a change of every inode that shows it, the witness among them,
//   and each such change is announced (INODES_CHANGE): the transfers a
//   changed inode witnesses are checked again;
// - a transfer stored or erased since the last run (the set's notes) is
//   checked, and one whose drive a run moved;
// - a finished transfer, or one being replaced, that no inode shows is
//   passed over like before, and looked at again at every run while it is
//   (its status changes in place, without a note).
// Nothing here outlives the notes: a record's pointer is used only after
// the notes of the run dropped those stored or erased since.
struct LinkIndex {
  std::map<BlobId, uint64_t, BlobId::Compare> witness_of;
  std::multimap<uint64_t, BlobId> witnessed_by;
  std::map<BlobId, const BlobTransferState*, BlobId::Compare> passed_over;
  uint64_t checks = 0;

  void forget(const BlobId& blob) {
    passed_over.erase(blob);
    auto witness = witness_of.find(blob);
    if (witness == witness_of.end()) return;
    auto [first, last] = witnessed_by.equal_range(witness->second);
    for (auto it = first; it != last; ++it) {
      if (BlobId::equal(it->second, blob)) {
        witnessed_by.erase(it);
        break;
      }
    }
    witness_of.erase(witness);
  }
  void clear() {
    witness_of.clear();
    witnessed_by.clear();
    passed_over.clear();
  }
};

LinkIndex& link_index() {
  static LinkIndex index;
  return index;
}

bool passed_over_status(const BlobTransferState* transfer) {
  return transfer->status == BlobTransferState::FINISHED || transfer->status == BlobTransferState::REPLACING;
}

// The transfers whose link to the tree this run checks (see LinkIndex);
// moved: those the run gave another drive.
std::set<BlobId, BlobId::Compare> transfers_to_check(const std::set<BlobId, BlobId::Compare>& moved) {
  LinkIndex& index = link_index();
  std::set<BlobId, BlobId::Compare> due = moved;
  std::vector<BlobId> noted;
  bool cleared = false;
  global::transfers.take_notes(TransferMap::UNLINKED_CHECK, &noted, &cleared);
  if (cleared) {
    index.clear();
    for (const auto& [blob_id, box] : global::transfers) due.insert(blob_id);
    return due;
  }
  for (const BlobId& blob_id : noted) {
    index.forget(blob_id);
    due.insert(blob_id);
  }
  for (unsigned long long ino : inodes_changed()) {
    auto [first, last] = index.witnessed_by.equal_range(ino);
    for (auto it = first; it != last; ++it) due.insert(it->second);
  }
  for (const auto& [blob_id, transfer] : index.passed_over) {
    if (!passed_over_status(transfer)) due.insert(blob_id);
  }
  return due;
}

// Marks every transfer of due whose blob no inode of its drive shows; true
// when one was marked.
bool find_unlinked_transfers(const DriveDBDelegate& delegate, const std::set<BlobId, BlobId::Compare>& due) {
  ProfileScope scope("find_unlinked_transfers");
  LinkIndex& index = link_index();
  BlobRelations relations(delegate);
  bool changed = false;
  for (const BlobId& blob_id : due) {
    index.forget(blob_id);
    BlobTransferState* transfer = global::transfers.get(blob_id);
    // Unlinked for good: the cleanup removes it.
    if (transfer == nullptr || transfer->is_unlinked) continue;
    ++index.checks;
    Allocator allocator;
    ConstArray<uint64_t> inos = relations.all_ino_refs_for_blob_by_drive(&allocator, blob_id, transfer->drive_number);
    if (inos.size > 0) {
      index.witness_of.emplace(blob_id, inos[0]);
      index.witnessed_by.emplace(inos[0], blob_id);
      continue;
    }
    if (passed_over_status(transfer)) {
      index.passed_over.emplace(blob_id, transfer);
      continue;
    }
    spdlog::debug("[transfers] blob:{} has no inodes linked, setting state to unlinked", blob_text(blob_id));
    transfer->is_unlinked = 1;
    clear_additional_transfer_state(blob_id);
    changed = true;
  }
  return changed;
}

}  // namespace

void install_inode_changes() {
  transfers_stages::on_inodes_did_change = on_inodes_did_change;
  transfers_stages::run_inode_changes = local_patch_timer_tick;
}

void on_inodes_did_change(const INodesChangeEvent* event) {
  for (uint64_t i = 0; i < event->inodes.size; i++) inodes_changed().set(event->inode(i));
  TransfersManager::local_patch_timer_set();
}

bool handle_changed_inodes() {
  ProfileScope scope("local_patch_timer_tick");
  bool changed = false;
  DriveDB::Txn txn = DriveDB::txn_begin(global::db, DriveDB::Txn::READONLY);
  {
    DriveDBDelegate delegate(txn);
    std::set<BlobId, BlobId::Compare> moved;
    for (unsigned long long ino : inodes_changed()) changed |= look_at_inode(txn, delegate, ino, &moved);
    if (find_unlinked_transfers(delegate, transfers_to_check(moved))) {
      changed = true;
      cleanup_walk_at_next_pass();
    }
  }
  DriveDB::txn_abort(&txn);
  inodes_changed().clear();
  if (changed) {
    transfers_stages::pipeline_pass(nullptr);
    EventEmitter<TRANSFERS_CHANGE, Origin>::dispatch_event(Origin{Origin::TRANSFERS_MANAGER});
  }
  return changed;
}

uint64_t unlinked_checks() { return link_index().checks; }

ConstArray<unsigned long long> changed_inodes() {
  return {inodes_changed().size(), inodes_changed().begin()};
}
