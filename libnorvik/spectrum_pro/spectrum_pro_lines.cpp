// The PIN pad's four display lines of 20 characters, as the display flows read them from the
// keys 30 to 33.

#include "base/money.h"
#include "libnorvik/idtech/idtech_messenger.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <limits>
#include <string>

namespace {

constexpr std::size_t kWidth = KD_SP_LINE_WIDTH;

// The first `width` bytes of a word, backed off to the start of a UTF-8 sequence so that no
// character is split (a word of continuation bytes only is cut where it is).
std::size_t cut_at(std::string_view word, std::size_t width) {
  std::size_t cut = width;
  while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
  return cut == 0 ? width : cut;
}

void store_lines(KD_dev_t* dev, const std::vector<std::string>& lines, std::size_t first) {
  for (std::size_t i = 0; i < lines.size(); ++i) dev->store.set_text(KD_SP_KEY_LINE1 + first + i, lines[i]);
}

void remove_lines_from(KD_dev_t* dev, std::size_t first) {
  for (std::size_t i = first; i < KD_SP_LINES; ++i) dev->store.remove(KD_SP_KEY_LINE1 + i);
}

}  // namespace

std::vector<std::string> KD_spectrum_pro_wrap(std::string_view text, std::size_t max_lines, bool truncate) {
  std::vector<std::string> lines;
  std::string line;
  auto flush = [&] {
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    if (word.size() > kWidth) {
      if (!truncate) return {};
      flush();
      while (word.size() > kWidth) {
        const std::size_t cut = cut_at(word, kWidth);
        lines.emplace_back(word.substr(0, cut));
        word.remove_prefix(cut);
      }
    }
    if (!line.empty() && line.size() + 1 + word.size() > kWidth) flush();
    if (!line.empty()) line += ' ';
    line += word;
  }
  flush();
  if (lines.size() > max_lines) {
    if (!truncate) return {};
    lines.resize(max_lines);
  }
  return lines;
}

std::size_t KD_spectrum_pro_set_display_lines(KD_dev_t* dev, std::string_view text, bool truncate) {
  const auto lines = KD_spectrum_pro_wrap(text, KD_SP_LINES, truncate);
  store_lines(dev, lines, 0);
  remove_lines_from(dev, lines.size());
  return lines.size();
}

std::size_t KD_spectrum_pro_display_trantype_amount(KD_dev_t* dev) {
  std::string text;
  const auto type = dev->store.get_uint(KD_SP_KEY_TRANTYPE).value_or(0);
  if (type != 0) {
    text += KD_trantype_to_str(dev->current_lang, static_cast<KD_trantype_t>(type));
    text += ' ';
  }
  const auto amount = dev->store.get_uint(KD_SP_KEY_AMOUNT).value_or(0);
  // An amount beyond what money text holds is left out rather than shown wrong.
  if (amount != 0 && amount <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    text += '$';
    text += base::cents_to_money(static_cast<std::int64_t>(amount));
  }
  return KD_spectrum_pro_set_display_lines(dev, text, false);
}

bool KD_spectrum_pro_set_insert_prompt_lines(KD_dev_t* dev) {
  const std::size_t used = KD_spectrum_pro_display_trantype_amount(dev);
  if (used == 0) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "Transaction info is empty or doesn't fit on screen");
    return false;
  }
  const std::string_view prompt = KD_msg_to_string_dev(dev, KD_MSG_INSERT_CARD).value_or("");
  const auto lines = KD_spectrum_pro_wrap(prompt, KD_SP_LINES - used, false);
  if (lines.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "MSG_CARD_I (\"%.*s\") is empty or doesn't fit on screen",
                        static_cast<int>(prompt.size()), prompt.data());
    return false;
  }
  // A blank line between the two parts when there is room for one.
  const std::size_t first = used + lines.size() < KD_SP_LINES ? used + 1 : used;
  remove_lines_from(dev, used);
  store_lines(dev, lines, first);
  return true;
}

bool KD_spectrum_pro_set_message_lines(KD_dev_t* dev, KD_msg_t id, const char* name) {
  const std::string_view text = KD_msg_to_string_dev(dev, id).value_or("");
  if (KD_spectrum_pro_set_display_lines(dev, text, false) == 0) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "%s (\"%.*s\") is empty or doesn't fit on screen", name,
                        static_cast<int>(text.size()), text.data());
    return false;
  }
  return true;
}
