// PrintTable: text laid out in aligned columns for the command line, the
// model's dumps and the profiler summary.
//
// Rows are built cell by cell with chained calls:
//   table.col("name").col(size).end_row();
// Rendering computes one width per column over the whole table, writes every
// row left-aligned (the last cell of a row unpadded, so lines carry no
// trailing spaces) and empties the table, which can then be filled again.
// A row's indentation counts towards the width of column 0.
//
// Thread safety: a table belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abstract/base/dynamic_array.h"

class PrintTable {
 public:
  struct Row {
    int indent;
    std::vector<std::string> cells;
  };

  PrintTable() = default;
  PrintTable(const PrintTable&) = delete;
  PrintTable& operator=(const PrintTable&) = delete;

  // Pushes an indentation step. When the last row has no cells yet, it
  // takes the new indentation.
  PrintTable& indent(int n);
  // Pops the last step, with the same effect on an empty last row.
  PrintTable& dedent();
  int get_current_indent() const;
  // Starts a new empty row at the current indentation.
  PrintTable& end_row();

  // Appends a cell to the last row (starting one when there is none). With
  // max_width > 0 a longer text keeps its head and tail around "...".
  PrintTable& col(ConstArray<char> text, uint64_t max_width);
  PrintTable& col(const char* text);
  PrintTable& col(int64_t number);

  // Appends the rendered table, then empties the table.
  PrintTable& to_buffer(DynamicArray<char>& out);
  // The rendered table in the allocator, zero-terminated (the count
  // excludes the zero); empties the table.
  ConstArray<char> to_string(Allocator* allocator);
  // Writes the rendered table to standard output; empties the table.
  void print();

  std::vector<Row> rows;
  std::vector<int> indents;
  char scratch[1024];

 private:
  template <typename Sink>
  void render(Sink&& write);
};
