// The display block: text laid out in lines of 16 characters for the terminal's screen.
#include "libnorvik/tcpx/tcpx_message.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr char kFs = 0x1C;  // paragraph separator of the display text
constexpr int kDefaultLines = 4;
constexpr std::size_t kWidth = KD_TCPX_DISPLAY_WIDTH;

// Words of a text, split at spaces.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

// Fills lines of at most 16 characters word by word. A word longer than a line fails, unless
// `cut`, which breaks it at the line's end.
bool wrap(std::string_view text, bool cut, std::vector<std::string>& lines) {
  std::string line;
  for (std::string_view word : words_of(text)) {
    if (word.size() > kWidth) {
      if (!cut) return false;
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      for (; word.size() > kWidth; word.remove_prefix(kWidth)) lines.emplace_back(word.substr(0, kWidth));
    }
    if (line.empty()) {
      line = word;
    } else if (line.size() + 1 + word.size() <= kWidth) {
      line += ' ';
      line += word;
    } else {
      lines.push_back(std::move(line));
      line = word;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return true;
}

// Paragraph by paragraph; false when one does not fit in the lines that remain.
bool lay_out_paragraphs(std::string_view text, std::size_t count, std::vector<std::string>& lines) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = std::min(text.find(kFs, pos), text.size());
    std::vector<std::string> paragraph;
    if (!wrap(text.substr(pos, end - pos), false, paragraph)) return false;
    if (paragraph.empty()) paragraph.emplace_back();  // an empty paragraph is a blank line
    if (lines.size() + paragraph.size() > count) return false;
    lines.insert(lines.end(), paragraph.begin(), paragraph.end());
    if (end == text.size()) return true;
    pos = end + 1;
  }
}

}  // namespace

void KD_tcpx_add_display_message(base::Buffer& buf, std::string_view text, int lines) {
  KD_tcpx_add_display_message_sep(buf, text, lines, std::nullopt);
}

void KD_tcpx_add_display_message_sep(base::Buffer& buf, std::string_view text, int lines,
                                     std::optional<std::uint8_t> separator) {
  const std::size_t count = lines < 1 || lines > kDefaultLines ? kDefaultLines : static_cast<std::size_t>(lines);
  std::vector<std::string> laid;
  if (!lay_out_paragraphs(text, count, laid)) {
    // Too much for the paragraphs: the whole text as one, cut where the lines end.
    std::string flat(text);
    std::replace(flat.begin(), flat.end(), kFs, ' ');
    laid.clear();
    wrap(flat, true, laid);
    if (laid.size() > count) laid.resize(count);
  }
  laid.resize(count);
  for (const std::string& line : laid) {
    buf.add_str_just(line, kWidth, base::Justify::center, ' ');
    if (separator) buf.push_back(*separator);
  }
}
