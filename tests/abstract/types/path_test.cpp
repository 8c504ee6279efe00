/*
 * Checks the path record, which holds a list of names in one relocatable block: its exact layout,
 * how the builder edits it, its ordering, its validator and its text forms. The tests build small
 * paths with a shared helper and compare them as bytes or as lists of names. Equal paths must have
 * identical bytes, so a change in padding or in the order of the parts would break equality as
 * well as the layout test.
 */
#include "abstract/types/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.h"

namespace {

Path* make_path(Allocator* a, std::vector<std::string> const& names) {
  PathBuilder builder(a);
  for (const std::string& name : names) builder.append(a->copy_string(str(name)));
  return builder.finish();
}

std::vector<std::string> names_of(const Path* path) {
  std::vector<std::string> names;
  for (const RelArray<char>& name : path->components) names.push_back(std::string(to_string_view(name.get())));
  return names;
}

ConstArray<unsigned char> bytes_of(const Path* path) {
  return {Path::size_of(path), reinterpret_cast<const unsigned char*>(path)};
}

// Paths are compared and hashed byte for byte, so the layout is exact.
TEST(Path, BuilderLayout) {
  AllocatorFixed<1024> a;
  Path* path = make_path(&a, {"a", "bc", ""});
  // The table takes 3 * 8 = 24 bytes after the 12-byte fixed part, so the text starts at 36 and
  // ends at 36 + 3 = 39, or 0x27.
  EXPECT_EQ(test_hex::encode(path, Path::size_of(path)),
            "27000000"                  // size 39
            "03000000" "04000000"       // three components, table at 12
            "01000000" "14000000"       // "a" at 36 = 16 + 20
            "02000000" "0d000000"       // "bc" at 37 = 24 + 13
            "00000000" "00000000"       // "" : {0, 0}
            "616263");
  EXPECT_TRUE(Path::is_valid(path, bytes_of(path)));

  Path* empty = make_path(&a, {});
  EXPECT_EQ(test_hex::encode(empty, Path::size_of(empty)), "0c0000000000000000000000");
  EXPECT_TRUE(Path::is_valid(empty, bytes_of(empty)));
}

TEST(Path, BuilderEditing) {
  AllocatorFixed<1024> a;
  PathBuilder builder(&a);
  // Popping from an empty builder does nothing. The builder also stays usable after finish(), as
  // the appends below rely on it.
  builder.pop_last();
  EXPECT_EQ(Path::size_of(builder.finish()), Path::FIXED_SIZE);

  Path* ab = make_path(&a, {"a", "b"});
  // The steps give c; c, x; c again after the pop; c, a, b once the path is appended; and b, a, c
  // when reversed.
  builder.append(str("c"));
  builder.append(str("x"));
  builder.pop_last();
  builder.append(ab);
  builder.reverse();
  EXPECT_EQ(names_of(builder.finish()), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Path, OrderEqualityAndDescent) {
  AllocatorFixed<2048> a;
  Path* empty = make_path(&a, {});
  Path* p_a = make_path(&a, {"a"});
  Path* p_ab = make_path(&a, {"a", "b"});
  Path* p_ab2 = make_path(&a, {"a", "b"});
  Path* p_a_b = make_path(&a, {"ab"});
  // The byte 0xff must sort last, so bytes compare as unsigned; as a signed char it would be -1
  // and come before "a".
  Path* p_high = make_path(&a, {"\xff"});
  // Ascending order; each sorts before the next.
  const Path* sorted[] = {empty, p_a, p_ab, p_a_b, p_high};
  // Neighbours are compared in both directions, so a comparison that is not antisymmetric fails
  // too.
  for (size_t i = 0; i + 1 < std::size(sorted); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(Path::cmp(sorted[i], sorted[i + 1]), 0);
    EXPECT_GT(Path::cmp(sorted[i + 1], sorted[i]), 0);
    EXPECT_FALSE(Path::equal(sorted[i], sorted[i + 1]));
  }
  EXPECT_EQ(Path::cmp(p_ab, p_ab2), 0);
  EXPECT_TRUE(Path::equal(p_ab, p_ab2));

  EXPECT_TRUE(Path::is_descendant(p_ab, p_a));
  EXPECT_TRUE(Path::is_descendant(p_a, empty));
  // Descent is strict: a path is not its own descendant.
  EXPECT_FALSE(Path::is_descendant(p_a, p_a));
  EXPECT_FALSE(Path::is_descendant(p_a, p_ab));
  // Whole names are compared, not joined text, so a/b does not lie below ab.
  EXPECT_FALSE(Path::is_descendant(p_ab, p_a_b));
}

TEST(Path, ValidatorBoundsEveryPart) {
  AllocatorFixed<1024> a;
  Path* path = make_path(&a, {"abc", "de"});
  // Taken before any damage, so the validator is given the true length whatever the record claims
  // later.
  ConstArray<unsigned char> buffer = bytes_of(path);
  auto* bytes = reinterpret_cast<unsigned char*>(path);
  std::vector<unsigned char> saved(bytes, bytes + buffer.size);
  EXPECT_TRUE(Path::is_valid(path, buffer));

  EXPECT_FALSE(Path::is_valid(path, {buffer.size - 1, buffer.data}));  // the declared size passes the end
  EXPECT_FALSE(Path::is_valid(path, {8, buffer.data}));                // the fixed part does not fit

  // The record is 12 + 2 * 8 + 5 = 33 bytes long, while a table of four would end at 12 + 4 * 8 =
  // 44.
  path->components.size = 4;  // table past the end
  EXPECT_FALSE(Path::is_valid(path, buffer));
  memcpy(bytes, saved.data(), saved.size());

  // The name "de" starts at 31, so three bytes would end at 34, past 33.
  path->components[1].size = 3;  // last name one byte past the end
  EXPECT_FALSE(Path::is_valid(path, buffer));
  memcpy(bytes, saved.data(), saved.size());

  path->components[0].data.offset = -1000;  // name before the buffer
  EXPECT_FALSE(Path::is_valid(path, buffer));
  memcpy(bytes, saved.data(), saved.size());
  EXPECT_TRUE(Path::is_valid(path, buffer));
}

TEST(Path, TextForms) {
  AllocatorFixed<2048> a;
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"/a//b/", {"a", "b"}},
      {"a/b", {"a", "b"}},
      {"", {}},
      {"/", {}},
      {"//x", {"x"}},
      {"dir/a^{2f}b", {"dir", "a/b"}},  // escapes are decoded: '/' inside a name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Path* path = Path::from_c_string(&a, c.text, '/');
    EXPECT_TRUE(Path::is_valid(path, bytes_of(path)));
    EXPECT_EQ(names_of(path), c.names);
  }

