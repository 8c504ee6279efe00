/*
 * Cuts a text into views at each separator in a single forward scan.
 */
#include "abstract/utils/str_split.h"

#include <cstring>

#include "abstract/base/assert.h"
#include "abstract/base/dynamic_array.h"

ConstArray<ConstArray<char>> str_split(Allocator* allocator, ConstArray<char> text, ConstArray<char> separator) {
  VEMRAFS_ASSERT_MSG(allocator != nullptr, "allocator");
  VEMRAFS_ASSERT_MSG(separator.size > 0, "separator.size > 0");
  DynamicArray<ConstArray<char>> pieces(allocator);
  uint64_t piece_start = 0;
  uint64_t position = 0;
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the separator.
  while (text.size >= separator.size && position <= text.size - separator.size) {
    if (std::memcmp(text.data + position, separator.data, separator.size) == 0) {
      pieces.push_back({position - piece_start, text.data + piece_start});
      position += separator.size;
      piece_start = position;
    } else {
      ++position;
    }
  }
  // For "a," and "," piece_start is now 2, equal to text.size, so this piece is empty.
  pieces.push_back({text.size - piece_start, text.data + piece_start});
  return pieces;
}
