// InodeStampDelegate: an optional second face of a model delegate whose store
// can set an inode's modification times inside the stored record. A
// folder's record lists every entry it holds, so copying the record to change
// two numbers costs a create or a delete in a folder of 20,000 entries two
// copies of about 600 KB besides the one the store makes anyway.
// update_inode_timestamps looks for it with dynamic_cast; a delegate without
// it gets a copy of the record to store, as put_inode does.
//
// Thread safety: as the delegate's.
#pragma once

#include <cstdint>

class InodeStampDelegate {
 public:
  enum class StampResult { STAMPED, NOT_FOUND, FAILED };
  // Sets time_metadata_modified (metadata) and time_content_modified
  // (content) of the stored inode to time, every other byte of the record
  // unchanged. Like put_inode, a write: the record is then "written again"
  // for the readers' contract. NOT_FOUND: no such inode (nothing written);
  // FAILED: the store refused the write.
  virtual StampResult stamp_inode(uint64_t ino, bool metadata, bool content, int64_t time) = 0;

 protected:
  ~InodeStampDelegate() = default;
};
