// DriveDBDelegate: the content model's storage interface (IModelDelegate)
// over one drive database transaction, so that every model algorithm runs
// directly against the database. Callers build one on the stack around the
// transaction they hold, hand it to model functions and drop it before the
// transaction ends.
//
// NoPatchDelegate is the same delegate with every drive's local patch
// hidden: it sees the committed trees alone.
//
// Records the delegate returns point into the LMDB map or, where a value
// may not stay as read (see drive_db.h), into copies owned by the delegate
// or shared with it; either way they are valid while both the delegate and
// its transaction live.
//
// A drive record copied or written in a read-write transaction is shared:
// its copy stays with the process, and every delegate of a read-write
// transaction reads it instead of copying the record (local patch and all)
// again, as long as no drive record is written (DriveDB::drive_writes). A
// read-write transaction sees every drive record written before it, so an
// unchanged count means the record it would read is that one. A delegate
// holds each such copy it returned until it ends.
//
// Writers first check that the transaction is READWRITE and return false
// without touching the database otherwise.
//
// In a read-only transaction an object read whose id lies close to the
// one read before goes through a cursor on "objects" that the delegate
// keeps for the rest of its life: reads in id order (the tree diff's) then
// find their neighbours on the leaf page already in hand instead of
// descending from the root. Reads far apart (a path's folders) stay plain
// gets, which cost less than a cursor's failed check of its page. A
// read-write transaction frees its cursors when it ends, and callers end it
// while the delegate still lives, so there every read is a plain get.
//
// Thread safety: the thread that holds the transaction.
#pragma once

#include <memory>

#include "abstract/base/allocator.h"
#include "abstract/model/inode_stamp_delegate.h"
#include "abstract/model/model_delegate.h"
#include "abstract/model/put_batch_delegate.h"
#include "common/db/drive_db.h"
#include "common/db/reference_row_batch.h"

// A drive record shared between delegates (see above), in memory of its
// own.
struct SharedDriveRecord {
  Allocator memory;
  const DriveState* record = nullptr;
};

class DriveDBDelegate : public IModelDelegate, public PutBatchDelegate, public InodeStampDelegate {
 public:
  // REQUIRES: txn is open and stays open while the delegate is used.
  explicit DriveDBDelegate(DriveDB::Txn txn) : txn(txn) {}
  // REQUIRES: no put batch is open (its rows would be lost).
  ~DriveDBDelegate();
  DriveDBDelegate(const DriveDBDelegate&) = delete;
  DriveDBDelegate& operator=(const DriveDBDelegate&) = delete;

  const INode* inode(uint64_t ino) const override;
  const Object* object(const ObjectIdV1& id) const override;
  // The reference listings are empty on any cursor problem.
  ConstArray<const ObjectIdV1*> object_refs(Allocator* allocator, const ObjectIdV1& id) const override;
  ConstArray<const ObjectIdV1*> blob_refs(Allocator* allocator, const BlobId& blob) const override;
  ConstArray<const ObjectIdV1*> attr_refs(Allocator* allocator, const AttrRef& ref) const override;
  ConstArray<uint64_t> ino_refs(Allocator* allocator, const ObjectIdV1& id) const override;
  // Null when the drive is missing, has no patch, or its patch is of an
  // unsupported format (logged).
  const PatchPacked* local_patch(uint32_t drive) const override;
  // OBJECT_NONE / 0 when the drive is missing or its patch unsupported.
  ObjectIdV1 local_head(uint32_t drive) const override;
  uint64_t root_ino(uint32_t drive) const override;
  // Every drive's local and remote head, sorted and unique, without
  // OBJECT_NONE. Drives with an unsupported patch count too: their heads
  // must stay reachable.
  ConstArray<ObjectIdV1> all_heads(Allocator* allocator) const override;
  // Drive numbers ascending.
  ConstArray<uint32_t> all_drives(Allocator* allocator) const override;
  // Always true.
  bool inode_is_readable(uint64_t ino) const override;

