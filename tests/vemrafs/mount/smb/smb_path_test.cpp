/*
 * Tests how an SMB path becomes a node: the path is split into components, a stream name is cut
 * off and mapped to an extended attribute, and the components are looked up in an in-memory file
 * system. The splitting and naming steps are tested alone from tables of cases, then path
 * resolution as a whole with its optional outputs. Matching names against search patterns comes
 * last. Results can be views into the caller's string, so the tests keep that string alive while
 * they compare.
 */
#include "vemrafs/mount/smb/smb_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_smb_vfs.h"

namespace {

std::vector<std::string> strings_of(const DynamicArray<ConstArray<char>>& views) {
  std::vector<std::string> out;
  for (ConstArray<char> view : views) out.emplace_back(to_string_view(view));
  return out;
}

TEST(SmbSplitPath, ComponentsDotsAndSeparators) {
  // One trailing separator is dropped, but an empty component elsewhere, a leading separator or a
  // NUL byte makes the path malformed. Strings with a NUL are built with an explicit length,
  // because a plain literal would end at it. In "a/../../x" the first parent removes "a" and the
  // second has nothing left to remove, so the path climbs.
  struct Case {
    std::string path;
    SmbPathSplit result;
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"", SMB_PATH_SPLIT, {}},
      {"a", SMB_PATH_SPLIT, {"a"}},
      {"./a/./b", SMB_PATH_SPLIT, {"a", "b"}},
      {"a/b/", SMB_PATH_SPLIT, {"a", "b"}},
      {"a\\b/c", SMB_PATH_SPLIT, {"a", "b", "c"}},
      {"a/b", SMB_PATH_SPLIT, {"a", "b"}},
      // A parent inside the share is followed; one above its root is
      // refused, never clamped.
      {"a/b/../c", SMB_PATH_SPLIT, {"a", "c"}},
      {"a\\b\\..", SMB_PATH_SPLIT, {"a"}},
      {"../a", SMB_PATH_CLIMBS, {}},
      {"..\\..\\x", SMB_PATH_CLIMBS, {}},
      {"a/../../x", SMB_PATH_CLIMBS, {}},
      {"a//b", SMB_PATH_MALFORMED, {}},
      {"/a", SMB_PATH_MALFORMED, {}},
      {"\\a", SMB_PATH_MALFORMED, {}},
      {"/", SMB_PATH_MALFORMED, {}},
      {"a//", SMB_PATH_MALFORMED, {}},
      {std::string("a/b\0c", 5), SMB_PATH_MALFORMED, {}},
      {std::string("\0", 1), SMB_PATH_MALFORMED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    AllocatorFixed<256> allocator;
    DynamicArray<ConstArray<char>> components(&allocator);
    ASSERT_EQ(smb_split_path(str(c.path), &components), c.result);
    // The components are compared only after a successful split; for a refused path this test
    // demands nothing of them.
    if (c.result == SMB_PATH_SPLIT) {
      EXPECT_EQ(strings_of(components), c.components);
    }
  }
}

TEST(SmbSplitPath, ComponentsViewIntoThePath) {
  AllocatorFixed<256> allocator;
  DynamicArray<ConstArray<char>> components(&allocator);
  std::string path = "dir\\file.txt";
  ASSERT_EQ(smb_split_path(str(path), &components), SMB_PATH_SPLIT);
  ASSERT_EQ(components.size, 2u);
  // Offset 4 is the three letters of "dir" plus the separator. The component is a view and not a
  // copy, so the path must outlive the array.
  EXPECT_EQ(components[1].data, path.data() + 4);
}

TEST(SmbSplitStream, ResultsBaseAndStream) {
  // A type after the second colon must be $DATA in any letter case, neither shorter nor longer. An
  // invalid name still yields its base but an empty stream. An empty base, as in ":s", is accepted
  // at this step.
  struct Case {
    std::string name;
    int result;
    std::string base;
    std::string stream;
  };
  const Case cases[] = {
      {"dir/file", SMB_STREAM_NONE, "dir/file", ""},
      {"file:stream", SMB_STREAM_NAMED, "file", "stream"},
      {"file:stream:$data", SMB_STREAM_NAMED, "file", "stream"},
      {"file:stream:$DATA", SMB_STREAM_NAMED, "file", "stream"},
      {"file::$DATA", SMB_STREAM_DEFAULT, "file", ""},
      {"file::$Data", SMB_STREAM_DEFAULT, "file", ""},
      {"file:", SMB_STREAM_INVALID, "file", ""},
      {"file:s:$INDEX_ALLOCATION", SMB_STREAM_INVALID, "file", ""},
      {"file:s:$DAT", SMB_STREAM_INVALID, "file", ""},
      {"file:s:$DATAX", SMB_STREAM_INVALID, "file", ""},
      {"file:s:", SMB_STREAM_INVALID, "file", ""},
      {"file:a/b", SMB_STREAM_INVALID, "file", ""},
      {"file:a\\b:$DATA", SMB_STREAM_INVALID, "file", ""},
      {":s", SMB_STREAM_NAMED, "", "s"},
      {"file:AFP_AfpInfo", SMB_STREAM_NAMED, "file", "AFP_AfpInfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConstArray<char> base;
    // Starts as "old", so the cases without a stream show that the call clears it.
    ConstArray<char> stream{3, "old"};
    EXPECT_EQ(smb_split_stream(str(c.name), &base, &stream), c.result);
    EXPECT_EQ(to_string_view(base), c.base);
    EXPECT_EQ(to_string_view(stream), c.stream);
  }
}

TEST(SmbStreamXattr, NamesMapBothWays) {
  // The two AFP names are translated and the other names stand for themselves; each row must hold
  // in both directions.
  struct Case {
    std::string stream;
    std::string xattr;
  };
  const Case cases[] = {
      {"AFP_Resource", "com.apple.ResourceFork"},
      {"AFP_AfpInfo", "com.apple.FinderInfo"},
      {"afp_afpinfo", "afp_afpinfo"},  // the AFP names compare exactly
      {"notes", "notes"},
      {"com.apple.metadata:kMDItemWhereFroms", "com.apple.metadata:kMDItemWhereFroms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(smb_xattr_from_stream(str(c.stream)), c.xattr);
    EXPECT_EQ(to_string_view(smb_stream_from_xattr(str(c.xattr))), c.stream);
  }
}

TEST(SmbStreamXattr, ReservedAttributesAreRefused) {
  // An empty result means refusal, so a caller has to check for it before using the name. The bare
  // prefix with its final dot is refused as well.
  for (const char* stream : {"dev.vemrafs.smb-dosattr", "dev.vemrafs.smb-streams", "dev.vemrafs.uuid",
                             "dev.vemrafs.", "dev.vemrafs.times"}) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(smb_xattr_from_stream(str(stream)), "");
  }
  // As a CREATE name reaches it: the stream splits off, its attribute is refused.
  ConstArray<char> base;
  ConstArray<char> stream;
  ASSERT_EQ(smb_split_stream(str("f:dev.vemrafs.smb-dosattr"), &base, &stream), SMB_STREAM_NAMED);
  EXPECT_EQ(smb_xattr_from_stream(stream), "");
  // Only the prefix is reserved, as the mounts hide it.
  EXPECT_EQ(smb_xattr_from_stream(str("dev.vemrafs")), "dev.vemrafs");
  // The prefix counts only at the start of a name.
  EXPECT_EQ(smb_xattr_from_stream(str("my.dev.vemrafs.x")), "my.dev.vemrafs.x");
}

// The AFP_AfpInfo record of 32 Finder-info bytes 1, 2, ..., 32.
std::vector<uint8_t> afp_info_record() {
  // These 16 bytes come first, the Finder information follows at offsets 16 to 47, and zeros pad
  // the record to 60 bytes.
  std::vector<uint8_t> record = {'A', 'F', 'P', 0, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x80};
  for (uint8_t i = 1; i <= 32; ++i) record.push_back(i);
  record.resize(60, 0);
  return record;
}

std::vector<uint8_t> bytes_of(const DynamicArray<uint8_t>& array) { return {array.begin(), array.end()}; }

class SmbStreamValueTest : public ::testing::Test {
 protected:
  MemorySmbVfs vfs;
  // Members are initialised in declaration order, so vfs must stay above file, and allocator above
  // value.
  uint64_t file = vfs.add_file(MemorySmbVfs::ROOT, "f");
  AllocatorFixed<256> allocator;
  DynamicArray<uint8_t> value{&allocator};
};

TEST_F(SmbStreamValueTest, FinderInfoTravelsAsTheAfpInfoRecord) {
  std::vector<uint8_t> record = afp_info_record();
  ASSERT_EQ(smb_stream_put(&vfs, file, str("com.apple.FinderInfo"), {record.size(), record.data()}), SMB_VFS_OK);
  std::string stored;
  ASSERT_TRUE(vfs.xattr(file, "com.apple.FinderInfo", &stored));
  // Only the 32 bytes at offsets 16 to 47 are stored. The rest is dropped on the way in and
  // rebuilt on the way out, so the read below gives all 60 bytes again.
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.end()),
            std::vector<uint8_t>(record.begin() + 16, record.begin() + 48));

