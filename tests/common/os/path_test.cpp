/*
 * Checks path handling as plain work on bytes: splitting, finding extensions, joining and copying,
 * mostly through tables of inputs and expected results. Besides the text, the tests check where
 * results point, since some are views into the argument, and that built paths end in a zero byte
 * just past their size. The remaining tests compare the home, working and executable paths with
 * what the environment and the kernel report.
 */
#include "common/os/path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/os/executable_path.h"

namespace {

OSPath view(const char* text) { return OSPath(str(text)); }
// Goes by the size and not by a terminator, because a view may end in the middle of a longer path.
std::string text_of(OSPath path) { return std::string(path.data, path.size); }

// Restores an environment variable when the scope ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // A null result means unset, which had_ keeps apart from set but empty. The value is copied
    // because later changes to the environment may invalidate the pointer.
    const char* value = getenv(name);
    had_ = value != nullptr;
    if (had_) value_ = value;
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; a string literal does.
  const char* name_;
  bool had_;
  std::string value_;
};

// The split is at the last slash, unless that is the first byte: "/abc" stays whole as the
// basename with an empty parent, while "//x" splits at index 1 into "/" and "x". A trailing slash
// gives an empty basename.
TEST(OSPath, ParentAndBasename) {
  struct Case {
    const char* path;
    const char* parent;
    const char* basename;
  } cases[] = {
      {"a/b/c", "a/b", "c"},  {"a/b/", "a/b", ""},  {"abc", "", "abc"},
      {"/abc", "", "/abc"},   {"/", "", "/"},       {"", "", ""},
      {"//x", "/", "x"},
  };
  for (const Case& c : cases) {
    OSPath path = view(c.path);
    OSPath parent = OSPath::parent(path);
    OSPath base = OSPath::basename(path);
    EXPECT_EQ(text_of(parent), c.parent) << c.path;
    EXPECT_EQ(text_of(base), c.basename) << c.path;
    // Views into the argument, never copies.
    EXPECT_EQ(parent.data, path.data) << c.path;
    // Even an empty basename must point at the end of the path, as for "a/b/".
    EXPECT_EQ(base.data + base.size, path.data + path.size) << c.path;
  }
}

// The extension runs from the last dot to the end, dot included. There is none if the dot comes
// first or last, if a slash follows it, or if a character such as a space, #, @ or a parenthesis
// does. Hyphen, underscore, tilde and bytes beyond ASCII are accepted.
TEST(OSPath, ExtensionOf) {
  struct Case {
    const char* path;
    const char* extension;  // null: no extension
  } cases[] = {
      {"archive.tar.gz", ".gz"}, {"a.txt", ".txt"},     {"a.b.c", ".c"},
      {"a b.txt", ".txt"},       {"v1.x-y_z~", ".x-y_z~"}, {"f.\xC3\xA9", ".\xC3\xA9"},
      {".bashrc", nullptr},      {"a.", nullptr},        {"r1.2#3", nullptr},
      {"dir.d/file", nullptr},   {"my.dir/file", nullptr}, {"x.t t", nullptr},
      {".x", nullptr},           {"x", nullptr},         {"", nullptr},
      {"a.b@c", nullptr},        {"a.(1)", nullptr},
  };
  for (const Case& c : cases) {
    OSPath path = view(c.path);
    OSPath extension = OSPath::extension_of(path);
    if (c.extension) {
      EXPECT_EQ(text_of(extension), c.extension) << c.path;
      EXPECT_EQ(extension.data + extension.size, path.data + path.size) << c.path;
    } else {
      EXPECT_TRUE(extension.is_null()) << c.path << " gave " << text_of(extension);
    }
  }
}

// A slash goes between each two non-empty parts without a look at slashes already there, so "a/"
// and "b" give "a//b".
TEST(OSPath, JoinSkipsEmptyPartsAndTerminates) {
  AllocatorFixed<256> allocator;
  struct Case {
    std::vector<const char*> parts;
    const char* joined;
  } cases[] = {
      {{"a", "", "b"}, "a/b"},
      {{"a/", "b"}, "a//b"},
      {{"", "x"}, "x"},
      {{"/", "x"}, "//x"},
      {{"/data", "cache", "f.meta"}, "/data/cache/f.meta"},
      {{"", ""}, ""},
  };
  for (const Case& c : cases) {
    std::vector<ConstArray<char>> parts;
    for (const char* part : c.parts) parts.push_back(str(part));
    OSPath joined = OSPath::join(&allocator, ConstArray<ConstArray<char>>{parts.size(), parts.data()});
    EXPECT_EQ(text_of(joined), c.joined);
    // Parts that are all empty still give a real, terminated empty string; only a join of no parts
    // at all gives null, as the end of this test shows.
    ASSERT_NE(joined.data, nullptr);
    EXPECT_EQ(joined.data[joined.size], 0) << c.joined;
  }

  OSPath listed = OSPath::join(&allocator, {view("a"), str(""), str("b")});
  EXPECT_EQ(text_of(listed), "a/b");
  EXPECT_EQ(listed.size, 3u);
  EXPECT_EQ(listed.data[3], 0);
  EXPECT_TRUE(OSPath::join(&allocator, ConstArray<ConstArray<char>>{}).is_null());
}

