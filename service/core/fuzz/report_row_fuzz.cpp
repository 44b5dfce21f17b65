// Rows of arbitrary cells written by the report-row writer must read back, through base's CSV
// reader, as the same cells.
//
// Input: cells end at 0x00, rows at 0x01 (which ends its last cell too). A cell starting with
// 0x02 is an integer of the (up to 8, little-endian) bytes after it; a cell of 0x03 alone is an
// empty cell; any other cell is text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv.h"
#include "service/core/device_lists.h"

namespace {

struct Cell {
  v_report_cell_t cell;
  std::string expected;  // as the reader should give it back
};

Cell decode(std::string_view raw) {
  if (raw == "\x03") return {std::monostate{}, ""};
  if (!raw.empty() && raw.front() == '\x02') {
    std::uint64_t bits = 0;
    for (std::size_t i = 1; i < raw.size() && i <= 8; ++i) {
      bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(raw[i])) << (8 * (i - 1));
    }
    const auto value = static_cast<std::int64_t>(bits);
    return {value, std::to_string(value)};
  }
  return {raw, std::string(raw)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::vector<Cell>> rows;
  std::vector<Cell> row;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    const bool end = i == input.size();
    if (!end && input[i] != '\0' && input[i] != '\x01') continue;
    if (!end || start < i || !row.empty()) row.push_back(decode(input.substr(start, i - start)));
    if (end || input[i] == '\x01') {
      if (!row.empty()) rows.push_back(std::move(row));
      row.clear();
    }
    start = i + 1;
  }

  // A header first, as every list has.
  std::string text;
  const v_report_cell_t header[] = {std::string_view("name"), std::string_view("value")};
  v_report_write_row_quoted(text, '"', header);
  for (const auto& r : rows) {
    std::vector<v_report_cell_t> cells;
    for (const Cell& c : r) cells.push_back(c.cell);
    v_report_write_row_quoted(text, '"', cells);
  }

  base::Csv csv;
  if (!csv.parse(text)) std::abort();
  if (csv.header() != base::Csv::Row{"name", "value"} || csv.row_count() != rows.size()) std::abort();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const base::Csv::Row& got = csv.row(r);
    if (got.size() != rows[r].size()) std::abort();
    for (std::size_t c = 0; c < got.size(); ++c) {
      if (got[c] != rows[r][c].expected) std::abort();
    }
  }
  return 0;
}
