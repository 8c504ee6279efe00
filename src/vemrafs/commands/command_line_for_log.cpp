/*
 * Walks the words once with a countdown that a printed word sets and each hidden word lowers.
 */
#include "vemrafs/commands/command_line_for_log.h"

#include <string_view>

namespace {

std::string_view view(ConstArray<char> text) { return {text.data, text.size}; }

// How many of the following words hold a secret.
int secret_words_after(std::string_view word) {
  if (word == "--token") return 2;
  if (word == "--seed") return 1;
  return 0;
}

}  // namespace

std::string command_line_for_log(ConstArray<ConstArray<char>> words) {
  std::string text;
  int hidden = 0;
  for (const ConstArray<char>& word : words) {
    if (!text.empty()) text += ' ';
    if (hidden > 0) {
      text += "<redacted>";
      --hidden;
      continue;
    }
    text += view(word);
    // Hidden words never reach this line: "--token --seed x y" hides "--seed" and x, then prints
    // y.
    hidden = secret_words_after(view(word));
  }
  return text;
}