// An existing extension is kept, not replaced, and the dot is added even when the extension is
// empty, so "a" becomes "a.".
TEST(OSPath, WithExtensionAlwaysAppends) {
  AllocatorFixed<64> allocator;
  std::string long_extension(100, 'e');  // beyond the stack staging space
  struct Case {
    const char* path;
    std::string extension;
    std::string expected;
  } cases[] = {
      {"f", "meta", "f.meta"},
      {"a.txt", "meta", "a.txt.meta"},
      {"a", "", "a."},
      {"x", long_extension, "x." + long_extension},
  };
  for (const Case& c : cases) {
    OSPath result = OSPath::with_extension(&allocator, view(c.path), str(c.extension));
    EXPECT_EQ(text_of(result), c.expected);
    EXPECT_EQ(result.data[result.size], 0);
  }
}

TEST(OSPath, CopiesAreTerminatedAndKeepEveryByte) {
  AllocatorFixed<64> allocator;
  // The zero in the middle would cut the copy short if it were treated as a C string.
  const char bytes[] = {'a', 0, 'b'};
  OSPath copy = OSPath::from_string(&allocator, {3, bytes});
  ASSERT_EQ(copy.size, 3u);
  // Reads one byte past the size to take in the terminator as well.
  EXPECT_EQ(std::string(copy.data, 4), std::string("a\0b\0", 4));

  OSPath from_c = OSPath::from_c_string(&allocator, "/tmp/x");
  EXPECT_EQ(text_of(from_c), "/tmp/x");
  // The parent is a view of the first four bytes of "/tmp/x", followed by a slash and not a zero,
  // so it cannot serve as a C string in place.
  const char* c_text = OSPath::to_c_string(&allocator, OSPath::parent(from_c));
  EXPECT_STREQ(c_text, "/tmp");
  // The same pointer shows that this conversion makes no copy.
  EXPECT_EQ(OSPath::to_string(&allocator, from_c).data, from_c.data);
}

TEST(OSPath, IsAbsolute) {
  EXPECT_FALSE(OSPath::is_absolute(view("")));
  EXPECT_FALSE(OSPath::is_absolute(view("a/b")));
  EXPECT_TRUE(OSPath::is_absolute(view("/")));
  EXPECT_TRUE(OSPath::is_absolute(view("/a")));
}

TEST(OSPath, HomeComesFromTheEnvironment) {
  // Must come before the first change to HOME, so that later tests see the original value.
  EnvGuard guard("HOME");
  AllocatorFixed<64> allocator;
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(text_of(OSPath::get_home_path(&allocator)), "/home/someone");
  unsetenv("HOME");
  EXPECT_TRUE(OSPath::get_home_path(&allocator).is_null());
}

TEST(OSPath, WorkingDirectory) {
  AllocatorFixed<64> allocator;
  char expected[PATH_MAX];
  ASSERT_NE(getcwd(expected, sizeof expected), nullptr);
  OSPath cwd = OSPath::get_cwd(&allocator);
  EXPECT_EQ(text_of(cwd), expected);
  EXPECT_EQ(cwd.data[cwd.size], 0);
}

TEST(ExecutablePath, MatchesTheKernelsRecordOfTheProgram) {
  char expected[PATH_MAX];
  // Resolves the kernel's link to the running program into a full path.
  ASSERT_NE(realpath("/proc/self/exe", expected), nullptr);
  const std::string program = expected;

  AllocatorFixed<64> allocator;
  OSPath path = OSPath::get_executable_path(&allocator);
  EXPECT_EQ(text_of(path), program);
  EXPECT_EQ(path.data[path.size], 0);

  // Without a buffer the call only measures; the length leaves out the terminator.
  int length = wai_getExecutablePath(nullptr, 0, nullptr);
  ASSERT_EQ(length, static_cast<int>(program.size()));

  // Too small: nothing copied, the length still reported.
  std::string small(8, '#');
  // A length can never be -7, so finding it unchanged proves that the failed copy did not touch
  // it.
  int dirname_length = -7;
  EXPECT_EQ(wai_getExecutablePath(small.data(), 8, &dirname_length), length);
  EXPECT_EQ(small, std::string(8, '#'));
  EXPECT_EQ(dirname_length, -7);

  // The buffer has exactly the path's length, which must be enough because the function adds no
  // terminator.
  std::string exact(length, '#');
  EXPECT_EQ(wai_getExecutablePath(exact.data(), length, &dirname_length), length);
  EXPECT_EQ(exact, program);
  // The length of the directory part equals the index of the last slash: for "/usr/bin/x" both are
  // 8.
  EXPECT_EQ(dirname_length, static_cast<int>(program.rfind('/')));
}

// The module is the file that holds the function's own code. Linked statically, that is the
// program itself, so the answer must match the executable's path. The null last argument shows
// that the directory length is optional.
TEST(ExecutablePath, ModuleOfStaticallyLinkedCodeIsTheProgram) {
  char expected[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", expected), nullptr);
  int length = wai_getModulePath(nullptr, 0, nullptr);
  ASSERT_GT(length, 0);
  std::string module(length, '#');
  EXPECT_EQ(wai_getModulePath(module.data(), length, nullptr), length);
  EXPECT_EQ(module, expected);
}

}  // namespace