  bool next_ino(uint64_t* ino) override;
  bool put_inode(const INode* inode) override;
  // Inside the stored record (DriveDB::stamp_inode): no copy of a folder's
  // entries.
  StampResult stamp_inode(uint64_t ino, bool metadata, bool content, int64_t time) override;
  // The stamps DriveDB::stamp_inode keeps for a large record.
  bool kept_inode_times(uint64_t ino, int64_t* metadata, int64_t* content) const override;
  bool put_object(const ObjectIdV1& id, const Object* object) override;
  bool put_ino_ref(const ObjectIdV1& id, uint64_t ino) override;
  // Rewrites the drive's stored state with the new head, patch (null or of
  // size 0: none) and root inode, keeping every other field. False when the
  // drive is missing or its patch unsupported.
  bool put_local_head(uint32_t drive, const ObjectIdV1& head, const PatchPacked* patch, uint64_t root_ino) override;
  // In a read-write transaction: the database and DriveDB::drive_writes.
  // A read-write transaction sees every drive record written before it,
  // and the count moves with every write and every write undone, so an
  // equal stamp means an unchanged record. A read-only one may read an
  // older snapshot: false.
  bool local_patch_stamp(uint32_t drive, LocalPatchStamp* out) const override;
  bool increment_blob_ref(const BlobId& blob, uint32_t count) override;
  bool decrement_blob_ref(const BlobId& blob, uint32_t count) override;
  bool del_object(const ObjectIdV1& id, const Object* object) override;
  // True also when the pair was absent.
  bool del_ino_ref(const ObjectIdV1& id, uint64_t ino) override;
  // Inside the bracket put_object stores the object row at once and keeps
  // its reference rows in pending_rows; end_put_batch writes them in key
  // order (insert_reference_rows). Reading a reference list or
  // deleting an object writes pending rows first all the same.
  void begin_put_batch() override;
  bool end_put_batch() override;

  DriveDB::Txn txn;

  // Room for copies inside the delegate. The copies of a few lookups (small
  // records: large ones lie on their own, aligned pages) fit, so that a
  // delegate made for one operation never calls the heap.
  static constexpr size_t COPIES_INLINE_BYTES = 8192;

 protected:
  bool writable() const { return txn.type == DriveDB::Txn::READWRITE; }

  // Aligned copies of records that LMDB stores misaligned; they live as
  // long as the delegate.
  mutable AllocatorFixed<COPIES_INLINE_BYTES> copies;

  // The drive's record as this transaction holds it: in place, or the
  // shared copy, kept while no drive record is written
  // (DriveDB::drive_writes), so that the many looks at the local patch of
  // one operation read it once. Null when the drive is missing or its
  // patch unsupported.
  const DriveState* drive_record(uint32_t drive) const;
  // Keeps shared alive for the delegate's life (the records it returned
  // point into it).
  void hold(std::shared_ptr<const SharedDriveRecord> shared) const;
  struct Held {
    std::shared_ptr<const SharedDriveRecord> shared;
    Held* next;
  };
  mutable Held* held = nullptr;
  // Whether kept_drive is the drive's record as of that many drive writes.
  bool kept_drive_current(uint32_t drive, uint64_t writes) const;
  mutable const DriveState* kept_drive = nullptr;
  mutable uint32_t kept_drive_number = 0;
  mutable uint64_t kept_drive_writes = 0;
  mutable bool kept_drive_valid = false;

  // Whether id is close to the id read before (see close_span); notes it
  // as the last read.
  bool close_to_last_read(const ObjectIdV1& id) const;
  // Opens objects_cursor on the first close read, after learning the
  // table's size; false when the read is not close after all or the
  // cursor cannot be had.
  bool objects_cursor_ready() const;

  // Object ids are hashes, spread evenly over the table: a leaf page of
  // "objects" covers about 2^64 / (leaf pages) of the ids' leading eight
  // bytes read as a number. Ids closer than twice that to the last one read
  // count as close. Until the table's size is known (span_known), ids
  // closer than CLOSE_SPAN_LIMIT do; no_cursor marks a table whose size or
  // cursor could not be had.
  // The limit keeps reads far apart (nearly all of a few random ones) from
  // looking at the table's size: twice the span of a page in a table of
  // 512 leaf pages, some 9,000 objects. Smaller tables are searched in a
  // step or two anyway.
  static constexpr uint64_t CLOSE_SPAN_LIMIT = uint64_t{1} << 56;
  mutable uint64_t close_span = CLOSE_SPAN_LIMIT;
  mutable uint64_t last_id_prefix = 0;
  mutable uint64_t last_distance = 0;
  mutable bool read_before = false;
  mutable bool span_known = false;
  mutable bool no_cursor = false;
  // Its cursor is closed by the destructor, which LMDB allows after a
  // read-only transaction ended.
  mutable DriveDB::ObjectCursor objects_cursor;

  // Writes pending_rows before a reference list is read or changed; false
  // (logged) when they could not all be written.
  bool write_pending_rows() const;

  bool batching = false;
  mutable ReferenceRowBatch pending_rows;
};

class NoPatchDelegate : public DriveDBDelegate {
 public:
  explicit NoPatchDelegate(DriveDB::Txn txn) : DriveDBDelegate(txn) {}

  const PatchPacked* local_patch(uint32_t drive) const override;
};
