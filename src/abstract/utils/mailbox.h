// Mailboxes: a person named in the usual mail style, either a bare address
// ("ann@example.com") or a display name followed by an address in angle
// brackets ("Ann Lee <ann@example.com>", "\"Lee, Ann\" <ann@example.com>").
// Used for the user of a drive (the drive token's "user" claim, the user
// option of the command line) and for commit authors.
//
// This is not a full mail-address parser: the grammar below is the whole
// of what is accepted.
//   mailbox  = address END | name "<" address ">" END
//   address  = part "@" part            ('@' not preceded by white space)
//   part     = word *("." word)         (no white space inside)
//   word     = letters and digits, with '-', '+' and ':' allowed inside
//   name     = quoted-string | 1*any-word  (words joined by one space)
// White space is spaces and tabs; a code point 0 ends the input.
//
// Thread safety: pure functions over the caller's allocator.
#pragma once

#include <cstdint>

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"
#include "abstract/base/dynamic_array.h"

// A parsed mailbox; all texts are UTF-8 in the caller's allocator.
struct Mailbox {
  ConstArray<char> display_name;  // empty for a bare address
  ConstArray<char> address;       // local part, '@', domain; zero-terminated
  ConstArray<char> local_part;
  ConstArray<char> domain;
};

// Splits the code points of a mailbox into tokens, read ahead into a list
// so that the parser can peek and go back by resetting `position`.
class MailboxTokenizer {
 public:
  enum TokenType : int {
    WORD = 'W',
    STRING = '"',
    DOT = '.',
    LESS = '<',
    GREATER = '>',
    AT = '@',
  };

  struct Token {
    int type;
    // The word, or the content of a quoted string with its escapes removed.
    ConstArray<int> text;
    bool space_before;  // a space or tab preceded the token
  };

  // The token texts of quoted strings are made in scratch.
  MailboxTokenizer(Allocator* scratch, ConstArray<int> input);

  // The token at `position`, read from the input when needed; false at the
  // end of the input or on a malformed quoted string.
  bool peek_token(Token* token);
  // Moves past the token that peek_token gave.
  void eat_token() { ++position; }
  // True when no token is left (only white space remains). A malformed
  // quoted string is not the end.
  bool reached_end();

  uint64_t position = 0;

 private:
  bool parse_token(Token* token);
  bool parse_string_token(Token* token);
  void parse_word_token(Token* token);
  bool at_input_end() const { return cursor_ >= input_.size || input_[cursor_] == 0; }

  Allocator* scratch_;
  ConstArray<int> input_;
  uint64_t cursor_ = 0;
  bool failed_ = false;
  DynamicArray<Token> tokens_;
};

// The grammar above over the tokens of one text.
class MailboxParser {
 public:
  MailboxParser(Allocator* scratch, ConstArray<int> input) : scratch_(scratch), tokens_(scratch, input) {}

  // One whole mailbox; the texts are code points in the scratch allocator.
  bool parse(ConstArray<int>* display_name, ConstArray<int>* local_part, ConstArray<int>* domain);

 private:
  bool parse_address(ConstArray<int>* local_part, ConstArray<int>* domain);
  bool parse_address_part(ConstArray<int>* part);
  bool parse_name(ConstArray<int>* name);
  // Consumes the next token when it has the type (and, unless allowed, no
  // white space before it).
  bool eat(int type, bool space_allowed);

  Allocator* scratch_;
  MailboxTokenizer tokens_;
};

// Parses a mailbox. False for malformed UTF-8, text outside the grammar, or
// code points that cannot be written back as UTF-8.
bool parse_mailbox(Allocator* allocator, ConstArray<char> text, Mailbox* out);

// The mailbox text of a name and an address: the address itself (not a
// copy) for an empty name, else the name in double quotes with every
// backslash and double quote escaped by a backslash, a space and the
// address in angle brackets, zero-terminated in the allocator.
ConstArray<char> write_mailbox(Allocator* allocator, ConstArray<char> display_name, ConstArray<char> address);
// As above with the address written from its parts; always a new
// zero-terminated text.
ConstArray<char> write_mailbox(Allocator* allocator, ConstArray<char> display_name, ConstArray<char> local_part,
                               ConstArray<char> domain);
