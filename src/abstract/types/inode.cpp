/*
 * Reads, checks and builds inode records: one growing block whose fixed part refers to names,
 * entry tables and extended attributes appended behind it. INodeBuilder starts with a zeroed fixed
 * part, and its setters either write fixed fields or append variable parts. An append may move the
 * record, so places inside it are kept as offsets and turned into pointers again afterwards. Once
 * an append does not fit, the builder's refused flag stays set and later appends are skipped. The
 * order used to sort entries is also the one the lookup searches by.
 */
#include "abstract/types/inode.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "abstract/types/name_order.h"
#include "abstract/types/record_builder.h"
#include "abstract/types/record_header.h"
#include "abstract/types/record_validator.h"

namespace {

constexpr uint64_t INODE_NAME_ALIGNMENT = 4;
constexpr uint64_t INODE_TABLE_ALIGNMENT = 4;
constexpr uint64_t INODE_BYTES_ALIGNMENT = 1;

// Orders names by their ObjectTree bucket first and by name_cmp only within a bucket, so a table
// in this order is not in plain name order. Sorting and get_entry must both use it, or the binary
// search misses entries that are present.
int bucket_name_cmp(ConstArray<char> a, ConstArray<char> b) {
  uint16_t bucket_a = ObjectTree::entry_bucket_index(a);
  uint16_t bucket_b = ObjectTree::entry_bucket_index(b);
  if (bucket_a != bucket_b) return bucket_a < bucket_b ? -1 : 1;
  return name_cmp(a, b);
}

// The field at a fixed offset of the record, re-derived after every append
// because the record may move.
template <typename T>
T* field_at(INode* inode, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(inode) + offset);
}

// The appends below give false at the first part the record's size word
// has no room for; the record is then incomplete and must not be used.

// Appends a table of count elements of T (alignment 4) and sets the
// RelArray at field_offset to it; the table's place, measured from the
// record's start, or 0 when it does not fit.
template <typename T>
uint64_t append_table(Allocator* allocator, INode** inode, size_t field_offset, uint64_t count) {
  Array<T> table = alloc_array_into<T>(allocator, inode, count, INODE_TABLE_ALIGNMENT);
  // 0 can stand for failure because a placed table lies behind the fixed part, so its offset is
  // never 0.
  if (append_refused(table.data, count)) return 0;
  field_at<RelArray<T>>(*inode, field_offset)->set(ConstArray<T>(count, table.data));
  return static_cast<uint64_t>(reinterpret_cast<uint8_t*>(table.data) - reinterpret_cast<uint8_t*>(*inode));
}

// Writes the whole entry table first and then each name behind it, filling the row once its name
// has a place. With two entries the record grows by table, name 0, name 1. For an empty list
// nothing is appended and the field keeps its zero count.
template <typename Get>
bool append_entries(Allocator* allocator, INode** inode, size_t field_offset, uint64_t count, Get get) {
  if (count == 0) return true;
  uint64_t table_offset = append_table<INode::EntryIno>(allocator, inode, field_offset, count);
  if (table_offset == 0) return false;
  // Computes the table's address anew on each call; a pointer held across the name appends could
  // refer to the record's former place.
  auto table = [&] { return field_at<INode::EntryIno>(*inode, table_offset); };
  for (uint64_t i = 0; i < count; ++i) {
    INodeBuilder::EntryInoInput source = get(i);
    Array<char> name = copy_array_into(allocator, inode, source.first, INODE_BYTES_ALIGNMENT);
    if (append_refused(name.data, source.first.size)) return false;
    table()[i].first.set(name);
    table()[i].second = source.second;
  }
  return true;
}

// Works as append_entries does, but each row has two variable parts, appended as name then value.
// The row is looked up again after each of them, since either append may move the record.
template <typename Get>
bool append_xattrs(Allocator* allocator, INode** inode, uint64_t count, Get get) {
  if (count == 0) return true;
  uint64_t table_offset = append_table<INode::XAttr>(allocator, inode, offsetof(INode, xattrs_nosync), count);
  if (table_offset == 0) return false;
  auto table = [&] { return field_at<INode::XAttr>(*inode, table_offset); };
  for (uint64_t i = 0; i < count; ++i) {
    INodeBuilder::XAttrInput source = get(i);
    Array<char> name = copy_array_into(allocator, inode, source.first, INODE_BYTES_ALIGNMENT);
    if (append_refused(name.data, source.first.size)) return false;
    table()[i].first.set(name);
    Array<unsigned char> value = copy_array_into(allocator, inode, source.second, INODE_BYTES_ALIGNMENT);
    if (append_refused(value.data, source.second.size)) return false;
    table()[i].second.set(value);
  }
  return true;
}

}  // namespace

uint32_t INode::size_of(const INode* inode) { return record_header::size_of(inode); }
void INode::set_size_of(INode* inode, uint32_t size) { record_header::set_size_of(inode, size); }
void INode::set_header(INode* inode, uint8_t flags, uint32_t size) { record_header::set_header(inode, flags, size); }

// Binary search that relies on entries_to_inos being in bucket_name_cmp order. 0 means the name is
// absent, so an entry stored with number 0 looks the same as no entry.
uint64_t INode::get_entry(const INode* inode, ConstArray<char> name) {
  ConstArray<EntryIno> entries = inode->entries_to_inos.get();
  const EntryIno* found = std::lower_bound(entries.begin(), entries.end(), name, [](const EntryIno& entry, ConstArray<char> key) {
    return bucket_name_cmp(entry.first.get(), key) < 0;
  });
  // lower_bound gives the first entry not ordered before the name, which may be a different, later
  // name or the end; only an exact match counts.
  if (found == entries.end() || !(found->first.get() == name)) return 0;
  return found->second;
}

