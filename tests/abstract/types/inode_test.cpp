/*
 * Builds records with INodeBuilder and reads them back through INode. The setters fill fields or
 * append names and tables to one record, and finish hands it out; its fixed part is 120 bytes.
 * Directory entries are stored by bucket, then name, then ino, whatever order they were given in.
 * The tests also copy a record through its stored tables, damage single fields to see what the
 * validator notices, and check that the copying setter refuses a field already filled.
 */
#include "abstract/types/inode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

ConstArray<unsigned char> buffer_of(const INode* inode) {
  return {INode::size_of(inode), reinterpret_cast<const unsigned char*>(inode)};
}

// Tries n0, n1, n2 and so on until two names fall in one bucket. The map key has 16 bits, so this
// ends after 65537 names at the latest. emplace keeps the older name, and the pair is returned in
// ascending order, which the ordering test relies on.
std::pair<std::string, std::string> same_bucket_names() {
  std::map<uint16_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string name = "n" + std::to_string(i);
    auto [it, fresh] = seen.emplace(ObjectTree::entry_bucket_index(str(name)), name);
    if (!fresh) return {std::min(it->second, name), std::max(it->second, name)};
  }
}

struct Entry {
  std::string name;
  uint64_t ino;
};

std::vector<Entry> entries_of(const RelArray<INode::EntryIno>& table) {
  std::vector<Entry> out;
  for (const INode::EntryIno& e : table) out.push_back({std::string(to_string_view(e.first.get())), e.second});
  return out;
}

TEST(INode, BuilderFieldsOrderAndLookup) {
  auto [low, high] = same_bucket_names();
  AllocatorFixed<4096> a;
  INodeBuilder builder(&a);
  // An odd-length name leaves the tables at a 4-byte (not 8-byte) boundary.
  builder.set_inos(42, 7, str("name"));
  builder.set_drive_number(3);
  ObjectIdV1 base;
  for (int i = 0; i < 32; ++i) base.bytes[i] = uint8_t(i);
  builder.set_object_base(base);
  builder.set_timestamps(100, 200, 300);
  // The input is unsorted and holds low twice; the record must have low 5, low 13 and high 11 next
  // to each other.
  std::vector<INodeBuilder::EntryInoInput> children = {{str(high), 11}, {str("z"), 12}, {str(low), 13}, {str(low), 5}};
  builder.set_entries_to_inos(Array<INodeBuilder::EntryInoInput>(children.size(), children.data()));
  std::vector<INodeBuilder::XAttrInput> xattrs = {{str("com.apple.b"), {1, (const unsigned char*)"x"}},
                                                  {str("com.apple.a"), {0, nullptr}}};
  builder.set_xattrs_nosync(Array<INodeBuilder::XAttrInput>(xattrs.size(), xattrs.data()));
  builder.set_flags(INode::FLAG_NOSYNC);
  INode* inode = builder.finish();

  ASSERT_TRUE(INode::is_valid(inode, buffer_of(inode)));
  EXPECT_EQ(inode->header & 0xFF, 0x21u);  // flags with version 1; size kept
  EXPECT_EQ(inode->ino, 42u);
  EXPECT_EQ(inode->parent_ino, 7u);
  EXPECT_EQ(to_string_view(inode->entry_name.get()), "name");
  // The name's bytes follow the fixed part directly, so they start at offset 120.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(inode->entry_name.get().data) - reinterpret_cast<uint8_t*>(inode), 120);
  EXPECT_EQ(inode->drive, 3u);
  EXPECT_TRUE(ObjectIdV1::equal(inode->object_base, base));
  EXPECT_EQ(inode->time_last_accessed, 100);
  EXPECT_EQ(inode->time_metadata_modified, 300);
  EXPECT_EQ(to_string_view(inode->xattrs_nosync[0].first.get()), "com.apple.a");
  EXPECT_EQ(inode->xattrs_nosync[0].second.size, 0u);

  // Same bucket: by name; same name: by ino.
  std::vector<Entry> stored = entries_of(inode->entries_to_inos);
  ASSERT_EQ(stored.size(), 4u);
  for (size_t i = 0; i < stored.size(); ++i) {
    // Whether "z" comes before or after the shared bucket depends on the bucket function, so the
    // test looks for the first low and checks the two entries behind it.
    if (stored[i].name == low) {
      EXPECT_EQ(stored[i].ino, 5u);
      EXPECT_EQ(stored[i + 1].name, low);
      EXPECT_EQ(stored[i + 1].ino, 13u);
      EXPECT_EQ(stored[i + 2].name, high);
      break;
    }
  }
  EXPECT_EQ(INode::get_entry(inode, str("z")), 12u);
  EXPECT_EQ(INode::get_entry(inode, str(high)), 11u);
  // A missing name gives 0, so 0 cannot serve as a real child's ino.
  EXPECT_EQ(INode::get_entry(inode, str("zz")), 0u);

  // A copy through the record forms keeps everything.
  INodeBuilder copier(&a);
  copier.set_inos(inode->ino, inode->parent_ino, inode->entry_name.get());
  copier.set_drive_number(inode->drive);
  copier.set_object_base(inode->object_base);
  copier.set_timestamps(inode->time_last_accessed, inode->time_content_modified, inode->time_metadata_modified);
  copier.set_entries_to_inos(inode->entries_to_inos.get());
  copier.set_xattrs_nosync(inode->xattrs_nosync.get());
  copier.set_flags(INode::flags(inode));
  INode* copy = copier.finish();
  EXPECT_EQ(INode::size_of(copy), INode::size_of(inode));
  // The bytes can match because the appending setters ran in the same order as for the original;
  // another order would put the same values at other offsets.
  EXPECT_EQ(memcmp(copy, inode, INode::size_of(inode)), 0);
}

