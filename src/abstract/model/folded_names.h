// FoldedNames: the entry names of one tree object by their case-insensitive
// hash (hash_case_insensitive), so that looking a name up case-insensitively
// in a large folder costs a search and a comparison with each name that
// hashes alike, not a comparison with every name of the folder. A create
// looks its new name up twice (the kernel's lookup, the create's own check)
// and misses both times: without the index each miss compared the name
// with every entry, which made filling a folder quadratic.
//
// Ids are content hashes and tree objects never change, so the index of an
// id holds for every inode showing that tree and for as long as the process
// runs: folded_names_of keeps the indexes of the large trees searched last,
// shared by every store of the process, least recently used dropped first
// once they hold more than FOLDED_NAMES_CAPACITY names together.
//
// Thread safety: an index is immutable once built; folded_names_of may be
// called from any thread (the FUSE threads, the main loop, the commands):
// lookups and insertions take an internal lock, building runs outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "abstract/types/object.h"
#include "abstract/utils/case_insensitive.h"

// Trees with fewer entries are walked: comparing a name with a few dozen
// others costs less than keeping their index.
constexpr uint64_t FOLDED_NAMES_MIN_ENTRIES = 64;
// The names the kept indexes may hold together, 16 bytes each (16 MiB):
// every commit gives a changed folder a new id, so a folder being filled
// leaves a trail of indexes that only this bound clears.
constexpr uint64_t FOLDED_NAMES_CAPACITY = uint64_t{1} << 20;

class FoldedNames {
 public:
  explicit FoldedNames(const ObjectTree* tree);

  uint64_t size() const { return names.size(); }

  // Calls visit(position) for the position in the tree's entries of every
  // name that hashes as name does, in ascending order: every name equal to
  // name case-insensitively among them (and, rarely, others: callers
  // compare). visit returns false to stop.
  template <typename Visit>
  void for_each_candidate(ConstArray<char> name, Visit visit) const;

 private:
  struct Name {
    uint64_t hash;
    uint32_t position;
  };
  // Ascending by (hash, position).
  std::vector<Name> names;

  // The index of the first element whose hash is not below hash.
  uint64_t first_of(uint64_t hash) const;
};

// The index of the tree stored under id (tree: its record), kept or built
// now; null for a tree of fewer than FOLDED_NAMES_MIN_ENTRIES entries.
std::shared_ptr<const FoldedNames> folded_names_of(const ObjectIdV1& id, const ObjectTree* tree);

template <typename Visit>
void FoldedNames::for_each_candidate(ConstArray<char> name, Visit visit) const {
  const uint64_t hash = hash_case_insensitive(name);
  for (uint64_t i = first_of(hash); i < names.size() && names[i].hash == hash; ++i) {
    if (!visit(names[i].position)) return;
  }
}
