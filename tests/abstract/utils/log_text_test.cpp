/*
 * Checks that text headed for a log cannot break its line or fake an escape, and that long text is
 * cut. Neighbouring bytes that need escaping share one escape, so "\r\n" becomes ^{0d0a}.
 */
#include "abstract/utils/log_text.h"

#include <gtest/gtest.h>

namespace {

TEST(LogText, ControlBytesAndMalformedUtf8AreEscapedPrintableTextKept) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"", ""},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},  // UTF-8 stays
      {"a\nb", "a^{0a}b"},
      {"line\r\n2024-01-01 [critical] forged", "line^{0d0a}2024-01-01 [critical] forged"},
      {"\x1b[31mred", "^{1b}[31mred"},
      {"tab\tdel\x7f", "tab^{09}del^{7f}"},
      {"bad \xff\xfe utf", "bad ^{fffe} utf"},
      {"^{41}", "^{5e}{41}"},  // an escape cannot be forged either
      {std::string("nul\0byte", 8), "nul^{00}byte"},
  };
  // The string_view carries the length, so the zero byte in the last case does not end the text.
  for (const Case& c : cases) EXPECT_EQ(text_for_log(std::string_view(c.text)), c.logged) << c.text;
}

TEST(LogText, LongTextIsCutAndItsLengthGiven) {
  std::string exact(LOG_TEXT_MAX_BYTES, 'a');
  EXPECT_EQ(text_for_log(std::string_view(exact)), exact);
  // The suffix gives the full length, not the length kept. The expected 300 is 256 + 44, so it
  // must change together with LOG_TEXT_MAX_BYTES.
  std::string longer(LOG_TEXT_MAX_BYTES + 44, 'a');
  EXPECT_EQ(text_for_log(std::string_view(longer)), exact + "... (300 bytes)");
  // All escaped: the worst case still fits.
  std::string controls(1 << 20, '\n');
  std::string logged = text_for_log(std::string_view(controls));
  EXPECT_EQ(logged.find('\n'), std::string::npos);
  EXPECT_NE(logged.find("... (1048576 bytes)"), std::string::npos);
}

}  // namespace
