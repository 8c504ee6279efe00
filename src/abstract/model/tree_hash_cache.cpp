#include "abstract/model/tree_hash_cache.h"

#include <algorithm>
#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"
#include "abstract/crypto/sha256_short.h"
#include "abstract/types/name_order.h"

namespace {

// The bucket tree's height (65,536 buckets).
constexpr int HEIGHT = 16;
// Joins gathered before they are digested together.
constexpr uint64_t JOIN_BATCH = 64;
// Bookkeeping per kept folder beside its nodes (map slot, list node,
// shared block), counted against the capacity.
constexpr uint64_t SLOT_OVERHEAD_BYTES = 160;

using Node = TreeHashCache::Node;

struct JoinMessage {
  Hash left;
  Hash right;
};
static_assert(sizeof(JoinMessage) == 64);

// E[k]: the root of an all-empty subtree of 2^k buckets.
const Hash* empty_subtrees() {
  static const struct Table {
    Hash e[HEIGHT + 1];
    Table() {
      sha256_digest(nullptr, 0, &e[0]);
      for (int k = 0; k < HEIGHT; ++k) sha256_join(e[k], e[k], &e[k + 1]);
    }
  } table;
  return table.e;
}

}  // namespace

struct TreeHashCache::Nodes {
  // The lowest level kept above the leaves (0 keeps every level).
  int low = 0;
  uint32_t level_begin[HEIGHT + 2] = {};
  std::vector<Node> nodes;

  const Node* level(int l) const { return nodes.data() + level_begin[l]; }
  uint32_t level_size(int l) const { return level_begin[l + 1] - level_begin[l]; }
  uint64_t bytes() const { return nodes.capacity() * sizeof(Node) + SLOT_OVERHEAD_BYTES; }
  Hash root() const { return level_size(HEIGHT) == 0 ? empty_subtrees()[HEIGHT] : level(HEIGHT)->hash; }
};