  ASSERT_EQ(smb_stream_get(&vfs, file, str("com.apple.FinderInfo"), &value), SMB_VFS_OK);
  EXPECT_EQ(bytes_of(value), record);
}

TEST_F(SmbStreamValueTest, OtherValuesPassUnchanged) {
  // 40 bytes is not the length of Finder information, so the value comes back without a record
  // built around it.
  std::vector<uint8_t> forty(40, 0x5A);
  ASSERT_EQ(vfs.setxattr(file, str("com.apple.FinderInfo"), {forty.size(), forty.data()}), SMB_VFS_OK);
  ASSERT_EQ(smb_stream_get(&vfs, file, str("com.apple.FinderInfo"), &value), SMB_VFS_OK);
  EXPECT_EQ(bytes_of(value), forty);

  // 32 bytes under another name are not Finder information.
  std::vector<uint8_t> thirty_two(32, 7);
  ASSERT_EQ(vfs.setxattr(file, str("notes"), {thirty_two.size(), thirty_two.data()}), SMB_VFS_OK);
  // value still holds the 40 bytes of the read above; the call must replace them, not append to
  // them.
  ASSERT_EQ(smb_stream_get(&vfs, file, str("notes"), &value), SMB_VFS_OK);
  EXPECT_EQ(bytes_of(value), thirty_two);

  // A record without the signature, or too short to hold the Finder
  // information, is stored as it is.
  std::vector<uint8_t> unsigned_record = afp_info_record();
  unsigned_record[0] = 'X';
  std::vector<uint8_t> short_record = afp_info_record();
  // The Finder information ends at offset 48, so 47 bytes is one too few.
  short_record.resize(47);
  for (const auto& written : {unsigned_record, short_record}) {
    ASSERT_EQ(smb_stream_put(&vfs, file, str("com.apple.FinderInfo"), {written.size(), written.data()}),
              SMB_VFS_OK);
    std::string stored;
    ASSERT_TRUE(vfs.xattr(file, "com.apple.FinderInfo", &stored));
    EXPECT_EQ(stored.size(), written.size());
  }
}

