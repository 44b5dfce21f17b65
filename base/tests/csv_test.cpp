/*
 * Tests base::Csv. parse splits text into a header and data rows, accepting CRLF, LF or CR line
 * endings, quoted cells with doubled quotes and line breaks inside, a leading byte order mark, and
 * rows of any length. to_text writes text that parses back to the same cells. A failed parse gives
 * a line and a message and leaves the object empty.
 */
#include "base/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base::Csv;
using base::CsvError;
using Rows = std::vector<Csv::Row>;

// Copies each data row by index, in order.
Rows all_rows(const Csv& csv) {
  Rows out;
  for (std::size_t i = 0; i < csv.row_count(); ++i) out.push_back(csv.row(i));
  return out;
}

// Also shown: a blank line is a row with one empty cell, a last line without an ending is still a
// row, spaces are kept, a quote inside an unquoted cell is kept as is, and empty text gives no
// header.
TEST(Csv, ReadsRows) {
  const struct {
    const char* text;
    Csv::Row header;
    Rows rows;
  } cases[] = {
      {"a,b\r\n1,2\r\n", {"a", "b"}, {{"1", "2"}}},
      {"a,b\n1,2\n3,4", {"a", "b"}, {{"1", "2"}, {"3", "4"}}},
      {"a,b\r1,2\r", {"a", "b"}, {{"1", "2"}}},
      {"a\r\n\"x,y\"\r\n", {"a"}, {{"x,y"}}},
      {"a\r\n\"say \"\"hi\"\"\"\r\n", {"a"}, {{"say \"hi\""}}},
      {"a\r\n\"line1\r\nline2\nline3\"\r\n", {"a"}, {{"line1\r\nline2\nline3"}}},
      {"a,b,c\r\n,,\r\n", {"a", "b", "c"}, {{"", "", ""}}},
      {"a,b\r\n1,\"\"\r\n", {"a", "b"}, {{"1", ""}}},
      {"a\r\n\r\nx\r\n", {"a"}, {{""}, {"x"}}},
      {"a,b\r\n1\r\n1,2,3\r\n", {"a", "b"}, {{"1"}, {"1", "2", "3"}}},
      {"a\r\nx\"y\r\n", {"a"}, {{"x\"y"}}},
      {"\xEF\xBB\xBFname\r\nx\r\n", {"name"}, {{"x"}}},
      {" a , b \r\n 1 , 2 \r\n", {" a ", " b "}, {{" 1 ", " 2 "}}},
      {"", {}, {}},
      {"a,b\r\n", {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Csv csv;
    CsvError err;
    ASSERT_TRUE(csv.parse(c.text, &err)) << err.message();
    EXPECT_EQ(csv.header(), c.header);
    EXPECT_EQ(all_rows(csv), c.rows);
  }
}

TEST(Csv, ParseErrors) {
  const struct {
    const char* text;
    std::size_t line;
    const char* error;
  } cases[] = {
      {"a\r\n\"open\r\n", 2, "missing closing quote"},
      {"a\r\n\"x\"y\r\n", 2, "unexpected text after closing quote"},
      {"a\r\n\"multi\nline\",1\r\n\"x\"y\r\n", 4, "unexpected text after closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Csv csv;
    CsvError err;
    EXPECT_FALSE(csv.parse(c.text, &err));
    EXPECT_EQ(err.line, c.line);
    EXPECT_EQ(err.text, c.error);
    EXPECT_EQ(csv.row_count(), 0u);
    EXPECT_TRUE(csv.header().empty());
  }
}

TEST(Csv, SizeCap) {
  const std::size_t cap = 4 * 1024 * 1024;
  std::string text = "name\r\n";
  text.append(cap - text.size(), 'x');
  Csv csv;
  CsvError err;
  EXPECT_TRUE(csv.parse(text, &err, {.max_bytes = cap}));
  text += 'x';
  EXPECT_FALSE(csv.parse(text, &err, {.max_bytes = cap}));
  EXPECT_EQ(err.line, 0u);
  EXPECT_EQ(err.text, "CSV text is larger than 4194304 bytes");
}

// cell looks a column up by name: an exact match first, else a match ignoring case and surrounding
// blanks. A missing column, a missing row or a short row all give "". column gives the index, or
// an empty optional.
TEST(Csv, CellsByColumnName) {
  Csv csv;
  ASSERT_TRUE(csv.parse("name,Action , amount\r\nSale 1,sale,1.00\r\nshort\r\n"));
  EXPECT_EQ(csv.cell(0, "name"), "Sale 1");
  EXPECT_EQ(csv.cell(0, "action"), "sale") << "case and blanks of the header are ignored";
  EXPECT_EQ(csv.cell(0, "amount"), "1.00");
  EXPECT_EQ(csv.cell(0, "v_action"), "") << "a missing column reads as empty";
  EXPECT_EQ(csv.cell(1, "amount"), "") << "a short row reads as empty";
  EXPECT_EQ(csv.cell(7, "name"), "") << "a missing row reads as empty";
  EXPECT_EQ(csv.column("amount"), 2u);
  EXPECT_FALSE(csv.column("outcome"));

  Csv both;
  ASSERT_TRUE(both.parse("Name,name\r\nA,B\r\n"));
  // "name" matches the second header exactly. "NAME" has no exact match, so it falls to the first
  // header that matches ignoring case.
  EXPECT_EQ(both.cell(0, "name"), "B") << "an exact header match comes first";
  EXPECT_EQ(both.cell(0, "NAME"), "A");
}

// Cells holding commas, quotes, CR, LF or leading spaces are quoted as needed, so parse returns
// them unchanged. Writing the parsed result again gives the same text, with each row ending in
// CRLF.
TEST(Csv, NastyCellsRoundTrip) {
  const Csv::Row nasty = {"", "plain", "a,b", "\"", "say \"hi\"", "cr\rin", "lf\nin", "crlf\r\nin",
                          ",\"\r\n", " spaced ", "trailing,", "\"quoted\""};
  Csv csv({"h1", "h,2", "h\"3"});
  csv.add_row(nasty);
  csv.add_row({""});
  csv.add_row({"last"});
  std::string text = csv.to_text();
  EXPECT_TRUE(text.ends_with("\r\nlast\r\n"));

  Csv back;
  CsvError err;
  ASSERT_TRUE(back.parse(text, &err)) << err.message();
  EXPECT_EQ(back.header(), csv.header());
  EXPECT_EQ(all_rows(back), (Rows{nasty, {""}, {"last"}}));
  EXPECT_EQ(back.to_text(), text);

  // A first cell that begins with a byte order mark must not be taken for the file's mark.
  Csv bom({"\xEF\xBB\xBFname", "x"});
  Csv bom_back;
  ASSERT_TRUE(bom_back.parse(bom.to_text()));
  EXPECT_EQ(bom_back.header(), bom.header());
}

TEST(Csv, WithoutHeader) {
  Csv csv;
  // With header false the first line is data, and cells are reached by column number.
  ASSERT_TRUE(csv.parse("1,2\r\n3,4\r\n", nullptr, {.header = false}));
  EXPECT_TRUE(csv.header().empty());
  EXPECT_EQ(all_rows(csv), (Rows{{"1", "2"}, {"3", "4"}}));
  EXPECT_EQ(csv.cell(1, 1), "4");
  // Only the cell containing a comma is quoted.
  EXPECT_EQ(Csv::format_row({"a", "b,c"}), "a,\"b,c\"");
}

}  // namespace
