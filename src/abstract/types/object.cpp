/*
 * Validates, hashes, searches and builds the file, tree and commit records. One order ties these
 * together: tree entries sort by a 16-bit bucket taken from the name's hash, then by name, and the
 * validator, the lookup, the entries hash and the builder must agree on it. The hash is computed
 * from an object's fields rather than from its raw record, so the placement of tables and names
 * does not affect it. A builder allocates the fixed part first, and its setters then append tables
 * and bytes, which may replace the object pointer. Once an append is refused, the appending
 * setters do nothing more.
 */
#include "abstract/types/object.h"

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "abstract/base/dynamic_array.h"
#include "abstract/crypto/md5.h"
#include "abstract/crypto/murmurhash.h"
#include "abstract/crypto/sha256.h"
#include "abstract/crypto/sha256_short.h"
#include "abstract/types/name_order.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/record_header.h"
#include "abstract/types/record_validator.h"
#include "abstract/types/refusal_log.h"
#include "abstract/utils/log_text.h"

namespace {

constexpr uint64_t OBJECT_TABLE_ALIGNMENT = 4;
constexpr uint64_t OBJECT_BYTES_ALIGNMENT = 1;
// log2 of the bucket count: the height of the entries hash tree.
constexpr int BUCKET_TREE_HEIGHT = 16;
// Keeps bits 16 to 31 of the name's hash, so 0xABCD1234 falls in bucket 0xABCD. The 16 bits left
// must match BUCKET_TREE_HEIGHT: 2^16 buckets need 16 levels of joins.
constexpr int BUCKET_SHIFT = 16;

// Nodes a folder's entries hash keeps on the stack; larger folders spill
// to the heap.
constexpr uint64_t TREE_NODES_INLINE = 128;
constexpr uint64_t DIGEST_INPUT_INLINE = 512;
// Leaves digested per batch, and the stack room for their bytes (one
// entry with a short name each).
constexpr uint64_t LEAF_BATCH = 32;
constexpr uint64_t LEAF_BATCH_BYTES_INLINE = LEAF_BATCH * 64;
// Joins gathered before they are digested together.
constexpr uint64_t JOIN_BATCH = 64;

// The input of one inner node's digest: its children side by side.
struct JoinMessage {
  Hash left;
  Hash right;
};
// Two hashes without padding, so the bytes of the struct are exactly left followed by right, the
// same input empty_subtrees feeds in two updates.
static_assert(sizeof(JoinMessage) == 64);

// The bytes of one digest, gathered first: an object id hashes some
// seventy bytes, which one call digests faster than a streaming context
// fed piece by piece.
using DigestInput = DynamicArrayFixed<uint8_t, DIGEST_INPUT_INLINE>;

void append_bytes(DynamicArray<uint8_t>* input, const void* bytes, uint64_t size) {
  input->append({size, static_cast<const uint8_t*>(bytes)});
}

// The value goes in as it lies in memory: on a little-endian machine 5 becomes 05 00 00 00.
// Changing the width or the byte order changes every hash built on it.
void append_u32(DynamicArray<uint8_t>* input, uint32_t value) { append_bytes(input, &value, sizeof(value)); }

// The length in front marks where the name ends; without it, name "ab" with value "c" would hash
// like name "a" with value "bc".
void append_name(DynamicArray<uint8_t>* input, ConstArray<char> name) {
  append_u32(input, static_cast<uint32_t>(name.size));
  append_bytes(input, name.data, name.size);
}

Hash digest_of(const DigestInput& input) {
  Hash out;
  sha256_digest(input.data, input.size, &out);
  return out;
}

// E[k]: the root of an all-empty subtree of 2^k buckets. E[0] is SHA-256 of
// nothing, E[k+1] = SHA-256(E[k] || E[k]).
const Hash* empty_subtrees() {
  // Built on the first call and shared afterwards; C++ makes the initialisation of a local static
  // safe when several threads arrive together. It holds 17 hashes, e[0] for one empty bucket up to
  // e[16] for the whole empty tree.
  static const struct Table {
    Hash e[BUCKET_TREE_HEIGHT + 1];
    Table() {
      SHA256 sha;
      SHA256::init(&sha);
      SHA256::finalize(&sha, &e[0]);
      for (int k = 0; k < BUCKET_TREE_HEIGHT; ++k) {
        SHA256::init(&sha);
        SHA256::update(&sha, e[k].bytes, Hash::SIZE);
        SHA256::update(&sha, e[k].bytes, Hash::SIZE);
        SHA256::finalize(&sha, &e[k + 1]);
      }
    }
  } table;
  return table.e;
}

// Hashes the attribute count followed by one digest per attribute, taken in table order, so the
// same attributes in another order give another hash. An object without attributes hashes just the
// four zero bytes of the count.
Hash attributes_hash(const Object* object) {
  DigestInput outer, inner;
  append_u32(&outer, object->xattrs.size);
  for (const Object::XAttr& xattr : object->xattrs) {
    inner.clear();
    append_name(&inner, xattr.first.get());
    ConstArray<unsigned char> value = xattr.second.get();
    // The value needs no length of its own, because it is the last piece of the inner input.
    append_bytes(&inner, value.data, value.size);
    Hash one = digest_of(inner);
    append_bytes(&outer, one.bytes, Hash::SIZE);
  }
  return digest_of(outer);
}

// Bucket first, then name.
int entry_cmp(uint16_t bucket_a, ConstArray<char> name_a, uint16_t bucket_b, ConstArray<char> name_b) {
  if (bucket_a != bucket_b) return bucket_a < bucket_b ? -1 : 1;
  return name_cmp(name_a, name_b);
}

// Names must rise strictly, which rules out duplicates as well as disorder; get_xattr's binary
// search depends on it. The table's bounds are checked before its elements are read, and each
// name's bounds before the name is compared.
bool check_xattrs(const Object* object, ConstArray<unsigned char> buffer) {
  if (!check_bounds_array_aligned(buffer, object->xattrs)) return false;
  for (uint32_t i = 0; i < object->xattrs.size; ++i) {
    const Object::XAttr& xattr = object->xattrs[i];
    if (!check_bounds_array(buffer, xattr.first) || !check_bounds_array(buffer, xattr.second)) return false;
    if (i > 0 && name_cmp(object->xattrs[i - 1].first.get(), xattr.first.get()) >= 0) {
      log_refusal("xattrs not ordered correctly");
      return false;
    }
  }
  return true;
}

// Object::is_valid has checked only the part common to all types, so the tree's larger fixed part
// must be in bounds before entries is read.
bool check_tree(const ObjectTree* tree, ConstArray<unsigned char> buffer) {
  if (!check_bounds_range(buffer, tree, ObjectTree::FIXED_SIZE)) return false;
  if (!check_bounds_array_aligned(buffer, tree->entries)) return false;
  uint16_t previous_bucket = 0;
  for (uint32_t i = 0; i < tree->entries.size; ++i) {
    const ObjectTree::Entry& entry = tree->entries[i];
    if (!check_bounds_array(buffer, entry.first)) return false;
    uint16_t bucket = ObjectTree::entry_bucket_index(entry);
    if (i > 0) {
      ConstArray<char> previous = tree->entries[i - 1].first.get();
      // A result of 0 means the same name twice, which is refused like a wrong order. The previous
      // name needs no new bounds check, since the round before has made it.
      if (entry_cmp(previous_bucket, previous, bucket, entry.first.get()) >= 0) {
        log_refusal("entries not ordered correctly ({}: [{:04x}] {} and {}: [{:04x}] {})", i - 1, previous_bucket,
                    text_for_log(previous), i, bucket, text_for_log(entry.first.get()));
        return false;
      }
    }
    previous_bucket = bucket;
  }
  return true;
}

// Authors and rename hints are checked for bounds only; unlike attributes and tree entries they
// have no required order. Each hint needs both of its paths to be valid.
bool check_commit(const ObjectCommit* commit, ConstArray<unsigned char> buffer) {
  if (!check_bounds_range(buffer, commit, ObjectCommit::FIXED_SIZE)) return false;
  if (!check_bounds_array_aligned(buffer, commit->authors)) return false;
  for (const RelArray<char>& author : commit->authors) {
    if (!check_bounds_array(buffer, author)) return false;
  }
  if (!check_bounds_array_aligned(buffer, commit->rename_hints)) return false;
  for (const ObjectCommit::RenameHint& hint : commit->rename_hints) {
    if (!Path::is_valid(hint.first.get(), buffer) || !Path::is_valid(hint.second.get(), buffer)) return false;
  }
  return true;
}

// Any other value gets the commit size, so the caller must have checked the type first, as the
// ObjectBuilder constructor does.
uint32_t fixed_size_of_type(uint8_t type) {
  switch (type) {
    case Object::TYPE_TREE_NODE:
      return ObjectTree::FIXED_SIZE;
    case Object::TYPE_FILE_NODE:
      return ObjectFile::FIXED_SIZE;
    default:
      return ObjectCommit::FIXED_SIZE;
  }
}

}  // namespace

