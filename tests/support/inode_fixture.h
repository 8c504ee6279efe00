// InodeFixture: a checked-out drive for tests of the inode view. It stores
// a TreeFixture's objects and one inode per node (ino, parent, name,
// object base, entries_to_inos) for one drive, makes the root's inode the
// drive's root ino, and can add the local-only parts of inode records
// (nosync entries and attributes, times) and a local patch.
//
// Inos come from the delegate's next_ino in path order, so the root gets
// the first one. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "abstract/types/patch.h"
#include "support/tree_fixture.h"

class InodeFixture {
 public:
  InodeFixture(IModelDelegate& delegate, uint32_t drive, const TreeFixture& tree);

  // REQUIRES: the path is in the tree.
  uint64_t ino(const std::string& path) const;
  const ObjectIdV1& root_id() const { return root_id_; }
  uint32_t drive() const { return drive_; }

  // Each of these re-stores the node's inode with the change.
  InodeFixture& nosync_xattr(const std::string& path, const std::string& name, const std::string& value);
  InodeFixture& nosync_entry(const std::string& path, const std::string& name, uint64_t ino);
  InodeFixture& times(const std::string& path, int64_t last_accessed, int64_t content_modified,
                      int64_t metadata_modified);

  // Stores an inode of a node that only the local patch holds
  // (FLAG_UNLINKED, no parent, no object) and returns its ino.
  uint64_t unlinked_inode();
  // Stores a FLAG_NOSYNC inode for a local-only file and returns its ino.
  uint64_t nosync_inode();

  // Packs the patch (its inputs must carry their inos) and makes it the
  // drive's local patch; the head and root ino stay.
  void set_local_patch(const Patch& patch);

 private:
  struct Record {
    std::string path;
    uint64_t ino = 0;
    uint64_t parent_ino = 0;
    std::string name;
    ObjectIdV1 object_base = OBJECT_NONE;
    std::vector<std::pair<std::string, uint64_t>> entries;
    std::vector<std::pair<std::string, uint64_t>> entries_nosync;
    std::vector<std::pair<std::string, std::string>> xattrs_nosync;
    int64_t times[3] = {TreeFixture::kDefaultTime, TreeFixture::kDefaultTime, TreeFixture::kDefaultTime};
    uint8_t flags = 0;
  };

  Record& record(const std::string& path);
  void store(const Record& record);
  uint64_t allocate_ino();

  IModelDelegate& delegate_;
  uint32_t drive_;
  ObjectIdV1 root_id_;
  std::map<std::string, Record> records_;
};