namespace {

// Folds nodes (ascending positions at level from) up to level to, in place;
// returns how many nodes are left. A node without a sibling is joined with
// the empty subtree of its level.
uint64_t fold(Node* nodes, uint64_t count, int from, int to) {
  const Hash* empty = empty_subtrees();
  JoinMessage messages[JOIN_BATCH];
  Hash digests[JOIN_BATCH];
  for (int level = from; level < to && count > 0; ++level) {
    uint64_t joins = 0, digested = 0;
    auto flush = [&] {
      if (joins == digested) return;
      sha256_join_many(messages, digests, joins - digested);
      for (uint64_t k = digested; k < joins; ++k) nodes[k].hash = digests[k - digested];
      digested = joins;
    };
    for (uint64_t i = 0; i < count;) {
      uint32_t position = nodes[i].position;
      JoinMessage& message = messages[joins - digested];
      if (position & 1) {
        message.left = empty[level];
        message.right = nodes[i].hash;
        i += 1;
      } else if (i + 1 < count && nodes[i + 1].position == position + 1) {
        message.left = nodes[i].hash;
        message.right = nodes[i + 1].hash;
        i += 2;
      } else {
        message.left = nodes[i].hash;
        message.right = empty[level];
        i += 1;
      }
      // Written behind the read cursor: joins never passes i.
      nodes[joins].position = position >> 1;
      ++joins;
      if (joins - digested == JOIN_BATCH) flush();
    }
    flush();
    count = joins;
  }
  return count;
}

// The level from which a folder with leaf_count occupied buckets keeps every
// node: about where the tree holds as many nodes as leaves, so that a
// node of that level covers about one leaf and the levels below, mostly
// chains of lone nodes, need not be kept.
int low_level_for(uint64_t leaf_count) {
  int bits = 0;
  while ((uint64_t(1) << bits) < leaf_count && bits < HEIGHT - 1) ++bits;
  // At least 1: the leaves are kept apart from the levels above them.
  return HEIGHT - bits;
}

uint16_t bucket_of(const ObjectTree::Entry& entry) { return ObjectTree::entry_bucket_index(entry); }

// The leaf of one bucket: its entries' names and ids back to back, in
// stored order. entries[first, end) are the bucket's.
Hash leaf_hash(ConstArray<ObjectTree::Entry> entries, uint64_t first, uint64_t end) {
  DynamicArrayFixed<uint8_t, 512> bytes;
  for (uint64_t i = first; i < end; ++i) {
    ConstArray<char> name = entries[i].first.get();
    uint32_t size = static_cast<uint32_t>(name.size);
    bytes.append({sizeof(size), reinterpret_cast<const uint8_t*>(&size)});
    bytes.append({name.size, reinterpret_cast<const uint8_t*>(name.data)});
    bytes.append({ObjectIdV1::SIZE, entries[i].second.bytes});
  }
  Hash out;
  sha256_digest(bytes.data, bytes.size, &out);
  return out;
}

// Every occupied bucket's leaf, in bucket order.
void all_leaves(ConstArray<ObjectTree::Entry> entries, std::vector<Node>* out) {
  for (uint64_t i = 0; i < entries.size;) {
    uint16_t bucket = bucket_of(entries[i]);
    uint64_t end = i + 1;
    while (end < entries.size && bucket_of(entries[end]) == bucket) ++end;
    out->push_back({bucket, leaf_hash(entries, i, end)});
    i = end;
  }
}

// The leaf of bucket, or false when no entry lies there. Entries are in
// bucket order, so the bucket's run is found by halving.
bool bucket_leaf(ConstArray<ObjectTree::Entry> entries, uint16_t bucket, Hash* out) {
  uint64_t low = 0, high = entries.size;
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (bucket_of(entries[mid]) < bucket) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  uint64_t end = low;
  while (end < entries.size && bucket_of(entries[end]) == bucket) ++end;
  if (end == low) return false;
  *out = leaf_hash(entries, low, end);
  return true;
}

// Levels low..HEIGHT of a tree whose leaves are in nodes->nodes: folds a
// copy of the leaves to low, then records every level above it.
void build_levels(TreeHashCache::Nodes* nodes) {
  std::vector<Node>& all = nodes->nodes;
  uint32_t leaf_count = uint32_t(all.size());
  nodes->level_begin[0] = 0;
  for (int l = 1; l <= nodes->low; ++l) nodes->level_begin[l] = leaf_count;
  std::vector<Node> work(all.begin(), all.end());
  uint64_t count = fold(work.data(), work.size(), 0, nodes->low);
  for (int l = nodes->low; l <= HEIGHT; ++l) {
    if (l > nodes->low) count = fold(work.data(), count, l - 1, l);
    nodes->level_begin[l] = uint32_t(all.size());
    all.insert(all.end(), work.begin(), work.begin() + int64_t(count));
  }
  nodes->level_begin[HEIGHT + 1] = uint32_t(all.size());
}

std::shared_ptr<TreeHashCache::Nodes> hash_whole(ConstArray<ObjectTree::Entry> entries) {
  auto nodes = std::make_shared<TreeHashCache::Nodes>();
  nodes->nodes.reserve(entries.size * 3);
  all_leaves(entries, &nodes->nodes);
  nodes->low = low_level_for(nodes->nodes.size());
  build_levels(nodes.get());
  nodes->nodes.shrink_to_fit();
  return nodes;
}

// The nodes of the new tree from those of the previous one: leaves of the
// changed buckets hashed again, the nodes at the low level above them
// folded again from their leaves, and the paths above joined again; every
// other node is copied.
std::shared_ptr<TreeHashCache::Nodes> hash_changed(const TreeHashCache::Nodes& previous,
                                                  ConstArray<ObjectTree::Entry> entries,
                                                  std::vector<uint32_t> dirty) {
  auto next = std::make_shared<TreeHashCache::Nodes>();
  std::vector<Node>& all = next->nodes;
  all.reserve(previous.nodes.size() + dirty.size() * (HEIGHT + 1));

  // Leaves: the previous ones, the changed buckets' hashed again.
  {
    const Node* old = previous.level(0);
    uint32_t old_count = previous.level_size(0);
    uint32_t i = 0;
    for (uint32_t bucket : dirty) {
      while (i < old_count && old[i].position < bucket) all.push_back(old[i++]);
      if (i < old_count && old[i].position == bucket) ++i;
      Hash leaf;
      if (bucket_leaf(entries, uint16_t(bucket), &leaf)) all.push_back({bucket, leaf});
    }
    all.insert(all.end(), old + i, old + old_count);
  }
  uint32_t leaf_count = uint32_t(all.size());
  next->low = low_level_for(leaf_count);
  if (next->low != previous.low) {
    // The folder grew or shrank past a level boundary: lay its levels out
    // afresh from the leaves.
    build_levels(next.get());
    return next;
  }
  next->level_begin[0] = 0;
  for (int l = 1; l <= next->low; ++l) next->level_begin[l] = leaf_count;

  std::vector<Node> work;
  for (int l = next->low; l <= HEIGHT; ++l) {
    // Positions of level l over a changed bucket.
    int shift = l == next->low ? l : 1;
    for (uint32_t& position : dirty) position >>= shift;
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());

    uint32_t begin = uint32_t(all.size());
    next->level_begin[l] = begin;
    const Node* old = previous.level(l);
    uint32_t old_count = previous.level_size(l);
    // The level below in the new tree: leaves at the low level, else the
    // level just written.
    uint32_t below_begin = l == next->low ? 0 : next->level_begin[l - 1];
    uint32_t below_end = l == next->low ? leaf_count : begin;
    uint32_t below = below_begin;
    uint32_t i = 0;
    for (uint32_t position : dirty) {
      while (i < old_count && old[i].position < position) all.push_back(old[i++]);
      if (i < old_count && old[i].position == position) ++i;
      // The children of position in the level below (or its leaves).
      int span = l == next->low ? l : 1;
      uint32_t first = position << span;
      uint32_t last = (position + 1) << span;
      while (below < below_end && all[below].position < first) ++below;
      work.clear();
      for (uint32_t k = below; k < below_end && all[k].position < last; ++k) work.push_back(all[k]);
      if (work.empty()) continue;
      uint64_t count = fold(work.data(), work.size(), l - span, l);
      VEMRAFS_ASSERT(count == 1);
      all.push_back(work[0]);
    }
    all.insert(all.end(), old + i, old + old_count);
  }
  next->level_begin[HEIGHT + 1] = uint32_t(all.size());
  return next;
}