uint32_t Object::size_of(const Object* object) { return record_header::size_of(object); }
void Object::set_size_of(Object* object, uint32_t size) { record_header::set_size_of(object, size); }
uint8_t Object::version(const Object* object) { return static_cast<uint8_t>(record_header::version_of(object)); }

// Type and flags share one byte of the header. compute_hash takes that byte in, so the executable
// flag changes an object's hash.
void Object::set_header(Object* object, uint8_t type, uint8_t flags, uint32_t size) {
  record_header::set_header(object, static_cast<uint8_t>(type | flags), size);
}

bool Object::XAttrCompare::operator()(const XAttr& a, const XAttr& b) const {
  return name_cmp(a.first.get(), b.first.get()) < 0;
}

// Binary search, valid only on a table sorted by name_cmp as check_xattrs demands. The result
// points into the record and is null when the name is absent.
const Object::XAttr* Object::get_xattr(const Object* object, ConstArray<char> name) {
  ConstArray<XAttr> xattrs = object->xattrs.get();
  const XAttr* found = std::lower_bound(xattrs.begin(), xattrs.end(), name, [](const XAttr& xattr, ConstArray<char> key) {
    return name_cmp(xattr.first.get(), key) < 0;
  });
  if (found == xattrs.end() || !(found->first.get() == name)) return nullptr;
  return found;
}

