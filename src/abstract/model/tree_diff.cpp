#include "abstract/model/tree_diff.h"

#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "abstract/base/assert.h"
#include "abstract/crypto/murmurhash.h"
#include "abstract/utils/print_table.h"
#include "common/logging.h"

namespace {

std::shared_ptr<spdlog::logger> tree_diff_logger = create_logger("model");

// The 16-digit short form used in log lines.
std::string diff_short_id(const ObjectIdV1& id) {
  AllocatorFixed<64> text;
  return std::string(to_string_view(ObjectIdV1::to_string_short(&text, id)));
}

const ObjectTree* as_tree(const Object* object) { return static_cast<const ObjectTree*>(object); }

// A variable not yet read, expanded or paired.
TreeDiff::Variable new_variable(TreeDiff::Side side, ConstArray<char> name, int parent_ref, const ObjectIdV1* id) {
  return TreeDiff::Variable{.name = name,
                            .id = id,
                            .object = nullptr,
                            .side = side,
                            .parent_ref = parent_ref,
                            .child_ref_min = 0,
                            .child_ref_max = 0,
                            .expanded = false,
                            .type = 0,
                            .twin = false};
}

std::string format_index(int64_t index) {
  char text[32];
  std::snprintf(text, sizeof(text), "%ld", static_cast<long>(index));
  return text;
}

}  // namespace

void TreeDiff::ObjectIdIndex::reserve(uint64_t count) {
  uint64_t wanted = slots.size == 0 ? ID_INDEX_INITIAL_SLOTS : slots.size;
  while (2 * (used + count) > wanted) wanted *= ID_INDEX_GROWTH;
  if (wanted != slots.size) grow(wanted);
}

void TreeDiff::ObjectIdIndex::grow(uint64_t slot_count) {
  // The old table stays in the scratch arena until the diff ends. Dead
  // slots are left behind.
  Array<Slot> old = slots;
  slots = allocator->alloc_array<Slot>(slot_count);
  std::memset(slots.data, 0, slots.size * sizeof(Slot));
  home_shift = 64 - std::countr_zero(slots.size);
  used = 0;
  uint64_t slot_mask = slots.size - 1;
  for (const Slot& slot : old) {
    if (slot.ref == FREE || slot.ref == DEAD) continue;
    uint64_t i = home_of(slot.tag);
    while (slots[i].ref != FREE) i = (i + 1) & slot_mask;
    slots[i] = slot;
    ++used;
  }
}

void TreeDiff::ObjectIdIndex::insert(int ref) {
  VEMRAFS_ASSERT(ref > 0);
  reserve(1);
  insert_reserved(ref);
}

void TreeDiff::ObjectIdIndex::remove(int ref) {
  if (slots.size == 0) return;
  uint32_t tag = tag_of(*diff->variables[ref].id);
  uint64_t slot_mask = slots.size - 1;
  for (uint64_t i = home_of(tag); slots[i].ref != FREE; i = (i + 1) & slot_mask) {
    if (slots[i].ref == ref) {
      slots[i].ref = DEAD;
      return;
    }
  }
}