TEST_F(SmbStreamValueTest, FailuresPassThrough) {
  // Nothing has been stored yet: the missing attribute is reported as such and not turned into a
  // record of zeros.
  EXPECT_EQ(smb_stream_get(&vfs, file, str("com.apple.FinderInfo"), &value), SMB_VFS_NOT_FOUND);
  vfs.fail(SmbVfsOp::SETXATTR, SMB_VFS_NO_SPACE);
  std::vector<uint8_t> record = afp_info_record();
  EXPECT_EQ(smb_stream_put(&vfs, file, str("com.apple.FinderInfo"), {record.size(), record.data()}),
            SMB_VFS_NO_SPACE);
}

class SmbResolvePathTest : public ::testing::Test {
 protected:
  SmbVfsStatus resolve(const std::string& path_in) {
    // Kept in the fixture because the leaf may point into the path after the call has returned.
    path = path_in;
    // The zeros and the empty leaf let a test see that a failed call left these outputs unset.
    node = parent = 0;
    leaf = {};
    info = FsccFileInfo{};
    // The junk entry shows that the call empties the chain itself, even when it fails early.
    chain = {999};
    return smb_resolve_path(&allocator, &vfs, str(path), &node, &info, &parent, &leaf, &chain);
  }

  MemorySmbVfs vfs;
  uint64_t a = vfs.add_directory(MemorySmbVfs::ROOT, "a");
  uint64_t b = vfs.add_file(a, "b", "bytes");
  AllocatorFixed<256> allocator;
  std::string path;
  uint64_t node = 0;
  uint64_t parent = 0;
  ConstArray<char> leaf;
  FsccFileInfo info;
  std::vector<uint64_t> chain;
};

