// Box-drawn tables: the drawing of rules and rows, column widths in display columns up to the
// limit, wrapping of long cells onto further lines of their row (wide characters never split),
// and the table output's header, index header and empty results.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "console_test_values.h"
#include "oskel/tl/console/painted.h"
#include "oskel/tl/console/table.h"
#include "oskel/tl/console/table_output.h"

namespace oskel::tl {
namespace {

using testing::JsonValues;

#define ESC "\x1b"
#define C200 ESC "[38;5;0200m"
#define C217 ESC "[38;5;0217m"
#define RESET ESC "[0m"

std::vector<Painted> plain_cells(std::initializer_list<std::string> texts) {
  std::vector<Painted> cells;
  for (const std::string& t : texts) cells.push_back(Painted::plain(t));
  return cells;
}

std::string drawn(const Table& table) {
  std::string out;
  table.fmt(out);
  return out;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ConsoleTable, DrawsTheTwoColumnExample) {
  Table table(100);
  ASSERT_TRUE(table.push_row(plain_cells({"a", "b"})));
  ASSERT_TRUE(table.push_row(plain_cells({"1", "\"x\""})));
  EXPECT_EQ(drawn(table),
            "┌───┬─────┐\n"
            "│ a │ b   │\n"
            "├───┼─────┤\n"
            "│ 1 │ \"x\" │\n"
            "└───┴─────┘\n");
}

TEST(ConsoleTable, TheTableOutputPaintsValuesAndEndsWithAnEmptyLine) {
  JsonValues json;
  std::ostringstream out;
  TableOutput output(out);
  output.header(std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(output.row(json.row({"1", R"("x")"})));
  EXPECT_EQ(out.str(), "");  // nothing before finish
  output.finish();
  EXPECT_EQ(out.str(),
            "┌───┬─────┐\n"
            "│ a │ b   │\n"
            "├───┼─────┤\n"
            "│ " C200 "1" RESET " │ " C217 "\"x\"" RESET
            " │\n"
            "└───┴─────┘\n"
            "\n");
}

TEST(ConsoleTable, EmptyResults) {
  {
    // Known names, no rows: the header alone.
    std::ostringstream out;
    TableOutput output(out);
    output.header(std::vector<std::string>{"name", "v"});
    output.finish();
    EXPECT_EQ(out.str(),
              "┌──────┬───┐\n"
              "│ name │ v │\n"
              "└──────┴───┘\n"
              "\n");
  }
  {
    // No names and no rows: one line break.
    std::ostringstream out;
    TableOutput output(out);
    output.finish();
    EXPECT_EQ(out.str(), "\n");
  }
}

TEST(ConsoleTable, WithoutNamesTheHeaderHoldsColumnIndexesAndAbsentValuesAreEmptyCells) {
  JsonValues json;
  std::ostringstream out;
  TableOutput output(out);
  ASSERT_TRUE(output.row(json.row({"", "22"})));
  output.finish();
  EXPECT_EQ(out.str(),
            "┌───┬────┐\n"
            "│ 0 │ 1  │\n"
            "├───┼────┤\n"
            "│   │ " C200 "22" RESET
            " │\n"
            "└───┴────┘\n"
            "\n");
}

TEST(ConsoleTable, ALongCellWrapsOntoThreeLinesOfItsRow) {
  const std::string long_cell = repeat("a", 100) + repeat("b", 100) + repeat("c", 50);
  Table table(100);
  ASSERT_TRUE(table.push_row(plain_cells({"h", "k"})));
  ASSERT_TRUE(table.push_row(plain_cells({long_cell, "x"})));
  EXPECT_EQ(table.widths(), (std::vector<std::size_t>{100, 1}));
  const std::string rule100 = repeat("─", 100);
  EXPECT_EQ(drawn(table), "┌─" + rule100 + "─┬───┐\n" + "│ h" + repeat(" ", 99) + " │ k │\n" +
                              "├─" + rule100 + "─┼───┤\n" + "│ " + repeat("a", 100) + " │ x │\n" +
                              "│ " + repeat("b", 100) + " │   │\n" + "│ " + repeat("c", 50) +
                              repeat(" ", 50) + " │   │\n" + "└─" + rule100 + "─┴───┘\n");
}

TEST(ConsoleTable, PaintedCellsShowTheirColoursOnEveryLine) {
  Table table(2);
  ASSERT_TRUE(table.push_row({Painted::styled("abcde", style::kNumber)}));
  EXPECT_EQ(drawn(table),
            "┌────┐\n"
            "│ " C200 "ab" RESET
            " │\n"
            "│ " C200 "cd" RESET
            " │\n"
            "│ " C200 "e" RESET
            "  │\n"
            "└────┘\n");
}

TEST(ConsoleTable, WideCharactersNeverStraddleALineBreak) {
  Table table(5);
  // a b 中 文 字: widths 1 1 2 2 2, eight columns in all.
  ASSERT_TRUE(table.push_row(plain_cells({"ab中文字"})));
  EXPECT_EQ(table.widths(), (std::vector<std::size_t>{5}));
  EXPECT_EQ(drawn(table),
            "┌───────┐\n"
            "│ ab中  │\n"
            "│ 文字  │\n"
            "└───────┘\n");

  // The first character of a line always goes, even when it is wider than the column.
  Table narrow(1);
  ASSERT_TRUE(narrow.push_row(plain_cells({"中x"})));
  EXPECT_EQ(drawn(narrow),
            "┌───┐\n"
            "│ 中 │\n"
            "│ x │\n"
            "└───┘\n");
}

TEST(ConsoleTable, WidthsGrowAndNeverShrinkAndEmptyCellsCountNothing) {
  Table table(100);
  ASSERT_TRUE(table.push_row(plain_cells({"", "abc"})));
  EXPECT_EQ(table.widths(), (std::vector<std::size_t>{0, 3}));
  ASSERT_TRUE(table.push_row(plain_cells({"é中", "a"})));
  EXPECT_EQ(table.widths(), (std::vector<std::size_t>{3, 3}));
  ASSERT_TRUE(table.push_row(plain_cells({"", ""})));
  EXPECT_EQ(table.widths(), (std::vector<std::size_t>{3, 3}));
  // A carriage return and line feed count as one column when a cell is measured.
  Table crlf(100);
  ASSERT_TRUE(crlf.push_row(plain_cells({"a\r\nb"})));
  EXPECT_EQ(crlf.widths(), (std::vector<std::size_t>{3}));
}

TEST(ConsoleTable, ARowOfAnotherLengthIsAnErrorAndLeavesTheTable) {
  Table table(100);
  ASSERT_TRUE(table.push_row(plain_cells({"a", "b"})));
  auto pushed = table.push_row(plain_cells({"1", "2", "3"}));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "the length of the incoming row doesn't match the table");
  EXPECT_EQ(table.widths(), (std::vector<std::size_t>{1, 1}));

  // Through the output: column names that do not fit the rows end the run with that error.
  JsonValues json;
  std::ostringstream out;
  TableOutput output(out);
  output.header(std::vector<std::string>{"a", "b"});
  auto row = output.row(json.row({"1"}));
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(), "the length of the incoming row doesn't match the table");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace oskel::tl
