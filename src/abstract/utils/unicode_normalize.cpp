#include "abstract/utils/unicode_normalize.h"

#include "abstract/utils/unicode_tables.h"

namespace {

using namespace unicode_tables;

// The tables cover planes 0 to 15; plane 16 holds no character with a
// decomposition, a folding or a combining class.
constexpr int TRIE_LIMIT = 0x100000;

template <typename Leaf>
Leaf trie_lookup(uint16_t root, const uint16_t (*nodes)[16], const Leaf (*leaves)[16], int c) {
  if (c < 0 || c >= TRIE_LIMIT) return 0;
  uint16_t node = nodes[root][(c >> 16) & 0xF];
  node = nodes[node][(c >> 12) & 0xF];
  node = nodes[node][(c >> 8) & 0xF];
  node = nodes[node][(c >> 4) & 0xF];
  return leaves[node][c & 0xF];
}

// A sequence entry: bits 0-2 the code point count, bits 3-15 the offset in
// the pool (a page of 256 in bits 11-15, the index in it in bits 3-10).
int entry_count(uint16_t entry) { return entry & 0x7; }
int entry_offset(uint16_t entry) { return entry >> 3; }

// Hangul syllables decompose by arithmetic into a leading consonant, a vowel
// and an optional trailing consonant.
constexpr int HANGUL_FIRST = 0xAC00;
constexpr int HANGUL_LAST = 0xD7A3;
constexpr int HANGUL_L_BASE = 0x1100;
constexpr int HANGUL_V_BASE = 0x1161;
constexpr int HANGUL_T_BASE = 0x11A7;
constexpr int HANGUL_T_COUNT = 28;
constexpr int HANGUL_N_COUNT = 21 * HANGUL_T_COUNT;

int hangul_part(int c, int index) {
  int s = c - HANGUL_FIRST;
  switch (index) {
    case 0:
      return HANGUL_L_BASE + s / HANGUL_N_COUNT;
    case 1:
      return HANGUL_V_BASE + (s % HANGUL_N_COUNT) / HANGUL_T_COUNT;
    case 2:
      return s % HANGUL_T_COUNT != 0 ? HANGUL_T_BASE + s % HANGUL_T_COUNT : -1;
    default:
      return -1;
  }
}

// The strict decoder: each length with the lead-byte payload mask and the
// smallest value that needs that length (anything smaller is overlong).
struct Utf8Form {
  uint8_t lead_mask;
  int min_value;
};
const Utf8Form utf8_table[5] = {{0, 0}, {0x7F, 0}, {0x1F, 0x80}, {0x0F, 0x800}, {0x07, 0x10000}};

constexpr int NORMALIZE_MAX_CODE_POINT = 0x10FFFF;
constexpr int SURROGATE_FIRST = 0xD800;
constexpr int SURROGATE_LAST = 0xDFFF;

int utf8_lead_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  return 0;
}

// Decodes the character at p; returns its byte length, 0 when malformed.
int decode_utf8_strict(const uint8_t* p, const uint8_t* end, int* c) {
  int length = utf8_lead_length(p[0]);
  if (length == 0 || length > end - p) return 0;
  int value = p[0] & utf8_table[length].lead_mask;
  for (int i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (p[i] & 0x3F);
  }
  if (value < utf8_table[length].min_value || value > NORMALIZE_MAX_CODE_POINT) return 0;
  if (value >= SURROGATE_FIRST && value <= SURROGATE_LAST) return 0;
  *c = value;
  return length;
}

// The index-th code point of c's decomposition, folded when fold is set;
// *source_class receives the combining class of the decomposed code point
// it came from. Ordering by that class rather than by the folded code
// point's own keeps canonically equivalent texts equal: U+0345 (class 240)
// folds to the starter U+03B9, and "alpha, U+0345, U+0301" must still
// match U+1FB4. No other mark has a folding, and no folding of a starter
// holds a mark, so every other code point keeps its own class.
int char_part(int c, int index, bool fold, int* source_class) {
  *source_class = 0;
  if (index < 0) return -1;
  if (c >= HANGUL_FIRST && c <= HANGUL_LAST) return hangul_part(c, index);
  const int32_t* sequence = &c;
  int count = 1;
  uint16_t entry = trie_lookup(DECOMPOSITION_ROOT, DECOMPOSITION_NODES, DECOMPOSITION_LEAVES, c);
  if (entry != 0) {
    sequence = DECOMPOSITION_POOL + entry_offset(entry);
    count = entry_count(entry);
  }
  if (!fold) {
    if (index >= count) return -1;
    *source_class = unicode_combining_class(sequence[index]);
    return sequence[index];
  }
  for (int i = 0; i < count; ++i) {
    uint16_t folding = trie_lookup(FOLDING_ROOT, FOLDING_NODES, FOLDING_LEAVES, sequence[i]);
    int folded_count = folding == 0 ? 1 : entry_count(folding);
    if (index < folded_count) {
      *source_class = unicode_combining_class(sequence[i]);
      return folding == 0 ? sequence[i] : FOLDING_POOL[entry_offset(folding) + index];
    }
    index -= folded_count;
  }
  return -1;
}

