// BER-TLV as the card and the chip commands carry it, over raw bytes: the simulator's own small
// codec, so that what it sends does not depend on the library the driver uses.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xpisim {

// Tag bytes and value bytes, in the order they came.
using TlvItems = std::vector<std::pair<std::string, std::string>>;

// The items of `bytes`, up to the first that does not parse.
TlvItems tlv_parse(std::string_view bytes);
std::string tlv_encode(const TlvItems& items);
// Replaces the value of `tag`, or adds the tag at the end.
void tlv_set(TlvItems& items, std::string_view tag, std::string_view value);
// The tags one after the other in `list` (a tag list without values).
std::vector<std::string> tlv_tags(std::string_view list);

}  // namespace xpisim
