// Splitting a text at every occurrence of a separator, without copying: the
// pieces are views into the text. Symbolic links keep their targets as
// components separated by zero bytes, and turn them back with this.
//
// Thread safety: reentrant; the piece array lives in the caller's
// allocator.
#pragma once

#include "abstract/base/allocator.h"
#include "abstract/base/array.h"

// The pieces of text between non-overlapping occurrences of separator,
// scanned from the start. Empty pieces are kept: a text that begins or ends
// with the separator, or holds two in a row, gives empty pieces there, and
// the empty text gives one empty piece. A text shorter than the separator
// is one piece. The array of pieces grows in allocator; the pieces point
// into text and live as long as it does.
// REQUIRES (assertions): allocator not null; separator not empty.
ConstArray<ConstArray<char>> str_split(Allocator* allocator, ConstArray<char> text, ConstArray<char> separator);