// The fixed part must be known to lie in the buffer before its size and array fields are read, and
// the entry table before the loop reads its rows.
bool INode::is_valid(const INode* inode, ConstArray<unsigned char> buffer) {
  if (!check_bounds_fixed(buffer, inode)) return false;
  if (!check_bounds_dynamic(buffer, inode)) return false;
  if (!check_bounds_array(buffer, inode->entry_name)) return false;
  if (!check_bounds_array(buffer, inode->entries_to_inos)) return false;
  for (const EntryIno& entry : inode->entries_to_inos) {
    if (!check_bounds_array(buffer, entry.first)) return false;
  }
  return true;
}

// Equal names are ordered by number, which makes the sort result independent of the input order.
// With "a" given as 9 and as 5, the 5 comes first and is the one get_entry finds.
bool INodeBuilder::EntryToInoCompare::operator()(const EntryInoInput& a, const EntryInoInput& b) const {
  int result = bucket_name_cmp(a.first, b.first);
  if (result != 0) return result < 0;
  return a.second < b.second;
}

INodeBuilder::INodeBuilder(Allocator* allocator_in) : allocator(allocator_in) {
  inode = static_cast<INode*>(allocator->alloc(INode::FIXED_SIZE));
  // Zeroing gives every array field a count of 0, which is what a skipped empty list leaves behind
  // and what the assertions in the copying setters test.
  std::memset(inode, 0, INode::FIXED_SIZE);
  INode::set_header(inode, 0, INode::FIXED_SIZE);
}

void INodeBuilder::set_flags(unsigned char flags) {
  // The header is rewritten as a whole, so the current size is passed back in; parts already
  // appended stay counted.
  INode::set_header(inode, flags, INode::size_of(inode));
}

void INodeBuilder::set_drive_number(unsigned int drive) { inode->drive = drive; }

void INodeBuilder::set_inos(unsigned long long ino, unsigned long long parent_ino, ConstArray<char> entry_name) {
  inode->ino = ino;
  inode->parent_ino = parent_ino;
  // The two numbers are stored even after a refusal; only the name, which needs room, is skipped.
  if (refused) return;
  Array<char> name = copy_array_into(allocator, &inode, entry_name, INODE_NAME_ALIGNMENT);
  refused = append_refused(name.data, entry_name.size);
  if (!refused) inode->entry_name.set(name);
}

void INodeBuilder::set_object_base(const ObjectIdV1& object_base) { inode->object_base = object_base; }

void INodeBuilder::set_timestamps(long long last_accessed, long long content_modified, long long metadata_modified) {
  inode->time_last_accessed = last_accessed;
  inode->time_content_modified = content_modified;
  inode->time_metadata_modified = metadata_modified;
}

// Sorts the caller's array in place, even when an earlier append was refused, then appends the
// attributes in name_cmp order.
void INodeBuilder::set_xattrs_nosync(Array<XAttrInput> xattrs) {
  std::sort(xattrs.begin(), xattrs.end(),
            [](const XAttrInput& a, const XAttrInput& b) { return name_cmp(a.first, b.first) < 0; });
  if (refused) return;
  refused = !append_xattrs(allocator, &inode, xattrs.size, [&](uint64_t i) { return xattrs[i]; });
}

// Copies attributes from an existing table in the order they have there, without sorting. It may
// run only while the record has none, because a second table would replace the first in the field
// while the first one's bytes stayed in the record.
void INodeBuilder::set_xattrs_nosync(ConstArray<INode::XAttr> xattrs) {
  VEMRAFS_ASSERT_MSG(inode->xattrs_nosync.size == 0, "this->inode->xattrs_nosync.size == 0");
  if (refused) return;
  refused = !append_xattrs(allocator, &inode, xattrs.size,
                           [&](uint64_t i) { return XAttrInput{xattrs[i].first.get(), xattrs[i].second.get()}; });
}

// Reorders the caller's array into lookup order before appending, so callers may pass entries in
// any order.
void INodeBuilder::set_entries_nosync(Array<EntryInoInput> entries) {
  std::sort(entries.begin(), entries.end(), EntryToInoCompare{});
  if (refused) return;
  refused = !append_entries(allocator, &inode, offsetof(INode, entries_nosync), entries.size,
                            [&](uint64_t i) { return entries[i]; });
}

void INodeBuilder::set_entries_to_inos(Array<EntryInoInput> entries) {
  std::sort(entries.begin(), entries.end(), EntryToInoCompare{});
  if (refused) return;
  refused = !append_entries(allocator, &inode, offsetof(INode, entries_to_inos), entries.size,
                            [&](uint64_t i) { return entries[i]; });
}

void INodeBuilder::set_entries_nosync(ConstArray<INode::EntryIno> entries) {
  VEMRAFS_ASSERT_MSG(inode->entries_nosync.size == 0, "this->inode->entries_nosync.size == 0");
  if (refused) return;
  refused = !append_entries(allocator, &inode, offsetof(INode, entries_nosync), entries.size,
                            [&](uint64_t i) { return EntryInoInput{entries[i].first.get(), entries[i].second}; });
}

// Copies the rows as they come, so the source must already be in bucket_name_cmp order, as a table
// made by the sorting overload is; get_entry depends on it.
void INodeBuilder::set_entries_to_inos(ConstArray<INode::EntryIno> entries) {
  VEMRAFS_ASSERT_MSG(inode->entries_to_inos.size == 0, "this->inode->entries_to_inos.size == 0");
  if (refused) return;
  refused = !append_entries(allocator, &inode, offsetof(INode, entries_to_inos), entries.size,
                            [&](uint64_t i) { return EntryInoInput{entries[i].first.get(), entries[i].second}; });
}