TEST(INode, EmptyAndFlags) {
  AllocatorFixed<512> a;
  INodeBuilder builder(&a);
  INode* inode = builder.finish();
  EXPECT_EQ(INode::size_of(inode), 120u);
  EXPECT_TRUE(INode::is_valid(inode, buffer_of(inode)));
  EXPECT_EQ(INode::get_entry(inode, str("a")), 0u);

  const std::pair<uint8_t, bool> cases[] = {{0x20, true}, {0x30, true}, {0x10, false}, {0x00, false}};
  for (auto [flags, nosync] : cases) {
    // The builder writes into the record already handed out, so inode sees the change. Each call
    // replaces the flags: after 0x30, setting 0x10 clears the 0x20 bit that is_nosync depends on.
    builder.set_flags(flags);
    EXPECT_EQ(INode::flags(inode), flags);
    EXPECT_EQ(INode::is_nosync(inode), nosync) << int(flags);
  }
}

TEST(INode, ValidatorBoundsOnlyWhatItReads) {
  AllocatorFixed<1024> a;
  INodeBuilder builder(&a);
  builder.set_inos(2, 1, str("file"));
  std::vector<INodeBuilder::EntryInoInput> children = {{str("c"), 9}};
  builder.set_entries_to_inos(Array<INodeBuilder::EntryInoInput>(1, children.data()));
  std::vector<INodeBuilder::XAttrInput> xattrs = {{str("x"), {1, (const unsigned char*)"v"}}};
  builder.set_xattrs_nosync(Array<INodeBuilder::XAttrInput>(1, xattrs.data()));
  INode* inode = builder.finish();
  ConstArray<unsigned char> buffer = buffer_of(inode);
  ASSERT_TRUE(INode::is_valid(inode, buffer));

  inode->xattrs_nosync.data.offset = 1 << 20;  // never read by the validator's users
  EXPECT_TRUE(INode::is_valid(inode, buffer));
  EXPECT_FALSE(INode::is_valid(inode, {buffer.size - 1, buffer.data}));
  EXPECT_FALSE(INode::is_valid(inode, {100, buffer.data}));
  inode->entries_to_inos[0].first.size = 100;
  EXPECT_FALSE(INode::is_valid(inode, buffer));
  // Put back so that the last check fails for the entry name and not for this one.
  inode->entries_to_inos[0].first.size = 1;
  inode->entry_name.size = 100;
  EXPECT_FALSE(INode::is_valid(inode, buffer));
}

TEST(INodeBuilderDeathTest, CopyFormsNeedAnEmptyField) {
  AllocatorFixed<1024> a;
  INodeBuilder builder(&a);
  std::vector<INodeBuilder::EntryInoInput> children = {{str("c"), 9}};
  builder.set_entries_to_inos(Array<INodeBuilder::EntryInoInput>(1, children.data()));
  INode* inode = builder.finish();
  // This form takes a table as stored in a record. The field already holds one entry from the call
  // above, so the assertion that it is empty stops the process.
  EXPECT_DEATH(builder.set_entries_to_inos(inode->entries_to_inos.get()), "this->inode->entries_to_inos.size == 0");
}

}  // namespace
