/*
 * Turns a tree's entries into a sorted array of hash and position, and shares such arrays through
 * one process-wide cache. A lookup takes the lock, returns a hit, or releases the lock to build
 * and then takes it again to insert. The list holds the recency order, the map points into it, and
 * both change together under the mutex.
 */
#include "abstract/model/folded_names.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

namespace {

// The kept indexes, most recently used first.
struct FoldedNamesCache {
  struct Kept {
    ObjectIdV1 id;
    std::shared_ptr<const FoldedNames> names;
  };
  std::mutex mutex;
  std::list<Kept> order;
  std::unordered_map<ObjectIdV1, std::list<Kept>::iterator, ObjectIdV1::HashCmp, ObjectIdV1::Equal> by_id;
  // Sum of size() over the indexes in order; eviction relies on it being exact.
  uint64_t kept_names = 0;
};

FoldedNamesCache& cache() {
  // Never destroyed: a thread may still look a name up while the process
  // exits.
  static FoldedNamesCache* const instance = new FoldedNamesCache;
  return *instance;
}

}  // namespace

FoldedNames::FoldedNames(const ObjectTree* tree) {
  names.reserve(tree->entries.size);
  for (uint32_t position = 0; position < tree->entries.size; ++position) {
    names.push_back({hash_case_insensitive(tree->entries[position].first.get()), position});
  }
  std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
  });
}

// Returns names.size() when every hash is lower, so the caller's loop ends at once.
uint64_t FoldedNames::first_of(uint64_t hash) const {
  auto found = std::lower_bound(names.begin(), names.end(), hash,
                                [](const Name& name, uint64_t sought) { return name.hash < sought; });
  return static_cast<uint64_t>(found - names.begin());
}

std::shared_ptr<const FoldedNames> folded_names_of(const ObjectIdV1& id, const ObjectTree* tree) {
  if (tree->entries.size < FOLDED_NAMES_MIN_ENTRIES) return nullptr;
  FoldedNamesCache& kept = cache();
  {
    std::lock_guard<std::mutex> lock(kept.mutex);
    auto found = kept.by_id.find(id);
    if (found != kept.by_id.end()) {
      // splice relinks the node without moving it, so the iterator in by_id stays valid.
      kept.order.splice(kept.order.begin(), kept.order, found->second);
      return found->second->names;
    }
  }
  auto built = std::make_shared<const FoldedNames>(tree);
  std::lock_guard<std::mutex> lock(kept.mutex);
  // Another thread may have built it meanwhile: keep one.
  auto found = kept.by_id.find(id);
  if (found != kept.by_id.end()) return found->second->names;
  // A tree larger than the whole capacity is still served, just not kept.
  if (built->size() > FOLDED_NAMES_CAPACITY) return built;
  // Ends at the latest with an empty list, where kept_names is 0 and built alone fits.
  while (kept.kept_names + built->size() > FOLDED_NAMES_CAPACITY) {
    kept.kept_names -= kept.order.back().names->size();
    // Must precede pop_back, which destroys the id used as the key here.
    kept.by_id.erase(kept.order.back().id);
    kept.order.pop_back();
  }
  kept.order.push_front({id, built});
  kept.by_id.emplace(id, kept.order.begin());
  kept.kept_names += built->size();
  return built;
}
