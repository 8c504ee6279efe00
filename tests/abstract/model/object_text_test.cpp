/*
 * Checks the readable text made from stored objects: how raw bytes are escaped, how files and
 * nested trees are laid out, and what takes the place of an object that is not found. The
 * ObjectTextTree helpers store an object and return its id, so trees are built from the leaves up,
 * and object_stringify then starts from the top id.
 */
#include "abstract/model/object_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/memory_model_delegate.h"

namespace {

// An empty result may have a null data pointer, so it is not passed to the string constructor.
std::string text_of(ConstArray<char> text) { return text.size ? std::string(text.data, text.size) : std::string(); }

// The result points into s, which must outlive it.
ConstArray<unsigned char> bytes_of(const std::string& s) {
  return {s.size(), reinterpret_cast<const unsigned char*>(s.data())};
}

// "x" with two zero bytes is one third printable, so all of it becomes hex, the x as 78. "ab", two
// control bytes and "cd" is four sixths printable, so only the middle run does.
TEST(ObjectText, EscapesByTheShareOfPrintableBytes) {
  AllocatorFixed<1024> a;
  ObjectStringifier stringifier(nullptr, &a);
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {std::string("a\x01" "b", 3), "a\\{01}b"},
      {std::string("\xff\x00", 2), "\\{ff00}"},
      {std::string("x\x00\x00", 3), "\\{780000}"},
      {"back\\slash", "back\\slash"},
      {std::string("ab\x00\x01" "cd", 6), "ab\\{0001}cd"},
  };
  for (const Case& c : cases) {
    ConstArray<char> escaped = stringifier.escape_string(bytes_of(c.input));
    EXPECT_EQ(text_of(escaped), c.expected);
    // Non-null text must have a zero byte just past its size.
    EXPECT_EQ(escaped.data ? escaped.data[escaped.size] : 0, 0);
  }
}

class ObjectTextTree : public ::testing::Test {
 protected:
  ObjectIdV1 file(int64_t time, bool exec, std::vector<std::pair<std::string, std::string>> xattrs = {}) {
    ObjectBuilder builder(&arena, Object::TYPE_FILE_NODE, exec);
    builder.set_time_created(time);
    std::vector<ObjectBuilder::XAttrInput> inputs;
    // x has to be a reference: bytes_of points into the string, and a copy would be gone before
    // finish() reads it.
    for (auto& x : xattrs) inputs.push_back({str(x.first), bytes_of(x.second)});
    builder.set_xattrs({inputs.size(), inputs.data()});
    Hash hash{};
    hash.bytes[0] = 0xab;
    builder.set_file_blob(BlobId::create(0, 5, hash));
    return store.store(builder.finish());
  }
  ObjectIdV1 tree(int64_t time, std::vector<std::pair<std::string, ObjectIdV1>> entries) {
    ObjectBuilder builder(&arena, Object::TYPE_TREE_NODE, false);
    builder.set_time_created(time);
    std::vector<ObjectBuilder::EntryInput> inputs;
    for (auto& e : entries) inputs.push_back({str(e.first), e.second});
    builder.set_directory_entries({inputs.size(), inputs.data()});
    return store.store(builder.finish());
  }

  AllocatorFixed<8192> arena;
  MemoryModelDelegate store;
};

TEST_F(ObjectTextTree, FileWithoutAttributesGivesThreeLines) {
  ObjectIdV1 id = file(1700000000000, false);
  AllocatorFixed<1024> a;
  EXPECT_EQ(text_of(object_stringify(store, &a, id)),
            "FILE\nTIME 1700000000000\nBLOB " + text_of(BlobId::to_string(&a, BlobId::create(0, 5, Hash{{0xab}}))));
}

TEST_F(ObjectTextTree, TreeListsEntriesIndentedAndMarksMissingObjects) {
  std::string names[2] = {"notes.txt", std::string("odd\x01", 4)};
  ObjectIdV1 inner = file(5, true, {{"user.tag", "blue"}});
  ObjectIdV1 missing{};
  missing.bytes[0] = 9;
  ObjectIdV1 sub = tree(7, {{names[0], inner}});
  ObjectIdV1 root = tree(9, {{"sub", sub}, {names[1], missing}});

  AllocatorFixed<4096> a;
  std::string text = text_of(object_stringify(store, &a, root));
  // Entry order is the stored (bucket, name) order; check each block by its lines.
  EXPECT_EQ(text.rfind("TREE\nTIME 9\n", 0), 0u) << text;
  // Each level adds one tab to every line of the nested object. Only the start of the blob's text
  // is matched.
  EXPECT_NE(text.find("ENTRY sub:\n\tTREE\n\tTIME 7\n\tENTRY notes.txt:\n\t\tFILE EXEC\n\t\tTIME 5\n"
                      "\t\tXATTR user.tag: blue\n\t\tBLOB main-5-ab"),
            std::string::npos)
      << text;
  // A missing child becomes an error line under its escaped name, and the rest of the tree is
  // still printed.
  EXPECT_NE(text.find("ENTRY odd\\{01}:\n\tERR_OBJECT_NOT_FOUND"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ObjectTextTree, MissingObjectAndParseDoNothingElse) {
  ObjectIdV1 missing{};
  AllocatorFixed<256> a;
  EXPECT_EQ(text_of(object_stringify(store, &a, missing)), "ERR_OBJECT_NOT_FOUND");
  DynamicArrayMap<ObjectIdV1, Box<Object>, ObjectIdV1::Compare> objects(&a);
  EXPECT_FALSE(object_parse(str("TREE\nTIME 1"), &objects));
  EXPECT_TRUE(objects.empty());
}

}  // namespace