// Reads the decomposed (and folded) code points of a text from a character
// boundary, skipping the first code points of the first character.
struct RunReader {
  const uint8_t* position;  // current character
  const uint8_t* end;
  int character;
  int length;  // byte length of the current character; 0 before it is read
  int index;   // next code point of the current character's decomposition
  bool fold;
};

RunReader run_reader(const unicursor* cursor, bool fold) {
  return {cursor->position, cursor->end, 0, 0, cursor->skip, fold};
}

// The next code point and the class it sorts by; 0 at the end of the input
// or a zero byte, -1 at malformed input.
int run_reader_next(RunReader* reader, int* combining_class) {
  for (;;) {
    if (reader->length > 0) {
      int c = char_part(reader->character, reader->index, reader->fold, combining_class);
      if (c >= 0) {
        ++reader->index;
        return c;
      }
      reader->position += reader->length;
      reader->length = 0;
      reader->index = 0;
    }
    if (reader->position >= reader->end || *reader->position == 0) return 0;
    reader->length = decode_utf8_strict(reader->position, reader->end, &reader->character);
    if (reader->length == 0) return -1;
  }
}

// Number of code points in the run that starts at the cursor: the first
// code point and every non-zero class code point after it. Malformed input
// after the first code point ends the run; the next call reports it.
// Returns -1 when the first character is malformed.
int measure_run(const unicursor* cursor, bool fold) {
  RunReader reader = run_reader(cursor, fold);
  int combining_class;
  if (run_reader_next(&reader, &combining_class) <= 0) return -1;
  int count = 1;
  for (;;) {
    int c = run_reader_next(&reader, &combining_class);
    if (c <= 0 || combining_class == 0) return count;
    ++count;
  }
}

// The run's code point with the smallest (class, position) above the last
// one returned; records it. 0 when the run is exhausted.
int next_in_run(unicursor* cursor, bool fold) {
  RunReader reader = run_reader(cursor, fold);
  int best = 0;
  int best_class = 0;
  int best_index = -1;
  for (int index = 0; index < cursor->run_length; ++index) {
    int combining_class;
    int c = run_reader_next(&reader, &combining_class);
    bool after_last = combining_class > cursor->run_last_class ||
                      (combining_class == cursor->run_last_class && index > cursor->run_last_index);
    bool before_best = best_index < 0 || combining_class < best_class;
    if (after_last && before_best) {
      best = c;
      best_class = combining_class;
      best_index = index;
    }
  }
  if (best_index < 0) return 0;
  cursor->run_last_class = best_class;
  cursor->run_last_index = best_index;
  return best;
}

// Moves the cursor past the pending run, possibly into the middle of a
// character's decomposition.
void finish_run(unicursor* cursor, bool fold) {
  RunReader reader = run_reader(cursor, fold);
  int combining_class;
  for (int index = 0; index < cursor->run_length; ++index) run_reader_next(&reader, &combining_class);
  if (normalize_char(reader.character, reader.index, fold) >= 0) {
    cursor->position = reader.position;
    cursor->skip = reader.index;
  } else {
    cursor->position = reader.position + reader.length;
    cursor->skip = 0;
  }
  cursor->run_length = -1;
}

}  // namespace

int unicode_combining_class(int c) {
  return trie_lookup(COMBINING_CLASS_ROOT, COMBINING_CLASS_NODES, COMBINING_CLASS_LEAVES, c);
}

int normalize_char(int c, int index, bool fold) {
  int source_class;
  return char_part(c, index, fold, &source_class);
}

void init_unicursor(unicursor* cursor, const char* begin, const char* end) {
  cursor->position = reinterpret_cast<const uint8_t*>(begin);
  cursor->end = reinterpret_cast<const uint8_t*>(end);
  cursor->run_length = -1;
  cursor->run_last_index = -1;
  cursor->run_last_class = -1;
  cursor->skip = 0;
}

int normalize_next(unicursor* cursor, bool fold) {
  for (;;) {
    if (cursor->run_length < 0) {
      if (cursor->position >= cursor->end) return 0;
      uint8_t byte = *cursor->position;
      if (byte == 0) return -1;
      // An ASCII byte is a whole character (skip is 0 there) and a starter;
      // marks after it form the next run.
      if (byte < 0x80) {
        ++cursor->position;
        if (fold && byte >= 'A' && byte <= 'Z') return byte - 'A' + 'a';
        return byte;
      }
      int length = measure_run(cursor, fold);
      if (length < 0) return -1;
      cursor->run_length = length;
      cursor->run_last_index = -1;
      cursor->run_last_class = -1;
    }
    int c = next_in_run(cursor, fold);
    if (c > 0) return c;
    finish_run(cursor, fold);
  }
}
