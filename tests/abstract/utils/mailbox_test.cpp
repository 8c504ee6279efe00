#include "abstract/utils/mailbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An empty array may have null data, which std::string must not be given, so an empty literal
// stands in.
std::string text(ConstArray<char> value) { return std::string(value.data ? value.data : "", value.size); }

struct ParseCase {
  std::string input;
  bool ok;
  // The defaults let rejected inputs leave out the three parts, which are not compared for them.
  const char* display_name = "";
  const char* local_part = "";
  const char* domain = "";
};

TEST(MailboxTest, ParseFollowsTheGrammar) {
  const ParseCase cases[] = {
      // Bare addresses.
      {"ann.lee@mail.example.com", true, "", "ann.lee", "mail.example.com"},
      {"ann.lee @mail.example.com", false},
      {"ann.lee@ mail.example.com", true, "", "ann.lee", "mail.example.com"},
      {" \tann@x.org \t", true, "", "ann", "x.org"},
      {"ann", false},
      {"", false},
      {"ann@b@c", false},
      // Address words: letters and digits, '-', '+', ':' only inside.
      {"a+tag@x.org", true, "", "a+tag", "x.org"},
      {"a-b:c@x-y.org", true, "", "a-b:c", "x-y.org"},
      {"-ann@x.org", false},
      {"ann-@x.org", false},
      {"a_b@x.org", false},
      {"jos\xc3\xa9@x.org", false},
      // Dots: a trailing one is dropped; one after white space ends the part.
      {"ann@x.", true, "", "ann", "x"},
      {"ann@x .org", false},
      {"ann@x.-org", false},
      {"ann. lee@x.org", false},
      // Display names.
      {"Ann Lee <ann@x.org>", true, "Ann Lee", "ann", "x.org"},
      {"Ann \t  Lee\t<ann@x.org>", true, "Ann Lee", "ann", "x.org"},
      {"Ann<ann@x.org>", true, "Ann", "ann", "x.org"},
      {"Ann Lee <ann@x.org>  \t", true, "Ann Lee", "ann", "x.org"},
      {"Lee, Ann_2 <ann@x.org>", true, "Lee, Ann_2", "ann", "x.org"},
      {"Jos\xc3\xa9 <jose@x.org>", true, "Jos\xc3\xa9", "jose", "x.org"},
      {"\"  Lee,  Ann \" <ann@x.org>", true, "  Lee,  Ann ", "ann", "x.org"},
      {"\"say \\\"hi\\\" \\\\o/\" <ann@x.org>", true, "say \"hi\" \\o/", "ann", "x.org"},
      {"<ann@x.org>", false},
      {"Ann <ann@x.org> x", false},
      {"Ann <ann@x.org> >", false},
      {"Ann <ann@x.org", false},
      {"Ann <ann @x.org>", false},
      {"\"Ann\" Lee <ann@x.org>", false},
      {"\"Ann <ann@x.org>", false},
      {"\"Ann\\", false},
      // Malformed UTF-8; a code point 0 ends the input.
      {"\xff <ann@x.org>", false},
      {std::string("ann@x.org\0 junk", 15), true, "", "ann", "x.org"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    AllocatorFixed<256> allocator;
    Mailbox mailbox;
    bool ok = parse_mailbox(&allocator, str(c.input), &mailbox);
    ASSERT_EQ(ok, c.ok);
    // The mailbox is only examined after a successful parse.
    if (!ok) continue;
    EXPECT_EQ(text(mailbox.display_name), c.display_name);
    EXPECT_EQ(text(mailbox.local_part), c.local_part);
    EXPECT_EQ(text(mailbox.domain), c.domain);
    // The address is rebuilt from its parts, not cut from the input: "ann.lee@ mail.example.com"
    // loses its space and "ann@x." its last dot.
    std::string address = std::string(c.local_part) + "@" + c.domain;
    EXPECT_EQ(text(mailbox.address), address);
    EXPECT_EQ(mailbox.address.data[mailbox.address.size], 0);
  }
}

TEST(MailboxTest, WriteQuotesTheNameAndEscapesQuotesAndBackslashes) {
  AllocatorFixed<256> allocator;
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"Ann Lee", "\"Ann Lee\" <ann@x.org>"},
      {"say \"hi\"", "\"say \\\"hi\\\"\" <ann@x.org>"},
      {"back\\slash", "\"back\\\\slash\" <ann@x.org>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One overload takes the whole address and the other its two parts; both must give the same
    // text.
    ConstArray<char> written = write_mailbox(&allocator, str(c.name), str("ann@x.org"));
    EXPECT_EQ(text(written), c.expected);
    EXPECT_EQ(written.data[written.size], 0);
    ConstArray<char> from_parts = write_mailbox(&allocator, str(c.name), str("ann"), str("x.org"));
    EXPECT_EQ(text(from_parts), c.expected);
    EXPECT_EQ(from_parts.data[from_parts.size], 0);

    // The parser reads back what the writer wrote.
    Mailbox mailbox;
    // The escapes must be undone on the way back: a backslash in the name is written as two and
    // read as one.
    ASSERT_TRUE(parse_mailbox(&allocator, written, &mailbox));
    EXPECT_EQ(text(mailbox.display_name), c.name);
    EXPECT_EQ(text(mailbox.address), "ann@x.org");
  }

  // Without a name: the address itself, or a new text from the parts.
  ConstArray<char> address = str("ann@x.org");
  // With no name and a whole address there is nothing to build, so the caller's own array comes
  // back. The result therefore lives only as long as that address.
  ConstArray<char> bare = write_mailbox(&allocator, {}, address);
  EXPECT_EQ(bare.data, address.data);
  EXPECT_EQ(bare.size, address.size);
  // The parts have no '@' between them, so this overload has to build a new terminated text even
  // without a name.
  ConstArray<char> joined = write_mailbox(&allocator, {}, str("ann"), str("x.org"));
  EXPECT_EQ(text(joined), "ann@x.org");
  EXPECT_EQ(joined.data[joined.size], 0);
}

}  // namespace