TEST_F(SmbResolvePathTest, FoundPathGivesNodeInfoParentLeafAndChain) {
  ASSERT_EQ(resolve("a\\b"), SMB_VFS_OK);
  EXPECT_EQ(node, b);
  EXPECT_EQ(info.file_id, b);
  EXPECT_EQ(info.end_of_file, 5u);
  EXPECT_EQ(parent, a);
  EXPECT_EQ(to_string_view(leaf), "b");
  // The chain lists the nodes walked through from the root down and leaves out the leaf's own
  // node.
  EXPECT_EQ(chain, (std::vector<uint64_t>{MemorySmbVfs::ROOT, a}));
}

TEST_F(SmbResolvePathTest, EmptyPathIsTheRoot) {
  ASSERT_EQ(resolve(""), SMB_VFS_OK);
  EXPECT_EQ(node, MemorySmbVfs::ROOT);
  EXPECT_EQ(info.directory, 1);
  // The root counts as its own parent, and since no component was walked, leaf and chain are
  // empty.
  EXPECT_EQ(parent, MemorySmbVfs::ROOT);
  EXPECT_TRUE(leaf.empty());
  EXPECT_TRUE(chain.empty());
}

TEST_F(SmbResolvePathTest, MissAtTheLeafKeepsParentAndLeafForCreation) {
  ASSERT_EQ(resolve("a/new"), SMB_VFS_NOT_FOUND);
  EXPECT_EQ(parent, a);
  EXPECT_EQ(to_string_view(leaf), "new");
  EXPECT_EQ(chain, (std::vector<uint64_t>{MemorySmbVfs::ROOT, a}));
  EXPECT_EQ(node, 0u);
}

TEST_F(SmbResolvePathTest, MissBeforeTheLeafSetsNeitherParentNorLeaf) {
  ASSERT_EQ(resolve("a/missing/c"), SMB_VFS_NOT_FOUND);
  EXPECT_EQ(chain, (std::vector<uint64_t>{MemorySmbVfs::ROOT, a}));
  // The status is the same as for a missing leaf, so the unset parent is what tells a caller that
  // there is no directory to create the file in.
  EXPECT_EQ(parent, 0u);
  EXPECT_EQ(leaf.data, nullptr);
  EXPECT_EQ(node, 0u);
}

TEST_F(SmbResolvePathTest, PrivateUseCharactersAreLookedUpAsAscii) {
  // The leaf comes back decoded: "a:b" does not occur in the bytes of the path, so here it cannot
  // be a view into them. The literal below is split in two because "b" would otherwise be read as
  // one more hex digit of the escape.
  uint64_t colon = vfs.add_file(MemorySmbVfs::ROOT, "a:b");
  // "a" U+F022 "b" in UTF-8.
  ASSERT_EQ(resolve("a\xEF\x80\xA2" "b"), SMB_VFS_OK);
  EXPECT_EQ(node, colon);
  EXPECT_EQ(to_string_view(leaf), "a:b");
}

