// The shares the SMB2 server offers, by name: each mounted drive publishes
// its file system here under the last component of its mount point, and
// TREE_CONNECT looks the name up. Names compare case-insensitively (byte by
// byte after tolower). The table does not own the file systems; a share
// removed by an unmount leaves the trees connected to it dead, which
// connections notice through holds.
//
// Thread safety: every operation locks the table's mutex, so mount threads
// may add and remove shares while connection threads look them up.
#pragma once

#include <cstdint>
#include <mutex>

#include "abstract/base/allocator.h"
#include "abstract/base/dynamic_array.h"

class SmbVfs;

class SmbShareTable {
 public:
  SmbShareTable() = default;
  SmbShareTable(const SmbShareTable&) = delete;
  SmbShareTable& operator=(const SmbShareTable&) = delete;

  // Inserts the share, or replaces the file system of the share that has
  // the name already.
  void add(ConstArray<char> name, SmbVfs* vfs);
  // Removes the share of that name; later shares keep their order. Nothing
  // when there is none.
  void remove(ConstArray<char> name);
  // The share's file system, or null.
  SmbVfs* find(ConstArray<char> name) const;
  // True when some share maps to vfs; false for null.
  bool holds(const SmbVfs* vfs) const;
  uint64_t size() const;

 private:
  struct Entry {
    ConstArray<char> name;
    SmbVfs* vfs;
  };

  // REQUIRES: mutex_ held. The entry's index, or size when absent.
  uint64_t index_of(ConstArray<char> name) const;

  mutable std::mutex mutex_;
  // Share names, each copied with a terminating zero. Names are kept until
  // the table goes, also after their share was removed, so that a name
  // handed out earlier stays readable.
  AllocatorFixed<1024> names_;
  DynamicArray<Entry> entries_{&names_};
};
