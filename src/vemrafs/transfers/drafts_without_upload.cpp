/*
 * Keeps one process-wide map of suspect drafts, keyed by blob id, which outside callers and the
 * sweep of the blobs table both fill through the same noting function. The query then tests every
 * entry again against the current transfers, the draft record and the tree, erasing those that
 * fail and copying out the rest. The sweep and the query both read through the caller's
 * transaction and share one test for a finished draft.
 */
#include "vemrafs/transfers/drafts_without_upload.h"

#include <map>
#include <utility>

#include "abstract/model/derive.h"
#include "abstract/types/blob_draft.h"
#include "abstract/types/inode.h"
#include "abstract/types/machine_id.h"
#include "abstract/types/path.h"
#include "common/db/blob_relations.h"
#include "common/db/drive_db_delegate.h"
#include "common/db/drive_db_iterators.h"
#include "common/logging.h"
#include "vemrafs/global.h"
#include "vemrafs/transfers/transfer_rebuild.h"
#include "vemrafs/transfers/upload_requests.h"

using upload_pipeline::blob_text;
using upload_pipeline::logger;

namespace {

std::map<BlobId, DraftWithoutUpload, BlobId::Compare>& notes() {
  // Built on first use, so a note can be made without depending on the order in which globals are
  // initialised.
  static std::map<BlobId, DraftWithoutUpload, BlobId::Compare> noted;
  return noted;
}

bool finished_in_db(DriveDB::Txn txn, const BlobId& blob) {
  Allocator copies;
  const BlobDraft* draft = DriveDB::lookup_blob_draft(txn, blob, &copies);
  return draft != nullptr && BlobDraft::is_finished(draft);
}

// The drive and path of the first of inos whose record can be read.
DraftWithoutUpload placed(const DriveDBDelegate& delegate, DriveDB::Txn txn, const BlobId& blob,
                          ConstArray<uint64_t> inos) {
  DraftWithoutUpload out;
  out.blob = blob;
  for (uint64_t ino : inos) {
    Allocator allocator;
    const INode* inode = DriveDB::lookup_inode(txn, ino, &allocator);
    // With inos 7 and 9 where 7 has no record, 9 supplies the drive; if none has one, the drive
    // stays DRIVE_NOT_KNOWN and the path empty.
    if (inode == nullptr) continue;
    out.drive_number = inode->drive;
    Path* path = nullptr;
    if (derive_path(delegate, ino, &allocator, &path) == ModelResult::SUCCESS) {
      out.path = transfer_name(path, &allocator);
    }
    // Stops even when the path could not be derived, so drive and path never come from different
    // inodes.
    break;
  }
  return out;
}

}  // namespace

void note_draft_without_upload(const BlobId& blob, uint32_t drive_number, std::string path) {
  notes()[blob] = DraftWithoutUpload{blob, drive_number, std::move(path)};
}

void forget_drafts_without_upload() { notes().clear(); }

void note_drafts_no_walk_reached(DriveDB::Txn txn) {
  DriveDBBlobsIterator drafts;
  if (!drafts.open(txn)) return;
  DriveDBDelegate delegate(txn);
  BlobRelations relations(delegate);
  BlobId blob;
  while (drafts.next_id(&blob)) {
    // A draft's id carries its machine's id in the hash field, so other machines' drafts drop out
    // before any record is looked up.
    if (!MachineId::equal(blob.hash, global::machine_id) || global::transfers.count(blob) != 0) continue;
    if (finished_in_db(txn, blob)) continue;
    Allocator allocator;
    ConstArray<uint64_t> inos = relations.all_ino_refs_for_blob(&allocator, blob);
    if (inos.size == 0) continue;
    DraftWithoutUpload found = placed(delegate, txn, blob, inos);
    note_draft_without_upload(blob, found.drive_number, std::move(found.path));
    logger()->warn("blob:{} is named by the tree but has no transfer: it will not be uploaded", blob_text(blob));
  }
  drafts.done();
}

std::vector<DraftWithoutUpload> drafts_without_upload(DriveDB::Txn txn) {
  std::vector<DraftWithoutUpload> out;
  if (notes().empty()) return out;
  DriveDBDelegate delegate(txn);
  BlobRelations relations(delegate);
  for (auto it = notes().begin(); it != notes().end();) {
    const DraftWithoutUpload& note = it->second;
    const bool shown = note.drive_number == DRIVE_NOT_KNOWN
                           ? relations.exists_in_tree(note.blob)
                           : relations.exists_in_tree_by_drive(note.blob, note.drive_number);
    if (global::transfers.count(note.blob) != 0 || finished_in_db(txn, note.blob) || !shown) {
      // note refers into the erased entry and is dead from here; erase returns the next position,
      // which is why the loop header does not advance.
      it = notes().erase(it);
      continue;
    }
    out.push_back(note);
    ++it;
  }
  return out;
}
