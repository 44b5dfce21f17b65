// Vocabulary tables: rows of {value, name} and the look-ups every KD_..._to_str / _from_string
// function is built on. Internal to libnorvik.
#pragma once

#include "base/text.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvik {

struct NameRow {
  std::uint32_t value;
  std::string_view name;
};

// The name of the first row holding `value`.
constexpr std::optional<std::string_view> find_name(std::span<const NameRow> rows, std::uint32_t value) {
  for (const auto& row : rows) {
    if (row.value == value) return row.name;
  }
  return std::nullopt;
}

constexpr std::string_view name_or(std::span<const NameRow> rows, std::uint32_t value, std::string_view fallback) {
  return find_name(rows, value).value_or(fallback);
}

// The value of the first row whose name equals `name` without regard to case.
inline std::optional<std::uint32_t> find_value(std::span<const NameRow> rows, std::string_view name) {
  for (const auto& row : rows) {
    if (base::iequals(row.name, name)) return row.value;
  }
  return std::nullopt;
}

// The names of the rows whose bits are set in `mask`, in row order, joined by "|"; empty when
// no row's bit is set.
inline std::string join_bits(std::span<const NameRow> rows, std::uint32_t mask) {
  std::string out;
  for (const auto& row : rows) {
    if ((mask & row.value) == 0) continue;
    if (!out.empty()) out += '|';
    out += row.name;
  }
  return out;
}

}  // namespace norvik
