/*
 * Walks the argument words once and, where a secret option has its value in reach, swaps that
 * value for what it names: a line of the input, a file's content or a copy of the text itself. The
 * words keep their number and places, so the indexes put in literal still fit the caller's list.
 * The first failure ends the walk, with earlier words already replaced.
 */
#include "vemrafs/commands/secret_arguments.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace {

// Where the secret of an option stands, counted from the option's word.
struct SecretOption {
  const char* name;
  size_t offset;
};
constexpr SecretOption SECRET_OPTIONS[] = {{"--token", 2}, {"--seed", 1}};

// A secret longer than this is not a secret but a mistake (a large file).
constexpr size_t SECRET_BYTES_MAX = 65536;

// Removes one line end, LF or CRLF: "abc\r\n" becomes "abc", while "abc\n\n" keeps one newline. A
// lone final CR goes as well.
void drop_secret_line_end(std::string* text) {
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (!text->empty() && text->back() == '\r') text->pop_back();
}

bool read_secret_line(FILE* input, std::string* value) {
  value->clear();
  int c;
  while ((c = std::fgetc(input)) != EOF && c != '\n') {
    if (value->size() >= SECRET_BYTES_MAX) return false;
    value->push_back(static_cast<char>(c));
  }
  // End of input with nothing read is a failure, but an empty line gives an empty value, and a
  // last line without a newline still counts.
  if (c == EOF && value->empty()) return false;
  drop_secret_line_end(value);
  return true;
}

bool read_secret_file(const std::string& path, std::string* value, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = std::strerror(errno);
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  *value = content.str();
  if (value->size() > SECRET_BYTES_MAX) {
    *why = "too large";
    return false;
  }
  drop_secret_line_end(value);
  return true;
}

}  // namespace

bool resolve_secret_arguments(Allocator* allocator, std::vector<ConstArray<char>>* words, FILE* input,
                              std::vector<size_t>* literal, std::string* error) {
  bool input_used = false;
  for (size_t i = 0; i < words->size(); ++i) {
    const SecretOption* option = nullptr;
    for (const SecretOption& candidate : SECRET_OPTIONS) {
      // An option whose value would lie past the end is passed over: "--token" at index 3 of 5
      // words needs index 5.
      if ((*words)[i] == str(candidate.name) && i + candidate.offset < words->size()) option = &candidate;
    }
    if (option == nullptr) continue;
    size_t at = i + option->offset;
    std::string_view given((*words)[at].data, (*words)[at].size);
    std::string value;
    if (given == "-") {
      if (input_used || !read_secret_line(input, &value)) {
        *error = std::string("Cannot read the value of ") + option->name + " from standard input";
        return false;
      }
      input_used = true;
    } else if (given.size() > 1 && given[0] == '@') {
      std::string path(given.substr(1)), why;
      if (!read_secret_file(path, &value, &why)) {
        *error = std::string("Cannot read the value of ") + option->name + " from '" + path + "': " + why;
        return false;
      }
    } else {
      literal->push_back(at);
      value = std::string(given);
    }
    (*words)[at] = allocator->copy_string(str(value));
    i = at;  // the option's own arguments are not options
  }
  return true;
}

void wipe_argument(char* argument) { std::memset(argument, 0, std::strlen(argument)); }
