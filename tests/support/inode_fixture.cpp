/*
 * Builds inode records from a tree of paths and keeps an editable copy of each, keyed by path with
 * the root as "". The constructor first links all the records in memory, then writes them and the
 * drive's local head through the delegate. Later edits change the kept copy and write the whole
 * inode again, so successive edits add up. Inodes made without a path are written once and not
 * kept, so ino() and the editing methods cannot reach them. Failed delegate calls are reported as
 * non-fatal test failures.
 */
#include "support/inode_fixture.h"

#include <gtest/gtest.h>

#include <memory>

#include "abstract/base/allocator.h"
#include "abstract/types/inode.h"
#include "abstract/types/patch_packed.h"

namespace {

// "a/b" gives "a", and "a" gives "", the root's key. The root itself also gives "", so callers
// must handle it first.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Points into the string without copying, as bytes() does, so the string must outlive the array's
// use.
ConstArray<char> chars(const std::string& s) { return {s.size(), s.data()}; }
ConstArray<unsigned char> bytes(const std::string& s) {
  return {s.size(), reinterpret_cast<const unsigned char*>(s.data())};
}

// The binding must stay a reference: each name points into the caller's strings, and a copy would
// die at the end of its loop step. The entries must therefore outlive the result.
std::vector<INodeBuilder::EntryInoInput> entry_inputs(const std::vector<std::pair<std::string, uint64_t>>& entries) {
  std::vector<INodeBuilder::EntryInoInput> out;
  for (const auto& [name, ino] : entries) out.push_back({chars(name), ino});
  return out;
}

}  // namespace

InodeFixture::InodeFixture(IModelDelegate& delegate, uint32_t drive, const TreeFixture& tree)
    : delegate_(delegate), drive_(drive) {
  root_id_ = tree.store(delegate);
  // Parents must come before their children, because at() throws for a parent not yet recorded.
  // References to map elements stay valid while later paths are inserted.
  for (const std::string& path : tree.paths()) {
    Record& r = records_[path];
    r.path = path;
    r.ino = allocate_ino();
    r.object_base = path.empty() ? root_id_ : tree.id_of(delegate, path);
    if (!path.empty()) {
      Record& parent = records_.at(parent_of(path));
      r.parent_ino = parent.ino;
      r.name = name_of(path);
      parent.entries.push_back({r.name, r.ino});
    }
  }
  // Stored only after the loop above, since a directory's entries are complete only once its last
  // child has been seen.
  for (const auto& [path, r] : records_) store(r);
  EXPECT_TRUE(delegate.put_local_head(drive, OBJECT_NONE, nullptr, records_.at("").ino));
}

uint64_t InodeFixture::allocate_ino() {
  uint64_t ino = 0;
  EXPECT_TRUE(delegate_.next_ino(&ino));
  return ino;
}

InodeFixture::Record& InodeFixture::record(const std::string& path) {
  auto found = records_.find(path);
  EXPECT_NE(found, records_.end()) << "no inode at '" << path << "'";
  // The expectation above does not stop the test, so a blank record is added to have something to
  // return a reference to.
  if (found == records_.end()) found = records_.emplace(path, Record{}).first;
  return found->second;
}

uint64_t InodeFixture::ino(const std::string& path) const {
  auto found = records_.find(path);
  EXPECT_NE(found, records_.end()) << "no inode at '" << path << "'";
  return found == records_.end() ? 0 : found->second.ino;
}

// Writes the record in full, replacing nothing selectively: each list comes from the kept copy.
// The input vectors stay local to this function so that the arrays pointing into them are valid
// until finish() has run. Empty lists are not passed to the builder at all.
void InodeFixture::store(const Record& r) {
  // Final, so that its deletion through its own type is plainly whole.
  struct RecordAllocator final : AllocatorFixed<4096> {};
  auto allocator = std::make_unique<RecordAllocator>();
  INodeBuilder builder(allocator.get());
  builder.set_flags(r.flags);
  builder.set_drive_number(drive_);
  builder.set_inos(r.ino, r.parent_ino, chars(r.name));
  builder.set_object_base(r.object_base);
  builder.set_timestamps(r.times[0], r.times[1], r.times[2]);
  std::vector<INodeBuilder::XAttrInput> xattrs;
  for (const auto& [name, value] : r.xattrs_nosync) xattrs.push_back({chars(name), bytes(value)});
  if (!xattrs.empty()) builder.set_xattrs_nosync(Array<INodeBuilder::XAttrInput>(xattrs.size(), xattrs.data()));
  std::vector<INodeBuilder::EntryInoInput> nosync = entry_inputs(r.entries_nosync);
  if (!nosync.empty()) builder.set_entries_nosync(Array<INodeBuilder::EntryInoInput>(nosync.size(), nosync.data()));
  std::vector<INodeBuilder::EntryInoInput> entries = entry_inputs(r.entries);
  if (!entries.empty()) {
    builder.set_entries_to_inos(Array<INodeBuilder::EntryInoInput>(entries.size(), entries.data()));
  }
  EXPECT_TRUE(delegate_.put_inode(builder.finish())) << "put_inode of '" << r.path << "'";
}

InodeFixture& InodeFixture::nosync_xattr(const std::string& path, const std::string& name, const std::string& value) {
  Record& r = record(path);
  r.xattrs_nosync.push_back({name, value});
  store(r);
  return *this;
}

InodeFixture& InodeFixture::nosync_entry(const std::string& path, const std::string& name, uint64_t ino) {
  Record& r = record(path);
  r.entries_nosync.push_back({name, ino});
  store(r);
  return *this;
}

InodeFixture& InodeFixture::times(const std::string& path, int64_t last_accessed, int64_t content_modified,
                                  int64_t metadata_modified) {
  Record& r = record(path);
  // The order of the three slots must match the arguments store() passes to set_timestamps:
  // access, content, metadata.
  r.times[0] = last_accessed;
  r.times[1] = content_modified;
  r.times[2] = metadata_modified;
  store(r);
  return *this;
}

// The record keeps its defaults otherwise: parent ino 0, an empty name and OBJECT_NONE as object
// base.
uint64_t InodeFixture::unlinked_inode() {
  Record r;
  r.ino = allocate_ino();
  r.flags = INode::FLAG_UNLINKED;
  store(r);
  return r.ino;
}

uint64_t InodeFixture::nosync_inode() {
  Record r;
  r.ino = allocate_ino();
  r.flags = INode::FLAG_NOSYNC;
  store(r);
  return r.ino;
}

void InodeFixture::set_local_patch(const Patch& patch) {
  // Final, so that its deletion through its own type is plainly whole.
  struct RecordAllocator final : AllocatorFixed<4096> {};
  auto allocator = std::make_unique<RecordAllocator>();
  PatchPacked* packed = patch_pack(allocator.get(), patch);
  // The head and root ino are read back from the delegate and passed in again, because
  // put_local_head takes them together with the patch.
  EXPECT_TRUE(delegate_.put_local_head(drive_, delegate_.local_head(drive_), packed, delegate_.root_ino(drive_)));
}