// The bucket decides both the stored order and the leaf an entry is hashed into. Another hash
// function, seed or shift would make existing trees fail check_tree and change their hashes.
uint16_t ObjectTree::entry_bucket_index(ConstArray<char> name) {
  return static_cast<uint16_t>(murmurhash(name.data, static_cast<uint32_t>(name.size), 0) >> BUCKET_SHIFT);
}

bool ObjectTree::EntryCompare::operator()(const Entry& a, const Entry& b) const {
  return entry_cmp(entry_bucket_index(a), a.first.get(), entry_bucket_index(b), b.first.get()) < 0;
}

// Finds the first entry not before (bucket, name). With 5 entries it probes index 2, then 4 if
// that one sorts before the target, or 1 if not. Entries must be in the order check_tree enforces,
// or present names can be missed.
int ObjectTree::get_entry_index(const ObjectTree* tree, ConstArray<char> name) {
  uint16_t bucket = entry_bucket_index(name);
  uint32_t low = 0, high = tree->entries.size;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    const Entry& entry = tree->entries[mid];
    if (entry_cmp(entry_bucket_index(entry), entry.first.get(), bucket, name) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // The search stops at the insertion point, which may be the end or hold another name, so the
  // name is compared once more. Equal names have equal buckets, and the name alone is enough.
  if (low < tree->entries.size && tree->entries[low].first.get() == name) return static_cast<int>(low);
  return -1;
}

// A hit refers into the tree's record and is usable only as long as that record; a miss refers to
// OBJECT_NONE.
const ObjectIdV1& ObjectTree::get_entry(const ObjectTree* tree, ConstArray<char> name) {
  int index = get_entry_index(tree, name);
  return index < 0 ? OBJECT_NONE : tree->entries[index].second;
}

// Computes the root of a binary hash tree over 65536 buckets without visiting the empty ones. A
// leaf is the SHA-256 of its bucket's entries, each as name length, name and object id; an inner
// node is the SHA-256 of its two children. The work grows with the number of entries, at most 16
// joins for each occupied bucket.
Hash ObjectTree::compute_entries_hash(const ObjectTree* tree) {
  struct Sorted {
    uint32_t bucket;
    const Entry* entry;
  };
  DynamicArrayFixed<Sorted, 256> order;
  order.reserve(tree->entries.size);
  // Stores each bucket beside its entry, so that sorting and grouping need not hash the names
  // again.
  for (const Entry& entry : tree->entries) order.push_back({entry_bucket_index(entry), &entry});
  auto less = [](const Sorted& a, const Sorted& b) {
    int result = entry_cmp(uint16_t(a.bucket), a.entry->first.get(), uint16_t(b.bucket), b.entry->first.get());
    if (result != 0) return result < 0;
    // Ordering equal names by id keeps the result independent of the input order even when a name
    // occurs twice.
    return ObjectIdV1::cmp(a.entry->second, b.entry->second) < 0;
  };
  // A stored tree is in this order already (its validator checks it).
  if (!std::is_sorted(order.begin(), order.end(), less)) std::sort(order.begin(), order.end(), less);
  // Duplicates are only reported: both entries stay in the list and both go into the leaf.
  for (uint64_t i = 1; i < order.size; ++i) {
    if (order[i].bucket == order[i - 1].bucket && order[i].entry->first.get() == order[i - 1].entry->first.get()) {
      spdlog::warn("two identical entries found (\"{}\")", private_text(text_for_log(order[i].entry->first.get())));
    }
  }

  // Leaves of the occupied buckets, in bucket order, digested a batch at a
  // time from their bytes laid back to back.
  DynamicArrayFixed<uint32_t, TREE_NODES_INLINE> positions;
  // Runs parallel to positions: hashes[i] is the node at positions[i] of the current level. There
  // is at most one leaf per entry, so reserving order.size is enough for both.
  DynamicArrayFixed<Hash, TREE_NODES_INLINE> hashes;
  positions.reserve(order.size);
  hashes.reserve(order.size);
  DynamicArrayFixed<uint8_t, LEAF_BATCH_BYTES_INLINE> leaf_bytes;
  for (uint64_t next_entry = 0; next_entry < order.size;) {
    uint64_t leaf_ends[LEAF_BATCH];
    uint64_t batch = 0;
    leaf_bytes.clear();
    for (; batch < LEAF_BATCH && next_entry < order.size; ++batch) {
      uint32_t bucket = order[next_entry].bucket;
      // Each leaf must lie strictly to the right of the one before, because the fold below finds
      // siblings only among neighbours.
      VEMRAFS_ASSERT_MSG(positions.size == 0 || positions[positions.size - 1] < bucket,
                         "index_current <= index_next_entry");
      // Entries of one bucket are laid end to end and form a single leaf. This loop also advances
      // next_entry, so each round of the batch loop consumes at least one entry.
      for (; next_entry < order.size && order[next_entry].bucket == bucket; ++next_entry) {
        const Entry* entry = order[next_entry].entry;
        append_name(&leaf_bytes, entry->first.get());
        append_bytes(&leaf_bytes, entry->second.bytes, ObjectIdV1::SIZE);
      }
      positions.push_back(bucket);
      // Ends are kept as offsets because leaf_bytes may move while it grows; pointers are formed
      // only when the batch is complete.
      leaf_ends[batch] = leaf_bytes.size;
    }
    ConstArray<uint8_t> leaves[LEAF_BATCH];
    // Each leaf starts where the one before ends: ends of 40 and 90 give leaves of 40 and 50
    // bytes.
    for (uint64_t i = 0, start = 0; i < batch; start = leaf_ends[i++]) {
      leaves[i] = {leaf_ends[i] - start, leaf_bytes.data + start};
    }
    // Makes room at the tail first, then digests into exactly those new elements; hashes.data must
    // be read after the resize.
    hashes.resize(hashes.size + batch);
    sha256_digest_many(leaves, batch, hashes.data + hashes.size - batch);
  }

  // Fold the tree one level at a time: the joins of a level are independent
  // of each other, so they go to the digest in batches. A node without a
  // sibling is joined with the empty subtree of its level; subtrees without
  // any node are never visited. Parents overwrite the front of the level:
  // the parents written so far never outnumber the nodes already read.
  const Hash* empty = empty_subtrees();
  JoinMessage messages[JOIN_BATCH];
  uint64_t count = hashes.size;
  // Each round replaces a level by its parents. Buckets 5, 6 and 7 become positions 2 and 3, then
  // 1, then 0: 5 is joined with an empty left sibling, while 6 and 7 are joined together. Position
  // 0 is then joined with an empty right subtree until level 15 is done.
  for (int level = 0; level < BUCKET_TREE_HEIGHT && count > 0; ++level) {
    uint64_t joins = 0, digested = 0;
    for (uint64_t i = 0; i < count; ++joins) {
      uint32_t position = positions[i];
      // The index counts from the last flush, so messages is filled from the front again after
      // each full batch.
      JoinMessage& message = messages[joins - digested];
      // An odd position seen here has no left sibling in the list, since the pair case below would
      // have consumed both.
      if (position & 1) {
        message.left = empty[level];
        message.right = hashes[i];
        i += 1;
      } else if (i + 1 < count && positions[i + 1] == position + 1) {
        message.left = hashes[i];
        message.right = hashes[i + 1];
        i += 2;
      } else {
        message.left = hashes[i];
        message.right = empty[level];
        i += 1;
      }
      // The parent's position is written over an entry already read: i has advanced by at least
      // one for each join, so joins is below i.
      positions[joins] = position >> 1;
      if (joins + 1 - digested == JOIN_BATCH) {
        // The messages hold copies of the children, so their slots in hashes may be overwritten.
        // With 100 joins, the first 64 are digested here and the other 36 after the loop.
        sha256_join_many(messages, hashes.data + digested, JOIN_BATCH);
        digested = joins + 1;
      }
    }
    sha256_join_many(messages, hashes.data + digested, joins - digested);
    // The parents now fill the front of both arrays; whatever lies beyond count is left over from
    // the level below and is no longer read.
    count = joins;
  }
  // Without entries no level ran, and the root is that of 2^16 empty buckets. Otherwise the 16
  // halvings have brought every position to 0, leaving one node.
  return count == 0 ? empty[BUCKET_TREE_HEIGHT] : hashes[0];
}

// Gathers the type and flags byte, the creation time and the attributes hash, then the part
// specific to the type, and digests it all at once. The header's size and version stay out. Order
// and widths here define the hash, so any change to them gives existing objects new ones. The
// object should have passed is_valid, since arrays and paths are followed without bounds checks.
Hash Object::compute_hash(const Object* object) {
  DigestInput input;
  uint8_t type_and_flags = type_and_flags_of(object);
  append_bytes(&input, &type_and_flags, 1);
  append_bytes(&input, &object->time_created, sizeof(object->time_created));
  Hash xattrs = attributes_hash(object);
  append_bytes(&input, xattrs.bytes, Hash::SIZE);
  switch (type_of(object)) {
    case TYPE_COMMIT: {
      const auto* commit = static_cast<const ObjectCommit*>(object);
      append_bytes(&input, commit->root.bytes, ObjectIdV1::SIZE);
      append_bytes(&input, commit->parent.bytes, ObjectIdV1::SIZE);
      // The count goes before the hints, and each path is then taken whole, as many bytes as
      // Path::size_of gives.
      append_u32(&input, commit->rename_hints.size);
      for (const ObjectCommit::RenameHint& hint : commit->rename_hints) {
        const Path* before = hint.first.get();
        const Path* after = hint.second.get();
        append_bytes(&input, before, Path::size_of(before));
        append_bytes(&input, after, Path::size_of(after));
      }
      break;
    }
    case TYPE_FILE_NODE: {
      const auto* file = static_cast<const ObjectFile*>(object);
      append_bytes(&input, &file->blob_id, sizeof(BlobId));
      break;
    }
    case TYPE_TREE_NODE: {
      Hash entries = ObjectTree::compute_entries_hash(static_cast<const ObjectTree*>(object));
      append_bytes(&input, entries.bytes, Hash::SIZE);
      break;
    }
  }
  return digest_of(input);
}

// The order matters: the fixed part must be in bounds before the size, version or type is read,
// and the version must be known before the fields are interpreted. Commits and trees then have
// their own tables checked, while a file only needs its larger fixed part.
bool Object::is_valid(const Object* object, ConstArray<unsigned char> buffer) {
  if (!check_bounds_fixed(buffer, object)) return false;
  if (!check_bounds_dynamic(buffer, object)) return false;
  if (version(object) != record_header::VERSION) {
    log_refusal("unsupported version");
    return false;
  }
  if (!check_xattrs(object, buffer)) return false;
  switch (type_of(object)) {
    case TYPE_FILE_NODE:
      return check_bounds_range(buffer, object, ObjectFile::FIXED_SIZE);
    case TYPE_TREE_NODE:
      return check_tree(static_cast<const ObjectTree*>(object), buffer);
    case TYPE_COMMIT:
      return check_commit(static_cast<const ObjectCommit*>(object), buffer);
    // An unknown type is refused, which keeps it from the casts made by type elsewhere.
    default:
      return false;
  }
}

// Values up to MAX_INLINE_SIZE are held in the reference itself; longer ones are replaced by their
// MD5 digest, with DIGEST_LENGTH in the length field to mark them.
AttrRef AttrRef::create(unsigned char attribute_id, ConstArray<unsigned char> value) {
  // Zeroing first leaves the unused bytes of data the same for equal short values, which the
  // bytewise is_equal relies on.
  AttrRef ref{};
  ref.id = attribute_id;
  if (value.size <= MAX_INLINE_SIZE) {
    ref.length = static_cast<uint8_t>(value.size);
    // An empty value may have a null pointer, which memcpy must not be given even for zero bytes.
    if (value.size) std::memcpy(ref.data, value.data, value.size);
    return ref;
  }
  ref.length = DIGEST_LENGTH;
  MD5 md5;
  MD5::init(&md5);
  MD5::update(&md5, value.data, value.size);
  Hash16 digest;
  MD5::finalize(&md5, &digest);
  std::memcpy(ref.data, digest.bytes, Hash16::SIZE);
  return ref;
}

// Reduces the value the same way before comparing, so long values are compared by digest and not
// byte by byte.
bool AttrRef::is_equal(const AttrRef& ref, unsigned char attribute_id, ConstArray<unsigned char> value) {
  return is_equal(ref, create(attribute_id, value));
}

bool AttrRef::is_equal(const AttrRef& a, const AttrRef& b) { return std::memcmp(&a, &b, sizeof(AttrRef)) == 0; }

// Allocates only the fixed part of the type; the setters append the rest. The assertion comes
// before fixed_size_of_type, which would treat an unknown type as a commit.
ObjectBuilder::ObjectBuilder(Allocator* allocator_in, unsigned char type, bool executable) : allocator(allocator_in) {
  VEMRAFS_ASSERT_MSG((type == Object::TYPE_TREE_NODE) || (type == Object::TYPE_FILE_NODE) || (type == Object::TYPE_COMMIT),
                     "(type == Object::TYPE_TREE_NODE) || (type == Object::TYPE_FILE_NODE) || (type == Object::TYPE_COMMIT)");
  uint32_t size = fixed_size_of_type(type);
  object = static_cast<Object*>(allocator->alloc(size));
  // Tables that are never set, or set with no elements, keep these zero bytes, so they must be
  // cleared here.
  std::memset(object, 0, size);
  Object::set_header(object, type, executable ? Object::FLAG_EXECUTABLE : 0, size);
}

void ObjectBuilder::set_time_created(long long time) { object->time_created = time; }

bool ObjectBuilder::XAttrCompare::operator()(const XAttrInput& a, const XAttrInput& b) const {
  return name_cmp(a.first, b.first) < 0;
}

// Hashes both names at every comparison; sort_entry_inputs gives the same order with one hash per
// name.
bool ObjectBuilder::EntryCompare::operator()(const EntryInput& a, const EntryInput& b) const {
  return entry_cmp(ObjectTree::entry_bucket_index(a.first), a.first, ObjectTree::entry_bucket_index(b.first), b.first) < 0;
}

namespace {

// Appends the attribute table and, element by element, each name and
// value. Get reads element i of the source as {name, value} views.
// Each append below gives false at the first part the record's size word
// has no room for; the record is then incomplete and must not be used.

// Appends a table of count elements of T (alignment 4) and sets field_of
// the record to it; the place of the table, measured from the record's
// start, or 0 when the table does not fit.
template <typename T, typename FieldOf>
uint64_t append_table(Allocator* allocator, Object** object, uint64_t count, FieldOf field_of) {
  // The record is passed by address because growing it may move it. The field is therefore looked
  // up through *object only after the allocation.
  Array<T> table = alloc_array_into<T>(allocator, object, count, OBJECT_TABLE_ALIGNMENT);
  if (append_refused(table.data, count)) return 0;
  field_of(*object)->set(ConstArray<T>(count, table.data));
  // The table lies behind the fixed part, so a real offset is above 0 and 0 is free to mean
  // refusal.
  return static_cast<uint64_t>(reinterpret_cast<uint8_t*>(table.data) - reinterpret_cast<uint8_t*>(*object));
}

template <typename Get>
bool append_xattrs(Allocator* allocator, Object** object, uint64_t count, Get get) {
  if (count == 0) return true;
  uint64_t table_offset = append_table<Object::XAttr>(allocator, object, count, [](Object* o) { return &o->xattrs; });
  if (table_offset == 0) return false;
  // Every copied name or value may move the record, so the table's address is worked out anew from
  // its offset at each use; a pointer kept across a copy could dangle.
  auto table = [&] { return reinterpret_cast<Object::XAttr*>(reinterpret_cast<uint8_t*>(*object) + table_offset); };
  for (uint64_t i = 0; i < count; ++i) {
    ObjectBuilder::XAttrInput source = get(i);
    Array<char> name = copy_array_into(allocator, object, source.first, OBJECT_BYTES_ALIGNMENT);
    if (append_refused(name.data, source.first.size)) return false;
    // Set only after the copy succeeded, through the record's current address.
    table()[i].first.set(name);
    Array<unsigned char> value = copy_array_into(allocator, object, source.second, OBJECT_BYTES_ALIGNMENT);
    if (append_refused(value.data, source.second.size)) return false;
    table()[i].second.set(value);
  }
  return true;
}

template <typename Get>
bool append_entries(Allocator* allocator, Object** object, uint64_t count, Get get) {
  if (count == 0) return true;
  uint64_t table_offset = append_table<ObjectTree::Entry>(
      allocator, object, count, [](Object* o) { return &static_cast<ObjectTree*>(o)->entries; });
  if (table_offset == 0) return false;
  auto table = [&] { return reinterpret_cast<ObjectTree::Entry*>(reinterpret_cast<uint8_t*>(*object) + table_offset); };
  for (uint64_t i = 0; i < count; ++i) {
    ObjectBuilder::EntryInput source = get(i);
    Array<char> name = copy_array_into(allocator, object, source.first, OBJECT_BYTES_ALIGNMENT);
    if (append_refused(name.data, source.first.size)) return false;
    table()[i].first.set(name);
    table()[i].second = source.second;
  }
  return true;
}

// Authors keep the order they are given in; nothing sorts them or drops duplicates.
template <typename Get>
bool append_authors(Allocator* allocator, Object** object, uint64_t count, Get get) {
  if (count == 0) return true;
  uint64_t table_offset = append_table<RelArray<char>>(
      allocator, object, count, [](Object* o) { return &static_cast<ObjectCommit*>(o)->authors; });
  if (table_offset == 0) return false;
  auto table = [&] { return reinterpret_cast<RelArray<char>*>(reinterpret_cast<uint8_t*>(*object) + table_offset); };
  for (uint64_t i = 0; i < count; ++i) {
    ConstArray<char> source = get(i);
    Array<char> name = copy_array_into(allocator, object, source, OBJECT_BYTES_ALIGNMENT);
    if (append_refused(name.data, source.size)) return false;
    table()[i].set(name);
  }
  return true;
}

void require_type(const Object* object, uint8_t type, const char* message) {
  VEMRAFS_ASSERT_MSG(Object::type_of(object) == type, message);
}

constexpr const char* REQUIRE_FILE = "Object::type_of(this->object) == Object::TYPE_FILE_NODE";
constexpr const char* REQUIRE_TREE = "Object::type_of(this->object) == Object::TYPE_TREE_NODE";
constexpr const char* REQUIRE_COMMIT = "Object::type_of(this->object) == Object::TYPE_COMMIT";

}  // namespace

// Sorts the caller's array in place, even when the builder has already refused something.
// Duplicate names are kept, and check_xattrs would refuse the finished record.
void ObjectBuilder::set_xattrs(Array<XAttrInput> xattrs) {
  std::sort(xattrs.begin(), xattrs.end(), XAttrCompare{});
  if (refused) return;
  refused = !append_xattrs(allocator, &object, xattrs.size, [&](uint64_t i) { return xattrs[i]; });
}

// Copies attributes from another record without sorting, so they must already be in name order.
void ObjectBuilder::set_xattrs(ConstArray<Object::XAttr> xattrs) {
  if (refused) return;
  refused = !append_xattrs(allocator, &object, xattrs.size, [&](uint64_t i) {
    return XAttrInput{xattrs[i].first.get(), xattrs[i].second.get()};
  });
}

// Writes into the fixed part, so nothing grows and refused needs no check.
void ObjectBuilder::set_file_blob(const BlobId& blob_id) {
  require_type(object, Object::TYPE_FILE_NODE, REQUIRE_FILE);
  static_cast<ObjectFile*>(object)->blob_id = blob_id;
}

namespace {

// Sorts entries by (bucket, name) like ObjectBuilder::EntryCompare, but
// hashes each name into its bucket once rather than at every comparison.
// Callers that rebuild a tree from a stored one pass its entries in order
// already: a strictly increasing list is the only order the sort could
// produce, so it is kept as it is.
void sort_entry_inputs(Array<ObjectBuilder::EntryInput> entries) {
  struct Keyed {
    uint16_t bucket;
    ObjectBuilder::EntryInput entry;
  };
  DynamicArrayFixed<Keyed, TREE_NODES_INLINE> keyed;
  keyed.reserve(entries.size);
  bool ordered = true;
  for (const ObjectBuilder::EntryInput& entry : entries) {
    // The reserve above covers all entries, so neither this pointer nor the reference to the
    // previous element is invalidated by a later growth within the round.
    Keyed* added = keyed.push_back({ObjectTree::entry_bucket_index(entry.first), entry});
    if (keyed.size > 1) {
      const Keyed& previous = keyed[keyed.size - 2];
      // Equal names also count as unordered; they merely cost a sort, which leaves both in the
      // list.
      if (entry_cmp(previous.bucket, previous.entry.first, added->bucket, added->entry.first) >= 0) ordered = false;
    }
  }
  if (ordered) return;
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return entry_cmp(a.bucket, a.entry.first, b.bucket, b.entry.first) < 0;
  });
  for (uint64_t i = 0; i < entries.size; ++i) entries[i] = keyed[i].entry;
}

}  // namespace

