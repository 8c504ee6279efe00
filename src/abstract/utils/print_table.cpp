/*
 * Collects cells row by row and writes them as left-aligned columns. Nothing is written until the
 * table is rendered, because a column's width depends on all its rows. The current indentation is
 * the sum of a stack of steps, stored with each row. Rendering empties rows and stack, so the same
 * object can then take a new table.
 */
#include "abstract/utils/print_table.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace {
// Indentation and padding are written from this one run; longer runs are
// cut to its length.
constexpr char SPACES[] =
    "                                                                                                    "
    "                                                                                                   ";
constexpr int MAX_SPACES = sizeof(SPACES) - 1;
static_assert(MAX_SPACES == 199);
const char* ELLIPSIS = "...";

// The cell's text up to its first zero byte.
size_t visible_length(const std::string& cell) { return std::strlen(cell.c_str()); }
}  // namespace

PrintTable& PrintTable::indent(int n) {
  indents.push_back(n);
  // A row without cells takes the new indentation; once it has a cell it keeps the one it has.
  if (!rows.empty() && rows.back().cells.empty()) rows.back().indent = get_current_indent();
  return *this;
}

PrintTable& PrintTable::dedent() {
  if (!indents.empty()) indents.pop_back();
  if (!rows.empty() && rows.back().cells.empty()) rows.back().indent = get_current_indent();
  return *this;
}

int PrintTable::get_current_indent() const { return std::accumulate(indents.begin(), indents.end(), 0); }

PrintTable& PrintTable::end_row() {
  // A row is ended by opening the next, so a last end_row leaves an empty row, which prints as an
  // empty line.
  rows.push_back({get_current_indent(), {}});
  return *this;
}

PrintTable& PrintTable::col(ConstArray<char> text, uint64_t max_width) {
  if (rows.empty()) end_row();
  std::string cell;
  if (max_width != 0 && text.size > max_width) {
    // Keep the head and the tail; the middle says least about a long name
    // or path. A width of 1 would ask for a negative head: keep "..." only.
    uint64_t half = max_width / 2;
    // A width of 10 gives half 5, head 4 and tail 3, with the dots 10 bytes. A width of 9 gives 3
    // + 3 + 2 = 8.
    uint64_t head = half >= 1 ? half - 1 : 0;
    uint64_t tail = half >= 2 ? half - 2 : 0;
    cell.assign(text.data, head);
    cell += ELLIPSIS;
    cell.append(text.data + text.size - tail, tail);
  } else {
    cell.assign(text.data, text.size);
  }
  rows.back().cells.push_back(std::move(cell));
  return *this;
}

PrintTable& PrintTable::col(const char* text) { return col(str(text), 0); }

PrintTable& PrintTable::col(int64_t number) {
  int n = std::snprintf(scratch, sizeof(scratch), "%" PRId64, number);
  // The cell gets its own copy, so scratch is free for the next number.
  return col({static_cast<uint64_t>(n), scratch}, 0);
}

template <typename Sink>
void PrintTable::render(Sink&& write) {
  std::vector<size_t> widths;
  for (const Row& row : rows) {
    if (row.cells.size() > widths.size()) widths.resize(row.cells.size(), 0);
    for (size_t k = 0; k < row.cells.size(); ++k) {
      // The first column's width includes the indentation, so the second column lines up across
      // rows indented differently.
      size_t width = visible_length(row.cells[k]) + (k == 0 ? row.indent : 0);
      if (width > widths[k]) widths[k] = width;
    }
  }
  auto spaces = [&](size_t n) { write(SPACES, n > size_t(MAX_SPACES) ? MAX_SPACES : n); };
  for (const Row& row : rows) {
    for (size_t k = 0; k < row.cells.size(); ++k) {
      if (k == 0) {
        spaces(row.indent);
      } else {
        write(" ", 1);
      }
      size_t length = visible_length(row.cells[k]);
      write(row.cells[k].c_str(), length);
      // The last cell of a row is not padded, which avoids trailing spaces.
      if (k + 1 < row.cells.size()) {
        size_t used = length + (k == 0 ? row.indent : 0);
        // Cannot go below zero: widths[k] is the maximum of this same sum over the rows.
        spaces(widths[k] - used);
      }
    }
    write("\n", 1);
  }
  rows.clear();
  indents.clear();
}

PrintTable& PrintTable::to_buffer(DynamicArray<char>& out) {
  render([&](const char* text, size_t n) { out.append({n, text}); });
  return *this;
}

ConstArray<char> PrintTable::to_string(Allocator* allocator) {
  DynamicArray<char> out(allocator);
  to_buffer(out);
  // The terminating zero is stored but left out of the returned size.
  out.push_back(0);
  return {out.size - 1, out.data};
}

void PrintTable::print() {
  render([](const char* text, size_t n) { std::fwrite(text, 1, n, stdout); });
}
