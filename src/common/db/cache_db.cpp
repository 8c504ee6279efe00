/*
 * Stores the cache's blob and inode records in LMDB and keeps a parent-to-child index in step with
 * the blob records. The two functions that write blob records first read the stored one, because
 * the parent it names tells which index pair must go. Lookups of single records hand out pointers
 * into LMDB's memory, while the child listing copies into the caller's allocator. Nothing here
 * commits by itself, so index and record changes become visible together when the caller commits.
 */
#include "common/db/cache_db.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"

namespace {

constexpr unsigned int BLOBCHILD_FLAGS = MDB_DUPSORT | MDB_DUPFIXED;

// The MDB_val points at the caller's object and copies nothing, so the argument must outlive the
// LMDB call; a temporary would dangle.
MDB_val blob_val(const BlobId& id) { return {sizeof(BlobId), const_cast<BlobId*>(&id)}; }
MDB_val ino_val(const uint64_t& ino) { return {sizeof(uint64_t), const_cast<uint64_t*>(&ino)}; }

void assert_blob(const BlobId& blob_id) {
  VEMRAFS_ASSERT_MSG(!BlobId::equal(blob_id, BLOB_NONE), "!BlobId::equal(blob_id, BLOB_NONE)");
}

// Deletes the one pair; a missing pair counts as deleted.
bool remove_child(CacheDB::Txn txn, const BlobId& parent, const BlobId& child) {
  MDB_val key = blob_val(parent);
  MDB_val value = blob_val(child);
  // Passing the value limits the delete to this pair; with a null value LMDB would drop every
  // child of the parent.
  int rc = mdb_del(txn.txn, txn.db->dbi_blobchild, &key, &value);
  if (rc != 0 && rc != MDB_NOTFOUND) {
    spdlog::critical("mdb_del() failed: {}", mdb_strerror(rc));
    return false;
  }
  return true;
}

}  // namespace

bool CacheDB::open(OSPath path, uint8_t flags, CacheDB* db) {
  *db = CacheDB{};
  if (GenericDB::open(path, flags, db) != GenericDB::SUCCESS) {
    *db = CacheDB{};
    return false;
  }
  const unsigned int create = (flags & OPEN_CREATE) ? MDB_CREATE : 0;
  // With MDB_REVERSEKEY keys compare from the last byte back, so on a little-endian machine inode
  // numbers sort numerically: 1 comes before 256, although its first byte is larger.
  if (!open_table(db, "blobs", &db->dbi_blobs, create, nullptr, nullptr) ||
      !open_table(db, "inodes", &db->dbi_inodes, MDB_REVERSEKEY | create, nullptr, nullptr) ||
      !open_table(db, "blobchild", &db->dbi_blobchild, BLOBCHILD_FLAGS | create, nullptr, dbi_blobchild_dupsort)) {
    // Must come before the reset below, which wipes the handles that close needs.
    GenericDB::close(db);
    *db = CacheDB{};
    return false;
  }
  return true;
}

int CacheDB::dbi_blobchild_dupsort(const MDB_val* a, const MDB_val* b) {
  // Every stored value is 40 bytes; shorter ones are never read past.
  size_t common = std::min({sizeof(BlobId), a->mv_size, b->mv_size});
  int order = std::memcmp(a->mv_data, b->mv_data, common);
  if (order != 0 || common == sizeof(BlobId)) return order;
  // Reached when the shorter value is a prefix of the other: 8 equal bytes sort before the same 8
  // followed by more.
  return a->mv_size < b->mv_size ? -1 : a->mv_size > b->mv_size ? 1 : 0;
}

CacheDB::Txn CacheDB::txn_begin(CacheDB* db, Txn::Type type) { return GenericDB::txn_begin<CacheDB>(db, type, {}); }

bool CacheDB::txn_commit(Txn* txn) {
  GenericDB::txn_ending(txn->txn);
  int rc = mdb_txn_commit(txn->txn);
  // LMDB frees the transaction even when the commit fails, so the handle is cleared before rc is
  // checked and a later txn_abort does nothing.
  txn->txn = nullptr;
  if (rc != 0) {
    spdlog::critical("mdb_txn_commit() failed with: {}", mdb_strerror(rc));
    return false;
  }
  return true;
}

void CacheDB::txn_abort(Txn* txn) {
  if (!txn->txn) return;
  GenericDB::txn_ending(txn->txn);
  mdb_txn_abort(txn->txn);
  txn->txn = nullptr;
}

const CacheBlobInfo* CacheDB::lookup_blob_info(Txn txn, const BlobId& id) {
  assert_blob(id);
  MDB_val key = blob_val(id);
  MDB_val value;
  if (mdb_get(txn.txn, txn.db->dbi_blobs, &key, &value) != 0) return nullptr;
  if (value.mv_size != sizeof(CacheBlobInfo)) return nullptr;
  return static_cast<const CacheBlobInfo*>(value.mv_data);
}

