/*
 * Checks how PrintTable lays out rows of cells as text, through its string, buffer and stdout
 * outputs. Cells are queued with col and end_row, and rendering computes the column widths over
 * all queued rows, then empties the table. That is why one table object can be filled and rendered
 * several times within a test.
 */
#include "abstract/utils/print_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies the text into a std::string because the allocator that backs it ends with this function.
// The zero byte is expected just past size and is not counted in it.
std::string render(PrintTable& table) {
  AllocatorFixed<4096> a;
  ConstArray<char> text = table.to_string(&a);
  EXPECT_EQ(text.data[text.size], '\0');
  return std::string(text.data, text.size);
}

TEST(PrintTable, ColumnsAlignAndLastCellsStayUnpadded) {
  PrintTable t;
  t.col("abc").col("d").end_row();
  t.col("a").col("longer").col(int64_t{-5});
  EXPECT_EQ(render(t), "abc d\na   longer -5\n");
  // The table is empty afterwards.
  EXPECT_EQ(render(t), "");
}

TEST(PrintTable, IndentationCountsTowardsColumnZero) {
  PrintTable t;
  t.col("top").col("x").end_row();
  t.indent(2);
  t.col("in").col("y").end_row();
  t.indent(3);
  t.col("deeper").col("z").end_row();
  t.dedent().dedent();
  t.col("back").col("w").end_row();
  EXPECT_EQ(t.get_current_indent(), 0);
  EXPECT_EQ(render(t),
            "top         x\n"
            "  in        y\n"
            "     deeper z\n"
            "back        w\n"
            "\n");  // the final end_row gives an empty line

  // Indentation is capped: 250 requested columns give 199 spaces.
  t.indent(250);
  t.col("far");
  EXPECT_EQ(render(t), std::string(199, ' ') + "far\n");
}

TEST(PrintTable, LongCellsLoseTheirMiddle) {
  const std::string text = "0123456789abcdefghij";  // 20 bytes
  struct Case {
    uint64_t width;
    std::string cell;
  };
  // The three dots count towards the width. Width 10 keeps 4 bytes in front and 3 behind; 11 gives
  // the same 10 bytes, and 12 keeps 5 and 4. Width 0 means no limit, and below 3 the dots alone
  // remain.
  const Case cases[] = {
      {10, "0123...hij"}, {11, "0123...hij"}, {12, "01234...ghij"}, {0, text}, {20, text}, {3, "..."}, {2, "..."},
  };
  for (const Case& c : cases) {
    PrintTable t;
    t.col(str(text), c.width);
    EXPECT_EQ(render(t), c.cell + "\n") << c.width;
  }
}

TEST(PrintTable, BufferAndStandardOutput) {
  PrintTable t;
  t.col("a").col("b");
  AllocatorFixed<256> a;
  DynamicArray<char> out(&a);
  out.append(str(">"));
  t.to_buffer(out);
  EXPECT_EQ(std::string(out.data, out.size), ">a b\n");

  t.col("x").end_row().col("yy").col("z");
  testing::internal::CaptureStdout();
  t.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "x\nyy z\n");
}

}  // namespace