// The object id from the entries hash, as Object::compute_hash derives it:
// type and flags, creation time, the attributes' hash and the entries'
// hash, digested together.
ObjectIdV1 tree_object_id(const ObjectTree* tree, const Hash& entries_hash) {
  DynamicArrayFixed<uint8_t, 512> outer, inner;
  auto append = [](DynamicArray<uint8_t>* to, const void* bytes, uint64_t size) {
    to->append({size, static_cast<const uint8_t*>(bytes)});
  };
  uint32_t xattr_count = tree->xattrs.size;
  append(&outer, &xattr_count, sizeof(xattr_count));
  for (const Object::XAttr& xattr : tree->xattrs) {
    inner.clear();
    ConstArray<char> name = xattr.first.get();
    uint32_t name_size = uint32_t(name.size);
    append(&inner, &name_size, sizeof(name_size));
    append(&inner, name.data, name.size);
    ConstArray<unsigned char> value = xattr.second.get();
    append(&inner, value.data, value.size);
    Hash one;
    sha256_digest(inner.data, inner.size, &one);
    append(&outer, one.bytes, Hash::SIZE);
  }
  Hash xattrs_hash;
  sha256_digest(outer.data, outer.size, &xattrs_hash);

  DynamicArrayFixed<uint8_t, 128> input;
  uint8_t type_and_flags = Object::type_and_flags_of(tree);
  append(&input, &type_and_flags, 1);
  append(&input, &tree->time_created, sizeof(tree->time_created));
  append(&input, xattrs_hash.bytes, Hash::SIZE);
  append(&input, entries_hash.bytes, Hash::SIZE);
  Hash id;
  sha256_digest(input.data, input.size, &id);
  return ObjectIdV1::from_hash(id);
}

}  // namespace

TreeHashCache::TreeHashCache(uint64_t capacity_bytes) : capacity_(capacity_bytes) {}

TreeHashCache::~TreeHashCache() = default;

ObjectIdV1 TreeHashCache::tree_id(const ObjectTree* tree, const ObjectIdV1& previous_id,
                                  ConstArray<ConstArray<char>> changed_names) {
  ConstArray<ObjectTree::Entry> entries = tree->entries.get();
  std::shared_ptr<const Nodes> previous;
  if (!ObjectIdV1::equal(previous_id, OBJECT_NONE)) previous = find(previous_id);

  std::shared_ptr<Nodes> nodes;
  if (previous) {
    std::vector<uint32_t> dirty;
    dirty.reserve(changed_names.size);
    for (ConstArray<char> name : changed_names) dirty.push_back(ObjectTree::entry_bucket_index(name));
    std::sort(dirty.begin(), dirty.end());
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
    nodes = hash_changed(*previous, entries, std::move(dirty));
  } else {
    nodes = hash_whole(entries);
  }
  ObjectIdV1 id = tree_object_id(tree, nodes->root());
  keep(id, std::move(nodes));
  return id;
}

std::shared_ptr<const TreeHashCache::Nodes> TreeHashCache::find(const ObjectIdV1& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = slots_.find(id);
  if (found == slots_.end()) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  recency_.splice(recency_.begin(), recency_, found->second.recency);
  return found->second.nodes;
}

void TreeHashCache::keep(const ObjectIdV1& id, std::shared_ptr<const Nodes> nodes) {
  uint64_t bytes = nodes->bytes();
  if (bytes > capacity_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = slots_.find(id);
  if (found != slots_.end()) {
    recency_.splice(recency_.begin(), recency_, found->second.recency);
    return;
  }
  while (bytes_ + bytes > capacity_ && !recency_.empty()) {
    auto oldest = slots_.find(recency_.back());
    bytes_ -= oldest->second.nodes->bytes();
    slots_.erase(oldest);
    recency_.pop_back();
  }
  recency_.push_front(id);
  slots_.emplace(id, Slot{std::move(nodes), recency_.begin()});
  bytes_ += bytes;
}

uint64_t TreeHashCache::memory_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

uint64_t TreeHashCache::folder_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

uint64_t TreeHashCache::hits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hits_;
}

uint64_t TreeHashCache::misses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return misses_;
}

TreeHashCache* default_tree_hash_cache() {
  static TreeHashCache* cache = new TreeHashCache(TreeHashCache::DEFAULT_CAPACITY_BYTES);
  return cache;
}
