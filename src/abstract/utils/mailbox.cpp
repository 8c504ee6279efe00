/*
 * Reads and writes mailbox texts. Parsing turns the UTF-8 input into code points in a scratch
 * buffer, splits them into tokens on demand, and tries the tokens first as a bare address and
 * then, from the start again, as a name with an address in angle brackets. Only the accepted
 * pieces are converted back to UTF-8 in the caller's allocator. Writing first adds up the exact
 * size and then fills one block, so each size sum must match the bytes written after it.
 */
#include "abstract/utils/mailbox.h"

#include <cstring>

#include "abstract/utils/utf.h"

namespace {

// Inline room for the code points and tokens of an ordinary mailbox.
constexpr size_t SCRATCH_BUFFER_SIZE = 4096;

bool is_space(int c) { return c == ' ' || c == '\t'; }

// Everything not listed here belongs to a word, a comma or a backslash included; is_address_word
// later narrows what an address may hold.
bool ends_word(int c) {
  return is_space(c) || c == '"' || c == '.' || c == '<' || c == '>' || c == '@' || c == 0;
}

bool is_ascii_alphanumeric(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters and digits, and '-', '+' or ':' anywhere but at either end.
bool is_address_word(ConstArray<int> word) {
  for (uint64_t i = 0; i < word.size; ++i) {
    int c = word[i];
    if (is_ascii_alphanumeric(c)) continue;
    // In "a-b" the '-' at index 1 is inner, as 1 + 1 < 3; in "a-" it is not, as 1 + 1 < 2 fails,
    // and the word is refused.
    bool inner = i > 0 && i + 1 < word.size;
    if (inner && (c == '-' || c == '+' || c == ':')) continue;
    return false;
  }
  return word.size > 0;
}

// Copies text into a new block followed by a zero byte; returns the end.
char* append_bytes(char* out, ConstArray<char> text) {
  // An empty array may have a null pointer, which memcpy must not get even for zero bytes. The
  // terminating zero is written by the callers, after the last piece.
  if (text.size) std::memcpy(out, text.data, text.size);
  return out + text.size;
}

}  // namespace

MailboxTokenizer::MailboxTokenizer(Allocator* scratch, ConstArray<int> input)
    : scratch_(scratch), input_(input), tokens_(scratch) {}

bool MailboxTokenizer::peek_token(Token* token) {
  // Tokens stay in the list once read, so going back to an earlier position does not read the
  // input again.
  while (position >= tokens_.size) {
    Token next;
    // failed_ is not reset, so after a malformed string no later call goes on reading from the
    // middle of it.
    if (failed_ || !parse_token(&next)) return false;
    tokens_.push_back(next);
  }
  *token = tokens_[position];
  return true;
}

bool MailboxTokenizer::reached_end() {
  Token token;
  // The order matters: peek_token may be the call that sets failed_.
  return !peek_token(&token) && !failed_;
}

bool MailboxTokenizer::parse_token(Token* token) {
  // Taken before the white space is skipped; if the cursor has moved past it afterwards, the token
  // had space before it.
  uint64_t start = cursor_;
  while (!at_input_end() && is_space(input_[cursor_])) ++cursor_;
  if (at_input_end()) return false;
  token->space_before = cursor_ > start;
  int c = input_[cursor_];
  if (c == '"') return parse_string_token(token);
  if (c == '.' || c == '<' || c == '>' || c == '@') {
    // The enumerators of TokenType have the values of these characters, so the character serves as
    // the type.
    token->type = c;
    token->text = {1, input_.data + cursor_};
    ++cursor_;
    return true;
  }
  parse_word_token(token);
  return true;
}

bool MailboxTokenizer::parse_string_token(Token* token) {
  ++cursor_;  // the opening quote
  DynamicArray<int> content(scratch_);
  for (;;) {
    // A code point 0 counts as the end here too, so inside quotes it makes the string malformed
    // just as a missing closing quote does.
    if (at_input_end()) {
      failed_ = true;
      return false;
    }
    int c = input_[cursor_++];
    if (c == '"') break;
    if (c == '\\') {
      if (at_input_end()) {
        failed_ = true;
        return false;
      }
      // The character after a backslash is taken literally: an escaped quote does not close the
      // string, and "\n" typed as two characters gives 'n'.
      c = input_[cursor_++];
    }
    content.push_back(c);
  }
  token->type = STRING;
  token->text = content;
  return true;
}

// The text is a view into the input, not a copy. It is not empty, because parse_token comes here
// only at a character that does not end a word.
void MailboxTokenizer::parse_word_token(Token* token) {
  uint64_t start = cursor_;
  while (cursor_ < input_.size && !ends_word(input_[cursor_])) ++cursor_;
  token->type = WORD;
  token->text = {cursor_ - start, input_.data + start};
}

// A mismatch consumes nothing, so the caller can go on with the same token.
bool MailboxParser::eat(int type, bool space_allowed) {
  MailboxTokenizer::Token token;
  if (!tokens_.peek_token(&token) || token.type != type) return false;
  if (token.space_before && !space_allowed) return false;
  tokens_.eat_token();
  return true;
}

// On false the outputs may already hold pieces of a failed attempt.
bool MailboxParser::parse(ConstArray<int>* display_name, ConstArray<int>* local_part, ConstArray<int>* domain) {
  if (parse_address(local_part, domain) && tokens_.reached_end()) {
    *display_name = {};
    return true;
  }
  // parse_address goes back by itself only when it fails. After "a@b c" it has succeeded and
  // stands before "c", so the second attempt needs this reset.
  tokens_.position = 0;
  return parse_name(display_name) && eat(MailboxTokenizer::LESS, true) && parse_address(local_part, domain) &&
         eat(MailboxTokenizer::GREATER, true) && tokens_.reached_end();
}

bool MailboxParser::parse_address(ConstArray<int>* local_part, ConstArray<int>* domain) {
  uint64_t start = tokens_.position;
  // White space after the '@' is accepted, because parse_address_part does not look at the space
  // before its first word.
  if (parse_address_part(local_part) && eat(MailboxTokenizer::AT, false) && parse_address_part(domain)) return true;
  tokens_.position = start;
  return false;
}

bool MailboxParser::parse_address_part(ConstArray<int>* part) {
  MailboxTokenizer::Token token;
  if (!tokens_.peek_token(&token) || token.type != MailboxTokenizer::WORD || !is_address_word(token.text)) {
    return false;
  }
  tokens_.eat_token();
  DynamicArray<int> text(scratch_);
  text.append(token.text);
  for (;;) {
    if (!eat(MailboxTokenizer::DOT, false)) break;
    // A '.' without a valid word after it is dropped and ends the part.
    if (!tokens_.peek_token(&token) || token.type != MailboxTokenizer::WORD || token.space_before ||
        !is_address_word(token.text)) {
      break;
    }
    tokens_.eat_token();
    text.push_back('.');
    text.append(token.text);
  }
  *part = text;
  return true;
}

bool MailboxParser::parse_name(ConstArray<int>* name) {
  MailboxTokenizer::Token token;
  if (!tokens_.peek_token(&token)) return false;
  if (token.type == MailboxTokenizer::STRING) {
    tokens_.eat_token();
    *name = token.text;
    return true;
  }
  DynamicArray<int> text(scratch_);
  bool any = false;
  // Words of a name are not held to the address rules, so "O'Neil" is accepted. A '.' is a token
  // of its own and stops the loop, so a name such as "Ann B. Lee" has to be quoted.
  while (tokens_.peek_token(&token) && token.type == MailboxTokenizer::WORD) {
    tokens_.eat_token();
    // White space was dropped by the tokenizer; one space stands for any amount of it.
    if (any) text.push_back(' ');
    text.append(token.text);
    any = true;
  }
  *name = text;
  return any;
}

// The result is built in a local and stored in *out only at the end, so a false return leaves *out
// as it was.
bool parse_mailbox(Allocator* allocator, ConstArray<char> text, Mailbox* out) {
  AllocatorFixed<SCRATCH_BUFFER_SIZE> scratch;
  ConstArray<int> code_points;
  if (!convert_utf8_to_utf32(&scratch, text, &code_points)) return false;
  MailboxParser parser(&scratch, code_points);
  ConstArray<int> name, local, domain;
  if (!parser.parse(&name, &local, &domain)) return false;

  Mailbox result;
  if (!name.empty() && !convert_utf32_to_utf8(allocator, name, &result.display_name)) return false;
  if (!convert_utf32_to_utf8(allocator, local, &result.local_part)) return false;
  if (!convert_utf32_to_utf8(allocator, domain, &result.domain)) return false;
  uint64_t size = result.local_part.size + 1 + result.domain.size;
  char* address = static_cast<char*>(allocator->alloc(size + 1));
  char* end = append_bytes(address, result.local_part);
  *end++ = '@';
  end = append_bytes(end, result.domain);
  *end = 0;
  result.address = {size, address};
  *out = result;
  return true;
}

namespace {

// The quoted name, a space and the address in angle brackets; the address
// is written from its pieces (one piece, or local part, '@', domain).
ConstArray<char> write_quoted(Allocator* allocator, ConstArray<char> name, ConstArray<ConstArray<char>> address) {
  uint64_t escapes = 0;
  for (char c : name) escapes += (c == '\\' || c == '"');
  uint64_t address_size = 0;
  for (ConstArray<char> piece : address) address_size += piece.size;
  // Opening quote, name with its backslashes, closing quote, " <", address, ">". The name Ann with
  // a@b takes 1 + 3 + 0 + 1 + 2 + 3 + 1 = 11 bytes.
  uint64_t size = 1 + name.size + escapes + 1 + 2 + address_size + 1;
  char* text = static_cast<char*>(allocator->alloc(size + 1));
  char* out = text;
  *out++ = '"';
  for (char c : name) {
    if (c == '\\' || c == '"') *out++ = '\\';
    *out++ = c;
  }
  *out++ = '"';
  *out++ = ' ';
  *out++ = '<';
  for (ConstArray<char> piece : address) out = append_bytes(out, piece);
  *out++ = '>';
  *out = 0;
  return {size, text};
}

}  // namespace

ConstArray<char> write_mailbox(Allocator* allocator, ConstArray<char> display_name, ConstArray<char> address) {
  if (display_name.empty()) return address;
  const ConstArray<char> pieces[] = {address};
  return write_quoted(allocator, display_name, {1, pieces});
}

ConstArray<char> write_mailbox(Allocator* allocator, ConstArray<char> display_name, ConstArray<char> local_part,
                               ConstArray<char> domain) {
  const ConstArray<char> pieces[] = {local_part, str("@"), domain};
  if (!display_name.empty()) return write_quoted(allocator, display_name, {3, pieces});
  uint64_t size = local_part.size + 1 + domain.size;
  char* text = static_cast<char*>(allocator->alloc(size + 1));
  char* out = text;
  for (ConstArray<char> piece : pieces) out = append_bytes(out, piece);
  *out = 0;
  return {size, text};
}
