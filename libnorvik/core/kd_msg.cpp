#include "libnorvik/core/kd_msg.h"

#include "libnorvik/core/kd_msg_table.h"

#include <array>
#include <optional>
#include <cstddef>
#include <span>

namespace {

using norvik::KD_lang_table_static;
using norvik::MsgRow;

constexpr std::uint32_t kLastMsg = KD_MSG_SELECT;

// Row of each id (its position in the table), built at compile time: a look-up is one index,
// and a table that misses an id or holds one twice does not compile.
constexpr std::size_t kNoRow = std::size(KD_lang_table_static);
constexpr auto kById = [] {
  std::array<std::size_t, kLastMsg + 1> by_id{};
  by_id.fill(kNoRow);
  for (std::size_t i = 0; i < std::size(KD_lang_table_static); ++i) {
    const std::uint32_t id = KD_lang_table_static[i].id;
    if (id == 0 || id > kLastMsg || by_id[id] != kNoRow) throw "message id out of range or repeated";
    by_id[id] = i;
  }
  for (std::size_t id = 1; id <= kLastMsg; ++id) {
    if (by_id[id] == kNoRow) throw "message id without text";
  }
  return by_id;
}();

struct MsgOf {
  std::uint32_t key;
  KD_msg_t msg;
};

constexpr std::optional<KD_msg_t> find_msg(std::span<const MsgOf> rows, std::uint32_t key) {
  for (const auto& row : rows) {
    if (row.key == key) return row.msg;
  }
  return std::nullopt;
}

constexpr MsgOf kTrantypeMsgs[] = {
    {KD_TRANTYPE_PURCHASE, KD_MSG_PURCHASE},
    {KD_TRANTYPE_REFUND, KD_MSG_REFUND},
    {KD_TRANTYPE_VERIFICATION, KD_MSG_VERIFICATION},
    {KD_TRANTYPE_BALANCE_INQUIRY, KD_MSG_BALANCE_INQUIRY},
    {KD_TRANTYPE_ACTIVATION, KD_MSG_ACTIVATION},
    {KD_TRANTYPE_RELOAD, KD_MSG_RELOAD},
    {KD_TRANTYPE_CASHOUT, KD_MSG_CASHOUT},
    {KD_TRANTYPE_ADMINISTRATIVE, KD_MSG_ADMINISTRATIVE},
    {KD_TRANTYPE_NON_FINANCIAL, KD_MSG_NON_FINANCIAL},
};

// Card prompt of each interface mask (KD_interface_t: 1 swipe, 2 chip, 4 tap).
constexpr MsgOf kInterfacePrompts[] = {
    {1, KD_MSG_SWIPE_CARD},
    {2, KD_MSG_INSERT_CARD},
    {3, KD_MSG_INSERT_OR_SWIPE_CARD},
    {4, KD_MSG_TAP_CARD},
    {5, KD_MSG_SWIPE_OR_TAP_CARD},
    {6, KD_MSG_INSERT_OR_TAP_CARD},
    {7, KD_MSG_INSERT_SWIPE_OR_TAP},
};

}  // namespace

std::optional<std::string_view> KD_msg_to_string(KD_lang_t lang, KD_msg_t id) {
  if (id == 0 || id > kLastMsg) return std::nullopt;
  const MsgRow& row = KD_lang_table_static[kById[id]];
  switch (lang) {
    case KD_LANG_ES:
      return row.es;
    case KD_LANG_FR:
      return row.fr;
    default:
      return row.en;
  }
}

std::string_view KD_trantype_to_str(KD_lang_t lang, KD_trantype_t type) {
  // Every id 1-90 has a row (checked above), so the text is there.
  return *KD_msg_to_string(lang, find_msg(kTrantypeMsgs, type).value_or(KD_MSG_UNKNOWN));
}

std::optional<std::string_view> KD_interface_to_display_string(KD_lang_t lang, std::uint32_t interfaces) {
  const auto msg = find_msg(kInterfacePrompts, interfaces);
  if (!msg) return std::nullopt;
  return KD_msg_to_string(lang, *msg);
}
