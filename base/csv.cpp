/*
 * Parses CSV text into an optional header row plus data rows, and writes them back. A Reader walks
 * the text cell by cell and counts lines, so parse can report where a bad row began. Unquoted
 * cells end at the next comma or line end, while quoted cells allow doubled quotes and embedded
 * line ends. parse resets the Csv first and again on failure, so a failed parse leaves it empty.
 * The writers quote a cell only when it needs quoting.
 */
#include "base/csv.h"

#include "base/text.h"

namespace base {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// All-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Reads rows one at a time from the text.
class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  std::size_t line() const { return line_; }

  // Reads the row at the current position. Returns false with the reason on bad quoting.
  bool next(Csv::Row& row, std::string& error) {
    row.clear();
    std::string cell;
    for (;;) {
      cell.clear();
      if (pos_ < text_.size() && text_[pos_] == '"') {
        if (!quoted(cell, error)) return false;
      } else {
        // Unquoted cells keep their spaces and any quote characters inside them.
        std::size_t end = text_.find_first_of(",\r\n", pos_);
        if (end == std::string_view::npos) end = text_.size();
        cell.assign(text_.substr(pos_, end - pos_));
        pos_ = end;
      }
      row.push_back(std::move(cell));
      // Text that ends without a line end closes the row. After a final comma the loop runs once
      // more and adds an empty cell, so "a," gives "a" and "".
      if (pos_ >= text_.size()) return true;
      char c = text_[pos_++];
      if (c == ',') continue;
      // A blank line gives a row with one empty cell.
      end_of_line(c);
      return true;
    }
  }

private:
  // A quoted cell: up to the closing quote, "" standing for one quote; line ends inside are
  // part of the cell.
  bool quoted(std::string& cell, std::string& error) {
    // Skips the opening quote.
    ++pos_;
    for (;;) {
      std::size_t q = text_.find('"', pos_);
      if (q == std::string_view::npos) {
        error = "missing closing quote";
        return false;
      }
      std::string_view part = text_.substr(pos_, q - pos_);
      // Counts line feeds inside the cell, so later rows report the right line.
      for (char c : part) line_ += c == '\n' ? 1 : 0;
      cell.append(part);
      pos_ = q + 1;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        cell += '"';
        ++pos_;
        continue;
      }
      break;
    }
    if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\r' && text_[pos_] != '\n') {
      error = "unexpected text after closing quote";
      return false;
    }
    return true;
  }

  // CR LF counts as one line end, and a lone CR or LF also ends a line.
  void end_of_line(char c) {
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    ++line_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

void append_cell(std::string& out, std::string_view cell, bool force_quotes) {
  if (!force_quotes && cell.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string CsvError::message() const {
  if (line == 0) return text;
  return "line " + std::to_string(line) + ": " + text;
}

// max_bytes 0 means no limit.
bool Csv::parse(std::string_view text, CsvError* error, const CsvOptions& options) {
  header_.clear();
  rows_.clear();
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    if (error) *error = {0, "CSV text is larger than " + std::to_string(options.max_bytes) + " bytes"};
    return false;
  }
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  Reader reader(text);
  Row row;
  std::string why;
  bool first = true;
  while (!reader.done()) {
    // The line is taken before reading, so an error inside a multi-line quoted cell names the line
    // where the row starts.
    std::size_t line = reader.line();
    if (!reader.next(row, why)) {
      header_.clear();
      rows_.clear();
      if (error) *error = {line, why};
      return false;
    }
    if (first && options.header) {
      header_ = std::move(row);
    } else {
      rows_.push_back(std::move(row));
    }
    first = false;
    // Resets the moved-from row to a known empty state before reuse.
    row = Row{};
  }
  return true;
}

// Quotes only the cells that need it and adds no line end.
std::string Csv::format_row(const Row& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    append_cell(out, row[i], false);
  }
  return out;
}

// Wipes every cell's text before dropping the rows.
void Csv::wipe() {
  for (std::string& cell : header_) secure_wipe(cell);
  for (Row& row : rows_) {
    for (std::string& cell : row) secure_wipe(cell);
  }
  header_.clear();
  rows_.clear();
}

// Every row ends in CR LF, and the header is written only when it is non-empty.
std::string Csv::to_text() const {
  std::string out;
  bool first = true;
  auto add = [&](const Row& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      // A text that begins with a byte order mark loses it on reading, so a first cell that
      // begins with one is quoted.
      append_cell(out, row[i], first && i == 0 && row[i].starts_with(kBom));
    }
    out += "\r\n";
    first = false;
  };
  if (!header_.empty()) add(header_);
  for (const auto& row : rows_) add(row);
  return out;
}

// An exact match wins. Otherwise names are compared with iequals after trimming spaces and tabs.
// With duplicate names, the first matching column is returned.
std::optional<std::size_t> Csv::column(std::string_view name) const {
  for (std::size_t i = 0; i < header_.size(); ++i) {
    if (header_[i] == name) return i;
  }
  for (std::size_t i = 0; i < header_.size(); ++i) {
    if (iequals(trim(header_[i]), trim(name))) return i;
  }
  return std::nullopt;
}

// An index past the end returns a shared empty row instead of failing.
const Csv::Row& Csv::row(std::size_t index) const {
  static const Row kNoRow;
  return index < rows_.size() ? rows_[index] : kNoRow;
}

// Out-of-range cells read as empty, and the view lasts only until the Csv is changed.
std::string_view Csv::cell(std::size_t row, std::size_t column) const {
  if (row >= rows_.size() || column >= rows_[row].size()) return {};
  return rows_[row][column];
}

std::string_view Csv::cell(std::size_t row, std::string_view column) const {
  auto col = this->column(column);
  return col ? cell(row, *col) : std::string_view{};
}

}  // namespace base
