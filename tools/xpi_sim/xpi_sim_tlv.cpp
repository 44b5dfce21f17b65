/*
 * Parses and writes BER-TLV items over raw bytes, and splits tag lists that carry no values.
 * tlv_parse and tlv_tags both rely on tag_length to find where each tag ends. tlv_encode writes
 * the short length form or the 0x81 and 0x82 long forms, which are the only long forms tlv_parse
 * accepts. tlv_set edits an item list in place before it is encoded again.
 */
#include "xpi_sim_tlv.h"

#include <algorithm>

namespace xpisim {

namespace {

std::uint8_t at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The length of the tag at the front, or 0 when it runs out.
std::size_t tag_length(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t n = 1;
  // If the low five bits are all set, more tag bytes follow: each byte with 0x80 set continues the
  // tag, and the first byte without it ends it. For example, 9F 02 stops the loop at n=1 and then
  // counts 02, so n=2.
  if ((at(s, 0) & 0x1F) == 0x1F) {
    while (n < s.size() && (at(s, n) & 0x80) != 0) ++n;
    ++n;
  }
  // If the continuation bytes run to the end of the input, n passes the size and the tag counts as
  // incomplete.
  return n <= s.size() ? n : 0;
}

}  // namespace

TlvItems tlv_parse(std::string_view s) {
  TlvItems items;
  while (!s.empty()) {
    const std::size_t t = tag_length(s);
    // t equal to the size means there is no byte left for the length.
    if (t == 0 || t >= s.size()) break;
    std::size_t pos = t;
    std::size_t length = at(s, pos++);
    if (length & 0x80) {
      const std::size_t bytes = length & 0x7F;
      if (bytes > 2 || pos + bytes > s.size()) break;
      length = 0;
      // For example, 82 01 00 gives length 0x0100 = 256.
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | at(s, pos++);
    }
    // A truncated value ends the parse, but the items already read are kept.
    if (pos + length > s.size()) break;
    items.emplace_back(s.substr(0, t), s.substr(pos, length));
    s.remove_prefix(pos + length);
  }
  return items;
}

std::string tlv_encode(const TlvItems& items) {
  std::string out;
  for (const auto& [tag, value] : items) {
    out += tag;
    const std::size_t n = value.size();
    if (n < 0x80) {
      out += static_cast<char>(n);
    } else if (n < 0x100) {
      out += '\x81';
      out += static_cast<char>(n);
    } else {
      out += '\x82';
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n & 0xFF);
    }
    out += value;
  }
  return out;
}

void tlv_set(TlvItems& items, std::string_view tag, std::string_view value) {
  // Only the first item with this tag is replaced; any later duplicates stay unchanged.
  const auto it = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == tag; });
  if (it != items.end()) {
    it->second = value;
  } else {
    items.emplace_back(tag, value);
  }
}

std::vector<std::string> tlv_tags(std::string_view list) {
  std::vector<std::string> tags;
  while (!list.empty()) {
    const std::size_t t = tag_length(list);
    if (t == 0) break;
    tags.emplace_back(list.substr(0, t));
    list.remove_prefix(t);
  }
  return tags;
}

}  // namespace xpisim