// Reorders the caller's array as well as filling the record. The type is asserted first because
// append_entries casts to ObjectTree. Two entries with one name both get stored, and check_tree
// then refuses the record.
void ObjectBuilder::set_directory_entries(Array<EntryInput> entries) {
  require_type(object, Object::TYPE_TREE_NODE, REQUIRE_TREE);
  sort_entry_inputs(entries);
  if (refused) return;
  refused = !append_entries(allocator, &object, entries.size, [&](uint64_t i) { return entries[i]; });
}

// For entries taken from a stored tree: they are copied in the given order, which must already be
// by bucket and name for lookups to work.
void ObjectBuilder::set_directory_entries(ConstArray<ObjectTree::Entry> entries) {
  require_type(object, Object::TYPE_TREE_NODE, REQUIRE_TREE);
  if (refused) return;
  refused = !append_entries(allocator, &object, entries.size, [&](uint64_t i) {
    return EntryInput{entries[i].first.get(), entries[i].second};
  });
}

void ObjectBuilder::set_commit_authors(ConstArray<ConstArray<char>> authors) {
  require_type(object, Object::TYPE_COMMIT, REQUIRE_COMMIT);
  if (refused) return;
  refused = !append_authors(allocator, &object, authors.size, [&](uint64_t i) { return authors[i]; });
}

// Takes the authors from an existing commit record, turning each element into a view as it is
// copied.
void ObjectBuilder::set_commit_authors(ConstArray<RelArray<char>> authors) {
  require_type(object, Object::TYPE_COMMIT, REQUIRE_COMMIT);
  if (refused) return;
  refused = !append_authors(allocator, &object, authors.size, [&](uint64_t i) { return authors[i].get(); });
}

// Like the parent below, the root sits in the fixed part and can be set before or after the
// authors, and again to replace it.
void ObjectBuilder::set_commit_root(const ObjectIdV1& root) {
  require_type(object, Object::TYPE_COMMIT, REQUIRE_COMMIT);
  static_cast<ObjectCommit*>(object)->root = root;
}

void ObjectBuilder::set_commit_parent(const ObjectIdV1& parent) {
  require_type(object, Object::TYPE_COMMIT, REQUIRE_COMMIT);
  static_cast<ObjectCommit*>(object)->parent = parent;
}