TEST_F(SmbResolvePathTest, BadPathsAndFailuresAnswerAsTheyCome) {
  // A malformed path answers NOT_FOUND, unlike one that climbs above the root, which answers
  // NAME_INVALID.
  EXPECT_EQ(resolve("a//b"), SMB_VFS_NOT_FOUND);
  EXPECT_EQ(resolve(std::string("a\0b", 3)), SMB_VFS_NOT_FOUND);
  // A file in the middle of the path: the file system's answer.
  EXPECT_EQ(resolve("a/b/c"), SMB_VFS_NOT_DIRECTORY);
  // The file b is in the chain too, because a component joins it before the next one is looked up
  // beneath it.
  EXPECT_EQ(chain, (std::vector<uint64_t>{MemorySmbVfs::ROOT, a, b}));
  // A parent above the root is refused, and so are "." and ".." spelled with the
  // private-use dot (U+F029): decoded, they would name the directory
  // itself or its parent.
  EXPECT_EQ(resolve("../../a/b"), SMB_VFS_NAME_INVALID);
  // Clamped at the root, this path would reach the existing a/b and succeed, so the test would
  // notice a resolver that clamps.
  EXPECT_EQ(resolve("a/../../a/b"), SMB_VFS_NAME_INVALID);
  // One encoded dot, two of them, and a plain dot followed by an encoded one: the check has to
  // judge the whole component after decoding.
  for (const char* dots : {"\xEF\x80\xA9", "\xEF\x80\xA9\xEF\x80\xA9", ".\xEF\x80\xA9"}) {
    SCOPED_TRACE(dots);
    EXPECT_EQ(resolve(std::string(dots)), SMB_VFS_NAME_INVALID);
    EXPECT_EQ(resolve("a/" + std::string(dots) + "/a/b"), SMB_VFS_NAME_INVALID);
    EXPECT_EQ(resolve("a/" + std::string(dots)), SMB_VFS_NAME_INVALID);
  }
  // A private-use dot inside a longer name is an ordinary character.
  EXPECT_EQ(resolve("a/b\xEF\x80\xA9"), SMB_VFS_NOT_FOUND);
  vfs.fail(SmbVfsOp::GETATTR, SMB_VFS_IO_ERROR);
  EXPECT_EQ(resolve("a"), SMB_VFS_IO_ERROR);
  // The chain held 999 before the call, so it was emptied and the failed lookup added nothing.
  EXPECT_TRUE(chain.empty());
}

TEST_F(SmbResolvePathTest, NullOutputsAreAllowed) {
  EXPECT_EQ(smb_resolve_path(&allocator, &vfs, str("a/b"), nullptr, nullptr, nullptr, nullptr, nullptr), SMB_VFS_OK);
  EXPECT_EQ(smb_resolve_path(&allocator, &vfs, str("a/x"), nullptr, nullptr, nullptr, nullptr, nullptr),
            SMB_VFS_NOT_FOUND);
}

TEST(SmbMatchPattern, Wildcards) {
  // A star may have to take more than its first try: for "*ab" on "aab" the "b" first meets the
  // second "a", so the star takes one character and the match starts over. A question mark takes
  // exactly one character. The characters <, > and the double quote are ordinary here, and "*.*"
  // needs a real dot in the name. Case is ignored for ASCII letters only, so the two forms of the
  // accented letter differ.
  struct Case {
    std::string pattern;
    std::string name;
    bool match;
  };
  const Case cases[] = {
      {"*.TXT", "notes.txt", true},
      {"*.txt", "notes.txt.bak", false},
      {"*.txt", "a.txt.txt", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"?", "", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*ab", "aab", true},
      {"*aab", "aaab", true},
      {"ABC", "abc", true},
      {"<", "<", true},
      {"<", "a", false},
      {"a>", "ab", false},
      {"\"", ".", false},
      {"*.*", "noext", false},
      {"\xC3\x84*", "\xC3\x84rger", true},  // other bytes compare exactly
      {"\xC3\xA4*", "\xC3\x84rger", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    EXPECT_EQ(smb_match_pattern(str(c.pattern), str(c.name)), c.match);
  }
}

TEST(SmbMatchPattern, LiteralPatterns) {
  EXPECT_TRUE(smb_pattern_is_literal(str("notes.txt")));
  EXPECT_TRUE(smb_pattern_is_literal(str("<")));
  // Empty is not literal although it holds no wildcard, so a caller that looks a literal pattern
  // up as a name never does so with an empty one.
  EXPECT_FALSE(smb_pattern_is_literal(str("")));
  EXPECT_FALSE(smb_pattern_is_literal(str("*")));
  EXPECT_FALSE(smb_pattern_is_literal(str("a?")));
}

}  // namespace