  auto text_of = [&](const Path* path, char separator, NameSafety safety) {
    ConstArray<char> text = Path::to_string(path, &a, separator, safety);
    // The terminator lies just past the counted size, so the text can also be passed on as a C
    // string.
    EXPECT_EQ(text.data[text.size], '\0');
    return std::string(text.data, text.size);
  };
  EXPECT_EQ(text_of(make_path(&a, {}), '/', NameSafety::MACOS), "");
  EXPECT_EQ(text_of(make_path(&a, {"a", "b"}), '/', NameSafety::MACOS), "a/b");
  EXPECT_EQ(text_of(make_path(&a, {"dir", "a/b"}), '/', NameSafety::MACOS), "dir/a^{2f}b");
  // With ':' as separator and UNICODE safety, the '/' inside a name stays as it is.
  EXPECT_EQ(text_of(make_path(&a, {"dir", "a/b"}), ':', NameSafety::UNICODE), "dir:a/b");

  // Safe text and back gives the same record.
  Path* original = make_path(&a, {"x:y", "^{", "plain"});
  // The names hold a character Windows forbids and the opening of an escape itself, so the text
  // must keep both distinguishable for the way back.
  std::string safe = text_of(original, '/', NameSafety::WINDOWS);
  EXPECT_TRUE(Path::equal(Path::from_c_string(&a, safe.c_str(), '/'), original)) << safe;
}

}  // namespace
