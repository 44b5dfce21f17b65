// CSV documents: ',' between cells, '"' around cells that hold ',', '"', CR or LF (a '"'
// inside is written twice), rows ending in CRLF (LF and a lone CR are accepted too).
//
// The first row is the header and names the columns. A cell is found by row and column
// name; a column the file lacks, or a row shorter than the header, reads as empty text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct CsvError {
  std::size_t line = 0;  // 1-based line where the bad row starts; 0 for a size refusal
  std::string text;

  // "line 3: missing closing quote", or the text alone.
  std::string message() const;
};

struct CsvOptions {
  // The first row names the columns. Without it every row is a data row.
  bool header = true;
  // Refuse larger input (the tester refuses plans over 4 MiB); 0 means no limit.
  std::size_t max_bytes = 0;
};

class Csv {
public:
  using Row = std::vector<std::string>;

  Csv() = default;
  explicit Csv(Row header) : header_(std::move(header)) {}

  // Replaces the content with the parsed text; on failure the document is left empty.
  bool parse(std::string_view text, CsvError* error = nullptr, const CsvOptions& options = {});
  // The document as CSV text: header first (when there is one), every row ended by CRLF.
  std::string to_text() const;

  const Row& header() const { return header_; }
  // Position of the column: the first header cell equal to `name`, else the first that
  // equals it ignoring ASCII case and surrounding blanks.
  std::optional<std::size_t> column(std::string_view name) const;

  std::size_t row_count() const { return rows_.size(); }
  // An empty row past the end.
  const Row& row(std::size_t index) const;
  // Empty text for a missing row, column or cell.
  std::string_view cell(std::size_t row, std::size_t column) const;
  std::string_view cell(std::size_t row, std::string_view column) const;

  void add_row(Row row) { rows_.push_back(std::move(row)); }
  // Overwrites every cell (header too) before emptying the document, for text that held secrets.
  void wipe();

  // One row as CSV text, without the row end.
  static std::string format_row(const Row& row);

private:
  Row header_;
  std::vector<Row> rows_;
};

}  // namespace base