namespace {

uint64_t name_bytes_le(const char* p, uint64_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

uint32_t name_key_hash(ConstArray<char> name) {
  // The first and the last 8 bytes (overlapping in short names) and the
  // length: names of one drive differ mostly at their ends.
  uint64_t head, tail;
  if (name.size >= 8) {
    head = name_bytes_le(name.data, 8);
    tail = name_bytes_le(name.data + name.size - 8, 8);
  } else {
    head = name_bytes_le(name.data, name.size);
    tail = 0;
  }
  uint64_t h = (head ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  h ^= std::rotl(tail * 0x94D049BB133111EBull, 29) ^ name.size;
  h *= 0xD6E8FEB86659FD93ull;
  return static_cast<uint32_t>(h ^ (h >> 32)) & ~TreeDiff::NodeFacts::UNIQUE_ID16;
}

uint32_t unique_id_key_hash(const uint8_t* bytes) {
  uint32_t folded = 0;
  for (int word = 0; word < 4; ++word) {
    const uint8_t* b = bytes + word * 4;
    folded ^= uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  return folded;
}

UniqueId TreeDiff::UniqueIdIndexDelegate::key_of(int ref) const {
  const Object::XAttr* xattr = diff->facts[ref].uuid;
  VEMRAFS_ASSERT_MSG(xattr != nullptr, "0");
  VEMRAFS_ASSERT_MSG(xattr->second.size == sizeof(UniqueId), "xattr->value.size == sizeof(UniqueId)");
  UniqueId id;
  std::memcpy(id.bytes, xattr->second.get().data, sizeof(id.bytes));
  return id;
}

bool TreeDiff::UniqueIdIndexDelegate::key_equal(int ref, const UniqueId& id) const {
  const NodeFacts& f = diff->facts[ref];
  return f.unique_id16() && f.uuid_hash == unique_id_key_hash(id.bytes) &&
         std::memcmp(diff->facts[ref].uuid->second.get().data, id.bytes, sizeof(id.bytes)) == 0;
}

template <typename Key, typename Delegate>
void TreeDiff::VariableIndex<Key, Delegate>::begin_make() {
  const TreeDiff& diff = *delegate.diff;
  VEMRAFS_ASSERT(!diff.deferring);
  uint64_t unmatched = diff.unmatched_src_files.array.size + diff.unmatched_dst_files.array.size +
                       diff.unmatched_src_folders.array.size + diff.unmatched_dst_folders.array.size;
  uint64_t slots = 16;
  while (slots < 2 * (unmatched + 1)) slots *= 2;
  wanted = allocator->alloc_array<uint64_t>(slots);
  std::memset(wanted.data, 0, wanted.size * sizeof(uint64_t));
  wanted_filter = allocator->alloc_array<uint64_t>((uint64_t{1} << WANTED_FILTER_BITS_LOG2) / 64);
  std::memset(wanted_filter.data, 0, wanted_filter.size * sizeof(uint64_t));
  for (const UnmatchedList* list : {&diff.unmatched_src_files, &diff.unmatched_dst_files, &diff.unmatched_src_folders,
                                    &diff.unmatched_dst_folders}) {
    for (int ref : list->array) {
      if (delegate.indexed(ref)) want(delegate.hash_of(ref));
    }
  }
  picked.clear();
}

template <typename Key, typename Delegate>
void TreeDiff::VariableIndex<Key, Delegate>::want(uint32_t hash) {
  uint32_t bit = filter_bit(hash);
  wanted_filter[bit >> 6] |= uint64_t{1} << (bit & 63);
  uint64_t slot_mask = wanted.size - 1;
  for (uint64_t i = wanted_home(hash);; i = (i + 1) & slot_mask) {
    if (wanted[i] == (hash | WANTED_USED)) return;
    if (wanted[i] == 0) {
      wanted[i] = hash | WANTED_USED;
      return;
    }
  }
}

template <typename Key, typename Delegate>
void TreeDiff::VariableIndex<Key, Delegate>::end_make(uint64_t count) {
  // A counting sort of the picked variables (few: the unmatched ones and
  // those sharing their keys) by bucket.
  uint64_t buckets = 16;
  while (buckets < picked.size) buckets *= 2;
  mask = static_cast<uint32_t>(buckets - 1);
  ends = allocator->alloc_array<uint32_t>(buckets);
  std::memset(ends.data, 0, ends.size * sizeof(uint32_t));
  refs = allocator->alloc_array<int>(picked.size);
  for (const Pair<int, uint32_t>& p : picked) ++ends[p.second & mask];
  // ends[b] becomes the start of bucket b, and its end once it is filled.
  uint32_t start = 0;
  for (uint32_t& slot : ends) {
    uint32_t size = slot;
    slot = start;
    start += size;
  }
  for (const Pair<int, uint32_t>& p : picked) refs[ends[p.second & mask]++] = p.first;
  picked.clear();
  made_for = count;
}

void TreeDiff::make_exact_indexes() {
  entry_name_index.begin_make();
  unique_id_index.begin_make();
  time_created_index.begin_make();
  uint64_t count = variables.size;
  for (uint64_t ref = 3; ref < count; ++ref) {
    if (solution[ref] == REMOVED) continue;
    entry_name_index.offer(int(ref));
    unique_id_index.offer(int(ref));
    time_created_index.offer(int(ref));
  }
  entry_name_index.end_make(count);
  unique_id_index.end_make(count);
  time_created_index.end_make(count);
}

TreeDiff::TreeDiff(const IModelDelegate& delegate_in, Allocator* scratch_in)
    : TreeDiff(delegate_in, scratch_in, NodeArrayAllocators{scratch_in, scratch_in, scratch_in}) {}

TreeDiff::TreeDiff(const IModelDelegate& delegate_in, Allocator* scratch_in, NodeArrayAllocators node_arrays)
    : delegate(delegate_in),
      scratch(scratch_in),
      variables(node_arrays.variables),
      solution(node_arrays.solution),
      found_at_insert(scratch_in),
      object_id_index(this, scratch_in),
      entry_name_index(scratch_in, EntryNameIndexDelegate{this}),
      unique_id_index(scratch_in, UniqueIdIndexDelegate{this}),
      time_created_index(scratch_in, TimeCreatedIndexDelegate{this}),
      facts(node_arrays.facts),
      unmatched_src_files(scratch_in),
      unmatched_dst_files(scratch_in),
      unmatched_src_folders(scratch_in),
      unmatched_dst_folders(scratch_in),
      list_copy(scratch_in),
      unread_removed(scratch_in) {}

bool TreeDiff::unique_ids_compatible(int ref_a, int ref_b) const {
  const Object::XAttr* xa = facts[ref_a].uuid;
  const Object::XAttr* xb = facts[ref_b].uuid;
  if (xa == nullptr || xb == nullptr) return true;
  return bytes_equal(xa->second.get(), xb->second.get());
}

TreeDiff::UnmatchedList& TreeDiff::unmatched_list_of(int ref) {
  bool src = variables[ref].side == SRC;
  if (is_folder(ref)) return src ? unmatched_src_folders : unmatched_dst_folders;
  return src ? unmatched_src_files : unmatched_dst_files;
}

void TreeDiff::init_roots(const ObjectIdV1* src_root, const Object* src_object, const ObjectIdV1* dst_root,
                          const Object* dst_object) {
  VEMRAFS_ASSERT(variables.size == 0);
  variables.push_back(Variable{});
  variables[0].expanded = true;
  variables.push_back(new_variable(SRC, {}, 0, src_root));
  variables.push_back(new_variable(DST, {}, 0, dst_root));
  variables[1].object = src_object;
  variables[2].object = dst_object;
  solution.push_back(0);
  solution.push_back(2);
  solution.push_back(1);
  facts.resize(3);
  if (src_object != nullptr) set_object(1, src_object);
  if (dst_object != nullptr) set_object(2, dst_object);
  variables[1].expanded = variables[2].expanded = false;
  match_cursor = 1;
}

void TreeDiff::register_variable(int ref) {
  unmatched_list_of(ref).set(ref);
  index_variable(ref);
}

void TreeDiff::index_variable(int ref) {
  // The other three indexes are made whole when they are first asked.
  object_id_index.insert(ref);
}

void TreeDiff::set_object(int ref, const Object* object) {
  note_object(ref, object);
  take_facts(ref);
}

void TreeDiff::note_object(int ref, const Object* object) {
  Variable& var = variables[ref];
  var.object = object;
  var.type = Object::type_of(object);
  var.expanded = var.type != Object::TYPE_TREE_NODE;
}

namespace {

// Object::get_xattr of "dev.vemrafs.uuid". An object with one attribute,
// the usual case, needs no search: that one is it or nothing is.
const Object::XAttr* unique_id_xattr(const Object* object) {
  const ConstArray<char> name = str(Object::XATTR_DEV_VEMRAFS_UUID);
  ConstArray<Object::XAttr> xattrs = object->xattrs.get();
  if (xattrs.size != 1 || name.size != 16) return Object::get_xattr(object, name);
  ConstArray<char> only = xattrs[0].first.get();
  if (only.size != name.size) return nullptr;
  uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, only.data, 8);
  std::memcpy(&a1, only.data + 8, 8);
  std::memcpy(&b0, name.data, 8);
  std::memcpy(&b1, name.data + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0 ? &xattrs[0] : nullptr;
}

}  // namespace

void TreeDiff::take_facts(int ref) {
  Variable& var = variables[ref];
  const Object* object = var.object;
  NodeFacts& f = facts[ref];
  f.time_created = object->time_created;
  f.uuid = unique_id_xattr(object);
  bool unique_id16 = f.uuid != nullptr && f.uuid->second.size == sizeof(UniqueId);
  f.name_bits = f.name_hash() | (unique_id16 ? NodeFacts::UNIQUE_ID16 : 0);
  f.uuid_hash = unique_id16 ? unique_id_key_hash(f.uuid->second.get().data) : 0;
}

void TreeDiff::share_object(int ref, int from) {
  Variable& var = variables[ref];
  const Variable& other = variables[from];
  var.object = other.object;
  var.expanded = other.type != Object::TYPE_TREE_NODE;
  var.type = other.type;
  NodeFacts& f = facts[ref];
  const NodeFacts& g = facts[from];
  f.time_created = g.time_created;
  f.uuid = g.uuid;
  f.name_bits = f.name_hash() | (g.name_bits & NodeFacts::UNIQUE_ID16);
  f.uuid_hash = g.uuid_hash;
}

int TreeDiff::entry_read_result(const Object* object) {
  if (object == nullptr) return static_cast<int>(ModelResult::OBJECT_NOT_FOUND);
  uint8_t type = Object::type_of(object);
  if (type != Object::TYPE_TREE_NODE && type != Object::TYPE_FILE_NODE) {
    return static_cast<int>(ModelResult::INVALID_DATA);
  }
  return 0;
}

int TreeDiff::read_entry(const ObjectIdV1& id, const Object** object) const {
  *object = delegate.object(id);
  return entry_read_result(*object);
}

int TreeDiff::read_object(int ref) {
  const Object* object = nullptr;
  int result = read_entry(*variables[ref].id, &object);
  if (result == 0) set_object(ref, object);
  return result;
}

int TreeDiff::report_entry_failure(int parent_ref, Side side, ConstArray<char> name, const ObjectIdV1& id,
                                   int result) const {
  if (result == static_cast<int>(ModelResult::OBJECT_NOT_FOUND)) {
    tree_diff_logger->critical("entry object missing during tree expansion -- parent_ref: {}, entry: {}, obj_id: {}",
                     parent_ref, to_string_view(name), diff_short_id(id));
  } else {
    tree_diff_logger->critical("entry object has unexpected type during tree expansion -- parent_ref: {}, entry: {}, obj_id: {}",
                     parent_ref, to_string_view(name), diff_short_id(id));
  }
  // The roots are expanded before the main loop, which names the folder
  // whose expansion failed.
  if (parent_ref > 2) {
    tree_diff_logger->critical("failed to expand tree during diff -- ref: {}, side: {}, result: {}", parent_ref,
                     side == SRC ? "SRC" : "DST", model_result_to_string(static_cast<ModelResult>(result)));
  }
  return result;
}

void TreeDiff::unindex_variable(int ref) {
  // The other three indexes pass over removed variables.
  object_id_index.remove(ref);
}

int TreeDiff::expand(int ref) {
  {
    const Variable& var = variables[ref];
    VEMRAFS_ASSERT_MSG(!var.expanded, "!var->expanded");
    VEMRAFS_ASSERT_MSG(var.object != nullptr, "var->object != nullptr");
    VEMRAFS_ASSERT_MSG(Object::type_of(var.object) == Object::TYPE_TREE_NODE,
                       "Object::type_of(var->object) == Object::TYPE_TREE_NODE");
  }
  const ObjectTree* tree = as_tree(variables[ref].object);
  ConstArray<ObjectTree::Entry> entries = tree->entries.get();
  object_id_index.reserve(entries.size);
  int first = static_cast<int>(variables.size);
  uint64_t count = variables.size + entries.size;
  if (deferring) {
    // Every child is written whole below, and nothing can fail before:
    // no need to clear the new slots first.
    variables.reserve(count);
    variables.size = count;
    facts.reserve(count);
    facts.size = count;
  } else {
    variables.resize(count);
    facts.resize(count);
  }
  Variable& var = variables[ref];
  var.expanded = true;
  var.child_ref_min = first;
  var.child_ref_max = first + static_cast<int>(entries.size);
  Side side = var.side;

  if (deferring) {
    // Unread children: the object-id index is all that identical matching
    // needs; objects are read when a decision needs them, the rest later.
    // The new solution entries are written in the loop (nothing reads
    // them before).
    solution.reserve(count);
    solution.size = count;
    found_first = first;
    found_at_insert.resize(entries.size);
    for (uint64_t k = 0; k < entries.size; ++k) {
      // Each id lands in a slot of its own somewhere in the id index: the
      // slot of an entry a few ahead is fetched meanwhile.
      if (k + ID_SLOT_PREFETCH_DISTANCE < entries.size) {
        object_id_index.prefetch(entries[k + ID_SLOT_PREFETCH_DISTANCE].second);
      }
      const ObjectTree::Entry& entry = entries[k];
      int child = first + static_cast<int>(k);
      variables[child] = new_variable(side, entry.first.get(), ref, &entry.second);
      facts[child] = NodeFacts{.time_created = 0, .uuid = nullptr, .name_bits = name_key_hash(entry.first.get()),
                               .uuid_hash = 0};
      solution[child] = UNMATCHED;
      // Room was made above, for every entry.
      found_at_insert[k] = object_id_index.insert_reserved_finding(child, side);
    }
    return 0;
  }

  // solution grows with each child so that the lists and indexes never see
  // a variable without its solution entry.
  for (uint64_t k = 0; k < entries.size; ++k) {
    const ObjectTree::Entry& entry = entries[k];
    ConstArray<char> name = entry.first.get();
    const Object* object = nullptr;
    int result = read_entry(entry.second, &object);
    if (result == static_cast<int>(ModelResult::OBJECT_NOT_FOUND)) {
      tree_diff_logger->critical("entry object missing during tree expansion -- parent_ref: {}, entry: {}, obj_id: {}", ref,
                       to_string_view(name), diff_short_id(entry.second));
      return result;
    }
    if (result != 0) {
      tree_diff_logger->critical("entry object has unexpected type during tree expansion -- parent_ref: {}, entry: {}, obj_id: {}",
                       ref, to_string_view(name), diff_short_id(entry.second));
      return result;
    }
    int child = first + static_cast<int>(k);
    variables[child] = new_variable(side, name, ref, &entry.second);
    facts[child].name_bits = name_key_hash(name);
    set_object(child, object);
    solution.push_back(0);
    register_variable(child);
  }
  VEMRAFS_ASSERT_MSG(int(tree->entries.size) == variables[ref].child_ref_max - variables[ref].child_ref_min,
                     "int(tree->entries.size) == var->child_ref_max - var->child_ref_min");
  return 0;
}

int TreeDiff::update_next_unexpanded(int cursor, Side side) const {
  VEMRAFS_ASSERT_MSG(this->variables.size == this->solution.size, "this->variables.size == this->solution.size");
  int end = static_cast<int>(variables.size);
  if (cursor >= end) return end;
  int i = cursor + 1;
  while (i < end) {
    int partner = solution[i];
    if (partner == REMOVED) {
      ++i;
      continue;
    }
    const Variable& var = variables[i];
    if (var.side == side) {
      if (!var.expanded &&
          (partner == UNMATCHED || !var.twin)) {
        break;
      }
      ++i;
    } else if (var.parent_ref != 0) {
      // The rest of this sibling block lies on the other side too.
      const Variable& parent = variables[var.parent_ref];
      VEMRAFS_ASSERT(parent.side == var.side);
      VEMRAFS_ASSERT(i >= parent.child_ref_min && i < parent.child_ref_max);
      i = parent.child_ref_max;
    } else {
      ++i;
    }
  }
  if (i < end) VEMRAFS_ASSERT(variables[i].side == side && !variables[i].expanded);
  return i;
}

void TreeDiff::begin_deferred_reads() {
  VEMRAFS_ASSERT(variables.size == 3);
  deferring = true;
}

int TreeDiff::next_unexpanded_reading(int cursor, Side side, int* failed_ref) {
  VEMRAFS_ASSERT_MSG(this->variables.size == this->solution.size, "this->variables.size == this->solution.size");
  int end = static_cast<int>(variables.size);
  if (cursor >= end) return end;
  int i = cursor + 1;
  while (i < end) {
    int partner = solution[i];
    if (partner == REMOVED) {
      ++i;
      continue;
    }
    const Variable& var = variables[i];
    if (var.side == side) {
      // A variable paired with an equal id is passed over unread; any other
      // may be a folder to expand, which only its object tells.
      if (partner == UNMATCHED || !var.twin) {
        if (var.object == nullptr && read_object(i) != 0) {
          *failed_ref = i;
          return end;
        }
        if (!variables[i].expanded) break;
      }
      ++i;
    } else if (var.parent_ref != 0) {
      const Variable& parent = variables[var.parent_ref];
      VEMRAFS_ASSERT(parent.side == var.side);
      VEMRAFS_ASSERT(i >= parent.child_ref_min && i < parent.child_ref_max);
      i = parent.child_ref_max;
    } else {
      ++i;
    }
  }
  if (i < end) VEMRAFS_ASSERT(variables[i].side == side && !variables[i].expanded);
  return i;
}

namespace {

// The leading bits of an id by which reads are ordered: ids order by their
// bytes, so the top bits of the first two bytes group neighbours.
constexpr int READ_ORDER_MAX_BITS = 16;
// How many objects ahead the facts pass fetches.
constexpr uint64_t FACTS_PREFETCH_DISTANCE = 8;
// How many variables ahead the pass that shares the objects of partners
// fetches the partner.
constexpr int PARTNER_PREFETCH_DISTANCE = 8;

uint32_t read_order_key(const ObjectIdV1& id, int bits) {
  return (uint32_t{id.bytes[0]} << 8 | uint32_t{id.bytes[1]}) >> (READ_ORDER_MAX_BITS - bits);
}

}  // namespace

void TreeDiff::read_unread_in_id_order(int skip_ref, int* worst_ref, int* worst_result) {
  auto note_failure = [&](int ref, int result) {
    if (*worst_ref == 0 || ref < *worst_ref) {
      *worst_ref = ref;
      *worst_result = result;
    }
  };
  int count = static_cast<int>(variables.size);
  AllocatorScope scope(scratch);

  // A partner with an equal id that was read already lends its object; a
  // destination variable paired with an equal id waits for its partner's
  // read; the rest are read.
  // Sized once for the most they can hold: growing side by side, neither
  // could grow in place.
  Array<int> reads = scratch->alloc_array<int>(count);
  Array<int> waiting = scratch->alloc_array<int>(count);
  uint64_t read_count = 0;
  uint64_t waiting_count = 0;
  for (int ref = 3; ref < count; ++ref) {
    // A partner lies anywhere among the variables: the one a few ahead is
    // fetched meanwhile.
    if (ref + PARTNER_PREFETCH_DISTANCE < count) {
      int ahead = solution[ref + PARTNER_PREFETCH_DISTANCE];
      if (ahead > 0) {
        __builtin_prefetch(&variables[ahead]);
        __builtin_prefetch(&facts[ahead]);
      }
    }
    int partner = solution[ref];
    if (partner == REMOVED || variables[ref].object != nullptr || ref == skip_ref) continue;
    bool twin = partner > 0 && variables[ref].twin;
    if (twin && variables[partner].object != nullptr) {
      share_object(ref, partner);
    } else if (twin && variables[ref].side == DST) {
      waiting[waiting_count++] = ref;
    } else {
      reads[read_count++] = ref;
    }
  }
  reads = reads.slice(0, read_count);
  waiting = waiting.slice(0, waiting_count);

  // Grouped by the leading bits of their ids (a counting sort). Each read
  // carries a copy of its id, taken here in variable order (the ids of
  // neighbouring variables are neighbouring entries of one folder), so
  // that the reads below touch nothing but the store.
  int bits = 1;
  while (bits < READ_ORDER_MAX_BITS && (uint64_t{1} << bits) < reads.size) ++bits;
  Array<uint32_t> starts = scratch->alloc_array<uint32_t>((uint64_t{1} << bits) + 1);
  std::memset(starts.data, 0, starts.size * sizeof(uint32_t));
  for (int ref : reads) ++starts[read_order_key(*variables[ref].id, bits) + 1];
  for (uint64_t b = 1; b < starts.size; ++b) starts[b] += starts[b - 1];
  Array<int> order = scratch->alloc_array<int>(reads.size);
  Array<ObjectIdV1> ids = scratch->alloc_array<ObjectIdV1>(reads.size);
  for (int ref : reads) {
    const ObjectIdV1& id = *variables[ref].id;
    uint32_t k = starts[read_order_key(id, bits)]++;
    order[k] = ref;
    ids[k] = id;
  }

  // The reads do nothing else, so that many of them are under way at once;
  // the objects are looked at afterwards, each fetched a little ahead with
  // the variable and the facts it fills.
  Array<const Object*> found = scratch->alloc_array<const Object*>(reads.size);
  for (uint64_t k = 0; k < ids.size; ++k) found[k] = delegate.object(ids[k]);
  for (uint64_t k = 0; k < order.size; ++k) {
    if (k + FACTS_PREFETCH_DISTANCE < order.size) {
      int ahead = order[k + FACTS_PREFETCH_DISTANCE];
      if (found[k + FACTS_PREFETCH_DISTANCE] != nullptr) __builtin_prefetch(found[k + FACTS_PREFETCH_DISTANCE]);
      __builtin_prefetch(&variables[ahead], 1);
      __builtin_prefetch(&facts[ahead], 1);
    }
    int ref = order[k];
    const Object* object = found[k];
    int result = entry_read_result(object);
    if (result == 0) {
      note_object(ref, object);
      take_facts(ref);
      continue;
    }
    note_failure(ref, result);
    // A waiting partner has the same id and fails alike.
    int partner = solution[ref];
    if (partner > 0 && variables[partner].side == DST && variables[ref].twin) {
      note_failure(partner, result);
    }
  }
  for (int ref : waiting) {
    if (variables[solution[ref]].object != nullptr) share_object(ref, solution[ref]);
  }

  // Removed unread variables were entries of expanded folders all the same.
  for (const UnreadRemoved& removed : unread_removed) {
    const Object* ignored = nullptr;
    int result = read_entry(*removed.id, &ignored);
    if (result != 0) note_failure(removed.ref, result);
  }
}

int TreeDiff::finish_deferred_reads(int failed_ref) {
  VEMRAFS_ASSERT(deferring);
  // The entry created first among those that fail decides the result, as
  // it would when each entry is read with its folder.
  int worst_ref = failed_ref;
  int worst_result = 0;
  if (failed_ref != 0) {
    const Object* ignored = nullptr;
    worst_result = read_entry(*variables[failed_ref].id, &ignored);
  }
  read_unread_in_id_order(failed_ref, &worst_ref, &worst_result);
  if (worst_ref != 0) {
    for (const UnreadRemoved& removed : unread_removed) {
      if (removed.ref == worst_ref) {
        return report_entry_failure(removed.parent_ref, removed.side, removed.name, *removed.id, worst_result);
      }
    }
    const Variable& var = variables[worst_ref];
    return report_entry_failure(var.parent_ref, var.side, var.name, *var.id, worst_result);
  }

  // Every live variable has its object: the unmatched lists are filled in
  // ascending order, as if each had been added when it was made; the
  // other indexes are made when first asked.
  deferring = false;
  unread_removed.clear();
  for (int ref = 3; ref < static_cast<int>(variables.size); ++ref) {
    if (solution[ref] == UNMATCHED) unmatched_list_of(ref).array.push_back(ref);
  }
  return 0;
}

bool TreeDiff::check_all_expanded() const {
  for (int i = 1; i < static_cast<int>(variables.size); ++i) {
    if (needs_expansion(i)) return false;
  }
  return true;
}

int TreeDiff::expand_pending(bool* expanded_any) {
  *expanded_any = false;
  bool progress = true;
  while (progress) {
    progress = false;
    // Variables appended by an expansion are visited in the same sweep;
    // collapses may reopen folders behind it, hence the repeat.
    for (int i = 1; i < static_cast<int>(variables.size); ++i) {
      if (!needs_expansion(i)) continue;
      int result = expand(i);
      if (result != 0) {
        tree_diff_logger->critical("failed to expand tree during diff -- ref: {}, side: {}, result: {}", i,
                         variables[i].side == SRC ? "SRC" : "DST",
                         model_result_to_string(static_cast<ModelResult>(result)));
        return result;
      }
      match_identical();
      progress = true;
      *expanded_any = true;
    }
  }
  return 0;
}

void TreeDiff::dump_variables() {
  std::printf("\n");
  PrintTable table;
  table.indent(2);
  table.col("#").col("SIDE").col("ID").col("INPUT").col("").col("EXPANDED").end_row();
  AllocatorFixed<128> text;
  for (uint64_t i = 1; i < variables.size; ++i) {
    const Variable& var = variables[i];
    AllocatorScope scope(&text);
    table.col(format_index(static_cast<int64_t>(i)).c_str());
    table.col(var.side == SRC ? "SRC" : "DST");
    table.col(var.id ? ObjectIdV1::to_string_short(&text, *var.id).data : "");
    if (var.parent_ref != 0) {
      std::string entry = "ENTRY(name: '" + std::string(to_string_view(var.name)) + "',";
      std::string parent = "parent: " + std::to_string(var.parent_ref) + ")";
      table.col(entry.c_str()).col(parent.c_str());
    } else {
      table.col("ROOT").col("");
    }
    table.col(var.expanded ? "true" : "false").end_row();
  }
  table.print();
}

void TreeDiff::dump_solution() {
  PrintTable table;
  table.indent(2);
  int groups = 0;
  for (int i = 1; i < static_cast<int>(solution.size); ++i) {
    int partner = solution[i];
    if (partner != UNMATCHED && partner < i) continue;  // removed, or a pair already shown
    if (groups > 0) table.col("  ");
    if (partner != UNMATCHED) {
      table.col(format_index(i).c_str()).col("<->").col(format_index(partner).c_str());
    } else if (variables[i].side == DST) {
      table.col("*").col("---").col(format_index(i).c_str());
    } else {
      table.col(format_index(i).c_str()).col("---").col("*");
    }
    if (++groups == 10) {
      table.end_row();
      groups = 0;
    }
  }
  table.end_row();
  table.print();
}

namespace {

// Scratch memory of a diff whose caller gives none.
constexpr size_t DEFAULT_SCRATCH_SIZE = 131072;
// Rounds of the later passes that may follow a late expansion; a round only
// follows when the previous one reopened a folder.
constexpr int MAX_LATE_ROUNDS = 8;

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const char* side_text(TreeDiff::Side side) { return side == TreeDiff::SRC ? "SRC" : "DST"; }

}  // namespace

int TreeDiff::main(const ObjectIdV1& src_root, const ObjectIdV1& dst_root, Allocator* allocator, Patch* patch_out,
                   TreeDiffStyle style) {
  bool timed = style == TreeDiffStyle::NORMAL;
  int64_t start = timed ? now_ms() : 0;

  const Object* src_object = delegate.object(src_root);
  const Object* dst_object = delegate.object(dst_root);
  if (src_object == nullptr || dst_object == nullptr) {
    tree_diff_logger->critical("source or destination root object missing -- src: {}, dst: {}, src_null: {}, dst_null: {}",
                     diff_short_id(src_root), diff_short_id(dst_root), src_object == nullptr, dst_object == nullptr);
    return static_cast<int>(ModelResult::OBJECT_NOT_FOUND);
  }
  if (Object::type_of(src_object) != Object::TYPE_TREE_NODE || Object::type_of(dst_object) != Object::TYPE_TREE_NODE) {
    tree_diff_logger->critical("source or destination root is not a tree object -- src_type: {}, dst_type: {}",
                     Object::type_of(src_object), Object::type_of(dst_object));
    return static_cast<int>(ModelResult::INVALID_DATA);
  }
  if (ObjectIdV1::equal(src_root, dst_root)) {
    *patch_out = PATCH_NONE;
    return 0;
  }

  init_roots(&src_root, src_object, &dst_root, dst_object);
  if (defer_reads) begin_deferred_reads();
  for (int root : {1, 2}) {
    int result = expand(root);
    if (result != 0) return result;
  }
  match_identical();

  // One folder of one side per step, each followed by identical matching,
  // so that subtrees found identical early are never expanded.
  int cursor[2] = {1, 2};
  bool done[2] = {false, false};
  Side side = SRC;
  int failed_ref = 0;
  while (!done[SRC] || !done[DST]) {
    int m = deferring ? next_unexpanded_reading(cursor[side], side, &failed_ref)
                      : update_next_unexpanded(cursor[side], side);
    if (failed_ref != 0) break;
    cursor[side] = m;
    if (m < static_cast<int>(variables.size)) {
      int result = expand(m);
      if (result != 0) {
        tree_diff_logger->critical("failed to expand tree during diff -- ref: {}, side: {}, result: {}", m, side_text(side),
                         model_result_to_string(static_cast<ModelResult>(result)));
        return result;
      }
      match_identical();
      Side other = side == SRC ? DST : SRC;
      if (!done[other]) side = other;
    } else {
      done[side] = true;
      side = side == SRC ? DST : SRC;
    }
  }
  if (deferring) {
    int result = finish_deferred_reads(failed_ref);
    if (result != 0) return result;
  }
  // A pairing of equal folders removes their insides; a folder elsewhere
  // that was paired with something inside is unmatched again and may lie
  // behind a cursor. Only a dropped pairing leaves such a folder (new
  // variables come after the cursors, and the later passes pair only nodes
  // that were unmatched, hence expanded), so without one there is no need
  // to look.
  bool reopened = false;
  int result = 0;
  if (pairings_dropped != 0) result = expand_pending(&reopened);
  if (result != 0) return result;
  VEMRAFS_ASSERT_MSG(this->check_all_expanded(), "this->check_all_expanded()");
  if (timed) tree_diff_logger->info("Expansion in tree diff took: {}ms", now_ms() - start);

  // The later passes can pair equal folders too; any folder they reopen is
  // expanded and offered to the passes again.
  for (int round = 0; round == 0 || (reopened && round < MAX_LATE_ROUNDS); ++round) {
    uint64_t dropped_before = pairings_dropped;
    match_identical_uuids();
    match_identical_time_created();
    match_identical_file_names();
    match_similar(unmatched_src_files.array, unmatched_dst_files.array);
    match_similar(unmatched_src_folders.array, unmatched_dst_folders.array);
    reopened = false;
    if (pairings_dropped != dropped_before) result = expand_pending(&reopened);
    if (result != 0) return result;
  }

  result = compute_patch(allocator, patch_out);
  if (result != 0) {
    tree_diff_logger->critical("failed to compute patch from diff -- result: {}",
                     model_result_to_string(static_cast<ModelResult>(result)));
    return result;
  }
  if (timed) tree_diff_logger->info("Total time for tree diff took: {} ms", now_ms() - start);
  if (!Patch::is_valid(*patch_out)) {
    tree_diff_logger->critical("tree diff produced an invalid patch");
    *patch_out = PATCH_NONE;
    return static_cast<int>(ModelResult::INVALID_PATCH);
  }
  return 0;
}

int tree_diff(Allocator* allocator, const IModelDelegate& delegate, const ObjectIdV1& src_root,
              const ObjectIdV1& dst_root, Patch* patch_out, Allocator* scratch, TreeDiffStyle style) {
  VEMRAFS_ASSERT_MSG(allocator != nullptr, "allocator != nullptr");
  VEMRAFS_ASSERT_MSG(patch_out != nullptr, "patch_out != nullptr");
  if (scratch == nullptr) {
    AllocatorFixed<DEFAULT_SCRATCH_SIZE> own_scratch;
    TreeDiff diff(delegate, &own_scratch);
    return diff.main(src_root, dst_root, allocator, patch_out, style);
  }
  TreeDiff diff(delegate, scratch);
  return diff.main(src_root, dst_root, allocator, patch_out, style);
}

int tree_diff(Allocator* allocator, const IModelDelegate& delegate, const ObjectIdV1& src_root,
              const ObjectIdV1& dst_root, Patch* patch_out, DiffScratch& scratch, TreeDiffStyle style) {
  VEMRAFS_ASSERT_MSG(allocator != nullptr, "allocator != nullptr");
  VEMRAFS_ASSERT_MSG(patch_out != nullptr, "patch_out != nullptr");
  Allocator* working = scratch.next();
  TreeDiff diff(delegate, working, scratch.node_arrays());
  return diff.main(src_root, dst_root, allocator, patch_out, style);
}

DiffScratch::DiffScratch() {
  reserved_ = VirtualAllocator::init(&range_, RESERVATION);
  if (!reserved_) return;
  int reserved = 0;
  while (reserved < NODE_ARRAYS && VirtualAllocator::init(&node_ranges_[reserved], NODE_ARRAY_RESERVATION)) {
    ++reserved;
  }
  node_ranges_reserved_ = reserved == NODE_ARRAYS;
  if (!node_ranges_reserved_) {
    for (int i = 0; i < reserved; ++i) VirtualAllocator::destroy(&node_ranges_[i]);
  }
}

DiffScratch::~DiffScratch() {
  if (node_ranges_reserved_) {
    for (VirtualAllocator& range : node_ranges_) VirtualAllocator::destroy(&range);
  }
  if (reserved_) VirtualAllocator::destroy(&range_);
}

Allocator* DiffScratch::next() {
  if (node_ranges_reserved_) {
    for (VirtualAllocator& range : node_ranges_) range.reset();
  }
  Allocator* allocator = reserved_ ? static_cast<Allocator*>(&range_) : &heap_;
  allocator->reset();
  return allocator;
}

TreeDiff::NodeArrayAllocators DiffScratch::node_arrays() {
  if (!node_ranges_reserved_) {
    Allocator* shared = reserved_ ? static_cast<Allocator*>(&range_) : &heap_;
    return {shared, shared, shared};
  }
  return {&node_ranges_[0], &node_ranges_[1], &node_ranges_[2]};
}

uint64_t DiffScratch::mapped() const {
  uint64_t bytes = reserved_ ? uint64_t(range_.buffer_end - range_.buffer_begin) : 0;
  if (node_ranges_reserved_) {
    for (const VirtualAllocator& range : node_ranges_) bytes += uint64_t(range.buffer_end - range.buffer_begin);
  }
  return bytes;
}

template struct TreeDiff::VariableIndex<ConstArray<char>, TreeDiff::EntryNameIndexDelegate>;
template struct TreeDiff::VariableIndex<UniqueId, TreeDiff::UniqueIdIndexDelegate>;
template struct TreeDiff::VariableIndex<int64_t, TreeDiff::TimeCreatedIndexDelegate>;
