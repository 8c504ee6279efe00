// TxnDraftLookup: the FileIODraftLookup over a drive database
// transaction, for opening a draft of this machine whose cache files are
// gone (the file size comes from its BlobDraft record).
//
// Thread safety: the transaction's thread, while it is open.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/types/blob_draft.h"
#include "common/db/drive_db.h"
#include "common/file_io/file_io.h"

class TxnDraftLookup final : public FileIODraftLookup {
 public:
  explicit TxnDraftLookup(DriveDB::Txn txn) : txn_(txn) {}
  bool lookup_draft_file_size(const BlobId& draft_blob_id, uint64_t* file_size) const override {
    AllocatorFixed<256> copies;
    const BlobDraft* draft = DriveDB::lookup_blob_draft(txn_, draft_blob_id, &copies);
    if (draft == nullptr) return false;
    *file_size = draft->file_size;
    return true;
  }

 private:
  DriveDB::Txn txn_;
};
