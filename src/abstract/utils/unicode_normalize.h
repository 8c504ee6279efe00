// The Unicode normaliser behind case-insensitive comparison of names and
// header fields: canonical decomposition (NFD), canonical ordering and,
// on request, full case folding, over fixed Unicode 9.0.0 data so that every
// machine compares names alike whatever its system libraries know.
//
// A cursor walks one UTF-8 text and hands out the normalised code points
// one at a time; it allocates nothing. Malformed UTF-8 (a stray or missing
// continuation byte, a lead byte 0xF8 or above, an overlong form, a value
// above U+10FFFF, a surrogate) and zero bytes are reported as -1, so that
// callers can fall back to comparing bytes.
//
// Thread safety: a cursor belongs to one thread; the tables are constant.
#pragma once

#include <cstdint>

// The walk over one text. A run is a stretch of the decomposed text that is
// put into canonical order: one code point of any class and the non-zero
// class code points after it. The run's code points are not stored; each
// call rescans the run.
struct unicursor {
  // First byte of the pending run, or of the next character.
  const uint8_t* position;
  const uint8_t* end;
  // Code points in the pending run; -1 when no run is pending.
  int run_length;
  // Position in the run and combining class of the last code point returned.
  int run_last_index;
  int run_last_class;
  // Code points of the character at position that an earlier run already
  // returned (a character's folded decomposition can hold a starter after a
  // mark, as U+1FB4 does, so runs may end inside a character).
  int skip;
};

// Starts a walk over the bytes [begin, end).
void init_unicursor(unicursor* cursor, const char* begin, const char* end);

// The next code point of the decomposed, canonically ordered text, case
// folded when fold is set. Marks are ordered by the classes they have
// before folding, so canonically equivalent texts give the same sequence
// with or without folding. Returns 0 at the end of the input and -1 at
// malformed input or a zero byte; after -1 the cursor stays where it is.
int normalize_next(unicursor* cursor, bool fold);

// The index-th code point of the canonical decomposition of c (Hangul
// syllables decompose arithmetically), each code point of it case folded
// when fold is set (Hangul excepted); index counts over the folded result.
// Returns -1 past its end.
int normalize_char(int c, int index, bool fold);

// The canonical combining class of c; 0 for code points without one.
int unicode_combining_class(int c);
