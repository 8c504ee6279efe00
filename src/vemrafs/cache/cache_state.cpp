/*
 * Looks up a child inode in a record and builds or copies such records, keeping the fixed part
 * first and appending name and children only in finish.
 */
#include "vemrafs/cache/cache_state.h"

#include <cstring>

#include "abstract/types/record_builder.h"

bool INodeInfo::has_child(const INodeInfo* info, uint64_t ino) {
  ConstArray<uint64_t> children = info->children.get();
  uint64_t low = 0, high = children.size;
  while (low < high) {
    uint64_t mid = low + (high - low) / 2;
    if (children[mid] < ino) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // low is the first child not below ino: for children 3, 7, 9 and ino 8 it ends at 2, where 9
  // differs.
  return low < children.size && children[low] == ino;
}

INodeInfoBuilder::INodeInfoBuilder(Allocator* allocator)
    : allocator_(allocator),
      info_(static_cast<INodeInfo*>(allocator->alloc_zeroed(sizeof(INodeInfo)))),
      children_(allocator) {
  info_->size = INodeInfo::FIXED_SIZE;
  info_->blob_id = BLOB_NONE;
}

INodeInfoBuilder::INodeInfoBuilder(Allocator* allocator, const INodeInfo* from) : INodeInfoBuilder(allocator) {
  std::memcpy(static_cast<void*>(info_), from, sizeof(INodeInfo));
  // The copied size still counts from's appended name and children.
  info_->size = INodeInfo::FIXED_SIZE;
  info_->mark = 0;
  info_->name = {};
  info_->children = {};
  // Points into from's record, which must therefore live until finish.
  name_ = from->name.get();
  // Already ascending and unique: appended as they are.
  children_.array.append(from->children.get());
}

INodeInfo* INodeInfoBuilder::finish() {
  // Takes the address of info_ and can replace it, so pointers obtained earlier from info() may be
  // stale.
  Array<char> name = copy_array_into(allocator_, &info_, name_, 4);
  info_->name.set(name);
  Array<uint64_t> children = copy_array_into(allocator_, &info_, ConstArray<uint64_t>(children_.array), 8);
  info_->children.set(children);
  return info_;
}