bool CacheDB::insert_blob_info(Txn txn, const BlobId& id, const CacheBlobInfo* info) {
  assert_blob(id);
  VEMRAFS_ASSERT_MSG(info != nullptr, "info_new");
  // Copied out: the writes below may move the stored record.
  const CacheBlobInfo* old = lookup_blob_info(txn, id);
  const BlobId old_parent = old ? CacheBlobInfo::parent(*old) : BLOB_NONE;
  const BlobId new_parent = CacheBlobInfo::parent(*info);
  // An unchanged parent leaves the index alone. Moving from P to Q deletes (P, id) and adds (Q,
  // id); a first insert with parent Q only adds. A failure midway can leave the index changed
  // without the record, so the caller should abort.
  if (!BlobId::equal(old_parent, new_parent)) {
    if (!BlobId::equal(old_parent, BLOB_NONE) && !remove_child(txn, old_parent, id)) return false;
    if (!BlobId::equal(new_parent, BLOB_NONE)) {
      MDB_val key = blob_val(new_parent);
      MDB_val value = blob_val(id);
      int rc = mdb_put(txn.txn, txn.db->dbi_blobchild, &key, &value, 0);
      if (rc != 0) {
        spdlog::critical("mdb_put() failed: {}", mdb_strerror(rc));
        return false;
      }
    }
  }
  MDB_val key = blob_val(id);
  MDB_val value{sizeof(CacheBlobInfo), const_cast<CacheBlobInfo*>(info)};
  return mdb_put(txn.txn, txn.db->dbi_blobs, &key, &value, 0) == 0;
}

bool CacheDB::remove_blob_info(Txn txn, const BlobId& id) {
  assert_blob(id);
  if (const CacheBlobInfo* old = lookup_blob_info(txn, id)) {
    const BlobId parent = CacheBlobInfo::parent(*old);
    // Only the pair naming id as a child goes; pairs under id stay, since its children's records
    // still name it as parent.
    if (!BlobId::equal(parent, BLOB_NONE) && !remove_child(txn, parent, id)) return false;
  }
  MDB_val key = blob_val(id);
  return mdb_del(txn.txn, txn.db->dbi_blobs, &key, nullptr) == 0;
}

Array<BlobId> CacheDB::lookup_blob_children(Txn txn, Allocator* allocator, const BlobId& parent) {
  assert_blob(parent);
  VEMRAFS_ASSERT_MSG(allocator != nullptr, "allocator");
  DynamicArray<BlobId> children(allocator);
  MDB_cursor* cursor = nullptr;
  int rc = mdb_cursor_open(txn.txn, txn.db->dbi_blobchild, &cursor);
  if (rc != 0) {
    spdlog::critical("mdb_cursor_open() failed: {}", mdb_strerror(rc));
    return {};
  }
  MDB_val key = blob_val(parent);
  MDB_val value;
  // MDB_SET_KEY lands on the parent's first child and MDB_NEXT_DUP never leaves that key. With two
  // children the third call gives MDB_NOTFOUND; with none the first does, and the result is empty.
  for (MDB_cursor_op op = MDB_SET_KEY;; op = MDB_NEXT_DUP) {
    rc = mdb_cursor_get(cursor, &key, &value, op);
    if (rc == MDB_NOTFOUND) break;
    if (rc != 0) {
      spdlog::critical("mdb_cursor_get() failed: {}", mdb_strerror(rc));
      break;
    }
    if (value.mv_size != sizeof(BlobId)) {
      spdlog::critical("invalid size");
      break;
    }
    BlobId child;
    std::memcpy(&child, value.mv_data, sizeof child);
    children.push_back(child);
  }
  mdb_cursor_close(cursor);
  return {children.size, children.data};
}

const CacheINodeInfo* CacheDB::lookup_inode_info(Txn txn, uint64_t ino) {
  VEMRAFS_ASSERT_MSG(ino != 0, "ino != 0");
  MDB_val key = ino_val(ino);
  MDB_val value;
  if (mdb_get(txn.txn, txn.db->dbi_inodes, &key, &value) != 0) return nullptr;
  // A record of another size reads as absent, so the cast never covers bytes that were not stored.
  if (value.mv_size != sizeof(CacheINodeInfo)) return nullptr;
  return static_cast<const CacheINodeInfo*>(value.mv_data);
}

bool CacheDB::insert_inode_info(Txn txn, uint64_t ino, const CacheINodeInfo* info) {
  VEMRAFS_ASSERT_MSG(ino != 0, "ino != 0");
  VEMRAFS_ASSERT_MSG(info != nullptr, "info");
  MDB_val key = ino_val(ino);
  MDB_val value{sizeof(CacheINodeInfo), const_cast<CacheINodeInfo*>(info)};
  return mdb_put(txn.txn, txn.db->dbi_inodes, &key, &value, 0) == 0;
}

bool CacheDB::remove_inode_info(Txn txn, uint64_t ino) {
  VEMRAFS_ASSERT_MSG(ino != 0, "ino != 0");
  MDB_val key = ino_val(ino);
  return mdb_del(txn.txn, txn.db->dbi_inodes, &key, nullptr) == 0;
}
