// CacheDB: a second, small LMDB database for per-blob and per-inode cache
// information: a record per blob naming its parent blob, a record per inode,
// and an index from each parent blob to its child blobs. It follows the
// drive database's conventions (GenericDB environment, transactions passed
// by value, views valid for the transaction).
//
// Tables:
//   blobs      BlobId (40)          -> CacheBlobInfo (96)
//   inodes     u64 inode number     -> CacheINodeInfo (112)   REVERSEKEY
//   blobchild  parent BlobId (40)   dup child BlobId (40), bytewise
// Invariant, kept by insert_blob_info and remove_blob_info: blobchild holds
// (p, c) exactly when blobs holds c with parent p and p is not BLOB_NONE.
//
// Thread safety: as GenericDB; every operation runs in a transaction of
// the caller, and LMDB serialises writers.
#pragma once

#include <cstdint>
#include <cstring>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/types/blob_id.h"
#include "common/db/generic_db.h"
#include "common/types/cache_inode_info.h"

// The cache's record of one blob. Bytes 8 to 47 hold the parent blob
// (BLOB_NONE when it has none); the other bytes belong to the caller and
// are stored as given. Plain bytes, so a view into the map may sit at any
// address.
struct CacheBlobInfo {
  static constexpr size_t PARENT_OFFSET = 8;
  uint8_t bytes[96];

  static BlobId parent(const CacheBlobInfo& info) {
    BlobId id;
    std::memcpy(&id, info.bytes + PARENT_OFFSET, sizeof id);
    return id;
  }
  static void set_parent(CacheBlobInfo* info, const BlobId& parent) {
    std::memcpy(info->bytes + PARENT_OFFSET, &parent, sizeof parent);
  }
};
static_assert(sizeof(CacheBlobInfo) == 96);

struct CacheDB : GenericDB {
  using Txn = GenericDB::Txn<CacheDB>;

  MDB_dbi dbi_blobs = 0;
  MDB_dbi dbi_inodes = 0;
  MDB_dbi dbi_blobchild = 0;

  // Opens the environment (GenericDB::open with path and flags) and its
  // three tables, created when missing if flags hold OPEN_CREATE. On any
  // failure the database is closed (db left zeroed) and false returned.
  static bool open(OSPath path, uint8_t flags, CacheDB* db);

  // The duplicate order of blobchild: bytewise over the 40 bytes.
  static int dbi_blobchild_dupsort(const MDB_val* a, const MDB_val* b);

  // Transactions as the drive database's: begin never returns an empty
  // one; commit clears the handle and reports LMDB's verdict (logged);
  // abort clears the handle and ignores an empty one.
  static Txn txn_begin(CacheDB* db, Txn::Type type);
  static bool txn_commit(Txn* txn);
  static void txn_abort(Txn* txn);

  // The stored record (a view valid for the transaction) or null.
  // REQUIRES: id is not BLOB_NONE.
  static const CacheBlobInfo* lookup_blob_info(Txn txn, const BlobId& id);
  // Stores info under id and moves id in blobchild from its old parent to
  // info's parent. False on any LMDB failure.
  // REQUIRES: id is not BLOB_NONE; info is not null; a READWRITE txn.
  static bool insert_blob_info(Txn txn, const BlobId& id, const CacheBlobInfo* info);
  // Deletes the record and its blobchild pair. False when there was no
  // record (nothing changes) or LMDB fails.
  // REQUIRES: id is not BLOB_NONE; a READWRITE txn.
  static bool remove_blob_info(Txn txn, const BlobId& id);
  // The children stored under parent in bytewise order, in allocator.
  // Problems are logged and end the read; what was read so far is
  // returned. REQUIRES: parent is not BLOB_NONE; allocator is not null.
  static Array<BlobId> lookup_blob_children(Txn txn, Allocator* allocator, const BlobId& parent);

  // REQUIRES for the three: ino is not 0.
  static const CacheINodeInfo* lookup_inode_info(Txn txn, uint64_t ino);
  // REQUIRES: info is not null.
  static bool insert_inode_info(Txn txn, uint64_t ino, const CacheINodeInfo* info);
  // False when there was no record.
  static bool remove_inode_info(Txn txn, uint64_t ino);
};
