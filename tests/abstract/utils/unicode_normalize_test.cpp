/*
 * Checks canonical decomposition, mark ordering and case folding as delivered one code point at a
 * time by normalize_next, and by index through normalize_char. Small hand-written tables cover the
 * special cases, then larger tests compare against Unicode data files and against Python. Test
 * input is built as code points, encoded by the local utf8 helper, and drained through a cursor by
 * normalize. Expected lists end in 0 for a clean end of text or -1 for malformed input. The tests
 * that need external data skip themselves when the files or python3 are absent.
 */
#include "abstract/utils/unicode_normalize.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using CodePoints = std::vector<int>;

const char UCD_DIR[] = "/usr/share/unicode";

// Encodes code points as UTF-8 without using the code under test.
std::string utf8(const CodePoints& code_points) {
  // Shifts bind tighter than & and |, so the expressions need few parentheses. U+00E9 becomes C3
  // A9: 0xE9 >> 6 is 3, and the low six bits are 0x29. Surrogates and values above U+10FFFF are
  // not checked for, so callers must not pass them.
  std::string out;
  for (int c : code_points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Everything normalize_next returns up to and including the first 0 or -1.
CodePoints normalize(const std::string& text, bool fold) {
  // The cursor points into text, which must stay alive until the loop ends. The terminating value
  // is stored too, so a comparison also tells a finished text from a malformed one.
  unicursor cursor;
  init_unicursor(&cursor, text.data(), text.data() + text.size());
  CodePoints out;
  for (;;) {
    int c = normalize_next(&cursor, fold);
    out.push_back(c);
    if (c <= 0) return out;
  }
}

// Appends the 0 that normalize records at the end of well-formed input.
CodePoints terminated(CodePoints code_points) {
  code_points.push_back(0);
  return code_points;
}

// Words are separated by any whitespace, so leading blanks and a trailing newline do no harm. An
// empty field gives an empty list.
CodePoints parse_hex_list(const std::string& text) {
  std::istringstream in(text);
  CodePoints out;
  std::string word;
  while (in >> word) out.push_back(static_cast<int>(std::strtol(word.c_str(), nullptr, 16)));
  return out;
}

std::string describe(const CodePoints& code_points) {
  std::string out;
  char buffer[16];
  for (int c : code_points) {
    std::snprintf(buffer, sizeof(buffer), "%04X ", static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

// Code points assigned in Unicode 9.0 or earlier, from DerivedAge.txt.
bool read_pinned_code_points(std::vector<bool>* pinned) {
  std::ifstream in(std::string(UCD_DIR) + "/DerivedAge.txt");
  if (!in) return false;
  // One flag for each value from 0 to 0x10FFFF, so any valid code point can index the vector
  // directly.
  pinned->assign(0x110000, false);
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line. Comment lines and blank
    // lines then have no semicolon and are skipped.
    line = line.substr(0, line.find('#'));
    size_t semicolon = line.find(';');
    if (semicolon == std::string::npos) continue;
    std::string range = line.substr(0, semicolon);
    std::istringstream version(line.substr(semicolon + 1));
    int major = 0;
    int minor = 0;
    char dot;
    version >> major >> dot >> minor;
    // Version 9.0 itself is kept, while 9.1 or 10.0 would be dropped.
    if (major > 9 || (major == 9 && minor > 0)) continue;
    size_t dots = range.find("..");
    long first = std::strtol(range.c_str(), nullptr, 16);
    // In "0041..005A" the dots are at 4, so the second number is read from offset 6. The first
    // strtol stops at the dots by itself. A line with a single code point is a range of one.
    long last = dots == std::string::npos ? first : std::strtol(range.c_str() + dots + 2, nullptr, 16);
    for (long c = first; c <= last; ++c) (*pinned)[c] = true;
  }
  return true;
}

// The lines of a text file of the package, plain or bzip2-compressed.
bool read_ucd_lines(const std::string& name, std::vector<std::string>* lines) {
  std::string path = std::string(UCD_DIR) + "/" + name;
  std::string command;
  // The plain file wins when both forms exist.
  if (access(path.c_str(), R_OK) == 0) {
    command = "cat '" + path + "'";
  } else if (access((path + ".bz2").c_str(), R_OK) == 0) {
    command = "bzip2 -dc '" + path + ".bz2'";
  } else {
    return false;
  }
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string line;
  char buffer[4096];
  while (std::fgets(buffer, sizeof(buffer), pipe)) {
    // fgets hands over at most 4095 bytes at a time, so chunks are joined until a newline arrives,
    // and a longer line still becomes one entry.
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines->push_back(line);
      line.clear();
    }
  }
  // A non-zero exit status, as from a damaged archive, counts as failure even if some lines were
  // already read.
  return pclose(pipe) == 0 && !lines->empty();
}

TEST(Normalizer, DecomposesOrdersAndFolds) {
  struct Case {
    CodePoints input;
    bool fold;
    CodePoints expected;
  };
  // The Hangul row worked out: 0xD55C - 0xAC00 is 10588, which is 18 * 588 + 4. That gives the
  // leading consonant 0x1100 + 18 = 0x1112, the vowel 0x1161 + 4 / 28 = 0x1161 and the trailing
  // consonant 0x11A7 + 4 = 0x11AB.
  const Case cases[] = {
      // Marks sorted by class: ogonek (202) before acute (230).
      {{'A', 0x0301, 0x0328}, true, {'a', 0x0328, 0x0301}},
      {{'A', 0x0301, 0x0328}, false, {'A', 0x0328, 0x0301}},
      // s with dot below and dot above decomposes fully, in order.
      {{0x1E69}, true, {'s', 0x0323, 0x0307}},
      {{0x1E69}, false, {'s', 0x0323, 0x0307}},
      // Equal classes keep their order.
      {{'a', 0x0301, 0x0300, 0x0327}, false, {'a', 0x0327, 0x0301, 0x0300}},
      // A mark before any starter, then a precomposed character whose
      // decomposition's mark sorts after the following mark.
      {{0x0301, 0x0316, 0x00E9, 0x0323}, false, {0x0316, 0x0301, 'e', 0x0323, 0x0301}},
      // Hangul: LVT and LV syllables decompose arithmetically.
      {{0xD55C}, true, {0x1112, 0x1161, 0x11AB}},
      {{0xAC00, 0xD7A3}, false, {0x1100, 0x1161, 0x1112, 0x1175, 0x11C2}},
      // Full folding.
      {{0x00DF}, true, {'s', 's'}},
      {{0x00DF}, false, {0x00DF}},
      {{0x0130}, true, {'i', 0x0307}},
      {{0xFB03, 'X'}, true, {'f', 'f', 'i', 'x'}},
      // U+0345 folds to iota but sorts as the mark it is (class 240).
      {{0x03B1, 0x0345, 0x0301}, true, {0x03B1, 0x0301, 0x03B9}},
      {{0x1FB4}, true, {0x03B1, 0x0301, 0x03B9}},
      {{0x1FB4}, false, {0x03B1, 0x0301, 0x0345}},
      // Plane 16 has no data; non-ASCII starters pass through.
      {{0x10FFFD, 0x4E2D}, true, {0x10FFFD, 0x4E2D}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize(utf8(c.input), c.fold), terminated(c.expected))
        << describe(c.input) << (c.fold ? "folded" : "");
  }
}

TEST(Normalizer, ReportsMalformedInputAndStays) {
  struct Case {
    std::string text;
    CodePoints expected;
  };
  // Whatever precedes the bad byte is still delivered, in decomposed and ordered form, before the
  // -1. A zero byte inside the text is reported as malformed, so a returned 0 can only mean the
  // end.
  const Case cases[] = {
      {"\xC0\x80", {-1}},                    // overlong
      {"\xE0\x80\xAF", {-1}},                // overlong '/'
      {"\xED\xA0\x80", {-1}},                // surrogate
      {"\xF4\x90\x80\x80", {-1}},            // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", {-1}},
      {"\x80", {-1}},
      {"a\xC3", {'a', -1}},                  // cut by the end
      {std::string("a\0b", 3), {'a', -1}},   // zero byte
      {"\xC3\xA9\xFF", {'e', 0x0301, -1}},   // a run ends at malformed input
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize(c.text, true), c.expected) << c.text;
  }
  std::string overlong = "\xC0\x80";
  unicursor cursor;
  init_unicursor(&cursor, overlong.data(), overlong.data() + overlong.size());
  // The error is sticky: the cursor stays on the first bad byte, so repeated calls give -1 again
  // instead of resuming in the middle of a sequence.
  EXPECT_EQ(normalize_next(&cursor, false), -1);
  EXPECT_EQ(normalize_next(&cursor, false), -1);
  EXPECT_EQ(cursor.position, reinterpret_cast<const uint8_t*>(overlong.data()));
}

TEST(Normalizer, NormalizeCharIndexesOverFoldedDecomposition) {
  EXPECT_EQ(normalize_char(0x01C4, 0, true), 0x01C6);  // DŽ: no canonical decomposition
  // Capital sharp s folds to "ss", so index 1 is the second 's' and index 2 lies past the end. An
  // index outside the result, negative ones included, gives -1.
  EXPECT_EQ(normalize_char(0x1E9E, 1, true), 's');
  EXPECT_EQ(normalize_char(0x1E9E, 2, true), -1);
  EXPECT_EQ(normalize_char(0x1F88, 2, true), 0x03B9);  // alpha, psili, ypogegrammeni
  EXPECT_EQ(normalize_char(0x1F88, 2, false), 0x0345);
  EXPECT_EQ(normalize_char(0xAC00, 2, true), -1);      // no trailing consonant
  EXPECT_EQ(normalize_char('Q', 0, true), 'q');
  EXPECT_EQ(normalize_char('Q', 0, false), 'Q');
  EXPECT_EQ(normalize_char('Q', -1, false), -1);
  // The class belongs to the unfolded mark. Iota, its folding, is a starter, so a class taken
  // after folding would change the order of marks.
  EXPECT_EQ(unicode_combining_class(0x0345), 240);
  EXPECT_EQ(unicode_combining_class(0x0328), 202);
  EXPECT_EQ(unicode_combining_class('a'), 0);
}

// The decomposition columns of the Unicode conformance file: c3 = NFD(c1) =
// NFD(c2) = NFD(c3) and c5 = NFD(c4) = NFD(c5), for lines whose characters
// all exist in Unicode 9.0. Characters absent from the file's first part
// must decompose to themselves.
TEST(Normalizer, MatchesNormalizationTestDecompositions) {
  std::vector<bool> pinned;
  std::vector<std::string> lines;
  if (!read_pinned_code_points(&pinned) || !read_ucd_lines("NormalizationTest.txt", &lines)) {
    GTEST_SKIP() << "NormalizationTest.txt(.bz2) or DerivedAge.txt missing in " << UCD_DIR
                 << " (Debian package unicode-data)";
  }
  // Collects the first column of Part1, the characters that the closing loop must leave out.
  std::set<int> listed;
  bool in_part1 = false;
  int checked = 0;
  for (const std::string& line : lines) {
    // rfind with position 0 is a prefix test. Only a part header changes in_part1, so the flag
    // holds for all lines up to the next header.
    if (line.rfind("@Part", 0) == 0) {
      in_part1 = line.rfind("@Part1", 0) == 0;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<CodePoints> columns;
    std::istringstream fields(line);
    std::string field;
    // Only the first five fields are taken; the comment that follows them is ignored.
    for (int i = 0; i < 5 && std::getline(fields, field, ';'); ++i) columns.push_back(parse_hex_list(field));
    ASSERT_EQ(columns.size(), 5u) << line;
    // Recorded before the version filter, so that characters newer than 9.0 are also exempt from
    // the loop that expects characters to stay unchanged.
    if (in_part1) listed.insert(columns[0][0]);
    bool all_pinned = true;
    for (const CodePoints& column : columns) {
      for (int c : column) all_pinned = all_pinned && pinned[c];
    }
    if (!all_pinned) continue;
    ++checked;
    // Indexes count from 0, so columns[2] is c3 and columns[4] is c5.
    for (int i : {0, 1, 2}) {
      ASSERT_EQ(normalize(utf8(columns[i]), false), terminated(columns[2])) << line << " column " << i + 1;
    }
    for (int i : {3, 4}) {
      ASSERT_EQ(normalize(utf8(columns[i]), false), terminated(columns[4])) << line << " column " << i + 1;
    }
  }
  // Guards against an empty success: if parsing or the version filter dropped nearly everything,
  // the comparisons above would pass without testing much.
  EXPECT_GT(checked, 15000);

  for (int c = 1; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 form and would be reported as malformed. The loop starts at 1
    // because 0 marks the end. Unassigned code points are included and must pass through
    // unchanged.
    if ((c >= 0xD800 && c <= 0xDFFF) || listed.count(c)) continue;
    ASSERT_EQ(normalize(utf8({c}), false), terminated({c})) << describe({c});
  }
}

// Every C and F folding of CaseFolding.txt for characters of Unicode 9.0
// that have no canonical decomposition (those fold after decomposing).
TEST(Normalizer, MatchesCaseFoldingFile) {
  std::vector<bool> pinned;
  std::vector<std::string> lines;
  if (!read_pinned_code_points(&pinned) || !read_ucd_lines("CaseFolding.txt", &lines)) {
    GTEST_SKIP() << "CaseFolding.txt or DerivedAge.txt missing in " << UCD_DIR
                 << " (Debian package unicode-data)";
  }
  int checked = 0;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code, status, mapping;
    std::getline(fields, code, ';');
    std::getline(fields, status, ';');
    std::getline(fields, mapping, ';');
    int c = static_cast<int>(std::strtol(code.c_str(), nullptr, 16));
    // Fields are split at ';' alone, so the status keeps its leading blank: "0041; C; 0061;"
    // yields " C". Entries with status S (simple) and T (Turkic) are passed over.
    if (!pinned[c] || (status != " C" && status != " F")) continue;
    // A character without a decomposition yields itself at index 0 and nothing at index 1.
    if (normalize_char(c, 0, false) != c || normalize_char(c, 1, false) != -1) continue;
    CodePoints expected = parse_hex_list(mapping);
    CodePoints got;
    // Gathers the folding index by index until -1 marks its end, so a mapping that is too long
    // fails as well as one that is too short.
    for (int i = 0; normalize_char(c, i, true) >= 0; ++i) got.push_back(normalize_char(c, i, true));
    EXPECT_EQ(got, expected) << line;
    ++checked;
  }
  EXPECT_GT(checked, 900);
}

// Canonical caseless matching as Python computes it, NFD(casefold(NFD(s))),
// over every single character of Unicode 9.0 and over random strings of
// starters, marks, Hangul and characters with interesting foldings.
const char PYTHON_ORACLE[] = R"PY(
import random, sys, unicodedata
pinned = set()
for line in open(sys.argv[1] + "/DerivedAge.txt"):
    line = line.split("#")[0].strip()
    if not line:
        continue
    cps, version = [x.strip() for x in line.split(";")]
    major, minor = map(int, version.split("."))
    if (major, minor) > (9, 0):
        continue
    first, _, last = cps.partition("..")
    pinned.update(range(int(first, 16), int(last or first, 16) + 1))
def key(s):
    return unicodedata.normalize("NFD", unicodedata.normalize("NFD", s).casefold())
def emit(s):
    print(" ".join("%X" % ord(ch) for ch in s) + ";" + " ".join("%X" % ord(ch) for ch in key(s)))
for c in sorted(pinned):
    if 0xD800 <= c <= 0xDFFF or c == 0:
        continue
    s = chr(c)
    if key(s) != s:
        emit(s)
alphabet = [chr(c) for c in (0x41, 0x61, 0x3B1, 0x391, 0x345, 0x301, 0x300, 0x308, 0x323, 0x328, 0x327,
    0x313, 0x1FB4, 0x1F88, 0x1E69, 0xDF, 0x1E9E, 0x130, 0xC5, 0x212B, 0xD55C, 0x1100, 0x1161, 0x11AB,
    0xFB03, 0xF73, 0xF71, 0xF72, 0x5B0, 0x5B8, 0x1D15E, 0x1D165, 0x1D16D, 0x3099, 0x304C, 0x4E2D)]
rng = random.Random(9)
for _ in range(3000):
    emit("".join(rng.choice(alphabet) for _ in range(rng.randint(1, 8))))
)PY";

// Writes the script to a temporary file, runs it and compares each output line, such as "41;61",
// with the folded normalization of its left side. The script's generator has a fixed seed, so a
// failing random string comes up again on the next run.
TEST(Normalizer, FoldingMatchesPythonCanonicalCaselessMatch) {
  std::string version_probe = "python3 -c 'import unicodedata' 2>/dev/null";
  if (std::system(version_probe.c_str()) != 0 || access((std::string(UCD_DIR) + "/DerivedAge.txt").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "python3 or " << UCD_DIR << "/DerivedAge.txt missing";
  }
  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char path[] = "/tmp/normalizer_oracle_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The - 1 leaves out the zero byte that ends the literal.
  ASSERT_EQ(write(fd, PYTHON_ORACLE, sizeof(PYTHON_ORACLE) - 1), static_cast<ssize_t>(sizeof(PYTHON_ORACLE) - 1));
  close(fd);
  std::string command = std::string("python3 ") + path + " " + UCD_DIR;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof(buffer), pipe)) lines.emplace_back(buffer);
  // The exit status shows whether the script failed partway, after some of its lines had already
  // arrived.
  int status = pclose(pipe);
  // Removed before the assertions below, since a failed ASSERT leaves the test at once.
  unlink(path);
  ASSERT_EQ(status, 0);
  // The 3000 random strings alone give that many lines; more than that proves the single
  // characters were printed too.
  ASSERT_GT(lines.size(), 3000u);
  int mismatches = 0;
  for (const std::string& line : lines) {
    size_t semicolon = line.find(';');
    CodePoints input = parse_hex_list(line.substr(0, semicolon));
    CodePoints expected = parse_hex_list(line.substr(semicolon + 1));
    CodePoints got = normalize(utf8(input), true);
    // The counter rises for each mismatch, but only the first 20 are described, which keeps the
    // log readable. The final check still sees the full count.
    if (got != terminated(expected) && ++mismatches <= 20) {
      ADD_FAILURE() << describe(input) << "gives " << describe(got) << "expected " << describe(expected);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
